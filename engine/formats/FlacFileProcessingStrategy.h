/*
  ==============================================================================

   FlacFileProcessingStrategy.h
   The format strategy for FLAC working copies.

  ==============================================================================
*/

#pragma once

#include "engine/formats/IAudioFileProcessingStrategy.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace sysctl
{

//==============================================================================
/**
    Rewrites a FLAC working copy by decoding it, applying the gain or the limiter
    and encoding the result as a new FLAC file.

    FLAC cannot be changed in place, so the whole track is decoded into memory
    (channels x length x 4 bytes; the length must fit an int), processed, and
    encoded with the source's sample rate, channel count and bit depth into
    "<name>_temp.flac" beside the working copy. The tags and one picture of the
    working copy are carried over to the new file (see readFlacMetadata), which
    then replaces the working copy in one step.

    Before anything is written, the decoded audio is checked against the length
    and the MD5 signature that the stream's header gives, so a damaged stream is
    refused rather than re-encoded with its gaps.

    Every failure is logged and thrown as std::runtime_error with the same text;
    the working copy then stays exactly as it was and the temporary file is gone.
    ExcessiveGainReductionException from the limiter passes through.
*/
class FlacFileProcessingStrategy  : public IAudioFileProcessingStrategy
{
public:
    FlacFileProcessingStrategy();
    ~FlacFileProcessingStrategy() override;

    float process (const juce::File& workingFile,
                   float linearGain,
                   std::unique_ptr<LimiterProcessor> limiter) override;

    /** The temporary file that process() writes for a working copy: "3_Song.flac"
        gives "3_Song_temp.flac" in the same folder. */
    static juce::File getTemporaryFileFor (const juce::File& workingFile);

private:
    std::unique_ptr<juce::FlacAudioFormat> flacFormat;
    std::unique_ptr<juce::AudioFormatManager> formatManager;

    JUCE_DECLARE_NON_COPYABLE (FlacFileProcessingStrategy)
};

} // namespace sysctl
