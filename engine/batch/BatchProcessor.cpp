#include "engine/batch/BatchProcessor.h"

#include "engine/AppConstants.h"
#include "engine/system/FileReplace.h"
#include "engine/system/JobAbandon.h"
#include "engine/system/TemporaryFile.h"

#include <algorithm>
#include <set>
#include <utility>
#include <stdexcept>

namespace sysctl
{

//==============================================================================
void verifyWritable (const juce::File& folder, const juce::String& label)
{
    const auto probe = folder.getChildFile ("." + juce::Uuid().toDashedString() + ".pegelwerk-write-test");
    const auto created = probe.create();

    if (created.failed())
        throw std::runtime_error ((label + ": '" + folder.getFullPathName() + "' is not writable: "
                                   + created.getErrorMessage()).toStdString());

    if (! probe.deleteFile())
        juce::Logger::writeToLog ("Could not remove write-probe file: " + probe.getFullPathName());
}

std::vector<PendingWrite> commitWithCacheUpdates (StagingArea& staging,
                                                  const std::vector<PendingWrite>& pendingWrites,
                                                  std::map<std::string, CacheEntry>& cacheUpdates,
                                                  int progressBase,
                                                  std::function<void (int, int)> onProgress,
                                                  std::function<juce::Result (const CacheEntry&)> noteWritten,
                                                  std::function<void (const std::string&)> onNotWritten)
{
    std::set<std::string> noted;

    // Every written file is noted right before the rename that writes it, with the size and the
    // exact modification time of the file that is renamed (after a copy across file systems,
    // that copy): a run killed right after the move must not find it unknown, or the next run
    // would level it again; and a note whose move never came must match no file, least of all
    // an untouched original. A file that cannot be noted is not written.
    const auto noteBeforeRename = [&] (const DestinationRename& rename)
    {
        const auto path = rename.destination.getFullPathName().toStdString();
        const auto update = cacheUpdates.find (path);

        if (update == cacheUpdates.end())
            return juce::Result::ok();

        auto note = update->second;
        note.written = rename.file;

        // Where the destination is the track, a later run looks it up by this time.
        if (rename.replacesTrack)
            note.lastModified = rename.lastModified;

        const auto result = noteWritten (note);

        if (result.wasOk())
            noted.insert (path);

        return result;
    };

    const auto outcomes = staging.commit (pendingWrites, progressBase, std::move (onProgress),
                                          noteWritten ? std::function<juce::Result (const DestinationRename&)> (noteBeforeRename)
                                                      : std::function<juce::Result (const DestinationRename&)>());
    std::vector<PendingWrite> failed;

    for (size_t i = 0; i < outcomes.size(); ++i)
    {
        const auto& outcome = outcomes[i];
        const auto path = outcome.destination.getFullPathName().toStdString();

        if (outcome.written)
        {
            // Only when the destination is the track itself has its time changed; otherwise the
            // entry keeps the source track's time, which is what a later run will look up. Either
            // way the entry knows the written file to the nanosecond, and stands for it alone.
            if (const auto found = cacheUpdates.find (path); found != cacheUpdates.end())
            {
                if (outcome.replacesTrack)
                    found->second.lastModified = outcome.lastModified;

                found->second.written = outcome.writtenFile;
            }

            continue;
        }

        // The cache never claims a file that was not written.
        if (outcome.destination != juce::File())
            cacheUpdates.erase (path);

        failed.push_back (pendingWrites[i]);
        failed.back().whyNotWritten = outcome.whyNotWritten;
        failed.back().changedDuringRun = outcome.changedDuringRun;

        if (noted.count (path) > 0 && onNotWritten)
            onNotWritten (path);
    }

    return failed;
}

//==============================================================================
BatchProcessor::BatchProcessor (const ProcessingSettings& s)
    : BatchProcessor (s, Services {})
{
}

BatchProcessor::BatchProcessor (const ProcessingSettings& s, Services replacements)
    : settings (s),
      services (std::move (replacements))
{
    factory = std::make_unique<ProcessorFactory>();

    if (! services.analyse)
        services.analyse = [this] (const juce::File& track) { return analyzers.get().analyse (track); };

    if (! services.estimateHeldBytes)
        services.estimateHeldBytes = [] (const juce::File& track) { return TrackMemoryBudget::estimateHeldBytes (track); };

    if (! services.createProcessor)
        services.createProcessor = [this] (const std::string& extension) { return factory->create (extension); };

    if (! services.calibrate)
        services.calibrate = [] (const juce::File& workingCopy, LimiterCalibrationRequest request)
        {
            // The rewriting decodes the working copy again.
            return calibrateOnWindow (workingCopy, request);
        };

    if (services.processingFolder.getFullPathName().isEmpty())
        services.processingFolder = AppConstants::processingDirectoryPath;

    if (services.runRegistryFolder.getFullPathName().isEmpty())
        services.runRegistryFolder = RunLockRegistry::defaultFolder();

    cacheFile = settings.request.cacheFile.getFullPathName().isEmpty() ? AppConstants::cacheFilePath
                                                                        : settings.request.cacheFile;

    cacheManager = std::make_unique<CacheManager> (cacheFile, (float) settings.request.targetLoudness, CacheStorageType::Yaml);
    // Records reach the page through the job thread, in list order, whichever thread made them.
    reporter = std::make_unique<ResultReporter> ([this] (const AnalyticsDatapointBundle& record)
    {
        OrderedTrackRunner::deliver ([this, record] { settings.onTrackResult (record); });
    });
    staging = std::make_unique<StagingArea> (settings.request.outputFolder, settings.request.backupFolder,
                                             services.processingFolder);

    if (! services.processingFolder.exists())
        services.processingFolder.createDirectory();

    validateFolders();

    fileCount = settings.request.files.size();

    if (fileCount == 0)
    {
        juce::Logger::writeToLog ("No audio files found in input path.");
        settings.onProgress (0, 0);
    }
    else if (! cacheFile.getParentDirectory().exists())
    {
        cacheFile.getParentDirectory().createDirectory();
    }
}

BatchProcessor::~BatchProcessor() = default;

//==============================================================================
void BatchProcessor::validateFolders()
{
    const auto& request = settings.request;
    const bool inPlace = request.outputFolder.getFullPathName().isEmpty();

    if (! inPlace)
    {
        if (! request.outputFolder.exists())
            throw std::runtime_error (("Output path: '" + request.outputFolder.getFullPathName() + "' does not exist").toStdString());

        verifyWritable (request.outputFolder, "Output path");
    }

    if (request.backupFolder.getFullPathName().isNotEmpty())
    {
        if (! request.backupFolder.exists())
            throw std::runtime_error (("Backup path: '" + request.backupFolder.getFullPathName() + "' does not exist").toStdString());

        verifyWritable (request.backupFolder, "Backup path");
    }

    verifyWritable (services.processingFolder, "Processing directory");

    // The processing folder holds working copies only: what a run writes there is not kept.
    const auto refuseInsideProcessingFolder = [&] (const juce::File& folder, const juce::String& label)
    {
        if (liesWithin (folder, services.processingFolder))
            throw std::runtime_error ((label + ": '" + folder.getFullPathName() + "' is the processing folder '"
                                       + services.processingFolder.getFullPathName()
                                       + "' or lies inside it, where this program keeps only its working copies. Choose another folder.").toStdString());
    };

    if (! inPlace)
        refuseInsideProcessingFolder (request.outputFolder, "Output path");

    if (request.backupFolder.getFullPathName().isNotEmpty())
        refuseInsideProcessingFolder (request.backupFolder, "Backup path");

    if (inPlace)
    {
        std::set<juce::String> probed;

        for (const auto& entry : request.files)
        {
            const auto folder = juce::File (entry.filePath).getParentDirectory();
            const auto path = folder.getFullPathName();

            if (path.isEmpty() || ! folder.isDirectory())
                continue;

            if (probed.insert (path).second)
                verifyWritable (folder, "Source folder (in-place mode)");
        }
    }
}

juce::Array<juce::File> BatchProcessor::foldersWrittenTo() const
{
    const auto& request = settings.request;
    juce::Array<juce::File> folders { services.processingFolder };

    if (! staging->isInPlace())
        folders.add (request.outputFolder);

    if (request.backupFolder.getFullPathName().isNotEmpty())
        folders.add (request.backupFolder);

    if (staging->isInPlace())
    {
        std::set<juce::File> seen;

        for (const auto& entry : request.files)
        {
            const juce::File track (entry.filePath);

            for (const auto& folder : { track.getParentDirectory(), resolvedFile (track).getParentDirectory() })
                if (seen.insert (folder).second)
                    folders.add (folder);
        }
    }

    return folders;
}

void BatchProcessor::reportPhase (const juce::String& phase)
{
    if (settings.onPhase)
        settings.onPhase (phase);
}

void BatchProcessor::reportWarning (const juce::String& text)
{
    juce::Logger::writeToLog ("WARNING: " + text);

    if (settings.onWarning)
        settings.onWarning (text);
}

void BatchProcessor::reportTrackProgress (int index)
{
    OrderedTrackRunner::deliver ([this, index] { settings.onProgress (index, 2 * fileCount - 1); });
}

void BatchProcessor::reportCancelled (int index, bool announced)
{
    const auto& entry = settings.request.files.getReference (index - 1);

    if (! announced)
        reporter->emit (ResultReporter::createResult (juce::File (entry.filePath), entry.inputPath));

    juce::Logger::writeToLog ("Cancelled processing at file #" + juce::String (index));
    staging->cleanup();
}

void BatchProcessor::reportConflict (AnalyticsDatapointBundle& record, const TrackConflict& conflict)
{
    const auto name = juce::String::fromUTF8 (record.filename.c_str());

    if (conflict.isError())
        reporter->reportError (record, ("Could not process '" + name + "': " + conflict.reason() + ".").toStdString());
    else
    {
        record.skippedDueToConflict = true;
        reporter->reportSkipped (record, conflict.reason());
    }
}

// With one track at a time there is nothing to share the memory with (and no budget).
juce::int64 BatchProcessor::estimateHeldBytes (const juce::File& track)
{
    return memoryBudget != nullptr ? services.estimateHeldBytes (track) : 0;
}

TrackMemoryBudget::Reservation BatchProcessor::reserveMemory (juce::int64 bytes)
{
    return memoryBudget != nullptr ? memoryBudget->reserve (bytes) : TrackMemoryBudget::Reservation();
}

//==============================================================================
void BatchProcessor::run()
{
    if (settings.request.files.isEmpty())
        return;

    // Taken before anything is emptied or deleted, and given back (by the destructor) only after
    // the processing folder was emptied: another job's files are never this one's to remove.
    RunLockRegistry runLocks (services.runRegistryFolder);
    holdFoldersWrittenTo (runLocks);

    prepareFolders();
    warnOfUnreadCache();
    reportStart();

    RunLists lists;

    try
    {
        processTracks (lists);
    }
    catch (const JobAbandoned&)
    {
        juce::Logger::writeToLog ("Abandoned processing: nothing is written");
        abandonCancelledRun (lists);
        return;
    }

    if (juce::Thread::currentThreadShouldExit() || JobAbandon::isRequested())
    {
        abandonCancelledRun (lists);
        return;
    }

    const auto failedWrites = commitWorkingCopies (lists);
    reportFailedWrites (failedWrites, lists.trackResults);
    saveCache (lists.cacheUpdates);
    staging->cleanup();
    throwIfWritesFailed (failedWrites);
}

void BatchProcessor::holdFoldersWrittenTo (RunLockRegistry& runLocks)
{
    // The processing folder is held from inside as well: runs that share it share the app folder,
    // and find each other there even when they do not see one registry.
    if (const auto held = runLocks.hold (foldersWrittenTo(), { services.processingFolder }); held.failed())
        throw std::runtime_error (held.getErrorMessage().toStdString());
}

void BatchProcessor::prepareFolders()
{
    staging->prepare();

    std::vector<std::pair<juce::File, juce::File>> tracks;

    for (const auto& entry : settings.request.files)
        tracks.emplace_back (juce::File (entry.filePath), juce::File (entry.inputPath));

    staging->removeLeftovers (tracks);
    TemporaryFile::removeLeftovers (cacheFile.getParentDirectory(), cacheFile.getFileName());
}

void BatchProcessor::warnOfUnreadCache()
{
    // The run goes on without what the cache knew, but the user is told: every track is
    // measured again, and one levelled before may be levelled once more.
    const auto& problem = cacheManager->getLoadProblem();

    if (problem.isEmpty())
        return;

    const auto unread = "The cache file '" + cacheFile.getFullPathName() + "' could not be read (" + problem + ")";
    const auto& copy = cacheManager->getDamagedCopy();
    const auto carried = cacheManager->getCarriedOverCount();

    // A damaged file is kept under a name of its own when the cache is saved, never replaced.
    const auto kept = "; it is kept as '" + copy.getFullPathName() + "' when the cache is saved";

    if (copy == juce::File())
        reportWarning (unread + ": this run measures every track again.");
    else if (carried == 0)
        reportWarning (unread + kept + ": this run measures every track again.");
    else
        reportWarning (unread + kept + ", and the " + juce::String (carried) + (carried == 1 ? " entry" : " entries")
                       + " that could be read " + (carried == 1 ? "is" : "are") + " carried over:"
                       + " this run measures every other track again.");
}

void BatchProcessor::reportStart()
{
    const int total = 2 * fileCount - 1;
    reportPhase ("processing");
    settings.onProgress (0, juce::jmax (0, total - 1));
}

void BatchProcessor::processTracks (RunLists& lists)
{
    conflicts = findTrackConflicts (settings.request, *staging);
    const auto threads = OrderedTrackRunner::threadsFor (settings.threads, fileCount);
    OrderedTrackRunner runner (threads);
    analyzers = PerWorker<AudioAnalyzer> (threads);

    if (threads > 1)
        memoryBudget = std::make_unique<TrackMemoryBudget> (services.memoryBudgetBytes > 0 ? services.memoryBudgetBytes
                                                                                           : TrackMemoryBudget::defaultLimitBytes);

    std::vector<TrackOutcome> outcomes ((size_t) fileCount);

    // Working copies are numbered in list order.
    ListOrderTurns numbering (fileCount);

    try
    {
        const auto stop = runner.run (fileCount, trackSteps (outcomes, numbering, lists));
        dropCancelledTracks (stop, outcomes);
    }
    catch (const JobAbandoned&)
    {
        // The tracks that were under way stopped where they were: none of them is written.
        for (const auto& outcome : outcomes)
            if (outcome.workingCopy != juce::File())
                outcome.workingCopy.deleteFile();

        throw;
    }
}

OrderedTrackRunner::Steps BatchProcessor::trackSteps (std::vector<TrackOutcome>& outcomes, ListOrderTurns& numbering,
                                                      RunLists& lists)
{
    auto* const jobThread = juce::Thread::getCurrentThread();

    OrderedTrackRunner::Steps steps;

    // Every track is sent first as a fresh record, before the cancel request is looked at.
    steps.announce = [this, &numbering] (int i)
    {
        const auto& entry = settings.request.files.getReference (i);

        try
        {
            reporter->emit (ResultReporter::createResult (juce::File (entry.filePath), entry.inputPath));
        }
        catch (...)
        {
            numbering.pass (i);
            throw;
        }
    };

    steps.work = [this, &outcomes, &numbering] (int i)
    {
        processFile (settings.request.files.getReference (i), i + 1, outcomes[(size_t) i], numbering);
    };

    steps.finish = [&outcomes, &lists] (int i)
    {
        auto outcome = std::exchange (outcomes[(size_t) i], {});

        if (outcome.pendingWrite.has_value())
            lists.pendingWrites.push_back (*outcome.pendingWrite);

        if (outcome.cacheUpdate.has_value())
            lists.cacheUpdates[outcome.cacheUpdate->filePath] = *outcome.cacheUpdate;

        if (outcome.result.has_value())
            lists.trackResults[outcome.result->filePath] = *outcome.result;
    };

    steps.shouldStop = [jobThread] { return jobThread != nullptr && jobThread->threadShouldExit(); };

    // After a cancel the tracks under way beyond the one being released are dropped: a run of
    // one track at a time would not have started them.
    steps.abandonAfterStop = true;

    return steps;
}

void BatchProcessor::dropCancelledTracks (const OrderedTrackRunner::Stop& stop, const std::vector<TrackOutcome>& outcomes)
{
    // Tracks that were under way when the job was cancelled, and are now reported as cancelled,
    // leave no working copy for the cleanup to name: a run of one track at a time made none.
    for (int i = stop.firstNotStarted; i < fileCount; ++i)
        if (const auto& workingCopy = outcomes[(size_t) i].workingCopy; workingCopy != juce::File())
            workingCopy.deleteFile();

    for (int i = stop.firstNotStarted; i < fileCount; ++i)
        reportCancelled (i + 1, i == stop.firstNotStarted && stop.wasAnnounced);
}

void BatchProcessor::abandonCancelledRun (const RunLists& lists)
{
    reportUncommitted (lists.pendingWrites, lists.trackResults);
    staging->cleanup();
    staging->removeFoldersLeftEmpty();
}

std::vector<PendingWrite> BatchProcessor::commitWorkingCopies (RunLists& lists)
{
    if (! lists.pendingWrites.empty())
        reportPhase ("saving");

    // Each written file is in the cache's journal before it is written, so that a run that dies
    // before the cache is saved leaves none of them unknown to the next run; a file that cannot
    // be noted there is not written.
    const auto notWritten = commitWithCacheUpdates (*staging, lists.pendingWrites, lists.cacheUpdates, fileCount, settings.onProgress,
                                                    [this] (const CacheEntry& written) { return cacheManager->recordCommitted (written); });
    staging->removeFoldersLeftEmpty();

    // A track changed after it was staged is left as the user left it: a skip, not a failure.
    std::vector<PendingWrite> failedWrites;

    for (const auto& write : notWritten)
    {
        if (! write.changedDuringRun)
        {
            failedWrites.push_back (write);
            continue;
        }

        const auto found = lists.trackResults.find (write.sourceFile.getFullPathName().toStdString());
        auto record = found != lists.trackResults.end()
                          ? found->second
                          : ResultReporter::createResult (write.sourceFile, write.inputRoot.getFullPathName());
        reporter->reportChangedDuringRun (record);
    }

    relinkOtherNames (lists, notWritten);
    return failedWrites;
}

void BatchProcessor::relinkOtherNames (RunLists& lists, const std::vector<PendingWrite>& notWritten)
{
    std::set<juce::File> unwritten;

    for (const auto& write : notWritten)
        unwritten.insert (write.sourceFile);

    for (int i = 0; i < fileCount; ++i)
    {
        const auto& conflict = conflicts[(size_t) i];
        const auto& entry = settings.request.files.getReference (i);
        const juce::File name (entry.filePath);

        // A symbolic link leads to the levelled file by itself; a hard link was parted from it.
        if (conflict.kind != TrackConflict::Kind::sameFile || resolvedFile (name) == resolvedFile (conflict.path))
            continue;

        const auto levelled = std::find_if (lists.pendingWrites.begin(), lists.pendingWrites.end(),
                                            [&] (const PendingWrite& w) { return w.sourceFile == conflict.path; });

        if (levelled == lists.pendingWrites.end() || unwritten.count (conflict.path) > 0)
            continue;

        const auto why = relinkTo (*levelled, name, juce::File (entry.inputPath), lists.cacheUpdates);

        if (why.isEmpty())
            continue;

        auto record = ResultReporter::createResult (name, entry.inputPath);
        record.skippedDueToConflict = true;
        reporter->reportSkipped (record, "it was the same file as '" + conflict.path.getFullPathName()
                                             + "', which this job levelled, and could not be made that file again ("
                                             + why + "), and is left as it is");
    }
}

juce::String BatchProcessor::relinkTo (const PendingWrite& levelled, const juce::File& name, const juce::File& root,
                                       CacheUpdates& cacheUpdates)
{
    const auto real = resolvedFile (name), levelledFile = resolvedFile (levelled.sourceFile);
    const auto update = cacheUpdates.find (staging->destinationFor (levelled.sourceFile, levelled.inputRoot)
                                               .getFullPathName().toStdString());

    // Only a name that still leads to the file as it was levelled is made to lead to the levelled
    // file: one the user replaced meanwhile is theirs.
    if (! levelled.sourceAsStaged.has_value() || FileIdentity::of (real) != *levelled.sourceAsStaged)
        return "it changed during the run";

    if (update == cacheUpdates.end() || FileIdentity::of (levelledFile) != update->second.written)
        return "the levelled file changed during the run";

    if (const auto linked = replaceWithLink (levelledFile, real); linked.failed())
        return linked.getErrorMessage();

    juce::Logger::writeToLog ("Linked '" + name.getFullPathName() + "' to the levelled '"
                              + levelled.sourceFile.getFullPathName() + "' again");

    // Known to the cache under its own name too, so that no later run levels it again.
    try
    {
        auto own = update->second;
        own.filePath = staging->destinationFor (name, root).getFullPathName().toStdString();
        cacheUpdates[own.filePath] = own;
    }
    catch (const std::exception&)
    {
        // no destination of its own: nothing to remember
    }

    return {};
}

void BatchProcessor::saveCache (const CacheUpdates& cacheUpdates)
{
    for (const auto& [path, entry] : cacheUpdates)
        cacheManager->update (entry);

    if (const auto saved = cacheManager->save(); saved.failed())
        reportWarning ("The cache file '" + cacheFile.getFullPathName() + "' could not be saved ("
                       + saved.getErrorMessage() + "): the next run will measure these tracks again.");
}

void BatchProcessor::throwIfWritesFailed (const std::vector<PendingWrite>& failedWrites) const
{
    if (failedWrites.empty())
        return;

    juce::StringArray names;
    for (const auto& write : failedWrites)
        names.add (write.sourceFile.getFileName());

    const auto message = juce::String ((int) failedWrites.size())
                         + (staging->isInPlace() ? " file(s) could not be written in place:\n"
                                                 : " file(s) could not be written to the output folder:\n")
                         + names.joinIntoString (", ")
                         + (staging->isInPlace() ? "\nCheck that their folders are writable and have enough free space, then run again."
                                                 : "\nCheck that it is writable and has enough free space, then run again.");
    throw std::runtime_error (message.toStdString());
}

void BatchProcessor::reportUncommitted (const std::vector<PendingWrite>& pendingWrites, const TrackResults& trackResults)
{
    // The page took these tracks as written when their records came; a cancelled run writes
    // none of them, so each is sent once more as measured only.
    std::set<juce::String> sent;

    for (const auto& write : pendingWrites)
    {
        const auto path = write.sourceFile.getFullPathName();
        const auto found = trackResults.find (path.toStdString());

        if (found == trackResults.end() || ! sent.insert (path).second)
            continue;

        auto record = found->second;
        record.outputPath.clear();
        reporter->emit (record);
    }
}

void BatchProcessor::reportFailedWrites (const std::vector<PendingWrite>& failedWrites, const TrackResults& trackResults)
{
    for (const auto& write : failedWrites)
    {
        const auto found = trackResults.find (write.sourceFile.getFullPathName().toStdString());

        auto record = found != trackResults.end()
                          ? found->second
                          : ResultReporter::createResult (write.sourceFile, write.inputRoot.getFullPathName());

        const auto why = write.whyNotWritten.isNotEmpty() ? ": " + write.whyNotWritten : juce::String();

        // In place nothing was written: the record names no output, and the track stays as it was.
        if (staging->isInPlace())
        {
            record.outputPath.clear();
            reporter->reportError (record, ("Failed to write '" + write.sourceFile.getFileName() + "' in place" + why
                                            + "; the track is left as it was.").toStdString());
        }
        else
        {
            reporter->reportError (record, ("Failed to write '" + write.sourceFile.getFileName() + "' to the output folder"
                                            + why + ".").toStdString());
        }
    }
}

} // namespace sysctl
