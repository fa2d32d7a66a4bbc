/*
  ==============================================================================

   pw_wav_rewrite.cpp
   Speed of the plain-gain WAV rewrite: pw_wav_rewrite [SECONDS [RUNS [BITS]]]

   Writes a stereo 44.1 kHz WAV of SECONDS (default 240) of noise with BITS
   (16 or 24, the default) into a temporary folder, reads it once so that it
   sits in the page cache, then rewrites it RUNS times (default 15) through
   WavFileProcessingStrategy with a plain gain, and copies it twice (to a new
   file and that one to another) as many times. Prints one JSON line with the
   sample data size, the median and best throughput in MB (10^6 bytes) of sample
   data per second, and the median rewrite's time over the median time of the
   two copies.

  ==============================================================================
*/

#include "engine/formats/WavFileProcessingStrategy.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <iostream>
#include <vector>

int main (int argc, char* argv[])
{
    const double seconds = argc > 1 ? juce::String (argv[1]).getDoubleValue() : 240.0;
    const int runs = argc > 2 ? juce::jmax (1, juce::String (argv[2]).getIntValue()) : 15;
    const int bits = argc > 3 && juce::String (argv[3]).getIntValue() == 16 ? 16 : 24;
    const double rate = 44100.0;
    const int frames = (int) (seconds * rate);

    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("pw_wav_rewrite", "");
    folder.createDirectory();
    const auto file = folder.getChildFile ("bench.wav");

    {
        juce::Random random (1234);
        juce::AudioBuffer<float> noise (2, frames);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                noise.setSample (ch, i, (random.nextFloat() * 2.0f - 1.0f) * 0.25f);

        juce::WavAudioFormat format;
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), rate, 2, (unsigned int) bits, {}, 0));
        if (writer == nullptr)
        {
            std::cerr << "cannot write " << file.getFullPathName() << std::endl;
            return 1;
        }
        stream.release();
        writer->writeFromAudioSampleBuffer (noise, 0, frames);
    }

    juce::MemoryBlock warm;
    file.loadFileAsData (warm); // into the page cache
    const double dataBytes = (double) frames * 2 * (bits / 8);

    std::vector<double> throughput, rewriteSeconds, copySeconds;
    sysctl::WavFileProcessingStrategy strategy;

    for (int run = 0; run < runs; ++run)
    {
        const auto gain = (run % 2 == 0) ? 0.9f : 1.1f; // keeps the level where it was, roughly
        const auto start = juce::Time::getMillisecondCounterHiRes();
        strategy.process (file, gain, nullptr);
        const auto elapsedSeconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        throughput.push_back (dataBytes / 1.0e6 / elapsedSeconds);
        rewriteSeconds.push_back (elapsedSeconds);
    }

    // The yardstick: the file copied twice, as a levelling in place stages and commits it.
    const auto firstCopy = folder.getChildFile ("copy1.wav"), secondCopy = folder.getChildFile ("copy2.wav");
    for (int run = 0; run < runs; ++run)
    {
        firstCopy.deleteFile();
        secondCopy.deleteFile();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        if (! file.copyFileTo (firstCopy) || ! firstCopy.copyFileTo (secondCopy))
        {
            std::cerr << "cannot copy " << file.getFullPathName() << std::endl;
            return 1;
        }
        copySeconds.push_back ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);
    }

    folder.deleteRecursively();

    std::sort (throughput.begin(), throughput.end());
    std::sort (rewriteSeconds.begin(), rewriteSeconds.end());
    std::sort (copySeconds.begin(), copySeconds.end());
    auto* result = new juce::DynamicObject();
    result->setProperty ("benchmark", "wav_rewrite_plain_gain");
    result->setProperty ("bits", bits);
    result->setProperty ("sampleDataMB", dataBytes / 1.0e6);
    result->setProperty ("runs", runs);
    result->setProperty ("medianMBps", juce::roundToInt (throughput[throughput.size() / 2]));
    result->setProperty ("bestMBps", juce::roundToInt (throughput.back()));
    result->setProperty ("targetMBps", 300);
    result->setProperty ("overCopyingTwice", rewriteSeconds[rewriteSeconds.size() / 2] / copySeconds[copySeconds.size() / 2]);
    std::cout << juce::JSON::toString (juce::var (result), true) << std::endl;
    return 0;
}
