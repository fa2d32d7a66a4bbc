/*
  ==============================================================================

   ResultReporter.h
   Makes, fills and sends the result records of a processing job.

  ==============================================================================
*/

#pragma once

#include "engine/batch/AnalyticsDatapointBundle.h"

#include <functional>

namespace sysctl
{

//==============================================================================
/**
    The processing job's only way to make and send result records.

    Each kind of outcome has one operation that sets the matching field, writes
    its log line and sends the record through the job's onTrackResult callback.
    The callback must hold a function.
*/
class ResultReporter
{
public:
    using TrackResultCallback = std::function<void (const AnalyticsDatapointBundle&)>;

    explicit ResultReporter (TrackResultCallback onTrackResult);

    /** A fresh record for a track: its names filled in, every other field at its default. */
    static AnalyticsDatapointBundle createResult (const juce::File& track, const juce::String& rootText);

    /** Stores the measured levels and the levels that the gain would give. */
    static void setLevels (AnalyticsDatapointBundle& record, float loudness, float peak, float target, float gain);

    /** Sends the record as it is. */
    void emit (const AnalyticsDatapointBundle& record) const;

    /** Flags the record as unsupported and logs "Skipping file: '<full path>: Unsupported format
        or does not exist." (the apostrophe stays open), without sending it: what both jobs do
        with a track that TrackAdmission::isSupported turns away. */
    static void markUnsupported (AnalyticsDatapointBundle& record, const juce::File& track);

    void reportUnsupported (AnalyticsDatapointBundle& record, const juce::File& track) const;
    void reportChannelLayout (AnalyticsDatapointBundle& record, const std::string& message) const;
    void reportError (AnalyticsDatapointBundle& record, const std::string& message) const;

    /** Logs and sends a cached track; the caller sets skippedDueToCaching. */
    void reportCached (AnalyticsDatapointBundle& record, const juce::File& track) const;

    /** Logs and sends a track that would clip; the caller sets skippedDueToClipping. */
    void reportWouldClip (AnalyticsDatapointBundle& record, const juce::File& track) const;

    /** Logs and sends a track that is left alone for a reason that no flag names: the record's
        errorDuringProcessing becomes "Skipped '<name>': <reason>.", the log line "Skipping
        file '<name>': <reason>".
    */
    void reportSkipped (AnalyticsDatapointBundle& record, const juce::String& reason) const;

    /** Logs and sends a levelled track that was not written because it changed after it was
        staged: skippedDueToChangeDuringRun, no outputPath, errorDuringProcessing "Changed during
        the run: left as it is now", and the log line "Skipping file '<name>': changed during the
        run, left as it is now".
    */
    void reportChangedDuringRun (AnalyticsDatapointBundle& record) const;

private:
    TrackResultCallback onTrackResult;

    JUCE_DECLARE_NON_COPYABLE (ResultReporter)
};

} // namespace sysctl
