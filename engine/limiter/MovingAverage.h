/*
  ==============================================================================

   MovingAverage.h
   Mean of the last `window` values of a stream.

  ==============================================================================
*/

#pragma once

#include "engine/limiter/RunningSum.h"

namespace sysctl
{

/**
    A moving average over a window that can be changed without losing the history, as long
    as it stays within the capacity given to resize().
*/
class MovingAverage
{
public:
    /** Sets the capacity and the window to n and resets to 0. */
    void resize (int n)
    {
        capacity = n;
        sum.setSize (n);
        setWindow (n);
    }

    /** Averages over the last n values from now on. A window beyond the capacity resizes,
        which discards the history.
    */
    void setWindow (int n)
    {
        window = n;
        multiplier = 1.0f / (float) n;
        if (n > capacity)
            resize (n);
    }

    /** Forgets the history: values before the next one count as v. */
    void reset (float v)                       { sum.reset (v); }

    /** Appends v and returns the mean of the last `window` values, v included. */
    inline float process (float v) noexcept    { return sum.writeRead (v, window) * multiplier; }

    /** Local form of the state for tight loops (see RunningSum::Cursor). */
    struct Cursor
    {
        RunningSum::Cursor sum;
        int window;
        float multiplier;

        inline float process (float v) noexcept   { return sum.writeRead (v, window) * multiplier; }
    };

    Cursor cursor() noexcept                      { return { sum.cursor(), window, multiplier }; }
    void store (const Cursor& c) noexcept         { sum.store (c.sum); }

    int getWindow() const noexcept             { return window; }
    int getCapacity() const noexcept           { return capacity; }

private:
    RunningSum sum;
    int window = 0;
    int capacity = 0;
    float multiplier = 1.0f;
};

} // namespace sysctl
