/*
 * Builds the raw bytes of RIFF, RIFX and AIFF test files and reads their samples back, so that
 * rewriter tests can make exact inputs and check exact outputs. The put and putId helpers append
 * fixed-width integers and four-character ids; the body builders compose chunk contents from them,
 * and chunkFile wraps the chunks in a form header whose size it patches in last. readIntSamples
 * and readFloatSamples undo the sample encoding. expectRefusals feeds a rewriter each refusal case
 * while a LogCapture holds the log destination.
 */
#include "tests/support/FormatFixtures.h"

#include "engine/system/LogRouter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace pwtest
{

// The destination in force at construction is kept, so captures nest only if they are destroyed in
// reverse order of creation.
LogCapture::LogCapture() : previous (sysctl::LogRouter::getDestination())
{
    sysctl::LogRouter::setDestination (this);
}

LogCapture::~LogCapture()
{
    sysctl::LogRouter::setDestination (previous);
}

void put (Bytes& out, uint64_t value, int size, bool bigEndian)
{
    for (int i = 0; i < size; ++i)
    {
        // For example, value 0x1234 at size 2 is written 12 34 big-endian and 34 12 little-endian;
        // bits above 8 * size are dropped.
        const int shift = 8 * (bigEndian ? size - 1 - i : i);
        out.push_back ((uint8_t) (value >> shift));
    }
}

void putId (Bytes& out, const char* id)
{
    out.insert (out.end(), id, id + 4);
}

// Negative values are cast to their two's complement bits, so -1 at size 3 becomes FF FF FF.
Bytes intSamples (const std::vector<int64_t>& values, int size, bool bigEndian)
{
    Bytes out;
    for (auto v : values)
        put (out, (uint64_t) v, size, bigEndian);
    return out;
}

Bytes floatSamples (const std::vector<float>& values, bool bigEndian)
{
    Bytes out;
    for (auto v : values)
    {
        uint32_t bits;
        std::memcpy (&bits, &v, 4);
        put (out, bits, 4, bigEndian);
    }
    return out;
}

static Bytes chunkFile (bool bigEndian, const char* riffId, const char* formType,
                        const std::vector<Chunk>& chunks, std::vector<Span>* spans)
{
    Bytes out;
    putId (out, riffId);
    put (out, 0, 4, bigEndian); // form size, filled in below
    putId (out, formType);

    for (const auto& chunk : chunks)
    {
        putId (out, chunk.id.c_str());
        // A negative declaredSize means the real body length; a non-negative one lets a test
        // declare a size that disagrees with the body.
        put (out, (uint64_t) (chunk.declaredSize >= 0 ? chunk.declaredSize : (int64_t) chunk.body.size()), 4, bigEndian);

        // The span starts after the chunk's 8-byte id and size, at the first body byte, and does
        // not cover the pad byte.
        if (spans != nullptr)
            spans->push_back ({ out.size(), chunk.body.size() });

        out.insert (out.end(), chunk.body.begin(), chunk.body.end());

        if (chunk.body.size() % 2 == 1)
            out.push_back (0xEE); // pad byte, deliberately not zero so that a shifted walk shows
    }

    Bytes size;
    // The form size counts everything after the id and size fields, pad bytes included, so it is
    // the total length minus 8.
    put (size, out.size() - 8, 4, bigEndian);
    std::copy (size.begin(), size.end(), out.begin() + 4);
    return out;
}

Bytes riffFile (bool bigEndian, const std::vector<Chunk>& chunks, std::vector<Span>* spans,
                const char* riffId, const char* formType)
{
    return chunkFile (bigEndian, riffId != nullptr ? riffId : (bigEndian ? "RIFX" : "RIFF"), formType, chunks, spans);
}

Bytes aiffFile (const std::vector<Chunk>& chunks, std::vector<Span>* spans, const char* formType)
{
    return chunkFile (true, "FORM", formType, chunks, spans);
}

const uint8_t subFormatPcm[16]   = { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
const uint8_t subFormatFloat[16] = { 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };

Bytes fmtBody (bool bigEndian, uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
               const uint8_t* subFormat, uint16_t validBits)
{
    Bytes out;
    // Integer division by 8: two channels at 16 bits give 4, so 44100 Hz yields a byte rate of
    // 176400.
    const uint32_t blockAlign = (uint32_t) channels * (bits / 8);
    put (out, format, 2, bigEndian);
    put (out, channels, 2, bigEndian);
    put (out, rate, 4, bigEndian);
    put (out, rate * blockAlign, 4, bigEndian);
    put (out, blockAlign, 2, bigEndian);
    put (out, bits, 2, bigEndian);

    if (subFormat != nullptr)
    {
        // The extension is 22 bytes: 2 for valid bits, 4 for the channel mask and 16 for the
        // sub-format.
        put (out, 22, 2, bigEndian);
        put (out, validBits != 0 ? validBits : bits, 2, bigEndian);
        // The channel mask is 3 for stereo and 4 for every other channel count.
        put (out, channels == 2 ? 3 : 4, 4, bigEndian);
        out.insert (out.end(), subFormat, subFormat + 16);
    }

    return out;
}

Bytes extended80 (double rate)
{
    Bytes out (10, 0);
    // A zero rate is all-zero bytes, since frexp gives no usable exponent for it.
    if (rate == 0.0)
        return out;

    int exponent = 0;
    const auto fraction = std::frexp (rate, &exponent); // rate = fraction * 2^exponent, 0.5 <= fraction < 1
    const auto mantissa = (uint64_t) std::ldexp (fraction, 64);
    // For 44100, frexp gives 0.6729 * 2^16, so the biased exponent is 15 + 16383 = 16398 (0x400E);
    // the mantissa keeps the explicit integer bit as its top bit.
    const int biased = exponent - 1 + 16383;
    out[0] = (uint8_t) ((biased >> 8) & 0x7F);
    out[1] = (uint8_t) biased;
    for (int i = 0; i < 8; ++i)
        out[(size_t) (2 + i)] = (uint8_t) (mantissa >> (56 - 8 * i));
    return out;
}

Bytes commBody (int16_t channels, uint32_t frames, int16_t bits, double rate, const char* compression)
{
    Bytes out;
    put (out, (uint16_t) channels, 2, true);
    put (out, frames, 4, true);
    put (out, (uint16_t) bits, 2, true);
    const auto rateBytes = extended80 (rate);
    out.insert (out.end(), rateBytes.begin(), rateBytes.end());

    if (compression != nullptr)
    {
        putId (out, compression);
        out.push_back (0); // empty Pascal string for the compression name, padded
        out.push_back (0);
    }

    return out;
}

Bytes ssndBody (const Bytes& samples, uint32_t offset)
{
    Bytes out;
    put (out, offset, 4, true);
    put (out, 0, 4, true);
    out.insert (out.end(), samples.begin(), samples.end());
    return out;
}

void writeBytes (const juce::File& file, const Bytes& bytes)
{
    file.replaceWithData (bytes.data(), bytes.size());
}

Bytes fileBytes (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    const auto* data = static_cast<const uint8_t*> (block.getData());
    return Bytes (data, data + block.getSize());
}

std::vector<int64_t> readIntSamples (const Bytes& bytes, size_t offset, size_t count, int size, bool bigEndian)
{
    std::vector<int64_t> values;
    for (size_t n = 0; n < count; ++n)
    {
        uint64_t raw = 0;
        for (int i = 0; i < size; ++i)
        {
            // Little-endian bytes are taken from the high end first, so raw is always assembled
            // most significant byte first.
            const auto byte = bytes[offset + n * (size_t) size + (size_t) (bigEndian ? i : size - 1 - i)];
            raw = (raw << 8) | byte;
        }
        const auto signBit = (uint64_t) 1 << (8 * size - 1);
        // Sign extension: size 2 raw 0xFFFE has bit 0x8000 set, and subtracting 0x10000 gives -2.
        values.push_back ((raw & signBit) != 0 ? (int64_t) raw - (int64_t) (signBit << 1) : (int64_t) raw);
    }
    return values;
}

std::vector<float> readFloatSamples (const Bytes& bytes, size_t offset, size_t count, bool bigEndian)
{
    std::vector<float> values;
    for (auto raw : readIntSamples (bytes, offset, count, 4, bigEndian))
    {
        // The cast back to 32 bits drops the sign extension that readIntSamples applied to the
        // float's bits.
        const auto bits = (uint32_t) raw;
        float v;
        std::memcpy (&v, &bits, 4);
        values.push_back (v);
    }
    return values;
}

void expectRefusals (sysctl::IAudioFileProcessingStrategy& rewriter, const std::vector<Refusal>& refusals,
                     const juce::File& file)
{
    for (const auto& refusal : refusals)
    {
        SCOPED_TRACE (refusal.name);
        // One capture per case, so log lines from an earlier refusal cannot satisfy a later one.
        LogCapture log;
        writeBytes (file, refusal.bytes);

        try
        {
            // Each case needs a std::runtime_error whose message equals the expected error; any
            // other exception type escapes this test.
            rewriter.process (file, 2.0f, nullptr);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (std::string (e.what()), refusal.error);
        }

        // Checked whether or not the exception came, so a case that changed the file and then
        // threw still fails.
        EXPECT_TRUE (fileBytes (file) == refusal.bytes) << "the file was changed";
        EXPECT_TRUE (log.contains (refusal.error)) << log.lines.joinIntoString ("\n");
        for (const auto& line : refusal.log)
            EXPECT_TRUE (log.contains (line)) << "missing log line: " << line << "\n" << log.lines.joinIntoString ("\n");
    }
}

} // namespace pwtest
