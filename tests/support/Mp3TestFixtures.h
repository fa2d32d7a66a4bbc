/*
  ==============================================================================

   Mp3TestFixtures.h
   MP3 fixtures made at test time with lame, ffmpeg and sox, plus a small
   independent frame walker used to check what a rewrite touched.

  ==============================================================================
*/

#pragma once

#include "tests/support/TestSupport.h"

#include <cstdint>
#include <vector>

namespace pwtest::mp3
{

/** A test signal: band-limited noise with a few clicks, quiet enough never to clip after +6 dB. */
juce::AudioBuffer<float> makeProgramme (double seconds, double sampleRate, int channels, float level = 0.1f);

/** Writes `source` as WAV and encodes it with lame and the given extra arguments. */
juce::File encodeWithLame (const TempDir& dir, const juce::String& name, const juce::AudioBuffer<float>& source,
                           double sampleRate, const juce::StringArray& lameArguments);

/** Encodes with ffmpeg's libmp3lame (CBR at the given bitrate). */
juce::File encodeWithFfmpeg (const TempDir& dir, const juce::String& name, const juce::AudioBuffer<float>& source,
                             double sampleRate, const juce::String& bitrate = "128k");

/** Decodes with mpg123 to 32-bit float samples (no gapless trimming, so lags are comparable). */
juce::AudioBuffer<float> decodeWithMpg123 (const juce::File& mp3, double* sampleRate = nullptr);

/** Decodes with "mpg123 --gapless", which honours the LAME tag's delay and padding. */
juce::AudioBuffer<float> decodeGaplessWithMpg123 (const juce::File& mp3);

/** Decodes with ffmpeg, which honours the LAME tag's delay and padding. */
juce::AudioBuffer<float> decodeWithFfmpeg (const juce::File& mp3, double* sampleRate = nullptr);

/** An ID3v2.3 tag of the given total length (header included) holding one TXXX frame. */
juce::MemoryBlock makeId3v2Tag (int totalLength);

/** A 128-byte ID3v1 tag. */
juce::MemoryBlock makeId3v1Tag (const char* title);

/** An APEv2 tag (artist, title, ReplayGain) with its footer, and its header when asked for. */
juce::MemoryBlock makeApeTag (bool withHeader);

/** A Lyrics3 v2 tag (its "LYRICSBEGIN" ... size ... "LYRICS200"). */
juce::MemoryBlock makeLyrics3Tag (const char* lyrics);

/** The stream with its first frame (lame's Info frame) made a VBRI header frame, as Fraunhofer's
    encoders write one: the same frame header, every side-information byte `sideInfoByte`, and at
    byte 36 the VBRI fields (version 1, the stream's size, `audioFrames` frames, no seek table). */
juce::MemoryBlock withVbriHeaderFrame (const juce::MemoryBlock& stream, int audioFrames, uint8_t sideInfoByte = 0);

/** Bytes with header-shaped runs that no following frame confirms, and no frame sync at their start. */
juce::MemoryBlock junkBytes (int length);

/** The given blocks, one after the other. */
juce::MemoryBlock join (const std::vector<juce::MemoryBlock>& parts);

/** A new file made of the given blocks, in order. */
juce::File concatenate (const juce::File& target, const std::vector<juce::MemoryBlock>& parts);

/** Where the frames of a file lie, found by following frame lengths from the first header. */
struct FrameSpan
{
    int64_t start = 0;
    int length = 0;
    int headerAndSideInfo = 0; // header, CRC and side information bytes
};

std::vector<FrameSpan> walkFrames (const juce::MemoryBlock& bytes, int64_t firstFrame);

/** The lag (in samples, positive when `b` is late) that best aligns `b` with `a`, searched in +-maxLag. */
int bestLag (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int maxLag, int length);

/** RMS of channel 0 over [start, start + length). */
double rms (const juce::AudioBuffer<float>& buffer, int start, int length);

} // namespace pwtest::mp3
