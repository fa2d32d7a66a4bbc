/*
  ==============================================================================

   pw_analyse.cpp
   Command-line check of the analyser: pw_analyse FILE...

   Prints one JSON line per file, either
     {"file", "loudness", "peak", "windowStart", "sampleRate", "channels", "seconds"}
   (seconds: the time taken to read and measure that file) or {"file", "error"}.
   Exits with 1 when any file could not be analysed, 2 without arguments.

  ==============================================================================
*/

#include "bench/JsonLinePerFile.h"
#include "engine/analysis/AudioAnalyzer.h"
#include "engine/decoding/AudioReader.h"

#include <juce_core/juce_core.h>

#include <iostream>

int main (int argc, char* argv[])
{
    if (argc < 2)
    {
        std::cerr << "usage: pw_analyse FILE..." << std::endl;
        return 2;
    }

    sysctl::AudioAnalyzer analyzer;
    sysctl::AudioReader headerReader;

    return pwbench::printJsonLinePerFile (argc, argv, 1, [&] (const juce::File& file, juce::DynamicObject& line)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const auto result = analyzer.analyse (file);
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

        double sampleRate = 0.0;
        int channels = 0;
        // The engine's own reader, so that no other decoder sees the file.
        if (const auto source = headerReader.openSource (file))
        {
            sampleRate = source->getSampleRate();
            channels = source->getNumChannels();
        }

        line.setProperty ("loudness", (double) result.loudnessLufs);
        line.setProperty ("peak", (double) result.peakDb);
        line.setProperty ("windowStart", result.loudestWindowStart);
        line.setProperty ("sampleRate", sampleRate);
        line.setProperty ("channels", channels);
        line.setProperty ("seconds", seconds);
    });
}
