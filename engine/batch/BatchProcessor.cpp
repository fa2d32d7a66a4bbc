#include "engine/batch/BatchProcessor.h"

#include "engine/AppConstants.h"

#include <set>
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
    analyzer = std::make_unique<AudioAnalyzer>();

    if (! services.analyse)
        services.analyse = [this] (const juce::File& track) { return analyzer->analyse (track); };

    if (! services.createProcessor)
        services.createProcessor = [this] (const std::string& extension) { return factory->create (extension); };

    if (! services.calibrate)
        services.calibrate = [] (const juce::File& workingCopy, LimiterCalibrationRequest request)
        {
            // The decoded copy lives only for the calibration; the rewriting decodes the file again.
            const auto audio = AudioReader().read (workingCopy);

            if (audio.buffer.getNumSamples() == 0 || audio.sampleRate <= 0.0)
                throw std::runtime_error (("Error reading audio data from file: " + workingCopy.getFullPathName()).toStdString());

            request.sampleRate = audio.sampleRate;
            return LimiterCalibration().calibrate (audio.buffer, request);
        };

    if (services.processingFolder.getFullPathName().isEmpty())
        services.processingFolder = AppConstants::processingDirectoryPath;

    cacheFile = settings.request.cacheFile.getFullPathName().isEmpty() ? AppConstants::cacheFilePath
                                                                        : settings.request.cacheFile;

    cacheManager = std::make_unique<CacheManager> (cacheFile, (float) settings.request.targetLoudness, CacheStorageType::Yaml);
    reporter = std::make_unique<ResultReporter> (settings.onTrackResult);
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

void BatchProcessor::reportPhase (const juce::String& phase)
{
    if (settings.onPhase)
        settings.onPhase (phase);
}

void BatchProcessor::reportTrackProgress (int index)
{
    settings.onProgress (index, 2 * fileCount - 1);
}

//==============================================================================
void BatchProcessor::run()
{
    if (settings.request.files.isEmpty())
        return;

    staging->prepare();

    const int total = 2 * fileCount - 1;
    reportPhase ("processing");
    settings.onProgress (0, juce::jmax (0, total - 1));

    CacheUpdates cacheUpdates;
    std::vector<PendingWrite> pendingWrites;
    TrackResults trackResults;

    for (int i = 0; i < fileCount; ++i)
        processFile (settings.request.files.getReference (i), i + 1, cacheUpdates, pendingWrites, trackResults);

    if (juce::Thread::currentThreadShouldExit())
    {
        reportUncommitted (pendingWrites, trackResults);
        staging->cleanup();
        return;
    }

    if (! pendingWrites.empty())
        reportPhase ("saving");

    const auto failedWrites = staging->commit (pendingWrites, cacheUpdates, fileCount, settings.onProgress);

    reportFailedWrites (failedWrites, trackResults);

    for (const auto& [path, entry] : cacheUpdates)
        cacheManager->update (entry);

    cacheManager->save();
    staging->cleanup();

    if (failedWrites.empty())
        return;

    juce::StringArray names;
    for (const auto& write : failedWrites)
        names.add (write.sourceFile.getFileName());

    const auto message = juce::String ((int) failedWrites.size())
                         + " file(s) could not be written to the output folder:\n"
                         + names.joinIntoString (", ")
                         + "\nCheck that it is writable and has enough free space, then run again.";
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

        reporter->reportError (record, ("Failed to write '" + write.sourceFile.getFileName() + "' to the output folder.").toStdString());
    }
}

} // namespace sysctl
