/*
  ==============================================================================

   Mp3InfoFrame.h
   The Xing "Info" frame with a LAME tag that tells decoders the encoder delay
   and padding of a constant-bitrate MP3 stream.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace sysctl
{

/**
    Makes the first frame that lame writes in front of a CBR stream, for a stream that
    came without one.

    lame leaves its tag out when the stream's frames are too small to hold it (32 kbit/s
    mono at 22.05 kHz, for instance). Decoders then know nothing of the encoder delay and
    padding and play both as audio: the track starts late and ends long. This frame carries
    them, with the frame count and byte count of the stream, a linear seek table and the
    checksums of the LAME tag (CRC-16/ARC of the audio frames, and of the tag's frame up to
    the checksum).

    The frame has the stream's version, sample rate, channel mode and flags, no CRC, and the
    smallest bitrate index whose frame holds the tag. Decoders read a Xing frame as a header,
    never as audio, whatever its bitrate.
*/
struct Mp3InfoFrame
{
    /** Encoder string of the tag: decoders take the delay and padding only from a tag whose
        string begins with "LAME" (or FFmpeg's "Lavc"/"Lavf"), and the stream is lame's. */
    static constexpr const char* encoderString = "LAME3.100";

    /** The frame for `numFrames` Layer III frames in `frames` (`size` bytes, starting with a
        frame header), or an empty block when the first header is no Layer III header or the
        delay or the padding does not fit the tag's 12 bits.
    */
    static juce::MemoryBlock make (const uint8_t* frames, size_t size, int numFrames,
                                   int encoderDelay, int encoderPadding);

    /** The same frame for a stream of `size` bytes that is not in memory: `firstHeader` is its
        first frame header (4 bytes) and `framesCrc` the CRC-16/ARC of all its bytes.
    */
    static juce::MemoryBlock make (const uint8_t* firstHeader, size_t size, uint16_t framesCrc, int numFrames,
                                   int encoderDelay, int encoderPadding);

    /** Bytes from the frame's start to the "Info" identifier, and the identifier's fields
        before the LAME tag (identifier, flags, frame count, byte count, seek table, quality). */
    static constexpr int infoFieldsLength = 4 + 4 + 4 + 4 + 100 + 4;

    /** Length of the LAME tag. */
    static constexpr int lameTagLength = 36;
};

} // namespace sysctl
