// Cross-check of the loudness meter against libebur128, an independent BS.1770 implementation.

#include "engine/analysis/LoudnessMeter.h"
#include "tests/support/TestSupport.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace sysctl;

namespace
{
    /** libebur128's largest short-term loudness, read after every fs/10 frames. */
    double referenceMaxShortTerm (const juce::AudioBuffer<float>& buffer, unsigned long rate)
    {
        const int channels = buffer.getNumChannels();
        // Mode S makes libebur128 keep the last 3 s so that short-term loudness can be read.
        ebur128_state* state = ebur128_init ((unsigned int) channels, rate, EBUR128_MODE_S);
        EXPECT_NE (state, nullptr);

        // One step is a 100 ms bin; rate / 10 truncates (22050 gives 2205 frames), so both meters
        // read a value at the same frame counts.
        const int step = (int) (rate / 10);
        std::vector<float> interleaved ((size_t) (step * channels));
        // Starting at -HUGE_VAL lets the first reported value, even for silence, replace it.
        double largest = -HUGE_VAL;

        // Only whole steps are fed: frames after the last full step are dropped, as the meter
        // ignores samples after its last completed bin.
        for (int start = 0; start + step <= buffer.getNumSamples(); start += step)
        {
            // libebur128 takes interleaved frames, so the planar buffer is copied frame by frame,
            // channel inside frame.
            for (int i = 0; i < step; ++i)
                for (int ch = 0; ch < channels; ++ch)
                    interleaved[(size_t) (i * channels + ch)] = buffer.getSample (ch, start + i);

            ebur128_add_frames_float (state, interleaved.data(), (size_t) step);
            double shortTerm = 0.0;
            // Read after every step, the first ones included, and the largest is kept, as the
            // meter does for its windows.
            ebur128_loudness_shortterm (state, &shortTerm);
            largest = std::max (largest, shortTerm);
        }

        ebur128_destroy (&state);
        return largest;
    }

    juce::AudioBuffer<float> modulatedNoise (double seconds, double rate, int channels, unsigned seed)
    {
        std::mt19937 random (seed);
        std::normal_distribution<float> noise (0.0f, 0.1f);
        const int length = (int) (seconds * rate);
        juce::AudioBuffer<float> buffer (channels, length);
        for (int i = 0; i < length; ++i)
        {
            // A slow level swell of about 12 dB, so one window stands out.
            const float level = (float) (0.5 + 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 0.13 * i / rate)) + 0.25f;
            for (int ch = 0; ch < channels; ++ch)
                buffer.setSample (ch, i, noise (random) * level * (ch == 0 ? 1.0f : 0.7f));
        }
        return buffer;
    }

    juce::AudioBuffer<float> toneMix (double seconds, double rate, int channels)
    {
        // Low, middle and high tones together, so the sum is measured where the K-weighting's two
        // stages treat the bands differently.
        auto buffer = pwtest::makeSine (60.0, -12.0, seconds, rate, channels);
        const auto mid = pwtest::makeSine (2500.0, -14.0, seconds, rate, channels);
        const auto high = pwtest::makeSine (12000.0, -18.0, seconds, rate, channels);
        for (int ch = 0; ch < channels; ++ch)
        {
            buffer.addFrom (ch, 0, mid, ch, 0, buffer.getNumSamples());
            // The high tone only in the second half, so the loudest window is there.
            const int half = buffer.getNumSamples() / 2;
            buffer.addFrom (ch, half, high, ch, half, buffer.getNumSamples() - half);
        }
        return buffer;
    }
}

TEST (LoudnessCrossCheck, LargestShortTermLoudnessAgreesWithLibebur128)
{
    // Away from 44.1 and 48 kHz the two meters' K-weighting filters part near the top of the
    // band: by some 0.05 LU on these signals at 22.05 kHz, 0.02 LU at 96 kHz.
    struct Case { const char* name; unsigned long rate; int channels; bool noise; double tolerance = 0.01; };
    const Case cases[] = {
        { "noise 44.1k stereo", 44100, 2, true },
        { "noise 48k stereo",   48000, 2, true },
        { "noise 44.1k mono",   44100, 1, true },
        { "tones 44.1k stereo", 44100, 2, false },
        { "tones 48k stereo",   48000, 2, false },
        { "tones 48k mono",     48000, 1, false },
        { "noise 22.05k mono",   22050, 1, true, 0.15 },
        { "noise 22.05k stereo", 22050, 2, true, 0.15 },
        { "tones 22.05k mono",   22050, 1, false, 0.15 },
        { "noise 96k stereo",    96000, 2, true, 0.05 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The noise is seeded with the rate, so each case is repeatable yet differs from the
        // others.
        const auto buffer = c.noise ? modulatedNoise (12.0, (double) c.rate, c.channels, (unsigned) c.rate)
                                    : toneMix (8.0, (double) c.rate, c.channels);

        LoudnessMeter meter ((double) c.rate, c.channels);
        const float ours = meter.getMaxShortTermLoudness (buffer);
        const auto reference = referenceMaxShortTerm (buffer, c.rate);
        // The tolerance is 0.01 LU by default, wider only for the rates noted above the cases.
        EXPECT_NEAR (ours, reference, c.tolerance);
    }
}
