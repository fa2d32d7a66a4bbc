/*
 * Checks Mp3InfoFrame::make. It builds one Info frame to put in front of a run of Layer III
 * frames, using the frames' bytes, their count, the encoder delay and the padding. It returns an
 * empty block when it cannot describe the stream. The first test reads the built frame back field
 * by field at fixed offsets for several header kinds, then lists inputs that must be refused. The
 * other two tests need lame, ffmpeg and mpg123: they compare the frame with one lame wrote and
 * play the result through real decoders.
 */
#include "engine/mp3/Mp3InfoFrame.h"
#include "engine/decoding/Mp3FrameHeader.h"
#include "engine/decoding/Mp3StreamParser.h"
#include "tests/support/Mp3TestFixtures.h"

#include <gtest/gtest.h>

using namespace sysctl;
using pwtest::TempDir;
namespace fx = pwtest::mp3;

namespace
{
    // Views a block's bytes as unsigned so that header and tag fields can be read and compared
    // byte by byte.
    const uint8_t* bytesOf (const juce::MemoryBlock& b) { return static_cast<const uint8_t*> (b.getData()); }

    // The Info and LAME tag fields are stored most significant byte first, so bytes 00 00 00 03
    // read as 3.
    uint32_t bigEndian32 (const uint8_t* b) { return ((uint32_t) b[0] << 24) | ((uint32_t) b[1] << 16) | ((uint32_t) b[2] << 8) | b[3]; }
    uint16_t bigEndian16 (const uint8_t* b) { return (uint16_t) ((b[0] << 8) | b[1]); }

    // The round-trip and gapless tests run all three tools and are skipped when any one of them is
    // missing.
    bool haveTools() { return pwtest::haveTool ("lame") && pwtest::haveTool ("ffmpeg") && pwtest::haveTool ("mpg123"); }
}

TEST (Mp3InfoFrame, SmallestBitrateThatHoldsTheTagAndTheStreamsOwnFields)
{
    struct Case
    {
        const char* what;
        std::array<uint8_t, 4> stream;
        std::array<uint8_t, 4> expected;   // the Info frame's header
        // Expected size in bytes of the whole Info frame, which the frame length parsed from its
        // own header must also give.
        int length;
    };

    const Case cases[] = {
        // MPEG-1 stereo 44.1 kHz needs 36 + 156 bytes: 64 kbit/s (56 gives 182).
        { "MPEG-1 stereo",        { 0xFF, 0xFB, 0x90, 0x64 }, { 0xFF, 0xFB, 0x50, 0x64 }, 208 },
        { "MPEG-1 mono",          { 0xFF, 0xFB, 0x10, 0xC4 }, { 0xFF, 0xFB, 0x40, 0xC4 }, 182 },
        { "MPEG-1 stereo 48 kHz", { 0xFF, 0xFB, 0x94, 0x00 }, { 0xFF, 0xFB, 0x54, 0x00 }, 192 },
        // CRC dropped, padding bit cleared, private bit kept.
        { "MPEG-2 mono with CRC", { 0xFF, 0xF2, 0x43, 0xC0 }, { 0xFF, 0xF3, 0x71, 0xC0 }, 182 },
        { "MPEG-2.5 mono 8 kHz",  { 0xFF, 0xE3, 0x18, 0xC0 }, { 0xFF, 0xE3, 0x38, 0xC0 }, 216 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto stream = *Mp3FrameHeader::parse (c.stream.data());
        // Three stream frames of filler bytes, each opening with the case's header, so the stream
        // is exactly three frame lengths long.
        std::vector<uint8_t> frames ((size_t) stream.frameLength * 3, 0x22);
        for (int i = 0; i < 3; ++i)
            std::copy (c.stream.begin(), c.stream.end(), frames.begin() + i * stream.frameLength);

        // The frame count of 3 matches the frames built above; 576 and 1000 go in the delay and
        // padding places, as the round-trip test passes lame's values.
        const auto frame = Mp3InfoFrame::make (frames.data(), frames.size(), 3, 576, 1000);
        ASSERT_EQ ((int) frame.getSize(), c.length);
        const auto* b = bytesOf (frame);
        EXPECT_EQ (std::vector<uint8_t> (b, b + 4), std::vector<uint8_t> (c.expected.begin(), c.expected.end()));
        EXPECT_EQ (Mp3FrameHeader::parse (b)->frameLength, c.length);

        // The Info fields start right after the 4-byte header and the side information, whose
        // length is taken from the stream's header.
        const auto* info = b + 4 + stream.sideInfoLength();
        EXPECT_EQ (std::memcmp (info, "Info", 4), 0);
        // The frame count at offset 8 counts only the three audio frames, not the Info frame
        // itself.
        EXPECT_EQ (bigEndian32 (info + 8), 3u);
        // The byte count at offset 12 covers the Info frame plus the stream; for MPEG-1 stereo
        // that is 208 plus three frame lengths.
        EXPECT_EQ (bigEndian32 (info + 12), (uint32_t) (c.length + frames.size()));
        const auto* tag = info + Mp3InfoFrame::infoFieldsLength;
        // The LAME tag follows the fixed Info fields. Its checksum at 32 is the CRC-16 of the
        // stream frames alone, and the one at 34 covers every byte of the built frame before it.
        EXPECT_EQ (bigEndian16 (tag + 32), crc16Arc (frames.data(), frames.size()));
        EXPECT_EQ (bigEndian16 (tag + 34), crc16Arc (b, (size_t) (tag + 34 - b)));
    }

    // What cannot be described.
    std::vector<uint8_t> layer2 { 0xFF, 0xFD, 0x90, 0x00 };
    // Both blocks are zero-padded past their header, so only the last call below is refused for
    // being short.
    layer2.resize (417, 0);
    std::vector<uint8_t> layer3 { 0xFF, 0xFB, 0x90, 0x00 };
    layer3.resize (417, 0);
    // Refused in turn: the block named layer2, a delay of 4096, negative padding, a frame count of
    // zero, and a buffer of three bytes, too short for a header.
    EXPECT_TRUE (Mp3InfoFrame::make (layer2.data(), layer2.size(), 1, 576, 0).isEmpty());
    EXPECT_TRUE (Mp3InfoFrame::make (layer3.data(), layer3.size(), 1, 4096, 0).isEmpty());
    EXPECT_TRUE (Mp3InfoFrame::make (layer3.data(), layer3.size(), 1, 576, -1).isEmpty());
    EXPECT_TRUE (Mp3InfoFrame::make (layer3.data(), layer3.size(), 0, 576, 0).isEmpty());
    EXPECT_TRUE (Mp3InfoFrame::make (layer3.data(), 3, 1, 576, 0).isEmpty());
}

// The frame says what lame's own says about the same stream: frame count, delay, padding and
// the audio's checksum, which the parser reads back.
TEST (Mp3InfoFrame, AgreesWithTheFrameLameWrites)
{
    if (! haveTools())
        GTEST_SKIP();

    TempDir dir;
    // A 1.5 s stereo programme at 128 kbit/s, for which lame writes its own tag frame at the
    // start.
    const auto file = fx::encodeWithLame (dir, "own.mp3", fx::makeProgramme (1.5, 44100.0, 2), 44100.0, { "-b", "128" });
    const auto bytes = pwtest::readBytes (file);
    XingInfo lame;
    {
        Mp3StreamParser parser (file);
        ASSERT_TRUE (parser.readXingInfo (lame).wasOk());
        ASSERT_TRUE (lame.isLame);
    }

    // Lame's tag frame is the first frame, so the audio starts one frame length in and runs to the
    // end of the file.
    const auto lameFrameLength = Mp3FrameHeader::parse (bytesOf (bytes))->frameLength;
    const auto* audio = bytesOf (bytes) + lameFrameLength;
    const auto audioSize = bytes.getSize() - (size_t) lameFrameLength;
    const auto frame = Mp3InfoFrame::make (audio, audioSize, (int) lame.frameCount, lame.encoderDelay, lame.encoderPadding);
    ASSERT_FALSE (frame.isEmpty());

    // The rebuilt file is the built frame followed by the same audio bytes, so any difference the
    // parser reads comes from the frame.
    auto rebuilt = frame;
    rebuilt.append (audio, audioSize);
    const auto rebuiltFile = dir.file ("rebuilt.mp3");
    ASSERT_TRUE (rebuiltFile.replaceWithData (rebuilt.getData(), rebuilt.getSize()));

    Mp3StreamParser parser (rebuiltFile);
    XingInfo ours;
    ASSERT_TRUE (parser.readXingInfo (ours).wasOk());
    EXPECT_EQ (ours.encoderString, Mp3InfoFrame::encoderString);
    EXPECT_EQ (ours.frameCount, lame.frameCount);
    EXPECT_EQ (ours.encoderDelay, lame.encoderDelay);
    EXPECT_EQ (ours.encoderPadding, lame.encoderPadding);

    // lameDelayFieldOffset points 21 bytes into the LAME tag, so subtracting 21 reaches the tag's
    // start; offsets 32 and 28 are then read from there.
    const auto lameTagAt = [] (const juce::MemoryBlock& b, const XingInfo& x) { return bytesOf (b) + x.lameDelayFieldOffset - 21; };
    EXPECT_EQ (bigEndian16 (lameTagAt (rebuilt, ours) + 32), bigEndian16 (lameTagAt (bytes, lame) + 32));   // audio checksum
    // The music length equals the whole rebuilt file, since it holds nothing but the frame and the
    // audio.
    EXPECT_EQ (bigEndian32 (lameTagAt (rebuilt, ours) + 28), (uint32_t) rebuilt.getSize());                 // music length
}

// A stream lame left without a tag (its frames are too small for one) plays exactly the samples
// it was given once the frame is put in front, in decoders that know nothing of this program.
TEST (Mp3InfoFrame, MakesAnUntaggedStreamGapless)
{
    if (! haveTools())
        GTEST_SKIP();

    TempDir dir;
    const auto source = fx::makeProgramme (3.0123, 22050.0, 1, 0.25f);
    // Mono at 32 kbit/s and 22.05 kHz gives frames too small for lame's tag, as the next check
    // confirms.
    const auto file = fx::encodeWithLame (dir, "small.mp3", source, 22050.0, { "-m", "m", "-b", "32" });
    const auto bytes = pwtest::readBytes (file);
    {
        Mp3StreamParser parser (file);
        XingInfo info;
        ASSERT_TRUE (parser.readXingInfo (info).wasOk());
        ASSERT_FALSE (info.hasXingHeader);   // lame wrote no tag
    }

    const auto frames = fx::walkFrames (bytes, 0);
    // The walked frames must end exactly at the file's end, so the whole file is the stream handed
    // to make.
    ASSERT_EQ (frames.back().start + frames.back().length, (int64_t) bytes.getSize());
    // Each frame holds 576 samples here, so padding is the decoded length less the 576-sample
    // delay and the source length; with, say, 118 frames: 67968 − 576 − 66421 = 971.
    const int padding = (int) frames.size() * 576 - 576 - source.getNumSamples();
    auto tagged = Mp3InfoFrame::make (bytesOf (bytes), bytes.getSize(), (int) frames.size(), 576, padding);
    ASSERT_FALSE (tagged.isEmpty());
    tagged.append (bytes.getData(), bytes.getSize());
    const auto taggedFile = dir.file ("tagged.mp3");
    ASSERT_TRUE (taggedFile.replaceWithData (tagged.getData(), tagged.getSize()));

    for (const auto& decoded : { fx::decodeGaplessWithMpg123 (taggedFile), fx::decodeWithFfmpeg (taggedFile) })
    {
        EXPECT_EQ (decoded.getNumSamples(), source.getNumSamples());
        // A best lag of 0 means the decoded audio lines up with the source, with no shift left by
        // delay or padding.
        EXPECT_EQ (fx::bestLag (source, decoded, 1500, source.getNumSamples()), 0);
    }
}
