/*
  ==============================================================================

   Main.cpp
   pegelwerk-cli: the window's jobs for people at a terminal and for scripts.

     pegelwerk-cli analyse|level [options] PATH...

   The job runs on the same job threads as the window's (and shares the
   application folder's cache, processing folder and locks with it). On a
   terminal the program shows a progress bar on standard error and, at the
   end, a table of the tracks and a summary line on standard output; piped, or
   with --json, it prints the job's events as JSON lines instead, as pw_batch
   does, and nothing else on standard output. Ctrl-C, SIGTERM, SIGHUP and a
   closed standard output cancel the job as the window's Cancel does: tracks
   are finished or left as they were. A second Ctrl-C (or SIGTERM) before the
   saving phase abandons the job at once (StopSignalWatch).

  ==============================================================================
*/

#include "app/SessionLog.h"
#include "app/cli/CliOptions.h"
#include "app/cli/CliProgress.h"
#include "app/cli/CliReport.h"
#include "app/jobs/HeadlessJob.h"
#include "app/jobs/StopSignalWatch.h"
#include "engine/AppConstants.h"
#include "engine/batch/OrderedTrackRunner.h"
#include "engine/system/LogRouter.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>

using namespace sysctl;

namespace
{

constexpr int exitBadArguments = 2;

void printDiagnostic (const juce::String& text)
{
    std::cerr << "pegelwerk-cli: " << text << std::endl;
}

/** Every track that the PATHs name: a folder's tracks as the window's scan finds them (with
    the folder's parent as their root, in path order), a file with its own folder as its root.
*/
juce::Array<InputFileEntry> collectTracks (const juce::Array<juce::File>& paths)
{
    juce::Array<InputFileEntry> tracks;

    for (const auto& path : paths)
    {
        if (! path.isDirectory())
        {
            tracks.add ({ path.getFullPathName(), path.getParentDirectory().getFullPathName() });
            continue;
        }

        auto found = tracksInFolder (path);

        std::sort (found.begin(), found.end(), [] (const InputFileEntry& a, const InputFileEntry& b)
        {
            return a.filePath.compareNatural (b.filePath) < 0;
        });
        tracks.addArray (found);
    }

    return tracks;
}

/** Asks on the terminal whether to level in place without a backup; true for "y" or "yes". */
bool confirmInPlace (int trackCount)
{
    std::cerr << "Level " << trackCount << (trackCount == 1 ? " track" : " tracks")
              << " in place without a backup? The original files will be replaced. [y/N] " << std::flush;

    std::string answer;
    if (! std::getline (std::cin, answer))
        return false;

    const auto text = juce::String (answer).trim().toLowerCase();
    return text == "y" || text == "yes";
}

//==============================================================================
/** The terminal's progress bar, redrawn from the message thread. */
class ProgressTimer : public juce::Timer
{
public:
    explicit ProgressTimer (std::function<void()> redraw) : draw (std::move (redraw)) {}
    void timerCallback() override   { draw(); }

private:
    std::function<void()> draw;
};

} // namespace

int main (int argc, char* argv[])
{
    StopSignalWatch stopWatch;

    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    const auto parsed = parseCliArguments (arguments, juce::File::getCurrentWorkingDirectory());

    if (! parsed.options.has_value())
    {
        printDiagnostic (parsed.error);
        std::cerr << "Try 'pegelwerk-cli --help' for more information." << std::endl;
        return exitBadArguments;
    }

    const auto& options = *parsed.options;

    if (options.command == CliOptions::Command::help)
    {
        std::cout << cliUsageText() << std::flush;
        return 0;
    }

    if (options.command == CliOptions::Command::version)
    {
        std::cout << "pegelwerk-cli " << PW_VERSION << std::endl;
        return 0;
    }

    for (const auto& path : options.paths)
    {
        if (! path.exists())
        {
            printDiagnostic ("no such file or folder: " + path.getFullPathName());
            return exitBadArguments;
        }
    }

    const bool levelling = options.command == CliOptions::Command::level;

    ProcessingRequest request;
    request.outputFolder = options.outputFolder;
    request.backupFolder = options.backupFolder;
    request.cacheFile = AppConstants::cacheFilePath;
    request.targetLoudness = options.targetLoudness;
    request.useLimiter = options.useLimiter;
    request.limiterForMp3 = options.limiterForMp3;
    request.files = collectTracks (options.paths);

    if (request.files.isEmpty())
    {
        printDiagnostic ("no audio track (WAV, AIFF, FLAC, MP3) in the paths given: nothing to do");
        return 0;
    }

    const bool json = options.json || ! ::isatty (STDOUT_FILENO);
    const bool onTerminal = ::isatty (STDIN_FILENO) && ::isatty (STDERR_FILENO);
    const bool showProgress = ! json && ::isatty (STDERR_FILENO);

    if (levelling && onTerminal && ! options.assumeYes && request.outputFolder == juce::File()
        && request.backupFolder == juce::File() && ! confirmInPlace (request.files.size()))
    {
        printDiagnostic ("nothing was changed");
        return 1;
    }

    // JSON lines keep standard output to themselves; log lines go to standard error. With the
    // table on a terminal, log lines (and the engine's own messages) go to a session log instead.
    std::unique_ptr<juce::FileLogger> sessionLog;

    ReportOutput::whenClosed ([&stopWatch] { stopWatch.noteOutputClosed(); });

    if (json)
    {
        ReportOutput::keepStandardOutput();
    }
    else
    {
        const auto logFile = createSessionLogFile();
        sessionLog = std::make_unique<juce::FileLogger> (logFile, "pegelwerk-cli " + arguments[0], sessionLogMaxInitialSize);
        LogRouter::setDestination (sessionLog.get());

        const int logDescriptor = ::open (logFile.getFullPathName().toRawUTF8(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ReportOutput::keepStandardOutput (logDescriptor >= 0 ? logDescriptor : STDERR_FILENO);
        if (logDescriptor >= 0)
            ::close (logDescriptor);
    }

    juce::MessageManager::getInstance(); // this thread is the message thread

    std::mutex reportLock;
    CliReport report ({ levelling, options.targetLoudness, options.useLimiter, options.limiterForMp3 });
    CliProgress progress (levelling, request.files.size());
    std::atomic<bool> failed { false };

    ProcessingSettings settings;
    settings.request = request;
    settings.threads = options.threads;
    settings.onProgress = [&] (int current, int total)
    {
        if (json)
            ReportOutput::printJsonLine (JobEvents::progress (current, total));

        const std::lock_guard<std::mutex> lock (reportLock);
        progress.setProgress (current, total);
    };
    settings.onTrackResult = [&] (const AnalyticsDatapointBundle& record)
    {
        if (json)
            ReportOutput::printJsonLine (JobEvents::result (record));

        const std::lock_guard<std::mutex> lock (reportLock);
        report.addRecord (toJsonObject (record));
        progress.setTrack (juce::String::fromUTF8 (record.filename.c_str()), report.finishedTracks());
    };
    if (levelling)
        settings.onPhase = [&] (const juce::String& phase)
        {
            if (json)
                ReportOutput::printJsonLine (JobEvents::phase (phase));

            const std::lock_guard<std::mutex> lock (reportLock);
            progress.setPhase (phase);
            if (phase == "saving")
            {
                stopWatch.noteSavingStarted();
                report.noteSavingStarted();
            }
        };

    // A warning marks no track as failed: the job goes on, and so does the exit code.
    settings.onWarning = [&] (const juce::String& message)
    {
        if (json)
        {
            ReportOutput::printJsonLine (JobEvents::warning (message));
            return;
        }

        const std::lock_guard<std::mutex> lock (reportLock);
        progress.clear();
        printDiagnostic ("warning: " + message);
    };

    const auto onError = [&] (const juce::String& message)
    {
        failed = true;

        if (json)
        {
            ReportOutput::printJsonLine (JobEvents::error (message));
            return;
        }

        const std::lock_guard<std::mutex> lock (reportLock);
        progress.clear();
        printDiagnostic (message);
    };

    const auto started = juce::Time::getMillisecondCounterHiRes();

    const auto onComplete = [&]
    {
        if (json)
            ReportOutput::printJsonLine (JobEvents::complete (stopWatch.wasCancelled(),
                                                              (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0));
        juce::MessageManager::getInstance()->stopDispatchLoop();
    };

    auto job = makeJobThread (! levelling, std::move (settings), onComplete, onError);

    stopWatch.setJob (job.get(), [&]
    {
        const std::lock_guard<std::mutex> lock (reportLock);
        progress.setCancelling (OrderedTrackRunner::threadsFor (options.threads, request.files.size()));
    });

    ProgressTimer progressTimer ([&]
    {
        const std::lock_guard<std::mutex> lock (reportLock);
        progress.draw();
    });

    if (showProgress)
        progressTimer.startTimer (100);

    job->startThread();
    juce::MessageManager::getInstance()->runDispatchLoop();

    // A signal stops asking the job before the job's thread object goes.
    progressTimer.stopTimer();
    stopWatch.setJob (nullptr, nullptr);
    job.reset();

    report.noteEnd (stopWatch.wasCancelled(), failed);

    if (showProgress)
        progress.clear();

    if (! json)
        ReportOutput::print ((report.table() + report.summary() + "\n").toStdString());

    LogRouter::setDestination (nullptr);
    sessionLog.reset();
    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();
    return report.exitCode();
}
