/*
  ==============================================================================

   ShellTestSupport.h
   Message-loop and logging helpers for the shell's tests, and the test access
   to MainComponent's private parts.

  ==============================================================================
*/

#pragma once

#include "app/MainComponent.h"
#include "engine/system/LogRouter.h"

#include <functional>

namespace pwtest
{

/** Runs the message loop until the condition holds or the time is up; returns the condition. */
inline bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 5000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

/** Runs the message loop for a while. */
inline void pumpFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

/** Every character from 1 to 31, in order. */
inline juce::String controlCharacters()
{
    juce::String text;
    for (juce::juce_wchar c = 1; c < 32; ++c)
        text += juce::String::charToString (c);
    return text;
}

/** controlCharacters() as a JSON string literal with standard escapes only, as
    JavaScript and every strict JSON reader take it back.
*/
inline juce::String controlCharactersAsJson()
{
    juce::String json ("\"");
    for (juce::juce_wchar c = 1; c < 32; ++c)
    {
        switch (c)
        {
            case '\b': json << "\\b"; break;
            case '\t': json << "\\t"; break;
            case '\n': json << "\\n"; break;
            case '\f': json << "\\f"; break;
            case '\r': json << "\\r"; break;
            default:   json << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4); break;
        }
    }
    return json + "\"";
}

/** Collects log lines while it is the current logger. */
class CapturingLogger : public juce::Logger
{
public:
    CapturingLogger()            { sysctl::LogRouter::setDestination (this); }
    ~CapturingLogger() override  { sysctl::LogRouter::setDestination (nullptr); }

    juce::StringArray lines;

protected:
    void logMessage (const juce::String& message) override   { lines.add (message); }
};

} // namespace pwtest

namespace sysctl
{

/** Reaches MainComponent's members from the tests. */
struct MainComponentTestAccess
{
    static WebBrowserComponent& webView (MainComponent& c)                   { return c.webView; }
    static std::unique_ptr<ProcessingThread>& processingThread (MainComponent& c) { return c.processingThread; }
    static std::unique_ptr<AnalysisOnlyThread>& analysisThread (MainComponent& c) { return c.analysisThread; }
    static bool hasPendingCompletion (MainComponent& c)                       { return c.pendingCompletion.has_value(); }
    static std::optional<ProcessingRequest> parseJobArguments (const juce::Array<juce::var>& a) { return MainComponent::parseJobArguments (a); }
    static juce::String makeTrackListEventScript (const AnalyticsDatapointBundle& r)          { return MainComponent::makeTrackListEventScript (r); }
    static ProcessingSettings makeJobSettings (MainComponent& c)              { return c.makeJobSettings ({}, true); }
    static JobErrorCallback makeJobErrorCallback (MainComponent& c)           { return c.makeJobErrorCallback(); }
    static FileDropOverlay* dropOverlay (MainComponent& c)                    { return c.dropOverlay.get(); }
    static const juce::String& lastInputPath (MainComponent& c)               { return c.lastInputPath; }
    static juce::FileLogger* logger (MainComponent& c)                        { return c.logger.get(); }
    static void darkModeSettingChanged (MainComponent& c)                     { c.darkModeSettingChanged(); }
    static ScanFunction& scanFolder (MainComponent& c)                        { return c.scanFolder; }
    static size_t supersededScanCount (MainComponent& c)                      { return c.supersededScanThreads.size(); }
};

} // namespace sysctl
