// A processing job under the accidents of real folders, driven through stand-ins: a cache
// that was never saved after the commit, earlier backups listed as tracks, symbolic links,
// and a cancel that must leave no new folders behind.

#include "BatchFixture.h"

#include "tests/support/FileHelpers.h"

#include <unistd.h>

using namespace batchtest;

class JobAccidents : public BatchFixture
{
public:
    static void link (const juce::File& link, const juce::String& pointsTo)
    {
        link.getParentDirectory().createDirectory();
        ASSERT_EQ (::symlink (pointsTo.toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    }

    /** The records sent for the track with this path. */
    std::vector<AnalyticsDatapointBundle> recordsOf (const juce::File& track) const
    {
        std::vector<AnalyticsDatapointBundle> out;
        for (const auto& record : recorder.results())
            if (text (record.filePath) == track.getFullPathName())
                out.push_back (record);
        return out;
    }

    /** Every entry below a folder: files with their content, folders and links marked. */
    static std::map<juce::String, juce::String> tree (const juce::File& folder)
    {
        std::map<juce::String, juce::String> out;
        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no))
            out[f.getRelativePathFrom (folder)] = f.isSymbolicLink() ? "-> " + f.getNativeLinkedTarget()
                                                  : f.isDirectory() ? juce::String ("<folder>") : f.loadFileAsString();
        return out;
    }
};

//==============================================================================
TEST_F (JobAccidents, TracksCommittedByAJobWhoseCacheWasNeverSavedAreNotLevelledAgain)
{
    const juce::StringArray names { "a.wav", "b.wav", "c.wav" };
    for (const auto& name : names)
        addTrack (name);

    // A folder where the cache file should be: this job commits, but cannot save its cache, as a
    // job killed between the commit and the save.
    ASSERT_TRUE (cacheFile.createDirectory());
    auto r = request (names);
    r.backupFolder = backupFolder;
    ASSERT_EQ (runJob (r), "");
    for (const auto& name : names)
        ASSERT_EQ (album.getChildFile (name).loadFileAsString(), "original " + name + "|gain");
    ASSERT_TRUE (cacheFile.deleteRecursively());

    // A cancelled job in between leaves everything as it was.
    recorder.afterEvent = [] (const pwtest::JobEvent&) { juce::Thread::getCurrentThread()->signalThreadShouldExit(); };
    ASSERT_EQ (runJob (r), "");
    recorder.afterEvent = nullptr;
    EXPECT_FALSE (cacheFile.exists());

    recorder.clear();
    behaviour = {};
    for (const auto& t : { 1, 8 })
    {
        SCOPED_TRACE (t);
        threads = t;
        ASSERT_EQ (runJob (r), "");

        for (const auto& name : names)
        {
            SCOPED_TRACE (name);
            EXPECT_TRUE (recorder.resultsFor (name).back().skippedDueToCaching);
            EXPECT_EQ (album.getChildFile (name).loadFileAsString(), "original " + name + "|gain");
            EXPECT_EQ (backupFolder.getChildFile ("Album/" + name).loadFileAsString(), "original " + name);
            EXPECT_NE (cachedEntry (album.getChildFile (name)), nullptr);
        }

        EXPECT_TRUE (behaviour.analysed.empty());
        EXPECT_FALSE (CacheJournal (cacheFile).getFile().exists()) << "the saved cache holds the journal's entries";
        recorder.clear();
    }
}

//==============================================================================
TEST_F (JobAccidents, EarlierBackupsListedAsTracksAreLeftAloneAndNotBackedUpOnto)
{
    // The backup folder lies inside the scanned folder and holds backups of an earlier run.
    const auto backups = album.getChildFile ("Backups");
    const juce::StringArray names { "a.wav", "b.wav", "d.wav", "Backups/Album/a.wav", "Backups/Album/d.wav" };
    for (const auto& t : { 1, 8 })
    {
        SCOPED_TRACE (t);
        threads = t;
        recorder.clear();
        log.lines.clear();
        behaviour = {};
        cacheFile.deleteFile();
        for (const auto& name : names)
            addTrack (name);
        cache ("a.wav");
        auto r = request (names);
        r.backupFolder = backups;
        ASSERT_EQ (runJob (r), "");

        // a.wav is in the cache: it writes nothing, so its earlier backup is no obstacle.
        EXPECT_TRUE (recordsOf (album.getChildFile ("a.wav")).back().skippedDueToCaching);
        EXPECT_EQ (recordsOf (album.getChildFile ("a.wav")).back().errorDuringProcessing, "");

        // b.wav has no earlier backup: levelled and backed up.
        EXPECT_EQ (album.getChildFile ("b.wav").loadFileAsString(), "original b.wav|gain");
        EXPECT_EQ (backups.getChildFile ("Album/b.wav").loadFileAsString(), "original b.wav");
        backups.getChildFile ("Album/b.wav").deleteFile();

        // d.wav's earlier backup, listed as a track, is never levelled and never replaced: d.wav
        // is backed up beside it and levelled.
        const auto d = recordsOf (album.getChildFile ("d.wav"));
        ASSERT_EQ (d.size(), 2u);
        const auto earlier = backups.getChildFile ("Album/d.wav");
        EXPECT_EQ (d[1].errorDuringProcessing, "");
        EXPECT_EQ (text (d[1].outputPath), album.getChildFile ("d.wav").getFullPathName());
        EXPECT_TRUE (log.contains ("Backed up 'd.wav' to '"));
        EXPECT_EQ (album.getChildFile ("d.wav").loadFileAsString(), "original d.wav|gain");
        EXPECT_EQ (earlier.loadFileAsString(), "original Backups/Album/d.wav");
        const auto beside = earlier.getParentDirectory().findChildFiles (juce::File::findFiles, false, "d.*.wav");
        ASSERT_EQ (beside.size(), 1);
        EXPECT_EQ (beside[0].loadFileAsString(), "original d.wav");
        beside[0].deleteFile();
        EXPECT_EQ (progressReportsOf (3, names.size()), 1);

        // The earlier backups are skipped, unread, and stay as they were.
        for (int i = 4; i <= 5; ++i)
        {
            const auto track = album.getChildFile (names[i - 1]);
            const auto reason = "it lies inside the backup folder '" + backups.getFullPathName() + "'";
            EXPECT_TRUE (log.lines.contains ("Skipping file '" + track.getFileName() + "': " + reason));
            EXPECT_EQ (track.loadFileAsString(), "original " + names[i - 1]);
            EXPECT_EQ (progressReportsOf (i, names.size()), 1);
        }
        const auto skipped = recorder.results();
        EXPECT_EQ (std::count_if (skipped.begin(), skipped.end(), [&] (const AnalyticsDatapointBundle& b)
                   {
                       return text (b.errorDuringProcessing) == "Skipped '" + text (b.filename) + "': it lies inside the backup folder '"
                                                                 + backups.getFullPathName() + "'.";
                   }), 2);
        // Only b.wav and d.wav are measured: not the cached a.wav, and no backup, although the
        // backups share the tracks' names.
        juce::StringArray analysed;
        for (const auto& file : behaviour.analysedFiles)
            analysed.add (file.getFullPathName());
        analysed.sort (false);
        EXPECT_EQ (analysed, juce::StringArray (album.getChildFile ("b.wav").getFullPathName(),
                                                album.getChildFile ("d.wav").getFullPathName()))
            << "the cached track and the backups are not read";
    }
}

//==============================================================================
TEST_F (JobAccidents, LinkedTracksAreLevelledThroughTheirLinksOnceAndCachedUnderTheirPaths)
{
    const auto elsewhere = temp.file ("Elsewhere/far.wav");
    pwtest::put (elsewhere, "original far.wav");
    addTrack ("real.wav");
    link (album.getChildFile ("alias.wav"), "real.wav");                                   // a link and its target
    link (album.getChildFile ("far.wav"), "../../Elsewhere/far.wav");                      // a link out of the root
    link (album.getChildFile ("Sub/again.wav"), album.getChildFile ("alias.wav").getFullPathName());   // a link to a link

    const juce::StringArray names { "alias.wav", "far.wav", "real.wav", "Sub/again.wav" };
    const auto linksBefore = tree (album);

    for (const auto& t : { 1, 8 })
    {
        SCOPED_TRACE (t);
        threads = t;
        for (auto f : { backupFolder, cacheFile, elsewhere, album.getChildFile ("real.wav") })
            f.deleteRecursively();
        backupFolder.createDirectory();
        addTrack ("real.wav");
        pwtest::put (elsewhere, "original far.wav");
        recorder.clear();

        auto r = request (names);
        r.backupFolder = backupFolder;
        ASSERT_EQ (runJob (r), "");

        // The links are as they were; the files they lead to are levelled once.
        auto after = tree (album);
        EXPECT_EQ (after["alias.wav"], linksBefore.at ("alias.wav"));
        EXPECT_EQ (after["far.wav"], linksBefore.at ("far.wav"));
        EXPECT_EQ (after["Sub/again.wav"], linksBefore.at ("Sub/again.wav"));
        EXPECT_EQ (after["real.wav"], "original real.wav|gain");
        EXPECT_EQ (elsewhere.loadFileAsString(), "original far.wav|gain");

        // The first track of a file is levelled; the others say which it is.
        EXPECT_EQ (text (recorder.resultsFor ("alias.wav").back().outputPath), album.getChildFile ("alias.wav").getFullPathName());
        for (const auto* name : { "real.wav", "again.wav" })
        {
            const auto record = recorder.resultsFor (name).back();
            EXPECT_EQ (text (record.errorDuringProcessing),
                       "Skipped '" + juce::String (name) + "': it is the same file as '" + album.getChildFile ("alias.wav").getFullPathName()
                           + "', which this job levels only once.") << name;
            EXPECT_EQ (record.outputPath, "");
        }

        // Backups and cache entries go by the tracks' own paths; the backups are plain files.
        EXPECT_EQ (tree (backupFolder), (std::map<juce::String, juce::String> {
                       { "Album", "<folder>" }, { "Album/alias.wav", "original real.wav" }, { "Album/far.wav", "original far.wav" } }));
        EXPECT_NE (cachedEntry (album.getChildFile ("alias.wav")), nullptr);
        EXPECT_NE (cachedEntry (album.getChildFile ("far.wav")), nullptr);
        EXPECT_EQ (cachedEntry (album.getChildFile ("real.wav")), nullptr);

        // The next job finds the linked tracks in the cache.
        recorder.clear();
        ASSERT_EQ (runJob (r), "");
        EXPECT_TRUE (recorder.resultsFor ("alias.wav").back().skippedDueToCaching);
        EXPECT_TRUE (recorder.resultsFor ("far.wav").back().skippedDueToCaching);
        EXPECT_EQ (elsewhere.loadFileAsString(), "original far.wav|gain");
    }
}

//==============================================================================
TEST_F (JobAccidents, CancelledJobLeavesNoNewFolderBehind)
{
    const juce::StringArray names { "A/x.wav", "B/Deeper/y.wav", "C/z.wav" };
    for (const auto& name : names)
        addTrack (name);

    // The cancel comes while the second track is handled: the first two finish, nothing is written.
    threads = 1;
    behaviour.analysisFailure["y.wav"] = [] { juce::Thread::getCurrentThread()->signalThreadShouldExit(); };

    auto r = request (names);
    r.outputFolder = outputFolder;
    r.backupFolder = backupFolder;
    ASSERT_EQ (runJob (r), "");
    ASSERT_TRUE (log.contains ("Cancelled processing at file #3"));
    EXPECT_EQ (behaviour.strategyCalls.size(), 2u);

    EXPECT_TRUE (tree (outputFolder).empty());
    EXPECT_EQ (tree (backupFolder), (std::map<juce::String, juce::String> {
                   { "Album", "<folder>" }, { "Album/A", "<folder>" }, { "Album/A/x.wav", "original A/x.wav" },
                   { "Album/B", "<folder>" }, { "Album/B/Deeper", "<folder>" }, { "Album/B/Deeper/y.wav", "original B/Deeper/y.wav" } }));

    // Run to the end, the same job makes the output folders it writes into.
    behaviour = {};
    ASSERT_EQ (runJob (r), "");
    for (const auto& name : names)
        EXPECT_EQ (outputFolder.getChildFile ("Album/" + name).loadFileAsString(), "original " + name + "|gain");
}
