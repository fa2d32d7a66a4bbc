/*
  ==============================================================================

   pw_batch.cpp
   Runs one processing or analysis job headlessly through the job threads, for
   benchmarks and end-to-end checks:

     pw_batch analyse|process --target N [--output DIR] [--backup DIR]
              [--no-limiter] [--no-limiter-mp3] [--cancel-after K] [--threads N] PATH...

   A PATH that is a folder contributes every supported file under it, as the
   window's scan finds them (each real folder once), with the folder's parent
   as root; a file contributes itself, with its own folder as root; the PATHs
   must give at least one track. One JSON line per event (progress, result,
   phase, warning, error, complete) goes to standard output, and nothing else does: log lines, and whatever the
   engine prints itself (the lossless MP3 gain's messages), go to standard
   error. The cache and processing folder are those of the application
   folder under $HOME.

   --threads N works on N tracks at once (1: one after the other); the default
   is one per hardware thread. --cancel-after K cancels the job once K records
   have been printed; the job stops there whatever the number of threads, as a
   run of one track at a time does.

   SIGINT, SIGTERM, SIGHUP and a closed standard output cancel the job the same
   way, and the exit code is then 130; a second signal before the saving phase
   abandons it at once (StopSignalWatch).

  ==============================================================================
*/

#include "app/jobs/HeadlessJob.h"
#include "app/jobs/StopSignalWatch.h"
#include "engine/AppConstants.h"

#include <atomic>
#include <iostream>
#include <limits>

using namespace sysctl;

namespace
{

int usage (const juce::String& problem)
{
    std::cerr << "pw_batch: " << problem << "\n"
              << "usage: pw_batch analyse|process --target N [--output DIR] [--backup DIR] [--no-limiter]"
                 " [--no-limiter-mp3] [--cancel-after K] [--threads N] PATH...\n";
    return 2;
}

} // namespace

int main (int argc, char* argv[])
{
    StopSignalWatch stopWatch;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    if (args.isEmpty() || (args[0] != "analyse" && args[0] != "process"))
        return usage ("the first argument must be analyse or process");

    const bool analyseOnly = args[0] == "analyse";
    ProcessingRequest request;
    request.cacheFile = AppConstants::cacheFilePath;
    request.useLimiter = true;
    request.limiterForMp3 = true;
    bool haveTarget = false;
    int cancelAfter = 0;
    int threads = 0;
    juce::StringArray scanWarnings;

    const auto cwd = juce::File::getCurrentWorkingDirectory();

    for (int i = 1; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        const auto needValue = [&] { return i + 1 < args.size(); };

        // Numbers are read whole and refused out of range, never cut to what an int holds.
        long long number = 0;
        constexpr long long intMax = std::numeric_limits<int>::max();

        if (arg == "--target" && needValue())
        {
            if (! parseWholeNumber (args[++i], std::numeric_limits<int>::min(), intMax, number))
                return usage ("--target needs a whole number from " + juce::String (std::numeric_limits<int>::min())
                              + " to " + juce::String (intMax));
            request.targetLoudness = (int) number;
            haveTarget = true;
        }
        else if (arg == "--output" && needValue())   request.outputFolder = cwd.getChildFile (args[++i]);
        else if (arg == "--backup" && needValue())   request.backupFolder = cwd.getChildFile (args[++i]);
        else if (arg == "--no-limiter")              request.useLimiter = false;
        else if (arg == "--no-limiter-mp3")          request.limiterForMp3 = false;
        else if (arg == "--cancel-after" && needValue())
        {
            if (! parseWholeNumber (args[++i], 1, intMax, number))
                return usage ("--cancel-after needs a count from 1 to " + juce::String (intMax));
            cancelAfter = (int) number;
        }
        else if (arg == "--threads" && needValue())
        {
            if (! parseWholeNumber (args[++i], 1, intMax, number))
                return usage ("--threads needs a count from 1 to " + juce::String (intMax));
            threads = (int) number;
        }
        else if (arg.startsWith ("--"))
        {
            return usage ("unknown or incomplete option " + arg);
        }
        else
        {
            const auto path = cwd.getChildFile (arg);
            if (path.isDirectory())
                request.files.addArray (tracksInFolder (path, &scanWarnings));
            else
                request.files.add ({ path.getFullPathName(), path.getParentDirectory().getFullPathName() });
        }
    }

    if (! haveTarget)
        return usage ("--target is required");

    // Both kinds of job are refused alike when there is nothing to work on.
    if (request.files.isEmpty())
    {
        for (const auto& warning : scanWarnings)
            std::cerr << "pw_batch: warning: " << warning << "\n";

        return usage ("no track: name audio files, or folders that hold them");
    }

    ReportOutput::whenClosed ([&stopWatch] { stopWatch.noteOutputClosed(); });
    ReportOutput::keepStandardOutput();

    for (const auto& warning : scanWarnings)
        ReportOutput::printJsonLine (JobEvents::warning (warning));
    juce::MessageManager::getInstance(); // this thread is the message thread

    std::atomic<juce::Thread*> jobThread { nullptr };
    std::atomic<int> results { 0 };
    std::atomic<bool> failed { false };

    ProcessingSettings settings;
    settings.request = request;
    settings.threads = threads;
    settings.onProgress = [] (int current, int total) { ReportOutput::printJsonLine (JobEvents::progress (current, total)); };
    settings.onTrackResult = [&] (const AnalyticsDatapointBundle& record)
    {
        ReportOutput::printJsonLine (JobEvents::result (record));

        if (++results == cancelAfter)
            if (auto* thread = jobThread.load())
                thread->signalThreadShouldExit();
    };
    if (! analyseOnly)
        settings.onPhase = [&stopWatch] (const juce::String& phase)
        {
            if (phase == "saving")
                stopWatch.noteSavingStarted();

            ReportOutput::printJsonLine (JobEvents::phase (phase));
        };

    settings.onWarning = [] (const juce::String& message) { ReportOutput::printJsonLine (JobEvents::warning (message)); };

    const auto onError = [&] (const juce::String& message)
    {
        failed = true;
        ReportOutput::printJsonLine (JobEvents::error (message));
    };

    const auto started = juce::Time::getMillisecondCounterHiRes();

    const auto onComplete = [&]
    {
        ReportOutput::printJsonLine (JobEvents::complete (jobThread.load()->threadShouldExit(),
                                                          (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0));
        juce::MessageManager::getInstance()->stopDispatchLoop();
    };

    auto thread = makeJobThread (analyseOnly, std::move (settings), onComplete, onError);

    jobThread = thread.get();
    stopWatch.setJob (thread.get(), nullptr);
    thread->startThread();
    juce::MessageManager::getInstance()->runDispatchLoop();

    stopWatch.setJob (nullptr, nullptr);
    thread.reset();
    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();

    if (stopWatch.wasCancelled())
        return StopSignalWatch::exitInterrupted;

    return failed ? 1 : 0;
}
