#include "app/jobs/AnalysisOnlyThread.h"

#include "app/jobs/JobExceptionReporting.h"
#include "engine/AppConstants.h"
#include "engine/analysis/AudioAnalyzer.h"

#include <stdexcept>

namespace sysctl
{

namespace
{
    /** The loudness the analyser reports when it could measure nothing (a silent or too short track). */
    constexpr float nothingMeasuredLufs = -300.0f;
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
        AudioAnalyzer analyzer;
        const auto target = (float) settings.request.targetLoudness;

        settings.onProgress (0, juce::jmax (0, total - 1));

        int count = 0;

        for (const auto& entry : files)
        {
            const juce::File file (entry.filePath);
            ++count;

            if (threadShouldExit())
            {
                juce::Logger::writeToLog ("Cancelled analysis at file #" + juce::String (count));
                postComplete();
                return;
            }

            AnalyticsDatapointBundle record;
            record.filename = file.getFileName().toStdString();
            record.filePath = file.getFullPathName().toStdString();
            record.inputPath = entry.inputPath.toStdString();
            record.fileExtension = file.getFileExtension().toStdString();

            const bool supported = AppConstants::isSupportedFile (file)
                                   && file.exists();

            if (supported)
            {
                try
                {
                    const auto levels = analyzer.analyse (file);

                    record.originalLoudness = levels.loudnessLufs;
                    record.originalPeak = levels.peakDb;

                    // Nothing measured: there is no gain to the target, so the adjusted levels stay unknown.
                    if (levels.loudnessLufs > nothingMeasuredLufs)
                    {
                        record.adjustedLoudness = target;
                        record.adjustedPeak = levels.peakDb + (target - levels.loudnessLufs);
                    }

                    record.skippedDueToCaching = false;
                    juce::Logger::writeToLog ("Analyzed file " + file.getFileName()
                                              + ", LUFS: " + juce::String (std::to_string (levels.loudnessLufs))
                                              + ", Peak: " + juce::String (std::to_string (levels.peakDb)));
                }
                catch (const UnsupportedChannelLayoutException& e)
                {
                    record.skippedDueToUnsupportedChannelLayout = true;
                    juce::Logger::writeToLog ("Skipping file '" + file.getFullPathName() + "': " + juce::String::fromUTF8 (e.what()));
                }
                catch (const std::exception& e)
                {
                    record.errorDuringProcessing = ("Could not analyze '" + file.getFileName()
                                                    + "'. The file may be corrupted or in an unsupported format.").toStdString();
                    juce::Logger::writeToLog ("Analysis failed for " + file.getFileName() + ": " + juce::String::fromUTF8 (e.what()));
                }
            }
            else
            {
                juce::Logger::writeToLog ("Skipping file: '" + file.getFullPathName() + ": Unsupported format or does not exist.");
                record.skippedDueToUnsupportedFormat = true;
            }

            settings.onTrackResult (record);
            settings.onProgress (count, total);
        }

        postComplete();
    }
    catch (...)
    {
        reportCurrentException (onError);
        postComplete();
    }
}

} // namespace sysctl
