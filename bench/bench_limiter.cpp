/*
  ==============================================================================

   bench_limiter.cpp
   Times the limiter on a synthetic 4-minute 44.1 kHz stereo track and reports
   the factor over real time and the memory it needs beyond the track.

   Usage: bench_limiter [seconds] [sampleRate] [filters|stream]
   With "filters" it times only the fourfold FIR up- and down-sampling in the
   limiter's 256-sample blocks, JUCE's and the limiter's own, as a yardstick for
   the rest of the limiter. With
   "stream" the track goes through a streamed run in the rewriters' blocks of
   32768 frames, each limited block copied out as a writer would take it.

  ==============================================================================
*/

#include "engine/limiter/EquirippleOversampler.h"
#include "engine/limiter/LimiterProcessor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <sys/resource.h>
#include <time.h>

namespace
{

// CPU time of this thread, in seconds: on a busy machine the wall-clock time also counts the
// time other processes had the core, this does not.
double threadCpuSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + (double) now.tv_nsec * 1e-9;
}

long peakResidentKb()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Something like music: a few tones, noise, and a beat that pushes the peaks over full scale
// now and then, so that the limiter has work to do most of the time.
juce::AudioBuffer<float> makeTrack (double seconds, double rate)
{
    const auto length = (int) (seconds * rate);
    juce::AudioBuffer<float> track (2, length);
    std::mt19937 rng (42);
    std::normal_distribution<float> noise (0.0f, 0.05f);
    const auto twoPi = juce::MathConstants<double>::twoPi;

    for (int i = 0; i < length; ++i)
    {
        const auto t = i / rate;
        const auto beat = std::exp (-8.0 * std::fmod (t, 0.5));
        const auto tones = 0.25 * std::sin (twoPi * 110.0 * t) + 0.15 * std::sin (twoPi * 440.0 * t)
                         + 0.08 * std::sin (twoPi * 1760.0 * t + 0.3);
        const auto kick = 0.45 * beat * std::sin (twoPi * 55.0 * t);
        track.setSample (0, i, (float) (tones + kick) + noise (rng));
        track.setSample (1, i, (float) (0.9 * tones + kick) + noise (rng));
    }
    return track;
}

// The fourfold up- and down-sampling alone, in the limiter's 256-sample blocks.
template <typename Oversampler>
double timeFiltersOnly (juce::AudioBuffer<float>& track, Oversampler& oversampler)
{
    oversampler.initProcessing (256);

    const auto cpuStart = threadCpuSeconds();
    for (int p = 0; p < track.getNumSamples(); p += 256)
    {
        const auto k = std::min (256, track.getNumSamples() - p);
        juce::AudioBuffer<float> view (track.getArrayOfWritePointers(), track.getNumChannels(), p, k);
        juce::dsp::AudioBlock<float> block (view);
        oversampler.processSamplesUp (block);
        oversampler.processSamplesDown (block);
    }
    return threadCpuSeconds() - cpuStart;
}

} // namespace

int main (int argc, char** argv)
{
    const auto seconds = argc > 1 ? std::atof (argv[1]) : 240.0;
    const auto rate = argc > 2 ? std::atof (argv[2]) : 44100.0;

    auto track = makeTrack (seconds, rate);

    if (argc > 3 && std::string (argv[3]) == "filters")
    {
        const auto channels = (size_t) track.getNumChannels();
        juce::dsp::Oversampling<float> juceOversampler (channels, 2, juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple, true, true);
        sysctl::EquirippleOversampler ours (channels, 2);

        const auto juceSeconds = timeFiltersOnly (track, juceOversampler);
        const auto ourSeconds = timeFiltersOnly (track, ours);
        std::printf ("oversampling filters alone: %.0f s stereo at %.0f Hz, JUCE's in %.3f s of CPU time = %.1fx real time,"
                     " the limiter's (%s) in %.3f s = %.1fx real time: %.1f times as fast\n",
                     seconds, rate, juceSeconds, seconds / juceSeconds,
                     sysctl::EquirippleOversampler::hasAvx2() ? "AVX2" : "SSE2", ourSeconds, seconds / ourSeconds,
                     juceSeconds / ourSeconds);
        return 0;
    }
    const auto trackKb = (long) ((size_t) track.getNumChannels() * (size_t) track.getNumSamples() * sizeof (float) / 1024);
    const auto before = peakResidentKb();

    sysctl::LimiterSettings settings;
    settings.driveDb = 4.0f - settings.ceilingDb; // +4 dB on a track that peaks near full scale

    sysctl::LimiterProcessor limiter (std::make_unique<sysctl::LimiterDsp> (settings));
    const bool streamed = argc > 3 && std::string (argv[3]) == "stream";

    const auto start = std::chrono::steady_clock::now();
    const auto cpuStart = threadCpuSeconds();

    if (streamed)
    {
        // The limited frames overwrite the track behind the frames being pushed, as a writer
        // puts them into its file.
        int written = 0;
        limiter.begin (track.getNumChannels(), rate, [&] (const juce::AudioBuffer<float>& frames)
        {
            for (int ch = 0; ch < frames.getNumChannels(); ++ch)
                track.copyFrom (ch, written, frames, ch, 0, frames.getNumSamples());
            written += frames.getNumSamples();
        });

        for (int p = 0; p < track.getNumSamples(); p += 32768)
        {
            const float* channels[] = { track.getReadPointer (0, p), track.getReadPointer (1, p) };
            limiter.push (channels, std::min (32768, track.getNumSamples() - p));
        }

        limiter.end();
    }
    else
    {
        limiter.process (track, rate);
    }

    const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const auto cpu = threadCpuSeconds() - cpuStart;

    const auto extraKb = peakResidentKb() - before;

    std::printf ("limiter%s: %.0f s stereo at %.0f Hz in %.3f s of CPU time = %.1fx real time (one thread; %.3f s wall clock)\n",
                 streamed ? " (streamed)" : "", seconds, rate, cpu, seconds / cpu, elapsed);
    // 2.5 times the 57 to 59x that the limiter reached on one core with JUCE's oversampler.
    constexpr double targetFactor = 145.0;
    std::printf ("limiter: %.1fx real time on one core (target >= %.0fx: %s)\n", seconds / cpu, targetFactor,
                 seconds / cpu >= targetFactor ? "met" : "MISSED");
    std::printf ("limiter: max gain reduction %.2f dB, output peak %.2f dBFS\n",
                 limiter.getMaxGainReductionDb(),
                 juce::Decibels::gainToDecibels (track.getMagnitude (0, track.getNumSamples())));
    std::printf ("limiter: track %ld KiB, peak memory beyond the track %ld KiB = %.2f track copies\n",
                 trackKb, extraKb, (double) extraKb / (double) trackKb);
    return 0;
}
