/*
  ==============================================================================

   WavFileProcessingStrategy.h
   Rewrites the sample data of a RIFF or RIFX WAVE file in place.

  ==============================================================================
*/

#pragma once

#include "engine/formats/IAudioFileProcessingStrategy.h"

#include <cstdint>
#include <ios>

namespace sysctl
{

/** The format of a WAVE file as far as rewriting its samples needs it.
    Every field is 0 when parsing failed.
*/
struct WavFormatInfo
{
    uint16_t audioFormat = 0;    ///< 1 integer PCM, 3 IEEE float, 0xFFFE an unrecognised extensible sub-format
    uint16_t numChannels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;  ///< the container width; bytes per sample = bitsPerSample / 8
    uint32_t dataSize = 0;       ///< size of the data chunk as its header states it
    std::streamoff dataOffset = 0; ///< file offset of the data chunk's contents, 0 when none
    int bigEndian = 0;           ///< 1 for RIFX, 0 for RIFF
};

//==============================================================================
/**
    The strategy for ".wav" tracks.

    Parses the RIFF (little-endian) or RIFX (big-endian) chunk structure itself, reads
    the data chunk (16, 24 or 32-bit integer, or 32-bit float samples, also inside
    WAVE_FORMAT_EXTENSIBLE), applies the gain or the limiter and writes the samples back
    over the same bytes. Every other byte of the file stays as it was, and so does the
    file's length. Files it cannot rewrite safely are refused with an exception and left
    untouched.
*/
class WavFileProcessingStrategy final : public IAudioFileProcessingStrategy
{
public:
    float process (const juce::File& workingFile,
                   float linearGain,
                   std::unique_ptr<LimiterProcessor> limiter) override;
};

} // namespace sysctl
