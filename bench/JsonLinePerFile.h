/*
  ==============================================================================

   JsonLinePerFile.h
   The loop of the per-file bench tools: one JSON line for each file named on
   the command line.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <exception>
#include <functional>
#include <iostream>

namespace pwbench
{

/** For each file in argv[first...] (relative to the working directory) prints one JSON line
    {"file", ...}: `describe` adds the file's properties to the line, or throws, in which
    case the line gets the exception's text as "error" instead.

    Returns the exit status: 0 when every file was described, else 1.
*/
inline int printJsonLinePerFile (int argc, char* argv[], int first,
                                 const std::function<void (const juce::File&, juce::DynamicObject&)>& describe)
{
    int failures = 0;

    for (int i = first; i < argc; ++i)
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[i]));
        auto* line = new juce::DynamicObject();
        juce::var object (line);
        line->setProperty ("file", file.getFullPathName());

        try
        {
            describe (file, *line);
        }
        catch (const std::exception& e)
        {
            line->setProperty ("error", juce::String::fromUTF8 (e.what()));
            ++failures;
        }

        std::cout << juce::JSON::toString (object, true) << std::endl;
    }

    return failures == 0 ? 0 : 1;
}

} // namespace pwbench
