/*
 * Checks moveFileIntoPlace and moveWithoutReplacing, which put a finished work file under a final
 * name. The tests cover a new or replaced destination, permission bits taken from the replaced
 * file or from a third file passed as the mode source, and failures that leave the source, the
 * destination and no temporary files behind. They also cover symlinks at the destination, moves
 * across file systems that keep the modification time, and a callback that sees the file about to
 * be renamed and can veto the move. Each test works in its own TempDir, and tests that need a
 * second file system skip when OtherFileSystemFolder is not available.
 */
#include "engine/AppConstants.h"
#include "engine/system/FileReplace.h"

#include "tests/support/FileHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>
#include <vector>

using namespace sysctl;

using pwtest::put;
using pwtest::modeOf;
using pwtest::temporaryFilesUnder;

//==============================================================================
TEST (FileReplace, ReplacesOrCreatesTheDestination)
{
    pwtest::TempDir dir;

    struct Case { const char* name; bool destinationExists; };
    // Both cases go through the same move. For the new one only the parent folder exists, so the
    // move has to create the name itself.
    for (const auto& c : { Case { "existing", true }, Case { "new", false } })
    {
        const auto source = dir.file (juce::String ("work/") + c.name + ".wav");
        const auto destination = dir.file (juce::String ("out/") + c.name + ".wav");
        put (source, "new content");

        if (c.destinationExists)
            put (destination, "old");
        else
            ASSERT_TRUE (destination.getParentDirectory().createDirectory().wasOk());

        // Success means a move, not a copy: the content arrives and the source name is gone.
        EXPECT_TRUE (moveFileIntoPlace (source, destination)) << c.name;
        EXPECT_EQ (destination.loadFileAsString(), "new content") << c.name;
        EXPECT_FALSE (source.exists()) << c.name;
    }

    // The scan covers the whole TempDir, so a scratch file left beside either name fails here.
    EXPECT_TRUE (temporaryFilesUnder (dir.path()).isEmpty());
}

TEST (FileReplace, KeepsPermissionBitsOfTheReplacedFile)
{
    pwtest::TempDir dir;
    const auto source = dir.file ("work.wav"), destination = dir.file ("track.wav");
    put (source, "new");
    put (destination, "old");
    // The destination's 0604 differs from the source's 0600, so an expected 0604 can only come
    // from the file that was replaced.
    ASSERT_EQ (::chmod (destination.getFullPathName().toRawUTF8(), 0604), 0);
    ASSERT_EQ (::chmod (source.getFullPathName().toRawUTF8(), 0600), 0);

    ASSERT_TRUE (moveFileIntoPlace (source, destination));
    EXPECT_EQ (modeOf (destination), 0604u);
}

TEST (FileReplace, NewDestinationTakesTheBitsOfTheFileItWasMadeFrom)
{
    pwtest::TempDir dir;
    const auto track = dir.file ("in/track.wav");
    put (track, "track");
    // The track is the mode source passed below. Each round's source is set to 0644, so a 0600
    // result shows the bits came from the track.
    ASSERT_EQ (::chmod (track.getFullPathName().toRawUTF8(), 0600), 0);

    struct Case { const char* name; const char* destination; unsigned expected; };
    // An existing file keeps its 0664 over the track's 0600. A symlink does not count as a file
    // whose bits are kept, so it ends at 0600 like a new name.
    const Case cases[] = {
        { "new file", "out/new.wav", 0600 },
        { "existing file keeps its bits", "out/existing.wav", 0664 },
        { "a link is replaced by a new file", "out/link.wav", 0600 },
    };

    put (dir.file ("out/existing.wav"), "old");
    ASSERT_EQ (::chmod (dir.file ("out/existing.wav").getFullPathName().toRawUTF8(), 0664), 0);
    put (dir.file ("elsewhere.wav"), "someone else's file");
    // The link points outside the out folder, and the check after the loop proves the move never
    // wrote through it.
    ASSERT_EQ (::symlink (dir.file ("elsewhere.wav").getFullPathName().toRawUTF8(),
                          dir.file ("out/link.wav").getFullPathName().toRawUTF8()), 0);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The same work name is reused each round; the previous move removed it, so put makes it
        // afresh.
        const auto source = dir.file ("work/1_track.wav");
        put (source, "levelled");
        ASSERT_EQ (::chmod (source.getFullPathName().toRawUTF8(), 0644), 0);

        ASSERT_TRUE (moveFileIntoPlace (source, dir.file (c.destination), track));
        EXPECT_EQ (dir.file (c.destination).loadFileAsString(), "levelled");
        EXPECT_EQ (modeOf (dir.file (c.destination)), c.expected);
    }

    EXPECT_EQ (dir.file ("elsewhere.wav").loadFileAsString(), "someone else's file");
}

TEST (FileReplace, FailureLeavesEverythingAsItWas)
{
    pwtest::TempDir dir;
    const auto source = dir.file ("work.wav");
    put (source, "new");

    // No source: nothing happens to an existing destination.
    const auto destination = dir.file ("track.wav");
    put (destination, "old");
    // A missing source must fail before the destination is touched.
    EXPECT_FALSE (moveFileIntoPlace (dir.file ("missing.wav"), destination));
    EXPECT_EQ (destination.loadFileAsString(), "old");

    // A folder where the file should be, or a destination folder that does not exist.
    const auto folderInTheWay = dir.file ("folder.wav");
    // Putting a child file makes folder.wav a directory with content, which the move must refuse
    // rather than replace.
    put (folderInTheWay.getChildFile ("inside.txt"), "kept");
    EXPECT_FALSE (moveFileIntoPlace (source, folderInTheWay));
    EXPECT_EQ (folderInTheWay.getChildFile ("inside.txt").loadFileAsString(), "kept");
    EXPECT_FALSE (moveFileIntoPlace (source, dir.file ("no/such/folder/track.wav")));

    // The source survives all three refusals above.
    EXPECT_EQ (source.loadFileAsString(), "new");   // still there for a later attempt
    EXPECT_TRUE (temporaryFilesUnder (dir.path()).isEmpty());
}

TEST (FileReplace, ReadOnlyDestinationIsNotReplaced)
{
    // Root ignores mode bits, so the refusal would not happen.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permission bits do not stop root";

    pwtest::TempDir dir;
    const auto source = dir.file ("work.wav"), destination = dir.file ("track.wav");
    put (source, "new");
    put (destination, "old");
    // A plain rename would still succeed here, because it needs write access only to the folder.
    // The expected refusal therefore comes from moveFileIntoPlace's own check of the destination.
    ASSERT_EQ (::chmod (destination.getFullPathName().toRawUTF8(), 0444), 0);

    EXPECT_FALSE (moveFileIntoPlace (source, destination));
    EXPECT_EQ (destination.loadFileAsString(), "old");
    EXPECT_EQ (source.loadFileAsString(), "new");
}

TEST (FileReplace, ReplacesALinkInsteadOfWritingThroughIt)
{
    pwtest::TempDir dir;
    const auto linked = dir.file ("elsewhere.wav");
    const auto destination = dir.file ("track.wav");
    const auto source = dir.file ("work.wav");
    put (linked, "someone else's file");
    put (source, "new");
    // The destination name is a symlink to another file.
    ASSERT_EQ (::symlink (linked.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()), 0);

    ASSERT_TRUE (moveFileIntoPlace (source, destination));
    // The link itself is replaced by a regular file.
    EXPECT_FALSE (destination.isSymbolicLink());
    EXPECT_EQ (destination.loadFileAsString(), "new");
    EXPECT_EQ (linked.loadFileAsString(), "someone else's file");
}

TEST (FileReplace, CopiesAcrossFileSystemsWithoutLeavingTemporaryFiles)
{
    const pwtest::OtherFileSystemFolder other;

    if (! other.available())
        GTEST_SKIP() << "no second file system at /dev/shm";

    pwtest::TempDir dir;

    for (const bool destinationExists : { true, false })
    {
        // The source lives on the other file system and the destination under TempDir, so a rename
        // cannot join them and the move has to copy.
        const auto source = other.folder.getChildFile ("1_track.wav");
        const auto destination = dir.file (destinationExists ? "old/track.wav" : "new/track.wav");
        put (source, "levelled");

        if (destinationExists)
        {
            put (destination, "original");
            ASSERT_EQ (::chmod (destination.getFullPathName().toRawUTF8(), 0640), 0);
        }
        else
        {
            ASSERT_TRUE (destination.getParentDirectory().createDirectory().wasOk());
        }

        // A move keeps the file's modification time, as a rename within one file system does.
        ASSERT_TRUE (source.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (3)));
        // The time is read back from the file, so the comparison uses what the file system stored
        // rather than the value asked for.
        const auto levelledAt = source.getLastModificationTime();

        ASSERT_TRUE (moveFileIntoPlace (source, destination)) << destinationExists;
        EXPECT_EQ (destination.loadFileAsString(), "levelled");
        EXPECT_FALSE (source.exists());
        EXPECT_EQ (destination.getLastModificationTime().toMilliseconds(), levelledAt.toMilliseconds());

        if (destinationExists)
        {
            // Only a replaced destination has bits to keep; 0640 comes from the original, not the
            // copy.
            EXPECT_EQ (modeOf (destination), 0640u);
        }
    }

    // On failure the leftover names are printed in the message.
    EXPECT_TRUE (temporaryFilesUnder (dir.path()).isEmpty()) << temporaryFilesUnder (dir.path()).joinIntoString ("\n");
}

TEST (FileReplace, FailedCopyAcrossFileSystemsKeepsTheOriginalBytes)
{
    const pwtest::OtherFileSystemFolder other;

    if (! other.available())
        GTEST_SKIP() << "no second file system at /dev/shm";

    pwtest::TempDir dir;
    const auto source = other.folder.getChildFile ("1_track.wav");
    const auto destination = dir.file ("track.wav");
    put (destination, "original bytes");

    // 256 KiB of zeros is four times the child's 64 KiB limit, so the copy beside the destination
    // must stop part way.
    juce::MemoryBlock big (256 * 1024, true);
    ASSERT_TRUE (source.replaceWithData (big.getData(), big.getSize()));

    // In a child with a file-size limit the copy beside the destination fails part way,
    // as it would on a full disk.
    const auto status = pwtest::exitStatusUnderFileSizeLimit (64 * 1024, [&]
    {
        // The lambda runs in the child, and its return value becomes the exit status: 1 if the
        // move claimed success, 0 if it failed.
        return moveFileIntoPlace (source, destination) ? 1 : 0;
    });

    // A negative status from the helper means the child did not run or did not exit normally.
    ASSERT_GE (status, 0) << "the child did not run or did not exit";
    EXPECT_EQ (status, 0) << "the move reported success";
    // The partial copy must not have replaced the destination, and the source must still be there
    // to retry.
    EXPECT_EQ (destination.loadFileAsString(), "original bytes");
    EXPECT_TRUE (source.existsAsFile());
    EXPECT_TRUE (temporaryFilesUnder (dir.path()).isEmpty());
}

//==============================================================================
// What a move tells just before its rename is the file that becomes the destination (across
// file systems: the copy beside it, not the source); when it refuses, nothing is moved.
TEST (FileReplace, BeforeRenameIsToldTheFileThatBecomesTheDestinationAndCanStopTheMove)
{
    const pwtest::OtherFileSystemFolder other;
    pwtest::TempDir dir;

    for (const bool acrossFileSystems : { false, true })
    {
        // A machine without the second file system runs only the one-file-system rounds.
        if (acrossFileSystems && ! other.available())
            continue;

        for (const bool refuse : { false, true })
        {
            SCOPED_TRACE (juce::String (acrossFileSystems ? "across file systems" : "one file system") + (refuse ? ", refused" : ""));
            const auto source = (acrossFileSystems ? other.folder : dir.path()).getChildFile ("1_track.wav");
            const auto destination = dir.file ("Album/track.wav");
            put (source, "levelled");
            put (destination, "original");

            std::vector<juce::File> told;
            std::vector<juce::String> toldContent;
            // The source is also passed as the mode source. The callback records the file it is
            // given and reads its content at that moment, then returns false to refuse.
            const auto moved = moveFileIntoPlace (source, destination, source, [&] (const juce::File& file)
            {
                told.push_back (file);
                toldContent.push_back (file.loadFileAsString());
                return ! refuse;
            });

            EXPECT_EQ (moved, ! refuse);
            EXPECT_EQ (destination.loadFileAsString(), refuse ? "original" : "levelled");
            EXPECT_EQ (source.existsAsFile(), refuse);
            ASSERT_EQ (told.size(), 1u);
            // The file is complete before the callback runs: its content already reads "levelled".
            EXPECT_EQ (toldContent.back(), "levelled");
            // Across file systems the told file is the copy in the destination's folder; within
            // one file system it is the source itself.
            EXPECT_EQ (told.back().getParentDirectory(), acrossFileSystems ? destination.getParentDirectory() : source.getParentDirectory());
            // A refused move across file systems must also remove the copy it made beside the
            // destination.
            EXPECT_TRUE (temporaryFilesUnder (dir.path()).isEmpty());
            // This clears a refused round's source so the next put starts clean; after a
            // successful move the source is already gone.
            source.deleteFile();
        }
    }
}

// A name that is taken is never given to another file, not even one that is there only for an
// instant: the move fails with EEXIST and both files stay as they were.
TEST (FileReplace, MoveWithoutReplacingNeverTakesAName)
{
    pwtest::TempDir dir;
    const auto source = dir.file ("new");
    const auto taken = dir.file ("backup.wav");
    const auto free = dir.file ("backup.2026-12-13 06-10-44.wav");
    const auto link = dir.file ("dangling.wav");
    put (source, "levelled");
    put (taken, "original");
    // The link's target does not exist, yet the name still counts as taken.
    ASSERT_EQ (::symlink ("nowhere", link.getFullPathName().toRawUTF8()), 0);

    for (const auto& name : { taken, link })
    {
        // Both a regular file and a dangling link give EEXIST, and the source stays in place.
        EXPECT_EQ (moveWithoutReplacing (source, name), EEXIST) << name.getFileName();
        EXPECT_EQ (source.loadFileAsString(), "levelled");
    }
    EXPECT_EQ (taken.loadFileAsString(), "original");
    EXPECT_TRUE (link.isSymbolicLink());

    // A free name succeeds with 0, and the source name disappears.
    EXPECT_EQ (moveWithoutReplacing (source, free), 0);
    EXPECT_FALSE (source.exists());
    EXPECT_EQ (free.loadFileAsString(), "levelled");
}
