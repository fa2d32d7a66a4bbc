/*
 * Tests that YamlCacheStorage writes CacheData as YAML in a fixed layout and reads it back. Each
 * test builds entries with the entry helper and saves through one YamlCacheStorage. It then checks
 * the raw text, or loads the file with a fresh instance, so both writing and parsing are covered.
 * The failure tests check that a failed save logs a message, leaves the previous file as it was
 * and leaves no temporary files in the folder. sameFloat compares bit patterns, so a test can tell
 * -0.0 from 0.0 and still accept NaN.
 */
#include "engine/cache/YamlCacheStorage.h"

#include "tests/support/FileHelpers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sys/stat.h>

using namespace sysctl;

namespace
{
// Sets only the five fields the base layout writes; every other field keeps CacheEntry's default,
// so written levels exist only where a test sets them.
CacheEntry entry (const std::string& path, int64_t time, float lufs, float peak, float reduction)
{
    CacheEntry e;
    e.filePath = path;
    e.lastModified = time;
    e.levels.loudnessLufs = lufs;
    e.levels.peakDb = peak;
    e.limiterGainReductionDb = reduction;
    return e;
}

bool sameFloat (float a, float b)
{
    // memcmp makes -0.0f and 0.0f count as different, which the round trip of a -0.0f peak needs;
    // the isnan branch is required because NaN never equals itself, bitwise or with ==, when
    // payloads differ.
    return std::memcmp (&a, &b, sizeof (float)) == 0 || (std::isnan (a) && std::isnan (b));
}
} // namespace

//==============================================================================
TEST (YamlCacheStorage, WritesTheDocumentedLayout)
{
    pwtest::TempDir dir;
    const auto file = dir.file (".pegelwerk_cache.yml");

    CacheData data;
    // 1700000000123 does not fit in 32 bits, so this checks that last_modified is written as a
    // full int64.
    data.entries.push_back (entry ("/music/Album/01 Intro.wav", 1700000000123, -14.0f, -1.2f, 0.0f));
    data.entries.push_back (entry ("/music/Album/02.mp3", -5, -14.0f, 0.0f, 2.5f));
    data.targetLoudness = -14.0f;
    YamlCacheStorage (file).save (data);

    // Whole values are written without a decimal point (-14, 0). Other values use nine significant
    // digits: -1.2f is stored as -1.2000000477, so it appears as -1.20000005. The text has no
    // trailing newline.
    EXPECT_EQ (file.loadFileAsString(),
               "processed_files:\n"
               "  - file_path: /music/Album/01 Intro.wav\n"
               "    last_modified: 1700000000123\n"
               "    levels:\n"
               "      lufs: -14\n"
               "      peak: -1.20000005\n"
               "      limiter_gain_reduction_db: 0\n"
               "  - file_path: /music/Album/02.mp3\n"
               "    last_modified: -5\n"
               "    levels:\n"
               "      lufs: -14\n"
               "      peak: 0\n"
               "      limiter_gain_reduction_db: 2.5\n"
               "target_loudness: -14");

    CacheData empty;
    empty.targetLoudness = -23.0f;
    // With no entries the list is written in flow form as "[]" on its own indented line.
    YamlCacheStorage (file).save (empty);
    EXPECT_EQ (file.loadFileAsString(), "processed_files:\n  []\ntarget_loudness: -23");   // yaml-cpp 0.7's form
    const auto reloaded = YamlCacheStorage (file).load();
    EXPECT_TRUE (reloaded.entries.empty());
    EXPECT_EQ (reloaded.targetLoudness, -23.0f);
    // A successful save leaves no temporary file next to the cache.
    EXPECT_EQ (pwtest::temporaryFilesUnder (dir.path()).size(), 0);
}

TEST (YamlCacheStorage, RoundTripKeepsEveryValue)
{
    pwtest::TempDir dir;
    const auto file = dir.file ("caché ü/.pegelwerk_cache.yml");   // a folder name outside ASCII
    // The non-ASCII parent folder must exist before save.
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());

    const auto inf = std::numeric_limits<float>::infinity();
    CacheData data;
    data.targetLoudness = -1.2f;
    // These values cover the extremes: both int64 limits, NaN, both infinities, -0.0f, a value
    // near the float maximum and a tiny one. The paths hold ": ", " #", quotes and non-Latin text,
    // which a YAML writer must quote or escape to keep them plain strings.
    data.entries = {
        entry ("/m/Björk – Jóga.flac", std::numeric_limits<int64_t>::max(), -1.2f, 1.0e-5f, 123456789.0f),
        entry ("/m/a: b #c.wav", std::numeric_limits<int64_t>::min(), std::nanf (""), inf, -inf),
        entry ("/m/'quoted' \"name\".aif", 0, -300.0f, -100.0f, 0.1f),
        entry ("/m/日本語/曲.mp3", 1, 3.4e38f, -0.0f, 6.0f),
    };

    YamlCacheStorage (file).save (data);
    const auto loaded = YamlCacheStorage (file).load();

    EXPECT_TRUE (sameFloat (loaded.targetLoudness, -1.2f));
    ASSERT_EQ (loaded.entries.size(), data.entries.size());

    for (size_t i = 0; i < data.entries.size(); ++i)
    {
        const auto& a = data.entries[i];
        const auto& b = loaded.entries[i];
        EXPECT_EQ (b.filePath, a.filePath);
        EXPECT_EQ (b.lastModified, a.lastModified) << a.filePath;
        EXPECT_TRUE (sameFloat (b.levels.loudnessLufs, a.levels.loudnessLufs)) << a.filePath;
        EXPECT_TRUE (sameFloat (b.levels.peakDb, a.levels.peakDb)) << a.filePath;
        EXPECT_TRUE (sameFloat (b.limiterGainReductionDb, a.limiterGainReductionDb)) << a.filePath;
        // loudestWindowStart is not stored in the file, so every loaded entry has 0 there.
        EXPECT_EQ (b.levels.loudestWindowStart, 0);
    }

    const auto text = file.loadFileAsString();
    // Non-finite floats use the YAML spellings .nan, .inf and -.inf.
    EXPECT_TRUE (text.contains ("lufs: .nan"));
    EXPECT_TRUE (text.contains ("peak: .inf"));
    EXPECT_TRUE (text.contains ("limiter_gain_reduction_db: -.inf"));
    // 1.0e-5f is written with nine significant digits, giving 9.99999975e-06.
    EXPECT_TRUE (text.contains ("peak: 9.99999975e-06"));
    EXPECT_TRUE (text.contains ("file_path: /m/日本語/曲.mp3"));   // UTF-8 as it is, not escaped
}

TEST (YamlCacheStorage, ReadsOtherStylesAndFillsDefaults)
{
    pwtest::TempDir dir;
    const auto file = dir.file (".pegelwerk_cache.yml");
    // The hand-written file has a comment, CRLF line endings, keys in another order, a flow-style
    // entry and a sequence that is not indented. All of these must still load.
    ASSERT_TRUE (file.replaceWithText ("# written by hand\r\n"
                                       "target_loudness: -11.5\r\n"
                                       "processed_files:\r\n"
                                       "- {last_modified: 42, file_path: \"/x/a.wav\", levels: {peak: -3, lufs: -11}}\r\n"
                                       "- file_path: /x/b.wav\r\n"
                                       "  last_modified: 43\r\n"));

    const auto loaded = YamlCacheStorage (file).load();
    EXPECT_EQ (loaded.targetLoudness, -11.5f);
    ASSERT_EQ (loaded.entries.size(), 2u);
    EXPECT_EQ (loaded.entries[0].filePath, "/x/a.wav");
    EXPECT_EQ (loaded.entries[0].lastModified, 42);
    EXPECT_EQ (loaded.entries[0].levels.loudnessLufs, -11.0f);
    EXPECT_EQ (loaded.entries[0].levels.peakDb, -3.0f);
    EXPECT_EQ (loaded.entries[0].limiterGainReductionDb, 0.0f);   // absent: the default
    EXPECT_TRUE (std::isnan (loaded.entries[1].levels.loudnessLufs));   // no levels at all
}

// What a written file measures is kept beside the target the skip test compares; a cache file
// from before these keys loads as it always did, its entries without written levels.
TEST (YamlCacheStorage, WrittenLevelsAreKeptBesideTheTargetAndOlderFilesStillLoad)
{
    pwtest::TempDir dir;
    const auto file = dir.file (".pegelwerk_cache.yml");

    CacheData data;
    data.targetLoudness = -8.0f;
    data.entries.push_back (entry ("/m/held back.wav", 7, -8.0f, -0.5f, 5.9f));
    // Setting writtenLoudness and writtenPeak is what makes hasWrittenLevels() true after loading.
    data.entries.back().writtenLoudness = -10.0f;
    data.entries.back().writtenPeak = -0.5f;
    data.entries.push_back (entry ("/m/plain.wav", 8, -8.0f, -2.0f, 0.0f));   // no written levels
    YamlCacheStorage (file).save (data);

    const auto text = file.loadFileAsString();
    // The written levels go inside levels, after limiter_gain_reduction_db; 5.9f is written as
    // 5.9000001.
    EXPECT_TRUE (text.contains ("      limiter_gain_reduction_db: 5.9000001\n"
                                "      written_loudness: -10\n"
                                "      written_peak: -0.5\n")) << text;
    // The first and last match are the same position, so the key appears once: an entry without
    // written levels writes no written_* keys.
    EXPECT_EQ (text.indexOf ("written_loudness"), text.lastIndexOf ("written_loudness"));

    const auto loaded = YamlCacheStorage (file).load();
    ASSERT_EQ (loaded.entries.size(), 2u);
    EXPECT_TRUE (loaded.entries[0].hasWrittenLevels());
    EXPECT_EQ (loaded.entries[0].writtenLoudness, -10.0f);
    EXPECT_EQ (loaded.entries[0].writtenPeak, -0.5f);
    EXPECT_EQ (loaded.entries[0].levels.loudnessLufs, -8.0f);
    EXPECT_FALSE (loaded.entries[1].hasWrittenLevels());

    // A file in the layout without written_* keys must load with hasWrittenLevels() false.
    ASSERT_TRUE (file.replaceWithText ("processed_files:\n"
                                       "  - file_path: /m/old.wav\n"
                                       "    last_modified: 9\n"
                                       "    levels:\n"
                                       "      lufs: -14\n"
                                       "      peak: -1\n"
                                       "      limiter_gain_reduction_db: 0\n"
                                       "target_loudness: -14"));
    const auto older = YamlCacheStorage (file).load();
    ASSERT_EQ (older.entries.size(), 1u);
    EXPECT_EQ (older.entries[0].levels.loudnessLufs, -14.0f);
    EXPECT_FALSE (older.entries[0].hasWrittenLevels());
}

TEST (YamlCacheStorage, IndependentParserSeesTheLayout)
{
    // The layout is checked with PyYAML, so the test is skipped where python3 is missing.
    if (! pwtest::haveTool ("python3"))
        GTEST_SKIP() << "python3 not installed";

    pwtest::TempDir dir;
    const auto file = dir.file (".pegelwerk_cache.yml");

    CacheData data;
    data.targetLoudness = -14.0f;
    // "#", brackets, braces and ": " in a path would change its meaning in YAML unless the writer
    // quotes them.
    data.entries = { entry ("/m/#1 [live] {x}.wav", 1700000000000, -14.0f, -1.2f, 0.5f),
                     entry ("/m/a: b.wav", 7, std::nanf (""), -100.0f, 0.0f) };
    YamlCacheStorage (file).save (data);

    const auto script = dir.file ("check.py");
    // The script checks key order and value types: last_modified must parse as int, and levels
    // must be numbers, not bools. It also checks that .nan parses to NaN.
    ASSERT_TRUE (script.replaceWithText (R"(import sys, yaml, math
doc = yaml.safe_load(open(sys.argv[1], encoding="utf-8"))
assert list(doc) == ["processed_files", "target_loudness"], list(doc)
assert doc["target_loudness"] == -14
files = doc["processed_files"]
assert isinstance(files, list) and len(files) == 2
for f in files:
    assert list(f) == ["file_path", "last_modified", "levels"], list(f)
    assert isinstance(f["file_path"], str) and isinstance(f["last_modified"], int)
    assert list(f["levels"]) == ["lufs", "peak", "limiter_gain_reduction_db"], list(f["levels"])
    for v in f["levels"].values():
        assert isinstance(v, (int, float)) and not isinstance(v, bool), v
assert files[0]["file_path"] == "/m/#1 [live] {x}.wav" and files[0]["last_modified"] == 1700000000000
assert abs(files[0]["levels"]["peak"] - -1.2) < 1e-6
assert files[1]["file_path"] == "/m/a: b.wav" and math.isnan(files[1]["levels"]["lufs"])
print("ok")
)"));

    const auto result = pwtest::runTool ({ "python3", script.getFullPathName(), file.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0) << result.output;
    // "ok" is printed only when every assert in the script has passed.
    EXPECT_EQ (result.output.trim(), "ok");
}

TEST (YamlCacheStorage, FailedSaveKeepsTheOldFileAndSaysSo)
{
    CacheData data;
    data.targetLoudness = -14.0f;
    data.entries = { entry ("/m/a.wav", 1, -14.0f, -1.0f, 0.0f) };

    {
        // A folder where the cache file should be: nothing replaces it.
        pwtest::TempDir dir;
        const auto file = dir.file (".pegelwerk_cache.yml");
        // A file inside a folder of the cache's name makes the target a non-empty directory, so
        // the save must fail.
        ASSERT_TRUE (file.getChildFile ("keep").create().wasOk());

        pwtest::LogCapture log;
        YamlCacheStorage (file).save (data);
        // The folder and its file survive, and the failure is logged as a write failure.
        EXPECT_TRUE (log.contains ("Failed to write file: " + file.getFullPathName()));
        EXPECT_TRUE (file.getChildFile ("keep").existsAsFile());
        EXPECT_EQ (pwtest::temporaryFilesUnder (dir.path()).size(), 0);
    }

    {
        // A file where its folder should be: the file cannot even be opened.
        pwtest::TempDir dir;
        // A regular file sits where the parent folder should be, so the failure is logged as an
        // open failure instead.
        ASSERT_TRUE (dir.file ("app").create().wasOk());
        const auto file = dir.file ("app/.pegelwerk_cache.yml");

        pwtest::LogCapture log;
        YamlCacheStorage (file).save (data);
        EXPECT_TRUE (log.contains ("Failed to open file for writing: " + file.getFullPathName()));
    }
}

TEST (YamlCacheStorage, WriteErrorMidwayLeavesOldFileWhole)
{
    // A file-size limit makes the writes fail part way, as a full disk would.
    pwtest::TempDir dir;
    const auto file = dir.file (".pegelwerk_cache.yml");

    CacheData small;
    small.targetLoudness = -14.0f;
    small.entries = { entry ("/m/old.wav", 1, -14.0f, -1.0f, 0.0f) };
    YamlCacheStorage (file).save (small);
    const auto before = file.loadFileAsString();
    ASSERT_TRUE (before.contains ("/m/old.wav"));

    CacheData large;
    large.targetLoudness = -14.0f;
    // 2000 entries give far more than the 4096-byte limit, so the write fails part way.
    for (int i = 0; i < 2000; ++i)
        large.entries.push_back (entry ("/m/track" + std::to_string (i) + ".wav", i, -14.0f, -1.0f, 0.0f));

    // The save runs under a file-size limit. The lambda returns 0 only when the write failure was
    // logged; a negative status means the child did not run or did not exit.
    const auto status = pwtest::exitStatusUnderFileSizeLimit (4096, [&]
    {
        pwtest::LogCapture log;
        YamlCacheStorage (file).save (large);
        return log.contains ("Failed to write file: " + file.getFullPathName()) ? 0 : 1;
    });

    ASSERT_GE (status, 0) << "the child did not run or did not exit";
    EXPECT_EQ (status, 0) << "the failed write was not logged";
    // The old file must be unchanged byte for byte after the failed save.
    EXPECT_EQ (file.loadFileAsString(), before);
    EXPECT_EQ (pwtest::temporaryFilesUnder (dir.path()).size(), 0);
}

TEST (YamlCacheStorage, SaveKeepsPermissionBits)
{
    pwtest::TempDir dir;
    const auto file = dir.file (".pegelwerk_cache.yml");
    CacheData data;
    YamlCacheStorage (file).save (data);
    // The mode is changed between the two saves, so the second save must carry 0640 over to the
    // file it writes.
    ASSERT_EQ (chmod (file.getFullPathName().toRawUTF8(), 0640), 0);

    data.targetLoudness = -10.0f;
    YamlCacheStorage (file).save (data);

    struct stat info;
    ASSERT_EQ (stat (file.getFullPathName().toRawUTF8(), &info), 0);
    // 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so extra bits
    // would fail the check too.
    EXPECT_EQ (info.st_mode & 07777, 0640u);
    EXPECT_TRUE (file.loadFileAsString().contains ("target_loudness: -10"));
}

TEST (YamlCacheStorage, ReadOnlyCacheFileIsLeftAlone)
{
    // Root ignores permission bits, so the read-only file would be written.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permission bits do not stop root";

    pwtest::TempDir dir;
    const auto file = dir.file (".pegelwerk_cache.yml");
    ASSERT_TRUE (file.replaceWithText ("processed_files: []\ntarget_loudness: -14\n"));
    // The folder stays writable, so only the file's own 0444 mode stops the save.
    ASSERT_EQ (chmod (file.getFullPathName().toRawUTF8(), 0444), 0);
    const auto before = file.loadFileAsString();

    pwtest::LogCapture log;
    YamlCacheStorage (file).save (CacheData {});
    // The save must log an open failure, leave the content as it was and leave no temporary file.
    EXPECT_TRUE (log.contains ("Failed to open file for writing: " + file.getFullPathName()));
    EXPECT_EQ (file.loadFileAsString(), before);
    EXPECT_EQ (pwtest::temporaryFilesUnder (dir.path()).size(), 0);
}
