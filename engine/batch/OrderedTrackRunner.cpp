/*
  ==============================================================================

   OrderedTrackRunner.cpp

   Each started track has a slot: the events it delivered and not yet released,
   whether it has finished, and what it threw. Workers take the next track in
   list order, at most the window (runAheadPerThread x threads) places after the
   head, and fill its slot; the calling thread walks the slots from the head of
   the list, replays each one's events as they come and moves on when the track
   has finished.

   A worker puts an empty event into the slot once the track is announced:
   there the calling thread decides whether the head is released (a run of one
   track at a time asks the stop test at that point).

  ==============================================================================
*/

#include "engine/batch/OrderedTrackRunner.h"

#include "engine/system/LogRouter.h"
#include "engine/system/StandardOutput.h"

#include <optional>
#include <system_error>
#include <thread>

namespace sysctl
{

//==============================================================================
struct OrderedTrackRunner::Shared
{
    struct Slot
    {
        std::vector<std::function<void()>> events;   // an empty one marks the end of the announcement
        bool finished = false;
        bool abandoned = false;                      // its own work found it abandoned (isCurrentTrackAbandoned)
        std::exception_ptr failure;
    };

    /** What the calling thread has seen of the track it releases. */
    struct Release
    {
        bool announced = false;               // the end of its announcement has been replayed
        bool stoppedWhileAnnounced = false;   // one of the announcement's events brought the stop about
        bool finished = false;
        std::exception_ptr failure;
    };

    Shared (int trackCount, int threads, const Steps& s)
        : steps (s), slots ((size_t) trackCount), count (trackCount), window (threads * runAheadPerThread),
          firstNotStarted (trackCount)
    {
    }

    bool stopRequested() const  { return steps.shouldStop && steps.shouldStop(); }

    //==============================================================================
    // On a worker

    /** A worker's life: it starts tracks and runs them until none is left to start. */
    void workOnTracks (int worker);

    /** Waits for room in the window and takes the next track; false when no more tracks start. */
    bool startNextTrack (int& index);

    /** Announces the track and does its work, holding back what it reports; returns what it threw. */
    std::exception_ptr runTrack (int index);

    void holdBack (int index, std::function<void()> event);
    void markFinished (int index, std::exception_ptr failure);

    /** No further track starts; the first that did not start is the next one. Called under the lock. */
    void stopStartingTracks();

    //==============================================================================
    // On the calling thread

    /** Replays the track's events as they come and, once it has finished, its finish step. Returns
        where the run stops when it stops at this track.
    */
    std::optional<Stop> release (int head);

    /** Waits for more of the head and takes its events; where the run stops when the head never starts. */
    std::optional<Stop> takeEvents (int head, Release& state, std::vector<std::function<void()>>& events);

    /** Replays one of the head's events; where the run stops when it stops at the head. */
    std::optional<Stop> replay (int head, const std::function<void()>& event, Release& state);

    /** At the end of the head's announcement: true when it will be released. */
    bool commitHead (int head, bool stoppedWhileAnnounced);

    void markReleased (int head);

    /** Starts no more tracks, for good: the workers end once their tracks are done. */
    void stopWorkers();

    //==============================================================================
    const Steps& steps;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Slot> slots;
    const int count;
    const int window;           // a track starts at most this many places after the first unreleased one
    int next = 0;               // the next track to start
    int released = 0;           // the tracks before this one are released
    int committed = -1;         // the last track that is sure to be released
    bool stopping = false;      // no further track starts
    int firstNotStarted;
};

namespace
{
    // The track that the calling thread is running for a runner, if any.
    thread_local OrderedTrackRunner::Shared* currentShared = nullptr;
    thread_local int currentIndex = -1;
    thread_local int workerNumber = 0;

    /** While a worker runs a track: the track is the thread's current one, and the lines it logs
        and writes to standard output are held back with its events.
    */
    class CapturedTrack
    {
    public:
        CapturedTrack (OrderedTrackRunner::Shared& shared, int index)
        {
            currentShared = &shared;
            currentIndex = index;
        }

        ~CapturedTrack()
        {
            currentShared = nullptr;
            currentIndex = -1;
        }

    private:
        const ScopedStandardOutputRedirect output { [] (const std::string& text)
                                                    {
                                                        OrderedTrackRunner::deliver ([text] { writeStandardOutput (text); });
                                                    } };
        const LogRouter::ScopedCapture logLines { [] (const juce::String& line)
                                                  {
                                                      OrderedTrackRunner::deliver ([line] { juce::Logger::writeToLog (line); });
                                                  } };
    };

    /** The worker threads of one run. When it goes, no further track starts and it waits for the
        tracks under way to end.
    */
    class WorkerThreads
    {
    public:
        WorkerThreads (OrderedTrackRunner::Shared& s, int wanted) : shared (s)
        {
            for (int number = 0; number < wanted; ++number)
            {
                try
                {
                    threads.emplace_back ([this, number] { shared.workOnTracks (number); });
                }
                catch (const std::system_error&)
                {
                    break; // the machine gives no more threads: go on with those that started
                }
            }
        }

        ~WorkerThreads()
        {
            shared.stopWorkers();

            for (auto& thread : threads)
                thread.join();
        }

        bool isEmpty() const noexcept  { return threads.empty(); }

    private:
        OrderedTrackRunner::Shared& shared;
        std::vector<std::thread> threads;

        JUCE_DECLARE_NON_COPYABLE (WorkerThreads)
    };
}

//==============================================================================
OrderedTrackRunner::OrderedTrackRunner (int threads)
    : numThreads (juce::jmax (1, threads))
{
}

int OrderedTrackRunner::hardwareThreads()
{
    return juce::jmax (1, juce::SystemStats::getNumCpus());
}

int OrderedTrackRunner::threadsFor (int requested, int tracks)
{
    return juce::jlimit (1, juce::jmax (1, tracks), requested > 0 ? requested : hardwareThreads());
}

int OrderedTrackRunner::currentWorker() noexcept
{
    return workerNumber;
}

void OrderedTrackRunner::deliver (std::function<void()> event)
{
    auto* shared = currentShared;

    if (event == nullptr)
        return;

    if (shared == nullptr)
        event();
    else
        shared->holdBack (currentIndex, std::move (event));
}

bool OrderedTrackRunner::isCurrentTrackAbandoned()
{
    auto* shared = currentShared;

    if (shared == nullptr || ! shared->steps.abandonAfterStop)
        return false;

    const std::lock_guard<std::mutex> guard (shared->lock);

    if (currentIndex <= shared->committed || ! shared->stopRequested())
        return false;

    // The calling thread has not yet passed this track's announcement: it now abandons the
    // track there at the latest, whatever it sees of the stop test by then.
    shared->slots[(size_t) currentIndex].abandoned = true;
    return true;
}

OrderedTrackRunner::Stop OrderedTrackRunner::run (int count, const Steps& steps)
{
    jassert (steps.work != nullptr);

    if (count <= 0)
        return { 0, false };

    if (numThreads <= 1 || count == 1)
        return runInline (count, steps);

    return runOnWorkers (count, steps);
}

OrderedTrackRunner::Stop OrderedTrackRunner::runInline (int count, const Steps& steps)
{
    for (int i = 0; i < count; ++i)
    {
        if (steps.announce)
            steps.announce (i);

        if (steps.shouldStop && steps.shouldStop())
            return { i, steps.announce != nullptr };

        steps.work (i);

        if (steps.finish)
            steps.finish (i);
    }

    return { count, false };
}

OrderedTrackRunner::Stop OrderedTrackRunner::runOnWorkers (int count, const Steps& steps)
{
    Shared shared (count, numThreads, steps);
    const WorkerThreads workers (shared, juce::jmin (numThreads, count));

    if (workers.isEmpty())
        return runInline (count, steps);

    // The workers start and run the tracks; this thread releases them one after the other in
    // list order. Whichever way this ends, the workers are stopped and joined on the way out.
    for (int head = 0; head < count; ++head)
        if (const auto stop = shared.release (head))
            return *stop;

    return { count, false };
}

//==============================================================================
void OrderedTrackRunner::Shared::workOnTracks (int worker)
{
    workerNumber = worker;

    for (int index = 0; startNextTrack (index);)
        markFinished (index, runTrack (index));

    changed.notify_all();
}

bool OrderedTrackRunner::Shared::startNextTrack (int& index)
{
    std::unique_lock<std::mutex> guard (lock);

    // However long the head takes, no track starts more than the window after it.
    changed.wait (guard, [this] { return stopping || next >= count || next - released <= window; });

    if (stopping || next >= count)
        return false;

    if (stopRequested())
    {
        stopStartingTracks();
        return false;
    }

    index = next++;
    return true;
}

std::exception_ptr OrderedTrackRunner::Shared::runTrack (int index)
{
    const CapturedTrack captured (*this, index);

    try
    {
        if (steps.announce)
            steps.announce (index);

        holdBack (index, {});   // the end of the announcement
        steps.work (index);
    }
    catch (...)
    {
        return std::current_exception();
    }

    return nullptr;
}

void OrderedTrackRunner::Shared::holdBack (int index, std::function<void()> event)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        slots[(size_t) index].events.push_back (std::move (event));
    }

    changed.notify_all();
}

void OrderedTrackRunner::Shared::markFinished (int index, std::exception_ptr failure)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto& slot = slots[(size_t) index];
        slot.finished = true;
        slot.failure = failure;

        // Nothing after a track that threw is ever released: start no more.
        if (failure != nullptr)
            stopStartingTracks();
    }

    changed.notify_all();
}

void OrderedTrackRunner::Shared::stopStartingTracks()
{
    if (stopping)
        return;

    stopping = true;
    firstNotStarted = next;
}

//==============================================================================
std::optional<OrderedTrackRunner::Stop> OrderedTrackRunner::Shared::release (int head)
{
    // A stop that came while the tracks before were released: a run of one track at a time
    // would not have started this one. (The first track's worker asked before it started.)
    if (head > 0 && steps.abandonAfterStop && stopRequested())
        return Stop { head, false };

    Release state;

    while (! state.finished)
    {
        std::vector<std::function<void()>> events;

        if (const auto stop = takeEvents (head, state, events))
            return stop;

        for (const auto& event : events)
            if (const auto stop = replay (head, event, state))
                return stop;
    }

    if (state.failure != nullptr)
        std::rethrow_exception (state.failure);

    if (steps.finish)
        steps.finish (head);

    markReleased (head);
    return {};
}

std::optional<OrderedTrackRunner::Stop> OrderedTrackRunner::Shared::takeEvents (int head, Release& state,
                                                                                std::vector<std::function<void()>>& events)
{
    std::unique_lock<std::mutex> guard (lock);
    auto& slot = slots[(size_t) head];

    changed.wait (guard, [&] { return ! slot.events.empty() || slot.finished || (head >= next && stopping); });

    if (head >= next && ! slot.finished && slot.events.empty())
        return Stop { firstNotStarted, false };

    events.swap (slot.events);
    state.finished = slot.finished;
    state.failure = slot.failure;
    return {};
}

std::optional<OrderedTrackRunner::Stop> OrderedTrackRunner::Shared::replay (int head, const std::function<void()>& event,
                                                                            Release& state)
{
    if (event == nullptr)
    {
        // The end of the announcement: from here on the head is released, unless it is abandoned.
        state.announced = true;

        if (steps.abandonAfterStop && ! commitHead (head, state.stoppedWhileAnnounced))
            return Stop { head, steps.announce != nullptr };
    }
    else if (state.announced)
    {
        event();
    }
    else
    {
        // One of the announcement's events: a stop that it brings about (a receiver that cancels
        // on the fresh record, say) stops the run before this track, as it would with one track
        // at a time.
        const bool stopBefore = stopRequested();
        event();
        state.stoppedWhileAnnounced = state.stoppedWhileAnnounced || (! stopBefore && stopRequested());
    }

    return {};
}

// The head is abandoned when a stop came while it was announced or its own work has found it
// abandoned; otherwise it is now sure to be released.
bool OrderedTrackRunner::Shared::commitHead (int head, bool stoppedWhileAnnounced)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (stoppedWhileAnnounced || slots[(size_t) head].abandoned)
        return false;

    committed = head;
    return true;
}

void OrderedTrackRunner::Shared::markReleased (int head)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        released = head + 1;
    }

    changed.notify_all();
}

void OrderedTrackRunner::Shared::stopWorkers()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        stopping = true;
    }

    changed.notify_all();
}

//==============================================================================
ListOrderTurns::ListOrderTurns (int count)
    : passed ((size_t) juce::jmax (0, count), false)
{
}

void ListOrderTurns::takeTurn (int index, const std::function<void()>& step)
{
    {
        std::unique_lock<std::mutex> guard (lock);
        advanced.wait (guard, [&] { return next >= (size_t) index; });
    }

    try
    {
        step();
    }
    catch (...)
    {
        pass (index);
        throw;
    }

    pass (index);
}

void ListOrderTurns::pass (int index)
{
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (index < 0 || index >= (int) passed.size())
            return;

        passed[(size_t) index] = true;

        while (next < passed.size() && passed[next])
            ++next;
    }

    advanced.notify_all();
}

} // namespace sysctl
