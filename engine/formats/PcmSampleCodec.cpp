/*
 * Converts interleaved PCM sample bytes to and from float buffers, and levels them by a gain or
 * through a limiter. dispatch maps the runtime encoding and byte order to one SampleFormat
 * specialisation. decodeAll and encodeAll then call that specialisation's read and write per
 * sample, through Wide, which uses 4-byte accesses where a format offers them. applyGain reuses
 * one float buffer across blocks of the span. level decodes the whole span into one buffer when a
 * limiter is given.
 */
#include "engine/formats/PcmSampleCodec.h"

#include "engine/limiter/LimiterProcessor.h"

#include <cstring>
#include <type_traits>

namespace sysctl
{

namespace
{
    // One encoding and byte order per instantiation, so that the per-sample loops stay
    // free of branches.
    template <PcmSampleCodec::Encoding encoding, bool bigEndian>
    struct SampleFormat;

    // The bytes 0x01 0x02 give 0x0102 big-endian and 0x0201 little-endian; count may not exceed 4
    // for a uint32_t.
    inline uint32_t loadBytes (const uint8_t* p, int count, bool bigEndian) noexcept
    {
        uint32_t value = 0;

        if (bigEndian)
            for (int i = 0; i < count; ++i)
                value = (value << 8) | p[i];
        else
            for (int i = count; --i >= 0;)
                value = (value << 8) | p[i];

        return value;
    }

    // Mirrors loadBytes: the lowest byte goes last for big-endian and first for little-endian.
    inline void storeBytes (uint8_t* p, uint32_t value, int count, bool bigEndian) noexcept
    {
        if (bigEndian)
            for (int i = count; --i >= 0; value >>= 8)
                p[i] = (uint8_t) value;
        else
            for (int i = 0; i < count; ++i, value >>= 8)
                p[i] = (uint8_t) value;
    }

    /** Clamps to [-1, 1]; NaN becomes silence rather than an undefined conversion. */
    inline float clampUnit (float x) noexcept
    {
        // Only NaN compares unequal to itself.
        if (! (x == x))
            return 0.0f;

        return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    }

    template <bool bigEndian>
    struct SampleFormat<PcmSampleCodec::Encoding::int16, bigEndian>
    {
        static constexpr int size = 2;

        static float read (const uint8_t* p) noexcept
        {
            const auto value = (int16_t) loadBytes (p, size, bigEndian);
            // 3.0517578125e-05 is 2^-15, so -32768 reads as -1.0 and 16384 as 0.5.
            return (float) value * 3.0517578125e-05f;
        }

        static void write (uint8_t* p, float x) noexcept
        {
            // Scaled by 32767 and truncated toward zero: 1.0 stores 32767 and -1.0 stores -32767.
            const auto value = (int32_t) (clampUnit (x) * 32767.0f);
            storeBytes (p, (uint32_t) value, size, bigEndian);
        }
    };

    template <bool bigEndian>
    struct SampleFormat<PcmSampleCodec::Encoding::int24, bigEndian>
    {
        static constexpr int size = 3;

        static float read (const uint8_t* p) noexcept
        {
            // The shift left puts bit 23 in the sign bit, and the shift right brings it back:
            // 0xFFFFFF becomes -1. The scale 2^-23 maps -8388608 to -1.0.
            const auto value = (int32_t) (loadBytes (p, size, bigEndian) << 8) >> 8; // sign-extend bit 23
            return (float) value * 1.1920928955078125e-07f;
        }

        static void write (uint8_t* p, float x) noexcept
        {
            const auto value = (int32_t) (clampUnit (x) * 8388607.0f);
            storeBytes (p, (uint32_t) value, size, bigEndian);
        }

        // One 4-byte access instead of three 1-byte ones. The byte after the sample is read
        // and, when writing, overwritten with garbage: only used where another sample follows,
        // and in ascending order, so that the next write puts that byte right again.
        static float readWide (const uint8_t* p) noexcept
        {
            uint32_t word;
            std::memcpy (&word, p, 4);
            // Little-endian bytes 00 00 80 xx load as 0xxx800000. Shifted left by 8 this drops xx
            // and gives 0x80000000, and shifted right it gives -8388608, read as -1.0. For
            // big-endian, the swap puts the first byte on top, and the shift right drops the
            // fourth byte.
            const auto value = bigEndian ? (int32_t) juce::ByteOrder::swap (word) >> 8
                                         : (int32_t) (word << 8) >> 8;
            return (float) value * 1.1920928955078125e-07f;
        }

        static void writeWide (uint8_t* p, float x) noexcept
        {
            const auto value = (uint32_t) (int32_t) (clampUnit (x) * 8388607.0f);
            // Little-endian, the sample fills the low three bytes and the top (fourth) byte holds
            // sign bits. Big-endian, value << 8 fills the top three bytes and the swap stores them
            // first, so the fourth byte is zero.
            const auto word = bigEndian ? juce::ByteOrder::swap (value << 8) : value;
            std::memcpy (p, &word, 4);
        }
    };

    template <bool bigEndian>
    struct SampleFormat<PcmSampleCodec::Encoding::int32, bigEndian>
    {
        static constexpr int size = 4;

        static float read (const uint8_t* p) noexcept
        {
            const auto value = (int32_t) loadBytes (p, size, bigEndian);
            return (float) value * 4.656612873077393e-10f;
        }

        static void write (uint8_t* p, float x) noexcept
        {
            // In double, 2147483647 is exact; in float it would round to 2^31, and 1.0 would not
            // fit in int32_t.
            const auto value = (int32_t) ((double) clampUnit (x) * 2147483647.0);
            storeBytes (p, (uint32_t) value, size, bigEndian);
        }
    };

    template <bool bigEndian>
    struct SampleFormat<PcmSampleCodec::Encoding::float32, bigEndian>
    {
        static constexpr int size = 4;

        // The bits are copied unchanged, and write does not clamp, so float samples beyond ±1
        // survive a round trip.
        static float read (const uint8_t* p) noexcept
        {
            const auto bits = loadBytes (p, size, bigEndian);
            float value;
            std::memcpy (&value, &bits, sizeof (value));
            return value;
        }

        static void write (uint8_t* p, float x) noexcept
        {
            uint32_t bits;
            std::memcpy (&bits, &x, sizeof (bits));
            storeBytes (p, bits, size, bigEndian);
        }
    };

    // The fallback for formats without readWide, which uses their plain one-sample accesses.
    template <typename Format, typename = void>
    struct Wide
    {
        static float read (const uint8_t* p) noexcept           { return Format::read (p); }
        static void write (uint8_t* p, float x) noexcept         { Format::write (p, x); }
    };

    // Chosen when Format declares readWide; among the formats here only int24 does.
    template <typename Format>
    struct Wide<Format, std::void_t<decltype (&Format::readWide)>>
    {
        static float read (const uint8_t* p) noexcept           { return Format::readWide (p); }
        static void write (uint8_t* p, float x) noexcept         { Format::writeWide (p, x); }
    };

    // Both directions walk the bytes in ascending order, frame by frame; every frame but the
    // last may use the wide accesses, which stay inside the frames that follow.
    template <typename Format>
    void decodeAll (const uint8_t* bytes, juce::AudioBuffer<float>& destination) noexcept
    {
        const auto numChannels = destination.getNumChannels();
        const auto numFrames = destination.getNumSamples();
        auto* const* out = destination.getArrayOfWritePointers();

        // Leaves on an empty buffer, which also keeps the index numFrames - 1 below from being -1.
        if (numFrames <= 0 || numChannels <= 0)
            return;

        const auto* in = bytes;

        // Stereo has its own loop with two direct channel pointers and a fixed stride of two
        // samples per frame.
        if (numChannels == 2)
        {
            auto* left = out[0];
            auto* right = out[1];

            for (int i = 0; i < numFrames - 1; ++i, in += 2 * Format::size)
            {
                left[i] = Wide<Format>::read (in);
                right[i] = Wide<Format>::read (in + Format::size);
            }
        }
        else
        {
            for (int i = 0; i < numFrames - 1; ++i)
                for (int ch = 0; ch < numChannels; ++ch, in += Format::size)
                    out[ch][i] = Wide<Format>::read (in);
        }

        // The last frame uses the narrow accesses, because a wide read of its last sample would
        // reach the byte after the span.
        for (int ch = 0; ch < numChannels; ++ch, in += Format::size)
            out[ch][numFrames - 1] = Format::read (in);
    }

    template <typename Format>
    void encodeAll (const juce::AudioBuffer<float>& source, uint8_t* bytes) noexcept
    {
        const auto numChannels = source.getNumChannels();
        const auto numFrames = source.getNumSamples();
        const auto* const* in = source.getArrayOfReadPointers();

        if (numFrames <= 0 || numChannels <= 0)
            return;

        auto* out = bytes;

        if (numChannels == 2)
        {
            const auto* left = in[0];
            const auto* right = in[1];

            // Ascending order matters: the byte that each wide write spills past its sample is
            // rewritten by the next write. Stereo int24 writes left at bytes 0–3, then right at
            // 3–6, which puts byte 3 right.
            for (int i = 0; i < numFrames - 1; ++i, out += 2 * Format::size)
            {
                Wide<Format>::write (out, left[i]);
                Wide<Format>::write (out + Format::size, right[i]);
            }
        }
        else
        {
            for (int i = 0; i < numFrames - 1; ++i)
                for (int ch = 0; ch < numChannels; ++ch, out += Format::size)
                    Wide<Format>::write (out, in[ch][i]);
        }

        // The narrow writes here stop exactly at the end of the last frame.
        for (int ch = 0; ch < numChannels; ++ch, out += Format::size)
            Format::write (out, in[ch][numFrames - 1]);
    }

    template <template <typename> class Action, typename... Args>
    void dispatch (PcmSampleCodec::Encoding encoding, bool bigEndian, Args&&... args)
    {
        using E = PcmSampleCodec::Encoding;

        // A value outside the four cases leaves the switch without touching the bytes or the
        // buffer.
        switch (encoding)
        {
            case E::int16:   return bigEndian ? Action<SampleFormat<E::int16, true>>::run (args...)
                                              : Action<SampleFormat<E::int16, false>>::run (args...);
            case E::int24:   return bigEndian ? Action<SampleFormat<E::int24, true>>::run (args...)
                                              : Action<SampleFormat<E::int24, false>>::run (args...);
            case E::int32:   return bigEndian ? Action<SampleFormat<E::int32, true>>::run (args...)
                                              : Action<SampleFormat<E::int32, false>>::run (args...);
            case E::float32: return bigEndian ? Action<SampleFormat<E::float32, true>>::run (args...)
                                              : Action<SampleFormat<E::float32, false>>::run (args...);
        }
    }

    template <typename Format>
    struct Decode
    {
        static void run (const uint8_t* bytes, juce::AudioBuffer<float>& destination) noexcept
        {
            decodeAll<Format> (bytes, destination);
        }
    };

    template <typename Format>
    struct Encode
    {
        static void run (const juce::AudioBuffer<float>& source, uint8_t* bytes) noexcept
        {
            encodeAll<Format> (source, bytes);
        }
    };
} // namespace

// 0 for any value outside the enum.
int PcmSampleCodec::bytesPerSample (Encoding encoding) noexcept
{
    switch (encoding)
    {
        case Encoding::int16:   return 2;
        case Encoding::int24:   return 3;
        case Encoding::int32:
        case Encoding::float32: return 4;
    }

    return 0;
}

void PcmSampleCodec::decode (const uint8_t* bytes, Encoding encoding, bool bigEndian,
                             juce::AudioBuffer<float>& destination) noexcept
{
    dispatch<Decode> (encoding, bigEndian, bytes, destination);
}

void PcmSampleCodec::encode (const juce::AudioBuffer<float>& source, Encoding encoding, bool bigEndian,
                             uint8_t* bytes) noexcept
{
    dispatch<Encode> (encoding, bigEndian, source, bytes);
}

void PcmSampleCodec::applyGain (uint8_t* bytes, Encoding encoding, bool bigEndian,
                                int numChannels, int numFrames, float gain)
{
    if (numChannels <= 0 || numFrames <= 0)
        return;

    // About 1 MB of floats per block, whatever the channel count.
    const int blockFrames = juce::jmin (numFrames, juce::jlimit (1, 4096, 262144 / numChannels));
    const auto frameSize = (size_t) bytesPerSample (encoding) * (size_t) numChannels;
    // One buffer for all blocks: stereo gives 262144 / 2 = 131072, limited to 4096 frames; 100
    // channels give 2621; the result is then capped at numFrames.
    juce::AudioBuffer<float> block (numChannels, blockFrames);

    for (int start = 0; start < numFrames; start += blockFrames)
    {
        const auto count = juce::jmin (blockFrames, numFrames - start);
        // For int24 stereo a frame is 6 bytes, so the second block of 4096 frames starts at byte
        // 24576.
        auto* blockBytes = bytes + (size_t) start * frameSize;

        // A view of the first `count` frames, so that decode and encode stop at the block's end.
        juce::AudioBuffer<float> view (block.getArrayOfWritePointers(), numChannels, count);
        decode (blockBytes, encoding, bigEndian, view);
        // The gain is applied in float; encode then clamps integer formats to [-1, 1], and float32
        // is stored unclamped.
        view.applyGain (gain);
        encode (view, encoding, bigEndian, blockBytes);
    }
}

float PcmSampleCodec::level (uint8_t* bytes, Encoding encoding, bool bigEndian, int numChannels,
                            int numFrames, double sampleRate, float gain, LimiterProcessor* limiter)
{
    if (limiter == nullptr)
    {
        applyGain (bytes, encoding, bigEndian, numChannels, numFrames, gain);
        return 0.0f;
    }

    // The whole span is decoded into a single buffer of numChannels × numFrames floats, because
    // the limiter gets it in one call at sampleRate.
    juce::AudioBuffer<float> buffer (numChannels, numFrames);
    decode (bytes, encoding, bigEndian, buffer);
    limiter->process (buffer, sampleRate);
    encode (buffer, encoding, bigEndian, bytes);
    // Read after process, so that it covers the whole span just limited.
    return limiter->getMaxGainReductionDb();
}

} // namespace sysctl
