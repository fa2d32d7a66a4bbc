// The driver with its real analyser, calibration and rewriters, on tracks made by sox and lame:
// what the records say about a levelled track must be what its file now holds.

#include "engine/analysis/AudioAnalyzer.h"
#include "engine/batch/BatchProcessor.h"
#include "tests/support/JobTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace sysctl;

namespace
{

class RealTrackLevelling : public ::testing::Test
{
protected:
    pwtest::TempDir temp;
    juce::File album { temp.file ("Music/Album") };
    juce::File processingFolder { temp.file ("processing") };
    juce::File cacheFile { temp.file ("cache.yml") };
    pwtest::JobRecorder recorder;
    pwtest::LogCapture log;

    void SetUp() override
    {
        for (const auto* tool : { "sox", "lame" })
            if (! pwtest::haveTool (tool))
                GTEST_SKIP() << tool << " is missing";

        album.createDirectory();
    }

    static void tool (const juce::StringArray& args) { pwtest::makeWithTool (args); }

    /** Runs a processing job over the tracks (in place) and returns what it threw, or "". */
    juce::String process (const juce::StringArray& names, int target)
    {
        ProcessingRequest r;
        for (const auto& name : names)
            r.files.add ({ album.getChildFile (name).getFullPathName(), album.getParentDirectory().getParentDirectory().getFullPathName() });
        r.cacheFile = cacheFile;
        r.targetLoudness = target;
        r.useLimiter = true;
        r.limiterForMp3 = true;

        BatchProcessor::Services services;
        services.processingFolder = processingFolder;

        juce::String error;
        pwtest::runOnJobThread ([&]
        {
            try
            {
                BatchProcessor processor (recorder.makeSettings (r), services);
                processor.run();
            }
            catch (const std::exception& e)
            {
                error = e.what();
            }
        });
        return error;
    }

    std::unique_ptr<CacheEntry> cachedEntry (const juce::File& destination, float target)
    {
        CacheManager cache (cacheFile, target, CacheStorageType::Yaml);
        for (const auto& e : cache.getData().entries)
            if (e.filePath == destination.getFullPathName().toStdString())
                return std::make_unique<CacheEntry> (e);
        return nullptr;
    }
};

} // namespace

// Pink noise riding on a 110 Hz square wave: limiting costs this track nearly as much loudness as
// it takes off the peaks, so the calibration raises the gain a long way, further than the limiter
// goes along with. At its initial gain it needs only about 2 or 3 dB of limiting: it must be
// levelled, with a gain that the limiter accepts, whether the raised gain is refused by the
// whole track or already by the calibration's second pass.
TEST_F (RealTrackLevelling, TrackThatRefusesTheCalibratedGainIsLevelledWithAGainWithinTheLimit)
{
    const auto scratch = temp.file ("scratch");
    scratch.createDirectory();
    const auto noise = scratch.getChildFile ("noise.wav").getFullPathName();
    const auto square = scratch.getChildFile ("square.wav").getFullPathName();
    const auto track = album.getChildFile ("noise on square.wav");
    tool ({ "sox", "-R", "-n", "-r", "44100", "-b", "24", "-c", "2", noise, "synth", "10", "pinknoise", "vol", "0.1" });
    tool ({ "sox", "-R", "-n", "-r", "44100", "-b", "24", "-c", "2", square, "synth", "10", "square", "110" });
    tool ({ "sox", "-R", "-m", noise, square, track.getFullPathName(), "gain", "-n", "-8" });
    const auto original = pwtest::readBytes (track);
    const auto levels = AudioAnalyzer().analyse (track);

    struct Case { const char* name; float adjustedPeak; const char* logLine; };
    const Case cases[] = {
        { "the whole track refuses the calibrated gain", 1.75f, "Limiter refused a gain of " },
        { "the second pass refuses the raised gain", 2.75f, "Calibration: falling back to " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        recorder.clear();
        log.lines.clear();
        cacheFile.deleteFile();
        track.replaceWithData (original.getData(), original.getSize());

        // The whole-number target that puts the peak about this far over full scale.
        const auto target = (int) std::lround (levels.loudnessLufs + c.adjustedPeak - levels.peakDb);
        const auto gain = (float) target - levels.loudnessLufs;
        ASSERT_GT (levels.peakDb + gain, 1.0f);
        ASSERT_LT (levels.peakDb + gain, 3.5f);

        ASSERT_EQ (process ({ track.getFileName() }, target), "");

        const auto last = recorder.resultsFor (track.getFileName()).back();
        EXPECT_FALSE (last.skippedDueToExcessiveGainReduction);
        EXPECT_FALSE (last.skippedDueToLimiterCounterproductive);
        EXPECT_EQ (last.errorDuringProcessing, "");
        EXPECT_EQ (juce::String::fromUTF8 (last.outputPath.c_str()), track.getFullPathName());
        EXPECT_GT (last.limiterGainReductionDb, 0.0f);
        EXPECT_LE (last.limiterGainReductionDb, 6.0f);
        EXPECT_FLOAT_EQ (last.actualOutputPeakDb, -0.2f);
        EXPECT_TRUE (log.contains (c.logLine)) << log.lines.joinIntoString ("\n");

        // At least as loud as the initial gain makes it through the limiter, never over the ceiling.
        const auto after = AudioAnalyzer().analyse (track);
        EXPECT_LE (after.peakDb, -0.2f + 1e-3f);
        EXPECT_GT (after.loudnessLufs, levels.loudnessLufs + gain - 3.0f);
        EXPECT_NE (cachedEntry (track, (float) target), nullptr);
    }
}

// The lossless MP3 gain moves the loudness in whole steps of 1.50515 dB: the record gives the
// levels of the steps applied, which a measurement of the written file confirms, while the
// cache keeps the target so that the next run at that target skips the track.
TEST_F (RealTrackLevelling, Mp3RecordHoldsTheLevelsOfTheStepsApplied)
{
    const auto wav = temp.file ("scratch/tone.wav");
    wav.getParentDirectory().createDirectory();
    tool ({ "sox", "-R", "-n", "-r", "44100", "-b", "16", "-c", "2", wav.getFullPathName(), "synth", "6", "pinknoise", "vol", "-25dB" });
    const auto track = album.getChildFile ("steps.mp3");
    tool ({ "lame", "--quiet", "-b", "192", wav.getFullPathName(), track.getFullPathName() });

    const auto before = AudioAnalyzer().analyse (track);
    const int target = -14;
    const auto steps = std::round ((target - before.loudnessLufs) / 1.50515f);
    ASSERT_LE (before.peakDb + steps * 1.50515f, 0.0f);
    ASSERT_GT (std::abs (target - (before.loudnessLufs + steps * 1.50515f)), 0.1f); // the steps miss the target

    ASSERT_EQ (process ({ "steps.mp3" }, target), "");

    const auto record = recorder.resultsFor ("steps.mp3").back();
    EXPECT_EQ (juce::String::fromUTF8 (record.outputPath.c_str()), track.getFullPathName());
    EXPECT_FLOAT_EQ (record.originalLoudness, before.loudnessLufs);
    EXPECT_NEAR (record.adjustedLoudness, before.loudnessLufs + steps * 1.50515f, 1e-4);
    EXPECT_NEAR (record.adjustedPeak, before.peakDb + steps * 1.50515f, 1e-4);

    const auto after = AudioAnalyzer().analyse (track);
    EXPECT_NEAR (after.loudnessLufs, record.adjustedLoudness, 0.05f);

    const auto entry = cachedEntry (track, (float) target);
    ASSERT_NE (entry, nullptr);
    EXPECT_FLOAT_EQ (entry->levels.loudnessLufs, (float) target);
    EXPECT_FLOAT_EQ (entry->levels.peakDb, before.peakDb + (target - before.loudnessLufs));

    recorder.clear();
    ASSERT_EQ (process ({ "steps.mp3" }, target), "");
    EXPECT_TRUE (recorder.resultsFor ("steps.mp3").back().skippedDueToCaching);
}
