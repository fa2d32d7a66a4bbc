/*
  ==============================================================================

   WavFileProcessingStrategy.h
   Rewrites the sample data of a RIFF or RIFX WAVE file in place.

  ==============================================================================
*/

#pragma once

#include "engine/formats/IAudioFileProcessingStrategy.h"
#include "engine/formats/RewriteRefusal.h"

#include <optional>

namespace sysctl
{

//==============================================================================
/**
    The strategy for ".wav" tracks.

    Reads the RIFF (little-endian) or RIFX (big-endian) chunk structure with PcmLayout (the
    reading the audio reader measures the track by), reads the data chunk (16, 24 or 32-bit
    integer, or 32-bit float samples, also inside WAVE_FORMAT_EXTENSIBLE) a block at a time,
    applies the gain or the limiter and writes the samples back over the same bytes (the
    limiter's into a new file that then replaces the working copy, see limitIntoNewFile, so
    that a track it refuses stays as it was). Every other byte of the file stays as it was,
    and so does the file's length. Files it cannot rewrite safely
    (RF64, other encodings, headers that the reader would refuse, such as a second fmt or
    data chunk) are refused with an exception and left untouched.
*/
class WavFileProcessingStrategy final : public IAudioFileProcessingStrategy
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
};

} // namespace sysctl
