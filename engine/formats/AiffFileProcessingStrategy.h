/*
  ==============================================================================

   AiffFileProcessingStrategy.h
   Rewrites the sample data of an AIFF file in place.

  ==============================================================================
*/

#pragma once

#include "engine/formats/IAudioFileProcessingStrategy.h"

#include <cstdint>

namespace sysctl
{

/** The format read from an AIFF file's COMM chunk (the defaults hold when there is none). */
struct AiffFormatInfo
{
    int bitDepth = 16;
    int numChannels = 2;
    uint32_t numSampleFrames = 0;   ///< read, not used: the frame count comes from the SSND size
    double sampleRate = 44100.0;
    uint32_t compressionType = 0;   ///< four-character code of an AIFF-C COMM chunk, 0 when absent
};

//==============================================================================
/**
    The strategy for ".aiff" and ".aif" tracks.

    Finds the COMM chunk for the format and the SSND chunk for the samples, reads the
    big-endian 16, 24 or 32-bit integer samples, applies the gain or the limiter and
    writes them back over the same bytes. Headers, all other chunks and the file's
    length stay as they were. AIFF-C files with compressed, little-endian or float
    samples, and SSND chunks with alignment bytes, are refused and left untouched.
*/
class AiffFileProcessingStrategy final : public IAudioFileProcessingStrategy
{
public:
    float process (const juce::File& workingFile,
                   float linearGain,
                   std::unique_ptr<LimiterProcessor> limiter) override;

    /** Decodes an 80-bit IEEE 754 extended value stored big-endian (the COMM sample rate). */
    static double decodeExtended (const uint8_t bytes[10]) noexcept;
};

} // namespace sysctl
