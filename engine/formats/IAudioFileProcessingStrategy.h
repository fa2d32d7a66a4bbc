/*
  ==============================================================================

   IAudioFileProcessingStrategy.h
   The interface that every format rewriter implements.

  ==============================================================================
*/

#pragma once

#include "engine/limiter/LimiterProcessor.h"

#include <memory>

namespace sysctl
{

//==============================================================================
/**
    Rewrites one working copy of a track in place with a gain or through a limiter.

    One implementation exists per audio format; ProcessorFactory picks it by the
    file's extension and wraps it in an AudioFileProcessor.

    The contract of process():
    - workingFile is rewritten in place (the file at that path may be replaced by
      another one under the same name). It is a working copy, never the user's file.
    - When limiter holds a LimiterProcessor, the decoded audio goes through
      LimiterProcessor::process at the track's sample rate and linearGain is not
      applied on top (the gain is already part of the limiter's drive); the result is
      LimiterProcessor::getMaxGainReductionDb afterwards.
    - When limiter is empty, the audio is multiplied by linearGain and the result is 0.
    - The strategy owns the limiter from the call on and destroys it before returning.
    - Every problem that leaves the file unprocessed or only partly processed (a file
      that cannot be opened, a damaged or unsupported structure, a failed read or
      write) is written to the log and then thrown as std::runtime_error with the
      same text, so that the caller never takes an unchanged or half-written file for
      a levelled one. Exceptions from the limiter (ExcessiveGainReductionException)
      pass through unchanged.
*/
class IAudioFileProcessingStrategy
{
public:
    virtual ~IAudioFileProcessingStrategy() = default;

    /** Applies linearGain, or the limiter when one is given, to workingFile in place.
        Returns the limiter's largest gain reduction in dB, or 0 without a limiter.
    */
    virtual float process (const juce::File& workingFile,
                           float linearGain,
                           std::unique_ptr<LimiterProcessor> limiter) = 0;

    /** How far the last process() with a limiter wrote the audio below the limiter's output, in
        dB (an encoder that had to go lower to keep its peaks under full scale); 0 by default.
    */
    virtual float getLastEncoderCutDb() const noexcept    { return 0.0f; }
};

} // namespace sysctl
