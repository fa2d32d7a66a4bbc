// What a job tells about tracks it leaves alone or cannot write: hard links to one file, the
// flag of a track skipped for a reason, a link that leads nowhere, an in-place write that fails,
// a disk that fills up during a rewrite, and a job whose folders another running job holds.

#include "BatchFixture.h"

#include "engine/system/RunLockRegistry.h"
#include "tests/support/FileHelpers.h"

#include <sys/mount.h>
#include <unistd.h>

using namespace batchtest;

class SkipsAndMessages : public BatchFixture
{
public:
    /** Runs the job like runJob, with changes to its settings and services. */
    juce::String runJobWith (const ProcessingRequest& r,
                             std::function<void (ProcessingSettings&)> changeSettings,
                             std::function<void (BatchProcessor::Services&)> changeServices = {})
    {
        juce::String error;
        pwtest::runOnJobThread ([&]
        {
            try
            {
                auto settings = recorder.makeSettings (r);
                settings.threads = threads;
                auto s = services();

                if (changeSettings)
                    changeSettings (settings);
                if (changeServices)
                    changeServices (s);

                BatchProcessor processor (settings, s);
                processor.run();
            }
            catch (const std::exception& e)
            {
                error = juce::String::fromUTF8 (e.what());
            }
        });
        return error;
    }
};

//==============================================================================
TEST_F (SkipsAndMessages, HardLinksToOneFileAreLevelledOnceInPlaceAndTheOthersSkippedWithTheConflictFlag)
{
    for (const bool inPlace : { true, false })
    {
        SCOPED_TRACE (inPlace ? "in place" : "into the output folder");
        album.deleteRecursively();
        outputFolder.deleteRecursively();
        cacheFile.deleteFile();
        SetUp();
        recorder.clear();

        const auto first = addTrack ("a.wav");
        const auto second = album.getChildFile ("Sub/hard.wav");
        ASSERT_TRUE (second.getParentDirectory().createDirectory().wasOk());
        ASSERT_EQ (::link (first.getFullPathName().toRawUTF8(), second.getFullPathName().toRawUTF8()), 0);

        auto r = request ({ "a.wav", "Sub/hard.wav" });
        if (! inPlace)
            r.outputFolder = outputFolder;

        ASSERT_EQ (runJob (r), "");

        const auto skipped = recorder.resultsFor ("hard.wav").back();

        if (inPlace)
        {
            // Levelled once, and the names stay one file: the other name is linked to the levelled
            // file again, so that what its record says holds after the run.
            EXPECT_EQ (first.loadFileAsString(), "original a.wav|gain");
            EXPECT_EQ (second.loadFileAsString(), "original a.wav|gain");
            EXPECT_EQ (FileIdentity::of (second), FileIdentity::of (first));
            EXPECT_TRUE (skipped.skippedDueToConflict);
            EXPECT_EQ (text (skipped.errorDuringProcessing), "Skipped 'hard.wav': it is the same file as '"
                                                             + first.getFullPathName() + "', which this job levels only once.");
            EXPECT_EQ (skipped.outputPath, "");
            EXPECT_EQ (recorder.resultsFor ("hard.wav").size(), 2u);
            EXPECT_TRUE (pwtest::temporaryFilesUnder (album).isEmpty());

            // The next run levels neither name again, whichever comes first.
            for (const auto& names : { juce::StringArray { "Sub/hard.wav" }, juce::StringArray { "a.wav", "Sub/hard.wav" } })
            {
                recorder.clear();
                ASSERT_EQ (runJob (request (names)), "");
                EXPECT_EQ (first.loadFileAsString(), "original a.wav|gain");
                EXPECT_EQ (FileIdentity::of (second), FileIdentity::of (first));
                EXPECT_FALSE (recorder.resultsFor ("hard.wav").back().outputPath.size() > 0) << names.joinIntoString (" ");
            }
        }
        else
        {
            // Two destinations, as for two symbolic links to one file; the originals are not touched.
            EXPECT_EQ (outputFolder.getChildFile ("Album/a.wav").loadFileAsString(), "original a.wav|gain");
            EXPECT_EQ (outputFolder.getChildFile ("Album/Sub/hard.wav").loadFileAsString(), "original a.wav|gain");
            EXPECT_EQ (first.loadFileAsString(), "original a.wav");
            EXPECT_FALSE (skipped.skippedDueToConflict);
        }

        EXPECT_FALSE (recorder.resultsFor ("a.wav").back().skippedDueToConflict);
    }
}

TEST_F (SkipsAndMessages, HardLinkReplacedDuringTheRunIsNotLinkedAgainAndItsRecordSaysWhy)
{
    const auto first = addTrack ("a.wav");
    const auto second = album.getChildFile ("b.wav");
    ASSERT_EQ (::link (first.getFullPathName().toRawUTF8(), second.getFullPathName().toRawUTF8()), 0);

    // The user puts a file of their own at the other name once the first is levelled.
    recorder.afterEvent = [&] (const pwtest::JobEvent& e)
    {
        if (e.kind == pwtest::JobEvent::result && text (e.record.filename) == "a.wav" && ! e.record.outputPath.empty())
        {
            second.deleteFile();
            second.replaceWithText ("mine");
        }
    };
    ASSERT_EQ (runJob (request ({ "a.wav", "b.wav" })), "");
    recorder.afterEvent = nullptr;

    EXPECT_EQ (first.loadFileAsString(), "original a.wav|gain");
    EXPECT_EQ (second.loadFileAsString(), "mine");
    const auto last = recorder.resultsFor ("b.wav").back();
    EXPECT_TRUE (last.skippedDueToConflict);
    EXPECT_EQ (text (last.errorDuringProcessing), "Skipped 'b.wav': it was the same file as '" + first.getFullPathName()
                                                      + "', which this job levelled, and could not be made that file again "
                                                        "(it changed during the run), and is left as it is.");
    EXPECT_EQ (cachedEntry (second), nullptr);
}

TEST_F (SkipsAndMessages, OnlyTracksSkippedForAReasonCarryTheConflictFlag)
{
    addTrack ("a.wav");
    addTrack ("c.wav");
    ASSERT_TRUE (album.getChildFile ("a.wav").createSymbolicLink (album.getChildFile ("alias.wav"), false));

    // The backup folder inside the music, where earlier backups are listed as tracks; one of
    // them lies where the backup of c.wav would go (it goes beside it). A link in it leads the
    // backup of d.wav back onto d.wav itself, which the job levels.
    addTrack ("BAK/Album/old.wav");
    addTrack ("BAK/Album/c.wav");
    addTrack ("../Other/d.wav");
    ASSERT_TRUE (root.getChildFile ("Other").createSymbolicLink (album.getChildFile ("BAK/Other"), false));

    auto r = request ({ "a.wav", "alias.wav", "c.wav", "BAK/Album/old.wav", "BAK/Album/c.wav", "../Other/d.wav" });
    r.backupFolder = album.getChildFile ("BAK");
    ASSERT_EQ (runJob (r), "");

    struct Expected { const char* path; bool flagged; const char* reasonStart; };
    const Expected expected[] {
        { "a.wav",             false, "" },
        { "alias.wav",         true,  "Skipped 'alias.wav': it is the same file as " },
        { "c.wav",             false, "" },
        { "../Other/d.wav",    false, "Could not process 'd.wav': its backup " },   // an error, not a skip
        { "BAK/Album/old.wav", true,  "Skipped 'old.wav': it lies inside the backup folder " },
        { "BAK/Album/c.wav",   true,  "Skipped 'c.wav': it lies inside the backup folder " },
    };

    for (const auto& e : expected)
    {
        SCOPED_TRACE (e.path);
        AnalyticsDatapointBundle last;
        for (const auto& record : recorder.results())
            if (text (record.filePath) == album.getChildFile (e.path).getFullPathName())
                last = record;

        EXPECT_EQ (last.skippedDueToConflict, e.flagged);
        EXPECT_TRUE (text (last.errorDuringProcessing).startsWith (e.reasonStart)) << last.errorDuringProcessing;
        EXPECT_EQ ((bool) toJsonObject (last)["skippedDueToConflict"], e.flagged);   // its own key on the page
    }

    EXPECT_EQ (album.getChildFile ("BAK/Album/c.wav").loadFileAsString(), "original BAK/Album/c.wav");
}

TEST_F (SkipsAndMessages, ALinkThatLeadsNowhereSaysSo)
{
    addTrack ("a.wav");
    const auto dangling = album.getChildFile ("gone.wav");
    ASSERT_EQ (::symlink ("moved away.wav", dangling.getFullPathName().toRawUTF8()), 0);

    ASSERT_EQ (runJob (request ({ "a.wav", "gone.wav" })), "");

    const auto record = recorder.resultsFor ("gone.wav").back();
    EXPECT_EQ (text (record.errorDuringProcessing),
               "Could not process 'gone.wav': it is a symbolic link that leads nowhere ('"
                   + album.getChildFile ("moved away.wav").getFullPathName() + "' does not exist).");
    EXPECT_FALSE (record.skippedDueToUnsupportedFormat);
    EXPECT_TRUE (dangling.isSymbolicLink());
    EXPECT_EQ (album.getChildFile ("a.wav").loadFileAsString(), "original a.wav|gain");
}

TEST_F (SkipsAndMessages, AnInPlaceWriteThatFailsNamesNoOutputFolderAndNoOutputPath)
{
    threads = 1;
    addTrack ("a.wav");
    addTrack ("b.wav");

    // b's working copy goes before the saving phase: its write fails.
    const auto error = runJobWith (request ({ "a.wav", "b.wav" }), [this] (ProcessingSettings& settings)
    {
        settings.onPhase = [this, previous = settings.onPhase] (const juce::String& phase)
        {
            if (phase == "saving")
                for (const auto& f : processingFolder.findChildFiles (juce::File::findFiles, false, "*_b.wav"))
                    f.deleteFile();
            previous (phase);
        };
    });

    EXPECT_EQ (error, "1 file(s) could not be written in place:\nb.wav\n"
                      "Check that their folders are writable and have enough free space, then run again.");

    const auto record = recorder.resultsFor ("b.wav").back();
    EXPECT_EQ (text (record.errorDuringProcessing), "Failed to write 'b.wav' in place; the track is left as it was.");
    EXPECT_EQ (record.outputPath, "");
    EXPECT_EQ (album.getChildFile ("b.wav").loadFileAsString(), "original b.wav");
    EXPECT_EQ (album.getChildFile ("a.wav").loadFileAsString(), "original a.wav|gain");
}

//==============================================================================
TEST_F (SkipsAndMessages, AFullDiskDuringARewriteSaysThereWasNoSpaceLeft)
{
    // A small file system of its own for the processing folder: the working copy fits, the
    // rewriter's new file beside it does not.
    const auto small = temp.file ("small");
    ASSERT_TRUE (small.createDirectory().wasOk());

    if (::mount ("tmpfs", small.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=1400k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";

    struct Unmount { juce::File at; ~Unmount() { ::umount2 (at.getFullPathName().toRawUTF8(), MNT_DETACH); } } unmount { small };

    const auto track = album.getChildFile ("noise.flac");
    pwtest::makeWithSox ({ "-n", "-r", "44100", "-b", "16", "-c", "1", track.getFullPathName(), "synth", "15", "whitenoise", "vol", "0.05" });
    ASSERT_GT (track.getSize(), 800000);
    ASSERT_LT (track.getSize(), 1200000);
    const auto original = pwtest::readBytes (track);

    auto r = request ({ "noise.flac" }, -23);
    r.useLimiter = false;
    const auto error = runJobWith (r, {}, [&] (BatchProcessor::Services& s)
    {
        s = BatchProcessor::Services();   // the real analyser and rewriters
        s.processingFolder = small.getChildFile ("processing");
    });

    EXPECT_EQ (error, "");
    const auto record = recorder.resultsFor ("noise.flac").back();
    EXPECT_EQ (text (record.errorDuringProcessing),
               "Could not process 'noise.flac': there was no space left on the disk that holds '"
                   + small.getChildFile ("processing").getFullPathName() + "'. Free some space, then run again.");
    EXPECT_EQ (pwtest::readBytes (track), original);
}

//==============================================================================
TEST_F (SkipsAndMessages, AJobWhoseFoldersAnotherRunningJobHoldsTouchesNothing)
{
    addTrack ("a.wav");
    const auto registry = temp.file ("runtime");
    ASSERT_TRUE (registry.createDirectory().wasOk());
    const auto useRegistry = [&] (BatchProcessor::Services& s) { s.runRegistryFolder = registry; };

    // A working copy of the job that holds the processing folder.
    ASSERT_TRUE (processingFolder.createDirectory().wasOk());
    const auto othersCopy = processingFolder.getChildFile ("1_other.wav");
    pwtest::put (othersCopy, "the other job's");

    {
        RunLockRegistry other (registry);
        ASSERT_TRUE (other.hold ({ processingFolder }).wasOk());

        EXPECT_EQ (runJobWith (request ({ "a.wav" }), {}, useRegistry),
                   "Another levelling run is using the folder '" + processingFolder.getFullPathName()
                       + "'. Wait until it has ended, then start this one again.");
        EXPECT_EQ (othersCopy.loadFileAsString(), "the other job's");
        EXPECT_EQ (album.getChildFile ("a.wav").loadFileAsString(), "original a.wav");
        EXPECT_TRUE (recorder.results().empty());
    }

    // Once the other job has ended, this one runs, and holds its folders only while it runs.
    EXPECT_EQ (runJobWith (request ({ "a.wav" }), {}, useRegistry), "");
    EXPECT_EQ (album.getChildFile ("a.wav").loadFileAsString(), "original a.wav|gain");

    RunLockRegistry after (registry);
    EXPECT_TRUE (after.hold ({ processingFolder, album }).wasOk());
}
