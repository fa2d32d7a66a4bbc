/*
  ==============================================================================

   AnalysisOnlyThread.h
   The job thread of an analysis-only job: measures each track and reports the
   levels the target would give, writing nothing.

  ==============================================================================
*/

#pragma once

#include "engine/batch/JobRecords.h"

namespace sysctl { class AudioAnalyzer; }

namespace sysctl
{

//==============================================================================
/**
    Measures a job's tracks on a thread of its own ("Analysis Only Thread").

    Reports one record and one progress call per track: (0, N - 1) first, then
    (k, N) after the k-th track. Several tracks are measured at once (the
    settings' `threads`, by default one per hardware thread); records, progress
    and log lines are released in list order, as a run of one track after the
    other gives them. Nothing is cached or written. The exit flag is looked at
    before every track starts; tracks already started are finished and
    reported. The run never lets an exception escape and always ends by posting
    onComplete to the message thread.
*/
class AnalysisOnlyThread : public juce::Thread
{
public:
    AnalysisOnlyThread (ProcessingSettings settings, JobCompleteCallback onComplete, JobErrorCallback onError);
    ~AnalysisOnlyThread() override;

    void run() override;

private:
    void postComplete();

    /** Measures one track and returns its record, with what a processing run of the request
        would do to it (predictLevelling); logs what became of it.
    */
    static AnalyticsDatapointBundle analyseTrack (const InputFileEntry& entry, AudioAnalyzer& analyzer,
                                                  const ProcessingRequest& request);

    ProcessingSettings settings;
    JobCompleteCallback onComplete;
    JobErrorCallback onError;

    JUCE_DECLARE_NON_COPYABLE (AnalysisOnlyThread)
};

} // namespace sysctl
