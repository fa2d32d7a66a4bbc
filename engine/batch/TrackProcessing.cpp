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
#include "engine/batch/TrackAdmission.h"
#include "engine/formats/RewriteRefusal.h"
#include "engine/system/FileKind.h"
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
    using AppConstants::decibelFloor;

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

    const auto measured = TrackAdmission::measure (track, [this] (const juce::File& f) { return services.analyse (f); });

    switch (measured.outcome)
    {
        case TrackAdmission::Measurement::Outcome::measured:
            return measured.levels;

        case TrackAdmission::Measurement::Outcome::channelLayout:
            reporter->reportChannelLayout (record, measured.message.toStdString());
            break;

        case TrackAdmission::Measurement::Outcome::failed:
            reporter->reportError (record, TrackAdmission::couldNotAnalyse (track));
            break;
    }

    throw std::runtime_error (measured.message.toStdString());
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
/** What one track carries from one step of processFile to the next. */
struct BatchProcessor::TrackWork
{
    TrackWork (const InputFileEntry& entry, int index, TrackOutcome& outcome, ListOrderTurns::Pass& numberingTurn)
        : index (index),
          track (entry.filePath),
          root (entry.inputPath),
          name (track.getFileName()),
          record (ResultReporter::createResult (track, entry.inputPath)),
          extension (track.getFileExtension().toLowerCase()),
          outcome (outcome),
          numberingTurn (numberingTurn)
    {
    }

    const int index;
    const juce::File track, root;
    const juce::String name;
    AnalyticsDatapointBundle record;   // the fresh record went out before the track started (run)
    const juce::String extension;
    TrackOutcome& outcome;
    ListOrderTurns::Pass& numberingTurn;

    const TrackConflict* conflict = nullptr;
    juce::File destination;
    CacheEntry key;

    // The track and the file its commit replaces, before anything of the track is read: the
    // commit writes only while both are still these (PendingWrite).
    FileIdentity trackAsFound, destinationAsFound;

    juce::int64 heldBytes = 0;
    bool fromCache = false;
    AnalysisResult levels;
    float target = 0.0f, gain = 0.0f;
    LevellingPlan plan;

    std::unique_ptr<AudioFileProcessor> processor;
    juce::File workingCopy;
    juce::File madeBackup;   // the backup that this run wrote of the track, whatever its name
    FileIdentity leftAsItWas;   // the destination, where levelling gave its own bytes back
};

//==============================================================================
void BatchProcessor::processFile (const InputFileEntry& entry, int index, TrackOutcome& outcome, ListOrderTurns& numbering)
{
    // The track's place in the order in which working copies are numbered: the numbers are
    // those of a run of one track after the other. A track that makes none passes its turn
    // when it returns.
    ListOrderTurns::Pass numberingTurn (numbering, index - 1);
    TrackWork work (entry, index, outcome, numberingTurn);

    if (! admitTrack (work) || ! findDestination (work))
        return;

    // A track under way when the job was cancelled, which will not be released, stops here and
    // before its working copy and backup: nothing of it is used.
    if (OrderedTrackRunner::isCurrentTrackAbandoned())
        return;

    if (! findLevels (work) || takeFromCache (work) || ! decideLevelling (work))
        return;

    juce::Logger::writeToLog ("Processing file " + work.name + ", " + juce::String (std::to_string (work.levels.loudnessLufs))
                              + " -> " + juce::String (settings.request.targetLoudness));

    if (OrderedTrackRunner::isCurrentTrackAbandoned() || ! stageTrack (work))
        return;

    const auto rewriting = reserveMemory (work.heldBytes);

    switch (work.plan.path)
    {
        case LevellingPlan::Path::plainGain:   levelWithPlainGain (work); break;
        case LevellingPlan::Path::wouldClip:   skipWouldClip (work); break;
        case LevellingPlan::Path::overLimit:   skipOverLimit (work); break;
        case LevellingPlan::Path::limiter:     levelWithLimiter (work); break;
        case LevellingPlan::Path::silence:     break;   // refused by decideLevelling
    }
}

//==============================================================================
bool BatchProcessor::admitTrack (TrackWork& work)
{
    // A track that is a link leading nowhere is no format problem: say where it leads.
    if (AppConstants::isSupportedFile (work.track) && work.track.isSymbolicLink() && ! work.track.exists())
    {
        reporter->reportError (work.record, ("Could not process '" + work.name + "': it is a symbolic link that leads nowhere ('"
                                             + work.track.getLinkedTarget().getFullPathName() + "' does not exist).").toStdString());
        reportTrackProgress (work.index);
        return false;
    }

    if (! TrackAdmission::isSupported (work.track))
    {
        reporter->reportUnsupported (work.record, work.track);
        reportTrackProgress (work.index);
        return false;
    }

    // Nothing opens a named pipe, socket or device: it could block the job, or never end.
    if (const auto kind = notRegularFileKind (work.track); kind.isNotEmpty())
    {
        reporter->reportError (work.record, ("Could not process '" + work.name + "': it is not a regular file but "
                                             + kind + ".").toStdString());
        reportTrackProgress (work.index);
        return false;
    }

    // Where the track lies, or which file it is, may forbid levelling it; where its files would
    // go may too, unless it is taken from the cache and writes nothing (decideLevelling).
    work.conflict = &conflicts[(size_t) work.index - 1];

    if (work.conflict->isAboutTheTrack())
    {
        reportConflict (work.record, *work.conflict);
        reportTrackProgress (work.index);
        return false;
    }

    return true;
}

bool BatchProcessor::findDestination (TrackWork& work)
{
    try
    {
        work.trackAsFound = FileIdentity::of (work.track);
        work.destination = staging->destinationFor (work.track, work.root);
        work.destinationAsFound = FileIdentity::of (staging->fileReplacedAt (work.destination, work.root));
        work.key = makeCacheEntry (work.destination, work.track, AnalysisResult { 0.0f, 0.0f, 0 });
        return true;
    }
    catch (const std::exception& e)
    {
        failTrack (work, e, FailedStep::preparing);
        return false;
    }
}

//==============================================================================
bool BatchProcessor::findLevels (TrackWork& work)
{
    // What the track holds while it is measured, and later while it is calibrated and rewritten,
    // counts against the job's memory budget (a track the cache knows holds nothing). Nothing is
    // held while the track waits for its working copy's number (for earlier tracks), so no two
    // tracks wait for each other.
    try
    {
        work.levels = analyseOrCache (work.track, work.key, work.fromCache, work.heldBytes, work.record);
    }
    catch (const std::exception&)
    {
        reportTrackProgress (work.index);
        return false;
    }

    work.target = (float) settings.request.targetLoudness;
    work.gain = work.target - work.levels.loudnessLufs;
    ResultReporter::setLevels (work.record, work.levels.loudnessLufs, work.levels.peakDb, work.target, work.gain);
    return true;
}

bool BatchProcessor::takeFromCache (TrackWork& work)
{
    auto& record = work.record;
    record.skippedDueToCaching = work.fromCache;

    if (! work.fromCache)
        return false;

    // Nothing is done to a cached track: what it was written with is what it holds.
    if (std::isfinite (record.actualOutputPeakDb))
    {
        record.adjustedLoudness = record.originalLoudness;
        record.adjustedPeak = record.originalPeak;
    }

    reporter->reportCached (record, work.track);
    reportTrackProgress (work.index);
    return true;
}

bool BatchProcessor::decideLevelling (TrackWork& work)
{
    if (work.conflict->kind != TrackConflict::Kind::none)
    {
        reportConflict (work.record, *work.conflict);
        reportTrackProgress (work.index);
        return false;
    }

    work.plan = planLevelling (work.levels, work.target, work.track.hasFileExtension (".mp3"), settings.request);

    if (work.plan.path == LevellingPlan::Path::silence)
    {
        reporter->reportError (work.record, ("Could not process '" + work.name + "'. A gain of " + juce::String (work.gain)
                                             + " dB would turn it into silence.").toStdString());
        reportTrackProgress (work.index);
        return false;
    }

    return true;
}

//==============================================================================
bool BatchProcessor::stageTrack (TrackWork& work)
{
    try
    {
        work.processor = services.createProcessor (work.extension.toStdString());
        work.numberingTurn.takeTurn ([&] { work.outcome.workingCopy = work.workingCopy = staging->nextWorkingCopy (work.track); });
        staging->copyIntoWorkingCopy (work.track, work.workingCopy);
        work.madeBackup = staging->backup (work.workingCopy, work.track, work.root);
    }
    catch (const std::exception& e)
    {
        failTrack (work, e, FailedStep::preparing);
        return false;
    }

    reportTrackProgress (work.index);
    return true;
}

//==============================================================================
void BatchProcessor::levelWithPlainGain (TrackWork& work)
{
    const auto& plan = work.plan;

    if (plan.mp3StepTakenOff)
        juce::Logger::writeToLog ("Lossless MP3 gain of " + juce::String (plan.mp3Steps) + " steps would clip "
                                  + work.name + ", applying " + juce::String (plan.mp3Steps - 1));

    try
    {
        // Plain gain goes through every format a block at a time (through MP3 without
        // decoding it): nothing is held whole.
        work.processor->process (work.workingCopy, work.destination,
                                 juce::Decibels::decibelsToGain (plan.plainGainDb, decibelFloor), false);
        leaveForSaving (work);

        // The record tells what the file now holds; the cache entry keeps the target, which is
        // what a later run at the same target looks for.
        if (plan.isMp3)
            ResultReporter::setLevels (work.record, work.levels.loudnessLufs, work.levels.peakDb,
                                       work.levels.loudnessLufs + plan.appliedGainDb, plan.appliedGainDb);

        reportWritten (work);
    }
    catch (const std::exception& e)
    {
        failTrack (work, e, FailedStep::rewriting);
    }
}

void BatchProcessor::skipWouldClip (TrackWork& work)
{
    work.record.skippedDueToClipping = true;
    reporter->reportWouldClip (work.record, work.track);
    reportTrackProgress (work.index);
}

void BatchProcessor::skipOverLimit (TrackWork& work)
{
    work.record.skippedDueToExcessiveGainReduction = true;
    juce::Logger::writeToLog ("Skipped file (excessive gain reduction required): " + work.name + " (required: "
                              + juce::String (work.plan.adjustedPeakDb) + " dB, max: " + juce::String (maxGainReductionDb) + " dB)");
    reporter->emit (work.record);
    reportTrackProgress (work.index);
}

//==============================================================================
void BatchProcessor::levelWithLimiter (TrackWork& work)
{
    // The calibrated limiter. Every format goes through it a block at a time (an MP3 through
    // lame's decoded WAV and a file of the limited samples), and the calibration keeps only the
    // loudest window.
    auto calibration = LimiterCalibrationResult { work.gain, CalibrationOutcome::success };

    if (! calibrateLimiter (work, calibration))
        return;

    std::unique_ptr<TemporaryFile> previous;   // the pass before a corrective one
    std::vector<LimitedPass> passes;
    std::string refusal;

    try
    {
        passes = limitTrack (work, calibration, previous, refusal);
    }
    catch (const std::exception& e)
    {
        failTrack (work, e, FailedStep::rewriting);
        return;
    }

    if (passes.empty())
    {
        work.record.skippedDueToExcessiveGainReduction = true;
        juce::Logger::writeToLog ("Skipped file (runtime excessive gain reduction): " + work.name + " - "
                                  + juce::String::fromUTF8 (refusal.c_str()));
        reporter->emit (work.record);
        reportTrackProgress (work.index);
        return;
    }

    const auto& last = passes.back().result;
    leaveForSaving (work);
    work.record.limiterGainReductionDb = last.limiterGainReductionDb;
    work.record.actualOutputPeakDb = last.limiterCeilingDb;

    if (last.writtenLevels.has_value())
    {
        work.record.adjustedLoudness = last.writtenLevels->loudnessLufs;
        work.record.actualOutputPeakDb = last.writtenLevels->peakDb;
    }

    reportWritten (work);
}

bool BatchProcessor::calibrateLimiter (TrackWork& work, LimiterCalibrationResult& calibration)
{
    try
    {
        juce::Logger::writeToLog ("Performing limiter calibration for: " + work.name);

        const auto limiterSettings = calibrationSettings (work.plan.isMp3);
        calibration = services.calibrate (work.workingCopy, calibrationRequest (work.levels, work.gain, work.target, limiterSettings));

        if (calibration.outcome != CalibrationOutcome::success)
        {
            const bool counterproductive = calibration.outcome == CalibrationOutcome::counterproductive;
            (counterproductive ? work.record.skippedDueToLimiterCounterproductive
                               : work.record.skippedDueToExcessiveGainReduction) = true;
            juce::Logger::writeToLog ((counterproductive ? "Skipped file (limiter counterproductive): "
                                                         : "Skipped file (excessive gain reduction at the initial gain): ") + work.name);
            reporter->emit (work.record);
            reportTrackProgress (work.index);
            return false;
        }

        juce::Logger::writeToLog ("Calibrated gain adjustment: " + juce::String (calibration.gainDb, 2)
                                  + " dB (original: " + juce::String (work.gain, 2) + " dB)");
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("Calibration failed, using original gain: " + juce::String::fromUTF8 (e.what()));
        calibration = LimiterCalibrationResult { work.gain, CalibrationOutcome::success };
    }

    return true;
}

std::vector<LimitedPass> BatchProcessor::limitTrack (TrackWork& work, const LimiterCalibrationResult& calibration,
                                                     std::unique_ptr<TemporaryFile>& previous, std::string& refusal)
{
    // Every pass starts from the track's own bytes (the first from the fresh working copy). What
    // it wrote is metered on the way into a PCM or FLAC file and measured on the decoded file for
    // an MP3, whose encoder moves the levels; a stand-in rewriter's pass is measured when a
    // fallback gain leaves the track short of the target.
    bool workingCopyIsFresh = true;
    const auto& workingCopy = work.workingCopy;
    const auto& name = work.name;

    LimiterLevelling levelling;
    levelling.name = name;
    levelling.log = [] (const juce::String& line) { juce::Logger::writeToLog (line); };
    levelling.limit = [&] (float gainDb, bool measure)
    {
        if (! std::exchange (workingCopyIsFresh, false))
            restoreWorkingCopy (work.track, workingCopy);

        LimitedPass pass { gainDb, work.processor->process (workingCopy, work.destination,
                                                            juce::Decibels::decibelsToGain (gainDb, decibelFloor), true) };

        if (! pass.result.writtenLevels.has_value() && (measure || work.plan.isMp3))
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

    // An MP3's every pass decodes, limits and encodes the whole track: the gain that brings the
    // limiter's output to the target is found before the first encode.
    auto gains = limiterGains (calibration, work.gain);

    if (work.plan.isMp3)
        gains = rehearsedGains (workingCopy, gains, work.target, levelling.log);

    return levelling.run (gains, calibration.fellBack, work.target, refusal);
}

//==============================================================================
void BatchProcessor::leaveForSaving (TrackWork& work)
{
    // A rewrite that gives the destination's own bytes back (an MP3 within half a gain step of
    // the target, say) is not committed: the file keeps its inode and modification time, and a
    // backup that this run made of it goes again. Its cache entry still tells the next run that
    // it is levelled.
    if (work.destination.existsAsFile() && work.workingCopy.hasIdenticalContentTo (work.destination))
    {
        juce::Logger::writeToLog ("Levelling leaves " + work.name + " as it is: not written");
        work.leftAsItWas = FileIdentity::of (work.destination);

        if (work.madeBackup != juce::File() && ! work.madeBackup.deleteFile())
            juce::Logger::writeToLog ("Could not remove the backup of unchanged " + work.name + ": "
                                      + work.madeBackup.getFullPathName());

        return;
    }

    startWritingToDisk (work.workingCopy);
    work.outcome.pendingWrite = PendingWrite { work.workingCopy, work.track, work.root, {},
                                               work.trackAsFound, work.destinationAsFound };
}

void BatchProcessor::reportWritten (TrackWork& work)
{
    auto& record = work.record;
    record.outputPath = work.destination.getFullPathName().toStdString();
    reporter->emit (record);
    work.outcome.result = record;

    // The target is what a later run at it looks for; the peak is that of the file as
    // written: the written file's measured peak (or the limiter's ceiling) for a limited
    // track, the gain actually applied for the others. The written loudness is what the
    // record gives.
    auto update = makeCacheEntry (work.destination, work.track, work.levels);
    update.levels.loudnessLufs = work.target;
    update.levels.peakDb = std::isfinite (record.actualOutputPeakDb) ? record.actualOutputPeakDb : record.adjustedPeak;
    update.limiterGainReductionDb = record.limiterGainReductionDb;
    update.writtenLoudness = record.adjustedLoudness;
    update.writtenPeak = update.levels.peakDb;
    update.written = work.leftAsItWas;   // of a file that is written, the commit tells which it is
    work.outcome.cacheUpdate = update;
}

void BatchProcessor::failTrack (TrackWork& work, const std::exception& e, FailedStep step)
{
    // Before the rewriting the exception says what went wrong; a rewriting that failed is told
    // by couldNotProcess, which knows a full disk from a damaged file.
    auto reason = juce::String::fromUTF8 (e.what());

    // A file that its format's rewriter refuses: the log and the record say why in plain words.
    if (const auto* refused = dynamic_cast<const RewriteRefusedException*> (&e))
    {
        reason = refused->getRefusal().describe();
        work.record.errorReason = refused->getRefusal().reason.toStdString();
    }

    juce::Logger::writeToLog ("Processing failed for " + work.name + ": " + reason);
    reporter->reportError (work.record, step == FailedStep::rewriting
                                            ? couldNotProcess (work.track, work.workingCopy)
                                            : ("Could not process '" + work.name + "': " + reason).toStdString());
    reportTrackProgress (work.index);
}

} // namespace sysctl
