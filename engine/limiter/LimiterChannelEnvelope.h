/*
  ==============================================================================

   LimiterChannelEnvelope.h
   The gain envelope of one limiter channel.

  ==============================================================================
*/

#pragma once

#include "engine/limiter/MovingAverage.h"
#include "engine/limiter/PeakHold.h"

#include <algorithm>
#include <cmath>

namespace sysctl
{

/**
    Turns a stream of target gains (threshold / |x|, at most 1) into a smooth gain curve.

    Each step holds the lowest target of the last hold-length steps, follows it with a fast
    envelope (drops at once, recovers with the fast half-life) and a slow one (falls and rises
    with the slow half-lives), takes the lower of the two, and smooths that through three
    cascaded moving averages whose windows add up to the look-ahead, so that a drop of the
    target has fully arrived after at most look-ahead steps.
*/
class LimiterChannelEnvelope
{
public:
    /** Sizes the hold and the smoothers for up to maxDelay samples and resets to gain 1. */
    void configure (int maxDelay);

    /** Forgets the history: the gain is v and earlier targets count as v. */
    void reset (float v);

    /** How many steps a low target is held (look-ahead + hold). */
    void setHoldLength (int n)               { peakHold.set (n); }

    /** Sets the smoothing windows for a look-ahead of L samples in the given mode (3, 2, other). */
    void configureSmoothing (int lookahead, int mode);

    /** Half-lives in samples: fast release, slow attack and slow release. */
    void setCoefficients (int fastRelease, float slowAttack, float slowRelease);

    /** One step with the target gain t; returns the gain for the sample leaving the delay now. */
    inline float process (float t) noexcept
    {
        const auto held = -peakHold.process (-t);

        fastGain = fastGain + (held - fastGain) * fastReleaseCoef;
        fastGain = std::min (held, fastGain);

        const auto k = slowGain > held ? slowAttackCoef : slowReleaseCoef;
        slowGain = slowGain + (held - slowGain) * k;

        auto s = std::min (fastGain, slowGain);
        s = smoother3.process (s);
        s = smoother2.process (s);
        s = smoother1.process (s);

        if (smoothingMode == 2)
        {
            auto r = s * s;
            squareMix = squareMix + (1.0f - squareMix) * squareMixRate;
            if (squareMix > 1e-30f)
            {
                r = r + (std::sqrt (r) - r) * squareMix;
                r = std::min (r, t);
            }
            return r;
        }

        squareMix = squareMix * (1.0f - squareMixRate);
        return s;
    }

    /** process() for each of n target gains; `gains` receives the results and may be `targets`.
        The state lives in locals over the run, so the compiler can keep it in registers.
    */
    void process (const float* targets, float* gains, int n) noexcept
    {
        if (smoothingMode == 2)
        {
            for (int i = 0; i < n; ++i)
                gains[i] = process (targets[i]);
            return;
        }

        holdLowest (targets, gains, n);

        auto s3 = smoother3.cursor();
        auto s2 = smoother2.cursor();
        auto s1 = smoother1.cursor();
        auto fast = fastGain, slow = slowGain;
        const auto fastCoef = fastReleaseCoef, attackCoef = slowAttackCoef, releaseCoef = slowReleaseCoef;

        for (int i = 0; i < n; ++i)
        {
            const auto held = gains[i];

            fast = fast + (held - fast) * fastCoef;
            fast = std::min (held, fast);

            const auto k = slow > held ? attackCoef : releaseCoef;
            slow = slow + (held - slow) * k;

            auto s = std::min (fast, slow);
            s = s3.process (s);
            s = s2.process (s);
            gains[i] = s1.process (s);
        }

        smoother3.store (s3);
        smoother2.store (s2);
        smoother1.store (s1);
        fastGain = fast;
        slowGain = slow;

        fadeSquareMix (n);
    }

    /** process() for two channels' runs of n target gains at once, each run overwritten with
        its gains: every gain is bit for bit what each envelope's own process() gives.

        The minimum is held channel by channel, then both channels' envelopes and smoothers step
        side by side in the lanes of one vector, which does each channel's operations in the
        same order as process(). Envelopes in smoothing mode 2, or whose smoothers are not in
        step (a different window or ring position), go one after the other instead.
    */
    static void processPair (LimiterChannelEnvelope& first, LimiterChannelEnvelope& second,
                             float* firstGains, float* secondGains, int n) noexcept;

    const MovingAverage& getSmoother (int index) const noexcept
    {
        return index == 0 ? smoother1 : (index == 1 ? smoother2 : smoother3);
    }

private:
    bool stepsAlongside (const LimiterChannelEnvelope& other) const noexcept;
    /** held for each target: the lowest of it and the hold length - 1 targets before it. */
    void holdLowest (const float* targets, float* held, int n) noexcept;
    void fadeSquareMix (int n) noexcept;

    PeakHold peakHold;
    MovingAverage smoother1, smoother2, smoother3;
    float fastGain = 1.0f;
    float slowGain = 1.0f;
    float fastReleaseCoef = 1.0f;
    float slowAttackCoef = 1.0f;
    float slowReleaseCoef = 1.0f;
    int smoothingMode = 1;
    float squareMix = 0.0f;
    float squareMixRate = 1.0f;
};

} // namespace sysctl
