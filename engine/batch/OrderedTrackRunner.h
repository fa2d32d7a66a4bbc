/*
  ==============================================================================

   OrderedTrackRunner.h
   Works on several tracks of a job at once while everything that the job
   reports reaches its receivers exactly as if the tracks had been handled one
   after the other.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sysctl
{

//==============================================================================
/**
    Runs the per-track step of a job on up to `threads` worker threads and hands
    whatever a track reports to the calling thread (the job thread) in list order.

    While a worker runs a track, everything that track reports is held back: the
    events it hands to deliver(), the lines it writes through juce::Logger and what
    it writes through writeStandardOutput. The job thread replays them, track after
    track in list order and each track's in the order they came, and calls the
    track's finish step after its last event. So records, progress, log lines and
    messages arrive in the same order, with the same content, as in a run of one
    track at a time; the track at the head of the list is replayed as it goes.

    Tracks start in list order, none more than runAheadPerThread x `threads`
    places after the first track not yet released: a long track holds up no
    worker while the others run through the short tracks behind it, and what the
    finished tracks hold back for their release stays bounded (their events
    only; what their work held is theirs to give back when the work ends).

    Before each start the stop test is asked; once it says stop, no further track
    starts, the tracks already started are finished and released (or, with
    abandonAfterStop, abandoned from the first one not yet released, also those
    that have finished), and run() tells which track was the first not to start.

    With one thread the tracks run on the calling thread itself, one after the
    other, with nothing held back: exactly the behaviour of a plain loop. The same
    happens when no worker thread can be started.

    A step that throws ends the run at that track's place in the list: the tracks
    before it are released, the ones after it are finished but not released, no
    worker is left running, and the exception leaves run().
*/
class OrderedTrackRunner
{
public:
    /** The steps of one track. Only `work` is required. */
    struct Steps
    {
        /** On the calling thread with one thread, before the stop test; otherwise on the worker, after it. */
        std::function<void (int index)> announce;

        /** The track's work, on a worker (or on the calling thread with one thread). */
        std::function<void (int index)> work;

        /** On the calling thread, in list order, once the track's events are replayed. */
        std::function<void (int index)> finish;

        /** Asked before each track starts, from whichever thread starts it. True: start no more. */
        std::function<bool()> shouldStop;

        /** For tracks whose work counts only once it is released: the stop test is also asked on
            the calling thread before each track's release and while its announcement is
            replayed, and once it says stop, the tracks from there on are abandoned: those in
            flight are finished, but nothing of them is released, and run() reports the first of
            them as not started. The run then stops exactly where a run of one track at a time
            would: a stop that comes during a track's release (once its announcement is out)
            lets that track finish, one that comes earlier, or that the announcement itself
            brings about, stops before it. The stop test must keep saying stop once it has.
        */
        bool abandonAfterStop = false;
    };

    /** Where a run stopped. */
    struct Stop
    {
        int firstNotStarted = 0;    ///< the track count when every track was started
        bool wasAnnounced = false;  ///< that track was announced before the stop test said stop
    };

    /** How many tracks per thread may start after the first track not yet released. */
    static constexpr int runAheadPerThread = 8;

    /** At most `threads` tracks at once; 1 or less runs them on the calling thread. */
    explicit OrderedTrackRunner (int threads);

    /** Runs tracks 0 .. count - 1; see the class comment. */
    Stop run (int count, const Steps& steps);

    //==============================================================================
    /** Hands an event of the current track on: held back when called from a worker that
        runs a track, otherwise called at once.
    */
    static void deliver (std::function<void()> event);

    /** With abandonAfterStop: true when the track that the calling worker runs will not be
        released, because the stop test says stop and the track's release has not begun. Its
        work may then end at once: nothing of it is used. False once the release has begun,
        and on any thread that runs no track of such a run.
    */
    static bool isCurrentTrackAbandoned();

    /** The number (0 .. threads - 1) of the worker that is running the calling code; 0 on
        any other thread.
    */
    static int currentWorker() noexcept;

    /** The machine's hardware threads. */
    static int hardwareThreads();

    /** The threads for a job of `tracks` tracks: `requested`, or the hardware threads when
        it is 0 or less, and never fewer than 1 or more than the tracks.
    */
    static int threadsFor (int requested, int tracks);

    /** The state one run shares between its threads (defined in the .cpp). */
    struct Shared;

private:

    Stop runInline (int count, const Steps& steps);
    Stop runOnWorkers (int count, const Steps& steps);

    int numThreads;

    JUCE_DECLARE_NON_COPYABLE (OrderedTrackRunner)
};

//==============================================================================
/**
    One object of type T for each worker of a run (the calling thread counts as
    worker 0), made when that worker first asks for it. Each worker only ever
    touches its own.
*/
template <typename T>
class PerWorker
{
public:
    explicit PerWorker (int threads = 1)  : items ((size_t) juce::jmax (1, threads)) {}

    /** The calling worker's object. */
    T& get()
    {
        auto& item = items[(size_t) OrderedTrackRunner::currentWorker()];

        if (item == nullptr)
            item = std::make_unique<T>();

        return *item;
    }

private:
    std::vector<std::unique_ptr<T>> items;
};

//==============================================================================
/**
    A step that tracks take one after the other in list order, while the rest of
    their work runs at once: a track that needs its turn waits until every earlier
    track has had its turn or declared that it needs none.

    Every track in 0 .. count - 1 must pass exactly once (take its turn or pass
    without it), and earlier tracks must be able to get there without waiting for
    later ones; ListOrderTurns::Pass makes sure a track passes on every path.
*/
class ListOrderTurns
{
public:
    /** Tracks 0 .. count - 1. */
    explicit ListOrderTurns (int count);

    /** Waits until every earlier track has passed, then runs the step; the
        track has passed when it returns or throws.
    */
    void takeTurn (int index, const std::function<void()>& step);

    /** The track needs no turn: it passes at once, without waiting. */
    void pass (int index);

    /** Passes its track when it goes, unless the track has passed already. */
    class Pass
    {
    public:
        Pass (ListOrderTurns& turns, int index) : turns (turns), index (index) {}
        ~Pass()                                 { if (! passed) turns.pass (index); }

        /** Takes the track's turn (see ListOrderTurns::takeTurn). */
        void takeTurn (const std::function<void()>& step)  { passed = true; turns.takeTurn (index, step); }

    private:
        ListOrderTurns& turns;
        int index;
        bool passed = false;

        JUCE_DECLARE_NON_COPYABLE (Pass)
    };

private:
    std::mutex lock;
    std::condition_variable advanced;
    std::vector<bool> passed;
    size_t next = 0;   // every track before this one has passed

    JUCE_DECLARE_NON_COPYABLE (ListOrderTurns)
};

} // namespace sysctl
