// The journal of committed files that the cache does not hold yet: what a run appends survives
// a kill (also one in the middle of a line), the next cache load takes it in, and a save that
// stored it deletes it, while a save that failed keeps it.

#include "engine/cache/CacheManager.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

void expectSameEntry (const CacheEntry& a, const CacheEntry& b)
{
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
    };

    for (const auto& entry : entries)
        ASSERT_TRUE (journal.append (entry));

    EXPECT_EQ (juce::StringArray::fromLines (journal.getFile().loadFileAsString().trimEnd()).size(), 4);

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
    struct Case { const char* name; const char* cacheText; size_t entriesBefore; };
    const Case cases[] = {
        { "with a cache file", "processed_files:\n  - file_path: /music/old.wav\n    last_modified: 1\n"
                               "    levels: {lufs: -14, peak: -1}\n  - file_path: /music/a.wav\n    last_modified: 1\n"
                               "    levels: {lufs: -20, peak: -3}\ntarget_loudness: -14\n", 2 },
        { "without a cache file (the first run died)", nullptr, 0 },
        { "with a cache file that cannot be read", "processed_files: [\n", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        pwtest::TempDir dir;
        const auto cacheFile = dir.file (".pegelwerk_cache.yml");
        if (c.cacheText != nullptr)
        {
            ASSERT_TRUE (cacheFile.replaceWithText (c.cacheText));
        }

        // What the run committed before it died; a.wav twice, the later entry wins.
        {
            CacheManager dying (cacheFile, -14.0f, CacheStorageType::Yaml);
            dying.recordCommitted (makeEntry ("/music/a.wav", -12.0f, 10));
            dying.recordCommitted (makeEntry ("/music/b.wav", -14.0f, 20));
            dying.recordCommitted (makeEntry ("/music/a.wav", -14.0f, 30));
            EXPECT_EQ (dying.getData().entries.size(), c.entriesBefore) << "recording changes nothing in memory";
        }
        EXPECT_EQ (cacheFile.exists(), c.cacheText != nullptr);

        pwtest::LogCapture log;
        CacheManager next (cacheFile, -14.0f, CacheStorageType::Yaml);
        EXPECT_TRUE (log.contains ("Took 3 committed file(s) from the cache journal ")) << log.lines.joinIntoString ("\n");

        const auto& entries = next.getData().entries;
        ASSERT_EQ (entries.size(), c.entriesBefore == 2 ? 3u : 2u);
        EXPECT_EQ (entries[entries.size() - 2].filePath, "/music/b.wav");
        EXPECT_EQ (entries.back().filePath, "/music/a.wav");
        EXPECT_EQ (entries.back().lastModified, 30);
        EXPECT_EQ (entries.back().levels.loudnessLufs, -14.0f);

        // A manager that is made and dropped without saving (a cancelled run) keeps the journal.
        { CacheManager cancelled (cacheFile, -14.0f, CacheStorageType::Yaml); }
        EXPECT_TRUE (CacheJournal (cacheFile).getFile().existsAsFile());

        next.save();
        EXPECT_FALSE (CacheJournal (cacheFile).getFile().exists());

        CacheManager after (cacheFile, -14.0f, CacheStorageType::Yaml);
        ASSERT_EQ (after.getData().entries.size(), entries.size());
        EXPECT_EQ (after.getData().entries.back().lastModified, 30);
    }
}

TEST (CacheManager, SaveThatFailsKeepsTheJournal)
{
    pwtest::TempDir dir;
    const auto cacheFile = dir.file (".pegelwerk_cache.yml");

    CacheManager manager (cacheFile, -14.0f, CacheStorageType::Yaml);
    manager.recordCommitted (makeEntry ("/music/a.wav", -14.0f));
    manager.update (makeEntry ("/music/a.wav", -14.0f));

    // A folder where the cache file should be: the new file cannot replace it.
    ASSERT_TRUE (cacheFile.createDirectory());
    pwtest::LogCapture log;
    manager.save();
    EXPECT_TRUE (log.contains ("Failed to write file: " + cacheFile.getFullPathName())) << log.lines.joinIntoString ("\n");
    EXPECT_TRUE (CacheJournal (cacheFile).getFile().existsAsFile());

    ASSERT_TRUE (cacheFile.deleteRecursively());
    CacheManager next (cacheFile, -14.0f, CacheStorageType::Yaml);
    ASSERT_EQ (next.getData().entries.size(), 1u);
    EXPECT_EQ (next.getData().entries[0].filePath, "/music/a.wav");
}

TEST (CacheManager, AFileNotedBeforeAWriteThatFailedKeepsItsEarlierEntry)
{
    pwtest::TempDir dir;
    const auto cacheFile = dir.file (".pegelwerk_cache.yml");
    ASSERT_TRUE (cacheFile.replaceWithText ("processed_files:\n  - file_path: /music/a.wav\n    last_modified: 1\n"
                                            "    levels: {lufs: -14, peak: -1}\ntarget_loudness: -14\n"));

    // a.wav (in the cache at -14) is levelled to -16 and noted before its move, which fails; so
    // does new.wav's, which the cache never held. The run then dies before it saves.
    {
        CacheManager dying (cacheFile, -16.0f, CacheStorageType::Yaml);
        dying.recordCommitted (makeEntry ("/music/a.wav", -16.0f, 50));
        dying.recordNotCommitted ("/music/a.wav");
        dying.recordCommitted (makeEntry ("/music/new.wav", -16.0f, 60));
        dying.recordNotCommitted ("/music/new.wav");
    }

    // The next run still finds a.wav at -14 with its own time; new.wav's note names a time the
    // file does not have, so it finds nothing for it.
    CacheManager next (cacheFile, -14.0f, CacheStorageType::Yaml);
    const auto& entries = next.getData().entries;
    const auto a = std::find_if (entries.begin(), entries.end(), [] (const CacheEntry& e) { return e.filePath == "/music/a.wav"; });
    ASSERT_NE (a, entries.end());
    EXPECT_EQ (a->lastModified, 1);
    EXPECT_EQ (a->levels.loudnessLufs, -14.0f);
    EXPECT_EQ (next.getMetrics (makeEntry ("/music/a.wav", 0.0f, 1)).loudnessLufs, -14.0f);
}
