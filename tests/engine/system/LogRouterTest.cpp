// The router is JUCE's logger from the start and stays it: a destination can be replaced and
// destroyed while other threads log without any line reaching it afterwards, and a thread's
// capture takes that thread's lines only.

#include "engine/system/LogRouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

using namespace sysctl;

namespace
{
    /** Counts its lines, and every line that arrives after it was destroyed. */
    struct CountingLogger : juce::Logger
    {
        explicit CountingLogger (std::atomic<int>& lateLines) : late (lateLines) {}
        ~CountingLogger() override { alive = false; }

        void logMessage (const juce::String&) override
        {
            if (! alive)
                ++late;

            ++lines;
        }

        std::atomic<int>& late;
        std::atomic<bool> alive { true };
        std::atomic<int> lines { 0 };
    };

    struct Collector : juce::Logger
    {
        void logMessage (const juce::String& m) override
        {
            const std::lock_guard<std::mutex> guard (lock);
            lines.add (m);
        }

        std::mutex lock;
        juce::StringArray lines;
    };
}

TEST (LogRouter, IsJucesLoggerFromTheStartAndHandsLinesToItsDestination)
{
    EXPECT_TRUE (LogRouter::isInstalled());

    Collector collector;
    LogRouter::setDestination (&collector);
    juce::Logger::writeToLog ("one");
    EXPECT_EQ (LogRouter::getDestination(), &collector);
    LogRouter::setDestination (nullptr);
    juce::Logger::writeToLog ("not for the collector");   // to standard error, as JUCE does without a logger

    EXPECT_EQ (collector.lines, juce::StringArray { "one" });
    EXPECT_TRUE (LogRouter::isInstalled());
}

TEST (LogRouter, ADestinationReplacedWhileOtherThreadsLogGetsNoLineOnceItIsGone)
{
    std::atomic<int> late { 0 };
    std::atomic<bool> stop { false };
    std::vector<std::thread> writers;
    CountingLogger between (late);   // takes the lines while no round's logger is there
    LogRouter::setDestination (&between);

    for (int i = 0; i < 4; ++i)
        writers.emplace_back ([&stop]
        {
            while (! stop)
                juce::Logger::writeToLog ("busy");
        });

    int delivered = 0;

    for (int round = 0; round < 300; ++round)
    {
        auto logger = std::make_unique<CountingLogger> (late);
        LogRouter::setDestination (logger.get());

        // Replaced while lines come in.
        for (int wait = 0; wait < 1000 && logger->lines == 0; ++wait)
            std::this_thread::yield();

        LogRouter::setDestination (&between);
        delivered += logger->lines;
        logger.reset();   // gone at once: nothing may reach it any more
    }

    stop = true;

    for (auto& writer : writers)
        writer.join();

    LogRouter::setDestination (nullptr);

    EXPECT_EQ (late.load(), 0);
    EXPECT_GT (delivered, 0);
}

TEST (LogRouter, ACaptureTakesTheLinesOfItsOwnThreadOnly)
{
    Collector collector;
    LogRouter::setDestination (&collector);
    juce::StringArray outer, inner;

    {
        const LogRouter::ScopedCapture capture ([&] (const juce::String& line) { outer.add (line); });
        juce::Logger::writeToLog ("held 1");

        {
            const LogRouter::ScopedCapture nested ([&] (const juce::String& line) { inner.add (line); });
            juce::Logger::writeToLog ("held 2");
        }

        std::thread other ([] { juce::Logger::writeToLog ("from another thread"); });
        other.join();
        juce::Logger::writeToLog ("held 3");
    }

    juce::Logger::writeToLog ("after");
    LogRouter::setDestination (nullptr);

    EXPECT_EQ (outer, juce::StringArray ({ "held 1", "held 3" }));
    EXPECT_EQ (inner, juce::StringArray { "held 2" });
    EXPECT_EQ (collector.lines, juce::StringArray ({ "from another thread", "after" }));
}
