/*
 * Tests the cache manager that decides whether a destination file can skip processing. A manager
 * is built over a YAML cache file and the job's target loudness, and `update` adds entries.
 * `validate` and `isCached` then look entries up by path and modification time, check the file on
 * disk, and compare the stored loudness with the job's target. The helpers give entries and keys
 * one shared default time, so each case changes only the thing it tests. Besides the hit or miss,
 * many cases check the exact log line through `LogCapture`, since the wording tells which check
 * refused the entry.
 */
#include "engine/cache/CacheManager.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <limits>

using namespace sysctl;

namespace
{
// Modification time in milliseconds shared by `makeEntry` and `keyFor`, so an entry and a key
// built with the defaults always agree on time and only the path decides.
const int64_t sourceTime = 1700000000000;

// Peak -1.5 and gain reduction 0.75 are fixed so hits can be checked for those exact values, for
// example in the `GetMetrics` test.
CacheEntry makeEntry (const juce::File& destination, float lufs, int64_t time = sourceTime)
{
    CacheEntry entry;
    entry.filePath = destination.getFullPathName().toStdString();
    entry.lastModified = time;
    entry.levels.loudnessLufs = lufs;
    entry.levels.peakDb = -1.5f;
    entry.levels.loudestWindowStart = 0;
    entry.limiterGainReductionDb = 0.75f;
    return entry;
}

// The key uses the same full-path string as `makeEntry`, so paths match exactly and only the time
// offset can differ.
CacheKey keyFor (const juce::File& destination, int64_t time = sourceTime)
{
    return { destination.getFullPathName().toStdString(), time };
}

/** A manager with no cache file yet, at the given target. */
std::unique_ptr<CacheManager> freshManager (const pwtest::TempDir& dir, float target)
{
    // The cache file is named but not created, so the manager starts with no entries and logs
    // nothing (see `MissingCacheFileIsSilentlyEmpty`).
    return std::make_unique<CacheManager> (dir.file (".pegelwerk_cache.yml"), target, CacheStorageType::Yaml);
}
} // namespace

//==============================================================================
TEST (CacheManager, LoudnessToleranceDependsOnMp3InThePath)
{
    pwtest::TempDir dir;

    // `hit` is the expected `validate` result for an entry stored with `storedLufs` against a job
    // target of -12.
    struct Case { const char* relativePath; float storedLufs; bool hit; };
    const Case cases[] = {
        { "a/song.wav",       -12.0f,  true  },
        { "a/song.wav",       -12.05f, true  },   // within 0.1 dB
        { "a/song.wav",       -12.5f,  false },
        { "a/song.wav",       -11.0f,  false },   // another whole-number target
        { "a/song.mp3",       -12.5f,  true  },   // within 0.9 dB
        { "a/song.mp3",       -12.95f, false },
        { "a/song.MP3",       -12.5f,  false },   // upper case does not count as MP3
        { "a/live.mp3s/x.wav", -12.5f, true  },   // ".mp3" anywhere in the path counts
    };

    // Each case gets a new manager, so entries from earlier cases cannot answer for later ones.
    for (const auto& c : cases)
    {
        const auto destination = dir.file (c.relativePath);
        ASSERT_TRUE (destination.create().wasOk());

        // Worked tolerances at target -12: a wav stored at -12.05 is 0.05 off, inside 0.1, so it
        // hits. An mp3 at -12.5 is 0.5 off, inside 0.9, so it hits. At -12.95 it is 0.95 off and
        // misses. `.MP3` gets the wav tolerance, so -12.5 misses.
        auto manager = freshManager (dir, -12.0f);
        manager->update (makeEntry (destination, c.storedLufs));

        pwtest::LogCapture log;
        CacheEntry found;
        // Streaming the path and loudness names the failing case, since one test runs every row.
        EXPECT_EQ (manager->validate (keyFor (destination), found), c.hit) << c.relativePath << " " << c.storedLufs;

        if (c.hit)
        {
            EXPECT_TRUE (log.contains ("Found file " + destination.getFullPathName() + " in cache and on disk, skipping processing"));
            EXPECT_EQ (found.levels.loudnessLufs, c.storedLufs);
            EXPECT_EQ (found.limiterGainReductionDb, 0.75f);
        }
        else
        {
            // The miss message formats both values with `std::to_string`, six decimals: -12.5
            // appears as -12.500000, and the target as -12.000000.
            EXPECT_TRUE (log.contains ("Found file " + destination.getFullPathName() + " in cache, but loudness of "
                                       + juce::String (std::to_string (c.storedLufs))
                                       + "dB doesn't match target of -12.000000dB. Cache entry invalid."))
                << log.lines.joinIntoString ("\n");
        }
    }
}

TEST (CacheManager, KeyMatchesOnlySamePathWithinOneSecond)
{
    // Two keys match when their paths are byte-equal and their times differ by less than 1000 ms:
    // 999 either way matches, 1000 does not.
    struct Case { const char* path; int64_t time; bool match; };
    const Case cases[] = {
        { "/m/a.wav", sourceTime,        true  },
        { "/m/a.wav", sourceTime + 999,  true  },
        { "/m/a.wav", sourceTime - 999,  true  },
        { "/m/a.wav", sourceTime + 1000, false },
        { "/m/a.wav", sourceTime - 1000, false },
        { "/m/A.wav", sourceTime,        false },   // paths compare case-sensitively
        { "/m/a.wav ", sourceTime,       false },
    };

    // The fixed key uses `sourceTime` and each case varies one field from it.
    for (const auto& c : cases)
        EXPECT_EQ (keysMatch ({ "/m/a.wav", sourceTime }, { c.path, c.time }), c.match) << c.path << " " << c.time;

    // Times at opposite ends of the range are far apart, not "close" through overflow.
    EXPECT_FALSE (keysMatch ({ "/m/a.wav", std::numeric_limits<int64_t>::min() },
                             { "/m/a.wav", std::numeric_limits<int64_t>::max() }));
}

// `validate` uses the same one-second window as `keysMatch`, and a miss on time alone is not
// logged.
TEST (CacheManager, TimeWindowThroughValidate)
{
    pwtest::TempDir dir;
    const auto destination = dir.file ("song.wav");
    ASSERT_TRUE (destination.create().wasOk());

    auto manager = freshManager (dir, -14.0f);
    manager->update (makeEntry (destination, -14.0f));

    pwtest::LogCapture log;
    CacheEntry found;
    EXPECT_TRUE (manager->validate (keyFor (destination, sourceTime + 999), found));
    // Clearing the log makes the check below see only the second `validate`.
    log.lines.clear();

    // A source touched since: no entry matches and the cache says nothing.
    EXPECT_FALSE (manager->validate (keyFor (destination, sourceTime + 1000), found));
    // Silence marks "no entry matches the key", unlike the missing-file and loudness misses, which
    // log why.
    EXPECT_TRUE (log.lines.isEmpty());
}

// An entry that knows the file it was written as stands for that file alone: the same path and
// a time within the second are not enough, since an untouched original copied back at once has
// both. Entries of older cache files, which do not know it, keep the one-second rule.
TEST (CacheManager, EntryThatKnowsItsWrittenFileMatchesOnlyItsSizeAndNanosecondTime)
{
    pwtest::TempDir dir;
    const auto destination = dir.file ("song.wav");
    ASSERT_TRUE (destination.replaceWithText ("levelled audio"));

    // Only the modification time is set, with the access time left by `UTIME_OMIT`. The
    // nanoseconds are split into seconds and remainder: 1700000000250000000 becomes 1700000000 s
    // and 250000000 ns.
    const auto setTime = [&] (int64_t ns)
    {
        const struct timespec times[2] = { { 0, UTIME_OMIT }, { (time_t) (ns / 1000000000), (long) (ns % 1000000000) } };
        ASSERT_EQ (::utimensat (AT_FDCWD, destination.getFullPathName().toRawUTF8(), times, 0), 0);
    };

    // A quarter into a second: the keys (juce::File's times, in whole seconds here) of the cases
    // half a second later are the same, those a second later are not.
    setTime (1700000000250000000);
    // The identity of the file as written, captured before any case changes it. The cases show
    // that both its size and its nanosecond time must still agree.
    const auto written = FileIdentity::of (destination);
    // Key time of the written file in milliseconds. Every entry is saved with it, so the later key
    // differs only through the case's change.
    const auto ms = destination.getLastModificationTime().toMilliseconds();

    // `knowsItsFile` decides whether the entry carries `written`. `hit` is the expected `isCached`
    // result after a save and reload.
    struct Case { const char* name; std::function<void()> change; bool knowsItsFile, hit; };
    const Case cases[] = {
        { "the written file itself", [] {}, true, true },
        { "its bytes replaced, time kept to the nanosecond",
          [&] { destination.replaceWithText ("other, longer audio"); setTime (written.modifiedNs); }, true, false },
        { "the same size, a time one microsecond off (the same millisecond)",
          [&] { destination.replaceWithText ("levelled AUDIO"); setTime (written.modifiedNs + 1000); }, true, false },
        { "an older entry: the same size, a time half a second off",
          [&] { destination.replaceWithText ("original audio"); setTime (written.modifiedNs + 500000000); }, false, true },
        { "an older entry: a time a second off",
          [&] { setTime (written.modifiedNs + 1000000000); }, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Restoring the original bytes and time before each change keeps the cases independent of
        // one another.
        destination.replaceWithText ("levelled audio");
        setTime (written.modifiedNs);
        c.change();

        // Through the cache file, as a later run finds it.
        const auto cacheFile = dir.file ("cache.yml");
        // Deleting the file means the manager below loads nothing, so only this case's entry is
        // saved.
        cacheFile.deleteFile();
        {
            // The inner scope ends the saving manager before a second manager reads the file.
            CacheManager saving (cacheFile, -14.0f, CacheStorageType::Yaml);
            auto entry = makeEntry (destination, -14.0f, ms);
            if (c.knowsItsFile)
                entry.written = written;
            saving.update (entry);
            ASSERT_TRUE (saving.save().wasOk());
        }

        CacheManager loaded (cacheFile, -14.0f, CacheStorageType::Yaml);
        ASSERT_EQ (loaded.getData().entries.size(), 1u);
        // `written` must survive the YAML round trip, and an unknown identity must stay unknown.
        EXPECT_EQ (loaded.getData().entries[0].written.isKnown(), c.knowsItsFile);
        // The key is taken from the file's current time on disk, as a later run would compute it.
        EXPECT_EQ (loaded.isCached (keyFor (destination, destination.getLastModificationTime().toMilliseconds())), c.hit);
    }
}

// Here the key matches the entry, so the miss comes from the disk check and is logged.
TEST (CacheManager, MissingDestinationIsNoHit)
{
    pwtest::TempDir dir;
    const auto destination = dir.file ("gone.wav");

    auto manager = freshManager (dir, -14.0f);
    manager->update (makeEntry (destination, -14.0f));

    pwtest::LogCapture log;
    CacheEntry found;
    EXPECT_FALSE (manager->validate (keyFor (destination), found));
    EXPECT_TRUE (log.contains ("Found file " + destination.getFullPathName()
                               + " in cache, but file is missing on disk. Cache entry invalid."));

    // A folder where the file was does not count either.
    ASSERT_TRUE (destination.createDirectory().wasOk());
    // The path exists now, but as a directory, and that still counts as no hit.
    EXPECT_FALSE (manager->isCached (keyFor (destination)));
}

TEST (CacheManager, EntryWithoutLevelsNeverMatches)
{
    pwtest::TempDir dir;
    const auto destination = dir.file ("song.wav");
    ASSERT_TRUE (destination.create().wasOk());

    const auto cacheFile = dir.file (".pegelwerk_cache.yml");
    // The entry has only `limiter_gain_reduction_db` under `levels`, with no loudness or peak.
    ASSERT_TRUE (cacheFile.replaceWithText ("processed_files:\n"
                                            "  - file_path: " + destination.getFullPathName() + "\n"
                                            "    last_modified: " + juce::String (sourceTime) + "\n"
                                            "    levels:\n"
                                            "      limiter_gain_reduction_db: 1.5\n"
                                            "target_loudness: 0\n"));

    // Whatever the target, including the 0 that uninitialised levels would most likely hold.
    for (const float target : { 0.0f, -14.0f, -23.0f })
    {
        CacheManager manager (cacheFile, target, CacheStorageType::Yaml);
        ASSERT_EQ (manager.getData().entries.size(), 1u);
        // Absent levels load as NaN rather than 0. The loop checks that no target, 0 included,
        // makes such an entry a hit.
        EXPECT_TRUE (std::isnan (manager.getData().entries[0].levels.loudnessLufs));
        EXPECT_TRUE (std::isnan (manager.getData().entries[0].levels.peakDb));
        EXPECT_FALSE (manager.isCached (keyFor (destination))) << target;
    }
}

// An unreadable cache file leaves the job only the entries that stand whole in its text.
TEST (CacheManager, UnreadableCacheFileGivesOnlyItsWholeEntries)
{
    // `carried` lists the paths expected to survive the failed read, and defaults to none.
    struct Case { const char* name; const char* text; const char* logged; std::vector<std::string> carried = {}; };
    // Only the second case has an entry standing whole in the text: the first item lacks
    // `file_path` and is dropped, while /b.wav is kept. A parse error logs the "Error reading"
    // prefix, and a missing or non-sequence list logs the invalid-format message.
    const Case cases[] = {
        { "malformed YAML", "processed_files: [\n  - {file_path: /a.wav\n", "Error reading cache file: " },
        { "entry without file_path",
          "processed_files:\n  - last_modified: 1\n    levels: {lufs: -14, peak: -1}\n"
          "  - file_path: /b.wav\n    last_modified: 2\ntarget_loudness: -14\n",
          "Error reading cache file: ", { "/b.wav" } },
        { "last_modified not a number",
          "processed_files:\n  - file_path: /a.wav\n    last_modified: yesterday\ntarget_loudness: -14\n",
          "Error reading cache file: " },
        { "target_loudness missing", "processed_files:\n  - file_path: /a.wav\n    last_modified: 1\n",
          "Error reading cache file: " },   // (the file may end inside its last entry)
        { "processed_files missing", "target_loudness: -14\n",
          "Cache file has invalid format: missing or invalid processed_files section" },
        { "processed_files not a sequence", "processed_files: 3\ntarget_loudness: -14\n",
          "Cache file has invalid format: missing or invalid processed_files section" },
        { "empty file", "", "Cache file has invalid format: missing or invalid processed_files section" },
    };

    for (const auto& c : cases)
    {
        pwtest::TempDir dir;
        const auto cacheFile = dir.file (".pegelwerk_cache.yml");
        ASSERT_TRUE (cacheFile.replaceWithText (c.text));

        pwtest::LogCapture log;
        CacheManager manager (cacheFile, -14.0f, CacheStorageType::Yaml);
        std::vector<std::string> carried;
        for (const auto& entry : manager.getData().entries)
            carried.push_back (entry.filePath);
        EXPECT_EQ (carried, c.carried) << c.name;
        // The carried-over count must equal the number of entries kept.
        EXPECT_EQ (manager.getCarriedOverCount(), (int) c.carried.size()) << c.name;
        EXPECT_TRUE (log.contains (c.logged)) << c.name << "\n" << log.lines.joinIntoString ("\n");
    }
}

TEST (CacheManager, MissingCacheFileIsSilentlyEmpty)
{
    pwtest::TempDir dir;
    pwtest::LogCapture log;
    // Even the folder is missing, yet the manager starts empty at the job's target and logs
    // nothing.
    CacheManager manager (dir.file ("none/.pegelwerk_cache.yml"), -16.0f, CacheStorageType::Yaml);
    EXPECT_TRUE (manager.getData().entries.empty());
    EXPECT_EQ (manager.getData().targetLoudness, -16.0f);
    EXPECT_TRUE (log.lines.isEmpty());
}

TEST (CacheManager, UpdateReplacesByPathAndSaveStampsTheJobTarget)
{
    pwtest::TempDir dir;
    const auto cacheFile = dir.file (".pegelwerk_cache.yml");
    const auto a = dir.file ("a.wav"), b = dir.file ("b.wav");
    ASSERT_TRUE (a.create().wasOk() && b.create().wasOk());

    {
        CacheManager manager (cacheFile, -14.0f, CacheStorageType::Yaml);
        manager.update (makeEntry (a, -14.0f));
        manager.update (makeEntry (b, -14.0f));
        // `update` matches by path: a's old entry is removed and the new one appended, so the
        // order becomes b, a.
        manager.update (makeEntry (a, -14.0f, sourceTime + 5000));   // same path, another time: replaces, goes last
        manager.save();
    }

    pwtest::LogCapture log;
    // Reloaded with a different job target. The loaded data keeps the file's -14, while lookups
    // use -9.
    CacheManager reloaded (cacheFile, -9.0f, CacheStorageType::Yaml);
    // The load message names only the cache file's name, not its full path.
    EXPECT_TRUE (log.contains ("Loaded Cache from: .pegelwerk_cache.yml"));
    const auto& entries = reloaded.getData().entries;
    ASSERT_EQ (entries.size(), 2u);
    EXPECT_EQ (entries[0].filePath, b.getFullPathName().toStdString());
    EXPECT_EQ (entries[1].filePath, a.getFullPathName().toStdString());
    EXPECT_EQ (entries[1].lastModified, sourceTime + 5000);
    EXPECT_EQ (reloaded.getData().targetLoudness, -14.0f);

    // The stored target is not what the tolerance test looks at: the job's target is.
    EXPECT_FALSE (reloaded.isCached (keyFor (b)));

    // Saving stamps the job's target, so the file now says -9.
    reloaded.save();
    EXPECT_TRUE (cacheFile.loadFileAsString().contains ("target_loudness: -9"));
}

TEST (CacheManager, GetMetrics)
{
    pwtest::TempDir dir;
    const auto a = dir.file ("a.wav");
    auto manager = freshManager (dir, -14.0f);
    manager->update (makeEntry (a, -14.0f));

    // A key 10 ms off is within the second, so `getMetrics` returns the stored peak.
    EXPECT_EQ (manager->getMetrics (keyFor (a, sourceTime + 10)).peakDb, -1.5f);

    try
    {
        // An unknown path throws `std::runtime_error` naming the full path. Reaching `FAIL` means
        // nothing was thrown.
        manager->getMetrics (keyFor (dir.file ("b.wav")));
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ (std::string (e.what()),
                   "Attempted to get cached metrics for file not in cache: " + dir.file ("b.wav").getFullPathName().toStdString());
    }
}
