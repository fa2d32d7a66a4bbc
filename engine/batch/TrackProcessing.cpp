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
#include "engine/system/FileReplace.h"
#include "engine/system/TemporaryFile.h"

#include <sys/statvfs.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace sysctl
{

namespace
{
    /** decibelsToGain turns any gain at or below this into silence. */
    constexpr float decibelFloor = -100.0f;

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

    const auto plan = planLevelling (levels, target, track.hasFileExtension (".mp3"), settings.request);

    if (plan.path == LevellingPlan::Path::silence)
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
        reporter->reportError (record, couldNotProcess (track, workingCopy));
        reportTrackProgress (index);
    };

    if (plan.path == LevellingPlan::Path::plainGain)
    {
        if (plan.mp3StepTakenOff)
            juce::Logger::writeToLog ("Lossless MP3 gain of " + juce::String (plan.mp3Steps) + " steps would clip "
                                      + name + ", applying " + juce::String (plan.mp3Steps - 1));

        try
        {
            // Plain gain goes through every format a block at a time (through MP3 without
            // decoding it): nothing is held whole.
            processor->process (workingCopy, destination, juce::Decibels::decibelsToGain (plan.plainGainDb, decibelFloor), false);
            leaveForSaving();

            // The record tells what the file now holds; the cache entry keeps the target, which is
            // what a later run at the same target looks for.
            if (plan.isMp3)
                ResultReporter::setLevels (record, levels.loudnessLufs, levels.peakDb,
                                           levels.loudnessLufs + plan.appliedGainDb, plan.appliedGainDb);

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

    if (plan.path == LevellingPlan::Path::wouldClip)
    {
        record.skippedDueToClipping = true;
        reporter->reportWouldClip (record, track);
        reportTrackProgress (index);
        return;
    }

    if (plan.path == LevellingPlan::Path::overLimit)
    {
        record.skippedDueToExcessiveGainReduction = true;
        juce::Logger::writeToLog ("Skipped file (excessive gain reduction required): " + name + " (required: "
                                  + juce::String (plan.adjustedPeakDb) + " dB, max: " + juce::String (maxGainReductionDb) + " dB)");
        reporter->emit (record);
        reportTrackProgress (index);
        return;
    }

    // The calibrated limiter. Every format goes through it a block at a time (an MP3 through
    // lame's decoded WAV and a file of the limited samples), and the calibration keeps only the
    // loudest window.
    auto calibration = LimiterCalibrationResult { gain, CalibrationOutcome::success };

    try
    {
        juce::Logger::writeToLog ("Performing limiter calibration for: " + name);

        const auto limiterSettings = calibrationSettings (plan.isMp3);
        calibration = services.calibrate (workingCopy, calibrationRequest (levels, gain, target, limiterSettings));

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

        juce::Logger::writeToLog ("Calibrated gain adjustment: " + juce::String (calibration.gainDb, 2)
                                  + " dB (original: " + juce::String (gain, 2) + " dB)");
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("Calibration failed, using original gain: " + juce::String::fromUTF8 (e.what()));
        calibration = LimiterCalibrationResult { gain, CalibrationOutcome::success };
    }

    // Every pass starts from the track's own bytes (the first from the fresh working copy). What
    // it wrote is metered on the way into a PCM or FLAC file and measured on the decoded file for
    // an MP3, whose encoder moves the levels; a stand-in rewriter's pass is measured when a
    // fallback gain leaves the track short of the target.
    bool workingCopyIsFresh = true;
    std::unique_ptr<TemporaryFile> previous;   // the pass before a corrective one

    LimiterLevelling levelling;
    levelling.name = name;
    levelling.log = [] (const juce::String& line) { juce::Logger::writeToLog (line); };
    levelling.limit = [&] (float gainDb, bool measure)
    {
        if (! std::exchange (workingCopyIsFresh, false))
            restoreWorkingCopy (track, workingCopy);

        LimitedPass pass { gainDb, processor->process (workingCopy, destination,
                                                       juce::Decibels::decibelsToGain (gainDb, decibelFloor), true) };

        if (! pass.result.writtenLevels.has_value() && (measure || plan.isMp3))
            pass.result.writtenLevels = measureWritten (workingCopy, name);
        else if (pass.result.writtenLevels.has_value())
            logWrittenLevels (name, *pass.result.writtenLevels);

        return pass;
    };
    levelling.keepAside = [&]
    {
        previous = std::make_unique<TemporaryFile> (workingCopy);

        if (! previous->wasCreated() || ! workingCopy.moveFileTo (previous->getFile()))
            throw std::runtime_error (("Could not keep the limited '" + name + "' aside: " + previous->getError()).toStdString());
    };
    levelling.putBack = [&]
    {
        if (! previous->getFile().moveFileTo (workingCopy))
            throw std::runtime_error (("Could not put the limited '" + name + "' back into the processing folder").toStdString());

        previous->release();
    };

    std::vector<LimitedPass> passes;
    std::string refusal;

    try
    {
        passes = levelling.run (limiterGains (calibration, gain), calibration.fellBack, target, refusal);
    }
    catch (const std::exception& e)
    {
        rewritingFailed (e);
        return;
    }

    if (passes.empty())
    {
        record.skippedDueToExcessiveGainReduction = true;
        juce::Logger::writeToLog ("Skipped file (runtime excessive gain reduction): " + name + " - "
                                  + juce::String::fromUTF8 (refusal.c_str()));
        reporter->emit (record);
        reportTrackProgress (index);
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
