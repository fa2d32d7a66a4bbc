/*
  ==============================================================================

   pw_decode.cpp
   Times the decoding alone: pw_decode FILE... reads each file whole with
   AudioReader (no measurement) and prints one JSON line per file,
   {"file", "seconds", "samples"} or {"file", "error"}.

  ==============================================================================
*/

#include "bench/JsonLinePerFile.h"
#include "engine/decoding/AudioReader.h"

#include <iostream>

int main (int argc, char* argv[])
{
    if (argc < 2)
    {
        std::cerr << "usage: pw_decode FILE..." << std::endl;
        return 2;
    }

    sysctl::AudioReader reader;

    return pwbench::printJsonLinePerFile (argc, argv, 1, [&] (const juce::File& file, juce::DynamicObject& line)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const auto data = reader.read (file);
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        line.setProperty ("seconds", seconds);
        line.setProperty ("samples", data.buffer.getNumSamples());
    });
}
