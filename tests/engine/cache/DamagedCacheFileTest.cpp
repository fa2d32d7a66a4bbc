/*
  ==============================================================================

   DamagedCacheFileTest.cpp
   A cache file that cannot be read: the entries that stand whole in its text
   are carried over (never one that was cut or spoiled), and the file itself is
   moved aside before the first save, never replaced; a run that does not save
   leaves it as it was.

  ==============================================================================
*/

#include "engine/cache/CacheManager.h"
#include "engine/cache/DamagedCacheFile.h"
#include "engine/cache/YamlCacheStorage.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace sysctl;

namespace
{

/** Entries as the program writes them, for destinations /music/<i> - <name>.wav. */
std::vector<CacheEntry> sampleEntries (int count)
{
    std::vector<CacheEntry> entries;
    for (int i = 0; i < count; ++i)
    {
        CacheEntry entry;
        entry.filePath = "/music/" + std::to_string (i) + " - Caf\xc3\xa9: \"live\" #" + std::to_string (i) + ".wav";
        entry.lastModified = 1700000000000 + 1234567 * (int64_t) i;
        entry.levels.loudnessLufs = -14.0f;
        entry.levels.peakDb = -1.0f - 0.1f * (float) i;
        entry.limiterGainReductionDb = 0.25f * (float) i;
        entries.push_back (entry);
    }
    return entries;
}

/** The text of a cache file holding the entries, as a save writes it. */
std::string cacheText (const std::vector<CacheEntry>& entries)
{
    pwtest::TempDir dir;
    const auto file = dir.file (".pegelwerk_cache.yml");
    CacheData data;
    data.entries = entries;
    data.targetLoudness = -14.0f;
    EXPECT_TRUE (YamlCacheStorage (file).save (data));
    return file.loadFileAsString().toStdString();
}

bool sameEntry (const CacheEntry& a, const CacheEntry& b)
{
    return a.filePath == b.filePath && a.lastModified == b.lastModified && a.levels.loudnessLufs == b.levels.loudnessLufs
        && a.levels.peakDb == b.levels.peakDb && a.limiterGainReductionDb == b.limiterGainReductionDb;
}

std::vector<CacheEntry> readText (const std::string& text)
{
    pwtest::TempDir dir;
    const auto file = dir.file (".pegelwerk_cache.yml");
    EXPECT_TRUE (file.replaceWithData (text.data(), text.size()));
    return readWholeCacheEntries (file);
}

} // namespace

//==============================================================================
// Cut at every byte: what is carried over is always the leading entries exactly as written,
// every entry whose next one has begun is among them, and nothing is made up of a cut one.
TEST (DamagedCacheFile, AFileCutAnywhereGivesOnlyTheEntriesBeforeTheCut)
{
    const auto entries = sampleEntries (6);
    const auto text = cacheText (entries);

    // Where each item begins ("  - file_path: ..."), and where the document's last key begins.
    std::vector<size_t> itemStarts;
    for (size_t at = text.find ("- file_path"); at != std::string::npos; at = text.find ("- file_path", at + 1))
        itemStarts.push_back (at);
    ASSERT_EQ (itemStarts.size(), entries.size());
    itemStarts.push_back (text.find ("target_loudness"));

    for (size_t length = 0; length <= text.size(); ++length)
    {
        const auto carried = readText (text.substr (0, length));
        SCOPED_TRACE ("cut at " + std::to_string (length) + ": ..." + text.substr (length > 40 ? length - 40 : 0, 40));

        // Entry i is known to be whole once its successor's "- " (or the last key) is in the
        // text; its "-" alone may already do.
        const auto countBefore = [&] (size_t extra)
        {
            size_t count = 0;
            while (count < entries.size() && itemStarts[count + 1] + extra <= length)
                ++count;
            return count;
        };

        ASSERT_GE (carried.size(), countBefore (2));
        ASSERT_LE (carried.size(), countBefore (1));
        for (size_t i = 0; i < carried.size(); ++i)
            ASSERT_TRUE (sameEntry (carried[i], entries[i])) << "entry " << i;
    }
}

TEST (DamagedCacheFile, SpoiledEntriesAreLeftOutAndTheOthersKept)
{
    struct Case { const char* name; std::string text; std::vector<std::string> paths; };
    const std::vector<Case> cases = {
        { "an entry without last_modified",
          "processed_files:\n  - file_path: /a.wav\n    last_modified: 1\n  - file_path: /b.wav\n"
          "  - file_path: /c.wav\n    last_modified: 3\n    levels:\n      lufs: -14\ntarget_loudness: -14\n",
          { "/a.wav", "/c.wav" } },
        { "a value that does not convert", 
          "processed_files:\n  - file_path: /a.wav\n    last_modified: yesterday\n  - file_path: /b.wav\n    last_modified: 2\n"
          "target_loudness: -14\n", { "/b.wav" } },
        { "stray text inside an entry",
          "processed_files:\n  - file_path: /a.wav\n    last_modified: 1\n  - file_path: /b.wav\n    last_modified: 2\n  ]]: {\n"
          "  - file_path: /c.wav\n    last_modified: 3\n", { "/a.wav" } },
        { "stray text at the margin ends the list",
          "processed_files:\n  - file_path: /a.wav\n    last_modified: 1\n@@@ garbage\n  - file_path: /b.wav\n    last_modified: 2\n"
          "target_loudness: -14\n", { "/a.wav" } },
        { "lines ending in CR LF",
          "processed_files:\r\n  - file_path: /a.wav\r\n    last_modified: 1\r\n  - file_path: /b.wav\r\n", { "/a.wav" } },
        { "items at the margin", "processed_files:\n- file_path: /a.wav\n  last_modified: 1\n- file_path: /b.wav\n  last_modified: 2\ntarget_loudness: -14\n",
          { "/a.wav", "/b.wav" } },
        { "an empty flow list", "processed_files: [\n", {} },
        { "no list at all", "target_loudness: -14\n", {} },
        { "nothing", "", {} },
    };

    for (const auto& c : cases)
    {
        std::vector<std::string> paths;
        for (const auto& entry : readText (c.text))
            paths.push_back (entry.filePath);
        EXPECT_EQ (paths, c.paths) << c.name;
    }

    EXPECT_TRUE (readWholeCacheEntries (juce::File ("/no/such/.pegelwerk_cache.yml")).empty());
}

TEST (DamagedCacheFile, CopyNamesCarryTheTimeAndNeverTakeAnExistingOne)
{
    pwtest::TempDir dir;
    const auto cacheFile = dir.file (".pegelwerk_cache.yml");
    const juce::Time when (2026, 11, 13, 9, 5, 7); // December 13th, local time

    const auto first = damagedCacheCopyFor (cacheFile, when);
    EXPECT_EQ (first.getFileName(), ".pegelwerk_cache.yml.damaged-2026-12-13_09-05-07");
    EXPECT_EQ (first.getParentDirectory(), dir.path());

    ASSERT_TRUE (first.replaceWithText ("taken"));
    EXPECT_EQ (damagedCacheCopyFor (cacheFile, when).getFileName(), ".pegelwerk_cache.yml.damaged-2026-12-13_09-05-07-2");

    // The move never replaces a file of that name.
    ASSERT_TRUE (cacheFile.replaceWithText ("damaged"));
    EXPECT_FALSE (moveDamagedCacheAside (cacheFile, first));
    EXPECT_EQ (cacheFile.loadFileAsString(), "damaged");
    EXPECT_EQ (first.loadFileAsString(), "taken");
}

//==============================================================================
// A cache cut in half: the run starts with the readable entries (a track among them is a hit);
// a run that does not save leaves the file as it was; the save first moves it aside, whole, and
// then writes the carried entries with the run's own.
TEST (CacheManager, ACacheFileCutShortIsMovedAsideAtTheSaveAndItsWholeEntriesCarriedOver)
{
    pwtest::TempDir dir;
    const auto cacheFile = dir.file (".pegelwerk_cache.yml");
    auto entries = sampleEntries (10);
    const auto levelled = dir.file ("levelled.wav");
    ASSERT_TRUE (levelled.replaceWithText ("x"));
    entries[0].filePath = levelled.getFullPathName().toStdString();

    const auto full = cacheText (entries);
    const auto cut = full.substr (0, full.size() / 2);
    ASSERT_TRUE (cacheFile.replaceWithData (cut.data(), cut.size()));

    pwtest::LogCapture log;
    {
        CacheManager cancelled (cacheFile, -14.0f, CacheStorageType::Yaml);
        const auto carried = (size_t) cancelled.getCarriedOverCount();
        EXPECT_GE (carried, 3u);
        EXPECT_LT (carried, 5u);
        ASSERT_EQ (cancelled.getData().entries.size(), carried);
        EXPECT_TRUE (cancelled.getLoadProblem().isNotEmpty());
        EXPECT_TRUE (cancelled.isCached ({ entries[0].filePath, entries[0].lastModified }));
        EXPECT_TRUE (cancelled.getDamagedCopy().getFileName().startsWith (".pegelwerk_cache.yml.damaged-20"));
        EXPECT_FALSE (cancelled.getDamagedCopy().exists());
    }
    EXPECT_TRUE (log.contains ("Error reading cache file: "));
    EXPECT_EQ (pwtest::readBytes (cacheFile), juce::MemoryBlock (cut.data(), cut.size())) << "a run without a save keeps the file as it was";

    CacheManager run (cacheFile, -14.0f, CacheStorageType::Yaml);
    const auto carried = (size_t) run.getCarriedOverCount();
    const auto copy = run.getDamagedCopy();
    auto fresh = sampleEntries (11).back();
    fresh.filePath = "/music/new.wav";
    run.update (fresh);
    ASSERT_TRUE (run.save().wasOk());

    EXPECT_EQ (pwtest::readBytes (copy), juce::MemoryBlock (cut.data(), cut.size())) << "the damaged file, whole, under its new name";
    const auto saved = YamlCacheStorage (cacheFile).load();
    ASSERT_EQ (saved.entries.size(), carried + 1);
    for (size_t i = 0; i < carried; ++i)
        EXPECT_TRUE (sameEntry (saved.entries[i], entries[i])) << i;
    EXPECT_EQ (saved.entries.back().filePath, "/music/new.wav");
    EXPECT_TRUE (log.contains ("Moved the cache file that could not be read to " + copy.getFullPathName()));

    // Read now, the file is left where it is by the next run and its save.
    CacheManager next (cacheFile, -14.0f, CacheStorageType::Yaml);
    EXPECT_TRUE (next.getLoadProblem().isEmpty());
    EXPECT_EQ (next.getDamagedCopy(), juce::File());
    ASSERT_TRUE (next.save().wasOk());
    EXPECT_EQ (dir.path().findChildFiles (juce::File::findFiles, false, ".pegelwerk_cache.yml.damaged-*").size(), 1);
}

// A folder in the cache file's place is no file to keep: nothing is moved, the save fails as before.
TEST (CacheManager, AFolderInTheCacheFilesPlaceIsNotMoved)
{
    pwtest::TempDir dir;
    const auto cacheFile = dir.file (".pegelwerk_cache.yml");
    ASSERT_TRUE (cacheFile.createDirectory().wasOk());

    CacheManager manager (cacheFile, -14.0f, CacheStorageType::Yaml);
    EXPECT_EQ (manager.getLoadProblem(), "it is a folder");
    EXPECT_EQ (manager.getDamagedCopy(), juce::File());
    EXPECT_EQ (manager.getCarriedOverCount(), 0);
    EXPECT_TRUE (manager.save().failed());
    EXPECT_TRUE (cacheFile.isDirectory());
}
