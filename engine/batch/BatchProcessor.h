/*
  ==============================================================================

   BatchProcessor.h
   Runs one processing job: checks the folders it will write to, hands the
   tracks one by one to the per-track step, then commits the working copies,
   saves the processed-file cache and reports the tracks that could not be
   written.

  ==============================================================================
*/

#pragma once

#include "engine/batch/JobRecords.h"
#include "engine/analysis/AudioAnalyzer.h"
#include "engine/batch/OrderedTrackRunner.h"
#include "engine/batch/TrackMemoryBudget.h"
#include "engine/batch/ResultReporter.h"
#include "engine/batch/LevellingDecision.h"
#include "engine/batch/TrackConflicts.h"
#include "engine/cache/CacheManager.h"
#include "engine/batch/AudioFileProcessor.h"
#include "engine/batch/ProcessorFactory.h"
#include "engine/limiter/ExcessiveGainReductionException.h"
#include "engine/limiter/LimiterCalibration.h"
#include "engine/limiter/LimiterSettings.h"
#include "engine/staging/StagingArea.h"
#include "engine/system/RunLockRegistry.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sysctl
{

class TemporaryFile;

//==============================================================================
/**
    One processing job over a list of tracks.

    Made on the job thread from a copy of the job's settings; the constructor
    checks that every folder the job writes to exists and can hold a new file
    and throws std::runtime_error when one cannot. run() is then called at most
    once. All reporting goes through the callbacks of the settings, always on
    the job thread; onProgress and onTrackResult must hold functions, onPhase
    may be empty.

    Several tracks are measured and rewritten at once (the settings' `threads`,
    by default one per hardware thread), and what they report is released in
    list order (OrderedTrackRunner): records, progress, log lines, working-copy
    names, backups, written files and the cache are those of a run of one track
    after the other. Working copies are numbered in list order; the tracks under
    way share a memory budget (TrackMemoryBudget), which a track gives back when
    its work ends: one that has finished and waits for the tracks before it to be
    released holds none of it, only its working copy on disk.

    Before the first track, the paths of all tracks are looked at together
    (findTrackConflicts): a track inside the backup or output folder, one whose
    backup or destination would replace another track, and one that would level
    the same file, or make the same backup or destination, as an earlier track,
    is not levelled and says why. So no track that is levelled writes what
    another one reads. Once a track is committed in place, every other hard link to
    its file among the tracks is made to lead to the levelled file again
    (relinkOtherNames), so that they stay one file.

    A cancel request (the job thread's exit flag) is looked at before every
    track is released and once after the last: the track being released is
    finished, every later one is only announced and logged as cancelled, also
    those that were already under way or done (what they did is dropped, their
    working copies deleted; a backup one of them made is a copy of its untouched
    original and stays), and nothing is committed: exactly what a run of one
    track at a time cancelled at the same place shows. Every track that was reported as written is then sent once
    more without its outputPath, with its measured levels, since it was not
    written after all.
*/
class BatchProcessor
{
public:
    //==============================================================================
    /**
        The pieces of the per-track work that can be replaced, so that the decision
        logic can be driven by stand-ins. An empty member means the real one: an
        AudioAnalyzer per worker thread, the ProcessorFactory, a calibration on the
        working copy's loudest window, the shared processing folder, and the standard memory
        budget. Every function may be called from several threads at once.
    */
    struct Services
    {
        /** Measures a track; throws like AudioAnalyzer::analyse. */
        std::function<AnalysisResult (const juce::File& track)> analyse;

        /** Makes the processor for a lower-case extension; throws like ProcessorFactory::create. */
        std::function<std::unique_ptr<AudioFileProcessor> (const std::string& extension)> createProcessor;

        /** Calibrates the limiter gain on a working copy. The request's sampleRate is left for it to fill. */
        std::function<LimiterCalibrationResult (const juce::File& workingCopy, LimiterCalibrationRequest request)> calibrate;

        /** Folder of the working copies. */
        juce::File processingFolder;

        /** Bytes that the tracks in flight may hold together; 0: the standard budget. */
        juce::int64 memoryBudgetBytes = 0;

        /** Estimates what a track holds while it is worked on; empty: TrackMemoryBudget::estimateHeldBytes. */
        std::function<juce::int64 (const juce::File& track)> estimateHeldBytes;

        /** Folder of the registry of running jobs (RunLockRegistry); empty: the user's own. */
        juce::File runRegistryFolder;
    };

    //==============================================================================
    /** Prepares the job and checks its folders; throws std::runtime_error when a check fails. */
    explicit BatchProcessor (const ProcessingSettings& settings);

    /** The same, with some of the per-track work replaced. */
    BatchProcessor (const ProcessingSettings& settings, Services replacements);

    ~BatchProcessor();

    /** Processes the job. Returns after a completed or cancelled job; throws std::runtime_error
        naming the tracks whose working copies could not be written.

        An abandoned job (JobAbandon) stops in the middle of its tracks and returns as a
        cancelled one does: the working copies are deleted, nothing is committed, and the
        tracks that were reported as written are sent once more without their outputPath.

        From before the processing folder is cleaned until it is cleaned at the end, the job holds
        every folder it writes into (foldersWrittenTo) in the user's RunLockRegistry, and the
        processing folder also by a lock inside it. When another
        job that is still running holds one of them (or a folder inside or around it), nothing is
        touched and std::runtime_error says which folder and that another levelling run uses it.
    */
    void run();

    /** The limit of the limiter's gain reduction, in dB: a track whose adjusted peak lies above it is skipped. */
    static constexpr float maxGainReductionDb = gainReductionLimitDb;

private:
    //==============================================================================
    using CacheUpdates = std::map<std::string, CacheEntry>;
    using TrackResults = std::map<std::string, AnalyticsDatapointBundle>;

    /** What one track leaves for the saving phase: all empty unless it was rewritten. */
    struct TrackOutcome
    {
        std::optional<PendingWrite> pendingWrite;
        std::optional<CacheEntry> cacheUpdate;
        std::optional<AnalyticsDatapointBundle> result;
        juce::File workingCopy;   // once the track has one
    };

    /** The lists a run fills as its tracks are released, for the saving phase: the rewritten
        tracks in list order, the cache updates by destination, the last record of each track. */
    struct RunLists
    {
        CacheUpdates cacheUpdates;
        std::vector<PendingWrite> pendingWrites;
        TrackResults trackResults;
    };

    void validateFolders();

    /** The steps of run(), in their order. */
    void holdFoldersWrittenTo (RunLockRegistry& runLocks);
    void prepareFolders();
    void warnOfUnreadCache();
    void reportStart();
    void processTracks (RunLists& lists);
    OrderedTrackRunner::Steps trackSteps (std::vector<TrackOutcome>& outcomes, ListOrderTurns& numbering, RunLists& lists);
    void dropCancelledTracks (const OrderedTrackRunner::Stop& stop, const std::vector<TrackOutcome>& outcomes);
    void abandonCancelledRun (const RunLists& lists);
    std::vector<PendingWrite> commitWorkingCopies (RunLists& lists);

    /** Makes every other hard link of a committed track, which the job left alone as the same
        file, lead to the levelled file again, each by one rename; sends the record of each that
        cannot be, saying why. */
    void relinkOtherNames (RunLists& lists, const std::vector<PendingWrite>& notWritten);
    /** Links `name` to the levelled file of `levelled` and gives it its cache entry; the reason
        when it cannot, else empty. */
    juce::String relinkTo (const PendingWrite& levelled, const juce::File& name, const juce::File& root,
                           CacheUpdates& cacheUpdates);
    void saveCache (const CacheUpdates& cacheUpdates);
    void throwIfWritesFailed (const std::vector<PendingWrite>& failedWrites) const;

    /** Every folder the job writes into: the processing folder, the output and backup folders,
        and, in place, the folders of the tracks and of the files their links lead to. */
    juce::Array<juce::File> foldersWrittenTo() const;

    void reportPhase (const juce::String& phase);
    void reportWarning (const juce::String& text);
    void reportFailedWrites (const std::vector<PendingWrite>& failedWrites, const TrackResults& trackResults);
    void reportUncommitted (const std::vector<PendingWrite>& pendingWrites, const TrackResults& trackResults);
    void reportTrackProgress (int index);
    void reportCancelled (int index, bool announced);
    void reportConflict (AnalyticsDatapointBundle& record, const TrackConflict& conflict);
    juce::int64 estimateHeldBytes (const juce::File& track);
    TrackMemoryBudget::Reservation reserveMemory (juce::int64 bytes);

    void processFile (const InputFileEntry& entry, int index, TrackOutcome& outcome, ListOrderTurns& numbering);
    AnalysisResult analyseOrCache (const juce::File& track, const CacheEntry& key, bool& fromCache,
                                   juce::int64& heldBytes, AnalyticsDatapointBundle& record);

    //==============================================================================
    // The steps of processFile, in the order it takes them. A step that returns false has
    // ended the track: its record is sent and its progress reported (or it was abandoned).
    struct TrackWork;

    /** Refuses a track that is no supported file, a link leading nowhere, or one whose place forbids levelling it. */
    bool admitTrack (TrackWork& work);
    /** Finds where the track is written and the key of its cache entry. */
    bool findDestination (TrackWork& work);
    /** Takes the track's levels from the cache or measures them; sets the gain to the target. */
    bool findLevels (TrackWork& work);
    /** True when the track was found in the cache and has been reported as such. */
    bool takeFromCache (TrackWork& work);
    /** Plans the levelling; refuses a track whose files would conflict, or whose gain would write silence. */
    bool decideLevelling (TrackWork& work);
    /** Makes the processor, the working copy and the backup, and reports the track's progress. */
    bool stageTrack (TrackWork& work);

    void levelWithPlainGain (TrackWork& work);
    void skipWouldClip (TrackWork& work);
    void skipOverLimit (TrackWork& work);
    void levelWithLimiter (TrackWork& work);

    /** Calibrates the limiter's gain on the working copy; false when the track is skipped for it.
        A calibration that throws leaves the initial gain.
    */
    bool calibrateLimiter (TrackWork& work, LimiterCalibrationResult& calibration);

    /** Limits the working copy (LimiterLevelling), keeping a pass aside in `previous` while a
        corrective one runs; throws what the rewriting throws.
    */
    std::vector<LimitedPass> limitTrack (TrackWork& work, const LimiterCalibrationResult& calibration,
                                         std::unique_ptr<TemporaryFile>& previous, std::string& refusal);

    /** Leaves a rewritten working copy for the saving phase, unless it holds the destination's own bytes. */
    void leaveForSaving (TrackWork& work);
    /** Sends a rewritten track's record with its destination and leaves its cache update. */
    void reportWritten (TrackWork& work);

    enum class FailedStep { preparing, rewriting };

    /** Ends a track that failed, before its rewriting or in it: logs the failure, sends the record
        with the error and reports the track's progress. Such failures end the track, never the job.
    */
    void failTrack (TrackWork& work, const std::exception& e, FailedStep step);

    /** Measures a rewritten working copy with the job's analyser, with a log line; logs the
        failure and returns nothing when it cannot be measured. Reads the file only.
    */
    std::optional<AnalysisResult> measureWritten (const juce::File& workingCopy, const juce::String& name);

    /** Logs the levels a track was written with. */
    void logWrittenLevels (const juce::String& name, const AnalysisResult& written) const;

    //==============================================================================
    ProcessingSettings settings;
    Services services;
    std::unique_ptr<ProcessorFactory> factory;
    PerWorker<AudioAnalyzer> analyzers;
    std::unique_ptr<TrackMemoryBudget> memoryBudget;                // only with several tracks at once
    juce::File cacheFile;
    std::unique_ptr<CacheManager> cacheManager;
    std::unique_ptr<ResultReporter> reporter;
    std::unique_ptr<StagingArea> staging;
    int fileCount = 0;
    std::vector<TrackConflict> conflicts;                           // one per track, made before the first starts

    JUCE_DECLARE_NON_COPYABLE (BatchProcessor)
};

//==============================================================================
/** Creates and deletes a probe file in the folder; throws std::runtime_error
    ("<label>: '<path>' is not writable: <reason>") when the folder cannot hold it.
*/
void verifyWritable (const juce::File& folder, const juce::String& label);

/** The commit of the saving phase (StagingArea::commit), with the pending cache updates (keyed
    by their destinations' full paths) kept in step: the update of a write that failed is
    removed; where the destination is the track itself (in place, or when the output folder is
    the root), the update of a written track takes the new file's modification time.

    `noteWritten` (when it holds a function) gets the cache update of every destination that is
    to be written, right before the file is renamed onto it, with the `written` identity of the
    file that is renamed (where the destination is the track itself, also with that file's
    modification time as the key's). When it fails, the write is not made: the destination stays
    as it was and the write fails with its message. When a write noted before it fails,
    `onNotWritten` gets the destination's path. The update of a written track keeps the identity
    of the written file (CacheEntry::written), which a later run's lookup asks of the destination.

    @returns the writes that were not made, in list order; those of tracks that changed after
             they were staged carry changedDuringRun.
*/
std::vector<PendingWrite> commitWithCacheUpdates (StagingArea& staging,
                                                  const std::vector<PendingWrite>& pendingWrites,
                                                  std::map<std::string, CacheEntry>& cacheUpdates,
                                                  int progressBase,
                                                  std::function<void (int, int)> onProgress,
                                                  std::function<juce::Result (const CacheEntry&)> noteWritten = {},
                                                  std::function<void (const std::string&)> onNotWritten = {});

/** A cache entry for a destination, keyed by the source track's modification time. */
CacheEntry makeCacheEntry (const juce::File& destination, const juce::File& sourceTrack, const AnalysisResult& levels);

} // namespace sysctl
