/*
  ==============================================================================

   AudioFileProcessor.h
   Rewrites one track's working copy through the strategy for its format.

  ==============================================================================
*/

#pragma once

#include "engine/analysis/AnalysisResult.h"
#include "engine/formats/IAudioFileProcessingStrategy.h"

#include <limits>
#include <optional>

namespace sysctl
{

class TrackLevelMeter;

//==============================================================================
/** What AudioFileProcessor::process reports back. */
struct ProcessResult
{
    /** The largest gain reduction in dB that the limiter applied (0 when no limiter ran). */
    float limiterGainReductionDb = 0.0f;

    /** The output ceiling in dBFS of the limiter built for the track (NaN when none was built). */
    float limiterCeilingDb = std::numeric_limits<float>::quiet_NaN();

    /** The levels of the limited audio as the strategy wrote it, measured on the limiter's output
        while it was written (the analyser's measure: loudest 3 s window and sample peak). Empty
        when no limiter ran, when the strategy handed it nothing, and for an MP3 working copy,
        whose encoder moves the levels after the limiter.
    */
    std::optional<AnalysisResult> writtenLevels;

    /** How far the written audio lies below what the limiter handed on, in dB: an MP3 whose
        encoding peaked above full scale is encoded again lower (0 for every other format).
    */
    float encoderCutDb = 0.0f;
};

//==============================================================================
/**
    Owns one format strategy and runs it on one track's working copy.

    A processor is made by ProcessorFactory::create for one track, used once and then
    destroyed. It never touches the source track or the destination: committing the
    working copy is done later in the run.
*/
class AudioFileProcessor
{
public:
    explicit AudioFileProcessor (std::unique_ptr<IAudioFileProcessingStrategy> strategyToUse);

    /** Checks that the destination's folder exists or can be made (it is made when the
        working copy is committed), builds the limiter when useLimiter is true
        (ceiling -1 dB for MP3 working copies, -0.2 dB otherwise; drive = gain - ceiling)
        and hands workingFile to the strategy. The limiter's output is metered on its way to a
        WAV, AIFF or FLAC file (ProcessResult::writtenLevels).

        @param workingFile   the track's working copy in the processing folder
        @param destination   where the working copy will be committed later
        @param linearGain    the track's gain as a linear factor
        @param useLimiter    true when the track is to go through the limiter

        Throws std::runtime_error when the destination's folder cannot be made;
        whatever the strategy throws passes through unchanged.
    */
    ProcessResult process (const juce::File& workingFile,
                           const juce::File& destination,
                           float linearGain,
                           bool useLimiter);

    /** The limiter that process() builds for a track levelled with linearGain: the ceiling of
        the track's format and a drive of the gain up to it. When `meter` is given, a meter is
        made in it on the limiter's first output and measures every frame the limiter hands on.
    */
    static std::unique_ptr<LimiterProcessor> createLimiter (float linearGain, bool isMp3,
                                                            std::unique_ptr<TrackLevelMeter>* meter);

private:
    std::unique_ptr<IAudioFileProcessingStrategy> strategy;

    JUCE_DECLARE_NON_COPYABLE (AudioFileProcessor)
};

} // namespace sysctl
