/*
  ==============================================================================

   PeakHold.h
   Sliding maximum over the last N values of a stream.

  ==============================================================================
*/

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace sysctl
{

/**
    The exact maximum of the last N values pushed, in constant time per value and without a
    data-dependent branch.

    The stream is cut into segments of N values. While a segment fills, the maximum of its
    values so far is kept; when it is full, one backward pass over it stores, for each of its
    positions, the maximum from there to its end. A window of N values then spans the tail of
    the previous segment and the head of the current one, and its maximum is the larger of
    those two. The recent values are kept as well, so that the window can be changed without
    losing values that are still inside it.

    After reset (fill), every value before the first one pushed counts as `fill`.
*/
class PeakHold
{
public:
    static constexpr float lowest = std::numeric_limits<float>::lowest();

    /** Makes room for windows of up to n values, sets the window to n and resets with `lowest`. */
    void resize (int n);

    /** Forgets the history: earlier values count as `fill`. Keeps the window length. */
    void reset (float fill);

    /** Changes the window length to n (1 or more). Values still inside the new window are kept;
        a window beyond the capacity reallocates.
    */
    void set (int n);

    /** Pushes v and returns the maximum of v and the N - 1 values before it. */
    inline float process (float v) noexcept
    {
        if (position == segmentEnd)
            startSegment();

        const auto now = position++;
        history[(size_t) (now & mask)] = v;
        prefixMax = std::max (prefixMax, v);
        return std::max (suffixMax[(size_t) ((now - window + 1) & mask)], prefixMax);
    }

    /** process() for each of the n values, each replaced by what process() returns for it. */
    void process (float* values, int n) noexcept;

    /** The window length N. */
    int size() const noexcept          { return (int) window; }

    /** The longest window that needs no reallocation. */
    int getCapacity() const noexcept   { return (int) mask; }

private:
    /** The values from segmentEnd - N on make up the previous segment; a new one starts at position. */
    void startSegment() noexcept;

    std::vector<float> history;          // the last values pushed, by position (before the reset: fill)
    std::vector<float> suffixMax;        // previous segment: maximum from each position to its end
    std::int64_t mask = 0;               // ring length - 1 (ring length is a power of two, above N)
    std::int64_t position = 0;           // position of the next value; negative positions lie before the reset
    std::int64_t segmentEnd = 0;         // where the current segment ends
    std::int64_t window = 1;
    float prefixMax = lowest;            // maximum of the current segment so far
    float fillValue = lowest;
};

} // namespace sysctl
