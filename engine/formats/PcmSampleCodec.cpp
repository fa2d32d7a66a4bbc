#include "engine/formats/PcmSampleCodec.h"

namespace sysctl
{

namespace
{
    // One encoding and byte order per instantiation, so that the per-sample loops stay
    // free of branches.
    template <PcmSampleCodec::Encoding encoding, bool bigEndian>
    struct SampleFormat;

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
            return (float) value * 3.0517578125e-05f;
        }

        static void write (uint8_t* p, float x) noexcept
        {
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
            const auto value = (int32_t) (loadBytes (p, size, bigEndian) << 8) >> 8; // sign-extend bit 23
            return (float) value * 1.1920928955078125e-07f;
        }

        static void write (uint8_t* p, float x) noexcept
        {
            const auto value = (int32_t) (clampUnit (x) * 8388607.0f);
            storeBytes (p, (uint32_t) value, size, bigEndian);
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
            const auto value = (int32_t) ((double) clampUnit (x) * 2147483647.0);
            storeBytes (p, (uint32_t) value, size, bigEndian);
        }
    };

    template <bool bigEndian>
    struct SampleFormat<PcmSampleCodec::Encoding::float32, bigEndian>
    {
        static constexpr int size = 4;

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

    template <typename Format>
    void decodeAll (const uint8_t* bytes, juce::AudioBuffer<float>& destination) noexcept
    {
        const auto numChannels = destination.getNumChannels();
        const auto numFrames = destination.getNumSamples();
        const auto frameSize = (size_t) numChannels * Format::size;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto* out = destination.getWritePointer (ch);
            const auto* in = bytes + (size_t) ch * Format::size;

            for (int i = 0; i < numFrames; ++i, in += frameSize)
                out[i] = Format::read (in);
        }
    }

    template <typename Format>
    void encodeAll (const juce::AudioBuffer<float>& source, uint8_t* bytes) noexcept
    {
        const auto numChannels = source.getNumChannels();
        const auto numFrames = source.getNumSamples();
        const auto frameSize = (size_t) numChannels * Format::size;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto* in = source.getReadPointer (ch);
            auto* out = bytes + (size_t) ch * Format::size;

            for (int i = 0; i < numFrames; ++i, out += frameSize)
                Format::write (out, in[i]);
        }
    }

    template <template <typename> class Action, typename... Args>
    void dispatch (PcmSampleCodec::Encoding encoding, bool bigEndian, Args&&... args)
    {
        using E = PcmSampleCodec::Encoding;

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

} // namespace sysctl
