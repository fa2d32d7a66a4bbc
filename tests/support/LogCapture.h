/*
  ==============================================================================

   LogCapture.h
   Collects the lines written through juce::Logger while it exists.

  ==============================================================================
*/

#pragma once

#include "engine/system/LogRouter.h"

#include <juce_core/juce_core.h>

namespace pwtest
{

class LogCapture : public juce::Logger
{
public:
    LogCapture() : previous (sysctl::LogRouter::getDestination()) { sysctl::LogRouter::setDestination (this); }
    ~LogCapture() override { sysctl::LogRouter::setDestination (previous); }

    void logMessage (const juce::String& message) override { lines.add (message); }

    /** True when some line contains the text. */
    bool contains (const juce::String& text) const
    {
        for (const auto& line : lines)
            if (line.contains (text))
                return true;

        return false;
    }

    /** Number of lines that start with the text. */
    int countStartingWith (const juce::String& text) const
    {
        int count = 0;

        for (const auto& line : lines)
            if (line.startsWith (text))
                ++count;

        return count;
    }

    juce::StringArray lines;

private:
    juce::Logger* previous;
    JUCE_DECLARE_NON_COPYABLE (LogCapture)
};

} // namespace pwtest
