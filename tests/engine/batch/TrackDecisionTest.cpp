// The per-track decision, driven through the batch driver with a stand-in analyser,
// calibration and strategy: one single-track job per row.

#include "BatchFixture.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace batchtest;

namespace
{
    enum class Path { plainGain, limiter, overLimit, wouldClip };

    struct Row
    {
        const char* name;
        const char* file;
        float loudness, peak;        // what the analyser measures
        bool useLimiter, limiterForMp3;
        Path path;
        float adjustedPeak;
        const char* logLine;         // a line the row must log
    };

    // Target -14 throughout: a loudness of -20 means a gain of 6 dB.
    const Row rows[] = {
        { "adjusted peak -2",          "a.wav",  -20.0f,   -8.0f,  true,  true,  Path::plainGain, -2.0f,
          "Processing file a.wav, -20.000000 -> -14" },
        { "adjusted peak exactly 0",   "b.wav",  -20.0f,   -6.0f,  true,  true,  Path::plainGain,  0.0f,
          "Processing file b.wav, -20.000000 -> -14" },
        { "adjusted peak 5",           "c.wav",  -20.0f,   -1.0f,  true,  true,  Path::limiter,    5.0f,
          "Calibrated gain adjustment: 6.50 dB (original: 6.00 dB)" },
        { "adjusted peak exactly 6",   "d.aiff", -20.0f,    0.0f,  true,  true,  Path::limiter,    6.0f,
          "Performing limiter calibration for: d.aiff" },
        { "adjusted peak 6.5",         "e.wav",  -20.0f,    0.5f,  true,  true,  Path::overLimit,  6.5f,
          "Skipped file (excessive gain reduction required): e.wav (required: 6.5 dB, max: 6 dB)" },
        { "limiter off",               "f.wav",  -20.0f,   -1.0f,  false, true,  Path::wouldClip,  5.0f,
          "WARNING: f.wav would be clipped by 5.000000dB, skipping processing" },
        { "MP3 with MP3 limiter off",  "g.mp3",  -20.0f,   -4.5f,  true,  false, Path::wouldClip,  1.5f,
          "WARNING: g.mp3 would be clipped by 1.500000dB, skipping processing" },
        { "WAV with MP3 limiter off",  "g.wav",  -20.0f,   -4.5f,  true,  false, Path::limiter,    1.5f,
          "Performing limiter calibration for: g.wav" },
        { "upper-case .MP3",           "h.MP3",  -20.0f,   -1.0f,  true,  true,  Path::limiter,    5.0f,
          "Performing limiter calibration for: h.MP3" },
        { "silence",                   "s.wav", -300.0f, -100.0f,  true,  true,  Path::overLimit, 186.0f,
          "Skipped file (excessive gain reduction required): s.wav (required: 186 dB, max: 6 dB)" },
        { "silence, limiter off",      "t.wav", -300.0f, -100.0f,  false, true,  Path::wouldClip, 186.0f,
          "WARNING: t.wav would be clipped by 186.000000dB, skipping processing" },
    };
}

class TrackDecision : public BatchFixture {};

TEST_F (TrackDecision, EachRowTakesItsPathWithItsRecordProgressLogAndCacheEntry)
{
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        recorder.clear();
        behaviour = {};
        cacheFile.deleteFile();

        const auto track = addTrack (row.file);
        const auto before = track.loadFileAsString();
        behaviour.levels[row.file] = { row.loudness, row.peak, 1234 };
        behaviour.levels["1_" + juce::String (row.file)] = { -14.06f, -0.7f, 0 };  // the working copy, if measured

        auto r = request ({ row.file });
        r.useLimiter = row.useLimiter;
        r.limiterForMp3 = row.limiterForMp3;
        ASSERT_EQ (runJob (r), "");

        const auto sent = recorder.resultsFor (row.file);
        ASSERT_GE (sent.size(), 2u);
        EXPECT_TRUE (std::isnan (sent.front().originalLoudness)); // first the fresh record
        const auto& last = sent.back();

        // Only a limited MP3 is measured as written: re-encoding moves its levels.
        const bool limitedMp3 = row.path == Path::limiter && juce::File (row.file).hasFileExtension ("mp3");
        const auto measuredFiles = limitedMp3 ? std::vector<juce::String> { row.file, "1_" + juce::String (row.file) }
                                              : std::vector<juce::String> { row.file };
        EXPECT_EQ (behaviour.analysed, measuredFiles);

        EXPECT_FLOAT_EQ (last.originalLoudness, row.loudness);
        EXPECT_FLOAT_EQ (last.adjustedLoudness, limitedMp3 ? -14.06f : -14.0f);
        EXPECT_FLOAT_EQ (last.adjustedPeak, row.adjustedPeak);
        EXPECT_EQ (last.fileExtension, juce::File (row.file).getFileExtension().toStdString());
        EXPECT_TRUE (log.contains (row.logLine)) << log.lines.joinIntoString ("\n");

        const bool rewritten = row.path == Path::plainGain || row.path == Path::limiter;
        EXPECT_EQ (last.skippedDueToExcessiveGainReduction, row.path == Path::overLimit);
        EXPECT_EQ (last.skippedDueToClipping, row.path == Path::wouldClip);
        EXPECT_FALSE (last.skippedDueToCaching || last.skippedDueToLimiterCounterproductive
                      || last.skippedDueToUnsupportedFormat || last.skippedDueToUnsupportedChannelLayout);
        EXPECT_EQ (last.errorDuringProcessing, "");
        EXPECT_EQ (text (last.outputPath), rewritten ? track.getFullPathName() : juce::String());

        // A rewritten track reports progress once and is committed; a skipped one twice and is left alone.
        EXPECT_EQ (progressReportsOf (1, 1), rewritten ? 1 : 2);
        const std::vector<juce::String> phases = rewritten ? std::vector<juce::String> { "processing", "saving" }
                                                           : std::vector<juce::String> { "processing" };
        EXPECT_EQ (recorder.phases(), phases);
        EXPECT_EQ (track.loadFileAsString(), rewritten ? before + (row.path == Path::limiter ? "|limited" : "|gain") : before);

        const auto entry = cachedEntry (track);
        ASSERT_EQ (entry != nullptr, rewritten);

        if (row.path == Path::plainGain)
        {
            ASSERT_EQ (behaviour.strategyCalls.size(), 1u);
            EXPECT_FALSE (behaviour.strategyCalls[0].withLimiter);
            EXPECT_NEAR (behaviour.strategyCalls[0].linearGain, std::pow (10.0, 6.0 / 20.0), 1e-5);
            EXPECT_TRUE (behaviour.calibrations.empty());
            EXPECT_EQ (last.limiterGainReductionDb, 0.0f);
            EXPECT_TRUE (std::isnan (last.actualOutputPeakDb));
        }
        else if (row.path == Path::limiter)
        {
            const bool mp3 = juce::File (row.file).hasFileExtension ("mp3");
            ASSERT_EQ (behaviour.calibrations.size(), 1u);
            const auto& c = behaviour.calibrations[0];
            EXPECT_EQ (c.request.windowStart, 1234);
            EXPECT_FLOAT_EQ (c.request.measuredLoudness, row.loudness);
            EXPECT_FLOAT_EQ (c.request.gainDb, 6.0f);
            EXPECT_FLOAT_EQ (c.request.targetLoudness, -14.0f);
            EXPECT_EQ (c.request.passes, 2);
            EXPECT_FLOAT_EQ (c.ceilingDb, mp3 ? -1.0f : -0.2f);
            EXPECT_FLOAT_EQ (c.driveDb, mp3 ? 1.0f : 0.2f);

            // The rewriting uses the calibrated gain (6.5 dB) through the limiter.
            ASSERT_EQ (behaviour.strategyCalls.size(), 1u);
            EXPECT_TRUE (behaviour.strategyCalls[0].withLimiter);
            EXPECT_NEAR (behaviour.strategyCalls[0].linearGain, std::pow (10.0, 6.5 / 20.0), 1e-5);
            EXPECT_FLOAT_EQ (last.limiterGainReductionDb, 2.5f);
            EXPECT_FLOAT_EQ (last.actualOutputPeakDb, mp3 ? -0.7f : -0.2f);
        }
        else
        {
            EXPECT_TRUE (behaviour.strategyCalls.empty());
            EXPECT_TRUE (behaviour.calibrations.empty());
        }

        if (entry != nullptr)
        {
            // The cache holds the target and the peak of the file as written: the limiter's
            // (the MP3's measured -0.7 dB, the others' ceiling of -0.2 dB), or the plain gain's.
            EXPECT_FLOAT_EQ (entry->levels.loudnessLufs, -14.0f);
            EXPECT_FLOAT_EQ (entry->levels.peakDb, row.path == Path::limiter ? (limitedMp3 ? -0.7f : -0.2f) : row.adjustedPeak);
            EXPECT_FLOAT_EQ (entry->limiterGainReductionDb, row.path == Path::limiter ? 2.5f : 0.0f);
        }

        // Skipped or not, the processing folder is empty after the job.
        EXPECT_TRUE (processingFolder.findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
    }
}

TEST_F (TrackDecision, TrackInTheCacheIsSkippedWithCachedLevelsAndNeitherMeasuredNorCopied)
{
    const auto track = addTrack ("cached.wav");
    cache ("cached.wav", 1.25f);

    auto r = request ({ "cached.wav" });
    r.backupFolder = backupFolder;
    ASSERT_EQ (runJob (r), "");

    const auto last = recorder.resultsFor ("cached.wav").back();
    EXPECT_TRUE (last.skippedDueToCaching);
    EXPECT_FLOAT_EQ (last.originalLoudness, -14.0f);
    EXPECT_FLOAT_EQ (last.originalPeak, -1.5f);
    EXPECT_FLOAT_EQ (last.adjustedPeak, -1.5f);
    EXPECT_FLOAT_EQ (last.limiterGainReductionDb, 1.25f);
    EXPECT_TRUE (log.contains ("Skipping cached file: '" + track.getFullPathName()));
    EXPECT_TRUE (behaviour.analysed.empty());
    EXPECT_TRUE (behaviour.strategyCalls.empty());
    EXPECT_EQ (progressReportsOf (1, 1), 1);
    EXPECT_FALSE (backupFolder.getChildFile ("Album/cached.wav").exists()); // no backup either
    EXPECT_EQ (recorder.protocol(), "processing p0/0 p1/1");
}

TEST_F (TrackDecision, FailuresOfOneTrackEndInItsRecordAndTheJobGoesOn)
{
    struct Case
    {
        const char* name;
        const char* file;
        std::function<void (Behaviour&)> arrange;
        std::function<void (const AnalyticsDatapointBundle&)> check;
        juce::String logLine;
        int progressReports;
        bool rewritten;
    };

    const Case cases[] = {
        { "more than two channels", "six.wav",
          [] (Behaviour& b) { b.analysisFailure["six.wav"] = [] { throw UnsupportedChannelLayoutException ("6 channels"); }; },
          [] (const AnalyticsDatapointBundle& r) { EXPECT_TRUE (r.skippedDueToUnsupportedChannelLayout); EXPECT_TRUE (std::isnan (r.originalLoudness)); },
          "Skipping file 'six.wav': 6 channels", 1, false },
        { "analysis fails", "bad.wav",
          [] (Behaviour& b) { b.analysisFailure["bad.wav"] = [] { throw std::runtime_error ("damaged"); }; },
          [] (const AnalyticsDatapointBundle& r) { EXPECT_EQ (r.errorDuringProcessing, "Could not analyze 'bad.wav'. The file may be corrupted or in an unsupported format."); },
          "Analysis failed for bad.wav: damaged", 1, false },
        { "rewriting fails", "broken.wav",
          [] (Behaviour& b) { b.strategyFailure["broken.wav"] = [] { throw std::runtime_error ("bad chunk"); }; },
          [] (const AnalyticsDatapointBundle& r)
          {
              EXPECT_EQ (r.errorDuringProcessing, "Could not process 'broken.wav'. The file may be corrupted or in an unsupported format.");
              EXPECT_FLOAT_EQ (r.adjustedPeak, -2.0f);
              EXPECT_EQ (r.outputPath, "");
          },
          "Processing failed for broken.wav: bad chunk", 2, false },
        { "limiter over its limit while rewriting", "loud.wav",
          [] (Behaviour& b)
          {
              b.levels["loud.wav"] = { -20.0f, -1.0f, 0 };
              b.strategyFailure["loud.wav"] = [] { throw ExcessiveGainReductionException ("Excessive gain reduction detected: 6.500000 dB"); };
          },
          [] (const AnalyticsDatapointBundle& r) { EXPECT_TRUE (r.skippedDueToExcessiveGainReduction); EXPECT_EQ (r.limiterGainReductionDb, 0.0f); },
          "Skipped file (runtime excessive gain reduction): loud.wav - Excessive gain reduction detected: 6.500000 dB", 2, false },
        { "limiter counterproductive", "flat.wav",
          [] (Behaviour& b)
          {
              b.levels["flat.wav"] = { -20.0f, -1.0f, 0 };
              b.calibrate = [] (const LimiterCalibrationRequest& r) { return LimiterCalibrationResult { r.gainDb, CalibrationOutcome::counterproductive }; };
          },
          [] (const AnalyticsDatapointBundle& r) { EXPECT_TRUE (r.skippedDueToLimiterCounterproductive); },
          "Skipped file (limiter counterproductive): flat.wav", 2, false },
        { "calibration throws: the limiter runs at the uncalibrated gain", "nocal.wav",
          [] (Behaviour& b)
          {
              b.levels["nocal.wav"] = { -20.0f, -1.0f, 0 };
              b.calibrate = [] (const LimiterCalibrationRequest&) -> LimiterCalibrationResult { throw std::runtime_error ("cannot decode"); };
          },
          [] (const AnalyticsDatapointBundle& r) { EXPECT_FLOAT_EQ (r.limiterGainReductionDb, 2.5f); EXPECT_FLOAT_EQ (r.actualOutputPeakDb, -0.2f); },
          "Calibration failed, using original gain: cannot decode", 1, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        recorder.clear();
        behaviour = {};
        cacheFile.deleteFile();
        c.arrange (behaviour);

        const auto track = addTrack (c.file);
        const auto other = addTrack ("fine.wav");
        const auto before = track.loadFileAsString();

        ASSERT_EQ (runJob (request ({ c.file, "fine.wav" })), "");

        c.check (recorder.resultsFor (c.file).back());
        EXPECT_TRUE (log.contains (c.logLine)) << log.lines.joinIntoString ("\n");
        EXPECT_EQ (progressReportsOf (1, 2), c.progressReports);
        EXPECT_EQ (track.loadFileAsString() != before, c.rewritten);
        EXPECT_EQ (cachedEntry (track) != nullptr, c.rewritten);

        // The next track is handled as usual.
        EXPECT_EQ (text (recorder.resultsFor ("fine.wav").back().outputPath), other.getFullPathName());
        EXPECT_TRUE (other.loadFileAsString().endsWith ("|gain"));
    }

    // The uncalibrated gain went to the limiter when the calibration threw.
    EXPECT_NEAR (behaviour.strategyCalls.front().linearGain, std::pow (10.0, 6.0 / 20.0), 1e-5);
}

// A gain that the calibration raised was only tried on the loudest window: when the whole track
// refuses it, the track is levelled with the largest gain the calibration limited within the
// limit, then with the initial gain; only a track that refuses the initial gain is skipped.
TEST_F (TrackDecision, RefusedCalibratedGainFallsBackBeforeTheTrackIsSkipped)
{
    struct Case
    {
        const char* name;
        LimiterCalibrationResult calibration;
        float refusesAboveDb;
        std::vector<float> triedDb;   // the gains the rewriting got, in order
        bool levelled;
        const char* logLine;
    };

    const auto none = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        { "calibrated gain fits", { 8.0f, CalibrationOutcome::success, 7.0f }, 9.0f, { 8.0f }, true,
          "Calibrated gain adjustment: 8.00 dB (original: 6.00 dB)" },
        { "falls back to the calibration's largest gain within the limit", { 8.0f, CalibrationOutcome::success, 7.0f },
          7.5f, { 8.0f, 7.0f }, true,
          "Limiter refused a gain of 8.00 dB for x.wav (Excessive gain reduction detected: 6.500000 dB), levelling with 7.00 dB" },
        { "falls back to the initial gain", { 8.0f, CalibrationOutcome::success, 7.0f }, 6.5f, { 8.0f, 7.0f, 6.0f }, true,
          "Limiter refused a gain of 7.00 dB for x.wav (Excessive gain reduction detected: 6.500000 dB), levelling with 6.00 dB" },
        { "no gain from the calibration to fall back to", { 8.0f, CalibrationOutcome::success, none }, 7.5f, { 8.0f, 6.0f }, true,
          "levelling with 6.00 dB" },
        { "even the initial gain is refused", { 8.0f, CalibrationOutcome::success, 7.0f }, 5.5f, { 8.0f, 7.0f, 6.0f }, false,
          "Skipped file (runtime excessive gain reduction): x.wav - Excessive gain reduction detected: 6.500000 dB" },
        { "the calibration saw the initial gain refused", { 6.0f, CalibrationOutcome::excessiveGainReduction, none }, 9.0f, {},
          false, "Skipped file (excessive gain reduction at the initial gain): x.wav" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        recorder.clear();
        behaviour = {};
        cacheFile.deleteFile();
        const auto track = addTrack ("x.wav");
        behaviour.levels["x.wav"] = { -20.0f, -1.0f, 0 };   // gain 6, adjusted peak 5: the limiter
        behaviour.levels["1_x.wav"] = { -14.05f, -8.0f, 0 }; // as written, within reach of the target
        behaviour.calibrate = [&c] (const LimiterCalibrationRequest&) { return c.calibration; };
        behaviour.limiterRefusesAboveDb = c.refusesAboveDb;

        ASSERT_EQ (runJob (request ({ "x.wav" })), "");

        ASSERT_EQ (behaviour.strategyCalls.size(), c.triedDb.size());
        for (size_t k = 0; k < c.triedDb.size(); ++k)
        {
            EXPECT_TRUE (behaviour.strategyCalls[k].withLimiter);
            EXPECT_NEAR (juce::Decibels::gainToDecibels (behaviour.strategyCalls[k].linearGain), c.triedDb[k], 1e-4);
        }

        const auto last = recorder.resultsFor ("x.wav").back();
        EXPECT_TRUE (log.contains (c.logLine)) << log.lines.joinIntoString ("\n");
        EXPECT_EQ (last.skippedDueToExcessiveGainReduction, ! c.levelled);
        EXPECT_FALSE (last.skippedDueToLimiterCounterproductive);
        EXPECT_EQ (progressReportsOf (1, 1), c.levelled ? 1 : 2);

        // Each attempt starts from the track's own bytes: a refused one leaves nothing behind.
        EXPECT_EQ (track.loadFileAsString(), c.levelled ? "original x.wav|limited" : "original x.wav");
        EXPECT_EQ (text (last.outputPath), c.levelled ? track.getFullPathName() : juce::String());
        EXPECT_EQ (cachedEntry (track) != nullptr, c.levelled);
        if (c.levelled)
        {
            EXPECT_FLOAT_EQ (last.limiterGainReductionDb, 2.5f);
            // The written file's peak: the ceiling, or (after a fallback) what the stand-in analyser measures.
            EXPECT_FLOAT_EQ (cachedEntry (track)->levels.peakDb, c.triedDb.size() > 1 ? -8.0f : -0.2f);
        }
        log.lines.clear();
    }
}

// Re-encoding a limited MP3 moves its loudness and peaks, and a track limited with a fallback gain
// comes out below the target: their records give what the written file measures (with the job's
// analyser), the cache entry keeps the target and the written file's peak. Every other limited
// track keeps the target and the ceiling; a measurement that fails leaves the track levelled with
// those figures.
TEST_F (TrackDecision, LimitedMp3AndFallbackGainRecordTheLevelsOfTheWrittenFile)
{
    struct Case
    {
        const char* name;
        const char* file;
        LimiterCalibrationResult calibration;
        float refusesAboveDb;
        bool measurementFails;
        float loudness, peak;        // expected in the record
        const char* logLine;
    };

    const auto none = std::numeric_limits<float>::quiet_NaN();
    const auto never = std::numeric_limits<float>::infinity();
    const LimiterCalibrationResult raised { 6.5f, CalibrationOutcome::success, 6.0f };

    const Case cases[] = {
        { "limited MP3", "x.mp3", raised, never, false, -14.08f, 0.4f,
          "Measured x.mp3 as written: -14.08 LUFS, peak 0.40 dBFS (target -14 LUFS)" },
        { "WAV with its calibrated gain", "x.wav", raised, never, false, -14.0f, -0.2f, nullptr },
        { "WAV refusing the calibrated gain", "x.wav", { 8.0f, CalibrationOutcome::success, 7.0f }, 7.5f, false,
          -14.08f, 0.4f, "Measured x.wav as written: -14.08 LUFS, peak 0.40 dBFS (target -14 LUFS)" },
        { "WAV whose calibration fell back", "x.wav", { 6.0f, CalibrationOutcome::success, 6.0f, true }, never, false,
          -14.08f, 0.4f, "Measured x.wav as written: -14.08 LUFS, peak 0.40 dBFS (target -14 LUFS)" },
        { "MP3 at the uncalibrated gain", "x.mp3", { 6.0f, CalibrationOutcome::success, none }, never, false,
          -14.08f, 0.4f, "Measured x.mp3 as written: " },
        { "MP3 whose measurement fails", "x.mp3", raised, never, true, -14.0f, -1.0f,
          "Could not measure x.mp3 as written, its record keeps the target and the limiter's ceiling: cannot decode" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        startCase();
        const auto track = addTrack (c.file);
        const auto workingCopy = "1_" + juce::String (c.file);
        behaviour.levels[c.file] = { -20.0f, -1.0f, 0 };          // gain 6, adjusted peak 5: the limiter
        behaviour.levels[workingCopy] = { -14.08f, 0.4f, 0 };      // what the written file measures
        behaviour.calibrate = [&c] (const LimiterCalibrationRequest&) { return c.calibration; };
        behaviour.limiterRefusesAboveDb = c.refusesAboveDb;
        if (c.measurementFails)
            behaviour.analysisFailure[workingCopy] = [] { throw std::runtime_error ("cannot decode"); };

        ASSERT_EQ (runJob (request ({ c.file })), "");

        const bool measured = c.logLine != nullptr && juce::String (c.logLine).startsWith ("Measured");
        const auto last = recorder.resultsFor (c.file).back();
        EXPECT_FLOAT_EQ (last.adjustedLoudness, c.loudness);
        EXPECT_FLOAT_EQ (last.actualOutputPeakDb, c.peak);
        EXPECT_FLOAT_EQ (last.originalLoudness, -20.0f);
        EXPECT_FLOAT_EQ (last.adjustedPeak, 5.0f);
        EXPECT_FLOAT_EQ (last.limiterGainReductionDb, 2.5f);
        EXPECT_EQ (last.errorDuringProcessing, "");
        EXPECT_EQ (text (last.outputPath), track.getFullPathName());
        EXPECT_TRUE (track.loadFileAsString().endsWith ("|limited"));
        EXPECT_EQ (progressReportsOf (1, 1), 1);

        // Measured once, after the rewriting, or not at all.
        EXPECT_EQ (std::count (behaviour.analysed.begin(), behaviour.analysed.end(), workingCopy),
                   measured || c.measurementFails ? 1 : 0);
        EXPECT_EQ (log.countStartingWith ("Measured "), measured ? 1 : 0);
        if (c.logLine != nullptr)
        {
            EXPECT_TRUE (log.contains (c.logLine)) << log.lines.joinIntoString ("\n");
        }

        // The cache keeps the target, so the next run at it finds the track.
        const auto entry = cachedEntry (track);
        ASSERT_NE (entry, nullptr);
        EXPECT_FLOAT_EQ (entry->levels.loudnessLufs, -14.0f);
        EXPECT_FLOAT_EQ (entry->levels.peakDb, c.peak);
    }
}

// A limited track that comes out more than 0.1 LU from the target is limited again from its own
// bytes, with the gain corrected by what it missed (scaled by how the loudness followed the gain),
// while the limit leaves room; a corrective pass that the limiter refuses is searched below (here
// by halving, since the stand-in's refusal tells no gain reduction), within six passes in all, and
// the best pass that was accepted is the one written, which the record then gives.
TEST_F (TrackDecision, LimitedTrackOffTheTargetIsLimitedAgainWithACorrectedGain)
{
    struct Case
    {
        const char* name;
        std::function<AnalysisResult (float)> written;   // the file as written, by gain
        float reduction, refusesAboveDb;
        std::vector<float> triedDb;
        float loudness;                                  // in the record
    };

    const auto never = std::numeric_limits<float>::infinity();
    // The limiter passes on 0.8 dB of every dB: at the calibrated 6.5 dB the track is 1 LU short.
    const auto following = [] (float g) { return AnalysisResult { -15.0f + 0.8f * (g - 6.5f), -1.0f, 0 }; };

    const Case cases[] = {
        { "short of the target", following, 2.5f, never, { 6.5f, 7.5f, 7.75f }, -14.0f },
        { "above the target", [] (float g) { return AnalysisResult { -13.5f + 0.5f * (g - 6.5f), -1.0f, 0 }; },
          2.5f, never, { 6.5f, 6.0f, 5.5f }, -14.0f },
        { "the corrected gain is refused", following, 2.5f, 7.0f, { 6.5f, 7.5f, 7.0f, 7.25f, 7.125f, 7.0625f }, -14.6f },
        { "a raise kept within the room under the limit", following, 5.5f, never, { 6.5f, 6.95f, 7.75f }, -14.0f },
        { "no room left under the limit", following, 6.0f, never, { 6.5f }, -15.0f },
        { "within 0.1 LU", [] (float) { return AnalysisResult { -14.08f, -1.0f, 0 }; }, 2.5f, never, { 6.5f }, -14.08f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        startCase();
        const auto track = addTrack ("x.mp3");
        behaviour.levels["x.mp3"] = { -20.0f, -1.0f, 0 };   // gain 6, adjusted peak 5: the limiter
        behaviour.written = c.written;
        behaviour.limiterGainReduction = c.reduction;
        behaviour.limiterRefusesAboveDb = c.refusesAboveDb;

        ASSERT_EQ (runJob (request ({ "x.mp3" })), "");

        ASSERT_EQ (behaviour.strategyCalls.size(), c.triedDb.size());
        for (size_t k = 0; k < c.triedDb.size(); ++k)
            EXPECT_NEAR (juce::Decibels::gainToDecibels (behaviour.strategyCalls[k].linearGain), c.triedDb[k], 1e-3);

        const auto last = recorder.resultsFor ("x.mp3").back();
        EXPECT_NEAR (last.adjustedLoudness, c.loudness, 1e-3);
        EXPECT_EQ (text (last.outputPath), track.getFullPathName());
        EXPECT_EQ (track.loadFileAsString(), "original x.mp3|limited");   // what the last accepted pass wrote
        EXPECT_EQ (log.countStartingWith ("Limiting x.mp3 again with "), (int) c.triedDb.size() - 1);
        EXPECT_NEAR (cachedEntry (track)->writtenLoudness, c.loudness, 1e-3);
        EXPECT_TRUE (processingFolder.findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
    }
}

TEST_F (TrackDecision, UnsupportedOrMissingTracksAreSkippedAndLogged)
{
    addTrack ("notes.txt");
    auto r = request ({ "notes.txt", "gone.wav", "noext" });
    ASSERT_EQ (runJob (r), "");

    for (const auto* name : { "notes.txt", "gone.wav", "noext" })
    {
        SCOPED_TRACE (name);
        EXPECT_TRUE (recorder.resultsFor (name).back().skippedDueToUnsupportedFormat);
        EXPECT_TRUE (log.contains ("Skipping file: '" + album.getChildFile (name).getFullPathName()
                                   + ": Unsupported format or does not exist."));
    }
    EXPECT_EQ (recorder.protocol(), "processing p0/4 p1/5 p2/5 p3/5");
    EXPECT_TRUE (behaviour.analysed.empty());
}

// The lossless MP3 gain rounds to whole steps of 1.50515 dB: a gain of 6 dB becomes 4 steps
// (6.02 dB). When those would take the peak over full scale, one step less is applied. The
// record tells the levels of the steps applied; the cache entry keeps the target, so that the
// next run at that target finds the track, and the peak of the steps applied.
TEST_F (TrackDecision, Mp3PlainGainInWholeStepsNeverTakesThePeakOverFullScale)
{
    struct Case { const char* file; float peak; float appliedDb; };
    const Case cases[] = {
        { "fits.mp3",     -6.03f, 4 * 1.50515f },   // 4 steps: peak -0.0094
        { "rounds up.mp3", -6.01f, 3 * 1.50515f },  // 4 steps would give +0.01
        { "quieter.mp3",  -6.01f, -2 * 1.50515f },  // target below the track: -3.2 dB is 2 steps down
        { "fits.wav",     -6.01f, 6.0f },           // other formats get the exact gain
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        behaviour = {};
        recorder.clear();
        cacheFile.deleteFile();
        const auto track = addTrack (c.file);
        const float loudness = juce::String (c.file).startsWith ("quieter") ? -10.8f : -20.0f;
        behaviour.levels[c.file] = { loudness, c.peak, 0 };
        ASSERT_EQ (runJob (request ({ c.file })), "");

        ASSERT_EQ (behaviour.strategyCalls.size(), 1u);
        EXPECT_FALSE (behaviour.strategyCalls[0].withLimiter);
        const auto asked = juce::Decibels::gainToDecibels (behaviour.strategyCalls[0].linearGain);
        EXPECT_EQ (std::lround (asked / 1.50515f), std::lround (c.appliedDb / 1.50515f)); // the steps the module applies
        if (! juce::File (c.file).hasFileExtension ("mp3"))
        {
            EXPECT_NEAR (asked, c.appliedDb, 1e-4);
        }

        const auto last = recorder.resultsFor (c.file).back();
        EXPECT_FLOAT_EQ (last.originalLoudness, loudness);
        EXPECT_FLOAT_EQ (last.originalPeak, c.peak);
        EXPECT_NEAR (last.adjustedLoudness, loudness + c.appliedDb, 1e-4);
        EXPECT_NEAR (last.adjustedPeak, c.peak + c.appliedDb, 1e-4);
        EXPECT_FALSE (last.skippedDueToClipping);
        EXPECT_EQ (text (last.outputPath), track.getFullPathName());

        const auto entry = cachedEntry (track);
        ASSERT_NE (entry, nullptr);
        EXPECT_FLOAT_EQ (entry->levels.loudnessLufs, -14.0f);
        EXPECT_NEAR (entry->levels.peakDb, c.peak + c.appliedDb, 1e-4);
    }
}
