/*
  ==============================================================================

   pw_flac_rewrite.cpp
   Benchmark tool for the FLAC rewriter: pw_flac_rewrite FILE GAIN_DB

   Rewrites FILE in place with a plain gain through FlacFileProcessingStrategy,
   exactly as a run does with a working copy, and prints one JSON line
   {"file", "gainDb", "seconds"} (seconds: the process() call alone), or
   {"file", "error"} and exits with 1. Exits with 2 on wrong arguments.

  ==============================================================================
*/

#include "engine/formats/FlacFileProcessingStrategy.h"
#include "engine/AppConstants.h"

#include <juce_core/juce_core.h>

#include <iostream>

int main (int argc, char* argv[])
{
    if (argc != 3)
    {
        std::cerr << "usage: pw_flac_rewrite FILE GAIN_DB" << std::endl;
        return 2;
    }

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1]));
    const auto gainDb = juce::String (argv[2]).getFloatValue();

    auto* line = new juce::DynamicObject();
    juce::var object (line);
    line->setProperty ("file", file.getFullPathName());

    try
    {
        sysctl::FlacFileProcessingStrategy strategy;
        const auto start = juce::Time::getMillisecondCounterHiRes();
        strategy.process (file, juce::Decibels::decibelsToGain (gainDb, sysctl::AppConstants::decibelFloor), nullptr);
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

        line->setProperty ("gainDb", gainDb);
        line->setProperty ("seconds", seconds);
        std::cout << juce::JSON::toString (object, true) << std::endl;
        return 0;
    }
    catch (const std::exception& e)
    {
        line->setProperty ("error", juce::String (juce::CharPointer_UTF8 (e.what())));
        std::cout << juce::JSON::toString (object, true) << std::endl;
        return 1;
    }
}
