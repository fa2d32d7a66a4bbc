/*
  ==============================================================================

   pw_decode.cpp
   Times the decoding alone: pw_decode FILE... reads each file whole with
   AudioReader (no measurement) and prints one JSON line per file,
   {"file", "seconds", "samples"} or {"file", "error"}.

  ==============================================================================
*/

#include "engine/analysis/AudioReader.h"

#include <iostream>

int main (int argc, char* argv[])
{
    if (argc < 2)
    {
        std::cerr << "usage: pw_decode FILE..." << std::endl;
        return 2;
    }

    sysctl::AudioReader reader;
    int failures = 0;

    for (int i = 1; i < argc; ++i)
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[i]));
        auto* line = new juce::DynamicObject();
        juce::var object (line);
        line->setProperty ("file", file.getFullPathName());

        try
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            const auto data = reader.read (file);
            const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
            line->setProperty ("seconds", seconds);
            line->setProperty ("samples", data.buffer.getNumSamples());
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
