/*
  ==============================================================================

   RunningSum.h
   Sum of the last w values of a stream, from a ring of prefix totals.

  ==============================================================================
*/

#pragma once

#include <cstddef>
#include <vector>

namespace sysctl
{

/**
    Keeps the prefix totals of the last `capacity` values written, so that the sum of any
    of the last w values (w up to the capacity) costs one subtraction.

    The totals restart from zero at each lap of the ring, so that single-precision totals
    never grow beyond one lap's worth of values and do not drift over a long stream.
*/
class RunningSum
{
public:
    /** Makes room for sums over up to n values and resets to 0. */
    void setSize (int n)
    {
        length = n + 1;
        prefix.resize ((size_t) length, 0.0f);
        if (n != 0)
            prefix.shrink_to_fit();
        reset (0.0f);
    }

    /** Forgets the history: every earlier value counts as v. */
    void reset (float v)
    {
        index = 0;
        total = 0.0f;
        for (auto& slot : prefix)
        {
            slot = total;
            total += v;
        }
        wrapTotal = total;
        total = 0.0f;
    }

    /** Appends a value. */
    inline void write (float v) noexcept
    {
        if (++index == length)
        {
            index = 0;
            wrapTotal = total;
            total = 0.0f;
        }
        total += v;
        prefix[(size_t) index] = total;
    }

    /** Sum of the last w values written (w at most the capacity). */
    inline float read (int w) const noexcept
    {
        auto j = index - w;
        auto sum = total;
        if (j < 0)
        {
            sum += wrapTotal;
            j += length;
        }
        return sum - prefix[(size_t) j];
    }

    /** Appends v, then returns the sum of the last w values, v included. */
    inline float writeRead (float v, int w) noexcept
    {
        write (v);
        return read (w);
    }

    /** The running state in local form, for loops that should keep it in registers:
        take it with cursor(), step it with Cursor::writeRead, hand it back with store().
    */
    struct Cursor
    {
        float* slots;
        int length, index;
        float total, wrapTotal;

        /** Same arithmetic as RunningSum::writeRead. */
        inline float writeRead (float v, int w) noexcept
        {
            if (++index == length)
            {
                index = 0;
                wrapTotal = total;
                total = 0.0f;
            }
            total += v;
            slots[index] = total;

            auto j = index - w;
            auto sum = total;
            if (j < 0)
            {
                sum += wrapTotal;
                j += length;
            }
            return sum - slots[j];
        }
    };

    Cursor cursor() noexcept                    { return { prefix.data(), length, index, total, wrapTotal }; }
    void store (const Cursor& c) noexcept       { index = c.index; total = c.total; wrapTotal = c.wrapTotal; }

    /** The largest w that read() accepts. */
    int getCapacity() const noexcept { return length - 1; }

private:
    int length = 0;              // ring length, capacity + 1
    int index = 0;               // slot written last
    std::vector<float> prefix;   // running totals of the current lap (older slots: the previous lap)
    float total = 0.0f;          // total of the current lap
    float wrapTotal = 0.0f;      // total at which the previous lap ended
};

} // namespace sysctl
