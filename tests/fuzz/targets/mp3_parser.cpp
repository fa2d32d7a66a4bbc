/*
  ==============================================================================

   mp3_parser.cpp
   Fuzz target: every operation of the MP3 stream parser on one file, as the
   MP3 rewriter and the fallback decoder call them. The input is the file.

   Besides surviving, each successful answer has to be one the file can back:
   tags lie inside the file and have the sizes they claim, the first frame is
   a frame header behind them, the audio span lies inside the file in order,
   a Xing header lies behind the frame header, a bitrate comes from the Layer
   III tables.

  ==============================================================================
*/

#include "engine/decoding/Mp3FrameHeader.h"
#include "engine/decoding/Mp3StreamParser.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto file = pwfuzz::writeScratchFile ("track.mp3", data, size);
    const auto fileSize = (uint64_t) size;
    sysctl::Mp3StreamParser parser (file);

    uint32_t tagSize = 0;
    parser.parseId3v2Header (tagSize);

    uint64_t audioOffset = 0;
    const bool haveOffset = parser.getAudioDataOffset (audioOffset).wasOk();

    juce::MemoryBlock id3v2;
    if (parser.readId3v2Tag (id3v2).wasOk())
    {
        pwfuzz::check (haveOffset, "an ID3v2 tag was read without an audio data offset");
        pwfuzz::check (id3v2.getSize() == audioOffset, "the ID3v2 tag's length is not the audio data offset");
        pwfuzz::check (id3v2.getSize() <= fileSize, "the ID3v2 tag is longer than the file");
        pwfuzz::check (id3v2.isEmpty() || std::memcmp (id3v2.getData(), data, id3v2.getSize()) == 0,
                       "the ID3v2 tag is not the file's first bytes");
    }

    juce::MemoryBlock id3v1;
    if (parser.readId3v1Tag (id3v1).wasOk())
        pwfuzz::check (id3v1.isEmpty() || (id3v1.getSize() == 128 && std::memcmp (id3v1.getData(), data + size - 128, 128) == 0
                                           && std::memcmp (data + size - 128, "TAG", 3) == 0),
                       "the ID3v1 tag is not the file's last 128 bytes starting with TAG");

    // The first frame is looked for from the audio data offset on; without one, the operations
    // that read it look at the offset itself.
    juce::int64 firstFrame = -1;
    if (parser.findFirstFrame (firstFrame).wasOk())
        pwfuzz::check (haveOffset && firstFrame >= (juce::int64) audioOffset && (uint64_t) firstFrame + 4 <= fileSize
                           && sysctl::Mp3FrameHeader::parse (data + firstFrame).has_value(),
                       "the first frame is not a frame header at or after the audio data offset");

    const auto headerAt = firstFrame >= 0 ? (uint64_t) firstFrame : audioOffset;

    sysctl::Mp3StreamParser::FrameHeader header {};
    if (parser.readFirstFrameHeader (header).wasOk())
        pwfuzz::check (headerAt + 4 <= fileSize && std::memcmp (header.data(), data + headerAt, 4) == 0
                           && header[0] == 0xFF && (header[1] & 0xE0) == 0xE0,
                       "the first frame header is not a frame sync where the first frame is");

    sysctl::Mp3StreamParser::AudioSpan span;
    if (parser.locateAudio (span).wasOk())
    {
        pwfuzz::check (span.firstFrame == firstFrame, "the audio does not begin at the first frame");
        pwfuzz::check (span.firstFrame <= span.audioEnd && span.audioEnd <= span.trailingStart
                           && (uint64_t) span.trailingStart <= fileSize && span.numFrames >= 0,
                       "the audio span does not lie inside the file in order");

        juce::MemoryBlock tags;
        juce::int64 otherBytes = -1;
        if (parser.readTagsBefore (span.firstFrame, tags, otherBytes).wasOk())
            pwfuzz::check ((juce::int64) tags.getSize() + otherBytes == span.firstFrame,
                           "the tags and other bytes in front of the audio do not add up to its start");
    }

    sysctl::XingInfo xing;
    if (parser.readXingInfo (xing).wasOk() && xing.hasXingHeader)
    {
        pwfuzz::check (xing.xingHeaderOffset >= (int64_t) audioOffset + 4 && (uint64_t) xing.xingHeaderOffset + 8 <= fileSize,
                       "the Xing header does not lie behind the frame header, inside the file");
        pwfuzz::check (xing.encoderString.size() <= 9, "the encoder string is longer than 9 bytes");
        pwfuzz::check (! (xing.isLame && xing.isFfmpeg), "an encoder is both LAME and FFmpeg");
        pwfuzz::check (xing.isLame || xing.lameDelayFieldOffset == 0, "a delay field offset without a LAME tag");
        pwfuzz::check (xing.encoderDelay < 4096 && xing.encoderPadding < 4096, "a delay or padding of more than 12 bits");
    }

    int bitrate = 0;
    if (parser.readFirstFrameBitrate (bitrate).wasOk())
        pwfuzz::check (bitrate >= 8 && bitrate <= 320, "a bitrate outside the Layer III tables");

    return 0;
}
