/*
  ==============================================================================

   Mp3StreamParser.h
   Reads the structures at the two ends of an MP3 file that a rewrite has to
   keep: the ID3v2 tag, the ID3v1 tag, the first frame header, the Xing/Info
   header with the LAME tag behind it, and the first frame's bitrate.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <memory>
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
};

/**
    Reads (never writes) the tag and header structures of one MP3 file.

    The stream is opened by the constructor and kept open until the parser is
    destroyed, so destroy the parser before replacing or deleting its file.
    Every operation seeks to absolute positions, so they may be called in any
    order; each reports problems as a failed juce::Result.
*/
class Mp3StreamParser
{
public:
    using FrameHeader = std::array<uint8_t, 4>;

    explicit Mp3StreamParser (const juce::File& file);
    ~Mp3StreamParser();

    /** The 28-bit syncsafe size of a leading ID3v2 tag (header and footer not included), or 0. */
    juce::Result parseId3v2Header (uint32_t& tagSize);

    /** Where the audio data begins: 0 without an ID3v2 tag, else the whole tag's length. */
    juce::Result getAudioDataOffset (uint64_t& offset);

    /** The whole ID3v2 tag (header, body and a v2.4 footer), or an empty block. */
    juce::Result readId3v2Tag (juce::MemoryBlock& tag);

    /** The last 128 bytes when they are an ID3v1 tag, or an empty block. */
    juce::Result readId3v1Tag (juce::MemoryBlock& tag);

    /** The 4 bytes at the audio data offset, which must carry a frame sync. */
    juce::Result readFirstFrameHeader (FrameHeader& header);

    /** The Xing/Info header of the first frame and the LAME tag behind it. */
    juce::Result readXingInfo (XingInfo& info);

    /** The first frame's bitrate in kbit/s (Layer III only). */
    juce::Result readFirstFrameBitrate (int& bitrateKbps);

private:
    bool readExactly (void* dest, int numBytes);
    juce::Result readHeaderAtAudioOffset (uint64_t& offset, FrameHeader& header,
                                          const char* shortReadMessage);

    juce::File file;
    std::unique_ptr<juce::FileInputStream> stream;

    JUCE_DECLARE_NON_COPYABLE (Mp3StreamParser)
};

} // namespace sysctl
