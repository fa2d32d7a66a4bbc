#include "engine/decoding/PcmSampleCodec.h"

#include <cstring>
#include <type_traits>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

#if defined (__SSE2__) && defined (__GNUC__)
 #include <tmmintrin.h>
 #define PW_SSSE3_DISPATCH 1
#endif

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

        // One 4-byte access instead of three 1-byte ones. The byte after the sample is read
        // and, when writing, overwritten with garbage: only used where another sample follows,
        // and in ascending order, so that the next write puts that byte right again.
        static float readWide (const uint8_t* p) noexcept
        {
            uint32_t word;
            std::memcpy (&word, p, 4);
            const auto value = bigEndian ? (int32_t) juce::ByteOrder::swap (word) >> 8
                                         : (int32_t) (word << 8) >> 8;
            return (float) value * 1.1920928955078125e-07f;
        }

        static void writeWide (uint8_t* p, float x) noexcept
        {
            const auto value = (uint32_t) (int32_t) (clampUnit (x) * 8388607.0f);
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

    template <typename Format, typename = void>
    struct Wide
    {
        static float read (const uint8_t* p) noexcept           { return Format::read (p); }
        static void write (uint8_t* p, float x) noexcept         { Format::write (p, x); }
    };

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

        if (numFrames <= 0 || numChannels <= 0)
            return;

        const auto* in = bytes;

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

        for (int ch = 0; ch < numChannels; ++ch, out += Format::size)
            Format::write (out, in[ch][numFrames - 1]);
    }

    /*  What applyGain does to a decoded sample, on one float or (with SSE2) four. */
    struct KeepValue
    {
        float operator() (float x) const noexcept      { return x; }
       #if defined (__SSE2__)
        __m128 operator() (__m128 x) const noexcept    { return x; }
       #endif
    };

    struct MakeSilent
    {
        float operator() (float) const noexcept        { return 0.0f; }
       #if defined (__SSE2__)
        __m128 operator() (__m128) const noexcept      { return _mm_setzero_ps(); }
       #endif
    };

    struct MultiplyBy
    {
        float gain;

        float operator() (float x) const noexcept      { return x * gain; }
       #if defined (__SSE2__)
        __m128 operator() (__m128 x) const noexcept    { return _mm_mul_ps (x, _mm_set1_ps (gain)); }
       #endif
    };

    /*  The part of a run of samples that a vector loop transforms; none by default. */
    template <typename Format>
    struct VectorTransform
    {
        template <typename Op>
        static size_t run (uint8_t*, size_t, Op) noexcept    { return 0; }
    };

   #if defined (__SSE2__)
    /*  16-bit samples, eight at a time: the sixteen bytes are loaded at once, the eight values
        sign-extended into two vectors of four, converted, levelled and clamped side by side,
        and packed back. Each lane performs exactly the float operations of SampleFormat::read,
        the operation and SampleFormat::write (clampUnit included: NaN becomes 0); the values
        written lie within [-32767, 32767], so packing them with saturation keeps them as they
        are, and the bytes are the same.
    */
    template <bool bigEndian>
    struct VectorTransform<SampleFormat<PcmSampleCodec::Encoding::int16, bigEndian>>
    {
        static __m128i swapBytes (__m128i v) noexcept
        {
            return _mm_or_si128 (_mm_slli_epi16 (v, 8), _mm_srli_epi16 (v, 8));
        }

        template <typename Op>
        static __m128i level (__m128i values, Op op) noexcept
        {
            const __m128 toFloat = _mm_set1_ps (3.0517578125e-05f);
            const __m128 toInt = _mm_set1_ps (32767.0f);
            const __m128 one = _mm_set1_ps (1.0f);
            const __m128 minusOne = _mm_set1_ps (-1.0f);

            auto x = op (_mm_mul_ps (_mm_cvtepi32_ps (values), toFloat));

            // clampUnit: maxps yields its second operand for a NaN, and the mask of ordered
            // lanes then turns that lane into 0.
            const auto ordered = _mm_cmpord_ps (x, x);
            x = _mm_and_ps (_mm_min_ps (_mm_max_ps (x, minusOne), one), ordered);
            return _mm_cvttps_epi32 (_mm_mul_ps (x, toInt));
        }

        template <typename Op>
        static size_t run (uint8_t* bytes, size_t numSamples, Op op) noexcept
        {
            size_t done = 0;

            for (auto* p = bytes; done + 8 <= numSamples; done += 8, p += 16)
            {
                auto packed = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p));
                if (bigEndian)
                    packed = swapBytes (packed);

                // Each 16-bit value into the top half of a 32-bit lane, then shifted down with its sign.
                const auto low = _mm_srai_epi32 (_mm_unpacklo_epi16 (packed, packed), 16);
                const auto high = _mm_srai_epi32 (_mm_unpackhi_epi16 (packed, packed), 16);

                auto out = _mm_packs_epi32 (level (low, op), level (high, op));
                if (bigEndian)
                    out = swapBytes (out);

                _mm_storeu_si128 (reinterpret_cast<__m128i*> (p), out);
            }

            return done;
        }
    };

    /*  24-bit samples, four at a time: the twelve bytes are loaded as three 32-bit words, the
        four values converted, levelled and clamped side by side, and stored as three words.
        Each lane performs exactly the float operations of SampleFormat::read, the operation
        and SampleFormat::write (clampUnit included: NaN becomes 0), so the bytes are the same.
    */
    template <bool bigEndian>
    struct VectorTransform<SampleFormat<PcmSampleCodec::Encoding::int24, bigEndian>>
    {
        static uint32_t loadWord (const uint8_t* p) noexcept
        {
            uint32_t word;
            std::memcpy (&word, p, 4);
            return bigEndian ? juce::ByteOrder::swap (word) : word;
        }

        static void storeWord (uint8_t* p, uint32_t word) noexcept
        {
            word = bigEndian ? juce::ByteOrder::swap (word) : word;
            std::memcpy (p, &word, 4);
        }

        /** The value of the top 24 bits of a word, sign-extended. */
        static int32_t top24 (uint32_t word) noexcept    { return (int32_t) word >> 8; }

       #if PW_SSSE3_DISPATCH
        /*  With SSSE3, one byte shuffle spreads the twelve bytes of four samples over four
            lanes and another gathers them again; the arithmetic is that of the loop below.
        */
        template <typename Op>
        __attribute__ ((target ("ssse3")))
        static size_t runSsse3 (uint8_t* bytes, size_t numSamples, Op op) noexcept
        {
            const __m128 toFloat = _mm_set1_ps (1.1920928955078125e-07f);
            const __m128 toInt = _mm_set1_ps (8388607.0f);
            const __m128 one = _mm_set1_ps (1.0f);
            const __m128 minusOne = _mm_set1_ps (-1.0f);

            // Lane k gets the sample's bytes, lowest first, in its top three bytes.
            const __m128i spread = bigEndian ? _mm_setr_epi8 (-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9)
                                             : _mm_setr_epi8 (-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
            const __m128i gather = bigEndian ? _mm_setr_epi8 (2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                                             : _mm_setr_epi8 (0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
            size_t done = 0;

            // The 16-byte load reads four bytes past the four samples: it stops while they exist.
            for (auto* p = bytes; (numSamples - done) * 3 >= 16; done += 4, p += 12)
            {
                const auto packed = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p));
                const auto values = _mm_srai_epi32 (_mm_shuffle_epi8 (packed, spread), 8);
                auto x = op (_mm_mul_ps (_mm_cvtepi32_ps (values), toFloat));

                const auto ordered = _mm_cmpord_ps (x, x);
                x = _mm_and_ps (_mm_min_ps (_mm_max_ps (x, minusOne), one), ordered);
                const auto out = _mm_shuffle_epi8 (_mm_cvttps_epi32 (_mm_mul_ps (x, toInt)), gather);

                // Twelve bytes: the next four samples are not read yet.
                _mm_storel_epi64 (reinterpret_cast<__m128i*> (p), out);
                const auto tail = (uint32_t) _mm_cvtsi128_si32 (_mm_srli_si128 (out, 8));
                std::memcpy (p + 8, &tail, 4);
            }

            return done;
        }
       #endif

        template <typename Op>
        static size_t run (uint8_t* bytes, size_t numSamples, Op op) noexcept
        {
           #if PW_SSSE3_DISPATCH
            static const bool haveSsse3 = __builtin_cpu_supports ("ssse3");

            if (haveSsse3)
            {
                const auto done = runSsse3 (bytes, numSamples, op);
                return done + runSse2 (bytes + 3 * done, numSamples - done, op);
            }
           #endif

            return runSse2 (bytes, numSamples, op);
        }

        template <typename Op>
        static size_t runSse2 (uint8_t* bytes, size_t numSamples, Op op) noexcept
        {
            const __m128 toFloat = _mm_set1_ps (1.1920928955078125e-07f);
            const __m128 toInt = _mm_set1_ps (8388607.0f);
            const __m128 one = _mm_set1_ps (1.0f);
            const __m128 minusOne = _mm_set1_ps (-1.0f);

            size_t done = 0;

            for (auto* p = bytes; done + 4 <= numSamples; done += 4, p += 12)
            {
                const auto w0 = loadWord (p), w1 = loadWord (p + 4), w2 = loadWord (p + 8);
                alignas (16) int32_t values[4];

                if (bigEndian)
                {
                    values[0] = top24 (w0);
                    values[1] = top24 ((w0 << 24) | (w1 >> 8));
                    values[2] = top24 ((w1 << 16) | (w2 >> 16));
                    values[3] = top24 (w2 << 8);
                }
                else
                {
                    values[0] = top24 (w0 << 8);
                    values[1] = top24 (((w0 >> 24) | (w1 << 8)) << 8);
                    values[2] = top24 (((w1 >> 16) | (w2 << 16)) << 8);
                    values[3] = top24 (w2);
                }

                auto x = op (_mm_mul_ps (_mm_cvtepi32_ps (_mm_load_si128 (reinterpret_cast<const __m128i*> (values))), toFloat));

                // clampUnit: maxps yields its second operand for a NaN, and the mask of
                // ordered lanes then turns that lane into 0.
                const auto ordered = _mm_cmpord_ps (x, x);
                x = _mm_and_ps (_mm_min_ps (_mm_max_ps (x, minusOne), one), ordered);
                _mm_store_si128 (reinterpret_cast<__m128i*> (values), _mm_cvttps_epi32 (_mm_mul_ps (x, toInt)));

                const auto u0 = (uint32_t) values[0] & 0xffffffu, u1 = (uint32_t) values[1] & 0xffffffu;
                const auto u2 = (uint32_t) values[2] & 0xffffffu, u3 = (uint32_t) values[3] & 0xffffffu;

                if (bigEndian)
                {
                    storeWord (p,     (u0 << 8) | (u1 >> 16));
                    storeWord (p + 4, (u1 << 16) | (u2 >> 8));
                    storeWord (p + 8, (u2 << 24) | u3);
                }
                else
                {
                    storeWord (p,     u0 | (u1 << 24));
                    storeWord (p + 4, (u1 >> 8) | (u2 << 16));
                    storeWord (p + 8, (u2 >> 16) | (u3 << 8));
                }
            }

            return done;
        }
    };
   #endif

    /*  Replaces every sample by op (sample), in place, in ascending order: what the vector
        loop leaves, one at a time. A wide write overwrites the first byte of the sample after
        it, so that sample is read before the one in front of it is written; the last one is
        read and written narrowly.
    */
    template <typename Format, typename Op>
    void transformAll (uint8_t* bytes, size_t numSamples, Op op) noexcept
    {
        const auto done = VectorTransform<Format>::run (bytes, numSamples, op);
        bytes += done * (size_t) Format::size;
        numSamples -= done;

        if (numSamples == 0)
            return;

        auto* p = bytes;
        float current = numSamples > 1 ? Wide<Format>::read (p) : Format::read (p);

        for (size_t i = 0; i + 1 < numSamples; ++i, p += Format::size)
        {
            const float next = i + 2 < numSamples ? Wide<Format>::read (p + Format::size)
                                                  : Format::read (p + Format::size);
            Wide<Format>::write (p, op (current));
            current = next;
        }

        Format::write (p, op (current));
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

    /*  decode, AudioBuffer::applyGain and encode in one pass: the same float operations on
        every sample, so the same bytes. Like AudioBuffer::applyGain, a gain of exactly 1
        leaves the decoded values as they are and a gain of 0 makes them +0.
    */
    template <typename Format>
    struct Scale
    {
        static void run (uint8_t* bytes, size_t numSamples, float gain) noexcept
        {
            if (gain == 1.0f)
                transformAll<Format> (bytes, numSamples, KeepValue {});
            else if (gain == 0.0f)
                transformAll<Format> (bytes, numSamples, MakeSilent {});
            else
                transformAll<Format> (bytes, numSamples, MultiplyBy { gain });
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

void PcmSampleCodec::applyGain (uint8_t* bytes, Encoding encoding, bool bigEndian,
                                int numChannels, int numFrames, float gain)
{
    if (numChannels <= 0 || numFrames <= 0)
        return;

    dispatch<Scale> (encoding, bigEndian, bytes, (size_t) numChannels * (size_t) numFrames, gain);
}

} // namespace sysctl
