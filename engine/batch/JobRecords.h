/*
  ==============================================================================

   JobRecords.h
   The records a processing or analysis job travels in, from the page's
   arguments to the job thread and the batch driver.

   They are plain values, copied member by member: every receiver holds its own
   copy, so nothing here is shared between threads.

  ==============================================================================
*/

#pragma once

#include "engine/batch/AnalyticsDatapointBundle.h"

#include <juce_events/juce_events.h>

#include <functional>

namespace sysctl
{

//==============================================================================
/** One track of a job. */
struct InputFileEntry
{
    juce::String filePath;   ///< full path of the track
    juce::String inputPath;  ///< the root its relative path is measured from (the scanned folder's parent)
};

//==============================================================================
/** The parsed arguments of one job. */
struct ProcessingRequest
{
    juce::Array<InputFileEntry> files;  ///< the tracks, in the page's order
    juce::File outputFolder;            ///< empty path: each track is written in place
    juce::File backupFolder;            ///< empty path: no backups
    juce::File cacheFile;               ///< the processed-file cache
    int targetLoudness = 0;             ///< whole LUFS
    bool useLimiter = false;            ///< the limiter may be used
    bool limiterForMp3 = false;         ///< ... on MP3 tracks too
};

//==============================================================================
/** What a job thread receives: the request and the job's reporting callbacks. */
struct ProcessingSettings
{
    ProcessingRequest request;
    std::function<void (int current, int total)> onProgress;
    std::function<void (const AnalyticsDatapointBundle&)> onTrackResult;
    std::function<void (const juce::String&)> onPhase;  ///< empty for analysis-only jobs

    /** A problem that marks no track as failed and does not stop the run (a cache that cannot
        be read or saved), in a text for the user. May be empty.
    */
    std::function<void (const juce::String&)> onWarning;

    /** Tracks worked on at once: 0 (the default) one per hardware thread, 1 one after the other. */
    int threads = 0;
};

/** Posted to the message thread when a job thread's run ends, on every path. */
using JobCompleteCallback = std::function<void()>;

/** Called on the job thread with the text of an error that ended the run. */
using JobErrorCallback = std::function<void (const juce::String&)>;

} // namespace sysctl
