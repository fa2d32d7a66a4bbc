// The limiter's gain computer and its building blocks, checked against brute-force references.

#include "engine/limiter/LimiterDsp.h"
#include "engine/limiter/LookaheadLimiter.h"
#include "engine/limiter/MovingAverage.h"
#include "engine/limiter/PeakHold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>

using namespace sysctl;

namespace
{

std::vector<float> randomValues (int count, unsigned seed, float low = -1.0f, float high = 1.0f)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (low, high);
    std::vector<float> values ((size_t) count);
    for (auto& v : values)
        v = dist (rng);
    return values;
}

// Maximum of the last n values up to index i, values before index 0 counting as fill.
float bruteMax (const std::vector<float>& values, int i, int n, float fill)
{
    auto result = std::numeric_limits<float>::lowest();
    for (int j = i - n + 1; j <= i; ++j)
        result = std::max (result, j < 0 ? fill : values[(size_t) j]);
    return result;
}

} // namespace

//==============================================================================
TEST (PeakHold, MatchesBruteForceMaximumForWindowSizes)
{
    const auto values = randomValues (5000, 1);

    for (const auto n : { 1, 2, 3, 7, 64, 100, 1000 })
    {
        PeakHold hold;
        hold.resize (n);
        hold.reset (0.25f);

        for (int i = 0; i < (int) values.size(); ++i)
            ASSERT_EQ (hold.process (values[(size_t) i]), bruteMax (values, i, n, 0.25f))
                << "window " << n << " at " << i;
    }
}

TEST (PeakHold, KeepsItsContractWhenTheWindowChanges)
{
    // Runs of rising and falling values stress the candidate queue more than noise does.
    auto values = randomValues (6000, 2);
    for (int i = 1000; i < 2000; ++i)
        values[(size_t) i] = (float) (i - 1000) * 0.001f;
    for (int i = 3000; i < 4000; ++i)
        values[(size_t) i] = (float) (4000 - i) * 0.001f;

    // (position, new window): shrink, grow within the capacity, grow beyond it, shrink again.
    const std::vector<std::pair<int, int>> changes { { 0, 300 }, { 500, 40 }, { 1500, 250 },
                                                     { 2500, 2000 }, { 4500, 5 }, { 5000, 900 } };
    PeakHold hold;
    hold.resize (1024);
    hold.reset (-2.0f);

    int n = 1024;
    size_t next = 0;
    for (int i = 0; i < (int) values.size(); ++i)
    {
        if (next < changes.size() && changes[next].first == i)
        {
            n = changes[next++].second;
            hold.set (n);
            ASSERT_EQ (hold.size(), n);
        }
        ASSERT_EQ (hold.process (values[(size_t) i]), bruteMax (values, i, n, -2.0f))
            << "window " << n << " at " << i;
    }
}

TEST (PeakHold, ResetForgetsEverythingBefore)
{
    PeakHold hold;
    hold.resize (10);
    for (int i = 0; i < 5; ++i)
        hold.process (5.0f);

    hold.reset (-1.0f);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ (hold.process (-3.0f), -1.0f);
    EXPECT_EQ (hold.process (-3.0f), -3.0f);
}

// Runs of values at once give what one value at a time gives: runs of every length (across
// segment ends and the end of the ring), with window changes and a reset between runs, and
// single pushes mixed in.
TEST (PeakHold, RunsMatchBruteForceMaximumAcrossWindowChanges)
{
    auto values = randomValues (40000, 3);
    for (int i = 5000; i < 9000; ++i)   // a long rise, a long fall and a flat stretch
        values[(size_t) i] = (float) (i - 5000) * 0.0005f;
    for (int i = 9000; i < 13000; ++i)
        values[(size_t) i] = (float) (13000 - i) * 0.0005f;
    for (int i = 20000; i < 24000; ++i)
        values[(size_t) i] = -0.5f;

    // (position, new window; 0 = reset with the fill instead)
    const std::vector<std::pair<int, int>> changes { { 3000, 700 }, { 7000, 50 }, { 11000, 1500 }, { 15000, 0 },
                                                     { 17000, 3000 }, { 26000, 1 }, { 27000, 1023 }, { 33000, 2 } };
    for (const auto maxRun : { 1, 3, 4, 5, 64, 1000, 4096 })
    {
        PeakHold hold;
        hold.resize (1024);
        hold.reset (-2.0f);

        int n = 1024, origin = 0, step = 0;
        size_t next = 0;
        std::vector<float> out;

        // The maximum of the last n values up to i, those before the last reset counting as fill.
        const auto expected = [&] (int i)
        {
            auto result = std::numeric_limits<float>::lowest();
            for (int j = i - n + 1; j <= i; ++j)
                result = std::max (result, j < origin ? -2.0f : values[(size_t) j]);
            return result;
        };

        for (int i = 0; i < (int) values.size();)
        {
            if (next < changes.size() && changes[next].first == i)
            {
                if (changes[next].second == 0)
                {
                    hold.reset (-2.0f);
                    origin = i;
                }
                else
                {
                    n = changes[next].second;
                    hold.set (n);
                }
                ++next;
            }

            const auto limit = next < changes.size() ? changes[next].first : (int) values.size();
            const auto k = std::min (limit - i, 1 + (step++ * 97) % maxRun);

            if (step % 5 == 0)
            {
                // One value at a time now and then.
                ASSERT_EQ (hold.process (values[(size_t) i]), expected (i)) << "window " << n << " at " << i;
                ++i;
                continue;
            }

            out.assign (values.begin() + i, values.begin() + i + k);
            hold.process (out.data(), k);

            for (int j = 0; j < k; ++j)
                ASSERT_EQ (out[(size_t) j], expected (i + j)) << "runs of up to " << maxRun << ", window " << n << " at " << i + j;

            i += k;
        }
    }
}

//==============================================================================
TEST (MovingAverage, MatchesBruteForceMeanOverManyLapsOfTheRing)
{
    const auto values = randomValues (20000, 3, 0.0f, 1.0f);

    struct Case { int capacity, window; float resetValue; };
    for (const auto& c : { Case { 1, 1, 1.0f }, Case { 8, 8, 0.5f }, Case { 100, 37, 1.0f },
                           Case { 1000, 356, 0.75f }, Case { 17640, 356, 1.0f } })
    {
        MovingAverage average;
        average.resize (c.capacity);
        average.setWindow (c.window);
        average.reset (c.resetValue);

        double sum = (double) c.window * c.resetValue;
        for (int i = 0; i < (int) values.size(); ++i)
        {
            sum += values[(size_t) i];
            sum -= i - c.window >= 0 ? values[(size_t) (i - c.window)] : c.resetValue;
            // Single-precision totals over one lap of the ring: the error grows with the capacity.
            ASSERT_NEAR (average.process (values[(size_t) i]), sum / c.window, 1e-6 + 4e-9 * c.capacity)
                << "capacity " << c.capacity << " window " << c.window << " at " << i;
        }
    }
}

TEST (MovingAverage, WindowChangeWithinCapacityKeepsHistory)
{
    MovingAverage average;
    average.resize (16);
    average.reset (1.0f);
    for (int i = 0; i < 16; ++i)
        average.process ((float) i);

    average.setWindow (4);   // last three inputs were 13, 14, 15
    EXPECT_FLOAT_EQ (average.process (16.0f), (13 + 14 + 15 + 16) / 4.0f);
    EXPECT_EQ (average.getCapacity(), 16);

    average.setWindow (32);  // beyond the capacity: history gone, starts from zero
    EXPECT_EQ (average.getCapacity(), 32);
    EXPECT_FLOAT_EQ (average.process (32.0f), 1.0f);
}

//==============================================================================
namespace
{

/** The gain computer written out plainly: brute-force minimum and means, one sample at a time. */
struct ReferenceGainComputer
{
    LookaheadLimiterParams p;
    int channels;

    std::vector<std::vector<float>> process (const std::vector<std::vector<float>>& input,
                                             std::vector<std::vector<float>>* gainsOut = nullptr) const
    {
        const auto threshold = std::pow (10.0f, p.thresholdDb / 20.0f);
        const auto L = p.lookaheadSamples;
        const auto holdLength = L + p.holdSamples;
        int windows[3] = { 1, 1, L + 1 }; // smoother3 first, then 2, then 1
        if (p.smoothingStages == 3)
        {
            const auto a = (int) std::roundf ((float) L * 0.40407857f);
            const auto b = (int) std::roundf ((float) L * 0.33485147f);
            windows[0] = std::max (1, L - a - b);
            windows[1] = std::max (1, b);
            windows[2] = std::max (1, a);
        }
        else if (p.smoothingStages == 2)
        {
            const auto a = (int) std::roundf ((float) L * 0.5822419f);
            windows[0] = 1;
            windows[1] = L - a + 1;
            windows[2] = a + 1;
        }
        const auto squareMixRate = 1.0f / (2.0f * (float) L + 1.0f);

        const auto ln2 = 0.6931472f;
        const auto fastCoef = ln2 / ((float) p.fastReleaseSamples + ln2);
        const auto attackCoef = ln2 / ((float) (p.slowAttackSamples * p.smoothingStages) + ln2);
        const auto releaseCoef = ln2 / ((float) (p.slowReleaseSamples * p.smoothingStages) + ln2);
        const auto link = juce::jlimit (0.0f, 1.0f, p.channelLink);

        const auto n = (int) input[0].size();
        std::vector<std::vector<float>> targets ((size_t) channels, std::vector<float> ((size_t) n));
        for (int i = 0; i < n; ++i)
        {
            auto m = 1.0f;
            std::vector<float> g ((size_t) channels);
            for (int ch = 0; ch < channels; ++ch)
            {
                g[(size_t) ch] = threshold / std::max (threshold, std::abs (input[(size_t) ch][(size_t) i]));
                m = std::min (m, g[(size_t) ch]);
            }
            for (int ch = 0; ch < channels; ++ch)
                targets[(size_t) ch][(size_t) i] = g[(size_t) ch] + link * (m - g[(size_t) ch]);
        }

        std::vector<std::vector<float>> output ((size_t) channels, std::vector<float> ((size_t) n));
        if (gainsOut != nullptr)
            gainsOut->assign ((size_t) channels, std::vector<float> ((size_t) n));

        for (int ch = 0; ch < channels; ++ch)
        {
            const auto& t = targets[(size_t) ch];
            float fast = 1.0f, slow = 1.0f, squareMix = 0.0f;
            std::vector<std::vector<float>> stageInputs (3);

            for (int i = 0; i < n; ++i)
            {
                auto held = 1.0f;
                for (int j = i - holdLength + 1; j <= i; ++j)
                    held = std::min (held, j < 0 ? 1.0f : t[(size_t) j]);

                fast = std::min (held, fast + (held - fast) * fastCoef);
                slow = slow + (held - slow) * (slow > held ? attackCoef : releaseCoef);
                double s = std::min (fast, slow);

                for (int stage = 0; stage < 3; ++stage)
                {
                    auto& history = stageInputs[(size_t) stage];
                    history.push_back ((float) s);
                    double sum = 0.0;
                    for (int j = i - windows[stage] + 1; j <= i; ++j)
                        sum += j < 0 ? 1.0 : history[(size_t) j];
                    s = sum / windows[stage];
                }

                if (p.smoothingStages == 2)
                {
                    // Blends from the squared gain towards the gain itself, never above the target.
                    squareMix = squareMix + (1.0f - squareMix) * squareMixRate;
                    const auto r = s * s;
                    s = std::min (r + (std::sqrt (r) - r) * squareMix, (double) t[(size_t) i]);
                }

                const auto delayed = i - L >= 0 ? input[(size_t) ch][(size_t) (i - L)] : 0.0f;
                output[(size_t) ch][(size_t) i] = (float) s * delayed;
                if (gainsOut != nullptr)
                    (*gainsOut)[(size_t) ch][(size_t) i] = (float) s;
            }
        }
        return output;
    }
};

LookaheadLimiterParams smallParams (float link)
{
    LookaheadLimiterParams p;
    p.slowAttackSamples = 60;
    p.fastReleaseSamples = 40;
    p.slowReleaseSamples = 90;
    p.holdSamples = 25;
    p.lookaheadSamples = 32;
    p.thresholdDb = -3.0f;
    p.smoothingStages = 3;
    p.channelLink = link;
    return p;
}

// Runs the limiter over the signal in blocks of irregular length, so block edges are crossed.
std::vector<std::vector<float>> runLimiter (LookaheadLimiter& limiter, std::vector<std::vector<float>> signal,
                                            int maxBlock)
{
    const auto channels = (int) signal.size();
    const auto n = (int) signal[0].size();
    std::vector<float*> pointers;
    for (auto& channel : signal)
        pointers.push_back (channel.data());

    int position = 0, step = 0;
    while (position < n)
    {
        const auto k = std::min ({ maxBlock, n - position, 1 + (step++ * 37) % maxBlock });
        juce::dsp::AudioBlock<float> block (pointers.data(), (size_t) channels, (size_t) position, (size_t) k);
        limiter.process (block);
        position += k;
    }
    return signal;
}

} // namespace

TEST (LookaheadLimiter, MatchesPlainReferenceForChannelLinksAndSmoothingModes)
{
    // Stereo noise with loud bursts in one channel and a sustained loud stretch, so that the
    // hold, both envelopes, the smoothing and the channel link all take part.
    const int n = 6000;
    std::vector<std::vector<float>> signal { randomValues (n, 4, -0.6f, 0.6f), randomValues (n, 5, -0.6f, 0.6f) };
    for (int i = 500; i < 520; ++i)
        signal[0][(size_t) i] *= 3.0f;
    for (int i = 1500; i < 3500; ++i)
        signal[1][(size_t) i] *= 2.5f;
    signal[0][4000] = 4.0f;
    signal[1][4100] = -3.0f;

    struct Case { int mode; float link; };
    for (const auto& [mode, link] : { Case { 3, 0.0f }, Case { 3, 0.5f }, Case { 3, 1.0f },
                                      Case { 2, 1.0f }, Case { 1, 0.5f }, Case { 7, 1.0f } })
    {
        // A low rate keeps the rings (100 ms) short, so that the running sums' rounding stays
        // far below the tolerance.
        auto params = smallParams (link);
        params.smoothingStages = mode;
        LookaheadLimiter limiter;
        limiter.prepare ({ 1000.0, 512, 2 }, params);

        const auto actual = runLimiter (limiter, signal, 512);
        std::vector<std::vector<float>> gains;
        const auto expected = ReferenceGainComputer { params, 2 }.process (signal, &gains);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                ASSERT_NEAR (actual[(size_t) ch][(size_t) i], expected[(size_t) ch][(size_t) i], 1e-5f)
                    << "mode " << mode << " link " << link << " channel " << ch << " sample " << i;

        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (limiter.getChannelGain (ch), gains[(size_t) ch].back(), 1e-6f);
    }
}

TEST (LookaheadLimiter, ChannelLinkMovesTheQuietChannelTowardsTheLowestGain)
{
    // One peak of 2.0 in the left channel only; threshold 1, so its target is 0.5.
    for (const auto& [link, expectedRight] : { std::pair { 0.0f, 1.0f }, { 0.5f, 0.75f }, { 1.0f, 0.5f } })
    {
        auto params = smallParams (link);
        params.thresholdDb = 0.0f;
        LookaheadLimiter limiter;
        limiter.prepare ({ 48000.0, 512, 2 }, params);

        // Stop when the peak leaves the delay: the gains there are the held targets.
        std::vector<std::vector<float>> signal (2, std::vector<float> ((size_t) (100 + params.lookaheadSamples + 1), 0.1f));
        signal[0][100] = 2.0f;
        runLimiter (limiter, signal, 64);

        EXPECT_NEAR (limiter.getChannelGain (0), 0.5f, 1e-6f) << "link " << link;
        EXPECT_NEAR (limiter.getChannelGain (1), expectedRight, 1e-6f) << "link " << link;
    }
}

TEST (LookaheadLimiter, SinglePeakIsAtThresholdWhenItLeavesTheDelay)
{
    LookaheadLimiterParams p;
    p.slowAttackSamples = 52920;
    p.fastReleaseSamples = 8820;
    p.slowReleaseSamples = 61741;
    p.holdSamples = 1764;
    p.lookaheadSamples = 880;
    p.thresholdDb = 0.0f;
    p.smoothingStages = 3;
    p.channelLink = 1.0f;

    for (const auto k : { 0, 1, 500, 1023, 1024, 3000 })
    {
        LookaheadLimiter limiter;
        limiter.prepare ({ 176400.0, 1024, 1 }, p);

        const int n = k + p.lookaheadSamples + p.holdSamples + 20000;
        std::vector<std::vector<float>> signal (1, std::vector<float> ((size_t) n, 0.0f));
        signal[0][(size_t) k] = -4.0f;
        // The gain over time is read back from a constant companion stream: feed 0.5 after the peak.
        for (int i = k + 1; i < n; ++i)
            signal[0][(size_t) i] = 0.5f;

        const auto out = runLimiter (limiter, signal, 1024);

        // The peak itself comes out at exactly the threshold, lookahead samples later.
        EXPECT_NEAR (out[0][(size_t) (k + p.lookaheadSamples)], -1.0f, 1e-6f) << "peak at " << k;

        // Held at 0.25 for lookahead + hold samples after the peak entered...
        const auto heldUntil = k + p.lookaheadSamples + p.holdSamples - 1;
        EXPECT_NEAR (out[0][(size_t) heldUntil], 0.5f * 0.25f, 1e-6f);
        // ...then recovering with the fast half-life: about halfway back after 8820 samples.
        const auto gainAfterHalfLife = out[0][(size_t) (heldUntil + p.fastReleaseSamples + p.lookaheadSamples)] / 0.5f;
        EXPECT_GT (gainAfterHalfLife, 0.55f);
        EXPECT_LT (gainAfterHalfLife, 0.7f);
        EXPECT_NEAR (out[0].back() / 0.5f, 1.0f, 0.25f);

        // Nothing comes out above the threshold anywhere.
        for (const auto v : out[0])
            ASSERT_LE (std::abs (v), 1.0f + 1e-6f);
    }
}

TEST (LookaheadLimiter, SignalBelowThresholdIsOnlyDelayed)
{
    auto p = smallParams (1.0f);
    p.thresholdDb = 0.0f;
    LookaheadLimiter limiter;
    limiter.prepare ({ 48000.0, 256, 2 }, p);

    std::vector<std::vector<float>> signal { randomValues (2000, 6), randomValues (2000, 7) };
    const auto out = runLimiter (limiter, signal, 256);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ (out[(size_t) ch][(size_t) i], i < p.lookaheadSamples ? 0.0f : signal[(size_t) ch][(size_t) (i - p.lookaheadSamples)]);
}

TEST (LookaheadLimiter, SustainedLimitingRecoversWithTheSlowHalfLife)
{
    // Same peak level, once as a short burst and once sustained: the slow envelope only comes
    // down during the sustained passage, and then governs the recovery.
    auto p = smallParams (1.0f);
    p.thresholdDb = 0.0f;
    p.fastReleaseSamples = 50;
    p.slowAttackSamples = 100;
    p.slowReleaseSamples = 2000;

    auto recoveryTime = [&p] (int loudLength)
    {
        LookaheadLimiter limiter;
        limiter.prepare ({ 48000.0, 256, 1 }, p);
        const int n = loudLength + 40000;
        std::vector<std::vector<float>> signal (1, std::vector<float> ((size_t) n, 0.5f));
        for (int i = 0; i < loudLength; ++i)
            signal[0][(size_t) i] = 2.0f;

        const auto out = runLimiter (limiter, signal, 256);
        for (int i = loudLength + p.lookaheadSamples; i < n; ++i)
            if (out[0][(size_t) i] / 0.5f > 0.9f)
                return i - loudLength;
        return n;
    };

    const auto afterBurst = recoveryTime (20);
    const auto afterSustained = recoveryTime (10000);
    EXPECT_LT (afterBurst, 1000);
    EXPECT_GT (afterSustained, 5 * afterBurst);
}

TEST (LookaheadLimiter, ChannelGainOutsideTheChannelsIsUnity)
{
    LookaheadLimiter limiter;
    limiter.prepare ({ 48000.0, 256, 2 }, smallParams (1.0f));
    for (const auto channel : { -1, 2, 100 })
        EXPECT_EQ (limiter.getChannelGain (channel), 1.0f);
}

//==============================================================================
TEST (LimiterSampleCounts, DefaultSettingsAtCommonRates)
{
    struct Case { double rate; int lookahead, hold, slowAttack, fastRelease, slowRelease; int windows[3]; };
    const Case cases[] = {
        { 44100.0, 880, 1764, 52920, 8820, 61741, { 356, 295, 229 } },
        { 48000.0, 960, 1920, 57600, 9600, 67200, { 388, 321, 251 } },
    };

    const LimiterDsp dsp { LimiterSettings() };
    for (const auto& c : cases)
    {
        const auto p = dsp.gainComputerParams (c.rate);
        EXPECT_EQ (p.lookaheadSamples, c.lookahead) << c.rate;
        EXPECT_EQ (p.holdSamples, c.hold) << c.rate;
        EXPECT_EQ (p.slowAttackSamples, c.slowAttack) << c.rate;
        EXPECT_EQ (p.fastReleaseSamples, c.fastRelease) << c.rate;
        EXPECT_EQ (p.slowReleaseSamples, c.slowRelease) << c.rate;
        EXPECT_EQ (p.smoothingStages, 3);

        LimiterChannelEnvelope envelope;
        envelope.configure ((int) std::ceil (0.4 * c.rate));
        envelope.configureSmoothing (p.lookaheadSamples, 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (envelope.getSmoother (i).getWindow(), c.windows[i]) << c.rate << " smoother " << i + 1;
    }
}

TEST (LimiterSampleCounts, HoldIsCappedAtOneHundredMilliseconds)
{
    LimiterSettings settings;
    settings.holdMs = 250.0f;
    EXPECT_EQ (LimiterDsp (settings).gainComputerParams (44100.0).holdSamples, 17640);
}

TEST (LimiterSampleCounts, ShortLookaheadStillGivesEverySmootherAWindow)
{
    struct Case { int lookahead, mode; int windows[3]; };
    const Case cases[] = {
        { 1, 3, { 1, 1, 1 } }, { 2, 3, { 1, 1, 1 } }, { 3, 3, { 1, 1, 1 } },
        { 10, 2, { 7, 5, 1 } }, { 10, 1, { 11, 1, 1 } }, { 10, 0, { 11, 1, 1 } },
    };
    for (const auto& c : cases)
    {
        LimiterChannelEnvelope envelope;
        envelope.configure (100);
        envelope.configureSmoothing (c.lookahead, c.mode);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (envelope.getSmoother (i).getWindow(), c.windows[i])
                << "L " << c.lookahead << " mode " << c.mode << " smoother " << i + 1;
    }
}

namespace
{

// The gain computer one sample at a time, with the same building blocks and the same
// operations per sample as LookaheadLimiter::process, which works a block at a time.
std::vector<std::vector<float>> limitSampleBySample (const LookaheadLimiterParams& p, int ringLength,
                                                     std::vector<std::vector<float>> signal)
{
    const auto channels = (int) signal.size();
    const auto threshold = std::pow (10.0f, p.thresholdDb / 20.0f);
    const auto link = juce::jlimit (0.0f, 1.0f, p.channelLink);

    std::vector<LimiterChannelEnvelope> envelopes ((size_t) channels);
    for (auto& envelope : envelopes)
    {
        envelope.configure (ringLength);
        envelope.setHoldLength (p.lookaheadSamples + p.holdSamples);
        envelope.configureSmoothing (p.lookaheadSamples, p.smoothingStages);
        envelope.setCoefficients (p.fastReleaseSamples, (float) (p.slowAttackSamples * p.smoothingStages),
                                  (float) (p.slowReleaseSamples * p.smoothingStages));
    }

    std::vector<std::deque<float>> delays ((size_t) channels, std::deque<float> ((size_t) p.lookaheadSamples, 0.0f));
    std::vector<float> t ((size_t) channels);

    for (size_t i = 0; i < signal[0].size(); ++i)
    {
        auto m = 1.0f;
        for (int c = 0; c < channels; ++c)
        {
            t[(size_t) c] = threshold / std::max (threshold, std::abs (signal[(size_t) c][i]));
            m = std::min (m, t[(size_t) c]);
        }

        for (int c = 0; c < channels; ++c)
        {
            auto g = t[(size_t) c];
            if (channels > 1)
                g = g + link * (m - g);

            auto& delay = delays[(size_t) c];
            delay.push_back (signal[(size_t) c][i]);
            signal[(size_t) c][i] = envelopes[(size_t) c].process (g) * delay.front();
            delay.pop_front();
        }
    }
    return signal;
}

} // namespace

// Every sample of the block-wise gain computer, bit for bit, is what the same steps give one
// sample at a time: any channel count, every smoothing mode and link, blocks of odd lengths,
// blocks longer than the delay ring minus the look-ahead, and the limiter's real sample counts.
TEST (LookaheadLimiter, BlocksGiveTheSameBitsAsOneSampleAtATime)
{
    struct Case { double rate; int maxBlock; int channels; int mode; float link; bool realCounts; };

    for (const auto& c : { Case { 1000.0, 512, 1, 3, 1.0f, false }, Case { 1000.0, 512, 2, 3, 0.5f, false },
                           Case { 1000.0, 300, 3, 2, 1.0f, false }, Case { 1000.0, 512, 6, 1, 0.0f, false },
                           Case { 176400.0, 1024, 2, 3, 1.0f, true }, Case { 192000.0, 1024, 6, 3, 0.7f, true } })
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, mode " + juce::String (c.mode) + ", link "
                      + juce::String (c.link) + " at " + juce::String (c.rate));

        auto params = smallParams (c.link);
        if (c.realCounts)
            params = LimiterDsp (LimiterSettings {}).gainComputerParams (c.rate / 4.0);
        params.smoothingStages = c.mode;
        params.channelLink = c.link;

        const int n = c.realCounts ? 60000 : 6000;
        std::vector<std::vector<float>> signal;
        for (int ch = 0; ch < c.channels; ++ch)
        {
            signal.push_back (randomValues (n, 10u + (unsigned) ch, -0.7f, 0.7f));
            for (int i = (ch + 1) * n / 9; i < (ch + 2) * n / 9; ++i)
                signal.back()[(size_t) i] *= 2.5f;
        }

        LookaheadLimiter limiter;
        limiter.prepare ({ c.rate, (juce::uint32) c.maxBlock, (juce::uint32) c.channels }, params);

        // The envelopes' rings are sized as the limiter sizes them.
        const auto ringLength = std::max ({ (int) std::ceil (0.1 * c.rate), params.lookaheadSamples + params.holdSamples + 1,
                                            params.lookaheadSamples + 2 });
        const auto expected = limitSampleBySample (params, ringLength, signal);
        const auto actual = runLimiter (limiter, signal, c.maxBlock);

        for (int ch = 0; ch < c.channels; ++ch)
            ASSERT_EQ (std::memcmp (actual[(size_t) ch].data(), expected[(size_t) ch].data(), sizeof (float) * (size_t) n), 0)
                << "channel " << ch;
    }
}

// Two envelopes stepped side by side give, bit for bit, what each gives one target at a time:
// for quiet, loud, sustained and stepped targets, blocks of every length up to several laps of
// the smoothers' rings, every smoothing mode (mode 2 and envelopes out of step go one after the
// other), a hold length and coefficients that change between blocks, and a reset.
TEST (LimiterChannelEnvelope, PairGivesTheSameBitsAsEachEnvelopeAlone)
{
    const int n = 30000;
    std::vector<std::vector<float>> targets;
    for (unsigned seed = 0; seed < 2; ++seed)
    {
        auto t = randomValues (n, 20u + seed, 0.2f, 1.0f);
        for (int i = 0; i < 3000; ++i)          // quiet: nothing to limit
            t[(size_t) i] = 1.0f;
        for (int i = 8000; i < 16000; ++i)      // sustained limiting, one channel deeper
            t[(size_t) i] = seed == 0 ? 0.3f : 0.5f;
        for (int i = 20000; i < 26000; ++i)     // steps
            t[(size_t) i] = (i / 700) % 2 == 0 ? 0.9f : 0.4f;
        targets.push_back (t);
    }

    struct Case { int mode; int maxBlock; int lookaheadB; };
    for (const auto& c : { Case { 3, 1, 40 }, Case { 3, 17, 40 }, Case { 3, 1024, 40 }, Case { 3, 9000, 40 },
                           Case { 1, 500, 40 }, Case { 0, 333, 40 }, Case { 2, 700, 40 }, Case { 3, 600, 41 } })
    {
        SCOPED_TRACE ("mode " + juce::String (c.mode) + ", blocks of up to " + juce::String (c.maxBlock)
                      + ", second look-ahead " + juce::String (c.lookaheadB));

        LimiterChannelEnvelope pairA, pairB, aloneA, aloneB;
        const int lookaheads[] = { 40, c.lookaheadB };
        LimiterChannelEnvelope* envelopes[] = { &pairA, &pairB, &aloneA, &aloneB };

        const auto configure = [&] (int hold, int fastRelease)
        {
            for (int e = 0; e < 4; ++e)
            {
                envelopes[e]->setHoldLength (lookaheads[e % 2] + hold);
                envelopes[e]->configureSmoothing (lookaheads[e % 2], c.mode);
                envelopes[e]->setCoefficients (fastRelease, 300.0f, 900.0f);
            }
        };

        for (auto* envelope : envelopes)
            envelope->configure (2000);   // smoother rings of 1001 and 2001 slots
        configure (30, 50);

        std::vector<float> gainsA, gainsB;
        int step = 0;
        for (int i = 0; i < n;)
        {
            if (i >= 12000 && i < 12000 + c.maxBlock)
                configure (80, 20);       // a longer hold, within the capacity
            if (i >= 24000 && i < 24000 + c.maxBlock)
            {
                for (auto* envelope : envelopes)
                    envelope->reset (0.8f);
                configure (10, 50);
            }

            const auto k = std::min (n - i, 1 + (step++ * 131) % c.maxBlock);
            gainsA.assign (targets[0].begin() + i, targets[0].begin() + i + k);
            gainsB.assign (targets[1].begin() + i, targets[1].begin() + i + k);
            LimiterChannelEnvelope::processPair (pairA, pairB, gainsA.data(), gainsB.data(), k);

            for (int j = 0; j < k; ++j)
            {
                const auto expectedA = aloneA.process (targets[0][(size_t) (i + j)]);
                const auto expectedB = aloneB.process (targets[1][(size_t) (i + j)]);
                ASSERT_EQ (std::memcmp (&gainsA[(size_t) j], &expectedA, sizeof (float)), 0) << "first at " << i + j;
                ASSERT_EQ (std::memcmp (&gainsB[(size_t) j], &expectedB, sizeof (float)), 0) << "second at " << i + j;
            }
            i += k;
        }
    }
}
