/*
  ==============================================================================

   bench_meter.cpp
   Times the loudness meter alone (no decoding) on a synthetic track held in
   memory, fed in blocks of 32768 frames as the analyser feeds it, and prints
   how many times faster than real time that is. Best of several runs.

   Usage: bench_meter [seconds] [sampleRate] [channels] [runs]
   (defaults: a 4-minute 44.1 kHz stereo track, 9 runs)

  ==============================================================================
*/

#include "engine/analysis/LoudnessMeter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace
{

// Noise with a tone on top, peaks near -6 dBFS, something like the analysis benchmark's track.
juce::AudioBuffer<float> makeTrack (double seconds, double rate, int channels)
{
    const auto length = (int) (seconds * rate);
    juce::AudioBuffer<float> track (channels, length);
    std::mt19937 rng (42);
    std::normal_distribution<float> noise (0.0f, 0.08f);

    for (int ch = 0; ch < channels; ++ch)
    {
        auto* samples = track.getWritePointer (ch);
        for (int i = 0; i < length; ++i)
            samples[i] = 0.25f * (float) std::sin (juce::MathConstants<double>::twoPi * 220.0 * i / rate) + noise (rng);
    }
    return track;
}

} // namespace

int main (int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof (argv[1]) : 240.0;
    const double rate = argc > 2 ? std::atof (argv[2]) : 44100.0;
    const int channels = argc > 3 ? std::atoi (argv[3]) : 2;
    const int runs = argc > 4 ? std::atoi (argv[4]) : 9;

    if (! (seconds > 0.0) || ! sysctl::LoudnessMeter::isSampleRateUsable (rate) || channels < 1 || runs < 1)
    {
        std::fprintf (stderr, "usage: bench_meter [seconds] [sampleRate] [channels] [runs]\n");
        return 2;
    }

    const auto track = makeTrack (seconds, rate, channels);
    constexpr int blockFrames = 32768;

    double best = 1.0e30;
    float loudness = 0.0f;

    for (int run = 0; run < runs; ++run)
    {
        const auto start = std::chrono::steady_clock::now();

        sysctl::LoudnessMeter meter (rate, channels);
        for (int p = 0; p < track.getNumSamples(); p += blockFrames)
        {
            const auto count = std::min (blockFrames, track.getNumSamples() - p);
            const juce::AudioBuffer<float> view (const_cast<float* const*> (track.getArrayOfReadPointers()),
                                                 channels, p, count);
            meter.addBlock (view);
        }
        loudness = meter.getMaxShortTermLoudnessSoFar();

        best = std::min (best, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    }

    std::printf ("meter, %g s at %g Hz, %d channel(s): %.4f s, %.0fx real time (loudness %.4f LUFS)\n",
                 seconds, rate, channels, best, seconds / best, (double) loudness);
    return 0;
}
