// The driver with its real analyser, calibration and rewriters, on tracks made by sox and lame:
// what the records say about a levelled track must be what its file now holds.

#include "engine/analysis/AudioAnalyzer.h"
#include "engine/batch/BatchProcessor.h"
#include "engine/batch/LevellingDecision.h"
#include "engine/batch/TrackMemoryBudget.h"
#include "tests/engine/batch/HeapPeak.h"
#include "tests/support/JobTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sys/stat.h>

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
    juce::File backupFolder;   // none unless a test sets one
    pwtest::JobRecorder recorder;
    pwtest::LogCapture log;

    void SetUp() override
    {
        for (const auto* tool : { "sox", "lame", "ffmpeg" })
            if (! pwtest::haveTool (tool))
                GTEST_SKIP() << tool << " is missing";

        album.createDirectory();
    }

    static void tool (const juce::StringArray& args) { pwtest::makeWithTool (args); }

    /** A file in the scratch folder (made when missing). */
    juce::File scratchFile (const juce::String& name)
    {
        const auto scratch = temp.file ("scratch");
        scratch.createDirectory();
        return scratch.getChildFile (name);
    }

    /** Writes a 24-bit stereo 44.1 kHz file with sox's synth effect and its arguments. */
    static void synth (const juce::File& file, const juce::StringArray& synthArguments)
    {
        juce::StringArray args { "sox", "-R", "-n", "-r", "44100", "-b", "24", "-c", "2", file.getFullPathName(), "synth" };
        args.addArray (synthArguments);
        tool (args);
    }

    /** Like music: a quieter passage, a snare-like burst of full scale, then the loudest passage;
        the burst lies outside the loudest three seconds.
    */
    juce::File musicWithBurst()
    {
        const auto quiet = scratchFile ("quiet.wav"), burst = scratchFile ("burst.wav"), loud = scratchFile ("loud.wav");
        const auto music = scratchFile ("music.wav");
        synth (quiet, { "4", "pinknoise", "vol", "0.15" });
        synth (burst, { "0.005", "square", "900", "vol", "0.99" });
        synth (loud, { "6", "pinknoise", "vol", "0.6" });
        tool ({ "sox", "-R", quiet.getFullPathName(), burst.getFullPathName(), loud.getFullPathName(), music.getFullPathName() });
        return music;
    }

    /** Pink noise riding on a 110 Hz square wave: limiting costs it about as much loudness as it
        takes off the peaks, so the limit holds it back.
    */
    juce::File denseTrack()
    {
        const auto noise = scratchFile ("noise.wav"), square = scratchFile ("square.wav"), dense = scratchFile ("dense.wav");
        synth (noise, { "10", "pinknoise", "vol", "0.1" });
        synth (square, { "10", "square", "110" });
        tool ({ "sox", "-R", "-m", noise.getFullPathName(), square.getFullPathName(), dense.getFullPathName(), "gain", "-n", "-8" });
        return dense;
    }

    /** A 25 Hz sine under a little pink noise, peaking at -3 dBFS: the limiter takes its gain
        reduction on the sine's slow peaks, so more gain brings no loudness, and the whole track
        refuses a gain that would take it to the limit of the gain reduction.
    */
    juce::File lowSineTrack()
    {
        const auto sine = scratchFile ("sine.wav"), noise = scratchFile ("hiss.wav"), low = scratchFile ("low.wav");
        synth (sine, { "10", "sine", "25", "vol", "0.7" });
        synth (noise, { "10", "pinknoise", "vol", "0.05" });
        tool ({ "sox", "-R", "-m", sine.getFullPathName(), noise.getFullPathName(), low.getFullPathName(), "gain", "-n", "-3" });
        return low;
    }

    /** Runs a processing job over the tracks (in place) and returns what it threw, or "". */
    juce::String process (const juce::StringArray& names, int target)
    {
        ProcessingRequest r;
        for (const auto& name : names)
            r.files.add ({ album.getChildFile (name).getFullPathName(), album.getParentDirectory().getParentDirectory().getFullPathName() });
        r.cacheFile = cacheFile;
        r.backupFolder = backupFolder;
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

    /** Levels of a file as ffmpeg decodes and measures it, independently of our reader and meter. */
    struct IndependentLevels
    {
        float loudestShortTermLufs = -300.0f;   // the largest 3 s loudness (ebur128's S, 0.1 LU steps)
        float samplePeakDb = -300.0f;           // the largest sample (astats)
    };

    static IndependentLevels measureWithFfmpeg (const juce::File& file)
    {
        const auto result = pwtest::runTool ({ "ffmpeg", "-hide_banner", "-nostats", "-i", file.getFullPathName(), "-af",
                                               "ebur128=framelog=info,astats=measure_perchannel=none:measure_overall=Peak_level",
                                               "-f", "null", "-" });
        EXPECT_EQ (result.exitCode, 0) << result.output;

        IndependentLevels levels;
        for (const auto& line : juce::StringArray::fromLines (result.output))
        {
            if (line.contains (" S:"))
                levels.loudestShortTermLufs = juce::jmax (levels.loudestShortTermLufs,
                                                          line.fromFirstOccurrenceOf (" S:", false, false).trim().getFloatValue());
            else if (line.contains ("Peak level dB:"))
                levels.samplePeakDb = line.fromFirstOccurrenceOf ("Peak level dB:", false, false).trim().getFloatValue();
        }
        return levels;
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
        EXPECT_TRUE (log.contains (c.logLine)) << log.lines.joinIntoString ("\n");

        // At least as loud as the initial gain makes it through the limiter, never over the ceiling.
        const auto after = AudioAnalyzer().analyse (track);
        EXPECT_LE (after.peakDb, -0.2f + 1e-3f);
        EXPECT_GT (after.loudnessLufs, levels.loudnessLufs + gain - 3.0f);

        // A gain below the calibrated one leaves the track short of the target: the record says
        // what the written file measures, here and to an independent meter, not the target.
        EXPECT_LT (after.loudnessLufs, (float) target - 0.1f);
        EXPECT_NEAR (last.adjustedLoudness, after.loudnessLufs, 1e-3f);
        EXPECT_NEAR (last.actualOutputPeakDb, after.peakDb, 1e-3f);
        const auto independent = measureWithFfmpeg (track);
        EXPECT_NEAR (last.adjustedLoudness, independent.loudestShortTermLufs, 0.15f);
        EXPECT_NEAR (last.actualOutputPeakDb, independent.samplePeakDb, 0.01f);
        EXPECT_TRUE (log.contains ("Measured " + track.getFileName() + " as written: ")) << log.lines.joinIntoString ("\n");

        // The cache keeps the target, which is what the next run at it looks for, and the peak
        // of the file as written (not the peak of the gain before the limiter).
        const auto entry = cachedEntry (track, (float) target);
        ASSERT_NE (entry, nullptr);
        EXPECT_FLOAT_EQ (entry->levels.loudnessLufs, (float) target);
        EXPECT_NEAR (entry->levels.peakDb, after.peakDb, 1e-3f);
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

    // The cache keeps the target and the peak of the steps applied, which the file has.
    const auto entry = cachedEntry (track, (float) target);
    ASSERT_NE (entry, nullptr);
    EXPECT_FLOAT_EQ (entry->levels.loudnessLufs, (float) target);
    EXPECT_NEAR (entry->levels.peakDb, record.adjustedPeak, 1e-4);
    EXPECT_NEAR (entry->levels.peakDb, after.peakDb, 0.05f);

    recorder.clear();
    ASSERT_EQ (process ({ "steps.mp3" }, target), "");
    const auto cached = recorder.resultsFor ("steps.mp3").back();
    EXPECT_TRUE (cached.skippedDueToCaching);
    EXPECT_FLOAT_EQ (cached.adjustedPeak, entry->levels.peakDb);
}

// Decoding, limiting to -1 dBFS and encoding again with lame moves an MP3's loudness and peaks:
// the record gives the levels of the MP3 as written, which ffmpeg's decoder and meter confirm,
// while the cache keeps the target so that the next run at it skips the track.
TEST_F (RealTrackLevelling, LimitedMp3RecordHoldsTheLevelsOfTheMp3AsWritten)
{
    const auto wav = temp.file ("scratch/noise.wav");
    wav.getParentDirectory().createDirectory();
    tool ({ "sox", "-R", "-n", "-r", "44100", "-b", "16", "-c", "2", wav.getFullPathName(), "synth", "10", "pinknoise", "vol", "0.3" });
    const auto track = album.getChildFile ("limited.mp3");
    tool ({ "lame", "--quiet", "-V2", wav.getFullPathName(), track.getFullPathName() });

    // A whole-number target that puts the peak about 3.5 dB over full scale: the limiter.
    const auto before = AudioAnalyzer().analyse (track);
    const int target = (int) std::lround (before.loudnessLufs + 3.5f - before.peakDb);
    const auto adjustedPeak = before.peakDb + ((float) target - before.loudnessLufs);
    ASSERT_GT (adjustedPeak, 2.5f);
    ASSERT_LT (adjustedPeak, 4.5f);

    ASSERT_EQ (process ({ "limited.mp3" }, target), "");

    const auto record = recorder.resultsFor ("limited.mp3").back();
    EXPECT_EQ (juce::String::fromUTF8 (record.outputPath.c_str()), track.getFullPathName());
    EXPECT_GT (record.limiterGainReductionDb, 0.0f);
    EXPECT_FLOAT_EQ (record.originalLoudness, before.loudnessLufs);
    EXPECT_FLOAT_EQ (record.adjustedPeak, adjustedPeak);   // still what plain gain would give

    const auto independent = measureWithFfmpeg (track);
    EXPECT_NEAR (record.adjustedLoudness, independent.loudestShortTermLufs, 0.15f);
    EXPECT_NEAR (record.actualOutputPeakDb, independent.samplePeakDb, 0.01f);

    const auto after = AudioAnalyzer().analyse (track);
    EXPECT_NEAR (record.adjustedLoudness, after.loudnessLufs, 1e-3f);
    EXPECT_NEAR (record.actualOutputPeakDb, after.peakDb, 1e-3f);
    EXPECT_EQ (log.countStartingWith ("Measured limited.mp3 as written: " + juce::String (after.loudnessLufs, 2) + " LUFS, peak "
                                      + juce::String (after.peakDb, 2) + " dBFS (target " + juce::String (target) + " LUFS)"), 1)
        << log.lines.joinIntoString ("\n");

    // The cache keeps the target and the peak of the file as written, not that of the gain
    // before the limiter; a rerun shows that peak.
    const auto entry = cachedEntry (track, (float) target);
    ASSERT_NE (entry, nullptr);
    EXPECT_FLOAT_EQ (entry->levels.loudnessLufs, (float) target);
    EXPECT_FLOAT_EQ (entry->levels.peakDb, record.actualOutputPeakDb);
    EXPECT_NEAR (entry->levels.peakDb, after.peakDb, 1e-3f);

    recorder.clear();
    ASSERT_EQ (process ({ "limited.mp3" }, target), "");
    const auto cached = recorder.resultsFor ("limited.mp3").back();
    EXPECT_TRUE (cached.skippedDueToCaching);
    EXPECT_NEAR (cached.originalPeak, after.peakDb, 1e-3f);
    EXPECT_NEAR (cached.adjustedPeak, after.peakDb, 1e-3f);
}

// Music-like tracks: a quieter passage with a snare-like burst of full scale, then the loudest
// passage. The burst lies outside the loudest three seconds that the calibration sees, so the
// whole track comes out of the limiter otherwise than its window did. Whatever the format, the
// record gives what the written file measures; it lies within 0.1 LU of the target, or below it
// when the limit of the gain reduction held the track back, and never above it.
TEST_F (RealTrackLevelling, LimitedPcmAndFlacRecordsGiveTheWrittenLevelsNearTheTarget)
{
    const auto music = musicWithBurst();

    struct Case { const char* format; float adjustedPeak; };
    const Case cases[] = {
        { "wav", 3.0f }, { "aiff", 3.0f }, { "flac", 3.0f },   // room to spare under the limit
        { "wav", 4.0f }, { "aiff", 4.0f }, { "flac", 4.0f },   // near the limit
    };

    for (const auto& c : cases)
    {
        const auto name = "music " + juce::String (c.adjustedPeak) + "." + c.format;
        SCOPED_TRACE (name);
        recorder.clear();
        log.lines.clear();
        cacheFile.deleteFile();
        const auto track = album.getChildFile (name);
        tool ({ "sox", "-R", music.getFullPathName(), track.getFullPathName() });

        const auto before = AudioAnalyzer().analyse (track);
        const auto target = (int) std::lround (before.loudnessLufs + c.adjustedPeak - before.peakDb);
        ASSERT_GT (before.peakDb + ((float) target - before.loudnessLufs), 0.5f);
        ASSERT_LE (before.peakDb + ((float) target - before.loudnessLufs), 6.0f);
        ASSERT_EQ (process ({ name }, target), "");

        const auto record = recorder.resultsFor (name).back();
        ASSERT_EQ (juce::String::fromUTF8 (record.outputPath.c_str()), track.getFullPathName())
            << log.lines.joinIntoString ("\n");
        EXPECT_GT (record.limiterGainReductionDb, 0.0f);

        const auto after = AudioAnalyzer().analyse (track);
        EXPECT_NEAR (record.adjustedLoudness, after.loudnessLufs, 0.05f);
        EXPECT_NEAR (record.actualOutputPeakDb, after.peakDb, 0.01f);
        EXPECT_LE (after.peakDb, -0.2f + 1e-3f);
        EXPECT_LE (after.loudnessLufs, (float) target + 0.1f);

        // Short of the target only where the limit left no room for more.
        if (after.loudnessLufs < (float) target - 0.1f)
        {
            EXPECT_TRUE (log.contains ("Limiter refused a gain of ") || record.limiterGainReductionDb > 5.9f)
                << log.lines.joinIntoString ("\n");
        }

        const auto independent = measureWithFfmpeg (track);
        EXPECT_NEAR (record.adjustedLoudness, independent.loudestShortTermLufs, 0.15f);

        // The next run at the target takes the track from the cache, with the levels it was
        // written with (not the target), and without an arrow to anything else.
        recorder.clear();
        ASSERT_EQ (process ({ name }, target), "");
        const auto cached = recorder.resultsFor (name).back();
        EXPECT_TRUE (cached.skippedDueToCaching);
        EXPECT_FLOAT_EQ (cached.originalLoudness, record.adjustedLoudness);
        EXPECT_FLOAT_EQ (cached.adjustedLoudness, record.adjustedLoudness);
        EXPECT_FLOAT_EQ (cached.originalPeak, record.actualOutputPeakDb);
        EXPECT_FLOAT_EQ (cached.actualOutputPeakDb, record.actualOutputPeakDb);
        EXPECT_FLOAT_EQ (cached.limiterGainReductionDb, record.limiterGainReductionDb);
    }
}

// An MP3 within half a gain step of the target gets no step: levelling gives its own bytes back.
// It is not written at all (same inode, same modification time), the backup this run made of it
// goes again, and the cache still knows it, so the next run skips it.
TEST_F (RealTrackLevelling, Mp3ThatLevellingLeavesAsItIsIsNotWritten)
{
    const auto wav = temp.file ("scratch/tone.wav");
    wav.getParentDirectory().createDirectory();
    tool ({ "sox", "-R", "-n", "-r", "44100", "-b", "16", "-c", "2", wav.getFullPathName(), "synth", "5", "pinknoise", "vol", "-20dB" });
    const auto track = album.getChildFile ("near.mp3");
    tool ({ "lame", "--quiet", "-b", "160", wav.getFullPathName(), track.getFullPathName() });
    backupFolder = temp.file ("backup");
    backupFolder.createDirectory();

    const auto before = AudioAnalyzer().analyse (track);
    const auto target = (int) std::lround (before.loudnessLufs);
    ASSERT_LT (std::abs ((float) target - before.loudnessLufs), 0.5f);

    // An old time, so that a rewrite would show in it.
    ASSERT_TRUE (track.setLastModificationTime (juce::Time (2020, 0, 1, 12, 0)));
    const auto bytes = pwtest::readBytes (track);
    struct stat was {};
    ASSERT_EQ (::stat (track.getFullPathName().toRawUTF8(), &was), 0);

    ASSERT_EQ (process ({ "near.mp3" }, target), "");

    struct stat now {};
    ASSERT_EQ (::stat (track.getFullPathName().toRawUTF8(), &now), 0);
    EXPECT_EQ (now.st_ino, was.st_ino);
    EXPECT_EQ (now.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ (now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    EXPECT_TRUE (pwtest::readBytes (track) == bytes);
    EXPECT_FALSE (backupFolder.getChildFile ("Album/near.mp3").exists());
    EXPECT_FALSE (log.contains ("Copying processed file to destination")) << log.lines.joinIntoString ("\n");

    const auto record = recorder.resultsFor ("near.mp3").back();
    EXPECT_EQ (record.errorDuringProcessing, "");
    EXPECT_FLOAT_EQ (record.adjustedLoudness, before.loudnessLufs);   // no step: what the file holds
    ASSERT_NE (cachedEntry (track, (float) target), nullptr);

    recorder.clear();
    ASSERT_EQ (process ({ "near.mp3" }, target), "");
    EXPECT_TRUE (recorder.resultsFor ("near.mp3").back().skippedDueToCaching);
    EXPECT_TRUE (pwtest::readBytes (track) == bytes);
}

// What an analysis predicts for a track (the processing run's decision, with the limiter on the
// loudest window only) is what a processing run then writes: the same skip decision, the same
// loudness within 0.3 LU and peak within 0.1 dB. The tracks are music-like: a burst of full scale
// outside the loudest window, a track whose limiting costs about as much loudness as it takes off
// the peaks (the limit holds it back), plain gain, and too much limiting.
TEST_F (RealTrackLevelling, AnalysisPredictsWhatProcessingWrites)
{
    const std::map<juce::String, juce::File> sources { { "music", musicWithBurst() }, { "dense", denseTrack() },
                                                       { "low sine", lowSineTrack() } };

    struct Case { const char* source; const char* name; float adjustedPeak; };
    const Case cases[] = {
        { "music", "burst.wav", 3.0f },   { "music", "burst.aiff", 4.0f }, { "music", "burst.flac", 3.0f },
        { "dense", "dense.wav", 1.75f },  { "dense", "dense.flac", 2.75f },
        { "music", "plain.aiff", -1.0f }, { "music", "too much.wav", 7.0f },
        { "low sine", "low sine.wav", 3.5f },   // refuses the corrective pass to the limit (at -8 LUFS)
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        recorder.clear();
        cacheFile.deleteFile();
        const auto track = album.getChildFile (c.name);
        tool ({ "sox", "-R", sources.at (c.source).getFullPathName(), track.getFullPathName() });

        const auto levels = AudioAnalyzer().analyse (track);
        ProcessingRequest r;
        r.targetLoudness = (int) std::lround (levels.loudnessLufs + c.adjustedPeak - levels.peakDb);
        r.useLimiter = true;
        r.limiterForMp3 = true;

        auto predicted = ResultReporter::createResult (track, album.getFullPathName());
        predictLevelling (track, levels, r, predicted);
        ASSERT_EQ (process ({ c.name }, r.targetLoudness), "");
        const auto written = recorder.resultsFor (c.name).back();

        const bool levelled = ! written.outputPath.empty();
        EXPECT_EQ (written.skippedDueToExcessiveGainReduction, predicted.skippedDueToExcessiveGainReduction);
        EXPECT_EQ (written.skippedDueToLimiterCounterproductive, predicted.skippedDueToLimiterCounterproductive);
        EXPECT_EQ (written.skippedDueToClipping, predicted.skippedDueToClipping);
        EXPECT_EQ (predicted.errorDuringProcessing, "");
        EXPECT_EQ (levelled, c.adjustedPeak < 6.0f);

        if (levelled)
        {
            EXPECT_NEAR (predicted.adjustedLoudness, written.adjustedLoudness, 0.3f);
            EXPECT_NEAR (predicted.adjustedPeak, written.adjustedPeak, 1e-4f);
            EXPECT_EQ (std::isnan (predicted.actualOutputPeakDb), std::isnan (written.actualOutputPeakDb));
            if (! std::isnan (written.actualOutputPeakDb))
            {
                EXPECT_NEAR (predicted.actualOutputPeakDb, written.actualOutputPeakDb, 0.1f);
                EXPECT_NEAR (predicted.limiterGainReductionDb, written.limiterGainReductionDb, 0.5f);
            }
        }
    }
}

// What a track holds while it is measured, calibrated, limited and written, counted by this
// executable's own allocator, stays within what the memory budget reserves for it. At high rates
// the calibration's copies of the loudest three seconds are most of it (some 20 MB at 192 kHz
// stereo, 40 MB at 384 kHz): an estimate that left out the rate would fall short. And what the
// estimate adds for a higher rate must cover what the track really holds more, whatever the fixed
// allowance leaves spare: an estimate that counted too few copies of the window falls short there.
TEST_F (RealTrackLevelling, ATrackHoldsNoMoreThanItsMemoryEstimateWhileItIsCalibratedAndLimited)
{
    if (! pwtest::HeapPeak::isCounting())
        GTEST_SKIP() << "allocations are not counted under a sanitizer";

    struct Case { const char* name; const char* rate; const char* channels; const char* seconds; };
    const Case cases[] = {
        { "cd.wav", "44100", "2", "20" },
        { "hires.flac", "192000", "2", "10" },
        { "hires.aiff", "384000", "2", "6" },
        { "dat.mp3", "48000", "2", "10" },
    };

    std::map<juce::String, std::pair<std::int64_t, juce::int64>> heldAndEstimate;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        recorder.clear();
        cacheFile.deleteFile();
        const auto track = album.getChildFile (c.name);
        const auto made = track.hasFileExtension ("mp3") ? scratchFile ("for lame.wav") : track;
        tool ({ "sox", "-R", "-n", "-r", c.rate, "-b", "24", "-c", c.channels, made.getFullPathName(),
                "synth", c.seconds, "pinknoise", "vol", "0.9" });

        if (made != track)
            tool ({ "lame", "--quiet", "-b", "192", made.getFullPathName(), track.getFullPathName() });

        // Peaks 3 dB over full scale at the target: the limiter has work to do.
        const auto before = AudioAnalyzer().analyse (track);
        const auto target = (int) std::lround (before.loudnessLufs + 3.0f - before.peakDb);
        const auto estimate = TrackMemoryBudget::estimateHeldBytes (track);

        const pwtest::HeapPeak heap;
        ASSERT_EQ (process ({ c.name }, target), "");
        const auto held = heap.growth();

        EXPECT_GT (recorder.resultsFor (c.name).back().limiterGainReductionDb, 0.0f) << log.lines.joinIntoString ("\n");
        EXPECT_LE (held, estimate);
        heldAndEstimate[c.name] = { held, estimate };
    }

    const auto [cdHeld, cdEstimate] = heldAndEstimate["cd.wav"];

    for (const auto* name : { "hires.flac", "hires.aiff" })
    {
        const auto [held, estimate] = heldAndEstimate[name];
        EXPECT_LE (held - cdHeld, estimate - cdEstimate) << name;
    }
}

// Near the limit of the gain reduction a raise that the limiter refuses is searched below: a
// limited track lands within 0.1 LU of its target, or uses the whole limit (5.9 dB or more) and
// is then the loudest the limit allows, which the log says; it is never above the target. An
// analysis runs the same passes and predicts every figure of a WAV, AIFF or FLAC exactly.
TEST_F (RealTrackLevelling, LimitedTrackEndsOnTheTargetOrAtTheLimitAndAnalysisForeseesItExactly)
{
    struct Case { const char* name; const char* rate; const char* channels; const char* seconds; const char* noise; int target; };
    const Case cases[] = {
        { "two seconds.wav", "44100", "2", "2", "pinknoise", -9 },     // stopped 0.26 LU short at 5.75 dB
        { "brown 22k mono.aiff", "22050", "1", "6", "brownnoise", -9 }, // stopped 4 LU short at 4.25 dB
        { "pink 22k mono.aiff", "22050", "1", "10", "pinknoise", -9 },  // stopped 1.9 LU short at 4.74 dB
        { "pink 22k mono.flac", "22050", "1", "10", "pinknoise", -12 }, // on the target with room to spare
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        recorder.clear();
        log.lines.clear();
        cacheFile.deleteFile();
        const auto track = album.getChildFile (c.name);
        tool ({ "sox", "-R", "-n", "-r", c.rate, "-b", "16", "-c", c.channels, track.getFullPathName(),
                "synth", c.seconds, c.noise, "gain", "-n", "-10" });

        const auto levels = AudioAnalyzer().analyse (track);
        ProcessingRequest r;
        r.targetLoudness = c.target;
        r.useLimiter = true;
        r.limiterForMp3 = true;
        auto predicted = ResultReporter::createResult (track, album.getFullPathName());
        predictLevelling (track, levels, r, predicted);

        ASSERT_EQ (process ({ c.name }, c.target), "");
        const auto written = recorder.resultsFor (c.name).back();
        ASSERT_FALSE (written.outputPath.empty()) << log.lines.joinIntoString ("\n");
        ASSERT_GT (written.limiterGainReductionDb, 0.0f);

        const auto after = AudioAnalyzer().analyse (track);
        const auto target = (float) c.target;
        EXPECT_NEAR (written.adjustedLoudness, after.loudnessLufs, 0.05f);
        EXPECT_LE (after.loudnessLufs, target + 0.1f);
        EXPECT_LE (written.limiterGainReductionDb, 6.0f);

        if (after.loudnessLufs < target - 0.1f)
        {
            EXPECT_GE (written.limiterGainReductionDb, 5.9f);
            EXPECT_TRUE (log.contains (juce::String (c.name) + " is held back by the limiter's limit: ")) << log.lines.joinIntoString ("\n");
        }

        EXPECT_FLOAT_EQ (predicted.adjustedLoudness, written.adjustedLoudness);
        EXPECT_FLOAT_EQ (predicted.actualOutputPeakDb, written.actualOutputPeakDb);
        EXPECT_FLOAT_EQ (predicted.limiterGainReductionDb, written.limiterGainReductionDb);
        EXPECT_FALSE (predicted.predictionIsEstimate);
        EXPECT_FALSE (toJsonObject (predicted).hasProperty ("predictionIsEstimate"));
    }
}

// A limited MP3 is encoded again lower when its encoding peaks above full scale, by a cut that
// changes from pass to pass: the search compares the passes before their cuts, and a pass that
// lands above the target is never the one written. An analysis limits the decoded track without
// encoding it, so it says that its figures are an estimate.
TEST_F (RealTrackLevelling, LimitedMp3IsNeverWrittenAboveTheTargetAndItsPredictionIsAnEstimate)
{
    struct Case { const char* name; const char* seconds; int target; };
    const Case cases[] = {
        { "cut first.mp3", "20", -14 },   // cut 0 dB, then 0.57 dB: landed 1.46 LU above
        { "cut once.mp3", "8", -13 },     // cut 0.56 dB, then none: landed 0.15 LU above
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        recorder.clear();
        log.lines.clear();
        cacheFile.deleteFile();
        const auto wav = scratchFile ("for lame.wav");
        const auto track = album.getChildFile (c.name);
        tool ({ "sox", "-R", "-n", "-r", "32000", "-b", "16", "-c", "1", wav.getFullPathName(),
                "synth", c.seconds, "pinknoise", "tremolo", "0.25", "60", "gain", "-n", "-10" });
        tool ({ "lame", "--quiet", "-b", "64", wav.getFullPathName(), track.getFullPathName() });

        const auto levels = AudioAnalyzer().analyse (track);
        ProcessingRequest r;
        r.targetLoudness = c.target;
        r.useLimiter = true;
        r.limiterForMp3 = true;
        auto predicted = ResultReporter::createResult (track, album.getFullPathName());
        predictLevelling (track, levels, r, predicted);

        ASSERT_EQ (process ({ c.name }, c.target), "");
        const auto written = recorder.resultsFor (c.name).back();
        ASSERT_FALSE (written.outputPath.empty()) << log.lines.joinIntoString ("\n");
        ASSERT_GT (written.limiterGainReductionDb, 0.0f);
        EXPECT_TRUE (log.contains ("lowering the limiter's ceiling by ")) << log.lines.joinIntoString ("\n");

        const auto after = AudioAnalyzer().analyse (track);
        EXPECT_NEAR (written.adjustedLoudness, after.loudnessLufs, 1e-3f);
        EXPECT_LE (after.loudnessLufs, (float) c.target + 0.1f) << log.lines.joinIntoString ("\n");
        EXPECT_LE (after.peakDb, 0.0f);

        EXPECT_TRUE (predicted.predictionIsEstimate);
        EXPECT_TRUE ((bool) toJsonObject (predicted)["predictionIsEstimate"]);
        EXPECT_GT (predicted.limiterGainReductionDb, 0.0f);
        EXPECT_FALSE (predicted.skippedDueToExcessiveGainReduction);
    }
}

// Each pass of a limited MP3 decodes, limits and encodes the whole track. The limiter alone is
// rehearsed on the decoded track first, and the first encode takes the gain that brings its
// output to the target: a track whose calibrated gain lands 0.2 LU above the target on the whole
// track is encoded once.
TEST_F (RealTrackLevelling, LimitedMp3StartsFromTheRehearsedGainAndIsEncodedOnce)
{
    const auto wav = scratchFile ("for lame.wav");
    const auto track = album.getChildFile ("rehearsed.mp3");
    tool ({ "sox", "-R", "-n", "-r", "32000", "-b", "16", "-c", "1", wav.getFullPathName(),
            "synth", "12", "pinknoise", "tremolo", "0.25", "60", "gain", "-n", "-10" });
    tool ({ "lame", "--quiet", "-b", "64", wav.getFullPathName(), track.getFullPathName() });

    ASSERT_EQ (process ({ "rehearsed.mp3" }, -13), "");
    const auto written = recorder.resultsFor ("rehearsed.mp3").back();
    ASSERT_FALSE (written.outputPath.empty()) << log.lines.joinIntoString ("\n");

    EXPECT_EQ (log.countStartingWith ("Rehearsed the limiter on 1_rehearsed.mp3: encoding it first with "), 1)
        << log.lines.joinIntoString ("\n");
    EXPECT_EQ (log.countStartingWith ("Encoded MP3 peaks at "), 1) << log.lines.joinIntoString ("\n");
    EXPECT_EQ (log.countStartingWith ("Limiting rehearsed.mp3 again with "), 0);
    EXPECT_NEAR (AudioAnalyzer().analyse (track).loudnessLufs, -13.0f, 0.1f);
}
