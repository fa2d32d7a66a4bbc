/*
  ==============================================================================

   TrackProcessing.cpp
   The per-track step of a processing job: find the track's levels (cache or
   measurement), decide between plain gain, the calibrated limiter and a skip,
   rewrite the working copy, and leave behind what the saving phase needs.

   No failure of a single track stops the job: every outcome ends in the track's
   record being sent and its progress reported.

  ==============================================================================
*/

#include "engine/batch/BatchProcessor.h"

#include "engine/AppConstants.h"
#include "engine/mp3/Mp3LosslessGain.h"
#include "engine/staging/FileReplace.h"

#include <sys/statvfs.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sysctl
{

namespace
{
    /** The adjusted peak lies strictly above this: the track would clip. */
    constexpr float clipThresholdDb = 0.0f;

    /** Ceiling of the limiter for MP3 working copies (other formats keep the default). */
    constexpr float mp3LimiterCeilingDb = -1.0f;

    constexpr short calibrationPasses = 2;

    /** decibelsToGain turns any gain at or below this into silence. */
    constexpr float decibelFloor = -100.0f;

    /** One global_gain step of the lossless MP3 gain, which rounds a gain to the nearest step. */
    constexpr float mp3GainStepDb = 1.50515f;

    /** The whole steps that the lossless MP3 gain applies for a plain gain in dB: the gain
        reaches it as a linear factor and is turned back into dB before it is rounded.
    */
    int losslessMp3Steps (float gainDb)
    {
        const auto linear = juce::Decibels::decibelsToGain (gainDb, decibelFloor);
        return Mp3LosslessGain::stepsForGain (juce::Decibels::gainToDecibels (linear, decibelFloor));
    }

    /** Puts the track's bytes back into its working copy after a rewrite that was refused. */
    void restoreWorkingCopy (const juce::File& track, const juce::File& workingCopy)
    {
        juce::String reason;

        if (! copyFileChecked (track, workingCopy, false, &reason))
            throw std::runtime_error (("Could not copy '" + track.getFileName() + "' into the processing folder again: "
                                       + reason).toStdString());
    }

    /** True when the file system that holds `folder` has less room left than `needed` bytes. */
    bool hasLessRoomThan (const juce::File& folder, juce::int64 needed)
    {
        struct statvfs info {};
        return ::statvfs (folder.getFullPathName().toRawUTF8(), &info) == 0
            && (juce::int64) info.f_bavail * (juce::int64) info.f_frsize < needed;
    }

    /** What a rewrite that failed tells the user. A rewrite writes a second copy of the track
        beside its working copy: when there is not even room for that now, the disk was full,
        and the file is not to blame.
    */
    std::string couldNotProcess (const juce::File& track, const juce::File& workingCopy)
    {
        const auto folder = workingCopy.getParentDirectory();

        if (hasLessRoomThan (folder, juce::jmax (workingCopy.getSize(), track.getSize())))
            return ("Could not process '" + track.getFileName() + "': there was no space left on the disk that holds '"
                    + folder.getFullPathName() + "'. Free some space, then run again.").toStdString();

        return ("Could not process '" + track.getFileName()
                + "'. The file may be corrupted or in an unsupported format.").toStdString();
    }
}

//==============================================================================
CacheEntry makeCacheEntry (const juce::File& destination, const juce::File& sourceTrack, const AnalysisResult& levels)
{
    CacheEntry entry;
    entry.filePath = destination.getFullPathName().toStdString();
    entry.lastModified = sourceTrack.getLastModificationTime().toMilliseconds();
    entry.levels = levels;
    entry.limiterGainReductionDb = 0.0f;
    return entry;
}

//==============================================================================
AnalysisResult BatchProcessor::analyseOrCache (const juce::File& track, const CacheEntry& key, bool& fromCache,
                                               juce::int64& heldBytes, AnalyticsDatapointBundle& record)
{
    CacheEntry entry;
    fromCache = cacheManager->validate (key, entry);

    if (fromCache)
    {
        record.limiterGainReductionDb = entry.limiterGainReductionDb;
        return entry.levels;
    }

    heldBytes = estimateHeldBytes (track);
    const auto measuring = reserveMemory (heldBytes);

    try
    {
        return services.analyse (track);
    }
    catch (const UnsupportedChannelLayoutException& e)
    {
        reporter->reportChannelLayout (record, e.what());
        throw;
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("Analysis failed for " + track.getFileName() + ": " + juce::String::fromUTF8 (e.what()));
        reporter->reportError (record, ("Could not analyze '" + track.getFileName()
                                        + "'. The file may be corrupted or in an unsupported format.").toStdString());
        throw;
    }
}

//==============================================================================
void BatchProcessor::recordWrittenLevels (const juce::File& workingCopy, const juce::String& name,
                                          AnalyticsDatapointBundle& record)
{
    try
    {
        const auto written = services.analyse (workingCopy);
        record.adjustedLoudness = written.loudnessLufs;
        record.actualOutputPeakDb = written.peakDb;
        juce::Logger::writeToLog ("Measured " + name + " as written: " + juce::String (written.loudnessLufs, 2)
                                  + " LUFS, peak " + juce::String (written.peakDb, 2) + " dBFS (target "
                                  + juce::String (settings.request.targetLoudness) + " LUFS)");
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("Could not measure " + name + " as written, its record keeps the target and the "
                                  "limiter's ceiling: " + juce::String::fromUTF8 (e.what()));
    }
}

//==============================================================================
void BatchProcessor::processFile (const InputFileEntry& entry, int index, TrackOutcome& outcome, ListOrderTurns& numbering)
{
    const juce::File track (entry.filePath);
    const juce::File root (entry.inputPath);
    const auto name = track.getFileName();

    // The track's place in the order in which working copies are numbered: the numbers are
    // those of a run of one track after the other. A track that makes none passes its turn
    // when it returns.
    ListOrderTurns::Pass numberingTurn (numbering, index - 1);

    // The fresh record went out before the track started (BatchProcessor::run).
    auto record = ResultReporter::createResult (track, entry.inputPath);

    const auto extension = track.getFileExtension().toLowerCase();

    // A track that is a link leading nowhere is no format problem: say where it leads.
    if (AppConstants::supportedExtensions.contains (extension) && track.isSymbolicLink() && ! track.exists())
    {
        reporter->reportError (record, ("Could not process '" + name + "': it is a symbolic link that leads nowhere ('"
                                        + track.getLinkedTarget().getFullPathName() + "' does not exist).").toStdString());
        reportTrackProgress (index);
        return;
    }

    if (! AppConstants::supportedExtensions.contains (extension) || ! track.exists())
    {
        reporter->reportUnsupported (record, track);
        reportTrackProgress (index);
        return;
    }

    // Where the track lies, or which file it is, may forbid levelling it; where its files would
    // go may too, unless it is taken from the cache and writes nothing.
    const auto& conflict = conflicts[(size_t) index - 1];

    if (conflict.isAboutTheTrack())
    {
        reportConflict (record, conflict);
        reportTrackProgress (index);
        return;
    }

    // Failures around the rewriting (the destination, the processor, the working copy and the
    // backup) are this track's errors like any other: they end the track, never the job.
    const auto failTrack = [&] (const std::exception& e)
    {
        juce::Logger::writeToLog ("Processing failed for " + name + ": " + juce::String::fromUTF8 (e.what()));
        reporter->reportError (record, ("Could not process '" + name + "': " + juce::String::fromUTF8 (e.what())).toStdString());
        reportTrackProgress (index);
    };

    juce::File destination;
    CacheEntry key;

    try
    {
        destination = staging->destinationFor (track, root);
        key = makeCacheEntry (destination, track, AnalysisResult { 0.0f, 0.0f, 0 });
    }
    catch (const std::exception& e)
    {
        failTrack (e);
        return;
    }

    // A track under way when the job was cancelled, which will not be released, stops here and
    // before its working copy and backup: nothing of it is used.
    if (OrderedTrackRunner::isCurrentTrackAbandoned())
        return;

    // What the track holds while it is measured, and later while it is calibrated and rewritten,
    // counts against the job's memory budget (a track the cache knows holds nothing). Nothing is
    // held while the track waits for its working copy's number (for earlier tracks), so no two
    // tracks wait for each other.
    juce::int64 heldBytes = 0;
    bool fromCache = false;
    AnalysisResult levels;

    try
    {
        levels = analyseOrCache (track, key, fromCache, heldBytes, record);
    }
    catch (const std::exception&)
    {
        reportTrackProgress (index);
        return;
    }

    const auto target = (float) settings.request.targetLoudness;
    const float gain = target - levels.loudnessLufs;
    ResultReporter::setLevels (record, levels.loudnessLufs, levels.peakDb, target, gain);

    record.skippedDueToCaching = fromCache;

    if (fromCache)
    {
        reporter->reportCached (record, track);
        reportTrackProgress (index);
        return;
    }

    if (conflict.kind != TrackConflict::Kind::none)
    {
        reportConflict (record, conflict);
        reportTrackProgress (index);
        return;
    }

    // A gain at or below the floor of decibelsToGain (or one that is not a number) would write
    // silence in place of the music.
    if (! std::isfinite (gain) || gain <= decibelFloor)
    {
        reporter->reportError (record, ("Could not process '" + name + "'. A gain of " + juce::String (gain)
                                        + " dB would turn it into silence.").toStdString());
        reportTrackProgress (index);
        return;
    }

    juce::Logger::writeToLog ("Processing file " + name + ", " + juce::String (std::to_string (levels.loudnessLufs))
                              + " -> " + juce::String (settings.request.targetLoudness));

    if (OrderedTrackRunner::isCurrentTrackAbandoned())
        return;

    std::unique_ptr<AudioFileProcessor> processor;
    juce::File workingCopy;

    try
    {
        processor = services.createProcessor (extension.toStdString());
        numberingTurn.takeTurn ([&] { outcome.workingCopy = workingCopy = staging->nextWorkingCopy (track); });
        staging->copyIntoWorkingCopy (track, workingCopy);
        staging->backup (workingCopy, track, root);
    }
    catch (const std::exception& e)
    {
        failTrack (e);
        return;
    }

    reportTrackProgress (index);

    const auto rewriting = reserveMemory (heldBytes);
    const float adjustedPeak = levels.peakDb + gain;
    const bool wouldClip = adjustedPeak > clipThresholdDb;
    const bool withinLimit = adjustedPeak <= maxGainReductionDb;
    const bool isMp3 = workingCopy.hasFileExtension (".mp3");
    const bool limiterAllowed = settings.request.useLimiter && (! isMp3 || settings.request.limiterForMp3);

    const auto addCacheUpdate = [&]
    {
        // The target is what a later run at it looks for; the peak is that of the file as
        // written: the limiter's ceiling (or the written file's measured peak) for a limited
        // track, the gain actually applied for the others.
        auto update = makeCacheEntry (destination, track, levels);
        update.levels.loudnessLufs = target;
        update.levels.peakDb = std::isfinite (record.actualOutputPeakDb) ? record.actualOutputPeakDb : record.adjustedPeak;
        update.limiterGainReductionDb = record.limiterGainReductionDb;
        outcome.cacheUpdate = update;
    };

    const auto rewritingFailed = [&] (const std::exception& e)
    {
        juce::Logger::writeToLog ("Processing failed for " + name + ": " + juce::String::fromUTF8 (e.what()));
        reporter->reportError (record, couldNotProcess (track, workingCopy));
        reportTrackProgress (index);
    };

    if (! wouldClip)
    {
        // Plain gain. An MP3 gets it in whole steps, rounded to the nearest one; where rounding up
        // would take its peak over full scale, it gets one step less, so that it does not clip.
        float plainGain = gain;
        float appliedGain = gain;

        if (isMp3)
        {
            const auto steps = losslessMp3Steps (gain);
            appliedGain = (float) steps * mp3GainStepDb;

            if (levels.peakDb + appliedGain > clipThresholdDb)
            {
                plainGain = (float) (steps - 1) * mp3GainStepDb;
                appliedGain = (float) losslessMp3Steps (plainGain) * mp3GainStepDb;
                juce::Logger::writeToLog ("Lossless MP3 gain of " + juce::String (steps) + " steps would clip "
                                          + name + ", applying " + juce::String (steps - 1));
            }
        }

        try
        {
            // Plain gain goes through every format a block at a time (through MP3 without
            // decoding it): nothing is held whole.
            processor->process (workingCopy, destination, juce::Decibels::decibelsToGain (plainGain, decibelFloor), false);
            startWritingToDisk (workingCopy);
            outcome.pendingWrite = PendingWrite { workingCopy, track, root };

            // The record tells what the file now holds; the cache entry keeps the target, which is
            // what a later run at the same target looks for.
            if (isMp3)
                ResultReporter::setLevels (record, levels.loudnessLufs, levels.peakDb,
                                           levels.loudnessLufs + appliedGain, appliedGain);

            record.outputPath = destination.getFullPathName().toStdString();
            reporter->emit (record);
            outcome.result = record;
            addCacheUpdate();
        }
        catch (const std::exception& e)
        {
            rewritingFailed (e);
        }

        return;
    }

    if (! limiterAllowed)
    {
        record.skippedDueToClipping = true;
        reporter->reportWouldClip (record, track);
        reportTrackProgress (index);
        return;
    }

    if (! withinLimit)
    {
        record.skippedDueToExcessiveGainReduction = true;
        juce::Logger::writeToLog ("Skipped file (excessive gain reduction required): " + name + " (required: "
                                  + juce::String (adjustedPeak) + " dB, max: " + juce::String (maxGainReductionDb) + " dB)");
        reporter->emit (record);
        reportTrackProgress (index);
        return;
    }

    // The calibrated limiter. Every format goes through it a block at a time (an MP3 through
    // lame's decoded WAV and a file of the limited samples), and the calibration keeps only the
    // loudest window.
    float processingGain = gain;
    float fallbackGain = std::numeric_limits<float>::quiet_NaN();
    bool calibrationFellBack = false;

    try
    {
        juce::Logger::writeToLog ("Performing limiter calibration for: " + name);

        LimiterSettings limiterSettings;
        if (isMp3)
            limiterSettings.ceilingDb = mp3LimiterCeilingDb;
        limiterSettings.driveDb = -limiterSettings.ceilingDb;

        LimiterCalibrationRequest request;
        request.sampleRate = 0.0;
        request.windowStart = levels.loudestWindowStart;
        request.measuredLoudness = levels.loudnessLufs;
        request.gainDb = gain;
        request.targetLoudness = target;
        request.settings = &limiterSettings;
        request.passes = calibrationPasses;

        const auto calibration = services.calibrate (workingCopy, request);

        if (calibration.outcome != CalibrationOutcome::success)
        {
            const bool counterproductive = calibration.outcome == CalibrationOutcome::counterproductive;
            (counterproductive ? record.skippedDueToLimiterCounterproductive : record.skippedDueToExcessiveGainReduction) = true;
            juce::Logger::writeToLog ((counterproductive ? "Skipped file (limiter counterproductive): "
                                                         : "Skipped file (excessive gain reduction at the initial gain): ") + name);
            reporter->emit (record);
            reportTrackProgress (index);
            return;
        }

        processingGain = calibration.gainDb;
        fallbackGain = calibration.fallbackGainDb;
        calibrationFellBack = calibration.fellBack;
        juce::Logger::writeToLog ("Calibrated gain adjustment: " + juce::String (processingGain, 2)
                                  + " dB (original: " + juce::String (gain, 2) + " dB)");
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("Calibration failed, using original gain: " + juce::String::fromUTF8 (e.what()));
        processingGain = gain;
    }

    // The gains to level with, largest first: the calibrated one, the largest one the calibration
    // limited within the limit, and the initial gain. The calibrated gain was measured on the
    // loudest window only, so the whole track may refuse it; only a track that refuses the
    // initial gain as well is skipped.
    std::vector<float> gains { processingGain };

    for (const auto lower : { fallbackGain, gain })
        if (std::isfinite (lower) && lower < gains.back())
            gains.push_back (lower);

    for (size_t attempt = 0; attempt < gains.size(); ++attempt)
    {
        try
        {
            // A refused run may have changed the working copy: the next one starts from the track.
            if (attempt > 0)
                restoreWorkingCopy (track, workingCopy);

            const auto result = processor->process (workingCopy, destination,
                                                    juce::Decibels::decibelsToGain (gains[attempt], decibelFloor), true);
            startWritingToDisk (workingCopy);
            outcome.pendingWrite = PendingWrite { workingCopy, track, root };
            record.limiterGainReductionDb = result.limiterGainReductionDb;
            record.actualOutputPeakDb = result.limiterCeilingDb;

            // Re-encoding an MP3 moves its loudness and peaks, and a fallback gain leaves the
            // track below the target: the record then gives what the written file measures.
            if (isMp3 || attempt > 0 || calibrationFellBack)
                recordWrittenLevels (workingCopy, name, record);

            record.outputPath = destination.getFullPathName().toStdString();
            reporter->emit (record);
            outcome.result = record;
            addCacheUpdate();
            return;
        }
        catch (const ExcessiveGainReductionException& e)
        {
            if (attempt + 1 < gains.size())
            {
                juce::Logger::writeToLog ("Limiter refused a gain of " + juce::String (gains[attempt], 2) + " dB for "
                                          + name + " (" + juce::String::fromUTF8 (e.what()) + "), levelling with "
                                          + juce::String (gains[attempt + 1], 2) + " dB");
                continue;
            }

            record.skippedDueToExcessiveGainReduction = true;
            juce::Logger::writeToLog ("Skipped file (runtime excessive gain reduction): " + name + " - "
                                      + juce::String::fromUTF8 (e.what()));
            reporter->emit (record);
            reportTrackProgress (index);
            return;
        }
        catch (const std::exception& e)
        {
            rewritingFailed (e);
            return;
        }
    }
}

} // namespace sysctl
