// What runs that were killed left of this program's temporary files: a later run removes them
// from every folder it writes into (the tracks' destinations and backups, the cache's), and
// nothing else.

#include "BatchFixture.h"
#include "tests/support/FileHelpers.h"

using namespace batchtest;

class LeftoversTest : public BatchFixture {};

TEST_F (LeftoversTest, ARunRemovesThemFromTheFoldersItWritesToOnly)
{
    struct Case { const char* name; bool inPlace; };

    for (const auto& c : { Case { "in place", true }, Case { "into the output folder", false } })
    {
        SCOPED_TRACE (c.name);
        pwtest::TempDir scratch;
        root = scratch.file ("Music");
        album = scratch.file ("Music/Album");
        outputFolder = scratch.file ("out");
        backupFolder = scratch.file ("backup");
        processingFolder = scratch.file ("processing");
        cacheFile = scratch.file ("cache.yml");
        SetUp();

        addTrack ("a.wav");
        addTrack ("Sub/b.wav");

        const auto sourceSub = album.getChildFile ("Sub");
        const auto outputAlbum = outputFolder.getChildFile ("Album");
        const auto backupSub = backupFolder.getChildFile ("Album/Sub");
        const auto untouched = album.getChildFile ("Other");

        for (const auto& folder : { outputAlbum, backupSub, untouched })
            ASSERT_TRUE (folder.createDirectory().wasOk());

        struct Leftover { juce::File folder; juce::String name; };
        const std::vector<Leftover> leftovers {
            { album,       pwtest::leftoverOfAnEndedProcess (album, "a.wav") },
            { sourceSub,   pwtest::leftoverOfAnEndedProcess (sourceSub, "b.wav") },
            { outputAlbum, pwtest::leftoverOfAnEndedProcess (outputAlbum, "a.wav") },
            { backupSub,   pwtest::leftoverOfAnEndedProcess (backupSub, "b.wav") },
            { untouched,   pwtest::leftoverOfAnEndedProcess (untouched, "c.wav") },
            { scratch.path(), pwtest::leftoverOfAnEndedProcess (scratch.path(), cacheFile.getFileName()) },
        };

        for (const auto& leftover : leftovers)
        {
            ASSERT_TRUE (leftover.name.isNotEmpty());
            const auto file = leftover.folder.getChildFile (leftover.name);
            ASSERT_TRUE (file.exists() || file.replaceWithText ("cut short"));
        }

        // The user's files, also those named as no released version named a temporary file.
        const juce::Array<juce::File> usersFiles {
            album.getChildFile ("notes.pw-tmp-x.txt"), album.getChildFile (".hidden.wav"),
            album.getChildFile ("take2.pw-tmp-" + juce::Uuid().toDashedString() + ".wav"),
            album.getChildFile ("notes.pw-tmp-" + juce::Uuid().toDashedString() + ".txt"),
        };

        for (const auto& file : usersFiles)
            ASSERT_TRUE (file.replaceWithText ("mine"));

        auto r = request ({ "a.wav", "Sub/b.wav" });
        r.backupFolder = backupFolder;
        if (! c.inPlace)
            r.outputFolder = outputFolder;

        log.lines.clear();
        EXPECT_EQ (runJob (r), "");

        // The job writes into the tracks' own folders in place, into the output folder's otherwise,
        // and into the backup folder's and the cache's either way.
        const auto writtenTo = [&] (const juce::File& folder)
        {
            return folder == backupSub || folder == scratch.path()
                || (c.inPlace ? folder == album || folder == sourceSub : folder == outputAlbum);
        };

        int removed = 0;

        for (const auto& leftover : leftovers)
        {
            const auto file = leftover.folder.getChildFile (leftover.name);
            EXPECT_EQ (file.exists(), ! writtenTo (leftover.folder)) << file.getFullPathName();
            removed += writtenTo (leftover.folder) ? 1 : 0;
        }

        EXPECT_EQ (log.countStartingWith ("Removed leftover temporary file: "), removed);
        for (const auto& file : usersFiles)
            EXPECT_EQ (file.loadFileAsString(), "mine") << file.getFullPathName();

        // And the job itself went as ever.
        const auto destination = c.inPlace ? album : outputAlbum;
        EXPECT_EQ (destination.getChildFile ("a.wav").loadFileAsString(), "original a.wav|gain");
        EXPECT_EQ (destination.getChildFile ("Sub/b.wav").loadFileAsString(), "original Sub/b.wav|gain");
        EXPECT_EQ (backupFolder.getChildFile ("Album/Sub/b.wav").loadFileAsString(), "original Sub/b.wav");
    }
}

TEST_F (LeftoversTest, ALinkedTrackHasThemRemovedBesideTheFileItLeadsTo)
{
    // In place, a track that is a link has its levelled audio written beside the file it leads
    // to, which may lie in a folder of its own: a run killed there left its copy in that folder.
    const auto elsewhere = temp.file ("Elsewhere");
    ASSERT_TRUE (elsewhere.createDirectory().wasOk());
    const auto target = elsewhere.getChildFile ("a.wav");
    ASSERT_TRUE (target.replaceWithText ("original a.wav"));
    const auto link = album.getChildFile ("a.wav");
    ASSERT_TRUE (target.createSymbolicLink (link, false));

    const auto leftover = elsewhere.getChildFile (pwtest::leftoverOfAnEndedProcess (elsewhere, "a.wav"));
    ASSERT_TRUE (leftover.replaceWithText ("cut short"));

    EXPECT_EQ (runJob (request ({ "a.wav" })), "");

    EXPECT_FALSE (leftover.exists());
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_EQ (target.loadFileAsString(), "original a.wav|gain");
}
