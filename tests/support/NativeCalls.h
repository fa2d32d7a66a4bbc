/*
  ==============================================================================

   NativeCalls.h
   A main component without a window, whose native functions the tests call
   the way the page does, reading the scripts that go back to the page.

  ==============================================================================
*/

#pragma once

#include "tests/app/shell/ShellTestSupport.h"

#include <gtest/gtest.h>

namespace pwtest
{

class NativeCalls
{
public:
    NativeCalls()
        : component (std::make_unique<sysctl::MainComponent>())
    {
        webView().onScriptEvaluated = [this] (const juce::String& script) { scripts.add (script); };
    }

    ~NativeCalls()
    {
        if (component != nullptr)
            webView().onScriptEvaluated = nullptr;
    }

    sysctl::WebBrowserComponent& webView()  { return sysctl::MainComponentTestAccess::webView (*component); }

    /** Sends a call of the native function; its reply arrives as a script. */
    void send (const juce::String& name, const juce::String& paramsJson, int resultId)
    {
        webView().handleMessageFromPage (R"({"eventId":"__juce__invoke","payload":{"name":")" + name
                                         + R"(","params":)" + paramsJson + R"(,"resultId":)"
                                         + juce::String (resultId) + "}}");
    }

    /** The reply to call `resultId` as the page receives it (JSON, or undefined), once it has come. */
    juce::String replyTo (int resultId, int timeoutMs = 5000)
    {
        juce::String reply;
        pumpUntil ([&] { reply = findReply (resultId); return reply.isNotEmpty(); }, timeoutMs);
        return reply;
    }

    /** Calls and waits for the reply. */
    juce::String call (const juce::String& name, const juce::String& paramsJson = "[]", int resultId = 1)
    {
        send (name, paramsJson, resultId);
        return replyTo (resultId);
    }

    juce::String findReply (int resultId) const
    {
        const auto prefix = R"(window.__JUCE__.backend.emitByBackend("__juce__complete", {"promiseId":)"
                            + juce::String (resultId) + R"(,"result":)";

        for (const auto& script : scripts)
            if (script.startsWith (prefix) && script.endsWith ("});"))
                return script.substring (prefix.length()).dropLastCharacters (3);

        return {};
    }

    /** The scripts that called the page function, in order. */
    juce::StringArray pageCalls (const juce::String& function) const
    {
        juce::StringArray calls;

        for (const auto& script : scripts)
            if (script.startsWith ("window." + function + " && "))
                calls.add (script);

        return calls;
    }

    /** The argument of a page-function script. */
    static juce::var argumentOf (const juce::String& script)
    {
        return juce::JSON::fromString (script.fromFirstOccurrenceOf ("(", false, false).dropLastCharacters (2));
    }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::StringArray scripts;
    std::unique_ptr<sysctl::MainComponent> component;
};

} // namespace pwtest
