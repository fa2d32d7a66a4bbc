/*
  ==============================================================================

   OrderedTrackRunner.cpp

   Each started track has a slot: the events it delivered and not yet released,
   whether it has finished, and what it threw. Workers take the next track in
   list order, at most `threads` places after the head, and fill its
   slot; the calling thread walks the slots from the head of the list, replays
   each one's events as they come and moves on when the track has finished.

   A worker puts an empty event into the slot once the track is announced:
   there the calling thread decides whether the head is released (a run of one
   track at a time asks the stop test at that point).

  ==============================================================================
*/

#include "engine/batch/OrderedTrackRunner.h"

#include "engine/system/LogRouter.h"
#include "engine/system/StandardOutput.h"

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

    Shared (int trackCount, int threads, const Steps& s)
        : steps (s), slots ((size_t) trackCount), count (trackCount), window (threads), firstNotStarted (trackCount)
    {
    }

    bool stopRequested() const  { return steps.shouldStop && steps.shouldStop(); }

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
    {
        event();
        return;
    }

    {
        const std::lock_guard<std::mutex> guard (shared->lock);
        shared->slots[(size_t) currentIndex].events.push_back (std::move (event));
    }

    shared->changed.notify_all();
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

    const auto workerLoop = [&shared] (int number)
    {
        workerNumber = number;

        for (;;)
        {
            int index = 0;

            {
                std::unique_lock<std::mutex> guard (shared.lock);

                // However long the head takes, no track starts more than the window after it.
                shared.changed.wait (guard, [&]
                {
                    return shared.stopping || shared.next >= shared.count || shared.next - shared.released <= shared.window;
                });

                if (shared.stopping || shared.next >= shared.count)
                    break;

                if (shared.stopRequested())
                {
                    shared.stopping = true;
                    shared.firstNotStarted = shared.next;
                    break;
                }

                index = shared.next++;
            }

            std::exception_ptr failure;

            {
                currentShared = &shared;
                currentIndex = index;
                const ScopedStandardOutputRedirect redirect ([] (const std::string& text)
                                                             {
                                                                 deliver ([text] { writeStandardOutput (text); });
                                                             });
                const LogRouter::ScopedCapture logLines ([] (const juce::String& line)
                                                         {
                                                             deliver ([line] { juce::Logger::writeToLog (line); });
                                                         });
                try
                {
                    if (shared.steps.announce)
                        shared.steps.announce (index);

                    {
                        const std::lock_guard<std::mutex> guard (shared.lock);
                        shared.slots[(size_t) index].events.emplace_back();   // announced
                    }

                    shared.changed.notify_all();
                    shared.steps.work (index);
                }
                catch (...)
                {
                    failure = std::current_exception();
                }

                currentShared = nullptr;
                currentIndex = -1;
            }

            {
                const std::lock_guard<std::mutex> guard (shared.lock);
                auto& slot = shared.slots[(size_t) index];
                slot.finished = true;
                slot.failure = failure;

                // Nothing after a track that threw is ever released: start no more.
                if (failure != nullptr && ! shared.stopping)
                {
                    shared.stopping = true;
                    shared.firstNotStarted = shared.next;
                }
            }

            shared.changed.notify_all();
        }

        shared.changed.notify_all();
    };

    std::vector<std::thread> workers;

    for (int number = 0; number < juce::jmin (numThreads, count); ++number)
    {
        try
        {
            workers.emplace_back (workerLoop, number);
        }
        catch (const std::system_error&)
        {
            break; // the machine gives no more threads: go on with those that started
        }
    }

    if (workers.empty())
        return runInline (count, steps);

    const auto stopAndJoin = [&]
    {
        {
            const std::lock_guard<std::mutex> guard (shared.lock);
            shared.stopping = true;
        }

        shared.changed.notify_all();

        for (auto& worker : workers)
            worker.join();

        workers.clear();
    };

    // Abandons the tracks from `head` on: those in flight are finished, nothing of them is released.
    const auto abandonFrom = [&] (int head, bool announced)
    {
        stopAndJoin();
        return Stop { head, announced };
    };

    // At the head's announcement: from here on the head is released, unless a stop came while
    // it was announced or its own work has found it abandoned.
    const auto commitHead = [&] (int head, bool stoppedWhileAnnounced)
    {
        const std::lock_guard<std::mutex> guard (shared.lock);

        if (stoppedWhileAnnounced || shared.slots[(size_t) head].abandoned)
            return false;

        shared.committed = head;
        return true;
    };

    try
    {
        for (int head = 0; head < count; ++head)
        {
            std::exception_ptr failure;

            // A stop that came while the tracks before were released: a run of one track at a time
            // would not have started this one. (The first track's worker asked before it started.)
            if (head > 0 && steps.abandonAfterStop && shared.stopRequested())
                return abandonFrom (head, false);

            bool announced = false, stoppedWhileAnnounced = false;

            for (bool finished = false; ! finished;)
            {
                std::vector<std::function<void()>> events;

                {
                    std::unique_lock<std::mutex> guard (shared.lock);
                    auto& slot = shared.slots[(size_t) head];

                    shared.changed.wait (guard, [&]
                    {
                        return ! slot.events.empty() || slot.finished || (head >= shared.next && shared.stopping);
                    });

                    if (head >= shared.next && ! slot.finished && slot.events.empty())
                    {
                        const Stop stop { shared.firstNotStarted, false };
                        guard.unlock();
                        stopAndJoin();
                        return stop;
                    }

                    events.swap (slot.events);
                    finished = slot.finished;
                    failure = slot.failure;
                }

                for (auto& event : events)
                {
                    if (event != nullptr && announced)
                    {
                        event();
                    }
                    else if (event != nullptr)
                    {
                        // One of the announcement's events: a stop that it brings about (a receiver
                        // that cancels on the fresh record, say) stops the run before this track,
                        // as it would with one track at a time.
                        const bool stopBefore = shared.stopRequested();
                        event();
                        stoppedWhileAnnounced = stoppedWhileAnnounced || (! stopBefore && shared.stopRequested());
                    }
                    else
                    {
                        announced = true;

                        if (steps.abandonAfterStop && ! commitHead (head, stoppedWhileAnnounced))
                            return abandonFrom (head, steps.announce != nullptr);
                    }
                }
            }

            if (failure != nullptr)
                std::rethrow_exception (failure);

            if (steps.finish)
                steps.finish (head);

            {
                const std::lock_guard<std::mutex> guard (shared.lock);
                shared.released = head + 1;
            }

            shared.changed.notify_all();
        }
    }
    catch (...)
    {
        stopAndJoin();
        throw;
    }

    stopAndJoin();
    return { count, false };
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
