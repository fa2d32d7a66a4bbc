/*
  ==============================================================================

   FlacFileProcessingStrategy.h
   The format strategy for FLAC working copies.

  ==============================================================================
*/

#pragma once

#include "engine/formats/IAudioFileProcessingStrategy.h"
#include "engine/formats/RewriteRefusal.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace sysctl
{

//==============================================================================
/**
    Rewrites a FLAC working copy by decoding it, applying the gain or the limiter
    and encoding the result as a new FLAC file.

    FLAC cannot be changed in place, so the track is decoded (FlacDecoder),
    levelled and encoded (FlacEncoder) with the source's sample rate, channel
    count and bit depth into a TemporaryFile beside the working copy, which
    the new file then replaces in one step. The gain and the limiter both go a
    block at a time, so memory does not grow with the track (whose length must
    fit an int). A stream whose header does not give its length is decoded once
    more beforehand on the limiter's path, to lay out the new seek table.

    The new file carries the working copy's metadata (see FlacMetadataSnapshot:
    every block but STREAMINFO, SEEKTABLE and PADDING, without REPLAYGAIN_*
    comments, which no longer describe the levelled audio), and a new seek table.

    A damaged stream is refused rather than re-encoded with its gaps: every
    decoding error counts, and the decoded audio is checked against the length
    and the MD5 signature that the stream's header gives.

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

    /** Why process() would refuse the file from its header: a depth other than 16 or 24 bits
        (or a file that cannot be decoded). Nothing when it would rewrite it. Reads the
        metadata only, logs nothing. process() refuses such a depth as
        RewriteRefusedException where it would start the new file (on the limiter's path,
        after the limiter has taken the whole track).
    */
    static std::optional<RewriteRefusal> refusalFor (const juce::File& track);

private:
    JUCE_DECLARE_NON_COPYABLE (FlacFileProcessingStrategy)
};

} // namespace sysctl
