/*
  ==============================================================================

   OrderedTrackRunner.cpp

   Each started track has a slot: the events it delivered and not yet released,
   whether it has finished, and what it threw. Workers take the next track in
   list order and fill its slot; the calling thread walks the slots from the
   head of the list, replays each one's events as they come and moves on when
   the track has finished.

  ==============================================================================
*/

#include "engine/batch/OrderedTrackRunner.h"

#include "engine/system/LogRouter.h"
#include "engine/system/StandardOutput.h"

#include <map>
#include <system_error>
#include <thread>

namespace sysctl
{

//==============================================================================
struct OrderedTrackRunner::Shared
{
    struct Slot
    {
        std::vector<std::function<void()>> events;
        bool finished = false;
        std::exception_ptr failure;
    };

    Shared (int trackCount, const Steps& s)
        : steps (s), slots ((size_t) trackCount), count (trackCount), firstNotStarted (trackCount)
    {
    }

    const Steps& steps;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Slot> slots;
    const int count;
    int next = 0;               // the next track to start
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
    Shared shared (count, steps);

    const auto workerLoop = [&shared] (int number)
    {
        workerNumber = number;

        for (;;)
        {
            int index = 0;

            {
                const std::lock_guard<std::mutex> guard (shared.lock);

                if (shared.stopping || shared.next >= shared.count)
                    break;

                if (shared.steps.shouldStop && shared.steps.shouldStop())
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

        for (auto& worker : workers)
            worker.join();

        workers.clear();
    };

    try
    {
        for (int head = 0; head < count; ++head)
        {
            std::exception_ptr failure;

            if (head > 0 && steps.abandonAfterStop && steps.shouldStop && steps.shouldStop())
            {
                stopAndJoin();
                return { head, false };
            }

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
                    event();
            }

            if (failure != nullptr)
                std::rethrow_exception (failure);

            if (steps.finish)
                steps.finish (head);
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
    : ListOrderTurns (std::vector<juce::String> ((size_t) juce::jmax (0, count)))
{
}

ListOrderTurns::ListOrderTurns (const std::vector<juce::String>& keys)
    : passed (keys.size(), false), groupOf (keys.size()), positionInGroup (keys.size())
{
    std::map<juce::String, int> groupOfKey;

    for (size_t i = 0; i < keys.size(); ++i)
    {
        const auto [found, isNew] = groupOfKey.emplace (keys[i], (int) groups.size());

        if (isNew)
            groups.emplace_back();

        auto& group = groups[(size_t) found->second];
        groupOf[i] = found->second;
        positionInGroup[i] = (int) group.members.size();
        group.members.push_back ((int) i);
    }
}

void ListOrderTurns::takeTurn (int index, const std::function<void()>& step)
{
    {
        std::unique_lock<std::mutex> guard (lock);
        const auto& group = groups[(size_t) groupOf[(size_t) index]];
        advanced.wait (guard, [&] { return group.next >= (size_t) positionInGroup[(size_t) index]; });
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
        auto& group = groups[(size_t) groupOf[(size_t) index]];

        while (group.next < group.members.size() && passed[(size_t) group.members[group.next]])
            ++group.next;
    }

    advanced.notify_all();
}

} // namespace sysctl
