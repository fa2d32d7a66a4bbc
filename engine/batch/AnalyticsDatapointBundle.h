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
    got that far) and reaches the page as null. At most one of the seven skip flags
    is set per track.
*/
struct AnalyticsDatapointBundle
{
    /** Makes a fresh record: empty texts, NaN levels, false flags, no gain reduction. */
    AnalyticsDatapointBundle() = default;

    std::string filename;       ///< file name with extension
    std::string filePath;       ///< full path of the track
    std::string inputPath;      ///< the track's root folder, as the page sent it
    std::string fileExtension;  ///< extension with its dot, in the file's own letter case

    float originalLoudness = std::numeric_limits<float>::quiet_NaN();  ///< LUFS, measured or cached
    /** LUFS: the target; for lossless MP3 gain, the loudness its whole steps give; for a
        re-encoded MP3 or a track limited with a fallback gain, the written file's loudness. */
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

    float limiterGainReductionDb = 0.0f;                                    ///< largest reduction applied, dB
    /** dBFS, when the limiter ran: its ceiling; for a re-encoded MP3 or a track limited with a
        fallback gain, the written file's sample peak. */
    float actualOutputPeakDb = std::numeric_limits<float>::quiet_NaN();

    std::string errorDuringProcessing;  ///< empty when there is no error
    std::string outputPath;             ///< destination of a rewritten track
};

//==============================================================================
/** The record as a JSON object, keys in the record's field order; NaN levels become void (null). */
juce::var toJsonObject (const AnalyticsDatapointBundle& record);

} // namespace sysctl
