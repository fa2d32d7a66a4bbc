// The plain-gain path levels the samples in the file a block at a time. Data that spans
// several blocks, with a frame size that does not divide the block size, must come out
// exactly as levelling the whole data at once leaves it, and nothing around it may change.

#include "engine/formats/AiffFileProcessingStrategy.h"
#include "engine/decoding/PcmSampleCodec.h"
#include "engine/formats/WavFileProcessingStrategy.h"

#include "tests/support/FormatFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>

using namespace sysctl;
using namespace pwtest;

TEST (BlockwiseGain, SamplesAcrossManyBlocksMatchTheWholeDataLevelledAtOnce)
{
    struct Case
    {
        const char* name;
        bool aiff;
        bool bigEndian;
        PcmSampleCodec::Encoding encoding;
        int channels;
        size_t frames;
        float gain;
    };

    using E = PcmSampleCodec::Encoding;

    // About 2.5 to 4 MiB of samples each: several 1 MiB blocks and a short last one.
    const Case cases[] = {
        { "WAV 24-bit stereo",   false, false, E::int24,   2, 700001, 0.31f },
        { "RIFX 16-bit mono",    false, true,  E::int16,   1, 1300003, 1.7f },
        { "WAV float 3 channels", false, false, E::float32, 3, 250007, 0.5f },
        { "AIFF 24-bit stereo",  true,  true,  E::int24,   2, 500009, 2.5f },
    };

    TempDir dir;
    LogCapture log;
    std::mt19937 random (1234);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        const auto bytesPerSample = PcmSampleCodec::bytesPerSample (c.encoding);
        const auto sampleBytes = c.frames * (size_t) c.channels * (size_t) bytesPerSample;
        Bytes samples (sampleBytes);

        if (c.encoding == E::float32)
        {
            std::uniform_real_distribution<float> value (-1.5f, 1.5f);
            std::vector<float> values (c.frames * (size_t) c.channels);
            for (auto& v : values)
                v = value (random);
            samples = floatSamples (values, c.bigEndian);
        }
        else
        {
            for (auto& b : samples)
                b = (uint8_t) random();
        }

        // What the whole data levelled at once turns into.
        auto expected = samples;
        PcmSampleCodec::applyGain (expected.data(), c.encoding, c.bigEndian, c.channels, (int) c.frames, c.gain);

        // A partial frame after the whole ones, and a chunk after the data: both stay as they are.
        auto data = samples;
        data.insert (data.end(), (size_t) (c.channels * bytesPerSample - 1), 0xAB);
        const Chunk trailer { "LIST", { 'i', 'n', 'f', 'o', 'x' } };

        std::vector<Span> spans;
        Bytes original;
        size_t samplesBegin = 0;

        if (c.aiff)
        {
            const Chunk comm { "COMM", commBody ((int16_t) c.channels, (uint32_t) c.frames, (int16_t) (bytesPerSample * 8), 44100.0) };
            original = aiffFile ({ comm, { "SSND", ssndBody (data) }, trailer }, &spans);
            samplesBegin = spans[1].offset + 8;
        }
        else
        {
            const auto format = c.encoding == E::float32 ? 3 : 1;
            const Chunk fmt { "fmt ", fmtBody (c.bigEndian, (uint16_t) format, (uint16_t) c.channels, 44100, (uint16_t) (bytesPerSample * 8)) };
            original = riffFile (c.bigEndian, { fmt, { "data", data }, trailer }, &spans);
            samplesBegin = spans[1].offset;
        }

        const auto file = dir.file (c.aiff ? "long.aiff" : "long.wav");
        writeBytes (file, original);

        if (c.aiff)
            AiffFileProcessingStrategy().process (file, c.gain, nullptr);
        else
            WavFileProcessingStrategy().process (file, c.gain, nullptr);

        const auto rewritten = fileBytes (file);
        ASSERT_EQ (rewritten.size(), original.size());
        EXPECT_TRUE (std::equal (rewritten.begin(), rewritten.begin() + (std::ptrdiff_t) samplesBegin, original.begin()));
        EXPECT_TRUE (std::equal (expected.begin(), expected.end(), rewritten.begin() + (std::ptrdiff_t) samplesBegin))
            << "the levelled samples differ from the whole data levelled at once";
        EXPECT_TRUE (std::equal (rewritten.begin() + (std::ptrdiff_t) (samplesBegin + sampleBytes), rewritten.end(),
                                 original.begin() + (std::ptrdiff_t) (samplesBegin + sampleBytes)));
    }
}
