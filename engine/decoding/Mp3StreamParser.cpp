/*
  ==============================================================================

   Mp3StreamParser.cpp

  ==============================================================================
*/

#include "engine/decoding/Mp3StreamParser.h"
#include "engine/decoding/Mp3FrameHeader.h"
#include "engine/tags/Id3v2Tag.h"

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace sysctl
{

namespace
{
    // The Xing fields and the VBRI frame count are stored big-endian.
    uint32_t readBigEndian32 (const uint8_t* b) noexcept
    {
        return ((uint32_t) b[0] << 24) | ((uint32_t) b[1] << 16) | ((uint32_t) b[2] << 8) | (uint32_t) b[3];
    }

    bool isXingIdentifier (const uint8_t* b) noexcept
    {
        return std::memcmp (b, "Xing", 4) == 0 || std::memcmp (b, "Info", 4) == 0;
    }

    // The APE footer's size and flags are stored little-endian.
    uint32_t readLittleEndian32 (const uint8_t* b) noexcept
    {
        return ((uint32_t) b[3] << 24) | ((uint32_t) b[2] << 16) | ((uint32_t) b[1] << 8) | (uint32_t) b[0];
    }

    juce::Result notOpen() { return juce::Result::fail ("Stream not open"); }
    juce::Result invalidSync() { return juce::Result::fail ("Invalid MP3 frame sync"); }
    juce::Result noAudioFrames() { return juce::Result::fail ("No audio frames found"); }

    //==============================================================================
    /** Random access to a stream through one buffer that is refilled from the position asked
        for whenever the bytes asked for are not in it; a forward scan reads each byte once. */
    class ByteWindow
    {
    public:
        // A negative total length becomes 0, so every at() call on such a stream returns nullptr.
        explicit ByteWindow (juce::InputStream& s) : stream (s), size (juce::jmax ((juce::int64) 0, s.getTotalLength())) {}

        juce::int64 getSize() const noexcept { return size; }

        /** The n bytes at pos, or nullptr when the data does not hold all of them. */
        const uint8_t* at (juce::int64 pos, int n)
        {
            // A request larger than the buffer, or one that runs past the data, fails before any
            // seek or read is done.
            if (pos < 0 || n > capacity || pos + n > size)
                return nullptr;

            // The window refills only when the requested range is not wholly inside it. Because
            // each refill starts at the requested position, a forward scan keeps moving the window
            // ahead.
            if (pos < start || pos + n > start + fill)
            {
                start = pos;
                // fill is cleared before the seek so that a failed seek leaves an empty window.
                // Otherwise the old bytes would be served as if they came from the new start.
                fill = 0;

                if (! stream.setPosition (pos))
                    return nullptr;

                // The read asks for a full buffer or the rest of the data, whichever is smaller. A
                // negative read result counts as 0.
                fill = juce::jmax (0, stream.read (buffer.data(), (int) juce::jmin ((juce::int64) capacity, size - pos)));

                // After a short read, fill still holds the bytes that did arrive, so later
                // requests that fit inside them succeed.
                if (fill < n)
                    return nullptr;
            }

            // The returned pointer stays valid only until a later call refills the buffer.
            return buffer.data() + (pos - start);
        }

        bool holds (juce::int64 pos, const char* text)
        {
            // The text is compared without its terminating NUL.
            const auto n = (int) std::strlen (text);
            const auto* b = at (pos, n);
            return b != nullptr && std::memcmp (b, text, (size_t) n) == 0;
        }

        /** The frame header at pos, if there is one. */
        std::optional<Mp3FrameHeader> headerAt (juce::int64 pos)
        {
            const auto* b = at (pos, 4);
            return b != nullptr ? Mp3FrameHeader::parse (b) : std::nullopt;
        }

    private:
        static constexpr int capacity = 1 << 16;   // well above the longest frame (2881 bytes)

        juce::InputStream& stream;
        juce::int64 size;
        // start is the file position of buffer[0], and fill is how many bytes from there are
        // valid.
        std::vector<uint8_t> buffer = std::vector<uint8_t> ((size_t) capacity);
        juce::int64 start = 0;
        int fill = 0;
    };

    /** The length of the ID3v2 tags (one, or several stacked) that start at pos and end at or
        before `end`, or 0. */
    juce::int64 id3v2LengthAt (ByteWindow& window, juce::int64 pos, juce::int64 end)
    {
        // This adapts the window to the byte-source callback that Id3v2Tag::lengthAt takes; each
        // callback asks only for the header bytes at a position.
        return Id3v2Tag::lengthAt ([&window] (juce::int64 p) { return window.at (p, Id3v2Tag::headerSize); }, pos, end);
    }

    bool isTrailingTagAt (ByteWindow& window, juce::int64 pos)
    {
        return window.holds (pos, "TAG") || window.holds (pos, "APETAGEX");
    }

    juce::int64 findFirstFrameIn (ByteWindow& window, juce::int64 searchFrom, juce::int64 end)
    {
        // searchFrom is clamped into [0, end], and a candidate needs 4 bytes for its header.
        for (auto p = juce::jlimit ((juce::int64) 0, end, searchFrom); p + 4 <= end;)
        {
            // The tag's length is measured against the whole file rather than against end, so a
            // tag that starts before end is skipped whole.
            if (const auto tagLength = id3v2LengthAt (window, p, window.getSize()); tagLength > 0)
            {
                p += tagLength;
                continue;
            }

            const auto header = window.headerAt (p);

            if (header && header->layer != 1)
            {
                const auto next = p + header->frameLength;

                // A single frame is accepted when it ends exactly at the end of the file or at an
                // ID3v1 or APE marker.
                if (next == window.getSize() || isTrailingTagAt (window, next))
                    return p;

                // Otherwise the frame is accepted only when the header right behind it parses and
                // has the same version, layer and sample rate.
                if (const auto following = window.headerAt (next); following && following->sameStreamAs (*header))
                    return p;
            }

            // An unconfirmed candidate moves the scan on by one byte, so a frame that starts
            // inside a false candidate is still found.
            ++p;
        }

        return -1;
    }

    /** Where the tags at the end of the file begin (the file's size when there are none); never
        before `floor`. ID3v1 is the very last; APE tags and Lyrics3 v2 tags come before it in
        any order. */
    juce::int64 findTrailingTags (ByteWindow& window, juce::int64 floor)
    {
        // Tags are peeled off from the back. end keeps moving towards floor and never goes below
        // it.
        auto end = window.getSize();

        if (end - 128 >= floor && window.holds (end - 128, "TAG"))
            end -= 128;

        // Each pass removes one APE tag or one Lyrics3 v2 tag, then tries again. The loop returns
        // as soon as neither is found at end.
        for (;;)
        {
            if (end - 32 >= floor && window.holds (end - 32, "APETAGEX"))
            {
                // The footer's size counts the items and the footer; a header, when flagged and
                // there, comes on top.
                const auto* footer = window.at (end - 32, 32);
                // The size is read from footer byte 12 and the flags from byte 20. For example, a
                // size of 100 with the header flag set and a header present moves end back by 100
                // + 32 = 132 bytes.
                const auto size = (juce::int64) readLittleEndian32 (footer + 12);
                const bool flagsHeader = (readLittleEndian32 (footer + 20) & 0x80000000u) != 0;
                auto start = end - size;

                if (flagsHeader && start - 32 >= floor && window.holds (start - 32, "APETAGEX"))
                    start -= 32;

                // Requiring size >= 32 makes each pass move end back by at least the footer's
                // length. A size of 0 would leave end unchanged and loop forever.
                if (size >= 32 && start >= floor)
                {
                    end = start;
                    continue;
                }
            }

            // A Lyrics3 v2 tag ends in six ASCII digits followed by "LYRICS200", which makes 15
            // bytes; the digits give the length of what comes before them.
            if (end - 15 >= floor && window.holds (end - 9, "LYRICS200"))
            {
                const auto* digits = window.at (end - 15, 6);
                juce::int64 size = 0;
                bool numeric = true;

                // The size is built even from non-digit bytes, but it is used only when all six
                // bytes are digits. For example, "000123" gives 123, and the tag is then expected
                // to start at end - 138.
                for (int i = 0; i < 6; ++i)
                {
                    numeric = numeric && digits[i] >= '0' && digits[i] <= '9';
                    size = size * 10 + (digits[i] - '0');
                }

                const auto start = end - 15 - size;

                // The tag is removed only when "LYRICSBEGIN" sits where the size says the tag
                // starts.
                if (numeric && start >= floor && window.holds (start, "LYRICSBEGIN"))
                {
                    end = start;
                    continue;
                }
            }

            return end;
        }
    }
}

juce::int64 Mp3StreamParser::findFirstFrame (juce::InputStream& in, juce::int64 searchFrom)
{
    // This window is local to the call, so the scan covers the whole stream, and whatever position
    // the stream had is lost.
    ByteWindow window (in);
    return findFirstFrameIn (window, searchFrom, window.getSize());
}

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

juce::Result Mp3StreamParser::readLeadingTagHeader (std::optional<Id3v2Tag>& tag)
{
    if (! stream->openedOk())
        return notOpen();

    uint8_t h[Id3v2Tag::headerSize];
    // The tag header is always read from the start of the file, whatever earlier calls left the
    // stream at.
    stream->setPosition (0);

    if (! readExactly (h, Id3v2Tag::headerSize))
        return juce::Result::fail ("Failed to read ID3v2 header");

    // Bytes that do not parse as a tag still give an ok result, with tag left empty.
    tag = Id3v2Tag::parse (h);
    return juce::Result::ok();
}

juce::Result Mp3StreamParser::parseId3v2Header (uint32_t& tagSize)
{
    std::optional<Id3v2Tag> tag;
    auto result = readLeadingTagHeader (tag);

    if (result.wasOk())
        tagSize = tag ? tag->size : 0;

    return result;
}

juce::Result Mp3StreamParser::getAudioDataOffset (uint64_t& offset)
{
    std::optional<Id3v2Tag> leading;
    auto result = readLeadingTagHeader (leading);

    if (result.failed())
        return result;

    // No leading tag, or one with a size of 0, means the audio offset is 0 and the search for
    // stacked tags is skipped.
    if (! leading || leading->size == 0)
    {
        offset = 0;
        return result;
    }

    // The leading tag and any stacked behind it. A leading tag that claims more bytes than the
    // file has still ends where it says, so that reading it fails.
    const auto tags = Id3v2Tag::lengthAt (*stream, 0);
    // When lengthAt returns 0, the leading tag's own claimed length is used instead.
    offset = (uint64_t) (tags > 0 ? tags : leading->length());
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

    // A tag that claims more bytes than the file holds fails here, rather than producing a short
    // block.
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

    // A file shorter than 128 bytes cannot hold an ID3v1 tag, so the result is an empty block and
    // ok.
    if (total < 128)
    {
        tag.reset();
        return juce::Result::ok();
    }

    char marker[3];
    stream->setPosition (total - 128);

    // Only the 3-byte marker is read first; the full 128 bytes are read only when the marker
    // matches.
    if (! readExactly (marker, 3))
        return juce::Result::fail ("Failed to read ID3v1 header");

    if (std::memcmp (marker, "TAG", 3) != 0)
    {
        tag.reset();
        return juce::Result::ok();
    }

    // The stream is moved back because reading the marker advanced it by 3 bytes.
    stream->setPosition (total - 128);
    tag.setSize (128);

    if (! readExactly (tag.getData(), 128))
        return juce::Result::fail ("Failed to read ID3v1 tag");

    return juce::Result::ok();
}

juce::Result Mp3StreamParser::readFirstHeader (uint64_t& offset, FrameHeader& header, const char* shortReadMessage)
{
    // offset starts at the end of the leading tags. It moves to the first confirmed frame when
    // there is one; otherwise it stays there, and the sync check below may then fail.
    auto result = getAudioDataOffset (offset);

    if (result.failed())
        return result;

    if (const auto first = findFirstFrame (*stream, (juce::int64) offset); first >= 0)
        offset = (uint64_t) first;

    if (! stream->setPosition ((juce::int64) offset) || ! readExactly (header.data(), 4))
        return juce::Result::fail (shortReadMessage);

    if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0)
        return invalidSync();

    return result;
}

juce::Result Mp3StreamParser::readFirstFrameHeader (FrameHeader& header)
{
    uint64_t offset = 0;
    return readFirstHeader (offset, header, "Failed to read Xing frame header");
}

juce::Result Mp3StreamParser::readXingInfo (XingInfo& info)
{
    uint64_t offset = 0;
    FrameHeader h {};
    auto result = readFirstHeader (offset, h, "Failed to read frame header");

    if (result.failed())
        return result;

    // Version bit 3 is set only for MPEG-1. MPEG-2 and MPEG-2.5 both have it clear and share the
    // smaller side-info sizes, as in Mp3FrameHeader::sideInfoLength().
    const bool isMpeg1 = (h[1] & 0x08) != 0;
    const bool isMono = (h[3] & 0xC0) == 0xC0;
    const int sideInfo = isMpeg1 ? (isMono ? 17 : 32) : (isMono ? 9 : 17);
    const bool hasCrc = (h[1] & 0x01) == 0;

    // The identifier follows the 4-byte header and the side info. For example, a stereo MPEG-1
    // frame at offset 0 has it at byte 36, and a mono one at byte 21.
    auto position = (juce::int64) offset + 4 + sideInfo;
    uint8_t marker[4];

    if (! stream->setPosition (position) || ! readExactly (marker, 4))
        return juce::Result::fail ("Failed to read Xing marker");

    // Encoders disagree on whether a frame CRC moves the identifier: look behind the CRC as well.
    if (! isXingIdentifier (marker) && hasCrc)
    {
        uint8_t shifted[4];

        // The second look is 2 bytes further on, past the CRC.
        if (stream->setPosition (position + 2) && readExactly (shifted, 4) && isXingIdentifier (shifted))
        {
            position += 2;
            std::memcpy (marker, shifted, 4);
        }
    }

    if (! isXingIdentifier (marker))
    {
        // A VBRI frame is only recognised as such when it is long enough to hold its identifier;
        // anything else leaves info unchanged.
        if (vbriFrameLengthAt (*stream, (juce::int64) offset) > 0)
        {
            uint8_t frames[4];
            info.hasVbriHeader = true;

            // Behind the identifier: version, delay and quality (2 bytes each), byte count, frame count.
            if (stream->setPosition ((juce::int64) offset + Mp3FrameHeader::vbriHeaderOffset + 14) && readExactly (frames, 4))
                info.frameCount = readBigEndian32 (frames);
        }

        // A first frame with neither header still counts as success; the caller tells the cases
        // apart by hasXingHeader and hasVbriHeader.
        return juce::Result::ok();
    }

    info.hasXingHeader = true;
    info.xingHeaderOffset = position;

    uint8_t word[4];
    stream->setPosition (position + 4);

    if (! readExactly (word, 4))
        return juce::Result::fail ("Failed to read Xing flags");

    // Each flag that is set adds a field, in this order: frame count (4 bytes), byte count (4), a
    // 100-byte table, quality (4). Skipping every field that is present puts the stream at the
    // LAME tag.
    const auto flags = readBigEndian32 (word);

    if ((flags & 0x01) != 0 && readExactly (word, 4))
        info.frameCount = readBigEndian32 (word);

    if ((flags & 0x02) != 0)
        stream->skipNextBytes (4);

    if ((flags & 0x04) != 0)
        stream->skipNextBytes (100);

    if ((flags & 0x08) != 0)
        stream->skipNextBytes (4);

    const auto lameTagStart = stream->getPosition();
    char encoder[9];

    if (! readExactly (encoder, 9))
        return juce::Result::fail ("Failed to read encoder string");

    info.encoderString.assign (encoder, 9);
    // The 9 bytes are cut at the first NUL, so a shorter, zero-filled name compares correctly.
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
        // The delay and padding field lies 21 bytes past the start of the encoder string.
        info.lameDelayFieldOffset = lameTagStart + 21;
        uint8_t d[3];

        if (stream->setPosition (info.lameDelayFieldOffset) && readExactly (d, 3))
        {
            // The 3 bytes hold two 12-bit values. For example, 0x24 0x00 0x51 gives a delay of
            // 0x240 (576) and padding of 0x051 (81).
            info.encoderDelay = (uint16_t) ((d[0] << 4) | (d[1] >> 4));
            info.encoderPadding = (uint16_t) (((d[1] & 0x0F) << 8) | d[2]);
        }
    }
    else
    {
        // The offset is reset so that a reused record shows 0 when the tag is not LAME, as
        // XingInfo documents.
        info.lameDelayFieldOffset = 0;
    }

    return juce::Result::ok();
}

juce::int64 Mp3StreamParser::vbriFrameLengthAt (juce::InputStream& in, juce::int64 position)
{
    uint8_t header[4], identifier[4];

    if (! in.setPosition (position) || in.read (header, 4) != 4)
        return 0;

    const auto frame = Mp3FrameHeader::parse (header);

    const auto identifierAt = position + Mp3FrameHeader::vbriHeaderOffset;

    // The frame must be long enough to hold the 4 identifier bytes at offset 36. A header that
    // does not parse also returns 0.
    if (! frame || frame->frameLength < Mp3FrameHeader::vbriHeaderOffset + 4 || ! in.setPosition (identifierAt)
        || in.read (identifier, 4) != 4 || std::memcmp (identifier, "VBRI", 4) != 0)
        return 0;

    return frame->frameLength;
}

juce::Result Mp3StreamParser::readFirstFrameBitrate (int& bitrateKbps)
{
    uint64_t offset = 0;
    FrameHeader h {};
    auto result = readFirstHeader (offset, h, "Failed to read frame header");

    if (result.failed())
        return result;

    // These are the Layer III rows of the bitrate tables. MPEG-2 and MPEG-2.5 share the second
    // one.
    static constexpr int mpeg1Layer3[16] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
    static constexpr int mpeg2Layer3[16] = { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0 };

    const bool versionBit = (h[1] & 0x08) != 0;
    const int layerBits = (h[1] >> 1) & 3;
    const int index = (h[2] >> 4) & 0x0F;

    if (index == 0 || index == 15)
        return juce::Result::fail ("Reserved or free-format bitrate index");

    // Layer bits 1 mean Layer III; any other layer fails here, after the index check.
    if (layerBits != 1)
        return juce::Result::fail ("Unsupported MPEG version/layer combination");

    bitrateKbps = versionBit ? mpeg1Layer3[index] : mpeg2Layer3[index];
    return juce::Result::ok();
}

juce::Result Mp3StreamParser::findFirstFrame (juce::int64& position)
{
    uint64_t offset = 0;
    auto result = getAudioDataOffset (offset);

    if (result.failed())
        return result;

    position = findFirstFrame (*stream, (juce::int64) offset);
    // When the scan returns -1, position is left at -1 and the call fails.
    return position >= 0 ? result : noAudioFrames();
}

juce::Result Mp3StreamParser::locateAudio (AudioSpan& span)
{
    juce::int64 first = 0;
    auto result = findFirstFrame (first);

    if (result.failed())
        return result;

    ByteWindow window (*stream);
    // Trailing tags are searched for only behind the first frame, so a tag cannot be placed inside
    // the leading area.
    const auto tagsStart = findTrailingTags (window, first);
    const auto firstHeader = window.headerAt (first);

    // Follow the stream frame by frame up to the trailing tags.
    auto pos = first;
    int frames = 0;

    // The walk stops at bytes that are not a header, at a header from another stream, or at a
    // frame that would cross into the trailing tags.
    while (const auto header = window.headerAt (pos))
    {
        if (! header->sameStreamAs (*firstHeader) || pos + header->frameLength > tagsStart)
            break;

        pos += header->frameLength;
        ++frames;
    }

    span.firstFrame = first;
    span.audioEnd = pos;
    // The data behind the audio starts at audioEnd unless the last frame turns out to be cut
    // short.
    span.trailingStart = pos;
    span.numFrames = frames;

    // A last frame that the end of the file (or the first trailing tag) cuts short is audio
    // that no decoder plays, not data to keep.
    if (const auto cut = window.headerAt (pos); cut && cut->sameStreamAs (*firstHeader) && pos < tagsStart)
    {
        // Both the cut frame and anything between it and the tags are moved into the trailing
        // data.
        span.trailingStart = tagsStart;
        return result;
    }

    // Frames found again between the end of the walk and the trailing tags mean the stream was
    // interrupted.
    if (const auto more = findFirstFrameIn (window, pos, tagsStart); more >= 0)
        return juce::Result::fail ("Audio frames follow other data at byte " + juce::String (pos));

    return result;
}

juce::Result Mp3StreamParser::readTagsBefore (juce::int64 end, juce::MemoryBlock& tags, juce::int64& otherBytes)
{
    if (! stream->openedOk())
        return notOpen();

    ByteWindow window (*stream);
    // end is clamped into [0, file size], so a bad argument cannot walk past the data.
    end = juce::jlimit ((juce::int64) 0, window.getSize(), end);
    tags.reset();
    otherBytes = 0;

    for (juce::int64 p = 0; p < end;)
    {
        // Passing end means a tag counts only when it ends at or before end. A tag that crosses
        // end is counted byte by byte as other data.
        const auto length = id3v2LengthAt (window, p, end);

        if (length == 0)
        {
            ++otherBytes;
            ++p;
            continue;
        }

        juce::MemoryBlock tag;

        // readBytes moves the stream, but the window seeks again before every refill, so the walk
        // is not disturbed.
        if (const auto result = readBytes (p, p + length, tag); result.failed())
            return result;

        tags.append (tag.getData(), tag.getSize());
        p += length;
    }

    return juce::Result::ok();
}

juce::Result Mp3StreamParser::readBytes (juce::int64 start, juce::int64 end, juce::MemoryBlock& bytes)
{
    if (! stream->openedOk())
        return notOpen();

    // The range must lie inside the file and fit in an int, because readExactly takes an int
    // count.
    if (start < 0 || end < start || end > stream->getTotalLength() || end - start > std::numeric_limits<int>::max())
        return juce::Result::fail ("Failed to read bytes " + juce::String (start) + " to " + juce::String (end));

    bytes.setSize ((size_t) (end - start));

    // An empty range skips the seek and read and gives an empty block with an ok result.
    if (end > start && (! stream->setPosition (start) || ! readExactly (bytes.getData(), (int) (end - start))))
        return juce::Result::fail ("Failed to read bytes " + juce::String (start) + " to " + juce::String (end));

    return juce::Result::ok();
}

} // namespace sysctl
