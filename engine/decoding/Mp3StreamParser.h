/*
  ==============================================================================

   Mp3StreamParser.h
   Reads the structures at the two ends of an MP3 file that a rewrite has to
   keep: the ID3v2 tag, the ID3v1 tag, where the audio frames begin and end,
   the first frame header, the Xing/Info header with the LAME tag behind it,
   and the first frame's bitrate.

  ==============================================================================
*/

#pragma once

#include "engine/tags/Id3v2Tag.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sysctl
{

/** What readXingInfo() finds in the first frame; a fresh record is all zero, false or empty. */
struct XingInfo
{
    bool hasXingHeader = false;
    int64_t xingHeaderOffset = 0;       // file position of the "Xing"/"Info" identifier
    std::string encoderString;          // the 9 bytes after the Xing fields, cut at the first NUL
    bool isLame = false;                // encoderString begins with "LAME"
    bool isFfmpeg = false;              // encoderString begins with "Lavc" or "Lavf"
    uint32_t frameCount = 0;
    uint16_t encoderDelay = 0;          // samples (12 bits used)
    uint16_t encoderPadding = 0;        // samples (12 bits used)
    int64_t lameDelayFieldOffset = 0;   // file position of the 3 delay/padding bytes, 0 when not LAME
    bool hasVbriHeader = false;         // no Xing header, but a VBRI header (its frame count in frameCount)
};

/**
    Reads (never writes) the tag and header structures of one MP3 file.

    The stream is opened by the constructor and kept open until the parser is
    destroyed, so destroy the parser before replacing or deleting its file.
    Every operation seeks to absolute positions, so they may be called in any
    order; each reports problems as a failed juce::Result.

    The first frame is looked for from the end of a leading ID3v2 tag on
    (findFirstFrame), so junk, zero bytes or a second ID3v2 tag in front of the
    audio do not hide it; without a frame the operations that read it look at
    the end of the ID3v2 tag.
*/
class Mp3StreamParser
{
public:
    using FrameHeader = std::array<uint8_t, 4>;

    /** Where the audio frames of a file lie (file positions). */
    struct AudioSpan
    {
        juce::int64 firstFrame = 0;     // everything before it is not audio
        juce::int64 audioEnd = 0;       // just behind the last whole frame of the stream
        juce::int64 trailingStart = 0;  // where the data behind the audio begins: audioEnd, or
                                        // behind a last frame that the file cuts short
        int numFrames = 0;              // whole frames from firstFrame to audioEnd
    };

    explicit Mp3StreamParser (const juce::File& file);
    ~Mp3StreamParser();

    /** The size field of a leading ID3v2 tag (header and footer not included; top bits of the
        size bytes masked), or 0. */
    juce::Result parseId3v2Header (uint32_t& tagSize);

    /** Where the audio data begins: 0 without an ID3v2 tag (or with one of size 0), else the
        whole length of the leading tag and of the tags stacked behind it (Id3v2Tag::lengthAt).
        A leading tag that runs past the end of the file counts as long as it claims. */
    juce::Result getAudioDataOffset (uint64_t& offset);

    /** The whole ID3v2 tag (header, body and a v2.4 footer) and any stacked behind it, or an
        empty block. */
    juce::Result readId3v2Tag (juce::MemoryBlock& tag);

    /** The last 128 bytes when they are an ID3v1 tag, or an empty block. */
    juce::Result readId3v1Tag (juce::MemoryBlock& tag);

    /** The 4 bytes at the audio data offset, which must carry a frame sync. */
    juce::Result readFirstFrameHeader (FrameHeader& header);

    /** The Xing/Info header of the first frame and the LAME tag behind it; without one, a VBRI
        header there (XingInfo::hasVbriHeader). */
    juce::Result readXingInfo (XingInfo& info);

    /** The first frame's bitrate in kbit/s (Layer III only). */
    juce::Result readFirstFrameBitrate (int& bitrateKbps);

    /** The position of the first audio frame at or after the audio data offset
        (see the static findFirstFrame); fails with "No audio frames found" when there is none. */
    juce::Result findFirstFrame (juce::int64& position);

    /** Where the audio begins and ends. The stream is followed frame by frame from its first
        frame; trailing tags (ID3v1, APEv1/v2 with or without a header, Lyrics3 v2) are taken off
        the end first, so a frame walk never reads into them. What lies between the last frame
        and those tags is data behind the audio as well, unless it holds frames again.

        Fails with "No audio frames found", or with "Audio frames follow other data at byte <n>"
        when the stream is interrupted by something that is neither a frame nor a trailing tag
        (a tag in the middle of the file, damage, two files joined): such data cannot be told
        apart from the audio around it.
    */
    juce::Result locateAudio (AudioSpan& span);

    /** Every ID3v2 tag in front of `end` (the first frame), whole and in order: the leading tag
        and any stacked behind it. `otherBytes` counts the bytes before `end` that belong to no
        tag (junk, padding outside a tag). */
    juce::Result readTagsBefore (juce::int64 end, juce::MemoryBlock& tags, juce::int64& otherBytes);

    /** The bytes [start, end) of the file. */
    juce::Result readBytes (juce::int64 start, juce::int64 end, juce::MemoryBlock& bytes);

    //==============================================================================
    /** The first MPEG audio frame at or after searchFrom: a Layer II or III header (any
        version) that the next frame of the same stream confirms, or that ends exactly at the
        end of the data or at a trailing tag ("TAG", "APETAGEX"). An ID3v2 tag met on the way
        is stepped over whole, so that nothing inside it is taken for audio.
        Returns -1 when there is none. The stream's position is left anywhere.
    */
    static juce::int64 findFirstFrame (juce::InputStream& stream, juce::int64 searchFrom);

    /** The length of the frame at `position` when it is a VBRI header frame: a frame header
        with "VBRI" at byte 36 of the frame (Mp3FrameHeader::vbriHeaderOffset), as Fraunhofer's
        encoders write in front of the audio. Like a Xing/Info frame it holds no audio; it tells
        no encoder delay or padding. 0 when there is no such frame. The stream's position is
        left anywhere.
    */
    static juce::int64 vbriFrameLengthAt (juce::InputStream& stream, juce::int64 position);

private:
    bool readExactly (void* dest, int numBytes);
    juce::Result readLeadingTagHeader (std::optional<Id3v2Tag>& tag);
    juce::Result readFirstHeader (uint64_t& offset, FrameHeader& header, const char* shortReadMessage);

    juce::File file;
    std::unique_ptr<juce::FileInputStream> stream;

    JUCE_DECLARE_NON_COPYABLE (Mp3StreamParser)
};

} // namespace sysctl
