/*
  ==============================================================================

   LimiterChannelEnvelope.cpp

  ==============================================================================
*/

#include "engine/limiter/LimiterChannelEnvelope.h"

#include <limits>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace sysctl
{

void LimiterChannelEnvelope::configure (int maxDelay)
{
    peakHold.resize (maxDelay);
    smoother1.resize (maxDelay);
    smoother2.resize (maxDelay / 2 + 1);
    smoother3.resize (maxDelay / 2 + 1);
    reset (1.0f);
}

void LimiterChannelEnvelope::reset (float v)
{
    peakHold.reset (-v);
    smoother1.reset (v);
    smoother2.reset (v);
    smoother3.reset (v);
    fastGain = slowGain = v;
    squareMix = 0.0f;
}

void LimiterChannelEnvelope::configureSmoothing (int lookahead, int mode)
{
    smoothingMode = mode;
    const auto L = lookahead;

    if (mode == 3)
    {
        const auto a = (int) std::roundf ((float) L * 0.40407857f);
        const auto b = (int) std::roundf ((float) L * 0.33485147f);
        const auto c = L - a - b;
        smoother1.setWindow (std::max (1, a));
        smoother2.setWindow (std::max (1, b));
        smoother3.setWindow (std::max (1, c));
    }
    else if (mode == 2)
    {
        const auto a = (int) std::roundf ((float) L * 0.5822419f);
        smoother1.setWindow (a + 1);
        smoother2.setWindow (L - a + 1);
        smoother3.setWindow (1);
    }
    else
    {
        smoother1.setWindow (L + 1);
        smoother2.setWindow (1);
        smoother3.setWindow (1);
    }

    squareMixRate = 1.0f / (2.0f * (float) L + 1.0f);
}

void LimiterChannelEnvelope::setCoefficients (int fastRelease, float slowAttack, float slowRelease)
{
    const auto ln2 = 0.6931472f;
    fastReleaseCoef = ln2 / ((float) fastRelease + ln2);
    slowAttackCoef  = ln2 / (slowAttack + ln2);
    slowReleaseCoef = ln2 / (slowRelease + ln2);
}

void LimiterChannelEnvelope::holdLowest (const float* targets, float* held, int n) noexcept
{
    // The peak hold keeps the highest of the negated targets.
    for (int i = 0; i < n; ++i)
        held[i] = -targets[i];

    peakHold.process (held, n);

    for (int i = 0; i < n; ++i)
        held[i] = -held[i];
}

void LimiterChannelEnvelope::fadeSquareMix (int n) noexcept
{
    if (squareMix != 0.0f)
        for (int i = 0; i < n; ++i)
            squareMix = squareMix * (1.0f - squareMixRate);
}

bool LimiterChannelEnvelope::stepsAlongside (const LimiterChannelEnvelope& other) const noexcept
{
    if (smoothingMode == 2 || other.smoothingMode == 2)
        return false;

    const MovingAverage* mine[] = { &smoother1, &smoother2, &smoother3 };
    const MovingAverage* theirs[] = { &other.smoother1, &other.smoother2, &other.smoother3 };

    for (int k = 0; k < 3; ++k)
    {
        auto a = const_cast<MovingAverage&> (*mine[k]).cursor();
        auto b = const_cast<MovingAverage&> (*theirs[k]).cursor();

        if (a.window != b.window || a.multiplier != b.multiplier || a.sum.length != b.sum.length
            || a.sum.index != b.sum.index)
            return false;
    }

    return true;
}

#if defined (__SSE2__)

namespace
{
    /** One MovingAverage of two channels in the two low lanes: the arithmetic of
        RunningSum::Cursor::writeRead and MovingAverage::Cursor::process in each lane.

        It goes in runs that neither wrap the ring nor change whether the value read lies in
        the previous lap, so that within a run the slots written and read simply move on by
        one: beginRun() does the wrap that the next write would do, runLimit() says how far
        the run may go, and within it step (k) is the k-th writeRead of the run.
    */
    struct PairedAverage
    {
        float* first;
        float* second;
        int length, index, window;
        __m128 total, wrapTotal, multiplier;

        // The current run: where its writes and reads begin, and what the sums add.
        float* firstWrite = nullptr;
        float* secondWrite = nullptr;
        const float* firstRead = nullptr;
        const float* secondRead = nullptr;
        __m128 extra {};

        PairedAverage (const MovingAverage::Cursor& a, const MovingAverage::Cursor& b) noexcept
            : first (a.sum.slots), second (b.sum.slots), length (a.sum.length), index (a.sum.index), window (a.window),
              total (_mm_setr_ps (a.sum.total, b.sum.total, 0.0f, 0.0f)),
              wrapTotal (_mm_setr_ps (a.sum.wrapTotal, b.sum.wrapTotal, 0.0f, 0.0f)),
              multiplier (_mm_set1_ps (a.multiplier))
        {
        }

        /** Starts a run at the next write; returns how many steps it may take (1 or more). */
        int beginRun() noexcept
        {
            if (index + 1 == length)
            {
                index = -1;
                wrapTotal = total;
                total = _mm_setzero_ps();
            }

            const auto write = index + 1;
            auto read = write - window;
            auto limit = length - write;

            // A read from the previous lap adds the total that lap ended with. The totals never
            // hold -0 (they start from +0 and add gains), so adding +0 otherwise changes nothing.
            extra = _mm_setzero_ps();
            if (read < 0)
            {
                limit = std::min (limit, -read);
                read += length;
                extra = wrapTotal;
            }

            firstWrite = first + write;
            secondWrite = second + write;
            firstRead = first + read;
            secondRead = second + read;
            return limit;
        }

        inline __m128 step (int k, __m128 v) noexcept
        {
            total = _mm_add_ps (total, v);
            _mm_store_ss (firstWrite + k, total);
            _mm_store_ss (secondWrite + k, _mm_shuffle_ps (total, total, _MM_SHUFFLE (1, 1, 1, 1)));

            const auto old = _mm_unpacklo_ps (_mm_load_ss (firstRead + k), _mm_load_ss (secondRead + k));
            return _mm_mul_ps (_mm_sub_ps (_mm_add_ps (total, extra), old), multiplier);
        }

        void endRun (int steps) noexcept   { index += steps; }

        void store (MovingAverage::Cursor& a, MovingAverage::Cursor& b) const noexcept
        {
            a.sum.index = b.sum.index = index;
            a.sum.total = _mm_cvtss_f32 (total);
            b.sum.total = _mm_cvtss_f32 (_mm_shuffle_ps (total, total, _MM_SHUFFLE (1, 1, 1, 1)));
            a.sum.wrapTotal = _mm_cvtss_f32 (wrapTotal);
            b.sum.wrapTotal = _mm_cvtss_f32 (_mm_shuffle_ps (wrapTotal, wrapTotal, _MM_SHUFFLE (1, 1, 1, 1)));
        }
    };
}

void LimiterChannelEnvelope::processPair (LimiterChannelEnvelope& a, LimiterChannelEnvelope& b,
                                          float* gainsA, float* gainsB, int n) noexcept
{
    if (! a.stepsAlongside (b))
    {
        a.process (gainsA, gainsA, n);
        b.process (gainsB, gainsB, n);
        return;
    }

    a.holdLowest (gainsA, gainsA, n);
    b.holdLowest (gainsB, gainsB, n);

    // Lanes: fast envelope of a and b, slow envelope of a and b. Each lane's step is
    // y + (held - y) * k; the fast lanes then take the lower of that and held (the slow lanes
    // take the lower of it and infinity, which leaves it as it is).
    auto envelopes = _mm_setr_ps (a.fastGain, b.fastGain, a.slowGain, b.slowGain);
    const auto fastCoefs = _mm_setr_ps (a.fastReleaseCoef, b.fastReleaseCoef, 0.0f, 0.0f);
    const auto attackCoefs = _mm_setr_ps (0.0f, 0.0f, a.slowAttackCoef, b.slowAttackCoef);
    const auto releaseCoefs = _mm_setr_ps (0.0f, 0.0f, a.slowReleaseCoef, b.slowReleaseCoef);
    const auto infinity = _mm_set1_ps (std::numeric_limits<float>::infinity());

    auto a3 = a.smoother3.cursor(), b3 = b.smoother3.cursor();
    auto a2 = a.smoother2.cursor(), b2 = b.smoother2.cursor();
    auto a1 = a.smoother1.cursor(), b1 = b.smoother1.cursor();
    PairedAverage s3 (a3, b3), s2 (a2, b2), s1 (a1, b1);

    for (int done = 0; done < n;)
    {
        const auto run = std::min ({ n - done, s3.beginRun(), s2.beginRun(), s1.beginRun() });
        auto* const outA = gainsA + done;
        auto* const outB = gainsB + done;

        for (int k = 0; k < run; ++k)
        {
            const auto heldPair = _mm_unpacklo_ps (_mm_load_ss (outA + k), _mm_load_ss (outB + k));
            const auto held = _mm_movelh_ps (heldPair, heldPair);

            // k: the fast coefficient in the fast lanes; in the slow lanes the attack one where
            // the envelope lies above held, else the release one.
            const auto falling = _mm_cmpgt_ps (envelopes, held);
            const auto coefs = _mm_or_ps (fastCoefs, _mm_or_ps (_mm_and_ps (falling, attackCoefs),
                                                                _mm_andnot_ps (falling, releaseCoefs)));
            envelopes = _mm_add_ps (envelopes, _mm_mul_ps (_mm_sub_ps (held, envelopes), coefs));
            envelopes = _mm_min_ps (envelopes, _mm_movelh_ps (heldPair, infinity));   // min (held, fast)

            auto s = _mm_min_ps (_mm_movehl_ps (envelopes, envelopes), envelopes);     // min (fast, slow)
            s = s3.step (k, s);
            s = s2.step (k, s);
            s = s1.step (k, s);

            _mm_store_ss (outA + k, s);
            _mm_store_ss (outB + k, _mm_shuffle_ps (s, s, _MM_SHUFFLE (1, 1, 1, 1)));
        }

        s3.endRun (run);
        s2.endRun (run);
        s1.endRun (run);
        done += run;
    }

    s3.store (a3, b3);
    s2.store (a2, b2);
    s1.store (a1, b1);
    a.smoother3.store (a3); b.smoother3.store (b3);
    a.smoother2.store (a2); b.smoother2.store (b2);
    a.smoother1.store (a1); b.smoother1.store (b1);

    alignas (16) float lanes[4];
    _mm_store_ps (lanes, envelopes);
    a.fastGain = lanes[0];
    b.fastGain = lanes[1];
    a.slowGain = lanes[2];
    b.slowGain = lanes[3];

    a.fadeSquareMix (n);
    b.fadeSquareMix (n);
}

#else

void LimiterChannelEnvelope::processPair (LimiterChannelEnvelope& a, LimiterChannelEnvelope& b,
                                          float* gainsA, float* gainsB, int n) noexcept
{
    a.process (gainsA, gainsA, n);
    b.process (gainsB, gainsB, n);
}

#endif

} // namespace sysctl
