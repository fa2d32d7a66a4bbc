/*
  ==============================================================================

   Mp3StreamParser.cpp

  ==============================================================================
*/

#include "engine/mp3/Mp3StreamParser.h"

#include <cstring>

namespace sysctl
{

namespace
{
    // Combines four bytes most significant first, so 00 00 01 2C gives 300; used here for the Xing
    // flags word and the frame count.
    uint32_t readBigEndian32 (const uint8_t* b) noexcept
    {
        return ((uint32_t) b[0] << 24) | ((uint32_t) b[1] << 16) | ((uint32_t) b[2] << 8) | (uint32_t) b[3];
    }

    // Compares the first four bytes with either identifier, so `b` must point at four readable
    // bytes.
    bool isXingIdentifier (const uint8_t* b) noexcept
    {
        return std::memcmp (b, "Xing", 4) == 0 || std::memcmp (b, "Info", 4) == 0;
    }

    juce::Result notOpen() { return juce::Result::fail ("Stream not open"); }
    juce::Result invalidSync() { return juce::Result::fail ("Invalid MP3 frame sync"); }
}

// The stream is opened here and never reopened. A file that cannot be opened is reported later,
// when a method checks openedOk(), directly or through parseId3v2Header().
Mp3StreamParser::Mp3StreamParser (const juce::File& fileToRead)
    : file (fileToRead),
      stream (std::make_unique<juce::FileInputStream> (fileToRead))
{
}

Mp3StreamParser::~Mp3StreamParser() = default;

bool Mp3StreamParser::readExactly (void* dest, int numBytes)
{
    return stream->read (dest, numBytes) == numBytes;
}

// Reads from position 0 regardless of where the stream was left. A file shorter than 10 bytes
// fails even when it has no tag.
juce::Result Mp3StreamParser::parseId3v2Header (uint32_t& tagSize)
{
    if (! stream->openedOk())
        return notOpen();

    uint8_t h[10];
    stream->setPosition (0);

    if (! readExactly (h, 10))
        return juce::Result::fail ("Failed to read ID3v2 header");

    // Bytes 6 to 9 are syncsafe: only their low 7 bits count. For example, 00 00 02 01 gives (2 <<
    // 7) | 1 = 257.
    if (std::memcmp (h, "ID3", 3) == 0)
        tagSize = ((uint32_t) (h[6] & 0x7F) << 21) | ((uint32_t) (h[7] & 0x7F) << 14)
                | ((uint32_t) (h[8] & 0x7F) << 7) | (uint32_t) (h[9] & 0x7F);
    else
        tagSize = 0;

    return juce::Result::ok();
}

// The offset adds the 10-byte header, and 10 more for a footer, to the body size. A body of 257
// gives 267, or 277 when a v2.4 tag has a footer.
juce::Result Mp3StreamParser::getAudioDataOffset (uint64_t& offset)
{
    uint32_t size = 0;
    auto result = parseId3v2Header (size);

    if (result.failed())
        return result;

    if (size == 0)
    {
        offset = 0;
        return result;
    }

    // An ID3v2.4 tag whose flags announce a footer carries 10 more bytes after its body.
    uint8_t versionAndFlags[3];
    // Byte 3 is the major version and byte 5 the flags, whose bit 0x10 announces the footer. A
    // failed read here counts as no footer rather than as an error.
    stream->setPosition (3);
    const bool hasFooter = readExactly (versionAndFlags, 3) && versionAndFlags[0] == 4
                           && (versionAndFlags[2] & 0x10) != 0;

    offset = (uint64_t) size + 10 + (hasFooter ? 10 : 0);
    return result;
}

juce::Result Mp3StreamParser::readId3v2Tag (juce::MemoryBlock& tag)
{
    uint64_t length = 0;
    auto result = getAudioDataOffset (length);

    if (result.failed())
        return result;

    if (length == 0)
    {
        tag.reset();
        return result;
    }

    // Checked before the cast to int below, so a tag that claims to run past the end of the file
    // fails instead of reading short.
    if (length > (uint64_t) stream->getTotalLength())
        return juce::Result::fail ("Failed to read ID3v2 tag");

    tag.setSize ((size_t) length);
    stream->setPosition (0);

    if (! readExactly (tag.getData(), (int) length))
        return juce::Result::fail ("Failed to read ID3v2 tag");

    return result;
}

juce::Result Mp3StreamParser::readId3v1Tag (juce::MemoryBlock& tag)
{
    if (! stream->openedOk())
        return notOpen();

    const auto total = stream->getTotalLength();

    // A file too short to hold an ID3v1 tag is not an error: the result is ok with an empty block.
    if (total < 128)
    {
        tag.reset();
        return juce::Result::ok();
    }

    char marker[3];
    stream->setPosition (total - 128);

    if (! readExactly (marker, 3))
        return juce::Result::fail ("Failed to read ID3v1 header");

    if (std::memcmp (marker, "TAG", 3) != 0)
    {
        tag.reset();
        return juce::Result::ok();
    }

    stream->setPosition (total - 128);
    tag.setSize (128);

    if (! readExactly (tag.getData(), 128))
        return juce::Result::fail ("Failed to read ID3v1 tag");

    return juce::Result::ok();
}

// Shared by three readers. It seeks to the audio offset, which it also hands back, reads 4 bytes
// and requires the 11 sync bits: 0xFF followed by a byte whose top three bits are set.
juce::Result Mp3StreamParser::readHeaderAtAudioOffset (uint64_t& offset, FrameHeader& header,
                                                       const char* shortReadMessage)
{
    auto result = getAudioDataOffset (offset);

    if (result.failed())
        return result;

    if (! stream->setPosition ((juce::int64) offset) || ! readExactly (header.data(), 4))
        return juce::Result::fail (shortReadMessage);

    if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0)
        return invalidSync();

    return result;
}

juce::Result Mp3StreamParser::readFirstFrameHeader (FrameHeader& header)
{
    uint64_t offset = 0;
    return readHeaderAtAudioOffset (offset, header, "Failed to read Xing frame header");
}

juce::Result Mp3StreamParser::readXingInfo (XingInfo& info)
{
    uint64_t offset = 0;
    FrameHeader h {};
    auto result = readHeaderAtAudioOffset (offset, h, "Failed to read frame header");

    if (result.failed())
        return result;

    // Bit 0x08 of byte 1 is set only for MPEG-1. Channel mode 3, the top bits of byte 3, is mono.
    // These two choose the side-info length (17 or 32 for MPEG-1, 9 or 17 otherwise) that sits
    // before the Xing identifier.
    const bool isMpeg1 = (h[1] & 0x08) != 0;
    const bool isMono = (h[3] & 0xC0) == 0xC0;
    const int sideInfo = isMpeg1 ? (isMono ? 17 : 32) : (isMono ? 9 : 17);
    // A cleared protection bit means a 16-bit CRC follows the 4 header bytes.
    const bool hasCrc = (h[1] & 0x01) == 0;

    // For example, an MPEG-1 stereo frame at offset 0 gives 0 + 4 + 32 = 36.
    auto position = (juce::int64) offset + 4 + sideInfo;
    uint8_t marker[4];

    if (! stream->setPosition (position) || ! readExactly (marker, 4))
        return juce::Result::fail ("Failed to read Xing marker");

    // Encoders disagree on whether a frame CRC moves the identifier: look behind the CRC as well.
    if (! isXingIdentifier (marker) && hasCrc)
    {
        uint8_t shifted[4];

        if (stream->setPosition (position + 2) && readExactly (shifted, 4) && isXingIdentifier (shifted))
        {
            position += 2;
            std::memcpy (marker, shifted, 4);
        }
    }

    // Without an identifier the result is still ok, and `info` is left as it was, so hasXingHeader
    // stays false.
    if (! isXingIdentifier (marker))
        return juce::Result::ok();

    info.hasXingHeader = true;
    info.xingHeaderOffset = position;

    uint8_t word[4];
    stream->setPosition (position + 4);

    if (! readExactly (word, 4))
        return juce::Result::fail ("Failed to read Xing flags");

    // Flag 0x01 adds a frame count, 0x02 a byte count, 0x04 a 100-byte table and 0x08 a quality
    // word. Only the frame count is kept; the others are skipped so that the stream ends up at the
    // encoder string.
    const auto flags = readBigEndian32 (word);

    if ((flags & 0x01) != 0 && readExactly (word, 4))
        info.frameCount = readBigEndian32 (word);

    if ((flags & 0x02) != 0)
        stream->skipNextBytes (4);

    if ((flags & 0x04) != 0)
        stream->skipNextBytes (100);

    if ((flags & 0x08) != 0)
        stream->skipNextBytes (4);

    // The LAME delay field is located relative to this position, the start of the 9-byte encoder
    // string.
    const auto lameTagStart = stream->getPosition();
    char encoder[9];

    if (! readExactly (encoder, 9))
        return juce::Result::fail ("Failed to read encoder string");

    info.encoderString.assign (encoder, 9);
    const auto nul = info.encoderString.find ('\0');

    if (nul != std::string::npos)
        info.encoderString.resize (nul);

    const auto startsWith = [&] (const char* prefix)
    {
        return info.encoderString.compare (0, std::strlen (prefix), prefix) == 0;
    };

    info.isLame = startsWith ("LAME");
    info.isFfmpeg = startsWith ("Lavc") || startsWith ("Lavf");

    if (info.isLame)
    {
        // The 3 bytes hold two 12-bit values. For example, 24 00 D0 gives a delay of 0x240 = 576
        // and padding of 0x0D0 = 208. A failed read leaves both values as they were and still
        // returns ok.
        info.lameDelayFieldOffset = lameTagStart + 21;
        uint8_t d[3];

        if (stream->setPosition (info.lameDelayFieldOffset) && readExactly (d, 3))
        {
            info.encoderDelay = (uint16_t) ((d[0] << 4) | (d[1] >> 4));
            info.encoderPadding = (uint16_t) (((d[1] & 0x0F) << 8) | d[2]);
        }
    }
    else
    {
        info.lameDelayFieldOffset = 0;
    }

    return juce::Result::ok();
}

juce::Result Mp3StreamParser::readFirstFrameBitrate (int& bitrateKbps)
{
    uint64_t offset = 0;
    FrameHeader h {};
    auto result = readHeaderAtAudioOffset (offset, h, "Failed to read frame header");

    if (result.failed())
        return result;

    // Both tables are indexed by the 4-bit bitrate index. Their zero entries, index 0 (free
    // format) and 15 (reserved), are rejected below before any lookup.
    static constexpr int mpeg1Layer3[16] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
    static constexpr int mpeg2Layer3[16] = { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0 };

    const bool versionBit = (h[1] & 0x08) != 0;
    const int layerBits = (h[1] >> 1) & 3;
    const int index = (h[2] >> 4) & 0x0F;

    if (index == 0 || index == 15)
        return juce::Result::fail ("Reserved or free-format bitrate index");

    if (layerBits != 1)
        return juce::Result::fail ("Unsupported MPEG version/layer combination");

    bitrateKbps = versionBit ? mpeg1Layer3[index] : mpeg2Layer3[index];
    return juce::Result::ok();
}

} // namespace sysctl
