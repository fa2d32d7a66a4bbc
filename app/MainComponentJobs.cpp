/*
  ==============================================================================

   MainComponentJobs.cpp
   Job control: the native functions startProcessing, analyzeTracksOnly and
   cancelProcessing. The page's arguments become a ProcessingRequest, the job
   runs on a ProcessingThread or an AnalysisOnlyThread, its callbacks become
   scripts evaluated in the page, and the starting call is answered with one
   text when the job has ended.

  ==============================================================================
*/

#include "app/MainComponent.h"

#include "app/webview/JavascriptLiteral.h"
#include "engine/AppConstants.h"

#include <utility>

namespace sysctl
{

namespace
{
    /** The texts that tell the two kinds of job apart. */
    struct JobTexts
    {
        const char* skipped;    // logged when the arguments are unusable
        const char* empty;      // the answer then
        const char* finished;
        const char* cancelled;
        const char* threadName;
    };

    const JobTexts processingTexts { "Processing skipped: Invalid parameters received.",
                                     "Processing finished: Input directory is empty.",
                                     "Processing Finished", "Processing Cancelled", "Processing Thread" };

    const JobTexts analysisTexts { "Analysis skipped: Invalid parameters received.",
                                   "Analysis finished: Input directory is empty.",
                                   "Analysis Finished", "Analysis Cancelled", "Analysis Only Thread" };

    constexpr const char* busyText = "Processing or analysis is already in progress.";

    /** Starts a job's thread. When it cannot start, no run and so no completion would ever
        come: the failure is logged and reported through onError, and false returned.
    */
    bool startJobThread (juce::Thread& thread, const JobTexts& texts, const JobErrorCallback& onError)
    {
        if (thread.startThread())
            return true;

        const juce::String text ("ERROR Could not start the " + juce::String (texts.threadName));
        juce::Logger::writeToLog (text);
        onError (text);
        return false;
    }
}

//==============================================================================
std::optional<ProcessingRequest> MainComponent::parseJobArguments (const Arguments& arguments)
{
    if (arguments.size() < 6)
    {
        juce::Logger::writeToLog ("Error: Less than 6 parameters received.");
        return std::nullopt;
    }

    // Argument 0, the input folder, is not needed: every track carries its own root.
    ProcessingRequest request;
    request.outputFolder = juce::File::createFileWithoutCheckingPath (arguments[1].toString());
    request.backupFolder = juce::File::createFileWithoutCheckingPath (arguments[2].toString());
    request.cacheFile = AppConstants::cacheFilePath;
    request.targetLoudness = arguments[3].toString().getIntValue();
    request.useLimiter = (bool) arguments[4];
    request.limiterForMp3 = (bool) arguments[5];

    if (arguments.size() >= 7)
    {
        if (const auto* tracks = arguments[6].getArray())
        {
            for (const auto& track : *tracks)
            {
                // Only an object is a track (a nested array also counts as isObject()).
                if (track.getDynamicObject() == nullptr)
                    continue;

                request.files.add ({ track.getProperty ("filePath", {}).toString(),
                                     track.getProperty ("inputPath", {}).toString() });
            }
        }
    }

    if (request.files.isEmpty())
    {
        juce::Logger::writeToLog ("Input file list is empty.");
        return std::nullopt;
    }

    return request;
}

juce::String MainComponent::makeTrackListEventScript (const AnalyticsDatapointBundle& record)
{
    // The JSON text goes into a single-quoted literal: double its backslashes first, then
    // escape its apostrophes (whose new backslashes must stay single).
    const auto json = toStandardJson (toJsonObject (record), true);
    const auto literal = json.replace ("\\", "\\\\").replace ("'", "\\'");
    return "window.captureTrackListEvent('" + literal + "');";
}

//==============================================================================
bool MainComponent::isJobBusy() const
{
    const bool running = (processingThread != nullptr && processingThread->isThreadRunning())
                      || (analysisThread != nullptr && analysisThread->isThreadRunning());

    // A job whose thread has ended still owns the slot until its completion has been
    // delivered; a new job must not take it over, or that late completion would answer
    // the new call and destroy the new job's thread.
    return running || pendingCompletion.has_value();
}

ProcessingSettings MainComponent::makeJobSettings (const ProcessingRequest& request, bool withPhase)
{
    // These run on the job thread: they only build a script and post it. The component
    // outlives the job thread (its destructor waits for it).
    ProcessingSettings settings;
    settings.request = request;

    settings.onProgress = [this] (int current, int total)
    {
        runJavaScript ("window.updateProgress(" + juce::String (current) + ", " + juce::String (total) + ");");
    };

    settings.onTrackResult = [this] (const AnalyticsDatapointBundle& record)
    {
        runJavaScript (makeTrackListEventScript (record));
    };

    if (withPhase)
        settings.onPhase = [this] (const juce::String& phase)
        {
            runJavaScript ("window.setProcessingPhase(" + toStandardJson (phase, true) + ");");
        };

    settings.onWarning = [this] (const juce::String& text)
    {
        runJavaScript ("window.handleWarning(" + toStandardJson (text, true) + ");");
    };

    return settings;
}

JobErrorCallback MainComponent::makeJobErrorCallback()
{
    return [this] (const juce::String& text)
    {
        const auto json = toStandardJson (text, true);
        runJavaScript ("window.handleErrorEvent(" + json + ");");
        runJavaScript ("window.captureErrorEvent(" + json + ");");
    };
}

void MainComponent::launchProcessingThread (const ProcessingRequest& request)
{
    // The completion is posted to the message thread; should this component be gone by
    // then, there is nobody left to answer.
    juce::Component::SafePointer<MainComponent> self (this);

    auto onComplete = [self]
    {
        if (auto* component = self.getComponent())
            component->finishProcessing (component->processingThread != nullptr
                                         && component->processingThread->threadShouldExit());
    };

    auto onError = makeJobErrorCallback();
    processingThread = std::make_unique<ProcessingThread> (makeJobSettings (request, true), std::move (onComplete), onError);

    if (! startJobThread (*processingThread, processingTexts, onError))
        finishProcessing (false);
}

void MainComponent::launchAnalysisThread (const ProcessingRequest& request)
{
    juce::Component::SafePointer<MainComponent> self (this);

    auto onComplete = [self]
    {
        if (auto* component = self.getComponent())
            component->finishAnalysis (component->analysisThread != nullptr
                                       && component->analysisThread->threadShouldExit());
    };

    auto onError = makeJobErrorCallback();
    analysisThread = std::make_unique<AnalysisOnlyThread> (makeJobSettings (request, false), std::move (onComplete), onError);

    if (! startJobThread (*analysisThread, analysisTexts, onError))
        finishAnalysis (false);
}

void MainComponent::finishProcessing (bool cancelled)
{
    const juce::ScopedLock guard (lock);
    answerPendingCompletion (cancelled ? processingTexts.cancelled : processingTexts.finished);
    processingThread.reset();
}

void MainComponent::finishAnalysis (bool cancelled)
{
    const juce::ScopedLock guard (lock);
    answerPendingCompletion (cancelled ? analysisTexts.cancelled : analysisTexts.finished);
    analysisThread.reset();
}

//==============================================================================
void MainComponent::answerPendingCompletion (const juce::var& answer)
{
    if (auto pending = std::exchange (pendingCompletion, std::nullopt); pending.has_value() && *pending != nullptr)
        (*pending) (answer);
}

//==============================================================================
void MainComponent::handleStartProcessing (const Arguments& arguments, Completion completion)
{
    startJob (arguments, std::move (completion), false);
}

void MainComponent::handleAnalyzeTracksOnly (const Arguments& arguments, Completion completion)
{
    startJob (arguments, std::move (completion), true);
}

void MainComponent::startJob (const Arguments& arguments, Completion completion, bool analysisOnly)
{
    const juce::ScopedLock guard (lock);

    if (isJobBusy())
    {
        completion (busyText);
        return;
    }

    pendingCompletion = std::move (completion);

    if (const auto request = parseJobArguments (arguments))
    {
        if (analysisOnly)
            launchAnalysisThread (*request);
        else
            launchProcessingThread (*request);

        return;
    }

    const auto& texts = analysisOnly ? analysisTexts : processingTexts;
    juce::Logger::writeToLog (texts.skipped);
    answerPendingCompletion (texts.empty);
}

void MainComponent::handleCancelProcessing (const Arguments&, Completion completion)
{
    bool cancelled = false;

    if (processingThread != nullptr && processingThread->isThreadRunning())
    {
        processingThread->signalThreadShouldExit();
        cancelled = true;
    }

    if (analysisThread != nullptr && analysisThread->isThreadRunning())
    {
        analysisThread->signalThreadShouldExit();
        cancelled = true;
    }

    completion (cancelled ? "Cancellation requested." : "No processing is currently active.");
}

} // namespace sysctl
