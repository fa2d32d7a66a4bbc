#include "engine/analysis/LoudnessMeter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <thread>

using namespace sysctl;

namespace
{
    /** Concatenates buffers of equal channel count. */
    juce::AudioBuffer<float> join (std::initializer_list<juce::AudioBuffer<float>> parts)
    {
        int channels = 0, length = 0;
        for (const auto& p : parts)
        {
            channels = p.getNumChannels();
            length += p.getNumSamples();
        }

        juce::AudioBuffer<float> result (channels, length);
        int offset = 0;
        for (const auto& p : parts)
        {
            for (int ch = 0; ch < channels; ++ch)
                result.copyFrom (ch, offset, p, ch, 0, p.getNumSamples());
            offset += p.getNumSamples();
        }
        return result;
    }

    juce::AudioBuffer<float> silence (double seconds, double rate, int channels)
    {
        juce::AudioBuffer<float> b (channels, (int) std::llround (seconds * rate));
        b.clear();
        return b;
    }

    struct Measured
    {
        float maxShortTerm, integrated;
        int start;
    };

    Measured measure (const juce::AudioBuffer<float>& buffer, double rate)
    {
        LoudnessMeter a (rate, buffer.getNumChannels());
        const float shortTerm = a.getMaxShortTermLoudness (buffer);
        LoudnessMeter b (rate, buffer.getNumChannels());
        const float integrated = b.getIntegratedLoudness (buffer);
        EXPECT_EQ (a.getLoudestWindowStart(), b.getLoudestWindowStart());
        return { shortTerm, integrated, a.getLoudestWindowStart() };
    }
}

//==============================================================================
TEST (LoudnessMeter, SyntheticSignalsWithKnownAnswers)
{
    struct Case
    {
        const char* name;
        double rate;
        int channels;
        double seconds;
        double peakDb;        // of the 997 Hz sine; NAN for silence
        float expected;       // largest window loudness
        float tolerance;
        int expectedStart;    // -1: not checked
    };

    const Case cases[] = {
        { "mono 48k",        48000.0, 1, 5.0,   0.0,   -3.01f, 0.01f, -1 },
        { "stereo 48k",      48000.0, 2, 5.0,   0.0,    0.00f, 0.01f, -1 },
        { "mono 44.1k",      44100.0, 1, 5.0,   0.0,   -3.01f, 0.01f, -1 },
        { "stereo 44.1k",    44100.0, 2, 5.0,   0.0,    0.00f, 0.01f, -1 },
        { "stereo 96k",      96000.0, 2, 4.0,   0.0,    0.00f, 0.01f, -1 },
        { "stereo 22.05k",   22050.0, 2, 4.0,   0.0,    0.00f, 0.05f, -1 },
        { "mono 1.5 s",      48000.0, 1, 1.5,   0.0,   -6.02f, 0.01f, 0 },
        { "mono 1.5 s 44.1", 44100.0, 1, 1.5,   0.0,   -6.02f, 0.01f, 0 },
        { "-20 dBFS stereo", 44100.0, 2, 4.0, -20.0,  -20.00f, 0.01f, -1 },
        // Silence: every window ties at -300, so the start is that of the last completed window.
        { "silence",         48000.0, 2, 5.0, NAN,   -300.0f, 0.0f, 5 * 48000 - 3 * 48000 },
        { "silence 44.1k",   44100.0, 1, 3.55, NAN,  -300.0f, 0.0f, 35 * 4410 - 3 * 44100 },
        { "short silence",   44100.0, 1, 1.0, NAN,   -300.0f, 0.0f, 0 },
        // Shorter than one 100 ms bin: nothing completes.
        { "one bin short",   48000.0, 2, 4799.0 / 48000.0, 0.0, -300.0f, 0.0f, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto buffer = std::isnan (c.peakDb) ? silence (c.seconds, c.rate, c.channels)
                                                  : pwtest::makeSine (997.0, c.peakDb, c.seconds, c.rate, c.channels);
        const auto m = measure (buffer, c.rate);
        EXPECT_NEAR (m.maxShortTerm, c.expected, c.tolerance);
        if (c.expectedStart >= 0)
        {
            EXPECT_EQ (m.start, c.expectedStart);
        }
        if (c.expected == -300.0f)
        {
            EXPECT_EQ (m.integrated, -300.0f);
        }
    }
}

TEST (LoudnessMeter, OddRateUsesTruncatedBinsButMeasuresTheStartInSamples)
{
    // At 11025 Hz a bin is 1102 samples (not 1102.5) while the start goes back (int)(3 * 11025).
    const double rate = 11025.0;
    auto buffer = join ({ silence (4.0, rate, 1), pwtest::makeSine (997.0, -10.0, 3.5, rate, 1), silence (4.0, rate, 1) });
    const auto m = measure (buffer, rate);
    // (The bilinear mapping bends the curve near 1 kHz at this low rate by about 0.1 dB.)
    EXPECT_NEAR (m.maxShortTerm, -13.01f, 0.2f);

    // Every window that lies inside the tone is (nearly) as loud; the chosen one ends inside the tone.
    const int toneStart = (int) std::llround (4.0 * rate);
    const int toneEnd = toneStart + (int) std::llround (3.5 * rate);
    EXPECT_EQ ((m.start + 33075) % 1102, 0) << "window end not on a bin boundary: " << m.start;
    EXPECT_GE (m.start, toneStart - 1102);
    EXPECT_LE (m.start + 33075, toneEnd + 1102);

    // Silence of an exact number of bins: the last completed window starts at 30 bins * 1102 - 33075.
    const auto quiet = measure (silence (60 * 1102 / rate + 1e-9, rate, 1), rate);
    EXPECT_EQ (quiet.start, 60 * 1102 - 33075);
}

TEST (LoudnessMeter, EqualWindowsReportTheLaterStart)
{
    // The same 3 s burst twice, each starting on a bin boundary after silence long enough for the
    // filters to settle to exactly zero: both windows are bit-identical, and the later one wins.
    const double rate = 48000.0;
    const auto burst = pwtest::makeSine (997.0, -12.0, 3.0, rate, 2);
    const auto buffer = join ({ burst, silence (10.0, rate, 2), burst, silence (1.0, rate, 2) });
    const auto m = measure (buffer, rate);

    EXPECT_NEAR (m.maxShortTerm, -12.0f, 0.01f);
    EXPECT_EQ (m.start, 13 * 48000);
}

TEST (LoudnessMeter, TheLoudestWindowIsFoundWhereverItIs)
{
    const double rate = 44100.0;
    std::mt19937 random (7);
    std::normal_distribution<float> noise (0.0f, 0.01f);
    auto buffer = join ({ silence (20.0, rate, 2), pwtest::makeSine (997.0, -6.0, 3.0, rate, 2), silence (20.0, rate, 2) });
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, buffer.getSample (ch, i) + noise (random));

    const auto m = measure (buffer, rate);
    EXPECT_NEAR (m.maxShortTerm, -6.0f, 0.05f);
    EXPECT_NEAR (m.start, 20 * 44100, 4410);
}

TEST (LoudnessMeter, SamplesAfterTheLastCompletedBinTakeNoPart)
{
    const double rate = 48000.0;
    const auto tone = pwtest::makeSine (997.0, -20.0, 3.0, rate, 2);

    // 3 s of tone, then 50 ms of full-scale noise that never completes a bin.
    auto loudTail = join ({ tone, silence (0.05, rate, 2) });
    std::mt19937 random (1);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = tone.getNumSamples(); i < loudTail.getNumSamples(); ++i)
            loudTail.setSample (ch, i, noise (random));

    const auto plain = measure (tone, rate);
    const auto tailed = measure (loudTail, rate);
    EXPECT_EQ (tailed.maxShortTerm, plain.maxShortTerm);
    EXPECT_EQ (tailed.integrated, plain.integrated);
    EXPECT_EQ (tailed.start, plain.start);
}

TEST (LoudnessMeter, EbuTech3341ShortTermCases)
{
    const double rate = 48000.0;

    // Stereo 1 kHz sine at -23 and -33 dBFS for 20 s.
    EXPECT_NEAR (measure (pwtest::makeSine (1000.0, -23.0, 20.0, rate, 2), rate).maxShortTerm, -23.0f, 0.1f);
    EXPECT_NEAR (measure (pwtest::makeSine (1000.0, -33.0, 20.0, rate, 2), rate).maxShortTerm, -33.0f, 0.1f);

    // 1.34 s at -20 dBFS alternating with 1.66 s at -30 dBFS: every full 3 s window holds one of each.
    juce::AudioBuffer<float> bursts (2, 0);
    for (int i = 0; i < 5; ++i)
        bursts = join ({ bursts, pwtest::makeSine (1000.0, -20.0, 1.34, rate, 2), pwtest::makeSine (1000.0, -30.0, 1.66, rate, 2) });
    EXPECT_NEAR (measure (bursts, rate).maxShortTerm, -23.0f, 0.1f);
}

//==============================================================================
TEST (LoudnessMeter, IntegratedLoudnessGating)
{
    const double rate = 48000.0;

    // A steady 3 s tone: 27 full blocks plus the first three, which hold only 1, 2 and 3 bins
    // of sound (the ring starts silent), at 1/4, 1/2 and 3/4 of the power.
    {
        const auto m = measure (pwtest::makeSine (997.0, -20.0, 3.0, rate, 2), rate);
        EXPECT_NEAR (m.maxShortTerm, -20.0f, 0.01f);
        EXPECT_NEAR (m.integrated, -20.0 + 10.0 * std::log10 ((27.0 + 0.25 + 0.5 + 0.75) / 30.0), 0.05);
    }

    // Loud first half, far quieter second half: the relative gate (10 LU below the mean of the
    // blocks above -70 LUFS) drops the 12 quiet blocks. What is left: 12 full loud blocks and six
    // that hold 1, 2, 3 (start) and 3, 2, 1 (end) loud bins, 15 blocks' worth of power in 18.
    // Without the gate it would be near -23.
    {
        const auto buffer = join ({ pwtest::makeSine (997.0, -20.0, 1.5, rate, 2),
                                    pwtest::makeSine (997.0, -50.0, 1.5, rate, 2) });
        EXPECT_NEAR (measure (buffer, rate).integrated, -20.0 + 10.0 * std::log10 (15.0 / 18.0), 0.05);
    }

    // Only blocks below -70 LUFS: none passes the absolute gate, so the threshold stays at -70,
    // the highest histogram entry is not above it, and nothing is ever integrated.
    EXPECT_EQ (measure (pwtest::makeSine (997.0, -75.0, 3.0, rate, 2), rate).integrated, -300.0f);

    // Blocks just above -70 set a relative threshold near -80, and the -75 LUFS blocks of the same
    // buffer count as well: the absolute gate only decides the threshold.
    {
        const auto buffer = join ({ pwtest::makeSine (997.0, -68.0, 1.5, rate, 2),
                                    pwtest::makeSine (997.0, -75.0, 1.5, rate, 2) });
        const auto m = measure (buffer, rate);
        EXPECT_LT (m.integrated, -70.0f);
        EXPECT_GT (m.integrated, -75.0f);
    }

    // Shorter than a bin, and silence: nothing integrated.
    EXPECT_EQ (measure (pwtest::makeSine (997.0, 0.0, 0.09, rate, 2), rate).integrated, -300.0f);
    EXPECT_EQ (measure (silence (3.0, rate, 2), rate).integrated, -300.0f);
}

//==============================================================================
TEST (LoudnessMeter, UnusableSampleRatesMeasureNothingAndReturn)
{
    // Below the lowest rate the K-weighting cannot be derived (and below 10 Hz a bin would be
    // 0 samples long); feeding must not loop for ever.
    const auto tone = pwtest::makeSine (1.0, -6.0, 1.0, 100.0, 2);
    for (double rate : { 0.0, 5.0, 9.99, 10.0, 2000.0, 3363.9, -44100.0, (double) NAN, 1.0e12 })
    {
        SCOPED_TRACE (rate);
        EXPECT_FALSE (LoudnessMeter::isSampleRateUsable (rate));
        const auto m = measure (tone, rate);
        EXPECT_EQ (m.maxShortTerm, -300.0f);
        EXPECT_EQ (m.integrated, -300.0f);
        EXPECT_EQ (m.start, 0);
    }

    // The lowest usable rate measures a full-scale 1 kHz sine close to its -3.01 LUFS.
    EXPECT_TRUE (LoudnessMeter::isSampleRateUsable (LoudnessMeter::minSampleRate));
    const auto rate = LoudnessMeter::minSampleRate;
    LoudnessMeter meter (rate, 1);
    EXPECT_NEAR (meter.getMaxShortTermLoudness (pwtest::makeSine (1000.0, 0.0, 4.0, rate, 1)), -3.0f, 1.0f);
}

// The lowest usable rate is where the pre-filter's rate conversion passes its pole: just below
// it the derived coefficients put a pole outside the unit circle, from it on both stages are stable.
TEST (LoudnessMeter, LowestSampleRateIsWhereTheKWeightingTurnsUnstable)
{
    const auto& c = KWeightingFilter::preFilterCoefficients;
    const double kw = std::sqrt ((c[3] + c[4] + 1.0) / (c[4] - c[3] + 1.0));
    EXPECT_EQ (LoudnessMeter::minSampleRate, std::ceil (96000.0 * std::atan (kw) / juce::MathConstants<double>::pi));

    const auto stable = [] (const KWeightingFilter::Coefficients& k)
    {
        // Both poles of z^2 + a1 z + a2 inside the unit circle.
        return std::abs (k[4]) < 1.0 && std::abs (k[3]) < 1.0 + k[4];
    };

    const auto prepared = [] (const KWeightingFilter::Coefficients& k, double rate)
    {
        KWeightingFilter filter (k);
        filter.prepare (rate, 1);
        return filter.getCoefficients();
    };

    for (double rate : { 2000.0, 3000.0, 3363.0, 3363.9 })
    {
        SCOPED_TRACE (rate);
        EXPECT_FALSE (stable (prepared (KWeightingFilter::preFilterCoefficients, rate)));
    }

    for (double rate : { LoudnessMeter::minSampleRate, 3400.0, 4000.0, 8000.0, 44100.0, 768000.0 })
    {
        SCOPED_TRACE (rate);
        EXPECT_TRUE (stable (prepared (KWeightingFilter::preFilterCoefficients, rate)));
        EXPECT_TRUE (stable (prepared (KWeightingFilter::rlbFilterCoefficients, rate)));
    }
}

TEST (LoudnessMeter, NonFiniteSamplesAreReported)
{
    const double rate = 48000.0;
    const auto nan = std::numeric_limits<float>::quiet_NaN();

    struct Case { const char* name; float value; int position; bool reported; };
    const Case cases[] = {
        { "NaN",              nan,                                      48000, true },
        { "infinity",         std::numeric_limits<float>::infinity(),   48000, true },
        { "square overflows", 1.0e30f,                                  48000, true },
        { "largest float",    std::numeric_limits<float>::max(),        48000, true },
        // One K-weighted sample near 3.8e19, whose square is beyond float, and one near 7.7e18.
        { "one square overflows", 2.5e19f,                              48000, true },
        { "large but finite", 5.0e18f,                                  48000, false },
        // In the last 100 ms, which never completes a bin: it takes no part in any result.
        { "NaN after the last bin", nan,                                4 * 48000 + 100, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto buffer = pwtest::makeSine (997.0, -20.0, 4.05, rate, 2);
        buffer.setSample (1, c.position, c.value);

        LoudnessMeter meter (rate, 2);
        meter.getMaxShortTermLoudness (buffer);
        EXPECT_EQ (meter.hadNonFiniteSamples(), c.reported);

        // Fed in blocks: the bin that holds the sample completes two blocks later.
        LoudnessMeter inBlocks (rate, 2);
        for (int start = 0; start < buffer.getNumSamples(); start += 2000)
            inBlocks.addBlock (juce::AudioBuffer<float> (buffer.getArrayOfWritePointers(), 2, start,
                                                         juce::jmin (2000, buffer.getNumSamples() - start)));
        EXPECT_EQ (inBlocks.hadNonFiniteSamples(), c.reported);
    }

    LoudnessMeter clean (rate, 2);
    clean.getMaxShortTermLoudness (pwtest::makeSine (997.0, 0.0, 4.0, rate, 2));
    EXPECT_FALSE (clean.hadNonFiniteSamples());
}

TEST (LoudnessMeter, TheMeasuringThreadFlushesDenormalsToZero)
{
    // A new thread starts with denormals on; the meter switches them off for the rest of the
    // thread, and only for that thread.
    bool before = true, after = false, afterBlocks = false;
    std::thread job ([&]
    {
        before = juce::FloatVectorOperations::areDenormalsDisabled();
        LoudnessMeter meter (44100.0, 2);
        meter.getMaxShortTermLoudness (pwtest::makeSine (997.0, -20.0, 0.5, 44100.0, 2));
        after = juce::FloatVectorOperations::areDenormalsDisabled();
    });
    job.join();

    std::thread blockJob ([&]
    {
        LoudnessMeter meter (48000.0, 1);
        meter.addBlock (pwtest::makeSine (997.0, -20.0, 0.5, 48000.0, 1));
        afterBlocks = juce::FloatVectorOperations::areDenormalsDisabled();
    });
    blockJob.join();

    EXPECT_FALSE (before);
    EXPECT_TRUE (after);
    EXPECT_TRUE (afterBlocks);
}

TEST (LoudnessMeter, CallerBufferIsLeftUntouched)
{
    const auto tone = pwtest::makeSine (997.0, -6.0, 3.5, 44100.0, 2);
    juce::AudioBuffer<float> copy (tone);
    LoudnessMeter meter (44100.0, 2);
    meter.getMaxShortTermLoudness (copy);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < tone.getNumSamples(); i += 97)
            ASSERT_EQ (copy.getSample (ch, i), tone.getSample (ch, i));
}

//==============================================================================
namespace
{
    /** Largest window loudness computed the long way: each stage over the whole buffer, squares
        in float, per-bin sums in double, a window of the last 30 bins after every bin.
    */
    float plainMaxShortTerm (juce::AudioBuffer<float> buffer, double rate)
    {
        const int channels = buffer.getNumChannels();
        KWeightingFilter pre (KWeightingFilter::preFilterCoefficients), rlb (KWeightingFilter::rlbFilterCoefficients);
        pre.prepare (rate, channels);
        rlb.prepare (rate, channels);
        pre.process (buffer);
        rlb.process (buffer);

        const int binLength = (int) (rate / 10.0);
        const int bins = buffer.getNumSamples() / binLength;
        std::vector<std::vector<double>> sums ((size_t) channels, std::vector<double> ((size_t) bins, 0.0));
        for (int ch = 0; ch < channels; ++ch)
            for (int b = 0; b < bins; ++b)
                for (int i = b * binLength; i < (b + 1) * binLength; ++i)
                {
                    const float y = buffer.getSample (ch, i);
                    const float square = y * y;
                    sums[(size_t) ch][(size_t) b] += (double) square;
                }

        float largest = -300.0f;
        for (int b = 0; b < bins; ++b)
        {
            double power = 0.0;
            for (int ch = 0; ch < channels; ++ch)
            {
                // The ring holds the last 30 bins in ring order, bin b sits at index b % 30.
                double ring = 0.0;
                for (int slot = 0; slot < 30; ++slot)
                {
                    const int bin = b - ((b - slot) % 30 + 30) % 30;
                    ring += bin >= 0 ? sums[(size_t) ch][(size_t) bin] : 0.0;
                }
                power += (ch == 3 || ch == 4 ? 1.41 : 1.0) * (ring / (double) (30 * binLength));
            }
            if (power > 0.0)
                largest = std::max (largest, std::max ((float) (-0.691 + 10.0 * std::log10 (power)), -300.0f));
        }
        return largest;
    }
}

TEST (LoudnessMeter, OnePassMeasurementMatchesFilteringStageByStage)
{
    // The meter runs both stages, the squaring and the summing in one loop, two channels side by
    // side, in double from input to bin sum. Filtering the whole buffer stage by stage with
    // KWeightingFilter (each stage's output rounded to float, the squares in float) must give the
    // same loudness within 1e-4 LU, whichever channels run paired and which alone.
    std::mt19937 random (3);
    std::normal_distribution<float> noise (0.0f, 0.2f);

    for (int channels : { 1, 2, 3, 5 })
        for (double rate : { 44100.0, 48000.0 })
        {
            SCOPED_TRACE (juce::String (channels) + " channels at " + juce::String (rate));
            juce::AudioBuffer<float> buffer (channels, (int) (4.25 * rate) + 17);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample (ch, i, noise (random) * (1.0f + 0.5f * (float) ch) * (i > rate ? 1.0f : 0.3f));

            LoudnessMeter meter (rate, channels);
            const float ours = meter.getMaxShortTermLoudness (buffer);
            const float plain = plainMaxShortTerm (buffer, rate);

            EXPECT_NEAR (ours, plain, 1e-4);
        }
}

TEST (LoudnessMeter, BlocksGiveExactlyTheResultsOfTheWholeBuffer)
{
    // A track decoded a block at a time is measured block by block: however the blocks are
    // cut (single samples, odd sizes, blocks shorter than a bin, blocks across bin edges, sizes
    // that change from block to block), the results must be bit for bit those of the whole buffer.
    std::mt19937 random (11);
    std::normal_distribution<float> noise (0.0f, 0.2f);

    struct Case { int channels; double rate; double seconds; };
    const Case cases[] = {
        { 2, 44100.0, 7.3 },
        { 1, 48000.0, 5.1 },
        { 3, 44100.0, 4.2 },
        { 2, 96000.0, 4.3 },
        { 2, 22050.0, 6.1 },     // bins of 2205 samples: an odd length
        { 2, 1000000.0, 3.6 },   // a bin of 100000 samples: every block below is shorter
    };

    // 0 stands for blocks of changing sizes, from 1 to 9000 samples.
    const int blockSizes[] = { 1, 3, 7, 4409, 4410, 4411, 32768, 0 };

    for (const auto& c : cases)
    {
        juce::AudioBuffer<float> buffer (c.channels, (int) (c.seconds * c.rate) + 5);

        // Louder in the second half, so that the loudest window does not start at 0.
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (ch, i, noise (random) * (i > buffer.getNumSamples() / 2 ? 1.0f : 0.4f));

        LoudnessMeter whole (c.rate, c.channels);
        const float expected = whole.getMaxShortTermLoudness (buffer);
        ASSERT_GT (whole.getLoudestWindowStart(), 0);
        ASSERT_GT (whole.getIntegratedLoudnessSoFar(), -300.0f);

        for (int blockSize : blockSizes)
        {
            if (blockSize > 0 && blockSize < 5 && c.rate > 100000.0)
                continue;

            SCOPED_TRACE (juce::String (c.channels) + " channels at " + juce::String (c.rate) + ", blocks of "
                          + juce::String (blockSize));

            LoudnessMeter meter (c.rate, c.channels);
            std::mt19937 sizes (c.channels);
            std::uniform_int_distribution<int> size (1, 9000);

            for (int start = 0; start < buffer.getNumSamples();)
            {
                const auto count = juce::jmin (blockSize > 0 ? blockSize : size (sizes), buffer.getNumSamples() - start);
                const juce::AudioBuffer<float> block (const_cast<float* const*> (buffer.getArrayOfReadPointers()),
                                                      c.channels, start, count);
                meter.addBlock (block);
                start += count;
            }

            EXPECT_EQ (meter.getMaxShortTermLoudnessSoFar(), expected);
            EXPECT_EQ (meter.getIntegratedLoudnessSoFar(), whole.getIntegratedLoudnessSoFar());
            EXPECT_EQ (meter.getLoudestWindowStart(), whole.getLoudestWindowStart());
            EXPECT_FALSE (meter.hadNonFiniteSamples());
        }
    }
}

//==============================================================================
namespace
{
    enum class Signal { noise, burst, silence, shortNoise };

    /** Deterministic test signals, made with their own generator so that the stored figures
        below depend on no library's random numbers.
    */
    juce::AudioBuffer<float> referenceSignal (Signal kind, double rate, int channels)
    {
        const double seconds = kind == Signal::noise ? 9.0 : kind == Signal::burst ? 8.5
                             : kind == Signal::silence ? 4.0 : 0.05;
        const int length = (int) std::llround (seconds * rate);
        juce::AudioBuffer<float> buffer (channels, length);
        buffer.clear();

        std::uint32_t state = 12345u;
        const auto uniform = [&state]
        {
            state = state * 1664525u + 1013904223u;
            return (float) (state >> 8) / 16777216.0f - 0.5f;
        };
        const auto twoPi = juce::MathConstants<double>::twoPi;

        for (int i = 0; i < length; ++i)
        {
            const double t = i / rate;

            for (int ch = 0; ch < channels; ++ch)
            {
                float value = 0.0f;

                if (kind == Signal::noise || kind == Signal::shortNoise)
                {
                    // A slow swell of about 10 dB, so that one window stands out.
                    const double swell = 0.3 + 0.7 * (0.5 + 0.5 * std::sin (twoPi * 0.11 * t));
                    value = (float) (uniform() * swell * (ch == 0 ? 1.0 : 0.6));
                }
                else if (kind == Signal::burst)
                {
                    // -30 dBFS for 2 s, -10 dBFS for 3 s (20 bins in, so exactly one window holds
                    // all of it), then -20 dBFS.
                    const double db = t < 2.0 ? -30.0 : t < 5.0 ? -10.0 : -20.0;
                    value = (float) (std::pow (10.0, db / 20.0) * std::sin (twoPi * 997.0 * t) * (ch == 0 ? 1.0 : 0.5));
                }

                buffer.setSample (ch, i, value);
            }
        }
        return buffer;
    }
}

TEST (LoudnessMeter, FiguresOfTheReferenceSignalsStayPut)
{
    // Figures measured by the meter that filtered one sample of one channel at a time, rounding
    // each stage's output to float. Any later meter must stay within 1e-4 LU of them and find
    // the same window.
    struct Case { double rate; int channels; Signal kind; float maxShortTerm, integrated; int start; };
    const Case cases[] = {
        { 44100.0, 1, Signal::noise, -8.17864799f, -10.8669996f, 35280 },
        { 44100.0, 1, Signal::burst, -13.011384f, -15.8960676f, 88200 },
        { 44100.0, 1, Signal::silence, -300.0f, -300.0f, 44100 },
        { 44100.0, 1, Signal::shortNoise, -300.0f, -300.0f, 0 },
        { 44100.0, 2, Signal::noise, -6.85290623f, -9.53729439f, 35280 },
        { 44100.0, 2, Signal::burst, -12.042284f, -14.9006176f, 88200 },
        { 44100.0, 2, Signal::silence, -300.0f, -300.0f, 44100 },
        { 44100.0, 2, Signal::shortNoise, -300.0f, -300.0f, 0 },
        { 48000.0, 1, Signal::noise, -8.15800667f, -10.8392162f, 38400 },
        { 48000.0, 1, Signal::burst, -13.0103245f, -15.8960676f, 96000 },
        { 48000.0, 1, Signal::silence, -300.0f, -300.0f, 48000 },
        { 48000.0, 1, Signal::shortNoise, -300.0f, -300.0f, 0 },
        { 48000.0, 2, Signal::noise, -6.83629084f, -9.50779629f, 38400 },
        { 48000.0, 2, Signal::burst, -12.0412245f, -14.8983164f, 96000 },
        { 48000.0, 2, Signal::silence, -300.0f, -300.0f, 48000 },
        { 48000.0, 2, Signal::shortNoise, -300.0f, -300.0f, 0 },
        { 96000.0, 1, Signal::noise, -8.06166077f, -10.7463636f, 67200 },
        { 96000.0, 1, Signal::burst, -13.0060225f, -15.8960676f, 192000 },
        { 96000.0, 1, Signal::silence, -300.0f, -300.0f, 96000 },
        { 96000.0, 1, Signal::shortNoise, -300.0f, -300.0f, 0 },
        { 96000.0, 2, Signal::noise, -6.73019695f, -9.41383743f, 76800 },
        { 96000.0, 2, Signal::burst, -12.0369215f, -14.8983164f, 192000 },
        { 96000.0, 2, Signal::silence, -300.0f, -300.0f, 96000 },
        { 96000.0, 2, Signal::shortNoise, -300.0f, -300.0f, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + " Hz, " + juce::String (c.channels) + " channel(s), signal "
                      + juce::String ((int) c.kind));
        const auto m = measure (referenceSignal (c.kind, c.rate, c.channels), c.rate);
        EXPECT_NEAR (m.maxShortTerm, c.maxShortTerm, 1e-4);
        EXPECT_NEAR (m.integrated, c.integrated, 1e-4);
        EXPECT_EQ (m.start, c.start);

        // Nothing measured is exactly -300, never a value near it.
        EXPECT_EQ (m.maxShortTerm == -300.0f, c.maxShortTerm == -300.0f);
        EXPECT_EQ (m.integrated == -300.0f, c.integrated == -300.0f);
    }
}
