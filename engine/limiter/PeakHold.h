/*
  ==============================================================================

   PeakHold.h
   Sliding maximum over the last N values of a stream.

  ==============================================================================
*/

#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace sysctl
{

/**
    The exact maximum of the last N values pushed, in constant amortised time per value.

    Candidates for the maximum are kept in a monotonic queue: a new value removes every
    older candidate that is not larger, and the oldest candidate leaves once it is N values
    old. A copy of the recent values is kept as well, so that a longer window can be set
    without losing values that are still inside it.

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
        const auto now = position++;
        history[(size_t) (now & mask)] = v;

        while (tail != head && queueValues[(size_t) ((tail - 1) & mask)] <= v)
            --tail;

        queueValues[(size_t) (tail & mask)] = v;
        queuePositions[(size_t) (tail & mask)] = now;
        ++tail;

        while (now - queuePositions[(size_t) (head & mask)] >= window)
            ++head;

        return queueValues[(size_t) (head & mask)];
    }

    /** Local form of the state for tight loops: take it with cursor(), step it with
        Cursor::process, hand it back with store().
    */
    struct Cursor
    {
        float* history;
        float* values;
        std::int64_t* positions;
        std::int64_t mask, window, position, head, tail;

        /** Same as PeakHold::process. */
        inline float process (float v) noexcept
        {
            const auto now = position++;
            history[now & mask] = v;

            while (tail != head && values[(tail - 1) & mask] <= v)
                --tail;

            values[tail & mask] = v;
            positions[tail & mask] = now;
            ++tail;

            while (now - positions[head & mask] >= window)
                ++head;

            return values[head & mask];
        }
    };

    Cursor cursor() noexcept
    {
        return { history.data(), queueValues.data(), queuePositions.data(), mask, window, position, head, tail };
    }

    void store (const Cursor& c) noexcept   { position = c.position; head = c.head; tail = c.tail; }

    /** The window length N. */
    int size() const noexcept          { return window; }

    /** The longest window that needs no reallocation. */
    int getCapacity() const noexcept   { return (int) mask; }

private:
    void rebuildQueue();

    std::vector<float> history;          // the last values pushed, by position
    std::vector<float> queueValues;      // candidates, decreasing from head to tail
    std::vector<std::int64_t> queuePositions;
    std::int64_t mask = 0;               // ring length - 1 (ring length is a power of two)
    std::int64_t position = 0;           // position of the next value
    std::int64_t resetPosition = 0;      // values before this position count as fillValue
    std::int64_t head = 0, tail = 0;     // queue bounds, used masked
    std::int64_t window = 1;
    float fillValue = lowest;
};

} // namespace sysctl
