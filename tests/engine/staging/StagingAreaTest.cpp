/*
 * Tests of StagingArea: how working copies are numbered in the processing folder, where each
 * track's destination and backup lie below its root, and how a commit writes working copies to
 * their destinations. Most tests build the TwoRoots tree, call prepare, then stage and back up
 * each track (stageAll), then commit through commitWithCacheUpdates or StagingArea::commit, and
 * then check file contents, backups, cache entries, logs and that no temporary file is left. The
 * calls come in the order prepare, stage, backup, commit, and then cleanup or
 * removeFoldersLeftEmpty.
 */
#include "engine/staging/StagingArea.h"

#include "engine/batch/BatchProcessor.h"
#include "engine/cache/CacheEntry.h"

#include "tests/support/FileHelpers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PwBatchRunner.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace sysctl;
using pwtest::put;
using pwtest::temporaryFilesUnder;

namespace
{
/** Two scanned folders under two different roots, as a drop of two folders gives:
    rootA/Album/01.wav, rootA/Album/Disc 2/01.wav, rootB/Live/01.wav.
*/
struct TwoRoots
{
    // Each track is written as "<name> original"; stageAll and the commit tests rely on that word
    // to tell an untouched file from a levelled one.
    TwoRoots()
    {
        put (trackA1, "A1 original");
        put (trackA2, "A2 original");
        put (trackB1, "B1 original");
    }

    // Declared first because the members below are initialised from it, and members are
    // initialised in declaration order.
    pwtest::TempDir dir;
    juce::File rootA = dir.file ("in/a"), rootB = dir.file ("in/b");
    juce::File trackA1 = rootA.getChildFile ("Album/01.wav");
    juce::File trackA2 = rootA.getChildFile ("Album/Disc 2/01.wav");
    juce::File trackB1 = rootB.getChildFile ("Live/01.wav");
    // The processing, output and backup folders sit beside the roots under the same temporary
    // folder; none of them is created here, so a test that needs one creates it or lets prepare do
    // so.
    juce::File processing = dir.file ("app/processingDirectory");
    juce::File output = dir.file ("out");
    juce::File backups = dir.file ("backup");
};

// The time is a chosen value (1 or 1234) rather than the file's own, so a test can tell whether
// the commit kept it or replaced it with the written file's time.
CacheEntry cacheEntryFor (const juce::File& destination, int64_t sourceTime)
{
    CacheEntry entry;
    entry.filePath = destination.getFullPathName().toStdString();
    entry.lastModified = sourceTime;
    entry.levels.loudnessLufs = -14.0f;
    entry.levels.peakDb = -1.0f;
    return entry;
}

/** Stages, backs up and "rewrites" each track (its working copy gets "<name> levelled"). */
std::vector<PendingWrite> stageAll (StagingArea& staging, const std::vector<std::pair<juce::File, juce::File>>& tracks)
{
    // For each track the order is stage, then backup, then rewrite: the backup is read from the
    // working copy, so a rewrite before it would back up the levelled bytes.
    std::vector<PendingWrite> writes;

    for (const auto& [track, root] : tracks)
    {
        // The working copy is a numbered copy in the processing folder, such as "1_01.wav".
        const auto workingCopy = staging.stage (track);
        // At this point the working copy still holds the original bytes, which the backup takes.
        staging.backup (workingCopy, track, root);
        // "A1 original" becomes "A1 levelled"; the tests recognise a committed file by that word.
        EXPECT_TRUE (workingCopy.replaceWithText (track.loadFileAsString().replace ("original", "levelled")));
        writes.push_back ({ workingCopy, track, root });
    }

    return writes;
}
} // namespace

//==============================================================================
TEST (StagingArea, WorkingCopiesAreNumberedPerJob)
{
    TwoRoots t;
    StagingArea staging ({}, {}, t.processing);
    staging.prepare();
    // prepare creates the processing folder when it is not there.
    EXPECT_TRUE (t.processing.isDirectory());

    // Two tracks of the same name get their own working copies.
    const auto first = staging.stage (t.trackA1);
    // Both tracks are named 01.wav, so only the number keeps the two working copies apart:
    // 1_01.wav and 2_01.wav.
    const auto second = staging.stage (t.trackB1);
    EXPECT_EQ (first, t.processing.getChildFile ("1_01.wav"));
    EXPECT_EQ (second, t.processing.getChildFile ("2_01.wav"));
    EXPECT_EQ (first.loadFileAsString(), "A1 original");
    EXPECT_EQ (second.loadFileAsString(), "B1 original");

    // A copy that cannot be made is an error; the number is used up all the same.
    EXPECT_THROW (staging.stage (t.dir.file ("in/a/Album/missing.wav")), std::runtime_error);
    // The failed stage took number 3 without leaving a file, so the next working copy is 4_01.wav.
    EXPECT_FALSE (t.processing.getChildFile ("3_missing.wav").exists());
    EXPECT_EQ (staging.stage (t.trackA2), t.processing.getChildFile ("4_01.wav"));

    // A new job starts from 1 again, in an emptied folder.
    StagingArea next ({}, {}, t.processing);
    // The new job's prepare removes the previous job's working copies (1_, 2_ and 4_ here),
    // leaving no children, and its own count starts again at 1.
    next.prepare();
    EXPECT_EQ (t.processing.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_EQ (next.stage (t.trackA2), t.processing.getChildFile ("1_01.wav"));
}

TEST (StagingArea, FailedCopyIntoProcessingFolderIsAnError)
{
    // A folder in the way of the working copy makes the copy fail with a message that names the
    // track's file name, and the track itself stays as it was.
    TwoRoots t;
    StagingArea staging ({}, {}, t.processing);
    staging.prepare();

    // A folder where the working copy should go.
    ASSERT_TRUE (t.processing.getChildFile ("1_01.wav/x").create().wasOk());

    // The try block is used instead of EXPECT_THROW so that the exception's message can be
    // checked.
    try
    {
        staging.stage (t.trackA1);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_TRUE (juce::String (e.what()).startsWith ("Could not copy '01.wav' into the processing folder")) << e.what();
    }

    EXPECT_EQ (t.trackA1.loadFileAsString(), "A1 original");
}

TEST (StagingArea, DestinationsMirrorTheTreeBelowEachRoot)
{
    // An empty output folder means in place: the destination is the track itself, and isInPlace
    // reports true.
    TwoRoots t;
    const StagingArea inPlace ({}, t.backups, t.processing);
    const StagingArea toOutput (t.output, t.backups, t.processing);

    EXPECT_TRUE (inPlace.isInPlace());
    EXPECT_FALSE (toOutput.isInPlace());

    EXPECT_EQ (inPlace.destinationFor (t.trackA2, t.rootA), t.trackA2);
    EXPECT_EQ (toOutput.destinationFor (t.trackA1, t.rootA), t.output.getChildFile ("Album/01.wav"));
    EXPECT_EQ (toOutput.destinationFor (t.trackA2, t.rootA), t.output.getChildFile ("Album/Disc 2/01.wav"));
    // Into an output folder the destination is the output folder joined with the track's path
    // relative to its root, so "Album/Disc 2/01.wav" keeps its subfolders; a dropped file whose
    // root is its own folder lands directly in the output folder.
    EXPECT_EQ (toOutput.destinationFor (t.trackB1, t.rootB), t.output.getChildFile ("Live/01.wav"));

    // A dropped file is its own folder's child.
    EXPECT_EQ (toOutput.destinationFor (t.trackB1, t.trackB1.getParentDirectory()), t.output.getChildFile ("01.wav"));
}

TEST (StagingArea, TrackOutsideItsRootIsRefused)
{
    TwoRoots t;
    const StagingArea toOutput (t.output, t.backups, t.processing);
    const StagingArea inPlace ({}, {}, t.processing);

    struct Case { juce::File track; juce::File root; };
    // Every case is a track that does not lie strictly below its root. The "in/aa" case shows that
    // in/a is not counted as inside it because of a shared text prefix, and the ".." case shows
    // that a path which leads out of the root is refused even though its text starts with the
    // root.
    const Case cases[] = {
        { t.trackA1, t.rootB },                          // would be out/../a/Album/01.wav
        { t.trackA1, t.trackA1 },                        // the track itself as its root
        { t.trackA1, t.rootA.getChildFile ("Album/Disc 2") },
        { t.trackA1, juce::File() },                     // no root at all
        { t.trackA1, t.dir.file ("in/aa") },             // a root that is only a prefix of the text
        { juce::File (t.rootA.getFullPathName() + "/../b/Live/01.wav"), t.rootA },   // ".." in the track's path
    };

    for (const auto& c : cases)
    {
        // Both modes refuse, so an in-place commit never writes to a path reached through a wrong
        // root either.
        EXPECT_THROW (toOutput.destinationFor (c.track, c.root), std::runtime_error) << c.root.getFullPathName();
        EXPECT_THROW (inPlace.destinationFor (c.track, c.root), std::runtime_error) << c.root.getFullPathName();
    }

    StagingArea staging (t.output, t.backups, t.processing);
    ASSERT_TRUE (t.backups.createDirectory().wasOk());
    staging.prepare();
    const auto workingCopy = staging.stage (t.trackA1);
    // backup checks the same pair and refuses it before it makes anything in the backup folder,
    // which stays empty.
    EXPECT_THROW (staging.backup (workingCopy, t.trackA1, t.rootB), std::runtime_error);
    EXPECT_EQ (t.backups.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);

    // Nor does the commit write such a track anywhere.
    std::map<std::string, CacheEntry> cacheUpdates;
    // Relative to rootB the track would be "../a/Album/01.wav", so an unchecked write would land
    // in out/../a, that is dir/a; the checks below show that neither out nor dir/a is created.
    const auto failed = commitWithCacheUpdates (staging, { { workingCopy, t.trackA1, t.rootB } }, cacheUpdates, 1, [] (int, int) {});
    EXPECT_EQ (failed.size(), 1u);
    EXPECT_EQ (t.trackA1.loadFileAsString(), "A1 original");
    EXPECT_FALSE (t.output.exists());
    EXPECT_FALSE (t.dir.file ("a").exists());
}

// With three writes into an output folder and a backup folder, the output and backup trees both
// mirror the two roots, the sources stay unchanged, the processing folder ends up empty, and no
// temporary file remains.
TEST (StagingArea, CommitToOutputMirrorsBothTreesWithBackups)
{
    TwoRoots t;
    ASSERT_TRUE (t.backups.createDirectory().wasOk());
    ASSERT_TRUE (t.output.createDirectory().wasOk());

    StagingArea staging (t.output, t.backups, t.processing);
    staging.prepare();
    const auto writes = stageAll (staging, { { t.trackA1, t.rootA }, { t.trackA2, t.rootA }, { t.trackB1, t.rootB } });

    std::map<std::string, CacheEntry> cacheUpdates;
    // The fourth argument, 3, is the progress count already done before these writes.
    const auto failed = commitWithCacheUpdates (staging, writes, cacheUpdates, 3, [] (int, int) {});
    EXPECT_TRUE (failed.empty());

    EXPECT_EQ (t.output.getChildFile ("Album/01.wav").loadFileAsString(), "A1 levelled");
    EXPECT_EQ (t.output.getChildFile ("Album/Disc 2/01.wav").loadFileAsString(), "A2 levelled");
    EXPECT_EQ (t.output.getChildFile ("Live/01.wav").loadFileAsString(), "B1 levelled");
    EXPECT_EQ (t.backups.getChildFile ("Album/01.wav").loadFileAsString(), "A1 original");
    EXPECT_EQ (t.backups.getChildFile ("Album/Disc 2/01.wav").loadFileAsString(), "A2 original");
    EXPECT_EQ (t.backups.getChildFile ("Live/01.wav").loadFileAsString(), "B1 original");

    // The sources are untouched, the working copies consumed, and nothing temporary is left.
    EXPECT_EQ (t.trackA1.loadFileAsString(), "A1 original");
    EXPECT_EQ (t.processing.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_TRUE (temporaryFilesUnder (t.dir.path()).isEmpty());
}

// An earlier run's backup at the plain backup path must survive; the new backup goes beside it
// under a name that carries the run's stamp.
TEST (StagingArea, InPlaceWithBackupReplacesTrackButNeverAnOlderBackup)
{
    TwoRoots t;
    put (t.backups.getChildFile ("Album/01.wav"), "backup of an earlier run");

    StagingArea staging ({}, t.backups, t.processing);
    staging.prepare();
    const auto writes = stageAll (staging, { { t.trackA1, t.rootA } });

    // The earlier backup stays; the new one goes beside it, named with the run's date and time.
    EXPECT_EQ (t.backups.getChildFile ("Album/01.wav").loadFileAsString(), "backup of an earlier run");
    // The dated name puts the stamp between the stem and the extension, as in "01.<stamp>.wav".
    EXPECT_EQ (t.backups.getChildFile ("Album/01." + staging.backupStamp() + ".wav").loadFileAsString(), "A1 original");

    std::map<std::string, CacheEntry> cacheUpdates;
    EXPECT_TRUE (commitWithCacheUpdates (staging, writes, cacheUpdates, 1, [] (int, int) {}).empty());
    // In place, the track itself now holds the levelled bytes.
    EXPECT_EQ (t.trackA1.loadFileAsString(), "A1 levelled");
    EXPECT_TRUE (temporaryFilesUnder (t.dir.path()).isEmpty());
}

TEST (StagingArea, BackupThatCannotBeMadeIsAnError)
{
    // backupFolder is a function rather than a File because each case's folders only exist once
    // the TwoRoots made inside the loop does.
    struct Case
    {
        const char* name;
        std::function<void (TwoRoots&)> arrange;
        bool inPlace;
        juce::File (*backupFolder) (const TwoRoots&);
    };

    // TwoRoots never creates the backup folder, so in the first case it is missing, and backup
    // must fail rather than create it. The other cases put a folder where the backup file should
    // go, put a file where its folder should go, or make the backup folder the very root or output
    // folder that is being written.
    const Case cases[] = {
        { "backup folder gone", [] (TwoRoots&) {}, true, [] (const TwoRoots& t) { return t.backups; } },
        { "folder in the way of the backup",
          [] (TwoRoots& t) { put (t.backups.getChildFile ("Album/01.wav/x"), "x"); }, true,
          [] (const TwoRoots& t) { return t.backups; } },
        { "file in the way of the backup's folder",
          [] (TwoRoots& t) { put (t.backups.getChildFile ("Album"), "x"); }, true,
          [] (const TwoRoots& t) { return t.backups; } },
        { "backup folder is the root (in place)", [] (TwoRoots&) {}, true,
          [] (const TwoRoots& t) { return t.rootA; } },
        { "backup folder is the output folder",
          [] (TwoRoots& t) { t.output.createDirectory(); }, false,
          [] (const TwoRoots& t) { return t.output; } },
    };

    for (const auto& c : cases)
    {
        TwoRoots t;
        c.arrange (t);
        // An empty output folder makes the run in place, which is what the root-as-backup-folder
        // cases need.
        StagingArea staging (c.inPlace ? juce::File() : t.output, c.backupFolder (t), t.processing);
        staging.prepare();
        const auto workingCopy = staging.stage (t.trackA1);

        // Each failure leaves the track untouched and no temporary file anywhere below the test's
        // folder.
        EXPECT_THROW (staging.backup (workingCopy, t.trackA1, t.rootA), std::runtime_error) << c.name;
        EXPECT_EQ (t.trackA1.loadFileAsString(), "A1 original") << c.name;
        EXPECT_TRUE (temporaryFilesUnder (t.dir.path()).isEmpty()) << c.name;
    }

    // Without a backup folder there is nothing to do.
    TwoRoots t;
    // With no backup folder, backup does nothing and does not throw.
    StagingArea staging ({}, {}, t.processing);
    staging.prepare();
    EXPECT_NO_THROW (staging.backup (staging.stage (t.trackA1), t.trackA1, t.rootA));
}

TEST (StagingArea, CommitReportsProgressForEveryWrite)
{
    TwoRoots t;
    // The second write fails because its working copy is deleted below, yet it still gets a
    // progress report.
    StagingArea staging (t.output, {}, t.processing);
    staging.prepare();
    const auto writes = stageAll (staging, { { t.trackA1, t.rootA }, { t.trackA2, t.rootA }, { t.trackB1, t.rootB } });
    // Deleting the working copy makes this write fail at the commit.
    ASSERT_TRUE (writes[1].stagedFile.deleteFile());   // the second one fails, and is counted all the same

    std::vector<std::pair<int, int>> progress;
    std::map<std::string, CacheEntry> cacheUpdates;
    commitWithCacheUpdates (staging, writes, cacheUpdates, 5, [&] (int current, int total) { progress.emplace_back (current, total); });
    // The count before is 5 and there are 3 writes, so the total is 5 + 3 = 8 and the reports run
    // 6/8, 7/8, 8/8, one for each write whether it succeeded or not.
    EXPECT_EQ (progress, (std::vector<std::pair<int, int>> { { 6, 8 }, { 7, 8 }, { 8, 8 } }));

    progress.clear();
    // An empty list gives no progress call and no failed write.
    EXPECT_TRUE (commitWithCacheUpdates (staging, {}, cacheUpdates, 5, [&] (int c, int n) { progress.emplace_back (c, n); }).empty());
    EXPECT_TRUE (progress.empty());
}

TEST (StagingArea, MissingWorkingCopyIsListedAsFailedAndNotCached)
{
    TwoRoots t;
    // The earlier output at the failing write's destination shows that a failed write leaves the
    // old file in place.
    put (t.output.getChildFile ("Album/Disc 2/01.wav"), "output of an earlier run");

    StagingArea staging (t.output, {}, t.processing);
    staging.prepare();
    const auto writes = stageAll (staging, { { t.trackA1, t.rootA }, { t.trackA2, t.rootA }, { t.trackB1, t.rootB } });
    ASSERT_TRUE (writes[1].stagedFile.deleteFile());

    std::map<std::string, CacheEntry> cacheUpdates;
    for (const auto& w : writes)
    {
        const auto destination = staging.destinationFor (w.sourceFile, w.inputRoot);
        // One cache entry per destination, keyed by the destination's path, each with time 1234.
        cacheUpdates[destination.getFullPathName().toStdString()] = cacheEntryFor (destination, 1234);
    }

    pwtest::LogCapture log;
    const auto failed = commitWithCacheUpdates (staging, writes, cacheUpdates, 3, [] (int, int) {});

    ASSERT_EQ (failed.size(), 1u);
    EXPECT_EQ (failed[0].sourceFile, t.trackA2);
    const auto failedDestination = t.output.getChildFile ("Album/Disc 2/01.wav");
    EXPECT_EQ (failedDestination.loadFileAsString(), "output of an earlier run");
    // The failed destination's entry is removed from cacheUpdates, so only the two written
    // destinations remain.
    EXPECT_EQ (cacheUpdates.count (failedDestination.getFullPathName().toStdString()), 0u);
    EXPECT_EQ (cacheUpdates.size(), 2u);
    EXPECT_TRUE (log.contains ("Failed to write processed file to destination; original left unchanged: "
                               + failedDestination.getFullPathName()));

    // The others were written, and keep the source's time in their cache entries.
    EXPECT_EQ (t.output.getChildFile ("Live/01.wav").loadFileAsString(), "B1 levelled");
    EXPECT_EQ (log.countStartingWith ("Copying processed file to destination: "), 2);
    // Into an output folder every written entry keeps the source's time (1234), because the source
    // it is looked up by did not change.
    for (const auto& [path, entry] : cacheUpdates)
        EXPECT_EQ (entry.lastModified, 1234) << path;
}

// The commit itself knows nothing of the cache: it tells of each file right before it is
// renamed, and gives one outcome per pending write, in list order, whatever became of it.
TEST (StagingArea, CommitGivesAnOutcomeForEveryWriteInListOrder)
{
    // StagingArea::commit returns one outcome per pending write. Its last argument is called for
    // each file right before the rename; a failing Result stops that write and becomes the
    // outcome's whyNotWritten.
    TwoRoots t;
    StagingArea staging ({}, {}, t.processing);
    staging.prepare();
    auto writes = stageAll (staging, { { t.trackA1, t.rootA }, { t.trackA2, t.rootA }, { t.trackB1, t.rootB } });
    ASSERT_TRUE (writes[1].stagedFile.deleteFile());                 // fails: no working copy
    // The working copy is reused with the wrong root, so this fourth write fails the root check
    // before any rename.
    writes.push_back ({ writes[0].stagedFile, t.trackA1, t.rootB });  // fails: outside its root

    std::vector<DestinationRename> renames;
    const auto outcomes = staging.commit (writes, 0, [] (int, int) {}, [&] (const DestinationRename& rename)
    {
        // Each destination still holds its original bytes when the callback is called, which shows
        // the callback comes before the rename.
        EXPECT_TRUE (rename.destination.loadFileAsString().endsWith ("original"));
        renames.push_back (rename);
        // Refusing B1 shows that a refusal from the callback prevents the write.
        return rename.destination == t.trackB1 ? juce::Result::fail ("refused") : juce::Result::ok();
    });

    ASSERT_EQ (outcomes.size(), 4u);
    EXPECT_TRUE (outcomes[0].written && outcomes[0].replacesTrack);
    EXPECT_EQ (outcomes[0].destination, t.trackA1);
    // The outcome carries the destination's time after the write.
    EXPECT_EQ (outcomes[0].lastModified, t.trackA1.getLastModificationTime().toMilliseconds());
    EXPECT_FALSE (outcomes[1].written);
    EXPECT_EQ (outcomes[1].destination, t.trackA2);
    EXPECT_FALSE (outcomes[2].written);
    EXPECT_EQ (outcomes[2].whyNotWritten, "refused");
    EXPECT_EQ (t.trackB1.loadFileAsString(), "B1 original");
    EXPECT_FALSE (outcomes[3].written);
    // A write refused by the root check has no destination, so its outcome holds an empty File.
    EXPECT_EQ (outcomes[3].destination, juce::File());

    // Told of A1 with the very file that it now is, and of B1, which then was not written.
    ASSERT_EQ (renames.size(), 2u);
    // The callback ran only for A1 and B1; A2 had no working copy and the fourth write failed its
    // root check first.
    EXPECT_EQ (renames[0].destination, t.trackA1);
    // The identity given before the rename matches the file that is the track afterwards, so the
    // rename keeps the working copy's identity.
    EXPECT_TRUE (renames[0].file.isKnown() && renames[0].file == FileIdentity::of (t.trackA1));
    EXPECT_EQ (renames[0].lastModified, outcomes[0].lastModified);
    EXPECT_EQ (renames[1].destination, t.trackB1);
}

TEST (StagingArea, DestinationThatCannotBeWrittenKeepsItsBytes)
{
    // A folder sits at A1's destination; the earlier output at B1's destination is an ordinary
    // file that the commit replaces.
    TwoRoots t;
    put (t.output.getChildFile ("Album/01.wav/inside"), "a folder where the file should be");
    put (t.output.getChildFile ("Live/01.wav"), "output of an earlier run");

    StagingArea staging (t.output, {}, t.processing);
    staging.prepare();
    const auto writes = stageAll (staging, { { t.trackA1, t.rootA }, { t.trackB1, t.rootB } });

    std::map<std::string, CacheEntry> cacheUpdates;
    const auto failed = commitWithCacheUpdates (staging, writes, cacheUpdates, 2, [] (int, int) {});

    ASSERT_EQ (failed.size(), 1u);
    EXPECT_EQ (failed[0].sourceFile, t.trackA1);
    EXPECT_EQ (t.output.getChildFile ("Album/01.wav/inside").loadFileAsString(), "a folder where the file should be");
    EXPECT_EQ (t.output.getChildFile ("Live/01.wav").loadFileAsString(), "B1 levelled");
    // The working copy of the failed write is kept in the processing folder until cleanup.
    EXPECT_TRUE (writes[0].stagedFile.existsAsFile());   // kept until the cleanup
    EXPECT_TRUE (temporaryFilesUnder (t.dir.path()).isEmpty());
}

TEST (StagingArea, CacheTimeFollowsTheFileThatWillBeLookedUp)
{
    // In place the destination is the track: its entry takes the new file's time. Into an
    // output folder the source is unchanged and its time stays, unless the output folder is
    // the root itself.
    struct Case { const char* name; bool inPlace; bool outputIsRoot; bool refreshed; };
    // refreshed tells whether the stored time must become the destination's time after the write,
    // or stay 1234.
    const Case cases[] = {
        { "in place", true, false, true },
        { "output folder", false, false, false },
        { "output folder is the root", false, true, true },
    };

    for (const auto& c : cases)
    {
        TwoRoots t;
        // In the third case the output folder is rootA itself, so the destination is the track and
        // the write changes the file the cache looks up.
        const auto output = c.inPlace ? juce::File() : (c.outputIsRoot ? t.rootA : t.output);
        StagingArea staging (output, {}, t.processing);
        staging.prepare();
        const auto writes = stageAll (staging, { { t.trackA1, t.rootA } });
        const auto destination = staging.destinationFor (t.trackA1, t.rootA);

        std::map<std::string, CacheEntry> cacheUpdates;
        cacheUpdates[destination.getFullPathName().toStdString()] = cacheEntryFor (destination, 1234);
        ASSERT_TRUE (commitWithCacheUpdates (staging, writes, cacheUpdates, 1, [] (int, int) {}).empty()) << c.name;

        // cacheUpdates holds only this one entry.
        const auto stored = cacheUpdates.begin()->second.lastModified;

        if (c.refreshed)
            EXPECT_EQ (stored, destination.getLastModificationTime().toMilliseconds()) << c.name;
        else
            EXPECT_EQ (stored, 1234) << c.name;
    }
}

TEST (StagingArea, CommitAcrossFileSystemsLeavesNoTemporaryFile)
{
    // The processing folder is on another file system here, so the working copies cannot simply be
    // renamed into place.
    const pwtest::OtherFileSystemFolder other;

    if (! other.available())
        GTEST_SKIP() << "no second file system at /dev/shm";

    TwoRoots t;
    StagingArea staging ({}, t.backups, other.folder);
    ASSERT_TRUE (t.backups.createDirectory().wasOk());
    staging.prepare();
    const auto writes = stageAll (staging, { { t.trackA1, t.rootA }, { t.trackB1, t.rootB } });

    std::map<std::string, CacheEntry> cacheUpdates;
    EXPECT_TRUE (commitWithCacheUpdates (staging, writes, cacheUpdates, 2, [] (int, int) {}).empty());
    EXPECT_EQ (t.trackA1.loadFileAsString(), "A1 levelled");
    EXPECT_EQ (t.trackB1.loadFileAsString(), "B1 levelled");
    EXPECT_EQ (t.backups.getChildFile ("Live/01.wav").loadFileAsString(), "B1 original");
    // Every working copy has left the other file system's folder.
    EXPECT_EQ (other.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    // On failure the message lists the temporary files that were found.
    EXPECT_TRUE (temporaryFilesUnder (t.dir.path()).isEmpty()) << temporaryFilesUnder (t.dir.path()).joinIntoString ("\n");
}

// A levelled track or a backup that is written as a new file takes the track's permission
// bits, as `cp -p` would give it: a track that only its owner may read must not turn up
// readable for everyone in the output or backup folder. A file that is replaced keeps its own.
TEST (StagingArea, NewFilesTakeTheTracksPermissionBitsReplacedOnesKeepTheirOwn)
{
    // Set up once; the cases that need it are skipped one by one when it is unavailable.
    const pwtest::OtherFileSystemFolder other;

    struct Case
    {
        const char* name;
        bool inPlace;
        bool acrossFileSystems;      // the processing folder on another file system
        unsigned trackMode;
        unsigned earlierMode;        // of an output and a backup from an earlier run; 0: none
        // Worked case: for a new destination from a 0444 track the written file has 0444 | 0200 =
        // 0644, while the backup has 0444.
        unsigned expectedMode;       // of the backup, and of the written track (a new one always
                                     // lets its owner write it, so that a later run can replace it)
    };

    const Case cases[] = {
        { "private track into the output folder",       false, false, 0600, 0,    0600 },
        { "group-readable track",                        false, false, 0640, 0,    0640 },
        { "read-only track",                             false, false, 0444, 0,    0444 },
        { "earlier output and backup keep their bits",   false, false, 0600, 0664, 0664 },
        { "private track in place",                      true,  false, 0600, 0,    0600 },
        { "private track across file systems",           false, true,  0600, 0,    0600 },
        { "earlier output across file systems",          false, true,  0600, 0604, 0604 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // Only the cases that need a second file system are skipped, so the others still run
        // without it.
        if (c.acrossFileSystems && ! other.available())
            continue;

        TwoRoots t;
        ASSERT_TRUE (t.backups.createDirectory().wasOk());
        const auto processing = c.acrossFileSystems ? other.folder.getChildFile ("processing") : t.processing;
        StagingArea staging (c.inPlace ? juce::File() : t.output, t.backups, processing);
        // The destination is worked out before prepare so that an earlier run's file can be put
        // there first.
        const auto destination = staging.destinationFor (t.trackA1, t.rootA);
        const auto backup = t.backups.getChildFile ("Album/01.wav");

        if (c.earlierMode != 0)
        {
            // The earlier output and the earlier backup both get earlierMode, so the test can see
            // whether they keep their own bits.
            for (const auto& earlier : { destination, backup })
            {
                put (earlier, "from an earlier run");
                ASSERT_EQ (::chmod (earlier.getFullPathName().toRawUTF8(), c.earlierMode), 0);
            }
        }

        // The track's mode is set after the earlier files are made, so they do not take its bits.
        ASSERT_EQ (::chmod (t.trackA1.getFullPathName().toRawUTF8(), c.trackMode), 0);

        staging.prepare();
        const auto writes = stageAll (staging, { { t.trackA1, t.rootA } });
        std::map<std::string, CacheEntry> cacheUpdates;
        ASSERT_TRUE (commitWithCacheUpdates (staging, writes, cacheUpdates, 1, [] (int, int) {}).empty());

        EXPECT_EQ (destination.loadFileAsString(), "A1 levelled");
        // A destination is new only into an output folder with no earlier output; in place the
        // destination is always the track.
        const auto newDestination = ! c.inPlace && c.earlierMode == 0;
        // In place the track keeps its own bits; a new destination gets the track's bits plus
        // owner write; an earlier output keeps earlierMode.
        EXPECT_EQ (pwtest::modeOf (destination), c.inPlace ? c.trackMode : (newDestination ? (c.expectedMode | 0200u) : c.expectedMode));
        // An earlier backup is never replaced: it keeps its content and bits, and the new one
        // beside it has the track's.
        const auto newBackup = c.earlierMode != 0 ? backup.getSiblingFile ("01." + staging.backupStamp() + ".wav") : backup;
        // With an earlier backup the new one is the dated sibling; either way it is a new file and
        // takes exactly the track's bits.
        EXPECT_EQ (newBackup.loadFileAsString(), "A1 original");
        EXPECT_EQ (pwtest::modeOf (newBackup), c.trackMode);
        if (c.earlierMode != 0)
        {
            EXPECT_EQ (backup.loadFileAsString(), "from an earlier run");
            EXPECT_EQ (pwtest::modeOf (backup), c.earlierMode);
        }
        EXPECT_TRUE (temporaryFilesUnder (t.dir.path()).isEmpty());
        // The processing folder on the other file system is shared by two cases and is not inside
        // the test's temporary folder, so the working copies are removed here.
        staging.cleanup();
    }
}

TEST (StagingArea, CleanupDeletesOnlyTheWorkingCopiesRunsMadeAndTheirTemporaryFiles)
{
    TwoRoots t;
    // A run that is never cleaned up, as if its process had been killed.
    StagingArea killed ({}, {}, t.processing);
    killed.prepare();

    // What the user (or another program) keeps there, however like a working copy or a
    // temporary file of this program's it is named, and links to the user's music.
    const juce::StringArray users { "3_01.wav", "sub/deeper/2_01.wav", ".hidden", "notes.txt" };
    // These files are named like working copies (3_01.wav, and 2_01.wav in a subfolder) or hidden,
    // but no run made them, so none may be deleted.
    for (const auto& name : users)
        put (t.processing.getChildFile (name), "the user's");
    // A link to a root: a cleanup that followed it would delete the user's music.
    ASSERT_EQ (::symlink (t.rootA.getFullPathName().toRawUTF8(), t.processing.getChildFile ("music").getFullPathName().toRawUTF8()), 0);
    // A link named like a working copy that points at a track; only the link is in the processing
    // folder.
    ASSERT_EQ (::symlink (t.trackB1.getFullPathName().toRawUTF8(), t.processing.getChildFile ("4_01.wav").getFullPathName().toRawUTF8()), 0);
    // Named like a temporary file of this program's but not made by this run; it must survive.
    const auto othersTemporary = t.processing.getChildFile (".notes.pw-tmp-99999-abcdef.txt");
    put (othersTemporary, "the user's");

    // A run that is killed after making two working copies, and leaves a temporary file of a
    // rewriter and one of the external decoder.
    const auto first = killed.stage (t.trackA1), second = killed.stage (t.trackA2);
    // A temporary file named after the first working copy, as an ended process would leave it.
    const juce::StringArray temporaries { pwtest::leftoverOfAnEndedProcess (t.processing, first.getFileName()) };
    const auto decoderCopy = pwtest::leftoverOfAnEndedProcess (t.processing, "01.mp3");
    // The decoder's leftover, renamed with ".mpg" appended.
    ASSERT_TRUE (t.processing.getChildFile (decoderCopy).moveFileTo (t.processing.getChildFile (decoderCopy + ".mpg")));

    // The next run removes them, and nothing else.
    {
        pwtest::LogCapture log;
        StagingArea next ({}, {}, t.processing);
        // prepare is where the previous run's working copies and its own temporary files are
        // removed.
        next.prepare();

        for (const auto& gone : { first, second, t.processing.getChildFile (temporaries[0]), t.processing.getChildFile (decoderCopy + ".mpg") })
            EXPECT_FALSE (gone.exists()) << gone.getFileName();

        // Only two deletions are logged, one of them the first working copy.
        EXPECT_EQ (log.countStartingWith ("Deleting: "), 2);
        EXPECT_TRUE (log.lines.contains ("Deleting: " + first.getFullPathName()));

        // Its own working copies go at its end; a name that is taken is never its working copy.
        ASSERT_EQ (next.stage (t.trackA1), first);
        // The new run numbers from 1 again and reuses 1_01.wav and 2_01.wav, which prepare has
        // freed.
        ASSERT_EQ (next.stage (t.trackA2), second);
        // B1 would be 3_01.wav, which is the user's file, so stage throws instead of overwriting
        // it.
        EXPECT_THROW (next.stage (t.trackB1), std::runtime_error);   // "3_01.wav" is the user's
        // cleanup removes the working copies this run made.
        next.cleanup();
        EXPECT_FALSE (first.exists());
        EXPECT_FALSE (second.exists());
    }

    // The user's files, the other program's temporary file, both links and the three tracks all
    // survive.
    for (const auto& name : users)
        EXPECT_EQ (t.processing.getChildFile (name).loadFileAsString(), "the user's") << name;

    EXPECT_EQ (othersTemporary.loadFileAsString(), "the user's");
    EXPECT_TRUE (t.processing.getChildFile ("music").isSymbolicLink());
    EXPECT_TRUE (t.processing.getChildFile ("4_01.wav").isSymbolicLink());
    EXPECT_EQ (t.trackA1.loadFileAsString(), "A1 original");
    EXPECT_EQ (t.trackA2.loadFileAsString(), "A2 original");
    EXPECT_EQ (t.trackB1.loadFileAsString(), "B1 original");
}

TEST (StagingArea, AProcessingFolderThatIsALinkToTheMusicFolderNeverEmptiesIt)
{
    TwoRoots t;
    const auto album = t.trackA1.getParentDirectory();
    ASSERT_TRUE (t.processing.getParentDirectory().createDirectory().wasOk());
    // The processing folder becomes a link to the album folder, so any deletion in it would hit
    // the user's music.
    ASSERT_TRUE (album.createSymbolicLink (t.processing, false));
    // A user's track that carries the first working copy's name.
    put (album.getChildFile ("1_01.wav"), "a track of the user's");
    const auto before = pwtest::snapshotFolder (album);

    StagingArea staging ({}, {}, t.processing);
    staging.prepare();

    // The first working copy's name is a track's: it is not made there, and the track stays.
    EXPECT_THROW (staging.stage (t.trackB1), std::runtime_error);
    // The failed stage used up number 1, so this working copy is 2_01.wav.
    const auto workingCopy = staging.stage (t.trackB1);
    EXPECT_EQ (workingCopy.getFileName(), "2_01.wav");
    // cleanup removes 2_01.wav only, and the second run's prepare and cleanup find nothing of
    // theirs to remove.
    staging.cleanup();

    StagingArea next ({}, {}, t.processing);
    next.prepare();
    next.cleanup();

    // An unchanged snapshot shows that the user's 1_01.wav and the album's tracks survived both
    // runs.
    EXPECT_TRUE (pwtest::snapshotFolder (album) == before);
}

//==============================================================================
TEST (StagingArea, TrackThatIsALinkKeepsItsLinkAndItsFileTakesTheLevelledAudio)
{
    // hops is the number of links between the track's path and the real file; relative chooses
    // link text relative to the link's folder.
    struct Case { const char* name; bool inPlace; int hops; bool relative; };
    const Case cases[] = {
        { "in place, absolute link", true, 1, false },
        { "in place, relative link", true, 1, true },
        { "in place, link to a link", true, 2, true },
        { "into an output folder", false, 1, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TwoRoots t;
        const auto real = t.dir.file ("elsewhere/real.wav");
        put (real, "R original");

        // Album/link.wav -> (Album/hop.wav ->) ../../../elsewhere/real.wav
        const auto link = t.rootA.getChildFile ("Album/link.wav");
        // Each extra hop is another link in the album, and the last one made is what the track's
        // link points at.
        auto pointsTo = real;
        for (int hop = 1; hop < c.hops; ++hop)
        {
            const auto between = t.rootA.getChildFile ("Album/hop.wav");
            ASSERT_EQ (::symlink (pointsTo.getFullPathName().toRawUTF8(), between.getFullPathName().toRawUTF8()), 0);
            pointsTo = between;
        }
        // The exact link text is kept so the check below can show that the link is unchanged after
        // the commit.
        const auto linkText = c.relative ? pointsTo.getRelativePathFrom (link.getParentDirectory()) : pointsTo.getFullPathName();
        ASSERT_EQ (::symlink (linkText.toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);

        ASSERT_TRUE (t.backups.createDirectory().wasOk());
        StagingArea staging (c.inPlace ? juce::File() : t.output, t.backups, t.processing);
        staging.prepare();
        const auto writes = stageAll (staging, { { link, t.rootA } });
        // In place the destination is the link's path; into an output folder it is
        // output/Album/link.wav.
        const auto destination = staging.destinationFor (link, t.rootA);

        std::map<std::string, CacheEntry> cacheUpdates;
        cacheUpdates[destination.getFullPathName().toStdString()] = cacheEntryFor (destination, 1);
        ASSERT_TRUE (commitWithCacheUpdates (staging, writes, cacheUpdates, 1, [] (int, int) {}).empty());

        // The link is still there, as it was; the backup under its path holds the original.
        EXPECT_TRUE (link.isSymbolicLink());
        // The link keeps its target text, so the commit did not replace the link with a file.
        EXPECT_EQ (link.getNativeLinkedTarget(), linkText);
        const auto backup = t.backups.getChildFile ("Album/link.wav");
        // The backup is a regular file with the real file's bytes, not a copy of the link.
        EXPECT_FALSE (backup.isSymbolicLink());
        EXPECT_EQ (backup.loadFileAsString(), "R original");

        if (c.inPlace)
        {
            EXPECT_EQ (real.loadFileAsString(), "R levelled");
            // In place the levelled audio goes into the real file at the end of the links, and the
            // cache entry takes that file's time.
            EXPECT_EQ (cacheUpdates.begin()->second.lastModified, real.getLastModificationTime().toMilliseconds());
        }
        else
        {
            EXPECT_EQ (real.loadFileAsString(), "R original");
            // Into an output folder the destination is a regular file, and the real file stays
            // unchanged.
            EXPECT_FALSE (destination.isSymbolicLink());
            EXPECT_EQ (destination.loadFileAsString(), "R levelled");
        }

        EXPECT_TRUE (temporaryFilesUnder (t.dir.path()).isEmpty());
    }
}

TEST (StagingArea, CommitTellsEachWrittenFileBeforeItsProgress)
{
    TwoRoots t;
    StagingArea staging ({}, {}, t.processing);
    staging.prepare();
    auto writes = stageAll (staging, { { t.trackA1, t.rootA }, { t.trackA2, t.rootA }, { t.trackB1, t.rootB } });
    // A2's working copy is gone, so its write fails before anything is noted.
    ASSERT_TRUE (writes[1].stagedFile.deleteFile());   // this write fails

    std::map<std::string, CacheEntry> cacheUpdates;
    // Every track gets an entry with time 1, so any entry whose time changes was refreshed by the
    // commit.
    for (const auto& track : { t.trackA1, t.trackA2, t.trackB1 })
        cacheUpdates[track.getFullPathName().toStdString()] = cacheEntryFor (track, 1);

    std::vector<juce::String> seen;
    std::map<juce::String, CacheEntry> notes;
    const auto failed = commitWithCacheUpdates (staging, writes, cacheUpdates, 3,
        [&] (int current, int total) { seen.push_back ("progress " + juce::String (current) + "/" + juce::String (total)); },
        [&] (const CacheEntry& entry)
        {
            // The track is noted right before it is replaced: a kill right after the move must
            // find it noted. It still holds the original then.
            const juce::File written (juce::String::fromUTF8 (entry.filePath.c_str()));
            // When the note comes, the track still holds the original, so the note comes before
            // the rename.
            EXPECT_TRUE (written.loadFileAsString().endsWith ("original")) << written.getFullPathName();
            notes[written.getFullPathName()] = entry;
            seen.push_back ("written " + written.getFullPathName());
            return juce::Result::ok();
        },
        [&] (const std::string& path) { seen.push_back ("not written " + juce::String::fromUTF8 (path.c_str())); });

    // A2's working copy is gone: nothing is there to note.
    ASSERT_EQ (failed.size(), 1u);
    // The count before is 3 of a total of 6: A1 is noted and then reported as 4/6, A2 gets only
    // 5/6, and B1 is noted and then reported as 6/6. No "not written" line appears, so the third
    // callback is not called for a write that never got a note.
    const std::vector<juce::String> expected {
        "written " + t.trackA1.getFullPathName(), "progress 4/6",
        "progress 5/6",
        "written " + t.trackB1.getFullPathName(), "progress 6/6",
    };
    EXPECT_EQ (seen, expected);

    // The note named the very file the track is now, to the nanosecond, and its time.
    for (const auto& track : { t.trackA1, t.trackB1 })
    {
        // The note's identity and time match the track after the write, to the nanosecond.
        const auto& note = notes[track.getFullPathName()];
        EXPECT_TRUE (note.written.isKnown() && note.written == FileIdentity::of (track));
        EXPECT_EQ (note.lastModified, track.getLastModificationTime().toMilliseconds());
        // The entry in cacheUpdates ends with the same time as the note.
        EXPECT_EQ (cacheUpdates[track.getFullPathName().toStdString()].lastModified, note.lastModified);
    }
}

TEST (StagingArea, CommitIntoAnOutputFolderNotesEachFileRightBeforeItIsWritten)
{
    TwoRoots t;
    StagingArea staging (t.output, {}, t.processing);
    staging.prepare();
    const auto writes = stageAll (staging, { { t.trackA1, t.rootA } });
    const auto destination = staging.destinationFor (t.trackA1, t.rootA);

    std::map<std::string, CacheEntry> cacheUpdates;
    // The entry is keyed by the destination's path but carries the time of the source track.
    cacheUpdates[destination.getFullPathName().toStdString()] = cacheEntryFor (t.trackA1, 1);

    std::vector<CacheEntry> notes;
    // The destination does not exist yet when the note comes; a call to the not-written callback
    // would fail the test.
    ASSERT_TRUE (commitWithCacheUpdates (staging, writes, cacheUpdates, 1, [] (int, int) {},
                                         [&] (const CacheEntry& note) { notes.push_back (note); EXPECT_FALSE (destination.exists()); return juce::Result::ok(); },
                                         [&] (const std::string&) { ADD_FAILURE(); }).empty());

    // Keyed by the source track's time, and naming the file that is now the destination.
    ASSERT_EQ (notes.size(), 1u);
    // The note keeps the source track's time, since into an output folder the run looks a track up
    // by its source time.
    EXPECT_EQ (notes[0].lastModified, cacheEntryFor (t.trackA1, 1).lastModified);
    // The note names the file that is the destination after the write.
    EXPECT_TRUE (notes[0].written.isKnown() && notes[0].written == FileIdentity::of (destination));
}

TEST (StagingArea, FoldersMadeForFilesThatNeverCameAreRemovedAgain)
{
    TwoRoots t;
    ASSERT_TRUE (t.backups.createDirectory().wasOk());
    // A folder that existed before the job, which removeFoldersLeftEmpty must leave alone.
    ASSERT_TRUE (t.output.getChildFile ("Album/Empty before").createDirectory().wasOk());
    const auto deep = t.rootA.getChildFile ("Album/Deeper/Still/01.wav");
    put (deep, "D original");

    StagingArea staging (t.output, t.backups, t.processing);
    staging.prepare();

    // A backup whose copy fails after its folders were made ...
    EXPECT_THROW (staging.backup (t.processing.getChildFile ("gone.wav"), deep, t.rootA), std::runtime_error);
    // The failed copy leaves behind the folders it made for the backup.
    EXPECT_TRUE (t.backups.getChildFile ("Album/Deeper/Still").isDirectory());

    // ... and one that succeeds, and a committed track in a new output folder.
    const auto writes = stageAll (staging, { { t.trackA2, t.rootA } });
    std::map<std::string, CacheEntry> cacheUpdates;
    ASSERT_TRUE (commitWithCacheUpdates (staging, writes, cacheUpdates, 1, [] (int, int) {}).empty());

    pwtest::LogCapture log;
    // Only folders that the job made and that are empty now are removed.
    staging.removeFoldersLeftEmpty();

    EXPECT_FALSE (t.backups.getChildFile ("Album/Deeper").exists());
    // The deepest folder is removed first, then its parent, and each removal is logged.
    EXPECT_EQ (log.lines, juce::StringArray ("Removed empty folder: " + t.backups.getChildFile ("Album/Deeper/Still").getFullPathName(),
                                             "Removed empty folder: " + t.backups.getChildFile ("Album/Deeper").getFullPathName()));
    EXPECT_EQ (t.backups.getChildFile ("Album/Disc 2/01.wav").loadFileAsString(), "A2 original");
    EXPECT_EQ (t.output.getChildFile ("Album/Disc 2/01.wav").loadFileAsString(), "A2 levelled");
    EXPECT_TRUE (t.output.getChildFile ("Album/Empty before").isDirectory()) << "not made by the job";
    // The backup folder itself stays even though the job wrote into it.
    EXPECT_TRUE (t.backups.isDirectory());
}

TEST (StagingArea, FolderThatCouldBeMadeIsToldWithoutMakingIt)
{
    pwtest::TempDir dir;
    put (dir.file ("plain"), "a file where a folder should be");
    ASSERT_TRUE (dir.file ("locked").createDirectory().wasOk());
    ASSERT_EQ (::chmod (dir.file ("locked").getFullPathName().toRawUTF8(), 0555), 0);
    // Permission bits do not stop root, so the "locked/new" case can be made when the test runs as
    // root.
    const bool permissionsHold = ::geteuid() != 0;

    struct Case { const char* path; bool ok; };
    const Case cases[] = {
        { "", true },                          // the folder itself
        { "new/deeper/still", true },
        { "plain/sub", false },
        { "plain", false },
        { "locked", true },                    // exists: nothing to make
        { "locked/new", ! permissionsHold },
    };

    for (const auto& c : cases)
    {
        // An empty path stands for the test's folder itself.
        const auto folder = juce::String (c.path).isEmpty() ? dir.path() : dir.file (c.path);
        EXPECT_EQ (checkFolderCanBeMade (folder).wasOk(), c.ok) << c.path;
    }

    // Checking "new/deeper/still" made no folder at all.
    EXPECT_FALSE (dir.file ("new").exists());
    ::chmod (dir.file ("locked").getFullPathName().toRawUTF8(), 0755);
}

//==============================================================================
// A backup that is there already is never replaced: the first backup of a track stays the
// original it had when a backup folder was first used, whatever later runs find at its path.
TEST (StagingArea, BackupThatIsThereAlreadyIsNeverReplaced)
{
    // before arranges the backup folder with the run's stamp at hand, and made is the name that
    // backup() returns.
    struct Case
    {
        const char* name;
        std::function<void (const TwoRoots&, const juce::File& backup, const juce::String& stamp)> before;
        const char* atTheBackupPath;    // what the backup path holds afterwards
        juce::StringArray newNames;     // the names the run adds beside it ("@" stands for the run's date and time)
        const char* logged;
        const char* made;               // the name of the backup that backup() says it wrote ("" none)
    };

    // Builds the dated sibling "01.<stamp><counter>.wav", such as "01.<stamp> (2).wav".
    const auto stamped = [] (const juce::File& backup, const juce::String& stamp, const juce::String& counter = {})
    {
        return backup.getSiblingFile ("01." + stamp + counter + ".wav");
    };

    // The cases: no backup, so the plain name is written; the same bytes, so nothing is written;
    // different bytes, so a dated one is added; the dated name holding other bytes, so " (2)" is
    // added; the dated name already holding these bytes, so nothing is added; a link to the track
    // itself, which does not count as a backup.
    const Case cases[] = {
        { "no backup yet", [] (const TwoRoots&, const juce::File&, const juce::String&) {},
          "A1 original", {}, nullptr, "01.wav" },
        { "the same bytes: nothing new",
          [] (const TwoRoots&, const juce::File& backup, const juce::String&) { put (backup, "A1 original"); },
          "A1 original", {}, "Backup of '01.wav' is already at '", "" },
        { "a levelled version from an earlier run",
          [] (const TwoRoots&, const juce::File& backup, const juce::String&) { put (backup, "A1 at -12"); },
          "A1 at -12", { "01.@.wav" }, "Backed up '01.wav' to '", "01.@.wav" },
        { "even the run's name is taken by another file",
          [&] (const TwoRoots&, const juce::File& backup, const juce::String& stamp)
          { put (backup, "A1 at -12"); put (stamped (backup, stamp), "A1 at -16"); },
          "A1 at -12", { "01.@ (2).wav", "01.@.wav" }, "Backed up '01.wav' to '", "01.@ (2).wav" },
        { "the run's name holds these bytes already",
          [&] (const TwoRoots&, const juce::File& backup, const juce::String& stamp)
          { put (backup, "A1 at -12"); put (stamped (backup, stamp), "A1 original"); },
          "A1 at -12", { "01.@.wav" }, "Backup of '01.wav' is already at '", "" },
        { "a link to the track itself is no copy of it",
          [] (const TwoRoots& t, const juce::File& backup, const juce::String&)
          {
              // put creates the folders it needs, but ::symlink does not, so the folder is made
              // first.
              backup.getParentDirectory().createDirectory();
              ASSERT_EQ (::symlink (t.trackA1.getFullPathName().toRawUTF8(), backup.getFullPathName().toRawUTF8()), 0);
          },
          "A1 original", { "01.@.wav" }, "Backed up '01.wav' to '", "01.@.wav" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TwoRoots t;
        ASSERT_TRUE (t.backups.createDirectory().wasOk());
        StagingArea staging ({}, t.backups, t.processing);
        staging.prepare();
        const auto stamp = staging.backupStamp();
        const auto backup = t.backups.getChildFile ("Album/01.wav");
        // Contents are taken after the case's arrangement, so the loop below can tell old files
        // from new ones.
        c.before (t, backup, stamp);
        std::map<juce::String, juce::String> before;
        for (const auto& f : t.backups.getChildFile ("Album").findChildFiles (juce::File::findFiles, false, "*"))
            before[f.getFullPathName()] = f.loadFileAsString();

        pwtest::LogCapture log;
        // stage is called here because backup reads the working copy.
        const auto made = staging.backup (staging.stage (t.trackA1), t.trackA1, t.rootA);

        // An empty File means no backup was written; the stamp is replaced by "@" to compare with
        // the case's name.
        EXPECT_EQ (made == juce::File() ? juce::String() : made.getFileName().replace (stamp, "@"), c.made);
        EXPECT_TRUE (made == juce::File() || made.getParentDirectory() == backup.getParentDirectory());
        EXPECT_EQ (backup.loadFileAsString(), c.atTheBackupPath);
        // The stamp has the form "YYYY-MM-DD HH-MM-SS", digits only, which keeps it usable in a
        // file name.
        EXPECT_TRUE (std::regex_match (stamp.toStdString(), std::regex (R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d)"))) << stamp;

        juce::StringArray names;
        for (const auto& f : t.backups.getChildFile ("Album").findChildFiles (juce::File::findFiles, false, "*"))
            if (f != backup)
                names.add (f.getFileName().replace (stamp, "@"));
        // A case-sensitive ascending sort puts "01.@ (2).wav" before "01.@.wav" because a space
        // sorts before a dot.
        names.sort (false);
        EXPECT_EQ (names.joinIntoString (", "), c.newNames.joinIntoString (", "));

        // Every file that was there keeps its bytes; the one file that was not holds the track's.
        for (const auto& f : t.backups.getChildFile ("Album").findChildFiles (juce::File::findFiles, false, "*"))
        {
            // Through the link, the link case reads "A1 original", which is what the map holds for
            // it.
            const auto found = before.find (f.getFullPathName());
            EXPECT_EQ (f.loadFileAsString(), found != before.end() ? found->second : juce::String ("A1 original"))
                << f.getFullPathName();
        }

        if (c.logged != nullptr)
        {
            EXPECT_TRUE (log.contains (c.logged)) << log.lines.joinIntoString ("\n");
        }
        EXPECT_TRUE (temporaryFilesUnder (t.dir.path()).isEmpty());
    }
}

// A track with a long name (250 bytes: its working copy's number still fits) still gets a
// backup beside an earlier one: the stem is cut short, never inside a character, and keeps the date and extension.
TEST (StagingArea, DatedBackupOfALongNameIsCutShortToFitTheFileSystem)
{
    // Worked sizes: 246 ASCII bytes, 123 letters of two bytes, and 61 letters of four bytes plus
    // "xy" each make a 246-byte stem, which is 250 bytes with ".wav".
    const juce::String e (juce::CharPointer_UTF8 ("\xc3\xa9"));   // two bytes in UTF-8

    struct Case { const char* name; juce::String stem; };
    const Case cases[] = {
        { "ASCII", juce::String::repeatedString ("x", 246) },
        { "two-byte letters across the cut", juce::String::repeatedString (e, 123) },
        { "letters of four bytes across the cut", juce::String::repeatedString (juce::String (juce::CharPointer_UTF8 ("\xf0\x9f\x8e\xb5")), 61) + "xy" },
    };

    // Written in place: juce's replaceWithText would write beside them under a longer name.
    const auto write = [] (const juce::File& file, const juce::String& text)
    {
        // The file is opened in place so it keeps exactly this long name.
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk()) << file.getFullPathName();
        out.writeText (text, false, false, nullptr);
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TwoRoots t;
        const auto track = t.rootA.getChildFile ("Album/" + c.stem + ".wav");
        ASSERT_EQ ((int) track.getFileName().getNumBytesAsUTF8(), 250);
        write (track, "original");
        StagingArea staging ({}, t.backups, t.processing);
        ASSERT_TRUE (t.backups.createDirectory().wasOk());
        staging.prepare();
        // A file at the plain backup path forces backup to write a dated one beside it.
        write (staging.backupFor (track, t.rootA), "an earlier backup");

        // In the second pass the dated name already holds "original" while the track holds
        // "original (2)", so the new backup gets " (2)".
        for (const auto* counter : { "", " (2)" })
        {
            SCOPED_TRACE (counter);
            write (track, juce::String ("original") + counter);
            const auto made = staging.backup (staging.stage (track), track, t.rootA);
            ASSERT_NE (made, juce::File());
            EXPECT_EQ (made.loadFileAsString(), juce::String ("original") + counter);

            const auto name = made.getFileName();
            // The 19-character stamp gives a tail of 24 bytes, or 28 with " (2)"; 255 − 24 leaves
            // 231 bytes for the stem: 231 ASCII letters, 230 bytes of two-byte letters, 228 bytes
            // of four-byte ones.
            const auto tail = "." + staging.backupStamp() + counter + ".wav";
            EXPECT_LE ((int) name.getNumBytesAsUTF8(), 255);
            // Cutting only at whole letters loses at most 3 bytes of the 255: the four-byte case
            // gives a 252-byte name.
            EXPECT_GE ((int) name.getNumBytesAsUTF8(), 255 - 3) << "cut no more than a character needs";
            EXPECT_TRUE (name.endsWith (tail)) << name;
            // The shortened stem is a prefix of the original stem.
            EXPECT_TRUE (c.stem.startsWith (name.dropLastCharacters (tail.length()))) << name;
            EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (name.toRawUTF8(), (int) name.getNumBytesAsUTF8()));
        }
    }

    // ".2026.wav" is 9 bytes and the whole limit leaves plenty of room, so "song" is kept whole;
    // with a limit of 6 and ".wav", 6 − 4 = 2 bytes leave "so".
    EXPECT_EQ (stemThatFits ("song", ".2026.wav", 255), "song");
    EXPECT_EQ (stemThatFits ("song", ".wav", 6), "so");
    // With limits 9, 8 and 7 and ".wav", 5, 4 and 3 bytes are left, which hold two, two and one
    // two-byte letters.
    EXPECT_EQ (stemThatFits (juce::String::repeatedString (e, 3), ".wav", 9), e + e);
    EXPECT_EQ (stemThatFits (juce::String::repeatedString (e, 3), ".wav", 8), e + e);
    EXPECT_EQ (stemThatFits (juce::String::repeatedString (e, 3), ".wav", 7), e);
}

// A folder that cannot be written says why, in the backup's error and in a failed write's
// reason; a folder the process may not make in is not reported as missing. Folders in /sys
// refuse new entries even to root.
TEST (StagingArea, FolderThatCannotBeMadeNamesTheRealCause)
{
    const juce::File refusing ("/sys/fs");
    const auto probe = refusing.getChildFile ("pwtest-" + juce::Uuid().toDashedString());

    // If the probe folder can be made here, nothing tests the refusal, so the test is skipped.
    if (! refusing.isDirectory() || ::mkdir (probe.getFullPathName().toRawUTF8(), 0777) == 0)
        GTEST_SKIP() << "no folder here refuses new folders";

    // errno still holds the cause of the failed mkdir just above.
    const juce::String cause (std::strerror (errno));
    // The point is a cause other than "no such file", which a missing folder would give.
    ASSERT_NE (cause, juce::String (std::strerror (ENOENT)));

    TwoRoots t;
    StagingArea backingUp ({}, refusing, t.processing);
    backingUp.prepare();

    try
    {
        backingUp.backup (backingUp.stage (t.trackA1), t.trackA1, t.rootA);
        ADD_FAILURE() << "the backup was made";
    }
    catch (const std::runtime_error& e)
    {
        // The message names the track's file name and the full backup path, followed by the
        // system's cause.
        EXPECT_EQ (juce::String (e.what()), "Could not back up '01.wav' to '" + refusing.getFullPathName() + "/Album/01.wav': " + cause);
    }

    StagingArea writing (refusing, {}, t.processing);
    writing.prepare();
    const auto workingCopy = writing.stage (t.trackA1);
    std::map<std::string, CacheEntry> cacheUpdates;
    const auto failed = commitWithCacheUpdates (writing, { { workingCopy, t.trackA1, t.rootA } }, cacheUpdates, 1, [] (int, int) {});
    ASSERT_EQ (failed.size(), 1u);
    // A failed write into the same folder gives the same cause as its reason.
    EXPECT_EQ (failed[0].whyNotWritten, cause);
}

// A file that cannot be noted in the cache's journal is not written: its destination stays as
// it was, and the write fails with the journal's message.
TEST (StagingArea, FileThatCannotBeNotedIsNotWritten)
{
    // Both tracks are written in place, and the note for A1 is refused.
    TwoRoots t;
    StagingArea staging ({}, {}, t.processing);
    staging.prepare();
    auto writes = stageAll (staging, { { t.trackA1, t.rootA }, { t.trackB1, t.rootB } });

    std::map<std::string, CacheEntry> cacheUpdates;
    for (const auto& track : { t.trackA1, t.trackB1 })
        cacheUpdates[track.getFullPathName().toStdString()] = cacheEntryFor (track, 1);

    std::vector<juce::String> notWritten;
    const auto failed = commitWithCacheUpdates (staging, writes, cacheUpdates, 2, [] (int, int) {},
        [&] (const CacheEntry& note)
        {
            // Only A1's note fails, with the message the write then reports.
            return note.filePath == t.trackA1.getFullPathName().toStdString() ? juce::Result::fail ("journal full")
                                                                               : juce::Result::ok();
        },
        [&] (const std::string& path) { notWritten.push_back (juce::String::fromUTF8 (path.c_str())); });

    ASSERT_EQ (failed.size(), 1u);
    EXPECT_EQ (failed[0].sourceFile, t.trackA1);
    EXPECT_EQ (failed[0].whyNotWritten, "journal full");
    // A1 stays the original and B1 is levelled, so one refused note stops only its own write.
    EXPECT_EQ (t.trackA1.loadFileAsString(), "A1 original");
    EXPECT_EQ (t.trackB1.loadFileAsString(), "B1 levelled");
    // A1's cache entry is removed, since its write did not happen.
    EXPECT_EQ (cacheUpdates.count (t.trackA1.getFullPathName().toStdString()), 0u);
    // The not-written callback is not called for a track whose note was refused.
    EXPECT_TRUE (notWritten.empty()) << "nothing was noted for it";
}
