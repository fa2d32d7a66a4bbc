/*
  ==============================================================================

   PeakHold.cpp

  ==============================================================================
*/

#include "engine/limiter/PeakHold.h"

#include <algorithm>

namespace sysctl
{

namespace
{
    std::int64_t ringLengthFor (int n)
    {
        std::int64_t length = 1;
        while (length < (std::int64_t) n + 1) // one spare slot: the queue briefly holds N + 1 entries
            length <<= 1;
        return length;
    }
}

void PeakHold::resize (int n)
{
    const auto length = ringLengthFor (std::max (1, n));
    history.assign ((size_t) length, lowest);
    queueValues.assign ((size_t) length, lowest);
    queuePositions.assign ((size_t) length, 0);
    mask = length - 1;
    window = std::max (1, n);
    reset (lowest);
}

void PeakHold::reset (float fill)
{
    fillValue = fill;
    position = 0;
    resetPosition = 0;
    head = tail = 0;
    queueValues[0] = fill;
    queuePositions[0] = -1; // stands for every position before the reset
    tail = 1;
}

void PeakHold::set (int n)
{
    n = std::max (1, n);

    if (n <= window)
    {
        window = n; // candidates that are now too old leave at the next push
        return;
    }

    if (n > getCapacity())
    {
        // Keep the values that may fall into the new window.
        const auto length = ringLengthFor (n);
        std::vector<float> newHistory ((size_t) length, lowest);
        for (auto q = std::max (resetPosition, position - (mask + 1)); q < position; ++q)
            newHistory[(size_t) (q & (length - 1))] = history[(size_t) (q & mask)];

        history = std::move (newHistory);
        queueValues.assign ((size_t) length, lowest);
        queuePositions.assign ((size_t) length, 0);
        mask = length - 1;
    }

    window = n;
    rebuildQueue();
}

void PeakHold::rebuildQueue()
{
    // The next push happens at `position`; its window starts at position - window + 1.
    const auto first = position - window + 1;
    head = tail = 0;

    auto pushCandidate = [this] (float v, std::int64_t at)
    {
        while (tail != head && queueValues[(size_t) ((tail - 1) & mask)] <= v)
            --tail;
        queueValues[(size_t) (tail & mask)] = v;
        queuePositions[(size_t) (tail & mask)] = at;
        ++tail;
    };

    if (first < resetPosition)
        pushCandidate (fillValue, resetPosition - 1);

    for (auto q = std::max (first, resetPosition); q < position; ++q)
        pushCandidate (history[(size_t) (q & mask)], q);
}

} // namespace sysctl
