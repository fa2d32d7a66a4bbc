/*
  ==============================================================================

   JobTestSupport.h
   Helpers for tests of jobs: a recorder for a job's callbacks, and a thread that runs a function as a job
   thread does (so that juce::Thread::currentThreadShouldExit means something).

  ==============================================================================
*/

#pragma once

#include "engine/batch/JobRecords.h"
#include "tests/support/LogCapture.h"

#include <mutex>
#include <vector>

namespace pwtest
{

/** One callback of a job, in the order they came. */
struct JobEvent
{
    enum Kind { progress, result, phase } kind;
    int current = 0, total = 0;
    juce::String phaseText;
    sysctl::AnalyticsDatapointBundle record;
};

/** Records a job's callbacks; thread-safe. */
class JobRecorder
{
public:
    /** Settings whose three callbacks feed this recorder. */
    sysctl::ProcessingSettings makeSettings (const sysctl::ProcessingRequest& request, bool withPhase = true);

    std::vector<JobEvent> events() const;
    void clear();
    std::vector<std::pair<int, int>> progress() const;
    std::vector<juce::String> phases() const;
    std::vector<sysctl::AnalyticsDatapointBundle> results() const;

    /** Every record sent for one track (by file name), in order. */
    std::vector<sysctl::AnalyticsDatapointBundle> resultsFor (const juce::String& filename) const;

    /** The compact form "p0/4 p1/5 saving p4/4" of progress and phases, for comparing sequences. */
    juce::String protocol() const;

    /** Called on the job thread after each event is stored (for cancelling from inside a job). */
    std::function<void (const JobEvent&)> afterEvent;

private:
    void add (JobEvent event);

    mutable std::mutex lock;
    std::vector<JobEvent> recorded;
};

/** Runs the function on a juce::Thread and waits for it; rethrows what it threw. */
void runOnJobThread (std::function<void()> body);

/** Pumps the message loop until the predicate holds or the time is up. */
bool pumpMessagesUntil (std::function<bool()> predicate, int timeoutMs = 20000);

} // namespace pwtest
