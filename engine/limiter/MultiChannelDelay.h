/*
  ==============================================================================

   MultiChannelDelay.h
   A fixed-length delay for several channels, one power-of-two ring each.

  ==============================================================================
*/

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sysctl
{

/**
    Delay rings for the look-ahead. All channels share one write position; the ring of
    channel c occupies data[c * stride] to data[(c + 1) * stride - 1].
*/
class MultiChannelDelay
{
public:
    /** Sizes the rings for delays below maxDelay (rounded up to a power of two) and clears them. */
    void prepare (int numChannels, int maxDelay)
    {
        channels = numChannels;
        stride = 1;
        while (stride < maxDelay)
            stride <<= 1;
        mask = (std::uint32_t) stride - 1;
        data.assign ((size_t) channels * (size_t) stride, 0.0f);
        writeIndex = 0;
    }

    /** Silence in every ring, write position back to 0. */
    void reset()
    {
        std::fill (data.begin(), data.end(), 0.0f);
        writeIndex = 0;
    }

    /** Stores x as channel c's sample at the current position. */
    inline void write (int channel, float x) noexcept
    {
        data[(writeIndex & mask) + (size_t) channel * (size_t) stride] = x;
    }

    /** Channel c's sample from `distance` positions back (0 = the one just written). */
    inline float read (int channel, int distance) const noexcept
    {
        return data[((writeIndex - (std::uint32_t) distance) & mask) + (size_t) channel * (size_t) stride];
    }

    /** Moves on to the next position. */
    inline void advance() noexcept                { ++writeIndex; }

    /** The write position, counted since the last reset (wraps around harmlessly). */
    std::uint32_t getWriteIndex() const noexcept  { return writeIndex; }

    /** Pointer to channel c's ring, for block processing together with getMask(). */
    float* getRing (int channel) noexcept         { return data.data() + (size_t) channel * (size_t) stride; }

    std::uint32_t getMask() const noexcept        { return mask; }
    int getStride() const noexcept                { return stride; }

    /** Moves the write position on by n. */
    void advance (int n) noexcept                 { writeIndex += (std::uint32_t) n; }

private:
    int channels = 0;
    int stride = 1;
    std::uint32_t mask = 0;
    std::uint32_t writeIndex = 0; // unsigned so that very long streams wrap instead of overflowing
    std::vector<float> data;
};

} // namespace sysctl
