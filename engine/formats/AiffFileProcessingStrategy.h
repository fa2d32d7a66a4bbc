/*
  ==============================================================================

   AiffFileProcessingStrategy.h
   Rewrites the sample data of an AIFF file in place.

  ==============================================================================
*/

#pragma once

#include "engine/formats/IAudioFileProcessingStrategy.h"
#include "engine/formats/RewriteRefusal.h"

#include <cstdint>
#include <optional>

namespace sysctl
{

//==============================================================================
/**
    The strategy for ".aiff" and ".aif" tracks.

    Takes the format from the COMM chunk and the samples from the SSND chunk, both found by
    PcmLayout (the reading the audio reader measures the track by), reads the big-endian
    16, 24 or 32-bit integer samples a block at a time, applies the gain or the limiter and
    writes them back over the same bytes (the limiter's into a new file that then replaces
    the working copy, as the WAV strategy does). Headers, all other chunks and the file's
    length stay as they were.
    AIFF-C files with compressed, little-endian or float samples, SSND chunks with
    alignment bytes, and headers that the reader would refuse (no COMM chunk or more than
    one, an impossible rate) are refused and left untouched.
*/
class AiffFileProcessingStrategy final : public IAudioFileProcessingStrategy
{
public:
    float process (const juce::File& workingFile,
                   float linearGain,
                   std::unique_ptr<LimiterProcessor> limiter) override;

    /** Why process() would refuse the file, from the same reading of its header; nothing
        when it would rewrite it. Reads the header only, logs nothing. A refused file is
        thrown out of process() as RewriteRefusedException with this refusal.
    */
    static std::optional<RewriteRefusal> refusalFor (const juce::File& track);

    /** Decodes an 80-bit IEEE 754 extended value stored big-endian (the COMM sample rate). */
    static double decodeExtended (const uint8_t bytes[10]) noexcept;
};

} // namespace sysctl
