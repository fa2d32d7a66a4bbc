// A commit that is killed part way (the process dies between two replacements, or in the
// middle of one) must leave every destination either wholly old or wholly new, and nothing
// beside it that a scan would take for a track.

#include "engine/AppConstants.h"
#include "engine/batch/BatchProcessor.h"
#include "engine/cache/CacheManager.h"
#include "engine/staging/StagingArea.h"

#include "tests/support/FileHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using namespace sysctl;

namespace
{
juce::MemoryBlock filled (size_t size, char value)
{
    juce::MemoryBlock block (size);
    block.fillWith ((juce::uint8) value);
    return block;
}

enum class Content { old, levelled, other };

/** Tracks in place under one root, each with a processed working copy of another size. */
struct Job
{
    Job (const juce::File& root, const juce::File& processingFolder, int tracks, size_t size)
        : oldBytes (filled (size, 'o')), newBytes (filled (size + 4096, 'n'))
    {
        for (int i = 0; i < tracks; ++i)
        {
            const auto track = root.getChildFile ("Album/" + juce::String (i + 1).paddedLeft ('0', 2) + ".wav");
            const auto workingCopy = processingFolder.getChildFile (juce::String (i + 1) + "_" + track.getFileName());
            track.getParentDirectory().createDirectory();
            processingFolder.createDirectory();
            EXPECT_TRUE (track.replaceWithData (oldBytes.getData(), oldBytes.getSize()));
            EXPECT_TRUE (workingCopy.replaceWithData (newBytes.getData(), newBytes.getSize()));
            writes.push_back ({ workingCopy, track, root });
        }
    }

    Content contentOf (const juce::File& track) const
    {
        const auto bytes = pwtest::readBytes (track);
        return bytes == oldBytes ? Content::old : bytes == newBytes ? Content::levelled : Content::other;
    }

    juce::MemoryBlock oldBytes, newBytes;
    std::vector<PendingWrite> writes;
};

/** Runs the commit in a child process; `onProgress` runs there after each write. */
template <typename ProgressFn>
pid_t commitInChild (const juce::File& processingFolder, const std::vector<PendingWrite>& writes, ProgressFn onProgress)
{
    const auto pid = fork();

    if (pid == 0)
    {
        StagingArea staging ({}, {}, processingFolder);
        std::map<std::string, CacheEntry> cacheUpdates;
        const auto failed = commitWithCacheUpdates (staging, writes, cacheUpdates, 0, onProgress);
        _exit (failed.empty() ? 0 : 1);
    }

    return pid;
}
} // namespace

TEST (CommitCrash, KilledBetweenTwoReplacements)
{
    const int tracks = 4;

    for (int killAfter = 1; killAfter < tracks; ++killAfter)
    {
        pwtest::TempDir dir;
        const auto processing = dir.file ("processingDirectory");
        const Job job (dir.file ("in"), processing, tracks, 64 * 1024);

        const auto pid = commitInChild (processing, job.writes, [killAfter] (int current, int)
        {
            if (current == killAfter)
                ::kill (::getpid(), SIGKILL);
        });
        ASSERT_GT (pid, 0);

        int status = 0;
        ASSERT_EQ (waitpid (pid, &status, 0), pid);
        ASSERT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL);

        for (int i = 0; i < tracks; ++i)
            EXPECT_EQ (job.contentOf (job.writes[(size_t) i].sourceFile), i < killAfter ? Content::levelled : Content::old)
                << "killed after " << killAfter << ", track " << i + 1;
    }
}

TEST (CommitCrash, KilledAtRandomMomentsDuringCopiesAcrossFileSystems)
{
    // The copy fallback takes long enough (a copy beside each destination, flushed) for a
    // kill to land in the middle of a replacement as well as between two.
    const pwtest::OtherFileSystemFolder other;

    if (! other.available())
        GTEST_SKIP() << "no second file system at /dev/shm";

    const int tracks = 4;
    std::mt19937 random (12345);
    int partlyCommitted = 0;

    for (int attempt = 0; attempt < 12; ++attempt)
    {
        pwtest::TempDir dir;
        const auto processing = other.folder.getChildFile ("job" + juce::String (attempt));
        const Job job (dir.file ("in"), processing, tracks, 4 * 1024 * 1024);

        const auto pid = commitInChild (processing, job.writes, [] (int, int) {});
        ASSERT_GT (pid, 0);
        ::usleep ((useconds_t) std::uniform_int_distribution<int> (0, 60000) (random));
        ::kill (pid, SIGKILL);

        int status = 0;
        ASSERT_EQ (waitpid (pid, &status, 0), pid);

        int levelled = 0;

        for (const auto& write : job.writes)
        {
            const auto content = job.contentOf (write.sourceFile);
            EXPECT_NE (content, Content::other) << "attempt " << attempt << ": " << write.sourceFile.getFullPathName();
            levelled += content == Content::levelled ? 1 : 0;
        }

        // Replacements happen in list order.
        for (int i = 0; i < tracks; ++i)
            EXPECT_EQ (job.contentOf (job.writes[(size_t) i].sourceFile) == Content::levelled, i < levelled)
                << "attempt " << attempt;

        partlyCommitted += (levelled > 0 && levelled < tracks) ? 1 : 0;
    }

    // Not a requirement of the code, only a sign that the kills landed inside commits.
    if (partlyCommitted == 0)
        GTEST_LOG_ (WARNING) << "no kill landed in the middle of a commit";
}

TEST (CommitCrash, CopyCutShortLeavesNoTrackAndTheNextRunRemovesIt)
{
    // A kill in the middle of the copy beside the destination (the working copy lies on
    // another file system) leaves that copy behind: a scan must never take it for a track,
    // and the next run that writes into that folder removes it.
    const pwtest::OtherFileSystemFolder other;

    if (! other.available())
        GTEST_SKIP() << "no second file system at /dev/shm";

    pwtest::TempDir dir;
    const auto root = dir.file ("in");
    const auto processing = other.folder.getChildFile ("processingDirectory");
    const Job job (root, processing, 1, 64 * 1024 * 1024);
    const auto track = job.writes[0].sourceFile;
    const auto folder = track.getParentDirectory();

    const auto leftovers = [&]
    {
        juce::StringArray names;
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
            if (f != track)
                names.add (f.getFileName());
        return names;
    };

    const auto pid = commitInChild (processing, job.writes, [] (int, int) {});
    ASSERT_GT (pid, 0);

    // Killed as soon as the copy beside the track has taken its first bytes (the copy replaces
    // the empty file that reserved its name, so that file may be gone for a moment before).
    const auto copyUnderWay = [&]
    {
        for (const auto& name : leftovers())
            if (folder.getChildFile (name).getSize() > 0)
                return true;

        return false;
    };

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 20000.0;
    while (! copyUnderWay() && juce::Time::getMillisecondCounterHiRes() < deadline)
        std::this_thread::yield();

    ::kill (pid, SIGKILL);
    int status = 0;
    ASSERT_EQ (waitpid (pid, &status, 0), pid);
    ASSERT_TRUE (WIFSIGNALED (status)) << "the commit ended before the kill";

    const auto left = leftovers();
    ASSERT_EQ (left.size(), 1);
    EXPECT_TRUE (left[0].startsWithChar ('.')) << left[0];
    EXPECT_FALSE (AppConstants::isSupportedFile (folder.getChildFile (left[0]))) << left[0];
    EXPECT_EQ (job.contentOf (track), Content::old);

    // A user's file beside it, named much like it, is no leftover.
    const auto users = folder.getChildFile ("01.pw-tmp-notes.wav");
    ASSERT_TRUE (users.replaceWithText ("mine"));

    StagingArea ({}, {}, processing).removeLeftovers ({ { track, root } });
    EXPECT_EQ (leftovers(), juce::StringArray { users.getFileName() });
    EXPECT_EQ (job.contentOf (track), Content::old);
}

// A run killed after it noted a track in the cache's journal but before the rename: the track
// is still its untouched original, copied into the folder in the very second (here: to the
// nanosecond) of its levelled working copy, which has the same size. The next run must not take
// it for levelled; a run killed right after the rename must.
TEST (CommitCrash, KilledBetweenTheNoteAndTheRenameLeavesTheOriginalUnknown)
{
    for (const bool killedBeforeTheRename : { true, false })
    {
        SCOPED_TRACE (killedBeforeTheRename ? "killed before the rename" : "killed after the rename");
        pwtest::TempDir dir;
        const auto root = dir.file ("music");
        const auto track = root.getChildFile ("Album/a.wav");
        const auto processing = dir.file ("processing");
        const auto cacheFile = dir.file ("app/.pegelwerk_cache.yml");
        const auto workingCopy = processing.getChildFile ("1_a.wav");
        ASSERT_TRUE (track.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (processing.createDirectory().wasOk());
        ASSERT_TRUE (cacheFile.getParentDirectory().createDirectory().wasOk());

        const auto original = filled (65536, 'o'), levelled = filled (65536, 'n');
        ASSERT_TRUE (workingCopy.replaceWithData (levelled.getData(), levelled.getSize()));
        ASSERT_TRUE (track.replaceWithData (original.getData(), original.getSize()));
        struct stat copyInfo {};
        ASSERT_EQ (::stat (workingCopy.getFullPathName().toRawUTF8(), &copyInfo), 0);
        const struct timespec times[2] = { copyInfo.st_atim, copyInfo.st_mtim };
        ASSERT_EQ (::utimensat (AT_FDCWD, track.getFullPathName().toRawUTF8(), times, 0), 0);

        const auto pid = fork();

        if (pid == 0)
        {
            CacheManager cache (cacheFile, -14.0f, CacheStorageType::Yaml);
            StagingArea staging ({}, {}, processing);
            std::map<std::string, CacheEntry> cacheUpdates;
            auto& update = cacheUpdates[track.getFullPathName().toStdString()];
            update.filePath = track.getFullPathName().toStdString();
            update.levels = { -14.0f, -1.0f, 0 };

            commitWithCacheUpdates (staging, { { workingCopy, track, root } }, cacheUpdates, 0, [] (int, int) {},
                                    [&] (const CacheEntry& note)
                                    {
                                        const auto noted = cache.recordCommitted (note);
                                        if (killedBeforeTheRename)
                                            _exit (noted.wasOk() ? 0 : 1);
                                        return noted;
                                    });
            _exit (3);   // the run dies before it saves the cache
        }

        int status = 0;
        ASSERT_EQ (waitpid (pid, &status, 0), pid);
        ASSERT_TRUE (WIFEXITED (status));
        ASSERT_EQ (WEXITSTATUS (status), killedBeforeTheRename ? 0 : 3);
        EXPECT_TRUE (pwtest::readBytes (track) == (killedBeforeTheRename ? original : levelled));

        // The next run looks the track up by its path and its time, as a run does.
        CacheManager next (cacheFile, -14.0f, CacheStorageType::Yaml);
        CacheKey key;
        key.filePath = track.getFullPathName().toStdString();
        key.lastModified = track.getLastModificationTime().toMilliseconds();
        EXPECT_EQ (next.isCached (key), ! killedBeforeTheRename);
    }
}
