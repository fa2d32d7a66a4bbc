// Several tracks of a processing job at once, driven through stand-ins whose work takes
// different times: what the page, the log, the folders and the cache see is that of a run
// of one track after the other, also when cancelled and when later tracks have finished
// long before the first; cancelling with eight tracks in flight; the memory budget.

#include "BatchFixture.h"
#include "tests/support/TestSupport.h"


#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

using namespace batchtest;

namespace
{

    /** A few milliseconds that differ from name to name, so that tracks end out of order. */
    void workFor (const juce::String& name)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds ((name.hashCode() & 0x7fffffff) % 12));
    }

    /** Counts how many callers are inside at once. */
    struct Concurrency
    {
        std::atomic<int> now { 0 }, most { 0 };

        void enter()
        {
            const auto n = ++now;
            for (auto seen = most.load(); n > seen && ! most.compare_exchange_weak (seen, n);) {}
        }

        void leave() { --now; }
    };

    /** A strategy that holds the rewriting of one working copy (the name ending with `held`)
        until the others have ended that many rewritings (for at most 20 s), and counts every
        rewriting that ends, also one that throws.
    */
    struct HoldingStrategy : IAudioFileProcessingStrategy
    {
        HoldingStrategy (Behaviour& b, juce::String heldName, int others, std::atomic<int>& ended, std::atomic<bool>& heldUntilThen)
            : inner (b), held (std::move (heldName)), othersToWaitFor (others), rewritingsEnded (ended), reached (heldUntilThen)
        {
        }

        float process (const juce::File& f, float g, std::unique_ptr<LimiterProcessor> l) override
        {
            if (othersToWaitFor > 0 && f.getFileName().endsWith (held))
            {
                for (int wait = 0; wait < 4000 && rewritingsEnded.load() < othersToWaitFor; ++wait)
                    std::this_thread::sleep_for (std::chrono::milliseconds (5));

                reached = rewritingsEnded.load() >= othersToWaitFor;
            }

            struct Ended { std::atomic<int>& n; ~Ended() { ++n; } } ended { rewritingsEnded };
            return inner.process (f, g, std::move (l));
        }

        FakeStrategy inner;
        juce::String held;
        int othersToWaitFor;
        std::atomic<int>& rewritingsEnded;
        std::atomic<bool>& reached;
    };

    /** Every file below a folder with its content, and the names of empty folders. */
    std::map<juce::String, juce::String> snapshot (const juce::File& folder)
    {
        std::map<juce::String, juce::String> out;
        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no))
            out[f.getRelativePathFrom (folder)] = f.isDirectory() ? juce::String ("<folder>") : f.loadFileAsString();
        return out;
    }
}

class ParallelBatch : public BatchFixture
{
public:
    juce::File otherRoot { temp.file ("Other") };
    const juce::Time fixedTime { 2024, 2, 3, 4, 5, 6 };

    /** What a job shows the world: events, log lines, folders and the cache file. */
    struct Observed
    {
        std::vector<juce::String> events;
        juce::StringArray logLines;
        std::map<juce::String, juce::String> files;
        juce::String cache;
        std::map<juce::String, float> rewrites;   // working copy name -> gain
        int mostAnalysesAtOnce = 0;
        int rewritings = 0;                       // strategy calls, also those that threw
        bool firstHeldUntilOthersRewritten = false;
        juce::String cacheBefore;
        std::vector<juce::String> originals;      // each track's content before the run, in list order
    };

    juce::File addTrackUnder (const juce::File& root, const juce::String& relativePath)
    {
        const auto track = root.getChildFile (relativePath);
        track.getParentDirectory().createDirectory();
        track.replaceWithText ("original " + relativePath + " in " + root.getFileName());
        track.setLastModificationTime (fixedTime);   // the cache keys are the same in every run
        return track;
    }

    /** The mixed job; with cancelAtRecord, the job is cancelled as that record (1-based) reaches the page.
        With holdFirstUntilRewritings, the first track's rewriting waits until the other tracks have
        ended that many rewritings.
    */
    Observed runMixedJob (int threadCount, int cancelAtRecord = 0, int holdFirstUntilRewritings = 0)
    {
        // Everything from scratch: the same paths, contents and times in every run.
        for (auto folder : { root, otherRoot, outputFolder, backupFolder, processingFolder })
            folder.deleteRecursively();
        cacheFile.deleteFile();
        outputFolder.createDirectory();
        backupFolder.createDirectory();
        recorder.clear();
        log.lines.clear();
        behaviour = {};
        threads = threadCount;

        ProcessingRequest r;
        const auto add = [&] (const juce::File& trackRoot, const juce::String& relativePath, bool create = true)
        {
            const auto track = create ? addTrackUnder (trackRoot, relativePath) : trackRoot.getChildFile (relativePath);
            r.files.add ({ track.getFullPathName(), trackRoot.getFullPathName() });
        };

        const char* plain[] = { "Album/a.wav", "Album/b.aiff", "Album/c.flac", "Album/d.wav", "Album/Sub/e.wav" };
        add (root, plain[0]);
        add (root, "Album/x.ogg");                     // unsupported
        add (root, "Album/gone.wav", false);           // missing
        add (root, "Album/bad.wav");                   // analysis fails
        add (root, "Album/six.wav");                   // more than two channels
        add (root, plain[1]);
        add (root, "Album/lim.wav");                   // limiter; the calibrated gain is refused, the fallback is not
        add (root, "Album/clip.mp3");                  // would clip: no limiter for MP3
        add (root, "Album/over.wav");                  // gain reduction over the limit
        add (root, "Album/flat.wav");                  // limiter counterproductive
        add (root, "Album/same.wav");                  // these two share their destination and their backup
        add (otherRoot, "Album/same.wav");
        add (root, plain[2]);
        add (root, "Album/broken.wav");                // the rewriting fails
        add (root, "Album/cached.wav");                // in the cache
        add (root, "Album/quiet.mp3");                 // lossless MP3 gain in whole steps
        add (root, plain[3]);
        add (root, "Album/lim2.aiff");                 // limiter
        add (root, plain[4]);

        behaviour.levels["lim.wav"] = { -20.0f, -1.0f, 77 };
        behaviour.levels["lim2.aiff"] = { -19.0f, -2.0f, 5 };
        behaviour.levels["clip.mp3"] = { -20.0f, -4.5f, 0 };
        behaviour.levels["over.wav"] = { -20.0f, 0.5f, 0 };
        behaviour.levels["flat.wav"] = { -20.0f, -1.0f, 0 };
        behaviour.levels["quiet.mp3"] = { -21.3f, -12.0f, 0 };
        behaviour.analysisFailure["bad.wav"] = [] { throw std::runtime_error ("damaged"); };
        behaviour.analysisFailure["six.wav"] = [] { throw UnsupportedChannelLayoutException ("6 channels"); };
        behaviour.strategyFailure["broken.wav"] = [] { throw std::runtime_error ("bad chunk"); };
        behaviour.calibrate = [] (const LimiterCalibrationRequest& request)
        {
            if (request.windowStart == 0) // flat.wav
                return LimiterCalibrationResult { request.gainDb, CalibrationOutcome::counterproductive };
            return LimiterCalibrationResult { request.gainDb + 0.5f, CalibrationOutcome::success, request.gainDb + 0.2f };
        };
        behaviour.limiterRefusesAboveDb = 6.3f;

        // A cache entry from an earlier run for cached.wav's destination.
        {
            const auto destination = outputFolder.getChildFile ("Album/cached.wav");
            addTrackUnder (outputFolder, "Album/cached.wav");
            CacheManager manager (cacheFile, -14.0f, CacheStorageType::Yaml);
            CacheEntry entry;
            entry.filePath = destination.getFullPathName().toStdString();
            entry.lastModified = fixedTime.toMilliseconds();
            entry.levels = { -14.0f, -1.5f, 0 };
            manager.update (entry);
            manager.save();
        }

        r.outputFolder = outputFolder;
        r.backupFolder = backupFolder;
        r.cacheFile = cacheFile;
        r.targetLoudness = -14;
        r.useLimiter = true;
        r.limiterForMp3 = false;

        Observed o;
        o.cacheBefore = cacheFile.loadFileAsString();
        for (const auto& entry : r.files)
            o.originals.push_back (juce::File (entry.filePath).loadFileAsString());

        // The stand-in analyser takes a different time for every track.
        Concurrency analyses;
        auto s = services();
        const auto analyse = s.analyse;
        s.analyse = [&analyses, analyse] (const juce::File& track)
        {
            analyses.enter();
            workFor (track.getFileName());
            analyses.leave();
            return analyse (track);
        };

        std::atomic<int> rewritings { 0 };
        std::atomic<bool> firstHeld { false };
        s.createProcessor = [&] (const std::string&)
        {
            return std::make_unique<AudioFileProcessor> (std::make_unique<HoldingStrategy> (behaviour, "_a.wav", holdFirstUntilRewritings,
                                                                                            rewritings, firstHeld));
        };

        int records = 0;
        recorder.afterEvent = [&] (const pwtest::JobEvent& e)
        {
            if (e.kind == pwtest::JobEvent::result && ++records == cancelAtRecord)
                juce::Thread::getCurrentThread()->signalThreadShouldExit();
        };

        pwtest::runOnJobThread ([&]
        {
            auto settings = recorder.makeSettings (r);
            settings.threads = threads;
            BatchProcessor processor (settings, s);
            processor.run();
        });

        recorder.afterEvent = nullptr;

        for (const auto& e : recorder.events())
            o.events.push_back (e.kind == pwtest::JobEvent::progress ? "p" + juce::String (e.current) + "/" + juce::String (e.total)
                                : e.kind == pwtest::JobEvent::phase ? e.phaseText
                                                                    : juce::JSON::toString (toJsonObject (e.record), true));
        o.logLines = log.lines;
        for (const auto& folder : { root, otherRoot, outputFolder, backupFolder, processingFolder })
            for (const auto& [path, content] : snapshot (folder))
                o.files[folder.getFileName() + "/" + path] = content;
        o.cache = pwtest::withWrittenFilesNamed (cacheFile.loadFileAsString());
        for (const auto& call : behaviour.strategyCalls)
            o.rewrites[call.workingCopyName] = juce::Decibels::gainToDecibels (call.linearGain);
        o.mostAnalysesAtOnce = analyses.most;
        o.rewritings = rewritings;
        o.firstHeldUntilOthersRewritten = firstHeld;
        return o;
    }
};

//==============================================================================
TEST_F (ParallelBatch, SeveralTracksAtOnceShowExactlyWhatOneTrackAtATimeShows)
{
    const auto oneByOne = runMixedJob (1);
    EXPECT_EQ (oneByOne.mostAnalysesAtOnce, 1);

    // The run is what it should be: each outcome appears, and of the colliding pair the
    // first is written and backed up, the second left alone.
    EXPECT_TRUE (oneByOne.logLines.contains ("Processing failed for broken.wav: bad chunk"));
    EXPECT_TRUE (oneByOne.logLines.contains ("Skipped file (limiter counterproductive): flat.wav"));
    EXPECT_EQ (oneByOne.files.at ("out/Album/same.wav"), "original Album/same.wav in Music|gain");
    EXPECT_EQ (oneByOne.files.at ("backup/Album/same.wav"), "original Album/same.wav in Music");
    EXPECT_EQ (oneByOne.files.at ("Other/Album/same.wav"), "original Album/same.wav in Other");
    EXPECT_EQ (oneByOne.rewrites.count ("9_lim.wav"), 0u);  // numbered as staged: 1_a.wav, 2_b.aiff, 3_lim.wav, ...
    EXPECT_EQ (oneByOne.rewrites.count ("3_lim.wav"), 1u);

    // The last attempt holds the first track until every other track has been rewritten: they
    // run ahead of it and wait, finished, for their turn.
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        SCOPED_TRACE (attempt);
        const bool holdFirst = attempt == 3;
        const auto several = runMixedJob (8, 0, holdFirst ? oneByOne.rewritings - 1 : 0);
        EXPECT_EQ (several.firstHeldUntilOthersRewritten, holdFirst);
        EXPECT_GT (several.mostAnalysesAtOnce, 1);
        EXPECT_EQ (several.events, oneByOne.events);
        EXPECT_EQ (several.logLines, oneByOne.logLines);
        EXPECT_EQ (several.files, oneByOne.files);
        EXPECT_EQ (several.cache, oneByOne.cache);
        EXPECT_EQ (several.rewrites, oneByOne.rewrites);
    }
}

//==============================================================================
TEST_F (ParallelBatch, CancelledRunShowsExactlyWhatOneTrackAtATimeCancelledThereShows)
{
    // The page cancels as a given record comes: a track's fresh record (that track is not
    // handled) or its outcome (it is finished), early, in the middle and near the end.
    // Two records per track: track i sends records 2i - 1 (fresh) and 2i (outcome).
    // With holdFirst, the first track is rewritten only once every other track has been: those
    // have finished and wait for their turn when the cancel comes.
    struct Case { const char* name; int cancelAtRecord; int firstCancelled; bool holdFirst = false; };
    const Case cases[] = {
        { "on the first fresh record", 1, 1 },
        { "on the outcome of the first track", 2, 2 },
        { "on the outcome of the first track, every later one finished", 2, 2, true },
        { "on the fresh record of the limiter track", 13, 7 },
        { "on the outcome of a track whose backup the next one shares", 22, 12 },
        { "on the outcome of the last track but one", 36, 19 },
        { "on the outcome of the last track: nothing is cancelled, nothing committed", 38, 0 },
    };

    const auto rewritingsOfOthers = runMixedJob (1).rewritings - 1;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto oneByOne = runMixedJob (1, c.cancelAtRecord);
        const auto cancelledLines = oneByOne.logLines.joinIntoString ("\n");
        const auto first = cancelledLines.fromFirstOccurrenceOf ("Cancelled processing at file #", false, false).getIntValue();
        ASSERT_EQ (first, c.firstCancelled) << cancelledLines;
        EXPECT_EQ (oneByOne.cache, oneByOne.cacheBefore);

        // The originals of the tracks reported as cancelled.
        std::set<juce::String> originalsOfCancelled;
        for (size_t i = (size_t) c.firstCancelled; i > 0 && i <= oneByOne.originals.size(); ++i)
            originalsOfCancelled.insert (oneByOne.originals[i - 1]);

        for (int attempt = 0; attempt < 3; ++attempt)
        {
            SCOPED_TRACE (attempt);
            const auto several = runMixedJob (8, c.cancelAtRecord, c.holdFirst ? rewritingsOfOthers : 0);
            EXPECT_EQ (several.firstHeldUntilOthersRewritten, c.holdFirst);
            EXPECT_EQ (several.events, oneByOne.events);
            EXPECT_EQ (several.logLines.joinIntoString ("\n"), oneByOne.logLines.joinIntoString ("\n"));
            EXPECT_EQ (several.cache, oneByOne.cache);

            // The same files, but that a track under way when the cancel came, which is then
            // reported as cancelled, may have left a backup: a copy of its untouched original.
            // (Folders are not compared.)
            for (const auto& [path, content] : several.files)
            {
                const auto one = oneByOne.files.find (path);
                const bool same = one != oneByOne.files.end() && one->second == content;
                EXPECT_TRUE (same || content == "<folder>"
                             || (path.startsWith ("backup/") && originalsOfCancelled.count (content) == 1)) << path;
            }

            for (const auto& [path, content] : oneByOne.files)
                EXPECT_TRUE (content == "<folder>" || several.files.count (path) == 1) << path;
        }
    }
}

TEST_F (ParallelBatch, CancelWithEightTracksInFlightDropsThoseNotYetReleasedAndLeavesNoThread)
{
    juce::StringArray names;
    for (int i = 1; i <= 12; ++i)
        names.add ("t" + juce::String (i).paddedLeft ('0', 2) + ".wav");
    for (const auto& name : names)
        addTrack (name);
    cacheFile.replaceWithText ("not touched");

    // Every analysis waits until eight are under way; the third one then cancels the job.
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    bool allStarted = true;
    behaviour.analysisFailure["t03.wav"] = [this] { jobThread.load()->signalThreadShouldExit(); };

    auto s = services();
    const auto analyse = s.analyse;
    s.analyse = [&] (const juce::File& track)
    {
        {
            std::unique_lock<std::mutex> guard (lock);
            ++started;
            changed.notify_all();
            if (! changed.wait_for (guard, std::chrono::seconds (20), [&] { return started >= 8; }))
                allStarted = false;
        }

        // The others go on only once the cancel has come, so that none of them can finish
        // and start a ninth track before it.
        if (track.getFileName() != "t03.wav")
            for (int i = 0; i < 2000 && ! jobThread.load()->threadShouldExit(); ++i)
                juce::Thread::sleep (10);

        return analyse (track);
    };

    const auto threadsBefore = pwtest::processThreadCount();
    auto r = request (names);
    r.backupFolder = backupFolder;

    pwtest::runOnJobThread ([&]
    {
        jobThread = juce::Thread::getCurrentThread();
        auto settings = recorder.makeSettings (r);
        settings.threads = 8;
        BatchProcessor processor (settings, s);
        processor.run();
        jobThread = nullptr;
    });

    ASSERT_TRUE (allStarted);
    EXPECT_EQ (pwtest::processThreadCountSettlingAt (threadsBefore), threadsBefore);
    EXPECT_EQ (started, 8);   // no track started after the cancel

    for (int i = 1; i <= names.size(); ++i)
    {
        const auto& name = names[i - 1];
        SCOPED_TRACE (name);
        const bool finished = i == 1;   // being released when the cancel came
        const auto sent = recorder.resultsFor (name);

        // The first track is finished and then taken back; all others, also the seven under
        // way, are only announced, as with one track at a time cancelled during the first.
        ASSERT_EQ (sent.size(), finished ? 3u : 1u);
        if (finished)
        {
            EXPECT_EQ (text (sent[1].outputPath), album.getChildFile (name).getFullPathName());
            EXPECT_EQ (sent[2].outputPath, "");
            EXPECT_FLOAT_EQ (sent[2].originalLoudness, -20.0f);
        }
        EXPECT_EQ (log.lines.contains ("Cancelled processing at file #" + juce::String (i)), ! finished);
        EXPECT_EQ (progressReportsOf (i, names.size()), finished ? 1 : 0);

        // The dropped tracks stopped before their working copies and backups.
        EXPECT_EQ (backupFolder.getChildFile ("Album/" + name).existsAsFile(), finished);
        EXPECT_EQ (album.getChildFile (name).loadFileAsString(), "original " + name);
    }

    EXPECT_EQ (recorder.phases(), std::vector<juce::String> { "processing" });
    EXPECT_EQ (cacheFile.loadFileAsString(), "not touched");
    EXPECT_TRUE (processingFolder.findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
}

//==============================================================================
TEST_F (ParallelBatch, TracksThatAreWorkedOnStayWithinTheMemoryBudget)
{
    // Each track through the limiter counts as 300 bytes while it is calibrated and rewritten;
    // the budget holds three of them. The one called huge counts as more than the budget and
    // goes alone.
    memoryBudgetBytes = 1000;
    threads = 8;

    juce::StringArray names;
    for (int i = 0; i < 16; ++i)
        names.add (i == 9 ? juce::String ("huge.mp3") : "t" + juce::String (i) + (i % 2 == 0 ? ".mp3" : ".flac"));

    for (const auto& name : names)
    {
        addTrack (name);
        behaviour.levels[name] = { -20.0f, -1.0f, 0 };   // the limiter
    }

    Concurrency holding;
    std::atomic<int> othersBesideHuge { 0 };
    std::atomic<bool> hugeHolding { false };

    auto s = services();
    s.estimateHeldBytes = [] (const juce::File& track) -> juce::int64
    {
        return track.getFileName().contains ("huge") ? 5000 : 300;
    };
    const auto calibrate = s.calibrate;
    s.calibrate = [&] (const juce::File& workingCopy, LimiterCalibrationRequest request)
    {
        holding.enter();
        if (workingCopy.getFileName().contains ("huge"))
            hugeHolding = true;
        else if (hugeHolding)
            ++othersBesideHuge;
        std::this_thread::sleep_for (std::chrono::milliseconds (15));
        return calibrate (workingCopy, request);
    };

    // The strategy ends the section that holds the track.
    const auto createProcessor = s.createProcessor;
    struct Leaving : IAudioFileProcessingStrategy
    {
        Leaving (std::unique_ptr<IAudioFileProcessingStrategy> s, std::function<void (const juce::File&)> l) : inner (std::move (s)), leave (std::move (l)) {}
        float process (const juce::File& f, float g, std::unique_ptr<LimiterProcessor> l) override
        {
            const auto result = inner->process (f, g, std::move (l));
            leave (f);
            return result;
        }
        std::unique_ptr<IAudioFileProcessingStrategy> inner;
        std::function<void (const juce::File&)> leave;
    };
    s.createProcessor = [&] (const std::string&)
    {
        return std::make_unique<AudioFileProcessor> (std::make_unique<Leaving> (std::make_unique<FakeStrategy> (behaviour),
            [&] (const juce::File& f)
            {
                if (f.getFileName().contains ("huge"))
                    hugeHolding = false;
                holding.leave();
            }));
    };

    pwtest::runOnJobThread ([&]
    {
        auto settings = recorder.makeSettings (request (names));
        settings.threads = threads;
        BatchProcessor processor (settings, s);
        processor.run();
    });

    EXPECT_EQ (holding.most.load(), 3);
    EXPECT_EQ (othersBesideHuge.load(), 0);
    for (const auto& name : names)
        EXPECT_TRUE (album.getChildFile (name).loadFileAsString().endsWith ("|limited")) << name;
}

// Every track counts what it holds, whatever its format and path: while it is measured and
// while it is rewritten (plain gain too), never while it waits for the tracks before it. Its
// size is asked once, of the track itself.
TEST_F (ParallelBatch, EveryTrackCountsWhatItHoldsWhileItIsMeasuredAndRewritten)
{
    memoryBudgetBytes = 1000;
    threads = 4;

    const juce::StringArray names { "lim.wav", "lim.aiff", "lim.aif", "lim.flac", "lim.mp3",
                                    "gain.wav", "gain.flac", "gain.mp3" };
    for (const auto& name : names)
    {
        addTrack (name);
        behaviour.levels[name] = name.startsWith ("lim") ? AnalysisResult { -20.0f, -1.0f, 0 }    // the limiter
                                                         : AnalysisResult { -20.0f, -9.0f, 0 };   // plain gain
    }

    // Two tracks fit: at most two are measured or rewritten at once.
    juce::StringArray estimated;
    Concurrency working;
    auto s = services();
    s.estimateHeldBytes = [&] (const juce::File& track) -> juce::int64
    {
        const std::lock_guard<std::mutex> guard (standInLock);
        estimated.add (track.getRelativePathFrom (album));
        return 400;
    };
    const auto analyse = s.analyse;
    s.analyse = [&] (const juce::File& track)
    {
        working.enter();
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        working.leave();
        return analyse (track);
    };
    s.createProcessor = [&] (const std::string&)
    {
        struct Counted : IAudioFileProcessingStrategy
        {
            Counted (Behaviour& b, Concurrency& c) : inner (b), counter (c) {}
            float process (const juce::File& f, float g, std::unique_ptr<LimiterProcessor> l) override
            {
                counter.enter();
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
                counter.leave();
                return inner.process (f, g, std::move (l));
            }
            FakeStrategy inner;
            Concurrency& counter;
        };
        return std::make_unique<AudioFileProcessor> (std::make_unique<Counted> (behaviour, working));
    };

    const auto runJob = [&]
    {
        pwtest::runOnJobThread ([&]
        {
            auto settings = recorder.makeSettings (request (names));
            settings.threads = threads;
            BatchProcessor processor (settings, s);
            processor.run();
        });
    };

    runJob();

    estimated.sort (false);
    auto expected = names;
    expected.sort (false);
    EXPECT_EQ (estimated, expected);
    EXPECT_EQ (working.most.load(), 2);
    for (const auto& name : names)
        EXPECT_TRUE (album.getChildFile (name).loadFileAsString().endsWith (name.startsWith ("lim") ? "|limited" : "|gain")) << name;

    // Tracks the cache knows are neither measured nor counted: their files are not even opened.
    estimated.clear();
    runJob();
    EXPECT_TRUE (estimated.isEmpty()) << estimated.joinIntoString (", ");
    for (const auto& name : names)
        EXPECT_FALSE (album.getChildFile (name).loadFileAsString().contains ("|gain|")) << name;
}

// Two tracks fit in the budget. The first holds its share while it is rewritten, until every
// other track has been rewritten: each of those gives its share back when its work ends, not
// when its turn to be released comes, or the third could not start.
TEST_F (ParallelBatch, TracksThatHaveFinishedAndWaitForTheirTurnHoldNoMemory)
{
    memoryBudgetBytes = 1000;
    threads = 3;

    juce::StringArray names;
    for (int i = 1; i <= 10; ++i)
        names.add ("t" + juce::String (i).paddedLeft ('0', 2) + ".wav");
    for (const auto& name : names)
        addTrack (name);

    std::atomic<int> rewritings { 0 };
    std::atomic<bool> firstHeld { false };
    auto s = services();
    s.estimateHeldBytes = [] (const juce::File&) -> juce::int64 { return 400; };
    s.createProcessor = [&] (const std::string&)
    {
        return std::make_unique<AudioFileProcessor> (std::make_unique<HoldingStrategy> (behaviour, "_t01.wav", names.size() - 1,
                                                                                        rewritings, firstHeld));
    };

    pwtest::runOnJobThread ([&]
    {
        auto settings = recorder.makeSettings (request (names));
        settings.threads = threads;
        BatchProcessor processor (settings, s);
        processor.run();
    });

    EXPECT_TRUE (firstHeld.load());
    EXPECT_EQ (rewritings.load(), names.size());
    for (const auto& name : names)
        EXPECT_EQ (album.getChildFile (name).loadFileAsString(), "original " + name + "|gain") << name;
}

//==============================================================================
TEST_F (ParallelBatch, TrackWhoseBackupMeetsATrackOfTheBackupFolderIsBackedUpBesideItAndTheRestRunsAtOnce)
{
    // The backup folder is the other root: the first track's backup would be the second track
    // itself, which lies inside the backup folder and is never levelled. Backups never replace a
    // file, so the first is backed up beside it and levelled; the others are too, at once.
    const auto first = addTrackUnder (root, "Album/song.wav");
    const auto second = addTrackUnder (otherRoot, "Album/song.wav");

    ProcessingRequest r;
    r.files.add ({ first.getFullPathName(), root.getFullPathName() });
    r.files.add ({ second.getFullPathName(), otherRoot.getFullPathName() });
    for (const auto* name : { "Album/a.wav", "Album/b.wav", "Album/c.wav", "Album/d.wav" })
        r.files.add ({ addTrackUnder (root, name).getFullPathName(), root.getFullPathName() });
    r.outputFolder = outputFolder;
    r.backupFolder = otherRoot;
    r.cacheFile = cacheFile;
    r.targetLoudness = -14;

    Concurrency analyses;
    auto s = services();
    const auto analyse = s.analyse;
    s.analyse = [&] (const juce::File& track)
    {
        analyses.enter();
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        analyses.leave();
        return analyse (track);
    };

    pwtest::runOnJobThread ([&]
    {
        auto settings = recorder.makeSettings (r);
        settings.threads = 8;
        BatchProcessor processor (settings, s);
        processor.run();
    });

    EXPECT_GT (analyses.most.load(), 1);
    EXPECT_EQ (first.loadFileAsString(), "original Album/song.wav in Music");
    EXPECT_EQ (second.loadFileAsString(), "original Album/song.wav in Other");
    EXPECT_EQ (outputFolder.getChildFile ("Album/song.wav").loadFileAsString(), "original Album/song.wav in Music|gain");
    EXPECT_EQ (outputFolder.getChildFile ("Album/a.wav").loadFileAsString(), "original Album/a.wav in Music|gain");

    const auto beside = second.getParentDirectory().findChildFiles (juce::File::findFiles, false, "song.*.wav");
    ASSERT_EQ (beside.size(), 1);
    EXPECT_EQ (beside[0].loadFileAsString(), "original Album/song.wav in Music");

    const auto records = recorder.resultsFor ("song.wav");
    ASSERT_EQ (records.size(), 4u);   // each fresh, then with its verdict
    EXPECT_EQ (records[1].errorDuringProcessing, "");
    EXPECT_EQ (text (records[1].outputPath), outputFolder.getChildFile ("Album/song.wav").getFullPathName());
    EXPECT_EQ (records[3].errorDuringProcessing,
               "Skipped 'song.wav': it lies inside the backup folder '" + otherRoot.getFullPathName() + "'.");
    EXPECT_TRUE (log.contains ("Skipping file 'song.wav': it lies inside the backup folder '" + otherRoot.getFullPathName() + "'"));
    EXPECT_TRUE (records[3].outputPath.empty());
}

//==============================================================================
TEST_F (ParallelBatch, TracksAtOnceInOneNewOutputFolderAllReachIt)
{
    // Every track's backup and rewriting make their folders; the tracks of one folder do so
    // at the same moment, and none of them may take the other's folder for a failure.
    juce::StringArray names;
    for (int i = 0; i < 32; ++i)
        names.add ("Deep/Er/Still/t" + juce::String (i) + ".wav");
    for (const auto& name : names)
        addTrack (name);

    threads = 8;
    for (int round = 0; round < 5; ++round)
    {
        SCOPED_TRACE (round);
        for (const auto& folder : { outputFolder, backupFolder })
        {
            folder.deleteRecursively();
            folder.createDirectory();
        }
        cacheFile.deleteFile();
        recorder.clear();

        auto r = request (names);
        r.outputFolder = outputFolder;
        r.backupFolder = backupFolder;
        ASSERT_EQ (runJob (r), "");

        for (const auto& name : names)
            ASSERT_EQ (backupFolder.getChildFile ("Album/" + name).loadFileAsString(), "original " + name) << name;
        for (const auto& name : names)
            ASSERT_EQ (outputFolder.getChildFile ("Album/" + name).loadFileAsString(), "original " + name + "|gain")
                << name << " " << recorder.resultsFor (juce::File (name).getFileName()).back().errorDuringProcessing
                << log.lines.joinIntoString ("\n");
    }
}
