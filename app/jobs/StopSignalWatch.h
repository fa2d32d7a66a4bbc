/*
  ==============================================================================

   StopSignalWatch.h
   How a headless program (pegelwerk-cli, pw_batch) is stopped: Ctrl-C,
   SIGTERM, SIGHUP and a reader that went away.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace sysctl
{

//==============================================================================
/**
    Takes SIGINT, SIGTERM and SIGHUP on a thread of its own and turns them into
    what the job should do.

    Make it first thing in main, before any other thread starts: it blocks the
    three signals in the calling thread (threads started later inherit the mask,
    and a child starts with none blocked) and ignores SIGPIPE, so that a closed
    standard output shows as a failed write and not as the end of the program.

    - Before a job is set, and after it is taken away, a signal ends the program at
      once with exit code 130.
    - The first signal while a job runs cancels it as the window's Cancel does: the
      job thread is told to exit (the tracks in progress are finished, nothing is
      committed unless the saving phase has begun, which then finishes), and
      onCancel is called on the watching thread.
    - A second signal before the saving phase abandons the job at once
      (JobAbandon): the tracks in progress stop where they are, their lame children
      are killed, their working copies go, nothing is committed. During the saving
      phase it changes nothing: the saving finishes.
    - noteOutputClosed (a write to standard output failed) cancels as a first
      signal does, once; it never abandons.

    The destructor ends the watching thread at once.
*/
class StopSignalWatch
{
public:
    StopSignalWatch();
    ~StopSignalWatch();

    /** The job thread to stop from now on, and what to do once it is cancelled (may be empty);
        nullptr: a signal ends the program.
    */
    void setJob (juce::Thread* job, std::function<void()> onCancel);

    /** The job has begun to save: a second signal no longer abandons it. Any thread. */
    void noteSavingStarted() noexcept       { savingStarted = true; }

    /** A write to standard output failed: the reader has gone. Any thread. */
    void noteOutputClosed() noexcept;

    /** True once the job was cancelled (by a signal or a closed output). */
    bool wasCancelled() const noexcept      { return cancelled; }

    /** True once a second signal abandoned the job. */
    bool wasAbandoned() const noexcept      { return abandoned; }

    /** The exit code of a program stopped by a signal. */
    static constexpr int exitInterrupted = 130;

private:
    void watch();
    void stop (bool bySignal);

    int signalDescriptor = -1;
    int wakeDescriptor = -1;
    std::thread watcher;
    std::atomic<bool> ending { false };
    std::atomic<bool> outputClosed { false };
    std::atomic<bool> savingStarted { false };
    std::atomic<bool> cancelled { false };
    std::atomic<bool> abandoned { false };
    std::mutex jobLock;
    juce::Thread* jobThread = nullptr;
    std::function<void()> onJobCancelled;

    JUCE_DECLARE_NON_COPYABLE (StopSignalWatch)
};

} // namespace sysctl
