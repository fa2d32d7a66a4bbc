// applyGain levels the samples in one pass over the bytes. It must leave exactly the bytes that
// decoding into floats, AudioBuffer::applyGain and encoding leave, for every encoding, byte
// order and channel count (runs of samples that the vector loops cover in full, in part or not
// at all), including gains of exactly 0 and 1, gains that make NaNs, and float data that holds
// NaNs, infinities and denormals (random bytes).

#include "engine/decoding/PcmSampleCodec.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace sysctl;

TEST (PcmSampleCodec, ApplyGainLeavesTheBytesOfDecodeGainAndEncode)
{
    using E = PcmSampleCodec::Encoding;

    struct Format { const char* name; E encoding; };
    const Format formats[] = { { "int16", E::int16 }, { "int24", E::int24 }, { "int32", E::int32 }, { "float32", E::float32 } };
    // An infinite gain turns silence into NaN; a NaN gain turns everything into NaN.
    const float gains[] = { 1.0f, 0.0f, 0.5f, 1.7f, 3.9e-5f, -0.8f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN() };
    const int frameCounts[] = { 1, 2, 8, 1001 };

    std::mt19937 random (5);

    for (const auto& format : formats)
        for (const bool bigEndian : { false, true })
            for (const int channels : { 1, 2, 3 })
                for (const int frames : frameCounts)
                    for (const float gain : gains)
                    {
                        SCOPED_TRACE (std::string (format.name) + (bigEndian ? " big-endian, " : " little-endian, ")
                                      + std::to_string (channels) + " channels, " + std::to_string (frames)
                                      + " frames, gain " + std::to_string (gain));

                        const auto size = (size_t) PcmSampleCodec::bytesPerSample (format.encoding) * (size_t) channels * (size_t) frames;
                        std::vector<uint8_t> bytes (size + 1);
                        for (auto& b : bytes)
                            b = (uint8_t) random();

                        auto expected = bytes;
                        juce::AudioBuffer<float> buffer (channels, frames);
                        PcmSampleCodec::decode (expected.data(), format.encoding, bigEndian, buffer);
                        buffer.applyGain (gain);
                        PcmSampleCodec::encode (buffer, format.encoding, bigEndian, expected.data());

                        // The byte after the samples is not theirs: it stays as it was.
                        PcmSampleCodec::applyGain (bytes.data(), format.encoding, bigEndian, channels, frames, gain);
                        ASSERT_EQ (bytes, expected);
                    }
}
