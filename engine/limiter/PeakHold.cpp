/*
  ==============================================================================

   PeakHold.cpp

  ==============================================================================
*/

#include "engine/limiter/PeakHold.h"

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace sysctl
{

namespace
{
    std::int64_t ringLengthFor (int n)
    {
        std::int64_t length = 1;
        while (length < (std::int64_t) n + 1) // the current value and the N before it: N + 1 slots
            length <<= 1;
        return length;
    }
}

void PeakHold::resize (int n)
{
    const auto length = ringLengthFor (std::max (1, n));
    history.assign ((size_t) length, lowest);
    suffixMax.assign ((size_t) length, lowest);
    mask = length - 1;
    window = std::max (1, n);
    reset (lowest);
}

void PeakHold::reset (float fill)
{
    fillValue = fill;
    position = 0;
    std::fill (history.begin(), history.end(), fill);
    startSegment();
}

void PeakHold::set (int n)
{
    n = std::max (1, n);

    if (n == window)
        return;

    if (n > getCapacity())
    {
        // Keep the values that may fall into the new window: those before the reset count as
        // fill, those the old ring no longer held count for nothing.
        const auto length = ringLengthFor (n);
        std::vector<float> newHistory ((size_t) length, lowest);

        for (auto q = position - length; q < position; ++q)
            newHistory[(size_t) (q & (length - 1))] = q < 0 ? fillValue
                                                    : q >= position - (mask + 1) ? history[(size_t) (q & mask)]
                                                    : lowest;

        history = std::move (newHistory);
        suffixMax.assign ((size_t) length, lowest);
        mask = length - 1;
    }

    window = n;
    startSegment();
}

namespace
{
#if defined (__SSE2__)
    // Lanes 0 .. 3 of a vector hold four consecutive positions, the earliest in lane 0.

    /** Each lane: the maximum of it and the lanes before it, then of that and `before`. */
    inline __m128 runningMax (__m128 x, __m128 before) noexcept
    {
        const auto low1 = _mm_castsi128_ps (_mm_setr_epi32 ((int) 0xff7fffff, 0, 0, 0));
        const auto low2 = _mm_castsi128_ps (_mm_setr_epi32 ((int) 0xff7fffff, (int) 0xff7fffff, 0, 0));
        x = _mm_max_ps (x, _mm_or_ps (_mm_castsi128_ps (_mm_slli_si128 (_mm_castps_si128 (x), 4)), low1));
        x = _mm_max_ps (x, _mm_or_ps (_mm_castsi128_ps (_mm_slli_si128 (_mm_castps_si128 (x), 8)), low2));
        return _mm_max_ps (x, before);
    }

    /** Each lane: the maximum of it and the lanes after it, then of that and `after`. */
    inline __m128 runningMaxBackwards (__m128 x, __m128 after) noexcept
    {
        const auto low1 = _mm_castsi128_ps (_mm_setr_epi32 (0, 0, 0, (int) 0xff7fffff));
        const auto low2 = _mm_castsi128_ps (_mm_setr_epi32 (0, 0, (int) 0xff7fffff, (int) 0xff7fffff));
        x = _mm_max_ps (x, _mm_or_ps (_mm_castsi128_ps (_mm_srli_si128 (_mm_castps_si128 (x), 4)), low1));
        x = _mm_max_ps (x, _mm_or_ps (_mm_castsi128_ps (_mm_srli_si128 (_mm_castps_si128 (x), 8)), low2));
        return _mm_max_ps (x, after);
    }
#endif

    /** The length of a stretch from ring slot `slot` on that stays within a ring of `length` slots. */
    inline std::int64_t untilWrap (std::int64_t slot, std::int64_t length) noexcept  { return length - slot; }
}

void PeakHold::startSegment() noexcept
{
    // The last N values become the previous segment. A window that starts where the new
    // segment starts has nothing in the previous one.
    auto m = lowest;
    suffixMax[(size_t) (position & mask)] = lowest;

    const auto* const ring = history.data();
    auto* const suffix = suffixMax.data();
    const auto first = position - window;

    // Backwards from the end, in stretches that do not cross the end of the ring.
    for (auto end = position; end > first;)
    {
        const auto endSlot = ((end - 1) & mask) + 1;
        const auto count = std::min (end - first, endSlot);
        auto slot = endSlot;
        const auto stop = endSlot - count;

#if defined (__SSE2__)
        auto after = _mm_set1_ps (m);
        for (; slot - 4 >= stop; slot -= 4)
        {
            const auto x = runningMaxBackwards (_mm_loadu_ps (ring + slot - 4), after);
            _mm_storeu_ps (suffix + slot - 4, x);
            after = _mm_shuffle_ps (x, x, _MM_SHUFFLE (0, 0, 0, 0));
        }
        m = _mm_cvtss_f32 (after);
#endif
        for (; slot > stop; --slot)
        {
            m = std::max (m, ring[slot - 1]);
            suffix[slot - 1] = m;
        }

        end -= count;
    }

    prefixMax = lowest;
    segmentEnd = position + window;
}

void PeakHold::process (float* values, int n) noexcept
{
    auto* const ring = history.data();
    const auto* const suffix = suffixMax.data();
    const auto length = mask + 1;

    for (int i = 0; i < n;)
    {
        if (position == segmentEnd)
            startSegment();

        // Up to the end of the segment, and up to the end of the ring for the value written and
        // for the suffix maximum read: no branch per value.
        const auto writeSlot = position & mask;
        const auto readSlot = (position - window + 1) & mask;
        const auto run = (int) std::min ({ (std::int64_t) (n - i), segmentEnd - position,
                                           untilWrap (writeSlot, length), untilWrap (readSlot, length) });
        auto* const v = values + i;
        auto m = prefixMax;
        int k = 0;

#if defined (__SSE2__)
        auto before = _mm_set1_ps (m);
        for (; k + 4 <= run; k += 4)
        {
            const auto x = _mm_loadu_ps (v + k);
            _mm_storeu_ps (ring + writeSlot + k, x);
            const auto prefix = runningMax (x, before);
            before = _mm_shuffle_ps (prefix, prefix, _MM_SHUFFLE (3, 3, 3, 3));
            _mm_storeu_ps (v + k, _mm_max_ps (_mm_loadu_ps (suffix + readSlot + k), prefix));
        }
        m = _mm_cvtss_f32 (before);
#endif
        for (; k < run; ++k)
        {
            ring[writeSlot + k] = v[k];
            m = std::max (m, v[k]);
            v[k] = std::max (suffix[readSlot + k], m);
        }

        prefixMax = m;
        position += run;
        i += run;
    }
}

} // namespace sysctl
