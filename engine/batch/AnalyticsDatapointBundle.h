/*
  ==============================================================================

   AnalyticsDatapointBundle.h
   The result record of one track: everything the page learns about it.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <limits>
#include <string>

namespace sysctl
{

//==============================================================================
/**
    The per-track result of a processing or analysis job.

    Texts hold UTF-8. A level that is NaN was not measured (or the track never
    got that far) and reaches the page as null. At most one of the eight skip flags
    is set per track.

    An analysis job fills the processing fields (adjustedLoudness, adjustedPeak,
    limiterGainReductionDb, actualOutputPeakDb, the skip flags) with what a
    processing run at its target would do (predictLevelling); its outputPath
    stays empty.
*/
struct AnalyticsDatapointBundle
{
    /** Makes a fresh record: empty texts, NaN levels, false flags, no gain reduction. */
    AnalyticsDatapointBundle() = default;

    std::string filename;       ///< file name with extension
    std::string filePath;       ///< full path of the track
    std::string inputPath;      ///< the track's root folder, as the page sent it
    std::string fileExtension;  ///< extension with its dot, in the file's own letter case

    /** LUFS (loudest 3 s window) of the track as it is: measured, or for a cached track the
        loudness it was written with (the target, from a cache without written levels). */
    float originalLoudness = std::numeric_limits<float>::quiet_NaN();
    /** LUFS of the track as written, in the analyser's measure: plain gain gives the target,
        lossless MP3 gain the loudness of its whole steps; a limited track is measured on the
        written audio (the limiter's output for WAV, AIFF and FLAC, the decoded file for MP3).
        A cached track: what it was written with. A skipped track: the target it did not get. */
    float adjustedLoudness = std::numeric_limits<float>::quiet_NaN();
    float originalPeak     = std::numeric_limits<float>::quiet_NaN();  ///< sample peak, dBFS
    float adjustedPeak     = std::numeric_limits<float>::quiet_NaN();  ///< the peak plain gain would give

    bool skippedDueToClipping = false;
    bool skippedDueToCaching = false;
    bool skippedDueToUnsupportedFormat = false;
    bool skippedDueToUnsupportedChannelLayout = false;
    bool skippedDueToExcessiveGainReduction = false;
    bool skippedDueToLimiterCounterproductive = false;
    /** Left alone for a reason in errorDuringProcessing ("Skipped '<name>': ..."): where it lies, or
        which file it is, or what it would write, collides with another track or a folder of the job. */
    bool skippedDueToConflict = false;
    /** Not written, although levelled: the track, or the file its levelled audio would have
        replaced, was changed, replaced, renamed or deleted after the run copied it. It is left
        as it is now ("Changed during the run: left as it is now" in errorDuringProcessing). */
    bool skippedDueToChangeDuringRun = false;

    float limiterGainReductionDb = 0.0f;                                    ///< largest reduction applied, dB
    /** dBFS, when the limiter ran: the written audio's sample peak, measured with its loudness
        (the limiter's ceiling only when that measurement failed). A cached track: the peak it
        was written with. NaN when no limiter ran. */
    float actualOutputPeakDb = std::numeric_limits<float>::quiet_NaN();

    std::string errorDuringProcessing;  ///< empty when there is no error
    std::string outputPath;             ///< destination of a rewritten track

    /** Beside errorDuringProcessing, in plain words, for a track that its format's rewriter
        cannot take ("AIFF sound data with an offset"): what a processing run's rewrite failed
        on, or what an analysis found that a run would fail on. Empty otherwise. */
    std::string errorReason;

    /** An analysis's prediction that only estimates what a run writes: an MP3 through the
        limiter, whose encoder moves the levels after the limiter (predictLevelling limits the
        decoded track and does not encode it). In JSON only when true. */
    bool predictionIsEstimate = false;
};

//==============================================================================
/** The record as a JSON object, keys in the record's field order; NaN levels become void (null),
    and an empty errorReason is left out. */
juce::var toJsonObject (const AnalyticsDatapointBundle& record);

} // namespace sysctl
