// The batch driver: folder checks, the progress and phase protocol, cancelling,
// the saving phase with failed writes, and failures around a track's working copy.

#include "BatchFixture.h"

#include <cmath>

using namespace batchtest;

class BatchProcessorTest : public BatchFixture {};

//==============================================================================
TEST_F (BatchProcessorTest, ProgressAndPhasesForTracksAndWrites)
{
    // protocol is the expected text of recorder.protocol(): phase names and progress reports as
    // current/total. The tables show processing counted against 2N−1 (the first report against
    // 2N−2) and saving continuing from N+1 to N plus the number of writes; for example, four
    // tracks with three writes give p0/6, p1/7 to p4/7, then saving p5/7 to p7/7.
    struct Case
    {
        const char* name;
        juce::StringArray files;
        std::function<void (BatchFixture&)> arrange;
        const char* protocol;
    };

    // With no level row the analyser answers -20 LUFS with peak -8 dBFS, so the -14 target needs
    // +6 dB and the adjusted peak is -2 dBFS. In the second case x.ogg is never created and
    // cached.wav is cached at -14, so only c.wav adds a saving step: 3 tracks + 1 write = p4/4.
    const Case cases[] = {
        { "one track rewritten", { "a.wav" }, nullptr,
          "processing p0/0 p1/1 saving p2/2" },
        { "unsupported, cached, rewritten", { "x.ogg", "cached.wav", "c.wav" },
          [] (BatchFixture& f) { f.cache ("cached.wav"); },
          "processing p0/4 p1/5 p2/5 p3/5 saving p4/4" },
        { "three tracks skipped after their working copies", { "a.wav", "b.wav", "c.wav" },
          [] (BatchFixture& f)
          {
              // No track reaches saving, so the expected protocol has no "saving" phase and
              // reports each track's index twice.
              for (auto* name : { "a.wav", "b.wav", "c.wav" })
                  f.behaviour.levels[name] = { -20.0f, 1.0f, 0 }; // adjusted peak 7: over the limit
          },
          "processing p0/4 p1/5 p1/5 p2/5 p2/5 p3/5 p3/5" },
        { "four tracks, three writes", { "a.wav", "bad.wav", "c.wav", "d.aiff" },
          [] (BatchFixture& f) { f.behaviour.analysisFailure["bad.wav"] = [] { throw std::runtime_error ("x"); }; },
          "processing p0/6 p1/7 p2/7 p3/7 p4/7 saving p5/7 p6/7 p7/7" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // These resets match startCase except that the log is kept; addTrack below rewrites each
        // listed track to its original text, undoing an earlier case's in-place rewrite.
        recorder.clear();
        behaviour = {};
        cacheFile.deleteFile();
        for (const auto& name : c.files)
            if (! name.endsWith (".ogg"))
                addTrack (name);
        if (c.arrange)
            c.arrange (*this);

        // runJob returns the text of whatever the driver threw, so "" means the run itself
        // succeeded even if single tracks were skipped or failed.
        ASSERT_EQ (runJob (request (c.files)), "");
        EXPECT_EQ (recorder.protocol(), c.protocol);

        // Every track is sent fresh first; the cache is saved whether or not anything was written.
        for (const auto& name : c.files)
            EXPECT_TRUE (std::isnan (recorder.resultsFor (name).front().originalLoudness)) << name;
        EXPECT_TRUE (cacheFile.existsAsFile());
    }
}

// An empty list sends one report, 0 of 0, with no phase names, and the cache file is never
// created, unlike the all-skipped case above, which writes nothing yet saves the cache.
TEST_F (BatchProcessorTest, EmptyTrackListReportsZeroOfZeroAndRunDoesNothing)
{
    ASSERT_EQ (runJob (request ({})), "");
    EXPECT_EQ (recorder.protocol(), "p0/0");
    EXPECT_TRUE (log.contains ("No audio files found in input path."));
    EXPECT_FALSE (cacheFile.exists());
}

//==============================================================================
TEST_F (BatchProcessorTest, FolderChecksFailBeforeAnyTrackIsTouched)
{
    // A regular file given where a folder is expected; its text is checked at the end to show that
    // no probe replaced it.
    const auto aFile = temp.file ("plain-file");
    aFile.replaceWithText ("x");

    struct Case
    {
        const char* name;
        std::function<void (ProcessingRequest&, BatchFixture&)> arrange;
        juce::String expectedStart;
    };

    // Missing folders give an exact message; a file in a folder's place gives a message ending in
    // ": " followed by the system's reason, so those cases are matched by prefix only.
    const Case cases[] = {
        { "output folder missing",
          [] (ProcessingRequest& r, BatchFixture& f) { r.outputFolder = f.temp.file ("nowhere"); },
          "Output path: '" + temp.file ("nowhere").getFullPathName() + "' does not exist" },
        { "output folder is a file",
          [aFile] (ProcessingRequest& r, BatchFixture&) { r.outputFolder = aFile; },
          "Output path: '" + aFile.getFullPathName() + "' is not writable: " },
        { "backup folder missing",
          [] (ProcessingRequest& r, BatchFixture& f) { r.backupFolder = f.temp.file ("nobackup"); },
          "Backup path: '" + temp.file ("nobackup").getFullPathName() + "' does not exist" },
        { "backup folder is a file",
          [aFile] (ProcessingRequest& r, BatchFixture&) { r.backupFolder = aFile; },
          "Backup path: '" + aFile.getFullPathName() + "' is not writable: " },
        { "processing folder is a file",
          [aFile] (ProcessingRequest&, BatchFixture& f) { f.processingFolder = aFile; },
          "Processing directory: '" + aFile.getFullPathName() + "' is not writable: " },
    };

    // The track is made once, outside the loop, and every case checks that it keeps its original
    // text and was never analysed.
    const auto track = addTrack ("a.wav");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        recorder.clear();
        // The last case points processingFolder at the plain file, and services() reads the field
        // when runJob builds the driver, so it is restored before each case.
        processingFolder = temp.file ("processing");
        auto r = request ({ "a.wav" });
        c.arrange (r, *this);

        // A failed probe names the system's reason after the fixed text.
        const auto error = runJob (r);
        if (c.expectedStart.endsWith (": "))
            EXPECT_TRUE (error.startsWith (c.expectedStart) && error.length() > c.expectedStart.length()) << error;
        else
            EXPECT_EQ (error, c.expectedStart);
        // Not even the p0 report is recorded: every folder check fails before any event is sent.
        EXPECT_TRUE (recorder.events().empty());
        EXPECT_EQ (track.loadFileAsString(), "original a.wav");
        EXPECT_TRUE (behaviour.analysed.empty());
    }
    EXPECT_EQ (aFile.loadFileAsString(), "x");
}

// The second entry's folder does not exist and its root is the temporary folder. The run still
// succeeds: that track is reported as skipped for an unsupported format, and a.wav is still
// written.
TEST_F (BatchProcessorTest, InPlaceTrackWhoseFolderIsGoneIsLeftToThePerTrackStep)
{
    auto r = request ({ "a.wav" });
    r.files.add ({ temp.file ("deleted/b.wav").getFullPathName(), temp.path().getFullPathName() });
    addTrack ("a.wav");

    ASSERT_EQ (runJob (r), "");
    EXPECT_TRUE (recorder.resultsFor ("b.wav").back().skippedDueToUnsupportedFormat);
    EXPECT_TRUE (recorder.resultsFor ("a.wav").back().outputPath.size() > 0);
}

//==============================================================================
TEST_F (BatchProcessorTest, CancelRequestStopsBetweenTracksAndCommitsNothing)
{
    // firstCancelled is the index of the first track that is only announced; every track before it
    // is fully handled.
    struct Case
    {
        const char* name;
        juce::String cancelDuringAnalysisOf;   // empty: cancel right after the start of the run
        int firstCancelled;                   // 1-based; 5 = none of the four
    };

    // With no name, the hook signals exit on every progress event, so the run stops at p0. With
    // b.wav, the analyser signals exit but still returns levels, so b finishes and the stop is
    // seen before c starts.
    const Case cases[] = {
        { "before the first track", {}, 1 },
        { "while track 2 is handled", "b.wav", 3 },
        { "while the last track is handled", "d.wav", 5 },
    };

    const juce::StringArray names { "a.wav", "b.wav", "c.wav", "d.wav" };

    // One track at a time, so that a cancel during one track is seen before the next starts.
    threads = 1;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        recorder.clear();
        behaviour = {};
        // Recreated each case, so the backup check below sees only this case's copies.
        backupFolder.deleteRecursively();
        backupFolder.createDirectory();
        for (const auto& name : names)
            addTrack (name);

        // Marker text that shows at the end that a cancelled run never saves the cache.
        cacheFile.replaceWithText ("not touched");

        if (c.cancelDuringAnalysisOf.isEmpty())
            recorder.afterEvent = [] (const pwtest::JobEvent& e)
            {
                if (e.kind == pwtest::JobEvent::progress)
                    juce::Thread::getCurrentThread()->signalThreadShouldExit();
            };
        else
            behaviour.analysisFailure[c.cancelDuringAnalysisOf] = [] { juce::Thread::getCurrentThread()->signalThreadShouldExit(); };

        auto r = request (names);
        r.backupFolder = backupFolder;
        ASSERT_EQ (runJob (r), "");
        // Cleared so the hook cannot signal a later run.
        recorder.afterEvent = nullptr;

        for (int i = 1; i <= names.size(); ++i)
        {
            const auto& name = names[i - 1];
            SCOPED_TRACE (name);
            const auto sent = recorder.resultsFor (name);
            const bool cancelled = i >= c.firstCancelled;

            // A cancelled track is only announced; a handled one is finished with its outcome
            // and, since nothing is committed, sent once more as measured but not written.
            ASSERT_EQ (sent.size(), cancelled ? 1u : 3u);
            if (! cancelled)
            {
                // In place, the result's output path is the track itself; the third record takes
                // it back with -20 LUFS, -8 dBFS and an adjusted peak of -8 + 6 = -2 dBFS.
                EXPECT_EQ (text (sent[1].outputPath), album.getChildFile (name).getFullPathName());
                EXPECT_EQ (sent[2].outputPath, "");
                EXPECT_FLOAT_EQ (sent[2].originalLoudness, -20.0f);
                EXPECT_FLOAT_EQ (sent[2].originalPeak, -8.0f);
                EXPECT_FLOAT_EQ (sent[2].adjustedPeak, -2.0f);
                EXPECT_EQ (sent[2].errorDuringProcessing, "");
            }
            EXPECT_EQ (log.contains ("Cancelled processing at file #" + juce::String (i)), cancelled);
            // Each finished track is reported once against 2·4−1 = 7; a cancelled track never is.
            EXPECT_EQ (progressReportsOf (i, 4), cancelled ? 0 : 1);
            EXPECT_EQ (backupFolder.getChildFile ("Album/" + name).existsAsFile(), ! cancelled);

            // Nothing is committed, whatever was rewritten.
            EXPECT_EQ (album.getChildFile (name).loadFileAsString(), "original " + name);
        }

        // The records that take "written" back come after every track was announced, in list order.
        const auto all = recorder.results();
        // Example: firstCancelled 3 leaves 2 finished, so 4 announcements + 2 results + 2
        // take-backs = 8 records, with the take-backs at indexes 6 and 7 for a.wav and b.wav.
        const auto finished = (size_t) c.firstCancelled - 1;
        ASSERT_EQ (all.size(), names.size() + 2 * finished);
        for (size_t k = 0; k < finished; ++k)
        {
            EXPECT_EQ (text (all[names.size() + finished + k].filename), names[(int) k]);
            EXPECT_EQ (all[names.size() + finished + k].outputPath, "");
        }

        // Even when all four tracks were handled, the exit request keeps the run out of the saving
        // phase.
        EXPECT_EQ (recorder.phases(), std::vector<juce::String> { "processing" });
        EXPECT_EQ (cacheFile.loadFileAsString(), "not touched");
        EXPECT_TRUE (processingFolder.findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
        // Cleared because the "Cancelled processing at file #i" checks must see only this case's
        // lines.
        log.lines.clear();
    }
}

//==============================================================================
TEST_F (BatchProcessorTest, WritesThatFailAreReportedAfterTheOthersAreCommittedAndCached)
{
    const juce::StringArray names { "a.wav", "b.wav", "c.wav", "d.wav", "e.wav" };
    for (const auto& name : names)
        addTrack (name);

    // A folder where the destinations of b and d should go: they cannot be written.
    outputFolder.getChildFile ("Album/b.wav").createDirectory();
    outputFolder.getChildFile ("Album/d.wav").createDirectory();

    auto r = request (names);
    r.outputFolder = outputFolder;
    const auto error = runJob (r);

    EXPECT_EQ (error, "2 file(s) could not be written to the output folder:\nb.wav, d.wav\n"
                      "Check that it is writable and has enough free space, then run again.");
    // All five writes are attempted, so saving counts from 5+1 to 5+5 = 10; the failed writes of b
    // and d still take their steps.
    EXPECT_EQ (recorder.protocol(), "processing p0/8 p1/9 p2/9 p3/9 p4/9 p5/9 saving p6/10 p7/10 p8/10 p9/10 p10/10");

    for (const auto& name : names)
    {
        SCOPED_TRACE (name);
        const auto destination = outputFolder.getChildFile ("Album/" + name);
        const bool fails = name == "b.wav" || name == "d.wav";
        const auto sent = recorder.resultsFor (name);

        ASSERT_EQ (sent.size(), fails ? 3u : 2u);
        EXPECT_EQ (destination.existsAsFile(), ! fails);
        // Only destinations that were written get a cache entry.
        EXPECT_EQ (cachedEntry (destination) != nullptr, ! fails);
        EXPECT_EQ (album.getChildFile (name).loadFileAsString(), "original " + name); // sources untouched

        if (fails)
        {
            // The third record is the second one again, with the error.
            EXPECT_EQ (sent[2].errorDuringProcessing, "Failed to write '" + name.toStdString() + "' to the output folder.");
            EXPECT_EQ (sent[2].outputPath, sent[1].outputPath);
            EXPECT_FLOAT_EQ (sent[2].adjustedPeak, -2.0f);
            EXPECT_TRUE (log.contains ("ERROR: Failed to write '" + name + "' to the output folder."));
        }
        else
        {
            // The "|gain" marker shows that the committed copy was rewritten by the strategy
            // without a limiter.
            EXPECT_EQ (destination.loadFileAsString(), "original " + name + "|gain");
        }
    }
}

//==============================================================================
TEST_F (BatchProcessorTest, FailuresAroundTheWorkingCopyEndOnlyThatTrack)
{
    // error is a prefix; in the backup and root cases it ends at ": " because the system's reason
    // follows.
    struct Case
    {
        const char* name;
        juce::String file;
        std::function<void (BatchFixture&, ProcessingRequest&)> arrange;
        juce::String error;   // the record's error text
    };

    const Case cases[] = {
        { "no processor for the format", "x.flac",
          [] (BatchFixture& f, ProcessingRequest&)
          { f.behaviour.factoryFailure[".flac"] = [] { throw std::runtime_error ("Unsupported file format: .flac"); }; },
          "Could not process 'x.flac': Unsupported file format: .flac" },
        { "backup cannot be made", "x.wav",
          [] (BatchFixture& f, ProcessingRequest& r)
          {
              r.backupFolder = f.backupFolder;
              f.backupFolder.getChildFile ("Album/x.wav").createDirectory(); // a folder where the backup goes
          },
          "Could not process 'x.wav': " },
        { "track outside its root", "x.wav",
          [] (BatchFixture& f, ProcessingRequest& r) { r.files.getReference (0).inputPath = f.temp.file ("elsewhere").getFullPathName(); },
          "Could not process 'x.wav': " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        recorder.clear();
        behaviour = {};
        cacheFile.deleteFile();
        backupFolder.deleteRecursively();
        backupFolder.createDirectory();

        // next.wav follows the failing track, so the run can be seen to go on.
        const auto track = addTrack (c.file);
        addTrack ("next.wav");
        auto r = request ({ c.file, "next.wav" });
        c.arrange (*this, r);

        ASSERT_EQ (runJob (r), "");

        const auto last = recorder.resultsFor (c.file).back();
        // The error names the reason after the fixed text.
        EXPECT_TRUE (text (last.errorDuringProcessing).startsWith (c.error)) << last.errorDuringProcessing;
        EXPECT_GE (last.errorDuringProcessing.size(), (size_t) c.error.length());
        EXPECT_EQ (last.outputPath, "");
        // Track 1 of 2 is still reported once against 2·2−1 = 3, even though it failed.
        EXPECT_EQ (progressReportsOf (1, 2), 1);
        EXPECT_EQ (track.loadFileAsString(), "original " + c.file);
        // With no output folder the destination is the track itself, and it gets no cache entry.
        EXPECT_EQ (cachedEntry (track), nullptr);

        // The job went on with the next track.
        EXPECT_EQ (album.getChildFile ("next.wav").loadFileAsString(), "original next.wav|gain");
    }
}

TEST_F (BatchProcessorTest, GainThatWouldSilenceTheTrackIsRefused)
{
    struct Case { const char* name; float loudness; int target; };
    // The gain is target minus loudness: -114 − (-14) = -100 dB, -200 − 10 = -210 dB, and NaN for
    // a NaN loudness; each is refused before the strategy is called.
    const Case cases[] = {
        { "gain of -100 dB", -14.0f, -114 },
        { "gain far below -100 dB", 10.0f, -200 },
        { "loudness not a number", std::numeric_limits<float>::quiet_NaN(), -14 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        recorder.clear();
        behaviour = {};
        const auto track = addTrack ("quiet.wav");
        behaviour.levels["quiet.wav"] = { c.loudness, -30.0f, 0 };

        ASSERT_EQ (runJob (request ({ "quiet.wav" }, c.target)), "");

        const auto last = recorder.resultsFor ("quiet.wav").back();
        EXPECT_TRUE (text (last.errorDuringProcessing).startsWith ("Could not process 'quiet.wav'. A gain of ")) << last.errorDuringProcessing;
        EXPECT_TRUE (text (last.errorDuringProcessing).endsWith (" dB would turn it into silence."));
        EXPECT_TRUE (behaviour.strategyCalls.empty());
        EXPECT_EQ (track.loadFileAsString(), "original quiet.wav");
        // Nothing is written, so processing ends after the single report p1/1 with no saving
        // phase.
        EXPECT_EQ (recorder.protocol(), "processing p0/0 p1/1");
    }
}
