// Several tracks at once, released in list order: the order of events, log lines and
// standard-output messages, stopping, a track that throws, list-order turns and the
// memory budget.

#include "engine/batch/OrderedTrackRunner.h"
#include "engine/batch/TrackMemoryBudget.h"
#include "engine/system/LogRouter.h"
#include "engine/system/StandardOutput.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using namespace sysctl;

namespace
{

    /** A few milliseconds that differ from track to track, so that later tracks often end first. */
    void workFor (int index)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds ((index * 7) % 5 * 3));
    }

    /** Everything a run hands to the calling thread, in the order it arrives there. */
    struct Trace
    {
        std::vector<juce::String> lines;
        std::thread::id caller = std::this_thread::get_id();
        bool allOnCaller = true;

        void add (const juce::String& line)
        {
            allOnCaller = allOnCaller && std::this_thread::get_id() == caller;
            lines.push_back (line);
        }
    };

    /** A logger that puts its lines into the trace. */
    struct TraceLogger : juce::Logger
    {
        explicit TraceLogger (Trace& t) : trace (t), previous (LogRouter::getDestination())  { LogRouter::setDestination (this); }
        ~TraceLogger() override                                                               { LogRouter::setDestination (previous); }
        void logMessage (const juce::String& m) override                            { trace.add ("log " + m); }
        Trace& trace;
        juce::Logger* previous;
    };
}

//==============================================================================
TEST (OrderedTrackRunner, EverythingATrackReportsArrivesInListOrderOnTheCallingThread)
{
    constexpr int count = 24;

    const auto runWith = [count] (int threads)
    {
        Trace trace;
        TraceLogger logger (trace);
        std::vector<juce::String> printed;
        const ScopedStandardOutputRedirect output ([&] (const std::string& text) { printed.push_back (text); });

        OrderedTrackRunner::Steps steps;
        steps.announce = [&] (int i) { OrderedTrackRunner::deliver ([&trace, i] { trace.add ("fresh " + juce::String (i)); }); };
        steps.work = [&] (int i)
        {
            juce::Logger::writeToLog ("start " + juce::String (i));
            workFor (i);
            OrderedTrackRunner::deliver ([&trace, i] { trace.add ("record " + juce::String (i)); });
            writeStandardOutput ("message " + std::to_string (i) + "\n");
            juce::Logger::writeToLog ("end " + juce::String (i));
        };
        steps.finish = [&] (int i) { trace.add ("finish " + juce::String (i)); };

        const auto stop = OrderedTrackRunner (threads).run (count, steps);
        EXPECT_EQ (stop.firstNotStarted, count);
        EXPECT_TRUE (trace.allOnCaller);
        return std::make_pair (trace.lines, printed);
    };

    const auto [oneByOne, printedOneByOne] = runWith (1);
    ASSERT_EQ (oneByOne.size(), (size_t) count * 5);
    EXPECT_EQ (oneByOne[0], "fresh 0");
    EXPECT_EQ (oneByOne[4], "finish 0");
    EXPECT_EQ (oneByOne[5], "fresh 1");

    for (const auto threads : { 2, 8, 40 })
    {
        SCOPED_TRACE (threads);
        const auto [lines, printed] = runWith (threads);
        EXPECT_EQ (lines, oneByOne);
        EXPECT_EQ (printed, printedOneByOne);
    }
}

TEST (OrderedTrackRunner, SeveralTracksRunAtOnceUpToTheThreadCount)
{
    std::atomic<int> running { 0 }, most { 0 };
    OrderedTrackRunner::Steps steps;
    steps.work = [&] (int)
    {
        const auto now = ++running;
        for (auto seen = most.load(); now > seen && ! most.compare_exchange_weak (seen, now);) {}
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        --running;
    };

    OrderedTrackRunner (4).run (16, steps);
    EXPECT_EQ (most.load(), 4);

    most = 0;
    OrderedTrackRunner (1).run (4, steps);
    EXPECT_EQ (most.load(), 1);
}

TEST (OrderedTrackRunner, TracksRunAheadOfASlowFirstTrackUpToEightTimesTheThreadCount)
{
    // The first track goes on until the free worker has run through every track it may start
    // behind it, and a little longer; only then is it released.
    constexpr int threads = 2, count = 40, window = 8 * threads;
    std::atomic<int> released { 0 }, farthestAhead { -count }, started { 0 }, done { 0 };
    std::atomic<int> startedWhileFirstRan { 0 }, doneWhileFirstRan { 0 };

    OrderedTrackRunner::Steps steps;
    steps.work = [&] (int i)
    {
        ++started;
        const auto ahead = i - released.load();
        for (auto seen = farthestAhead.load(); ahead > seen && ! farthestAhead.compare_exchange_weak (seen, ahead);) {}

        if (i == 0)
        {
            for (int wait = 0; wait < 2000 && done.load() < window; ++wait)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));

            std::this_thread::sleep_for (std::chrono::milliseconds (50));   // time to start one too many
            startedWhileFirstRan = started.load();
            doneWhileFirstRan = done.load();
        }

        ++done;
    };
    steps.finish = [&] (int i) { released = i + 1; };

    const auto stop = OrderedTrackRunner (threads).run (count, steps);

    EXPECT_EQ (stop.firstNotStarted, count);
    EXPECT_EQ (doneWhileFirstRan.load(), window);           // none of them waited for the first
    EXPECT_EQ (startedWhileFirstRan.load(), window + 1);    // and none started beyond the window
    EXPECT_EQ (farthestAhead.load(), window);
    EXPECT_EQ (released.load(), count);
}

TEST (OrderedTrackRunner, StopWhileFinishedTracksWaitBehindTheFirstReleasesNoneOfThem)
{
    // The first track goes on until every track it lets start behind it has finished; then its
    // outcome stops the run. Those finished tracks are abandoned: nothing of them is replayed.
    constexpr int threads = 2, count = 30, window = 8 * threads;
    std::vector<juce::String> lines;
    std::atomic<bool> stop { false };
    std::atomic<int> done { 0 };

    OrderedTrackRunner::Steps steps;
    steps.abandonAfterStop = true;
    steps.shouldStop = [&] { return stop.load(); };
    steps.announce = [&] (int i) { OrderedTrackRunner::deliver ([&, i] { lines.push_back ("fresh " + juce::String (i)); }); };
    steps.work = [&] (int i)
    {
        if (i > 0)
        {
            OrderedTrackRunner::deliver ([&, i] { lines.push_back ("record " + juce::String (i)); });
            ++done;
            return;
        }

        for (int wait = 0; wait < 2000 && done.load() < window; ++wait)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        OrderedTrackRunner::deliver ([&]
        {
            lines.push_back ("record 0");
            stop = true;
        });
    };
    steps.finish = [&] (int i) { lines.push_back ("finish " + juce::String (i)); };

    const auto result = OrderedTrackRunner (threads).run (count, steps);

    EXPECT_EQ (result.firstNotStarted, 1);
    EXPECT_EQ (lines, (std::vector<juce::String> { "fresh 0", "record 0", "finish 0" }));
    EXPECT_EQ (done.load(), window);   // all finished before the stop, and none started after it
}

TEST (OrderedTrackRunner, StopFromOutsideWhileTheFirstTrackWorksReleasesOnlyTheFirst)
{
    // A job cancelled from another thread while its first track is still at work and every
    // track behind it has finished: the first one is finished and released, none of the others,
    // as a run of one track at a time cancelled during the first track would do.
    constexpr int threads = 3, count = 12;
    std::vector<juce::String> lines;
    std::atomic<bool> stop { false }, firstMayEnd { false };
    std::atomic<int> done { 0 };

    OrderedTrackRunner::Steps steps;
    steps.abandonAfterStop = true;
    steps.shouldStop = [&] { return stop.load(); };
    steps.work = [&] (int i)
    {
        if (i == 0)
            while (! firstMayEnd)
                std::this_thread::yield();

        OrderedTrackRunner::deliver ([&, i] { lines.push_back ("record " + juce::String (i)); });
        ++done;
    };
    steps.finish = [&] (int i) { lines.push_back ("finish " + juce::String (i)); };

    std::thread canceller ([&]
    {
        while (done.load() < count - 1)
            std::this_thread::yield();

        stop = true;
        firstMayEnd = true;
    });

    const auto result = OrderedTrackRunner (threads).run (count, steps);
    canceller.join();

    EXPECT_EQ (result.firstNotStarted, 1);
    EXPECT_FALSE (result.wasAnnounced);
    EXPECT_EQ (lines, (std::vector<juce::String> { "record 0", "finish 0" }));
}

//==============================================================================
TEST (OrderedTrackRunner, StopStartsNoFurtherTrack)
{
    struct Case { const char* name; int threads; bool abandon; int stopWhenStarted; int firstNotStarted; };
    const Case cases[] = {
        // One at a time: track 3 is announced, then the stop test says stop.
        { "one thread", 1, false, 3, 3 },
        // Eight at once: tracks 0 to 7 start together; the stop comes while they run.
        { "eight threads: started tracks are finished and released", 8, false, 8, 8 },
        // Measuring leaves nothing behind: stop where one track at a time would have stopped,
        // right after the track that was being released.
        { "eight threads, abandoned after the stop", 8, true, 8, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::atomic<int> started { 0 };
        std::atomic<bool> stop { false };
        std::vector<int> finished, announced;
        std::mutex lock;

        OrderedTrackRunner::Steps steps;
        steps.abandonAfterStop = c.abandon;
        steps.announce = [&] (int i) { const std::lock_guard<std::mutex> g (lock); announced.push_back (i); };
        steps.shouldStop = [&] { return stop.load(); };
        steps.work = [&] (int)
        {
            if (++started == c.stopWhenStarted)
                stop = true;

            // With several threads, every track stays at work until the stop has come, so that
            // no worker is free to start another one before.
            if (c.threads > 1)
                while (! stop)
                    std::this_thread::yield();
        };
        steps.finish = [&] (int i) { finished.push_back (i); };

        const auto result = OrderedTrackRunner (c.threads).run (20, steps);

        EXPECT_EQ (result.firstNotStarted, c.firstNotStarted);
        EXPECT_EQ (result.wasAnnounced, c.threads == 1);
        EXPECT_EQ (started.load(), c.stopWhenStarted);
        std::vector<int> expected;
        for (int i = 0; i < c.firstNotStarted; ++i)
            expected.push_back (i);
        EXPECT_EQ (finished, expected);
    }
}

TEST (OrderedTrackRunner, StopOnTheCallingThreadEndsEveryThreadCountAtTheSamePlace)
{
    // A receiver of the released events stops the run (a page that cancels on a record, say).
    // With abandonAfterStop, several threads stop exactly where one thread does, whatever the
    // tracks in flight have done by then.
    struct Case { const char* name; juce::String stopOn; int firstNotStarted; };
    const Case cases[] = {
        { "on a fresh record: that track is not handled", "fresh 5", 5 },
        { "on the first fresh record", "fresh 0", 0 },
        { "on an outcome: that track is finished", "record 5", 6 },
        { "on the last outcome", "record 19", 20 },
    };

    constexpr int count = 20;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        const auto runWith = [&] (int threads)
        {
            std::vector<juce::String> lines;
            std::atomic<bool> stop { false };

            OrderedTrackRunner::Steps steps;
            steps.abandonAfterStop = true;
            steps.shouldStop = [&] { return stop.load(); };

            const auto release = [&] (const juce::String& line)
            {
                OrderedTrackRunner::deliver ([&, line]
                {
                    lines.push_back (line);
                    if (line == c.stopOn)
                        stop = true;
                });
            };

            steps.announce = [&] (int i) { release ("fresh " + juce::String (i)); };
            steps.work = [&] (int i)
            {
                workFor (i);
                release ("record " + juce::String (i));
            };
            steps.finish = [&] (int i) { lines.push_back ("finish " + juce::String (i)); };

            const auto result = OrderedTrackRunner (threads).run (count, steps);

            // What the caller makes of the first track not started: a fresh record unless it had one.
            if (result.firstNotStarted < count)
            {
                if (! result.wasAnnounced)
                    lines.push_back ("fresh " + juce::String (result.firstNotStarted));
                lines.push_back ("stopped at " + juce::String (result.firstNotStarted));
            }

            return lines;
        };

        const auto oneByOne = runWith (1);
        EXPECT_EQ (oneByOne.back(), c.firstNotStarted < count ? "stopped at " + juce::String (c.firstNotStarted)
                                                             : "finish " + juce::String (count - 1));

        for (int attempt = 0; attempt < 5; ++attempt)
            EXPECT_EQ (runWith (8), oneByOne) << attempt;
    }
}

TEST (OrderedTrackRunner, AbandonedTrackLearnsSoWhileItsReleaseHasNotBegun)
{
    // Tracks 0 to 7 start at once; track 0 is released as it goes. The stop comes from another
    // thread while all eight are under way and track 0's release has begun; then each asks
    // whether it is abandoned.
    std::atomic<int> started { 0 };
    std::atomic<bool> stop { false }, headReleased { false };
    std::vector<int> finished;
    std::map<int, bool> answers;
    std::mutex lock;

    OrderedTrackRunner::Steps steps;
    steps.abandonAfterStop = true;
    steps.shouldStop = [&] { return stop.load(); };
    steps.work = [&] (int i)
    {
        EXPECT_FALSE (OrderedTrackRunner::isCurrentTrackAbandoned());

        if (i == 0)
            OrderedTrackRunner::deliver ([&] { headReleased = true; });

        if (++started == 8)
        {
            while (! headReleased)
                std::this_thread::yield();
            stop = true;
        }

        while (! stop)
            std::this_thread::yield();

        const auto abandoned = OrderedTrackRunner::isCurrentTrackAbandoned();
        const std::lock_guard<std::mutex> g (lock);
        answers[i] = abandoned;
    };
    steps.finish = [&] (int i) { finished.push_back (i); };

    const auto result = OrderedTrackRunner (8).run (20, steps);

    EXPECT_EQ (result.firstNotStarted, 1);
    EXPECT_EQ (finished, std::vector<int> { 0 });
    ASSERT_EQ (answers.size(), 8u);
    for (const auto& [i, abandoned] : answers)
        EXPECT_EQ (abandoned, i > 0) << i;
    EXPECT_FALSE (OrderedTrackRunner::isCurrentTrackAbandoned());   // not on a worker
}

TEST (OrderedTrackRunner, TrackThatThrowsEndsTheRunAtItsPlaceAndLeavesNoThread)
{
    const auto threadsBefore = pwtest::processThreadCount();

    for (const auto threads : { 1, 8 })
    {
        SCOPED_TRACE (threads);
        std::vector<int> finished;
        std::atomic<int> running { 0 };

        OrderedTrackRunner::Steps steps;
        steps.work = [&] (int i)
        {
            ++running;
            workFor (i);
            --running;
            if (i == 5)
                throw std::runtime_error ("track 5");
        };
        steps.finish = [&] (int i) { finished.push_back (i); };

        try
        {
            OrderedTrackRunner (threads).run (30, steps);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ (e.what(), "track 5");
        }

        EXPECT_EQ (finished, (std::vector<int> { 0, 1, 2, 3, 4 }));
        EXPECT_EQ (running.load(), 0);
        EXPECT_EQ (pwtest::processThreadCountSettlingAt (threadsBefore), threadsBefore);
    }
}

TEST (OrderedTrackRunner, LinesOfOtherThreadsPassStraightThrough)
{
    pwtest::LogCapture log;
    std::atomic<bool> release { false };

    OrderedTrackRunner::Steps steps;
    steps.work = [&] (int i)
    {
        if (i == 0)
            while (! release)
                std::this_thread::yield();
    };

    std::thread other ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        juce::Logger::writeToLog ("from elsewhere");   // while the run holds tracks back
        release = true;
    });

    OrderedTrackRunner (4).run (8, steps);
    other.join();

    EXPECT_EQ (log.lines, juce::StringArray { "from elsewhere" });

    // The run swapped no logger: JUCE's is the router all along, and its destination the test's.
    EXPECT_TRUE (LogRouter::isInstalled());
    EXPECT_EQ (LogRouter::getDestination(), &log);
}

//==============================================================================
TEST (ListOrderTurns, TurnsAreTakenInListOrderWhateverOrderTheTracksArriveIn)
{
    constexpr int count = 40;
    ListOrderTurns turns (count);
    std::vector<int> order;
    std::vector<std::thread> threads;

    // Odd tracks need no turn; the others ask for theirs, the later ones first.
    for (int i = count - 1; i >= 0; --i)
    {
        threads.emplace_back ([&, i]
        {
            ListOrderTurns::Pass pass (turns, i);
            if (i % 2 == 0)
                pass.takeTurn ([&] { order.push_back (i); });
        });
    }

    for (auto& t : threads)
        t.join();

    std::vector<int> expected;
    for (int i = 0; i < count; i += 2)
        expected.push_back (i);
    EXPECT_EQ (order, expected);
}

//==============================================================================
TEST (TrackMemoryBudget, ReservationsThatDoNotFitWaitAndOneLargerThanTheBudgetGoesAlone)
{
    TrackMemoryBudget budget (100);
    std::atomic<juce::int64> most { 0 };
    std::atomic<int> aloneWhileHuge { 0 };

    const auto hold = [&] (juce::int64 bytes)
    {
        const auto reservation = budget.reserve (bytes);
        const auto held = budget.getHeld();
        for (auto seen = most.load(); held > seen && ! most.compare_exchange_weak (seen, held);) {}
        if (bytes > 100)
            aloneWhileHuge += held == 100 ? 1 : 0;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back (hold, i == 6 ? 500 : 30);
    for (auto& t : threads)
        t.join();

    EXPECT_EQ (most.load(), 100);          // three of 30 fit, never four; the large one counts as all
    EXPECT_EQ (aloneWhileHuge.load(), 1);
    EXPECT_EQ (budget.getHeld(), 0);
}

// What a track holds does not grow with its length: a fixed allowance, which is all that a file
// whose header cannot be read is given, and copies of the loudest 3 seconds at the rate and channel
// count of the header, 4 bytes a sample (of the whole track when it is shorter). The bytes of one
// copy are worked out here from each file as it was made; every readable track must get the same
// number of copies on top of the same allowance, so an estimate that misreads a rate, a channel
// count, a length or an MP3's first frame falls out of step. (RealTrackLevelling checks the estimate
// against what real tracks hold while they are limited.)
TEST (TrackMemoryBudget, EstimateCountsTheBlocksAndTheCalibrationWindowAtTheTracksRate)
{
    pwtest::LogCapture log;
    pwtest::TempDir temp;
    const auto folder = temp.path();

    const auto wav = [&] (const char* name, int channels, int frames, double rate)
    {
        const auto file = folder.getChildFile (name);
        juce::AudioBuffer<float> silence (channels, frames);
        silence.clear();
        pwtest::writeWav (file, silence, rate, 16);
        return file;
    };

    const auto bytesFile = [&] (const char* name, std::initializer_list<uint8_t> lead, size_t size)
    {
        const auto file = folder.getChildFile (name);
        juce::MemoryBlock bytes (size, true);
        bytes.copyFrom (std::data (lead), 0, lead.size());
        file.replaceWithData (bytes.getData(), bytes.getSize());
        return file;
    };

    // An MP3 frame header (MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, joint stereo) behind an empty ID3v2 tag.
    const auto mp3 = bytesFile ("e.mp3", { 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64 }, 10 + 417);

    // A 48 kHz mono frame (128 kbit/s, 384 bytes) behind a 20-byte tag that holds the bytes of a
    // 44.1 kHz stereo frame header: the track's format is that of its first frame past the tag.
    const auto mp3BehindTag = bytesFile ("h.mp3", { 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20,
                                                    'T', 'X', 'X', 'X', 0xFF, 0xFB, 0x90, 0x64, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0xFF, 0xFB, 0x94, 0xC4 }, 10 + 20 + 384);

    const auto brokenFlac = folder.getChildFile ("f.flac");
    brokenFlac.replaceWithText ("not a flac");
    const auto noFrames = folder.getChildFile ("g.mp3");
    noFrames.replaceWithText (juce::String::repeatedString ("x", 1000));

    // Bytes of one copy of the window, 3 s x rate x channels x 4 bytes; 0 for no window at all.
    struct Case { juce::File track; juce::int64 bytesPerCopy; };
    const Case cases[] = {
        { wav ("a.wav", 2, 1000, 44100.0), 1000 * 2 * 4 },             // shorter than a window: all of it
        { wav ("b.wav", 2, 48000 * 4, 48000.0), 144000 * 2 * 4 },      // 3 s of a 4 s track
        { wav ("c.wav", 1, 96000 * 20, 96000.0), 288000 * 1 * 4 },     // the length does not count
        { wav ("d.wav", 2, 48000 * 60, 48000.0), 144000 * 2 * 4 },     // 15 times as long as b.wav, the same
        { mp3, 132300 * 2 * 4 },
        { mp3BehindTag, 144000 * 1 * 4 },
        { brokenFlac, 0 },
        { noFrames, 0 },
        { folder.getChildFile ("missing.wav"), 0 },
    };

    const auto allowance = TrackMemoryBudget::estimateHeldBytes (folder.getChildFile ("missing.wav"));
    EXPECT_GT (allowance, 0);
    juce::int64 copies = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.track.getFileName().toStdString());
        const auto estimate = TrackMemoryBudget::estimateHeldBytes (c.track);

        if (c.bytesPerCopy == 0)
        {
            EXPECT_EQ (estimate, allowance);
            continue;
        }

        const auto window = estimate - allowance;
        ASSERT_GT (window, 0);
        EXPECT_EQ (window % c.bytesPerCopy, 0) << window << " bytes";

        if (copies == 0)
            copies = window / c.bytesPerCopy;

        EXPECT_EQ (window, copies * c.bytesPerCopy);
    }
}
