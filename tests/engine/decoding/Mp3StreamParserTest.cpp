/*
 * Tests Mp3StreamParser, which reads an MP3 file's layout: ID3v2 sizes and the audio offset, the
 * tag bytes at the start and end, the first frame's header and bitrate, the Xing/Info header with
 * its LAME fields, the first real frame behind junk or stacked tags, and the span of audio between
 * leading and trailing tags. Most tests write hand-built bytes to a temp file and check values and
 * exact failure texts. One compares against real lame and ffmpeg output, and one against
 * LameDecoder::findAudioStart. Each parser call returns a result whose message is empty on
 * success.
 */
#include "engine/decoding/Mp3StreamParser.h"
#include "engine/decoding/LameDecoder.h"
#include "tests/support/Mp3TestFixtures.h"

#include <gtest/gtest.h>

using namespace sysctl;
using pwtest::TempDir;

namespace
{
    juce::File writeBytes (const TempDir& dir, const juce::String& name, const std::vector<uint8_t>& bytes)
    {
        auto file = dir.file (name);
        // Replaces any earlier file of that name, so a name reused inside a loop holds only the
        // current case's bytes.
        file.replaceWithData (bytes.data(), bytes.size());
        return file;
    }

    /** A first frame whose header is `header`, with a Xing/Info identifier at `idOffset`
        (relative to the frame) followed by `tail`, padded to `length` bytes. */
    std::vector<uint8_t> frameWithXing (std::array<uint8_t, 4> header, int idOffset, const char* id,
                                        const std::vector<uint8_t>& tail, int length = 417)
    {
        // Requires idOffset + 4 + the tail's size to fit in length, since the copies are not
        // bounds-checked; the rest of the frame stays zero.
        std::vector<uint8_t> frame ((size_t) length, 0);
        std::copy (header.begin(), header.end(), frame.begin());
        std::memcpy (frame.data() + idOffset, id, 4);
        std::copy (tail.begin(), tail.end(), frame.begin() + idOffset + 4);
        return frame;
    }

    std::vector<uint8_t> lameTail (uint32_t flags, const char* encoder, std::array<uint8_t, 3> delayBytes)
    {
        // The big-endian flags word comes first; the optional fields it selects follow in bit
        // order: frame count 0x1234 = 4660 (bit 1), byte count (bit 2), a 100-byte seek table (bit
        // 4) and quality (bit 8).
        std::vector<uint8_t> tail { (uint8_t) (flags >> 24), (uint8_t) (flags >> 16), (uint8_t) (flags >> 8), (uint8_t) flags };

        if (flags & 1) { for (uint8_t b : { 0x00, 0x00, 0x12, 0x34 }) tail.push_back (b); }
        if (flags & 2) { tail.insert (tail.end(), 4, 0); }
        if (flags & 4) { tail.insert (tail.end(), 100, 0); }
        if (flags & 8) { tail.insert (tail.end(), 4, 0); }

        // With flags 0x0F the LAME area starts 116 bytes after the identifier's end; with flags 0
        // it starts right after the flags word.
        const auto tagStart = tail.size();
        tail.insert (tail.end(), 36, 0);
        // At most 9 encoder characters are copied; a shorter string leaves zeros behind it.
        std::memcpy (tail.data() + tagStart, encoder, std::min<size_t> (9, std::strlen (encoder)));
        // The delay and padding bytes sit 21 bytes into the LAME area.
        std::copy (delayBytes.begin(), delayBytes.end(), tail.begin() + (long) tagStart + 21);
        return tail;
    }
}

TEST (Mp3StreamParser, Id3v2SizesAndAudioOffset)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> header;
        uint32_t size;
        uint64_t offset;
    };

    // Syncsafe sizes use 7 bits per byte: 00 00 02 01 gives 2 × 128 + 1 = 257, masking makes 80 80
    // 82 81 give the same, and the audio starts 10 header bytes later at 267. The v2.4 footer flag
    // adds 10 more (277), v2.3 ignores it, and a size of 0 gives offset 0, as for no tag.
    const Case cases[] = {
        { "no tag",                { 0xFF, 0xFB, 0x90, 0x00, 0, 0, 0, 0, 0, 0 },            0, 0 },
        { "syncsafe 00 00 02 01",  { 'I', 'D', '3', 3, 0, 0, 0x00, 0x00, 0x02, 0x01 },      257, 267 },
        { "top bits masked",       { 'I', 'D', '3', 3, 0, 0, 0x80, 0x80, 0x82, 0x81 },      257, 267 },
        { "largest size",          { 'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F },      0x0FFFFFFF, 0x0FFFFFFFull + 10 },
        { "ID3 with size 0",       { 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0 },                  0, 0 },
        { "v2.4 with footer",      { 'I', 'D', '3', 4, 0, 0x10, 0x00, 0x00, 0x02, 0x01 },   257, 277 },
        { "v2.3 footer bit unused",{ 'I', 'D', '3', 3, 0, 0x10, 0x00, 0x00, 0x02, 0x01 },   257, 267 },
    };

    TempDir dir;

    for (const auto& c : cases)
    {
        Mp3StreamParser parser (writeBytes (dir, "t.mp3", c.header));
        // The 99 sentinels show that every call writes its outputs, including the zeros of the
        // no-tag case.
        uint32_t size = 99;
        uint64_t offset = 99;
        EXPECT_TRUE (parser.parseId3v2Header (size).wasOk()) << c.what;
        EXPECT_EQ (size, c.size) << c.what;
        EXPECT_TRUE (parser.getAudioDataOffset (offset).wasOk()) << c.what;
        EXPECT_EQ (offset, c.offset) << c.what;
    }
}

TEST (Mp3StreamParser, Id3v2TagBytesIncludeHeaderAndFooter)
{
    TempDir dir;
    // A v2.4 header with the footer flag and size 20, then 20 body bytes, then a 10-byte footer
    // beginning "3DI": 40 tag bytes, with the frame header at byte 40.
    std::vector<uint8_t> bytes { 'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 20 };
    for (int i = 0; i < 20; ++i) bytes.push_back ((uint8_t) (0x40 + i));
    for (int b : { (int) '3', (int) 'D', (int) 'I', 4, 0, 0x10, 0, 0, 0, 20 }) bytes.push_back ((uint8_t) b);
    for (uint8_t b : { 0xFF, 0xFB, 0x90, 0x00 }) bytes.push_back (b);

    Mp3StreamParser parser (writeBytes (dir, "footer.mp3", bytes));
    juce::MemoryBlock tag;
    ASSERT_TRUE (parser.readId3v2Tag (tag).wasOk());
    ASSERT_EQ (tag.getSize(), 40u);
    EXPECT_EQ (std::memcmp (tag.getData(), bytes.data(), 40), 0);

    Mp3StreamParser::FrameHeader header {};
    EXPECT_TRUE (parser.readFirstFrameHeader (header).wasOk());
    // The frame header is found right after the footer, so the footer's 10 bytes are skipped, not
    // read as audio.
    EXPECT_EQ (header[1], 0xFB);

    Mp3StreamParser noTag (writeBytes (dir, "plain.mp3", { 0xFF, 0xFB, 0x90, 0x00, 0, 0, 0, 0, 0, 0, 0 }));
    // Pre-sizing the block to 5 shows that readId3v2Tag empties it when the file has no tag.
    tag.setSize (5);
    EXPECT_TRUE (noTag.readId3v2Tag (tag).wasOk());
    EXPECT_EQ (tag.getSize(), 0u);
}

TEST (Mp3StreamParser, Id3v1Tag)
{
    TempDir dir;
    auto v1 = pwtest::mp3::makeId3v1Tag ("Title");
    const auto* v1Bytes = static_cast<const uint8_t*> (v1.getData());

    std::vector<uint8_t> exact (v1Bytes, v1Bytes + 128);
    // One byte short of a tag's size: the result is no tag rather than an error.
    std::vector<uint8_t> short127 (exact.begin(), exact.end() - 1);
    std::vector<uint8_t> withAudio (400, 0x55);
    withAudio.insert (withAudio.end(), exact.begin(), exact.end());
    // Filler with no tag, for comparison with withAudio.
    std::vector<uint8_t> noTag (400, 0x55);

    // Case holds references to the vectors above, which outlive the loop.
    struct Case { const char* what; const std::vector<uint8_t>& bytes; size_t expected; };
    const Case cases[] = {
        { "exactly 128 bytes", exact, 128 },
        { "127 bytes",         short127, 0 },
        { "after audio",       withAudio, 128 },
        { "no tag",            noTag, 0 },
    };

    for (const auto& c : cases)
    {
        Mp3StreamParser parser (writeBytes (dir, "v1.mp3", c.bytes));
        juce::MemoryBlock tag;
        EXPECT_TRUE (parser.readId3v1Tag (tag).wasOk()) << c.what;
        ASSERT_EQ (tag.getSize(), c.expected) << c.what;

        if (c.expected == 128)
        {
            EXPECT_EQ (std::memcmp (tag.getData(), v1Bytes, 128), 0) << c.what;
        }
    }
}

TEST (Mp3StreamParser, XingIdentifierPositionByVersionAndChannels)
{
    struct Case
    {
        const char* what;
        std::array<uint8_t, 4> header;
        int idOffset;
    };

    // Each identifier offset is the 4-byte header plus the side information: 32 bytes for MPEG-1
    // stereo, 17 for MPEG-1 mono and MPEG-2 stereo, 9 for mono MPEG-2 and 2.5.
    const Case cases[] = {
        { "MPEG-1 stereo", { 0xFF, 0xFB, 0x90, 0x00 }, 36 },
        { "MPEG-1 mono",   { 0xFF, 0xFB, 0x90, 0xC0 }, 21 },
        { "MPEG-2 stereo", { 0xFF, 0xF3, 0x90, 0x00 }, 21 },
        { "MPEG-2 mono",   { 0xFF, 0xF3, 0x90, 0xC0 }, 13 },
        { "MPEG-2.5 mono", { 0xFF, 0xE3, 0x90, 0xC0 }, 13 },
    };

    TempDir dir;
    // Flags 0x0F include every optional field; the bytes 24 00 5C split into two 12-bit values,
    // 0x240 = 576 delay and 0x05C = 92 padding.
    const auto tail = lameTail (0x0F, "LAME3.100", { 0x24, 0x00, 0x5C });

    for (const auto& c : cases)
    {
        for (const char* id : { "Xing", "Info" })
        {
            // The ID3v2 block in front moves every reported offset by 100, which shows that the
            // offsets are file positions, not frame-relative.
            auto prefix = pwtest::mp3::makeId3v2Tag (100);
            auto frame = frameWithXing (c.header, c.idOffset, id, tail);
            std::vector<uint8_t> bytes (static_cast<const uint8_t*> (prefix.getData()),
                                        static_cast<const uint8_t*> (prefix.getData()) + 100);
            bytes.insert (bytes.end(), frame.begin(), frame.end());

            Mp3StreamParser parser (writeBytes (dir, "x.mp3", bytes));
            XingInfo info;
            ASSERT_TRUE (parser.readXingInfo (info).wasOk()) << c.what << " " << id;
            EXPECT_TRUE (info.hasXingHeader) << c.what << " " << id;
            EXPECT_EQ (info.xingHeaderOffset, 100 + c.idOffset) << c.what;
            EXPECT_EQ (info.frameCount, 4660u) << c.what;
            EXPECT_EQ (info.encoderString, "LAME3.100") << c.what;
            EXPECT_TRUE (info.isLame);
            EXPECT_FALSE (info.isFfmpeg);
            // identifier 4, flags 4, frame count 4, byte count 4, seek table 100, quality 4
            EXPECT_EQ (info.lameDelayFieldOffset, 100 + c.idOffset + 120 + 21) << c.what;
            EXPECT_EQ (info.encoderDelay, 576) << c.what;
            EXPECT_EQ (info.encoderPadding, 92) << c.what;
        }
    }
}

TEST (Mp3StreamParser, EncoderStrings)
{
    struct Case
    {
        const char* encoder;
        uint32_t flags;
        const char* expected;
        bool isLame, isFfmpeg;
    };

    // isLame needs a leading "LAME" and isFfmpeg a leading "Lavc" or "Lavf"; lowercase "lavc" sets
    // neither, so matching is case-sensitive.
    const Case cases[] = {
        { "LAME3.100", 0x01, "LAME3.100", true, false },
        { "LAME3.99r", 0x00, "LAME3.99r", true, false },
        { "Lavc58.91", 0x03, "Lavc58.91", false, true },
        { "Lavf60.3",  0x07, "Lavf60.3",  false, true },
        { "lavc",      0x00, "lavc",      false, false },
        { "",          0x0F, "",          false, false },
        { "Beatport",  0x00, "Beatport",  false, false },
    };

    TempDir dir;

    for (const auto& c : cases)
    {
        // Every case places the identifier at 36, the MPEG-1 stereo position; the flags vary,
        // which moves the LAME area and the encoder string.
        auto frame = frameWithXing ({ 0xFF, 0xFB, 0x90, 0x00 }, 36, "Info", lameTail (c.flags, c.encoder, { 0x24, 0x00, 0x5C }));
        Mp3StreamParser parser (writeBytes (dir, "e.mp3", frame));
        XingInfo info;
        ASSERT_TRUE (parser.readXingInfo (info).wasOk()) << c.encoder;
        EXPECT_EQ (info.encoderString, c.expected);
        EXPECT_EQ (info.isLame, c.isLame) << c.encoder;
        EXPECT_EQ (info.isFfmpeg, c.isFfmpeg) << c.encoder;
        // The frame count is read only when flag bit 1 is set; otherwise it stays 0.
        EXPECT_EQ (info.frameCount, (c.flags & 1) ? 4660u : 0u) << c.encoder;

        if (! c.isLame)
        {
            // Without a LAME string, the delay field is not read: its offset, the delay and the
            // padding all stay 0.
            EXPECT_EQ (info.lameDelayFieldOffset, 0) << c.encoder;
            EXPECT_EQ (info.encoderDelay, 0) << c.encoder;
            EXPECT_EQ (info.encoderPadding, 0) << c.encoder;
        }
    }
}

TEST (Mp3StreamParser, FirstFrameWithoutXingHeader)
{
    TempDir dir;
    // All bytes after the header are zero, so no identifier is found: the read succeeds with no
    // header, offset 0 and an empty encoder string.
    std::vector<uint8_t> frame (417, 0);
    frame[0] = 0xFF; frame[1] = 0xFB; frame[2] = 0x90; frame[3] = 0x64;
    Mp3StreamParser parser (writeBytes (dir, "plain.mp3", frame));

    XingInfo info;
    ASSERT_TRUE (parser.readXingInfo (info).wasOk());
    EXPECT_FALSE (info.hasXingHeader);
    EXPECT_EQ (info.xingHeaderOffset, 0);
    EXPECT_TRUE (info.encoderString.empty());

    Mp3StreamParser::FrameHeader header {};
    ASSERT_TRUE (parser.readFirstFrameHeader (header).wasOk());
    EXPECT_EQ (header, (Mp3StreamParser::FrameHeader { 0xFF, 0xFB, 0x90, 0x64 }));
}

TEST (Mp3StreamParser, FirstFrameBitrate)
{
    struct Case
    {
        std::array<uint8_t, 4> header;
        int expected;          // kbit/s, or -1 for a failure
        const char* message;
    };

    const Case cases[] = {
        { { 0xFF, 0xFB, 0x90, 0x00 }, 128, "" },   // MPEG-1 Layer III, index 9
        { { 0xFF, 0xF3, 0x90, 0x00 }, 80, "" },    // MPEG-2 Layer III, index 9
        { { 0xFF, 0xE3, 0x90, 0x00 }, 80, "" },    // MPEG-2.5 Layer III
        { { 0xFF, 0xFB, 0x10, 0x00 }, 32, "" },
        { { 0xFF, 0xFB, 0xE0, 0x00 }, 320, "" },
        { { 0xFF, 0xF3, 0xE0, 0x00 }, 160, "" },
        { { 0xFF, 0xFD, 0x90, 0x00 }, -1, "Unsupported MPEG version/layer combination" }, // Layer II
        { { 0xFF, 0xFF, 0x90, 0x00 }, -1, "Unsupported MPEG version/layer combination" }, // Layer I
        { { 0xFF, 0xF9, 0x90, 0x00 }, -1, "Unsupported MPEG version/layer combination" }, // layer bits 00
        { { 0xFF, 0xFB, 0x00, 0x00 }, -1, "Reserved or free-format bitrate index" },
        { { 0xFF, 0xFB, 0xF0, 0x00 }, -1, "Reserved or free-format bitrate index" },
        { { 0xFE, 0xFB, 0x90, 0x00 }, -1, "Invalid MP3 frame sync" },
    };

    TempDir dir;

    for (const auto& c : cases)
    {
        // Padded to 64 bytes, so any read past the header finds zeros rather than the end of the
        // file.
        std::vector<uint8_t> bytes (c.header.begin(), c.header.end());
        bytes.resize (64, 0);
        Mp3StreamParser parser (writeBytes (dir, "b.mp3", bytes));
        int kbps = 0;
        const auto result = parser.readFirstFrameBitrate (kbps);

        if (c.expected > 0)
        {
            EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
            EXPECT_EQ (kbps, c.expected);
        }
        else
        {
            // For failures only the message is compared; kbps is left unchecked.
            EXPECT_EQ (result.getErrorMessage(), c.message);
        }
    }
}

TEST (Mp3StreamParser, FailureTexts)
{
    TempDir dir;
    const auto junkAfterTag = [] {
        // A tag with a 4-byte body followed by 60 zeros: no sync where the first frame should
        // begin.
        std::vector<uint8_t> b { 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4 };
        b.insert (b.end(), 60, 0x00);
        return b;
    }();
    std::vector<uint8_t> mpeg1Header { 0xFF, 0xFB, 0x90, 0x00 };
    auto markerCut = mpeg1Header;
    // 38 bytes hold only 2 of the 4 marker bytes at 36, so only readXingInfo fails; the empty
    // messages show the other two succeed.
    markerCut.resize (38, 0);
    // 42 bytes hold the identifier and only 2 of the 4 flag bytes.
    auto flagsCut = frameWithXing ({ 0xFF, 0xFB, 0x90, 0x00 }, 36, "Xing", {}, 42);
    // Flags of 0 put the encoder string straight after them at byte 44, and the file ends 3 bytes
    // into its 9.
    auto encoderCut = frameWithXing ({ 0xFF, 0xFB, 0x90, 0x00 }, 36, "Xing", { 0, 0, 0, 0, 'L', 'A', 'M' }, 47);

    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* header;     // readFirstFrameHeader
        const char* xing;       // readXingInfo
        const char* bitrate;    // readFirstFrameBitrate
    };

    // The tag-runs-to-the-end case has a 2-byte body that swallows the frame bytes, and each
    // reader words that failure in its own way.
    const Case cases[] = {
        { "five bytes", { 1, 2, 3, 4, 5 }, "Failed to read ID3v2 header", "Failed to read ID3v2 header", "Failed to read ID3v2 header" },
        { "junk after the tag", junkAfterTag, "Invalid MP3 frame sync", "Invalid MP3 frame sync", "Invalid MP3 frame sync" },
        { "tag runs to the end", { 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 2, 0xFF, 0xFB }, "Failed to read Xing frame header", "Failed to read frame header", "Failed to read frame header" },
        { "marker cut short", markerCut, "", "Failed to read Xing marker", "" },
        { "flags cut short", flagsCut, "", "Failed to read Xing flags", "" },
        { "encoder string cut short", encoderCut, "", "Failed to read encoder string", "" },
    };

    for (const auto& c : cases)
    {
        Mp3StreamParser parser (writeBytes (dir, "f.mp3", c.bytes));
        Mp3StreamParser::FrameHeader header {};
        XingInfo info;
        int kbps = 0;
        EXPECT_EQ (parser.readFirstFrameHeader (header).getErrorMessage(), c.header) << c.what;
        EXPECT_EQ (parser.readXingInfo (info).getErrorMessage(), c.xing) << c.what;
        EXPECT_EQ (parser.readFirstFrameBitrate (kbps).getErrorMessage(), c.bitrate) << c.what;
    }

    // A tag that claims more bytes than the file has cannot be extracted.
    Mp3StreamParser longTag (writeBytes (dir, "long.mp3", { 'I', 'D', '3', 3, 0, 0, 0, 0, 0x10, 0, 0, 0 }));
    juce::MemoryBlock tag;
    // The size bytes 00 00 10 00 claim 0x10 × 128 = 2048 bytes, against the 12 bytes in the file.
    EXPECT_EQ (longTag.readId3v2Tag (tag).getErrorMessage(), "Failed to read ID3v2 tag");

    // The flags failure keeps what was found before it.
    Mp3StreamParser flags (writeBytes (dir, "flags.mp3", flagsCut));
    XingInfo partial;
    // The read fails, yet the partial info keeps the header flag and offset found before the flags
    // were read.
    EXPECT_TRUE (flags.readXingInfo (partial).failed());
    EXPECT_TRUE (partial.hasXingHeader);
    EXPECT_EQ (partial.xingHeaderOffset, 36);
}

TEST (Mp3StreamParser, UnopenableFileFailsEveryOperation)
{
    TempDir dir;
    Mp3StreamParser parser (dir.file ("missing.mp3"));
    uint32_t size = 0;
    uint64_t offset = 0;
    juce::MemoryBlock block;
    Mp3StreamParser::FrameHeader header {};
    XingInfo info;
    int kbps = 0;

    // The braced list runs all seven calls, in order, before the loop checks them; each must
    // report the same text when the file never opened.
    for (const auto& result : { parser.parseId3v2Header (size), parser.getAudioDataOffset (offset),
                                parser.readId3v2Tag (block), parser.readId3v1Tag (block),
                                parser.readFirstFrameHeader (header), parser.readXingInfo (info),
                                parser.readFirstFrameBitrate (kbps) })
        EXPECT_EQ (result.getErrorMessage(), "Stream not open");
}

// Files from real encoders: the parser must agree with what lame and ffmpeg wrote.
TEST (Mp3StreamParser, RealEncoderOutput)
{
    if (! pwtest::haveTool ("lame") || ! pwtest::haveTool ("ffmpeg"))
        GTEST_SKIP() << "lame or ffmpeg missing";

    TempDir dir;
    const auto stereo = pwtest::mp3::makeProgramme (2.0, 44100.0, 2);
    const auto mono = pwtest::mp3::makeProgramme (2.0, 44100.0, 1);
    // 2 s at 44.1 kHz gives 88200 samples; the mono programme has the same length.
    const int length = stereo.getNumSamples();

    struct Case
    {
        const char* name;
        const juce::AudioBuffer<float>& source;
        juce::StringArray args;
        bool xing, lame;
        // -1 for VBR, where the first frame's bitrate isn't fixed by the settings, so the check is
        // skipped.
        int bitrate;         // first frame bitrate, kbit/s
        // 576 for the resample to 22.05 kHz, which makes lame write MPEG-2 frames.
        int samplesPerFrame;
    };

    const Case cases[] = {
        { "cbr.mp3",   stereo, { "-b", "128" }, true, true, 128, 1152 },
        { "vbr.mp3",   stereo, { "-V", "2" }, true, true, -1, 1152 },
        { "crc.mp3",   stereo, { "-p", "-b", "192" }, true, true, 192, 1152 },
        { "notag.mp3", stereo, { "-t", "-b", "128" }, false, false, 128, 1152 },
        { "mono.mp3",  mono,   { "-b", "64" }, true, true, 64, 1152 },
        { "mpeg2.mp3", stereo, { "--resample", "22.05", "-b", "64" }, true, true, 64, 576 },
    };

    for (const auto& c : cases)
    {
        auto file = pwtest::mp3::encodeWithLame (dir, c.name, c.source, 44100.0, c.args);
        Mp3StreamParser parser (file);
        XingInfo info;
        ASSERT_TRUE (parser.readXingInfo (info).wasOk()) << c.name;
        EXPECT_EQ (info.hasXingHeader, c.xing) << c.name;
        EXPECT_EQ (info.isLame, c.lame) << c.name;

        int kbps = 0;
        ASSERT_TRUE (parser.readFirstFrameBitrate (kbps).wasOk()) << c.name;

        if (c.bitrate > 0)
        {
            EXPECT_EQ (kbps, c.bitrate) << c.name;
        }

        if (c.lame)
        {
            // rfind with position 0 returning 0 is a starts-with test.
            EXPECT_EQ (info.encoderString.rfind ("LAME", 0), 0u) << c.name;
            EXPECT_EQ (info.encoderDelay, 576) << c.name;
            // The LAME tag's delay and padding account for every encoded sample.
            const double rate = c.samplesPerFrame == 576 ? 22050.0 : 44100.0;
            // For example, 88200 samples at 44.1 kHz become 44100 at 22.05 kHz; llround absorbs
            // the floating-point error in the scaling.
            const auto expectedLength = (int64_t) std::llround (length * rate / 44100.0);
            // Frames × samples per frame, minus delay and padding, must give exactly the source
            // length.
            EXPECT_EQ ((int64_t) info.frameCount * c.samplesPerFrame - info.encoderDelay - info.encoderPadding,
                       expectedLength) << c.name;
        }
    }

    // ffmpeg's file must carry an ID3v2 tag longer than a bare 10-byte header, a Xing/Info header
    // marked as ffmpeg's, and no LAME delay field offset.
    auto ffmpegFile = pwtest::mp3::encodeWithFfmpeg (dir, "ff.mp3", stereo, 44100.0);
    Mp3StreamParser parser (ffmpegFile);
    XingInfo info;
    juce::MemoryBlock tag;
    ASSERT_TRUE (parser.readId3v2Tag (tag).wasOk());
    EXPECT_GT (tag.getSize(), 10u);
    ASSERT_TRUE (parser.readXingInfo (info).wasOk());
    EXPECT_TRUE (info.hasXingHeader);
    EXPECT_TRUE (info.isFfmpeg) << info.encoderString;
    EXPECT_EQ (info.lameDelayFieldOffset, 0);
}

//==============================================================================
namespace
{
    juce::MemoryBlock blockOf (const std::vector<uint8_t>& bytes) { return juce::MemoryBlock (bytes.data(), bytes.size()); }

    /** MPEG-1 Layer III frames of 417 bytes (128 kbit/s, 44.1 kHz), the first one an Info frame
        with a LAME tag. */
    juce::MemoryBlock audioFrames (int count)
    {
        const std::array<uint8_t, 4> header { 0xFF, 0xFB, 0x90, 0x00 };
        // The first frame's identifier is at 36, as for MPEG-1 stereo, and its LAME fields give
        // delay 576.
        juce::MemoryBlock audio = blockOf (frameWithXing (header, 36, "Info", lameTail (0x0F, "LAME3.100", { 0x24, 0x00, 0x5C })));

        for (int i = 1; i < count; ++i)
        {
            // The later frames repeat the same header over 0x11 filler, so consecutive headers lie
            // 417 bytes apart.
            std::vector<uint8_t> frame (417, 0x11);
            std::copy (header.begin(), header.end(), frame.begin());
            audio.append (frame.data(), frame.size());
        }

        return audio;
    }

}

// Junk, zero bytes or further ID3v2 tags between the leading tag and the audio: the first frame,
// its Xing/LAME tag and its bitrate are read as in a clean file, and every tag in front of it is
// found whole.
TEST (Mp3StreamParser, FirstFrameBehindJunkPaddingAndStackedTags)
{
    namespace fx = pwtest::mp3;
    const auto tag = fx::makeId3v2Tag (300);
    const auto stacked = fx::makeId3v2Tag (2000);

    // A stacked tag whose body holds two frames that confirm each other: never taken for audio.
    auto framesInTag = fx::makeId3v2Tag (1000);
    {
        // Frame 1 of a two-frame block is a plain audio frame; two copies placed at byte 20 of the
        // tag body put two headers 417 bytes apart inside the tag, which must be skipped along
        // with the tag.
        auto fake = audioFrames (2);
        std::memcpy (static_cast<uint8_t*> (framesInTag.getData()) + 20, static_cast<uint8_t*> (fake.getData()) + 417, 417);
        std::memcpy (static_cast<uint8_t*> (framesInTag.getData()) + 20 + 417, static_cast<uint8_t*> (fake.getData()) + 417, 417);
    }

    // ID3v2.4 with a footer: 10 more bytes behind the body.
    const std::vector<uint8_t> v24 { 'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 4, 'a', 'b', 'c', 'd', '3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 4 };

    struct Case
    {
        const char* what;
        std::vector<juce::MemoryBlock> lead;
        juce::MemoryBlock tags;   // what readTagsBefore gives
        // Bytes before the first frame that belong to no tag, such as zeros or junk.
        juce::int64 otherBytes;
    };

    const Case cases[] = {
        { "clean",                   { tag }, tag, 0 },
        { "1024 zero bytes",         { tag, juce::MemoryBlock (1024, true) }, tag, 1024 },
        { "3000 bytes of junk",      { tag, fx::junkBytes (3000) }, tag, 3000 },
        { "stacked tag",             { tag, stacked }, fx::join ({ tag, stacked }), 0 },
        { "stacked tag with frames", { tag, framesInTag }, fx::join ({ tag, framesInTag }), 0 },
        { "v2.4 footer, padding, tag", { blockOf (v24), juce::MemoryBlock (50, true), stacked }, fx::join ({ blockOf (v24), stacked }), 50 },
    };

    TempDir dir;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto parts = c.lead;
        parts.push_back (audioFrames (3));
        const auto file = fx::concatenate (dir.file ("lead.mp3"), parts);
        // The first frame must start right after all the lead parts.
        const auto first = (juce::int64) fx::join (c.lead).getSize();

        Mp3StreamParser parser (file);
        juce::int64 position = -1;
        ASSERT_TRUE (parser.findFirstFrame (position).wasOk());
        EXPECT_EQ (position, first);

        Mp3StreamParser::FrameHeader header {};
        ASSERT_TRUE (parser.readFirstFrameHeader (header).wasOk());
        EXPECT_EQ (header, (Mp3StreamParser::FrameHeader { 0xFF, 0xFB, 0x90, 0x00 }));

        XingInfo info;
        ASSERT_TRUE (parser.readXingInfo (info).wasOk());
        EXPECT_TRUE (info.hasXingHeader);
        // The offsets are file positions: the identifier 36 bytes into the first frame, and the
        // LAME delay field 141 bytes beyond that.
        EXPECT_EQ (info.xingHeaderOffset, first + 36);
        EXPECT_TRUE (info.isLame);
        EXPECT_EQ (info.encoderDelay, 576);
        EXPECT_EQ (info.lameDelayFieldOffset, first + 36 + 120 + 21);

        int kbps = 0;
        ASSERT_TRUE (parser.readFirstFrameBitrate (kbps).wasOk());
        EXPECT_EQ (kbps, 128);

        juce::MemoryBlock tags;
        juce::int64 otherBytes = -1;
        // Given the first frame's position, readTagsBefore returns every tag before it,
        // concatenated, plus a count of the remaining bytes.
        ASSERT_TRUE (parser.readTagsBefore (first, tags, otherBytes).wasOk());
        EXPECT_EQ (tags, c.tags);
        EXPECT_EQ (otherBytes, c.otherBytes);

        // The decoder's copy starts at the same frame.
        juce::FileInputStream in (file);
        // LameDecoder is always started at the 300-byte tag's size, even in the case whose lead
        // begins with the 24-byte v2.4 tag, and must reach the same frame.
        EXPECT_EQ (LameDecoder::findAudioStart (in, (juce::int64) tag.getSize()), first);
    }

    Mp3StreamParser none (fx::concatenate (dir.file ("none.mp3"), { tag, fx::junkBytes (500) }));
    juce::int64 position = 0;
    // A tag followed by 500 junk bytes holds no frame, and the error text must match exactly.
    EXPECT_EQ (none.findFirstFrame (position).getErrorMessage(), "No audio frames found");
}

// Where the audio ends: tags at the end are taken off before the frames are followed, whatever
// else lies behind the last frame is data to keep, and frames after such data are an interruption.
TEST (Mp3StreamParser, LocatesTheAudioBetweenLeadingAndTrailingTags)
{
    namespace fx = pwtest::mp3;
    const auto tag = fx::makeId3v2Tag (300);
    const auto audio = audioFrames (4);
    const auto v1 = fx::makeId3v1Tag ("End");
    const auto apeWithHeader = fx::makeApeTag (true);
    const auto apeFooterOnly = fx::makeApeTag (false);
    const auto lyrics = fx::makeLyrics3Tag ("La la la");
    const juce::MemoryBlock notes ("Ripped with care, checked twice. ", 32);
    // 200 bytes from the start of a plain audio frame: a valid header whose frame runs past the
    // data.
    const juce::MemoryBlock halfFrame (static_cast<const uint8_t*> (audioFrames (2).getData()) + 417, 200);

    // A footer that announces a header that is not there: the tag starts at its items.
    juce::MemoryBlock headerMissing (static_cast<const uint8_t*> (apeWithHeader.getData()) + 32, apeWithHeader.getSize() - 32);

    // The audio ends right after the four frames, Info frame included, behind the 300-byte tag.
    const auto audioEnd = (juce::int64) (tag.getSize() + audio.getSize());

    struct Case
    {
        const char* what;
        std::vector<juce::MemoryBlock> tail;
        juce::int64 trailingStart;     // -1: the call fails
        const char* error;
    };

    // Every passing case expects trailingStart at audioEnd except the cut frame, whose 200 bytes
    // are kept as data before the ID3v1 tag.
    const Case cases[] = {
        { "nothing behind",            {}, audioEnd, "" },
        { "ID3v1",                     { v1 }, audioEnd, "" },
        { "APEv2 with header, ID3v1",  { apeWithHeader, v1 }, audioEnd, "" },
        { "APEv2 footer only",         { apeFooterOnly }, audioEnd, "" },
        { "APE header missing",        { headerMissing, v1 }, audioEnd, "" },
        { "Lyrics3, APEv2, ID3v1",     { lyrics, apeWithHeader, v1 }, audioEnd, "" },
        { "unknown data, ID3v1",       { notes, v1 }, audioEnd, "" },
        { "last frame cut, ID3v1",     { halfFrame, v1 }, audioEnd + 200, "" },
        { "frames after junk",         { fx::junkBytes (50), audioFrames (2), v1 }, -1, "Audio frames follow other data at byte " },
        { "a tag between frames",      { tag, audioFrames (2) }, -1, "Audio frames follow other data at byte " },
    };

    TempDir dir;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<juce::MemoryBlock> parts { tag, audio };
        parts.insert (parts.end(), c.tail.begin(), c.tail.end());
        Mp3StreamParser parser (fx::concatenate (dir.file ("span.mp3"), parts));

        Mp3StreamParser::AudioSpan span;
        const auto result = parser.locateAudio (span);

        if (c.trailingStart < 0)
        {
            // The failure message ends with the byte where the first run of frames stopped, which
            // is audioEnd in both failing cases.
            EXPECT_EQ (result.getErrorMessage(), c.error + juce::String (audioEnd));
            continue;
        }

        ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
        EXPECT_EQ (span.firstFrame, (juce::int64) tag.getSize());
        EXPECT_EQ (span.audioEnd, audioEnd);
        EXPECT_EQ (span.trailingStart, c.trailingStart);
        // numFrames counts the Info frame too: the four frames of audioFrames (4).
        EXPECT_EQ (span.numFrames, 4);
    }

    Mp3StreamParser none (fx::concatenate (dir.file ("none.mp3"), { tag, v1 }));
    Mp3StreamParser::AudioSpan span;
    // Two tags and no frame between them: no audio to locate.
    EXPECT_EQ (none.locateAudio (span).getErrorMessage(), "No audio frames found");
}
