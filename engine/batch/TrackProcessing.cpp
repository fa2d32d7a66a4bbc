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
#include "engine/system/TemporaryFile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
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

    /** Limiter passes after the first that bring a track closer to its target. */
    constexpr int maxCorrectivePasses = 2;

    /** How far from the target a limited track may come out, in LU. */
    constexpr float targetToleranceLu = 0.1f;

    /** The gain for one more limiter pass after `passes` (the last of which holds the working
        copy), or nothing: the last one came out within the tolerance of the target, was not
        measured, or lies below it with no room left under the limit of the gain reduction.

        The gain moves by what the last pass missed, scaled by how the loudness followed the
        gain between the last two passes (a limiter passes on less than the gain it gets); a
        raise is kept within the room the last pass left under the limit.
    */
    std::optional<float> correctedGain (const std::vector<LimitedPass>& passes, float target, float limitDb)
    {
        const auto& last = passes.back();

        if (! last.result.writtenLevels.has_value())
            return std::nullopt;

        const auto miss = target - last.result.writtenLevels->loudnessLufs;

        if (! std::isfinite (miss) || std::abs (miss) <= targetToleranceLu)
            return std::nullopt;

        auto slope = 1.0f;

        if (passes.size() > 1)
        {
            const auto& before = passes[passes.size() - 2];

            if (before.result.writtenLevels.has_value() && last.gainDb != before.gainDb)
            {
                const auto measured = (last.result.writtenLevels->loudnessLufs - before.result.writtenLevels->loudnessLufs)
                                      / (last.gainDb - before.gainDb);

                if (std::isfinite (measured))
                    slope = juce::jlimit (0.25f, 1.0f, measured);
            }
        }

        auto step = miss / slope;

        if (step > 0.0f)
        {
            const auto room = limitDb - last.result.limiterGainReductionDb;

            if (room <= 0.01f)
                return std::nullopt;

            step = std::min (step, room);
        }

        return last.gainDb + step;
    }

    std::string couldNotProcess (const juce::File& track)
    {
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

        // The file as it was written: its own loudness and peak, in place of the target that
        // the skip test compares (an entry from an older cache file has only that).
        if (entry.hasWrittenLevels())
        {
            record.actualOutputPeakDb = entry.writtenPeak;
            return AnalysisResult { entry.writtenLoudness, entry.writtenPeak, entry.levels.loudestWindowStart };
        }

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
void BatchProcessor::logWrittenLevels (const juce::String& name, const AnalysisResult& written) const
{
    juce::Logger::writeToLog ("Measured " + name + " as written: " + juce::String (written.loudnessLufs, 2)
                              + " LUFS, peak " + juce::String (written.peakDb, 2) + " dBFS (target "
                              + juce::String (settings.request.targetLoudness) + " LUFS)");
}

std::optional<AnalysisResult> BatchProcessor::measureWritten (const juce::File& workingCopy, const juce::String& name)
{
    try
    {
        const auto written = services.analyse (workingCopy);
        logWrittenLevels (name, written);
        return written;
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("Could not measure " + name + " as written, its record keeps the target and the "
                                  "limiter's ceiling: " + juce::String::fromUTF8 (e.what()));
        return std::nullopt;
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
        // Nothing is done to a cached track: what it was written with is what it holds.
        if (std::isfinite (record.actualOutputPeakDb))
        {
            record.adjustedLoudness = record.originalLoudness;
            record.adjustedPeak = record.originalPeak;
        }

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
    juce::File madeBackup;   // a backup that this track's run made, where there was none

    try
    {
        processor = services.createProcessor (extension.toStdString());
        numberingTurn.takeTurn ([&] { outcome.workingCopy = workingCopy = staging->nextWorkingCopy (track); });
        staging->copyIntoWorkingCopy (track, workingCopy);
        const auto backupFile = staging->backupFor (track, root);
        const bool hadBackup = backupFile.exists();
        staging->backup (workingCopy, track, root);

        if (backupFile != juce::File() && ! hadBackup)
            madeBackup = backupFile;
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
        // written: the written file's measured peak (or the limiter's ceiling) for a limited
        // track, the gain actually applied for the others. The written loudness is what the
        // record gives.
        auto update = makeCacheEntry (destination, track, levels);
        update.levels.loudnessLufs = target;
        update.levels.peakDb = std::isfinite (record.actualOutputPeakDb) ? record.actualOutputPeakDb : record.adjustedPeak;
        update.limiterGainReductionDb = record.limiterGainReductionDb;
        update.writtenLoudness = record.adjustedLoudness;
        update.writtenPeak = update.levels.peakDb;
        outcome.cacheUpdate = update;
    };

    // A rewrite that gives the destination's own bytes back (an MP3 within half a gain step of
    // the target, say) is not committed: the file keeps its inode and modification time, and a
    // backup that this run made of it goes again. Its cache entry still tells the next run that
    // it is levelled.
    const auto leaveForSaving = [&]
    {
        if (destination.existsAsFile() && workingCopy.hasIdenticalContentTo (destination))
        {
            juce::Logger::writeToLog ("Levelling leaves " + name + " as it is: not written");

            if (madeBackup != juce::File() && ! madeBackup.deleteFile())
                juce::Logger::writeToLog ("Could not remove the backup of unchanged " + name + ": "
                                          + madeBackup.getFullPathName());

            return;
        }

        startWritingToDisk (workingCopy);
        outcome.pendingWrite = PendingWrite { workingCopy, track, root };
    };

    const auto rewritingFailed = [&] (const std::exception& e)
    {
        juce::Logger::writeToLog ("Processing failed for " + name + ": " + juce::String::fromUTF8 (e.what()));
        reporter->reportError (record, couldNotProcess (track));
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
            leaveForSaving();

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

    // One run of the limiter over the working copy: its gain, what it reports and the levels of
    // what it wrote (metered on the way into a PCM or FLAC file, measured on the decoded file
    // for an MP3, whose encoder moves them; other passes are measured when a fallback gain
    // leaves the track short of the target).
    const auto limitWith = [&] (float gainDb, bool measure)
    {
        LimitedPass pass { gainDb, processor->process (workingCopy, destination,
                                                       juce::Decibels::decibelsToGain (gainDb, decibelFloor), true) };

        if (! pass.result.writtenLevels.has_value() && (measure || isMp3))
            pass.result.writtenLevels = measureWritten (workingCopy, name);
        else if (pass.result.writtenLevels.has_value())
            logWrittenLevels (name, *pass.result.writtenLevels);

        return pass;
    };

    std::vector<LimitedPass> passes;

    for (size_t attempt = 0; attempt < gains.size() && passes.empty(); ++attempt)
    {
        try
        {
            // A refused run may have changed the working copy: the next one starts from the track.
            if (attempt > 0)
                restoreWorkingCopy (track, workingCopy);

            passes.push_back (limitWith (gains[attempt], attempt > 0 || calibrationFellBack));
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

    // The whole track may come out of the limiter louder or quieter than its loudest window
    // did in the calibration: it is limited again from its own bytes with the gain corrected
    // by what it missed, while the limit leaves room. The working copy keeps what the last
    // pass that the limiter accepted wrote.
    try
    {
        for (int pass = 0; pass < maxCorrectivePasses; ++pass)
        {
            const auto next = correctedGain (passes, target, maxGainReductionDb);

            if (! next.has_value())
                break;

            juce::Logger::writeToLog ("Limiting " + name + " again with " + juce::String (*next, 2) + " dB: it came out at "
                                      + juce::String (passes.back().result.writtenLevels->loudnessLufs, 2) + " LUFS");

            TemporaryFile previous (workingCopy);

            if (! previous.wasCreated() || ! workingCopy.moveFileTo (previous.getFile()))
                throw std::runtime_error (("Could not keep the limited '" + name + "' aside: "
                                           + previous.getError()).toStdString());

            const auto putPreviousBack = [&]
            {
                if (! previous.getFile().moveFileTo (workingCopy))
                    throw std::runtime_error (("Could not put the limited '" + name + "' back into the processing folder")
                                                  .toStdString());
                previous.release();
            };

            try
            {
                restoreWorkingCopy (track, workingCopy);
                passes.push_back (limitWith (*next, true));
            }
            catch (const ExcessiveGainReductionException& e)
            {
                juce::Logger::writeToLog ("Limiter refused a gain of " + juce::String (*next, 2) + " dB for " + name + " ("
                                          + juce::String::fromUTF8 (e.what()) + "), keeping the pass before");
                putPreviousBack();
                break;
            }
            catch (const std::exception&)
            {
                putPreviousBack();
                throw;
            }
        }
    }
    catch (const std::exception& e)
    {
        rewritingFailed (e);
        return;
    }

    const auto& last = passes.back();
    leaveForSaving();
    record.limiterGainReductionDb = last.result.limiterGainReductionDb;
    record.actualOutputPeakDb = last.result.limiterCeilingDb;

    if (last.result.writtenLevels.has_value())
    {
        record.adjustedLoudness = last.result.writtenLevels->loudnessLufs;
        record.actualOutputPeakDb = last.result.writtenLevels->peakDb;
    }

    record.outputPath = destination.getFullPathName().toStdString();
    reporter->emit (record);
    outcome.result = record;
    addCacheUpdate();
}

} // namespace sysctl
