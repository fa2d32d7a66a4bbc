// End to end through build/bench/pw_batch on files that the readers measure but the rewriters
// refuse: 8-bit, 64-bit float, RF64, cut short and unfinished WAV, AIFF-C 'sowt', an AIFF whose
// sound data has an offset, 8-bit AIFF and FLAC, and MP3 in Layer II or free format. An analysis
// fails each one exactly where a processing run fails it, with the same reason in plain words,
// and predicts the plain file of each format as before.

#include "tests/support/FormatFixtures.h"
#include "tests/support/PwBatchRunner.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace pwtest;

namespace
{

class PwBatchRefusals : public ::testing::Test
{
protected:
    static inline std::unique_ptr<TempDir> dir;

    static juce::File source (const char* name)     { return dir->file ("sources").getChildFile (name); }
    static juce::String path (const char* name)     { return source (name).getFullPathName(); }

    static void putBE (Bytes& bytes, size_t at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + (size_t) i] = (uint8_t) (value >> (24 - 8 * i));
    }

    static uint32_t getBE (const Bytes& bytes, size_t at)
    {
        return (uint32_t) bytes[at] << 24 | (uint32_t) bytes[at + 1] << 16 | (uint32_t) bytes[at + 2] << 8 | bytes[at + 3];
    }

    /** The AIFF with 24 bytes of alignment in front of its samples, as the SSND offset says. */
    static void withSsndOffset (const char* from, const char* to)
    {
        auto bytes = fileBytes (source (from));
        const auto ssnd = (size_t) (std::search (bytes.begin(), bytes.end(), std::begin ("SSND"), std::end ("SSND") - 1) - bytes.begin());
        ASSERT_LT (ssnd, bytes.size());
        bytes.insert (bytes.begin() + (std::ptrdiff_t) ssnd + 16, 24, 0);
        putBE (bytes, ssnd + 4, getBE (bytes, ssnd + 4) + 24);
        putBE (bytes, ssnd + 8, 24);
        putBE (bytes, 4, getBE (bytes, 4) + 24);
        writeBytes (source (to), bytes);
    }

    static void SetUpTestSuite()
    {
        dir = std::make_unique<TempDir>();
        source ("").createDirectory();

        if (! haveTool ("sox") || ! haveTool ("ffmpeg") || ! haveTool ("lame"))
            return;

        // Four seconds of pink noise at about -21 LUFS, peaking near -11 dBFS.
        const auto clean = path ("clean.wav");
        makeWithSox ({ "-n", "-r", "44100", "-c", "2", "-b", "16", clean, "synth", "4", "pinknoise", "vol", "0.3" });
        makeWithSox ({ "-D", clean, "-b", "8", "-e", "unsigned", path ("u8.wav") });
        makeWithSox ({ clean, "-e", "floating-point", "-b", "64", path ("f64.wav") });
        makeWithTool ({ "ffmpeg", "-v", "error", "-i", clean, "-rf64", "always", path ("rf64.wav") });
        makeWithTool ({ "sh", "-c", "ffmpeg -v error -i '" + clean + "' -f wav pipe:1 | cat > '" + path ("unfinished.wav") + "'" });
        auto cut = fileBytes (source ("clean.wav"));
        cut.resize (cut.size() * 2 / 3);
        writeBytes (source ("cut.wav"), cut);

        makeWithSox ({ clean, path ("plain.aiff") });
        makeWithSox ({ "-D", clean, "-b", "8", path ("s8.aiff") });
        makeWithTool ({ "ffmpeg", "-v", "error", "-i", clean, "-c:a", "pcm_s16le", path ("sowt.aiff") });
        withSsndOffset ("plain.aiff", "offset.aiff");

        makeWithSox ({ clean, path ("plain.flac") });
        makeWithSox ({ "-D", clean, "-b", "8", path ("f8.flac") });

        makeWithTool ({ "lame", "--quiet", "-b", "128", clean, path ("plain.mp3") });
        makeWithTool ({ "lame", "--quiet", "--freeformat", "-b", "400", clean, path ("free.mp3") });
        makeWithTool ({ "ffmpeg", "-v", "error", "-i", clean, "-c:a", "mp2", "-f", "mp2", path ("layer2.mp3") });
    }

    static void TearDownTestSuite()    { dir.reset(); }

    void SetUp() override
    {
        if (! haveTool ("sox") || ! haveTool ("ffmpeg") || ! haveTool ("lame"))
            GTEST_SKIP() << "sox, ffmpeg and lame are needed";
    }

    /** A copy of the sources in a folder of their own, for one run. */
    static juce::File copyOfSources (const juce::String& name)
    {
        const auto folder = dir->file (name);
        EXPECT_TRUE (source ("").copyDirectoryTo (folder));
        return folder;
    }

    static juce::String couldNot (const char* verb, const juce::String& name)
    {
        return "Could not " + juce::String (verb) + " '" + name + "'. The file may be corrupted or in an unsupported format.";
    }

    struct Refused
    {
        const char* name;
        const char* reason;   ///< at a target the tracks reach with plain gain
    };

    static std::vector<Refused> refusedWithPlainGain()
    {
        return {
            { "u8.wav",         "8-bit WAV" },
            { "f64.wav",        "64-bit float WAV" },
            { "rf64.wav",       "RF64 WAV" },
            { "unfinished.wav", "WAV written without its final size" },
            { "cut.wav",        "WAV sound data cut short, or written without its final size" },
            { "s8.aiff",        "8-bit AIFF" },
            { "sowt.aiff",      "AIFF-C with little-endian samples ('sowt')" },
            { "offset.aiff",    "AIFF sound data with an offset" },
            { "f8.flac",        "FLAC of 8 bits (only 16 and 24-bit FLAC is rewritten)" },
            { "layer2.mp3",     "MPEG Layer I or II audio" },
            { "free.mp3",       "MP3 in free format, or without Layer III audio frames" },
        };
    }
};

} // namespace

TEST_F (PwBatchRefusals, AnalysisFailsWhatARunCannotRewriteWithTheSameReason)
{
    const auto analysed = copyOfSources ("analysed");
    const auto processed = copyOfSources ("processed");
    const auto before = snapshotFolder (processed);
    TempDir homes;
    const auto log = homes.file ("analysis.log");

    const auto analysis = runPwBatch (homes.file ("a"), { "analyse", "--target", "-20", analysed.getFullPathName() }, log);
    const auto run = runPwBatch (homes.file ("p"), { "process", "--target", "-20", processed.getFullPathName() });
    const auto predicted = analysis.lastResults();
    const auto written = run.lastResults();
    ASSERT_EQ (predicted.size(), before.size());
    ASSERT_EQ (written.size(), before.size());
    const auto logText = log.loadFileAsString();

    for (const auto& c : refusedWithPlainGain())
    {
        SCOPED_TRACE (c.name);
        const auto& a = predicted.at (c.name);
        const auto& p = written.at (c.name);

        // The analysis: measured, then failed with the reason instead of a prediction.
        EXPECT_EQ (a["errorDuringProcessing"].toString(), couldNot ("analyze", c.name));
        EXPECT_EQ (a["errorReason"].toString(), c.reason);
        EXPECT_LT ((double) a["originalLoudness"], -15.0);
        EXPECT_TRUE (a["adjustedLoudness"].isVoid());
        EXPECT_EQ ((double) a["limiterGainReductionDb"], 0.0);

        // The run: the same failure at its rewrite, the same reason, the file as it was.
        EXPECT_EQ (p["errorDuringProcessing"].toString(), couldNot ("process", c.name));
        EXPECT_EQ (p["errorReason"].toString(), c.reason);
        EXPECT_TRUE (p["outputPath"].toString().isEmpty());
        EXPECT_TRUE (snapshotFolder (processed).at (c.name) == before.at (c.name));

        const auto failure = "Analysis failed for " + juce::String (c.name) + ": ";
        const auto line = logText.fromFirstOccurrenceOf (failure, true, false).upToFirstOccurrenceOf ("\n", false, false);
        EXPECT_TRUE (line.endsWith (c.reason) || line.endsWith (juce::String ("(") + c.reason + ")")) << logText;
    }

    // The log names the rewriter's own line with the reason.
    EXPECT_TRUE (logText.contains ("Analysis failed for offset.aiff: ERROR: Unsupported SSND data offset: 24 "
                                   "(AIFF sound data with an offset)\n"));

    // The plain file of each format is predicted as it is written.
    for (const auto* name : { "clean.wav", "plain.aiff", "plain.flac", "plain.mp3" })
    {
        SCOPED_TRACE (name);
        const auto& a = predicted.at (name);
        const auto& p = written.at (name);
        EXPECT_EQ (a["errorDuringProcessing"].toString(), "");
        EXPECT_FALSE (a.hasProperty ("errorReason"));
        EXPECT_EQ (p["outputPath"].toString(), processed.getChildFile (name).getFullPathName());
        EXPECT_NEAR ((double) a["adjustedLoudness"], (double) p["adjustedLoudness"], 1e-3);
    }
}

// Whether a rewriter takes a file can depend on the path: through the limiter an MP3 in Layer II
// is decoded and encoded again as Layer III, while the lossless gain cannot step it. An analysis
// follows the run's path for every file, at both targets.
TEST_F (PwBatchRefusals, AnalysisAndRunAgreeOnEveryFileOnEitherPath)
{
    for (const auto* target : { "-20", "-8" })
    {
        SCOPED_TRACE (target);
        const auto analysed = copyOfSources (juce::String ("analysed") + target);
        const auto processed = copyOfSources (juce::String ("processed") + target);
        TempDir homes;

        const auto predicted = runPwBatch (homes.file ("a"), { "analyse", "--target", target, analysed.getFullPathName() }).lastResults();
        const auto written = runPwBatch (homes.file ("p"), { "process", "--target", target, processed.getFullPathName() }).lastResults();
        ASSERT_EQ (predicted.size(), written.size());

        int failed = 0;

        for (const auto& [name, p] : written)
        {
            SCOPED_TRACE (name);
            const auto& a = predicted.at (name);
            const bool runFailed = p["errorDuringProcessing"].toString().isNotEmpty();
            failed += runFailed ? 1 : 0;

            EXPECT_EQ (a["errorDuringProcessing"].toString().isNotEmpty(), runFailed);
            EXPECT_EQ (a["errorReason"].toString(), p["errorReason"].toString());
            EXPECT_EQ (runFailed, p["outputPath"].toString().isEmpty());

            // (What a limited MP3 comes to is an estimate of its own, not the subject here.)
            if (! runFailed && ! (juce::String (target) == "-8" && name.endsWith (".mp3")))
            {
                EXPECT_NEAR ((double) a["adjustedLoudness"], (double) p["adjustedLoudness"], 0.3);
            }
        }

        // Layer II goes through the limiter at -8 and is written; every other refusal stays.
        EXPECT_EQ (failed, juce::String (target) == "-8" ? 10 : 11);
        EXPECT_EQ (written.at ("layer2.mp3")["errorReason"].toString(), juce::String (target) == "-8" ? "" : "MPEG Layer I or II audio");
        EXPECT_EQ (written.at ("free.mp3")["errorReason"].toString(),
                   juce::String (target) == "-8" ? "MP3 in free format, or without MPEG audio frames"
                                                 : "MP3 in free format, or without Layer III audio frames");
    }
}
