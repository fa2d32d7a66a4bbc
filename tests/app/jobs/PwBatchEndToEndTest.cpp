// End to end through build/bench/pw_batch on real WAV and AIFF fixtures: tracks
// levelled in place and into an output folder with backups, re-measured; a second
// run finds everything in the cache; a cancelled run changes nothing.

#include "engine/analysis/AudioAnalyzer.h"
#include "tests/support/PwBatchRunner.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace sysctl;

namespace
{
    constexpr double sampleRate = 44100.0;

    using pwtest::BatchRun;

    class PwBatch : public ::testing::Test
    {
    protected:
        pwtest::TempDir temp;
        juce::File home { temp.file ("home") };
        juce::File music { temp.file ("Music") };
        juce::File cacheFile { temp.file ("home/.config/pegelWerk/.pegelwerk_cache.yml") };

        void SetUp() override
        {
            ASSERT_TRUE (haveTool ("sox"));
            home.createDirectory();

            // Plain gain: -20 LUFS up by 6 dB, and a louder AIFF in a sub-folder down by about 11 dB.
            writeTrack (music.getChildFile ("Album/quiet.wav"), pwtest::makeSine (997.0, -20.0, 6.0, sampleRate, 2));
            const auto loudWav = temp.file ("loud.wav");
            writeTrack (loudWav, pwtest::makeSine (440.0, -3.0, 6.0, sampleRate, 2));
            music.getChildFile ("Album/Sub").createDirectory();
            ASSERT_EQ (pwtest::runTool ({ "sox", loudWav.getFullPathName(),
                                          music.getChildFile ("Album/Sub/loud.aiff").getFullPathName() }).exitCode, 0);

            // Limiter: a -24 dBFS sine with clicks at -6 dBFS; a gain of about 10 dB puts the clicks at +4 dBFS.
            auto peaky = pwtest::makeSine (997.0, -24.0, 6.0, sampleRate, 2);
            for (int i = 1000; i < peaky.getNumSamples(); i += 22050)
                for (int ch = 0; ch < 2; ++ch)
                    peaky.setSample (ch, i, std::pow (10.0f, -6.0f / 20.0f));
            writeTrack (music.getChildFile ("Album/peaky.wav"), peaky);

            // Not a track: left alone.
            music.getChildFile ("Album/cover.jpg").replaceWithText ("jpeg");
        }

        static void writeTrack (const juce::File& file, const juce::AudioBuffer<float>& buffer)
        {
            file.getParentDirectory().createDirectory();
            pwtest::writeWav (file, buffer, sampleRate, 24);
        }

        static bool haveTool (const juce::String& name) { return pwtest::haveTool (name); }

        BatchRun run (const juce::StringArray& args) { return pwtest::runPwBatch (home, args); }

        static std::map<juce::String, juce::MemoryBlock> snapshot (const juce::File& folder)
        {
            return pwtest::snapshotFolder (folder);
        }

        static AnalysisResult measure (const juce::File& file)
        {
            return AudioAnalyzer().analyse (file);
        }

        static double samplePeakDb (const juce::File& file)
        {
            return pwtest::peakDb (pwtest::readAudio (file));
        }
    };
}

TEST_F (PwBatch, LevelsInPlaceAndFindsEverythingInTheCacheNextTime)
{
    const auto first = run ({ "process", "--target", "-14", music.getFullPathName() });
    ASSERT_EQ (first.exitCode, 0);
    ASSERT_FALSE (first.events.empty());
    EXPECT_TRUE (first.of ("error").empty());

    const auto complete = first.events.back();
    EXPECT_EQ (complete["event"].toString(), "complete");
    EXPECT_FALSE ((bool) complete["cancelled"]);
    EXPECT_GT ((double) complete["peakRssMb"], 0.0);

    auto results = first.lastResults();
    ASSERT_EQ (results.size(), 3u);
    EXPECT_EQ (results["quiet.wav"]["inputPath"].toString(), temp.path().getFullPathName());

    // Plain gain: the loudest window now measures the target.
    for (const auto* name : { "Album/quiet.wav", "Album/Sub/loud.aiff" })
    {
        SCOPED_TRACE (name);
        const auto file = music.getChildFile (name);
        const auto& record = results[file.getFileName()];
        EXPECT_EQ (record["outputPath"].toString(), file.getFullPathName());
        EXPECT_TRUE (record["actualOutputPeakDb"].isVoid());
        EXPECT_NEAR (measure (file).loudnessLufs, -14.0f, 0.05f);
    }

    // Limited: no sample above the ceiling.
    const auto& limited = results["peaky.wav"];
    EXPECT_EQ (limited["outputPath"].toString(), music.getChildFile ("Album/peaky.wav").getFullPathName());
    EXPECT_NEAR ((double) limited["actualOutputPeakDb"], samplePeakDb (music.getChildFile ("Album/peaky.wav")), 1e-3);
    EXPECT_GT ((double) limited["limiterGainReductionDb"], 0.0);
    EXPECT_LE (samplePeakDb (music.getChildFile ("Album/peaky.wav")), -0.2 + 1e-3);

    EXPECT_EQ (music.getChildFile ("Album/cover.jpg").loadFileAsString(), "jpeg");
    EXPECT_TRUE (cacheFile.existsAsFile());

    // The second run at the same target touches nothing.
    const auto levelled = snapshot (music);
    const auto second = run ({ "process", "--target", "-14", music.getFullPathName() });
    ASSERT_EQ (second.exitCode, 0);
    for (const auto& [name, record] : second.lastResults())
        EXPECT_TRUE ((bool) record["skippedDueToCaching"]) << name;
    EXPECT_EQ (second.lastResults().size(), 3u);
    EXPECT_TRUE (second.of ("phase").size() == 1);
    EXPECT_TRUE (snapshot (music) == levelled);
}

TEST_F (PwBatch, WritesIntoAnOutputFolderWithBackupsAndLeavesTheOriginals)
{
    const auto out = temp.file ("out");
    const auto backup = temp.file ("backup");
    out.createDirectory();
    backup.createDirectory();
    const auto originals = snapshot (music);

    const auto result = run ({ "process", "--target", "-14", "--output", out.getFullPathName(),
                               "--backup", backup.getFullPathName(), "--no-limiter", music.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0);

    EXPECT_TRUE (snapshot (music) == originals);

    // The scanned folder's name is recreated under both folders.
    auto backups = snapshot (backup.getChildFile ("Music"));
    EXPECT_EQ (backups.size(), 3u);
    for (const auto& [path, bytes] : backups)
        EXPECT_TRUE (bytes == originals.at (path)) << path;

    EXPECT_NEAR (measure (out.getChildFile ("Music/Album/quiet.wav")).loudnessLufs, -14.0f, 0.05f);
    EXPECT_NEAR (measure (out.getChildFile ("Music/Album/Sub/loud.aiff")).loudnessLufs, -14.0f, 0.05f);

    // Without the limiter the peaky track would clip: skipped, not written.
    const auto peaky = result.lastResults().at ("peaky.wav");
    EXPECT_TRUE ((bool) peaky["skippedDueToClipping"]);
    EXPECT_FALSE (out.getChildFile ("Music/Album/peaky.wav").exists());
}

TEST_F (PwBatch, CancelledRunChangesNoDestinationAndLeavesTheCacheAsItWas)
{
    // A cache from an earlier run over another folder.
    const auto other = temp.file ("Other/one.wav");
    writeTrack (other, pwtest::makeSine (997.0, -20.0, 4.0, sampleRate, 2));
    ASSERT_EQ (run ({ "process", "--target", "-14", other.getFullPathName() }).exitCode, 0);
    ASSERT_TRUE (cacheFile.existsAsFile());
    const auto cacheBefore = pwtest::readBytes (cacheFile);
    const auto originals = snapshot (music);

    // Two records: the first track's fresh one and its outcome.
    const auto result = run ({ "process", "--target", "-14", "--cancel-after", "2", music.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0);

    EXPECT_TRUE ((bool) result.events.back()["cancelled"]);
    EXPECT_TRUE (snapshot (music) == originals);
    EXPECT_TRUE (pwtest::readBytes (cacheFile) == cacheBefore);
    EXPECT_EQ (result.of ("phase").size(), 1u); // no saving phase

    // The first track was finished; the others were only announced. Then the first is sent once
    // more, measured but not written.
    const auto records = result.of ("result");
    ASSERT_EQ (records.size(), 5u);
    const auto first = records[0]["filename"].toString();
    EXPECT_EQ (result.recordCount (first), 3);
    EXPECT_TRUE (records[1]["outputPath"].toString().isNotEmpty());
    EXPECT_EQ (records[4]["filename"].toString(), first);
    EXPECT_TRUE (records[4]["outputPath"].toString().isEmpty());
    EXPECT_EQ ((double) records[4]["originalLoudness"], (double) records[1]["originalLoudness"]);
}

TEST_F (PwBatch, AnalysisReportsLevelsAndWritesNothing)
{
    const auto originals = snapshot (music);
    const auto result = run ({ "analyse", "--target", "-14", music.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0);

    EXPECT_TRUE (snapshot (music) == originals);
    EXPECT_TRUE (result.of ("phase").empty());
    EXPECT_FALSE (cacheFile.exists());

    const auto quiet = result.lastResults().at ("quiet.wav");
    EXPECT_NEAR ((double) quiet["originalLoudness"], -20.0, 0.1);
    EXPECT_EQ ((double) quiet["adjustedLoudness"], -14.0);
    EXPECT_EQ (result.of ("progress").size(), 4u);
}

TEST_F (PwBatch, BadArgumentsAreRefused)
{
    const auto empty = temp.file ("Empty");
    empty.createDirectory();
    const auto path = music.getFullPathName();
    const auto stderrFile = temp.file ("stderr.txt");

    struct Case { juce::StringArray args; juce::String message; };
    const Case cases[] = {
        { { "level", "--target", "-14", "x" }, "the first argument must be analyse or process" },
        { { "process", path }, "--target is required" },
        { { "process", "--target", "loud", path }, "--target needs a whole number" },
        { { "process", "--target", "-14", "--frobnicate", path }, "unknown or incomplete option --frobnicate" },

        // Numbers that an int cannot hold are refused, not cut to what it holds (8, 1, ...).
        { { "process", "--target", "-14", "--threads", "4294967304", path }, "--threads needs a count from 1 to 2147483647" },
        { { "process", "--target", "-14", "--threads", "0", path }, "--threads needs a count from 1 to 2147483647" },
        { { "process", "--target", "-14", "--threads", "2x", path }, "--threads needs a count from 1 to 2147483647" },
        { { "process", "--target", "4294967282", path }, "--target needs a whole number" },
        { { "process", "--target", "-14-2", path }, "--target needs a whole number" },
        { { "process", "--target", "-", path }, "--target needs a whole number" },
        { { "process", "--target", "+-14", path }, "--target needs a whole number" },
        { { "process", "--target", "+", path }, "--target needs a whole number" },
        { { "process", "--target", "-14", "--cancel-after", "4294967297", path }, "--cancel-after needs a count from 1" },

        // Nothing to work on: both kinds of job alike.
        { { "process", "--target", "-14", empty.getFullPathName() }, "pw_batch: no track: name audio files, or folders that hold them" },
        { { "analyse", "--target", "-14", empty.getFullPathName() }, "pw_batch: no track: name audio files, or folders that hold them" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.joinIntoString (" "));
        const auto result = pwtest::runPwBatch (home, c.args, stderrFile);
        EXPECT_EQ (result.exitCode, 2);
        EXPECT_TRUE (result.events.empty());
        EXPECT_TRUE (stderrFile.loadFileAsString().contains (c.message)) << stderrFile.loadFileAsString();
    }
    EXPECT_FALSE (cacheFile.exists());

    // The largest thread count is taken.
    EXPECT_EQ (run ({ "analyse", "--target", "-14", "--threads", "2147483647", path }).exitCode, 0);
}

TEST_F (PwBatch, StandardOutputHoldsOnlyJsonLinesAndTheEnginesOwnTextGoesToStandardError)
{
    for (const auto* tool : { "ffmpeg", "lame" })
        if (! haveTool (tool))
            GTEST_SKIP() << tool << " is missing";

    // Named .mp3 and measured, but no Layer III stream for the lossless gain: a Layer II file
    // and a free-format one. The gain step prints its own message for each.
    const auto folder = temp.file ("NoLayer3");
    folder.createDirectory();
    const auto source = music.getChildFile ("Album/quiet.wav").getFullPathName();
    pwtest::makeWithTool ({ "ffmpeg", "-v", "error", "-y", "-i", source, "-c:a", "mp2", "-b:a", "192k", "-f", "mp2",
                            folder.getChildFile ("layer2.mp3").getFullPathName() });
    pwtest::makeWithTool ({ "lame", "--quiet", "--freeformat", "-b", "320", source,
                            folder.getChildFile ("free format.mp3").getFullPathName() });

    const auto stderrFile = temp.file ("stderr.txt");
    const auto result = pwtest::runPwBatch (home, { "process", "--target", "-14", folder.getFullPathName() }, stderrFile);
    ASSERT_EQ (result.exitCode, 0);

    // Every line of standard output is one JSON object: phase, progress, records, complete.
    ASSERT_EQ (result.events.size(), 11u);
    for (const auto& e : result.events)
        EXPECT_TRUE (e.isObject()) << juce::JSON::toString (e);

    // The message, as the engine writes it, among the log lines on standard error.
    const auto log = juce::StringArray::fromLines (stderrFile.loadFileAsString());
    int messages = 0;
    for (const auto& line : log)
        if (line.startsWith ("Can't find any valid MP3 frames in file "))
            ++messages;
    EXPECT_EQ (messages, 2) << log.joinIntoString ("\n");
}
