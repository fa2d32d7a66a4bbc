#include "app/jobs/AnalysisOnlyThread.h"

#include "app/jobs/JobExceptionReporting.h"
#include "engine/analysis/AudioAnalyzer.h"
#include "engine/batch/LevellingDecision.h"
#include "engine/batch/OrderedTrackRunner.h"
#include "engine/batch/ResultReporter.h"
#include "engine/batch/TrackAdmission.h"
#include "engine/system/FileKind.h"
#include "engine/system/JobAbandon.h"

#include <limits>
#include <stdexcept>

namespace sysctl
{

namespace
{
    /** The loudness the analyser reports when it could measure nothing (a silent or too short track). */
    using AppConstants::nothingMeasuredLufs;
}

AnalysisOnlyThread::AnalysisOnlyThread (ProcessingSettings s, JobCompleteCallback complete, JobErrorCallback error)
    : juce::Thread ("Analysis Only Thread"),
      settings (std::move (s)),
      onComplete (std::move (complete)),
      onError (std::move (error))
{
}

AnalysisOnlyThread::~AnalysisOnlyThread()
{
    stopThread (-1);
}

void AnalysisOnlyThread::postComplete()
{
    if (onComplete)
        juce::MessageManager::callAsync (onComplete);
}

AnalyticsDatapointBundle AnalysisOnlyThread::analyseTrack (const InputFileEntry& entry, AudioAnalyzer& analyzer,
                                                           const ProcessingRequest& request)
{
    const juce::File file (entry.filePath);

    auto record = ResultReporter::createResult (file, entry.inputPath);

    if (! TrackAdmission::isSupported (file))
    {
        ResultReporter::markUnsupported (record, file);
        return record;
    }

    // Nothing opens a named pipe, socket or device: it could block the job, or never end.
    if (const auto kind = notRegularFileKind (file); kind.isNotEmpty())
    {
        record.errorDuringProcessing = ("Could not analyze '" + file.getFileName() + "': it is not a regular file but "
                                        + kind + ".").toStdString();
        juce::Logger::writeToLog ("Analysis failed for " + file.getFileName() + ": it is not a regular file");
        return record;
    }

    const auto measured = TrackAdmission::measure (file, [&analyzer] (const juce::File& f) { return analyzer.analyse (f); });

    switch (measured.outcome)
    {
        case TrackAdmission::Measurement::Outcome::channelLayout:
            record.skippedDueToUnsupportedChannelLayout = true;
            juce::Logger::writeToLog ("Skipping file '" + file.getFullPathName() + "': " + measured.message);
            return record;

        case TrackAdmission::Measurement::Outcome::failed:
            record.errorDuringProcessing = TrackAdmission::couldNotAnalyse (file);
            return record;

        case TrackAdmission::Measurement::Outcome::measured:
            break;
    }

    const auto& levels = measured.levels;
    record.originalLoudness = levels.loudnessLufs;
    record.originalPeak = levels.peakDb;

    const auto measuredRecord = record;

    try
    {
        // The record says what a processing run would write, or why it would skip the track.
        predictLevelling (file, levels, request, record);

        // A track that the run would fail in its rewrite fails here too, with the reason.
        if (const auto refusal = TrackAdmission::refusalOfRewrite (file, levels, request, record))
        {
            record = measuredRecord;
            record.errorDuringProcessing = TrackAdmission::couldNotAnalyse (file);
            record.errorReason = refusal->reason.toStdString();
            TrackAdmission::logAnalysisFailure (file, refusal->describe());
            return record;
        }
    }
    catch (const std::exception& e)
    {
        record.errorDuringProcessing = TrackAdmission::couldNotAnalyse (file);
        TrackAdmission::logAnalysisFailure (file, juce::String::fromUTF8 (e.what()));
        return record;
    }

    // Nothing measured: there is no gain to the target, so the adjusted levels stay unknown
    // (a run skips such a track).
    if (! (levels.loudnessLufs > nothingMeasuredLufs))
        record.adjustedLoudness = record.adjustedPeak = std::numeric_limits<float>::quiet_NaN();

    record.skippedDueToCaching = false;
    juce::Logger::writeToLog ("Analyzed file " + file.getFileName()
                              + ", LUFS: " + juce::String (std::to_string (levels.loudnessLufs))
                              + ", Peak: " + juce::String (std::to_string (levels.peakDb)));
    return record;
}

void AnalysisOnlyThread::run()
{
    try
    {
        if (threadShouldExit())
        {
            postComplete();
            return;
        }

        const auto& files = settings.request.files;

        if (files.isEmpty())
            throw std::runtime_error ("Input file list is empty");

        const int total = files.size();
        const auto threads = OrderedTrackRunner::threadsFor (settings.threads, total);

        // One analyser per worker: each is only ever used by its own thread.
        PerWorker<AudioAnalyzer> analyzers (threads);

        settings.onProgress (0, juce::jmax (0, total - 1));

        OrderedTrackRunner::Steps steps;
        steps.shouldStop = [this] { return threadShouldExit(); };
        steps.abandonAfterStop = true;   // measuring leaves nothing behind
        steps.work = [&] (int index)
        {
            const auto record = analyseTrack (files.getReference (index), analyzers.get(), settings.request);
            const auto count = index + 1;

            // Held back on a worker, so that records and progress reach the page in list order.
            OrderedTrackRunner::deliver ([this, record, count, total]
            {
                settings.onTrackResult (record);
                settings.onProgress (count, total);
            });
        };

        const auto stop = OrderedTrackRunner (threads).run (total, steps);

        if (stop.firstNotStarted < total)
            juce::Logger::writeToLog ("Cancelled analysis at file #" + juce::String (stop.firstNotStarted + 1));

        postComplete();
    }
    catch (const JobAbandoned&)
    {
        // Abandoned in the middle of a track: what was measured so far stands.
        juce::Logger::writeToLog ("Abandoned analysis");
        postComplete();
    }
    catch (...)
    {
        reportCurrentException (onError);
        postComplete();
    }
}

} // namespace sysctl
