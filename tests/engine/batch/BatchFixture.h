/*
  A processing job whose analyser, calibration and format strategy are stand-ins:
  tracks are small text files, the analyser answers from a table, the strategy
  appends a marker to the working copy (so a committed file shows what was done
  to it), and everything that the driver decided is recorded.
*/

#pragma once

#include "engine/batch/BatchProcessor.h"
#include "engine/formats/IAudioFileProcessingStrategy.h"
#include "engine/limiter/LimiterProcessor.h"
#include "tests/support/JobTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>

namespace batchtest
{

using namespace sysctl;

struct StrategyCall
{
    juce::String workingCopyName;
    float linearGain;
    bool withLimiter;
};

struct CalibrationCall
{
    juce::String workingCopyName;
    LimiterCalibrationRequest request;
    float ceilingDb, driveDb;
};

/** What the stand-ins answer, and what they were asked. */
struct Behaviour
{
    /** Levels per file name; a file without a row measures -20 LUFS, peak -8 dBFS. */
    std::map<juce::String, AnalysisResult> levels;

    /** Thrown by the analyser for a file name, when set. */
    std::map<juce::String, std::function<void()>> analysisFailure;

    /** Thrown by the strategy for a working copy whose name ends with the key, when set. */
    std::map<juce::String, std::function<void()>> strategyFailure;

    /** Thrown by the factory for an extension, when set. */
    std::map<std::string, std::function<void()>> factoryFailure;

    /** The calibration's answer; by default success with the gain raised by 0.5 dB. */
    std::function<LimiterCalibrationResult (const LimiterCalibrationRequest&)> calibrate =
        [] (const LimiterCalibrationRequest& r) { return LimiterCalibrationResult { r.gainDb + 0.5f, CalibrationOutcome::success }; };

    float limiterGainReduction = 2.5f;

    /** The limiter refuses (ExcessiveGainReductionException) every gain above this, in dB. */
    float limiterRefusesAboveDb = std::numeric_limits<float>::infinity();

    /** What a working copy measures as written, from the gain of the last rewrite in dB, when set. */
    std::function<AnalysisResult (float gainDb)> written;

    std::vector<juce::String> analysed;
    std::vector<juce::File> analysedFiles;  ///< the same tracks, by full path
    std::vector<StrategyCall> strategyCalls;
    std::vector<CalibrationCall> calibrations;
};

/** The stand-ins run on several threads at once: what they record is written under this lock. */
inline std::mutex standInLock;

class FakeStrategy : public IAudioFileProcessingStrategy
{
public:
    explicit FakeStrategy (Behaviour& b) : behaviour (b) {}

    float process (const juce::File& workingFile, float linearGain, std::unique_ptr<LimiterProcessor> limiter) override
    {
        {
            const std::lock_guard<std::mutex> guard (standInLock);
            behaviour.strategyCalls.push_back ({ workingFile.getFileName(), linearGain, limiter != nullptr });
        }

        // A failing rewrite has already changed part of the working copy, as one that stops
        // in the middle of the samples has: that copy must never reach the track.
        for (const auto& [suffix, fail] : behaviour.strategyFailure)
        {
            if (workingFile.getFileName().endsWith (suffix))
            {
                workingFile.appendText ("|half-written");
                fail();
            }
        }

        // Like the real limiter, a refusal may come after part of the copy was rewritten.
        if (limiter != nullptr && juce::Decibels::gainToDecibels (linearGain) > behaviour.limiterRefusesAboveDb)
        {
            workingFile.appendText ("|half-written");
            throw ExcessiveGainReductionException (LimiterProcessor::excessiveGainReductionMessage (6.5f));
        }

        workingFile.appendText (limiter != nullptr ? "|limited" : "|gain");
        return limiter != nullptr ? behaviour.limiterGainReduction : 0.0f;
    }

private:
    Behaviour& behaviour;
};

/** A temporary music folder, output, backup and processing folders, a cache file, and a job over them. */
class BatchFixture : public ::testing::Test
{
public:
    pwtest::TempDir temp;
    juce::File root { temp.file ("Music") };          // the root of every track
    juce::File album { temp.file ("Music/Album") };   // the scanned folder
    juce::File outputFolder { temp.file ("out") };
    juce::File backupFolder { temp.file ("backup") };
    juce::File processingFolder { temp.file ("processing") };
    juce::File cacheFile { temp.file ("cache.yml") };

    Behaviour behaviour;
    pwtest::JobRecorder recorder;
    pwtest::LogCapture log;

    /** Tracks the job works on at once (0: one per hardware thread). */
    int threads = 0;

    /** The thread the job runs on, while it runs (for stand-ins that cancel it). */
    std::atomic<juce::Thread*> jobThread { nullptr };

    /** The memory budget of the job, in bytes (0: the standard one). */
    juce::int64 memoryBudgetBytes = 0;

    void SetUp() override
    {
        album.createDirectory();
        outputFolder.createDirectory();
        backupFolder.createDirectory();
    }

    /** Forgets what an earlier case of a table left: records, log, stand-in answers, cache file. */
    void startCase()
    {
        recorder.clear();
        log.lines.clear();
        behaviour = {};
        cacheFile.deleteFile();
    }

    juce::File addTrack (const juce::String& name)
    {
        auto track = album.getChildFile (name);
        track.getParentDirectory().createDirectory();
        track.replaceWithText ("original " + name);
        return track;
    }

    /** Puts a track into the cache file as written at -14 LUFS with peak -1.5 dBFS. */
    void cache (const juce::String& name, float gainReduction = 0.0f)
    {
        const auto track = album.getChildFile (name);
        CacheManager manager (cacheFile, -14.0f, CacheStorageType::Yaml);
        CacheEntry entry;
        entry.filePath = track.getFullPathName().toStdString();
        entry.lastModified = track.getLastModificationTime().toMilliseconds();
        entry.levels = { -14.0f, -1.5f, 0 };
        entry.limiterGainReductionDb = gainReduction;
        manager.update (entry);
        manager.save();
    }

    ProcessingRequest request (const juce::StringArray& names, int target = -14)
    {
        ProcessingRequest r;
        for (const auto& name : names)
            r.files.add ({ album.getChildFile (name).getFullPathName(), root.getFullPathName() });
        r.cacheFile = cacheFile;
        r.targetLoudness = target;
        r.useLimiter = true;
        r.limiterForMp3 = true;
        return r;
    }

    BatchProcessor::Services services()
    {
        BatchProcessor::Services s;
        s.analyse = [this] (const juce::File& track)
        {
            const auto name = track.getFileName();
            {
                const std::lock_guard<std::mutex> guard (standInLock);
                behaviour.analysed.push_back (name);
                behaviour.analysedFiles.push_back (track);
            }
            if (auto failure = behaviour.analysisFailure.find (name); failure != behaviour.analysisFailure.end())
                failure->second();
            if (behaviour.written && name.startsWith ("1_") && ! behaviour.strategyCalls.empty())
                return behaviour.written (juce::Decibels::gainToDecibels (behaviour.strategyCalls.back().linearGain));
            if (auto row = behaviour.levels.find (name); row != behaviour.levels.end())
                return row->second;
            return AnalysisResult { -20.0f, -8.0f, 4410 };
        };
        s.createProcessor = [this] (const std::string& extension)
        {
            if (auto failure = behaviour.factoryFailure.find (extension); failure != behaviour.factoryFailure.end())
                failure->second();
            return std::make_unique<AudioFileProcessor> (std::make_unique<FakeStrategy> (behaviour));
        };
        s.calibrate = [this] (const juce::File& workingCopy, LimiterCalibrationRequest request)
        {
            {
                const std::lock_guard<std::mutex> guard (standInLock);
                behaviour.calibrations.push_back ({ workingCopy.getFileName(), request, request.settings->ceilingDb,
                                                    request.settings->driveDb });
            }
            return behaviour.calibrate (request);
        };
        s.processingFolder = processingFolder;
        s.memoryBudgetBytes = memoryBudgetBytes;
        return s;
    }

    /** Makes the driver and runs it on a job thread; returns the text of what it threw, or "". */
    juce::String runJob (const ProcessingRequest& r)
    {
        juce::String error;
        pwtest::runOnJobThread ([&]
        {
            jobThread = juce::Thread::getCurrentThread();

            try
            {
                auto settings = recorder.makeSettings (r);
                settings.threads = threads;
                BatchProcessor processor (settings, services());
                processor.run();
            }
            catch (const std::exception& e)
            {
                error = juce::String::fromUTF8 (e.what());
            }

            jobThread = nullptr;
        });
        return error;
    }

    /** The saved cache entry for a destination, or nullptr. */
    std::unique_ptr<CacheEntry> cachedEntry (const juce::File& destination, float target = -14.0f)
    {
        CacheManager cache (cacheFile, target, CacheStorageType::Yaml);
        for (const auto& e : cache.getData().entries)
            if (e.filePath == destination.getFullPathName().toStdString())
                return std::make_unique<CacheEntry> (e);
        return nullptr;
    }

    /** Number of progress reports (i, 2N - 1) of track i. */
    int progressReportsOf (int index, int fileCount)
    {
        int n = 0;
        for (const auto& [current, total] : recorder.progress())
            if (current == index && total == 2 * fileCount - 1)
                ++n;
        return n;
    }
};

inline juce::String text (const std::string& s) { return juce::String::fromUTF8 (s.c_str()); }

} // namespace batchtest
