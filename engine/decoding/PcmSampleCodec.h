/*
  ==============================================================================

   PcmSampleCodec.h
   Converts interleaved PCM sample bytes to float channels and back, for the
   WAV and AIFF rewriters.

  ==============================================================================
*/

#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace sysctl
{

/**
    Conversions between interleaved sample bytes and a float buffer.

    Integer samples are read as value * 2^-(bits-1) and written as the value clamped to
    [-1, 1] times (2^(bits-1) - 1), truncated toward zero; so a full-scale negative
    sample comes back one step smaller and a gain of exactly 1 is not bit-transparent.
    32-bit float samples are copied unchanged and not clamped.
*/
struct PcmSampleCodec
{
    enum class Encoding
    {
        int16,
        int24,
        int32,
        float32
    };

    /** Bytes one sample of the encoding takes. */
    static int bytesPerSample (Encoding encoding) noexcept;

    /** Converts the first frames of `bytes` into `destination`, whose channel count and
        length give the number of interleaved channels and of frames.
    */
    static void decode (const uint8_t* bytes, Encoding encoding, bool bigEndian,
                        juce::AudioBuffer<float>& destination) noexcept;

    /** Converts every frame of `source` into `bytes`, which must hold
        numChannels * numSamples * bytesPerSample bytes.
    */
    static void encode (const juce::AudioBuffer<float>& source, Encoding encoding, bool bigEndian,
                        uint8_t* bytes) noexcept;

    /** Multiplies interleaved samples by a gain in place: the same bytes as decode,
        AudioBuffer::applyGain and encode, in one pass without holding any samples as floats.
    */
    static void applyGain (uint8_t* bytes, Encoding encoding, bool bigEndian,
                           int numChannels, int numFrames, float gain);
};

} // namespace sysctl
