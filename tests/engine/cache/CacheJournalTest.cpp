// The journal of committed files that the cache does not hold yet: what a run appends survives
// a kill (also one in the middle of a line), the next cache load takes it in, and a save that
// stored it deletes it, while a save that failed keeps it.

#include "engine/cache/CacheManager.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>

using namespace sysctl;

namespace
{
CacheEntry makeEntry (const juce::String& path, float lufs, int64_t time = 1700000000000)
{
    CacheEntry entry;
    entry.filePath = path.toStdString();
    entry.lastModified = time;
    entry.levels = { lufs, -1.25f, 0 };
    entry.limiterGainReductionDb = 0.5f;
    return entry;
}

/** A note as a run makes it right before it moves `file` onto its destination: with the
    identity of the file (which is made here with the given bytes). */
CacheEntry noteFor (const juce::File& file, const juce::String& bytes, float lufs, int64_t time)
{
    EXPECT_TRUE (file.replaceWithText (bytes));
    auto entry = makeEntry (file.getFullPathName(), lufs, time);
    entry.written = FileIdentity::of (file);
    EXPECT_TRUE (entry.written.isKnown());
    return entry;
}

void expectSameEntry (const CacheEntry& a, const CacheEntry& b)
{
    EXPECT_TRUE (a.written == b.written);
    EXPECT_EQ (a.filePath, b.filePath);
    EXPECT_EQ (a.lastModified, b.lastModified);
    EXPECT_TRUE (a.levels.loudnessLufs == b.levels.loudnessLufs
                 || (std::isnan (a.levels.loudnessLufs) && std::isnan (b.levels.loudnessLufs)));
    EXPECT_EQ (a.levels.peakDb, b.levels.peakDb);
    EXPECT_EQ (a.limiterGainReductionDb, b.limiterGainReductionDb);
}
} // namespace

//==============================================================================
TEST (CacheJournal, EveryPathAndValueComesBackAsAppended)
{
    pwtest::TempDir dir;
    CacheJournal journal (dir.file (".pegelwerk_cache.yml"));
    EXPECT_EQ (journal.getFile(), dir.file (".pegelwerk_cache.yml.journal"));
    EXPECT_TRUE (journal.read().empty());

    // Paths as real folders hold them: quotes, a backslash, a colon and a hash, letters outside
    // ASCII, spaces at the ends, and a line end inside a name.
    const std::vector<CacheEntry> entries {
        makeEntry ("/music/Album/01 Intro.wav", -14.0f),
        makeEntry ("/music/it's \"live\"\\: #1.flac", -9.0f, -5),
        makeEntry (juce::CharPointer_UTF8 ("/music/Bj\xc3\xb6rk/\xe6\x97\xa5\xe6\x9c\xac.mp3"), -12.0f),
        makeEntry (" /music/two\nlines.aiff ", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<int64_t>::max()),
        [] { auto e = makeEntry ("/music/moved.wav", -14.0f); e.written = { 5292044, 1700000000123456789, 18446744073709551557ull }; return e; }(),
    };

    for (const auto& entry : entries)
        ASSERT_TRUE (journal.append (entry));

    EXPECT_EQ (juce::StringArray::fromLines (journal.getFile().loadFileAsString().trimEnd()).size(), 5);

    const auto read = journal.read();
    ASSERT_EQ (read.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
    {
        SCOPED_TRACE (entries[i].filePath);
        expectSameEntry (read[i], entries[i]);
    }

    journal.remove();
    EXPECT_FALSE (journal.getFile().exists());
    EXPECT_TRUE (journal.read().empty());
}

TEST (CacheJournal, LineCutShortByAKillSpoilsOnlyItself)
{
    pwtest::TempDir dir;
    CacheJournal journal (dir.file ("cache.yml"));
    ASSERT_TRUE (journal.append (makeEntry ("/music/a.wav", -14.0f)));

    // The run died while writing its second line.
    ASSERT_TRUE (journal.getFile().appendText ("{file_path: /music/b.wav, last_mod", false, false, nullptr));

    // The next run appends after it.
    ASSERT_TRUE (journal.append (makeEntry ("/music/c.wav", -14.0f)));

    pwtest::LogCapture log;
    const auto read = journal.read();
    ASSERT_EQ (read.size(), 2u) << journal.getFile().loadFileAsString();
    EXPECT_EQ (read[0].filePath, "/music/a.wav");
    EXPECT_EQ (read[1].filePath, "/music/c.wav");
    EXPECT_EQ (log.countStartingWith ("Cache journal line could not be read, left out: "), 1);
}

TEST (CacheJournal, JournalFolderThatCannotHoldItIsLoggedNotThrown)
{
    pwtest::TempDir dir;
    pwtest::LogCapture log;
    CacheJournal journal (dir.file ("missing/cache.yml"));
    EXPECT_FALSE (journal.append (makeEntry ("/music/a.wav", -14.0f)));
    EXPECT_TRUE (log.contains ("Could not write the cache journal " + journal.getFile().getFullPathName() + ": "));
}

//==============================================================================
TEST (CacheManager, JournalOfARunThatDiedIsTakenInAtLoadAndGoesWithTheNextSave)
{
    struct Case { const char* name; bool withCacheFile; const char* cacheText; size_t entriesBefore; };
    const Case cases[] = {
        { "with a cache file", true, nullptr, 2 },
        { "without a cache file (the first run died)", false, nullptr, 0 },
        { "with a cache file that cannot be read", true, "processed_files: [\n", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        pwtest::TempDir dir;
        const auto cacheFile = dir.file (".pegelwerk_cache.yml");
        const auto a = dir.file ("a.wav"), b = dir.file ("b.wav");
        if (c.withCacheFile)
        {
            const auto text = c.cacheText != nullptr
                                  ? juce::String (c.cacheText)
                                  : "processed_files:\n  - file_path: /music/old.wav\n    last_modified: 1\n"
                                    "    levels: {lufs: -14, peak: -1}\n  - file_path: " + a.getFullPathName()
                                    + "\n    last_modified: 1\n    levels: {lufs: -20, peak: -3}\ntarget_loudness: -14\n";
            ASSERT_TRUE (cacheFile.replaceWithText (text));
        }

        // What the run committed before it died; a.wav twice (levelled again), the later entry wins.
        {
            CacheManager dying (cacheFile, -14.0f, CacheStorageType::Yaml);
            EXPECT_TRUE (dying.recordCommitted (noteFor (a, "a at -12", -12.0f, 10)).wasOk());
            EXPECT_TRUE (dying.recordCommitted (noteFor (b, "b at -14", -14.0f, 20)).wasOk());
            juce::Thread::sleep (5);
            EXPECT_TRUE (dying.recordCommitted (noteFor (a, "a at -14", -14.0f, 30)).wasOk());
            EXPECT_EQ (dying.getData().entries.size(), c.entriesBefore) << "recording changes nothing in memory";
        }
        EXPECT_EQ (cacheFile.exists(), c.withCacheFile);

        // The first note of a.wav names a file that a.wav no longer is.
        pwtest::LogCapture log;
        CacheManager next (cacheFile, -14.0f, CacheStorageType::Yaml);
        EXPECT_TRUE (log.contains ("Took 2 committed file(s) from the cache journal ")) << log.lines.joinIntoString ("\n");
        EXPECT_TRUE (log.contains ("Left out 1 note(s) of the cache journal ")) << log.lines.joinIntoString ("\n");

        const auto& entries = next.getData().entries;
        ASSERT_EQ (entries.size(), c.entriesBefore == 2 ? 3u : 2u);
        EXPECT_EQ (entries[entries.size() - 2].filePath, b.getFullPathName().toStdString());
        EXPECT_EQ (entries.back().filePath, a.getFullPathName().toStdString());
        EXPECT_EQ (entries.back().lastModified, 30);
        EXPECT_EQ (entries.back().levels.loudnessLufs, -14.0f);

        // A manager that is made and dropped without saving (a cancelled run) keeps the journal.
        { CacheManager cancelled (cacheFile, -14.0f, CacheStorageType::Yaml); }
        EXPECT_TRUE (CacheJournal (cacheFile).getFile().existsAsFile());

        EXPECT_TRUE (next.save().wasOk());
        EXPECT_FALSE (CacheJournal (cacheFile).getFile().exists());
        // The saved entries know the files that were written, as the notes did.
        const auto saved = CacheManager (cacheFile, -14.0f, CacheStorageType::Yaml).getData().entries;
        ASSERT_EQ (saved.size(), entries.size());
        EXPECT_EQ (saved.back().written, FileIdentity::of (a));
        EXPECT_EQ (saved[saved.size() - 2].written, FileIdentity::of (b));

        CacheManager after (cacheFile, -14.0f, CacheStorageType::Yaml);
        ASSERT_EQ (after.getData().entries.size(), entries.size());
        EXPECT_EQ (after.getData().entries.back().lastModified, 30);
    }
}

TEST (CacheManager, SaveThatFailsKeepsTheJournal)
{
    pwtest::TempDir dir;
    const auto cacheFile = dir.file (".pegelwerk_cache.yml");
    const auto track = dir.file ("a.wav");

    CacheManager manager (cacheFile, -14.0f, CacheStorageType::Yaml);
    const auto note = noteFor (track, "levelled", -14.0f, 1);
    EXPECT_TRUE (manager.recordCommitted (note).wasOk());
    manager.update (note);

    // A folder where the cache file should be: the new file cannot replace it, and says why.
    ASSERT_TRUE (cacheFile.createDirectory());
    pwtest::LogCapture log;
    const auto saved = manager.save();
    EXPECT_TRUE (saved.failed());
    EXPECT_EQ (saved.getErrorMessage(), juce::String (std::strerror (EISDIR)));
    EXPECT_TRUE (log.contains ("Failed to write file: " + cacheFile.getFullPathName())) << log.lines.joinIntoString ("\n");
    EXPECT_TRUE (CacheJournal (cacheFile).getFile().existsAsFile());

    ASSERT_TRUE (cacheFile.deleteRecursively());
    CacheManager next (cacheFile, -14.0f, CacheStorageType::Yaml);
    ASSERT_EQ (next.getData().entries.size(), 1u);
    EXPECT_EQ (next.getData().entries[0].filePath, track.getFullPathName().toStdString());
}

TEST (CacheManager, AFileNotedBeforeAWriteThatFailedKeepsItsEarlierEntry)
{
    pwtest::TempDir dir;
    const auto cacheFile = dir.file (".pegelwerk_cache.yml");
    const auto a = dir.file ("a.wav"), fresh = dir.file ("new.wav");
    ASSERT_TRUE (a.replaceWithText ("a at -14"));
    ASSERT_TRUE (fresh.replaceWithText ("new original"));
    const auto aTime = a.getLastModificationTime().toMilliseconds();
    ASSERT_TRUE (cacheFile.replaceWithText ("processed_files:\n  - file_path: " + a.getFullPathName() + "\n    last_modified: "
                                            + juce::String (aTime) + "\n    levels: {lufs: -14, peak: -1}\ntarget_loudness: -14\n"));

    // a.wav (in the cache at -14) is levelled to -16 and noted right before its rename, which
    // fails; so does new.wav's, which the cache never held. The run then dies before it saves.
    {
        const auto noteOfWorkingCopy = [&] (const juce::File& destination, const juce::String& workingCopy, int64_t time)
        {
            auto note = noteFor (dir.file (workingCopy), destination.getFileName() + " at -16", -16.0f, time);
            note.filePath = destination.getFullPathName().toStdString();
            return note;
        };

        CacheManager dying (cacheFile, -16.0f, CacheStorageType::Yaml);
        EXPECT_TRUE (dying.recordCommitted (noteOfWorkingCopy (a, "1_a.wav", 50)).wasOk());
        EXPECT_TRUE (dying.recordCommitted (noteOfWorkingCopy (fresh, "2_new.wav", 60)).wasOk());
    }

    // The next run still finds a.wav at -14 with its own time, and nothing for new.wav.
    CacheManager next (cacheFile, -14.0f, CacheStorageType::Yaml);
    const auto& entries = next.getData().entries;
    ASSERT_EQ (entries.size(), 1u);
    EXPECT_EQ (entries[0].lastModified, aTime);
    EXPECT_EQ (entries[0].levels.loudnessLufs, -14.0f);
    EXPECT_TRUE (next.isCached (makeEntry (a.getFullPathName(), 0.0f, aTime)));
}

// A note is written right before its file is renamed onto the destination. A run killed in
// between leaves a note whose destination is still the file it was: above all an untouched
// original, which may have been copied into the folder in the very second of its working copy
// (and, levelled with plain gain, a WAV keeps its size). Such a note, and one of the older form
// that names no written file at all, must never make that original pass for levelled.
TEST (CacheManager, NoteMatchesOnlyTheFileItsOwnMoveProduced)
{
    struct Case { const char* name; bool moved; bool olderForm; bool taken; };
    const Case cases[] = {
        { "the move came",                            true,  false, true },
        { "killed before the move: the original",     false, false, false },
        { "older form of note, file moved",           true,  true,  false },
        { "older form of note, untouched original",   false, true,  false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        pwtest::TempDir dir;
        const auto cacheFile = dir.file (".pegelwerk_cache.yml");
        const auto track = dir.file ("Music/a.wav");
        const auto workingCopy = dir.file ("processing/1_a.wav");
        ASSERT_TRUE (track.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (workingCopy.getParentDirectory().createDirectory().wasOk());

        // The original arrives and its levelled working copy is made within the same second, the
        // worst case: to the nanosecond (within one tick of the clock that stamps file times).
        ASSERT_TRUE (track.replaceWithText ("original"));
        ASSERT_TRUE (workingCopy.replaceWithText ("levelled"));
        struct stat copyInfo {};
        ASSERT_EQ (::stat (workingCopy.getFullPathName().toRawUTF8(), &copyInfo), 0);
        const struct timespec times[2] = { copyInfo.st_atim, copyInfo.st_mtim };
        ASSERT_EQ (::utimensat (AT_FDCWD, track.getFullPathName().toRawUTF8(), times, 0), 0);
        const auto copyTime = workingCopy.getLastModificationTime().toMilliseconds();

        {
            CacheManager dying (cacheFile, -16.0f, CacheStorageType::Yaml);
            auto note = makeEntry (track.getFullPathName(), -16.0f, copyTime);
            if (! c.olderForm)
                note.written = FileIdentity::of (workingCopy);
            ASSERT_TRUE (dying.recordCommitted (note).wasOk());
        }

        if (c.moved)
        {
            ASSERT_EQ (::rename (workingCopy.getFullPathName().toRawUTF8(), track.getFullPathName().toRawUTF8()), 0);
        }

        // The next run looks the track up as it is on the disk now.
        CacheManager next (cacheFile, -16.0f, CacheStorageType::Yaml);
        auto key = makeEntry (track.getFullPathName(), 0.0f, track.getLastModificationTime().toMilliseconds());
        EXPECT_EQ (next.isCached (key), c.taken);
        EXPECT_EQ (next.getData().entries.size(), c.taken ? 1u : 0u);
    }
}
