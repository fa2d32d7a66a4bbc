/*
 * Records a job's callbacks for tests, runs code on a real juce::Thread and pumps the message loop
 * until a condition holds. makeSettings wires progress, result and optional phase callbacks into
 * add, which appends a JobEvent under the mutex; every query takes a copied snapshot through
 * events() and filters it, so queries may run while the job thread still reports. FunctionThread
 * carries any exception from its thread back to runOnJobThread's caller.
 */
#include "JobTestSupport.h"

namespace pwtest
{

//==============================================================================
sysctl::ProcessingSettings JobRecorder::makeSettings (const sysctl::ProcessingRequest& request, bool withPhase)
{
    sysctl::ProcessingSettings settings;
    settings.request = request;
    // The lambdas capture this, so the recorder must outlive every job that uses these settings.
    settings.onProgress = [this] (int current, int total) { add ({ JobEvent::progress, current, total, {}, {} }); };
    settings.onTrackResult = [this] (const sysctl::AnalyticsDatapointBundle& record) { add ({ JobEvent::result, 0, 0, {}, record }); };
    if (withPhase)
        settings.onPhase = [this] (const juce::String& phase) { add ({ JobEvent::phase, 0, 0, phase, {} }); };
    return settings;
}

void JobRecorder::add (JobEvent event)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        recorded.push_back (event);
    }

    // afterEvent runs after the lock is released; std::mutex is not recursive, so a hook that
    // calls events() or clear() would deadlock if it ran inside the guarded block.
    if (afterEvent)
        afterEvent (event);
}

void JobRecorder::clear()
{
    const std::lock_guard<std::mutex> guard (lock);
    recorded.clear();
}

std::vector<JobEvent> JobRecorder::events() const
{
    const std::lock_guard<std::mutex> guard (lock);
    // Returns a copy, so callers iterate without holding the lock.
    return recorded;
}

std::vector<std::pair<int, int>> JobRecorder::progress() const
{
    std::vector<std::pair<int, int>> out;
    for (const auto& e : events())
        if (e.kind == JobEvent::progress)
            out.emplace_back (e.current, e.total);
    return out;
}

std::vector<juce::String> JobRecorder::phases() const
{
    std::vector<juce::String> out;
    for (const auto& e : events())
        if (e.kind == JobEvent::phase)
            out.push_back (e.phaseText);
    return out;
}

std::vector<sysctl::AnalyticsDatapointBundle> JobRecorder::results() const
{
    std::vector<sysctl::AnalyticsDatapointBundle> out;
    for (const auto& e : events())
        if (e.kind == JobEvent::result)
            out.push_back (e.record);
    return out;
}

std::vector<sysctl::AnalyticsDatapointBundle> JobRecorder::resultsFor (const juce::String& filename) const
{
    std::vector<sysctl::AnalyticsDatapointBundle> out;
    for (const auto& r : results())
        if (juce::String::fromUTF8 (r.filename.c_str()) == filename)
            out.push_back (r);
    return out;
}

juce::String JobRecorder::protocol() const
{
    juce::StringArray parts;
    // Result events are left out, so the string only compares the ordering of progress and phases.
    for (const auto& e : events())
    {
        if (e.kind == JobEvent::progress)
            parts.add ("p" + juce::String (e.current) + "/" + juce::String (e.total));
        else if (e.kind == JobEvent::phase)
            parts.add (e.phaseText);
    }
    return parts.joinIntoString (" ");
}

//==============================================================================
namespace
{
    class FunctionThread : public juce::Thread
    {
    public:
        explicit FunctionThread (std::function<void()> f) : juce::Thread ("Test Job Thread"), body (std::move (f)) {}
        // Waits without a time limit for run to finish, so the thread is never destroyed while
        // body still runs.
        ~FunctionThread() override { stopThread (-1); }

        void run() override
        {
            try { body(); }
            catch (...) { failure = std::current_exception(); }
        }

        std::function<void()> body;
        std::exception_ptr failure;
    };
}

void runOnJobThread (std::function<void()> body)
{
    FunctionThread thread (std::move (body));
    thread.startThread();
    thread.waitForThreadToExit (-1);
    if (thread.failure != nullptr)
        std::rethrow_exception (thread.failure);
}

bool pumpMessagesUntil (std::function<bool()> predicate, int timeoutMs)
{
    auto* mm = juce::MessageManager::getInstance();
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    // The predicate is checked before each 5 ms dispatch, so one that already holds returns true
    // without pumping messages.
    while (! predicate())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        mm->runDispatchLoopUntil (5);
    }
    return true;
}

} // namespace pwtest
