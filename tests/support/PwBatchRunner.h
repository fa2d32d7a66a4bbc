/*
  ==============================================================================

   PwBatchRunner.h
   Runs build/bench/pw_batch as a child process with its own HOME and collects
   its JSON events, for the end-to-end tests of the levelling path.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

namespace pwtest
{

/** What one pw_batch run printed: its exit code and one parsed object per output line. */
struct BatchRun
{
    int exitCode = -1;
    std::vector<juce::var> events;

    /** The events of one kind ("result", "progress", "phase", "error", "complete"), in order. */
    std::vector<juce::var> of (const juce::String& kind) const;

    /** The last record of every track, by file name. */
    std::map<juce::String, juce::var> lastResults() const;

    /** How many records were sent for the track with this file name. */
    int recordCount (const juce::String& filename) const;
};

/** build/bench/pw_batch: under PW_BINARY_DIR when the environment has it, else two levels above
    this test program.
*/
juce::File pwBatchExecutable();

/** The arguments with "--threads" and the value of PW_BATCH_THREADS added when the environment
    has it and the arguments name no thread count.
*/
juce::StringArray withThreadsOfTheEnvironment (const juce::StringArray& arguments);

/** Runs pw_batch with `arguments` and HOME set to `home`; standard error (the log) goes to
    `logFile` when one is given, else it is dropped. When the environment has PW_BATCH_THREADS
    and the arguments name no thread count, "--threads" with that value is added, so that the
    same tests run one track at a time.
*/
BatchRun runPwBatch (const juce::File& home, const juce::StringArray& arguments, const juce::File& logFile = {});

/** Waits for a pw_batch started with its standard output read to end, and collects its events. */
BatchRun finishPwBatch (juce::ChildProcess& process);

/** Every file under `folder`, by its path relative to the folder, with its bytes. */
std::map<juce::String, juce::MemoryBlock> snapshotFolder (const juce::File& folder);

} // namespace pwtest
