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

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    What the walk leaves out and says so goes to `warnings`.
*/
juce::Array<InputFileEntry> collectTracks (const juce::Array<juce::File>& paths, juce::StringArray& warnings)
{
    juce::Array<InputFileEntry> tracks;

    for (const auto& path : paths)
    {
        if (! path.isDirectory())
        {
            tracks.add ({ path.getFullPathName(), path.getParentDirectory().getFullPathName() });
            continue;
        }

        auto found = tracksInFolder (path, &warnings);

        std::sort (found.begin(), found.end(), [] (const InputFileEntry& a, const InputFileEntry& b)
        {
            return a.filePath.compareNatural (b.filePath) < 0;
        });
        tracks.addArray (found);
    }

    return tracks;
}

/** The system's reason why a folder cannot be listed ("Permission denied"), or nothing. */
juce::String unreadableFolderProblem (const juce::File& path)
{
    if (! path.isDirectory())
        return {};

    auto* folder = ::opendir (path.getFullPathName().toRawUTF8());

    if (folder == nullptr)
        return juce::String::fromUTF8 (std::strerror (errno));

    ::closedir (folder);
    return {};
}

/** The system's reason why a file cannot be opened for reading ("Permission denied"), or nothing.
    Never blocks: a FIFO is opened without waiting for a writer.
*/
juce::String unreadableFileProblem (const juce::String& path)
{
    const int descriptor = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    if (descriptor < 0)
        return errno == ENOENT ? juce::String() : juce::String::fromUTF8 (std::strerror (errno));

    ::close (descriptor);
    return {};
}

/** The width of the terminal on the descriptor, else $COLUMNS, else 80. */
int terminalWidth (int descriptor)
{
    winsize size {};

    if (::ioctl (descriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;

    long long columns = 0;

    if (const auto* text = std::getenv ("COLUMNS"); text != nullptr && parseWholeNumber (text, 1, 100000, columns))
        return (int) columns;

    return 80;
}

/** A job error as the user reads it: without the "ERROR Exception thrown: : Type(...) - " that
    the job's log line starts with.
*/
juce::String withoutExceptionPrefix (const juce::String& text)
{
    const juce::String prefix ("ERROR Exception thrown: : Type(");

    if (! text.startsWith (prefix) || ! text.contains (") - "))
        return text;

    return text.fromFirstOccurrenceOf (") - ", false, false);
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

    for (const auto& [folder, name] : { std::pair (options.outputFolder, "Output"), std::pair (options.backupFolder, "Backup") })
    {
        if (folder != juce::File() && ! folder.exists())
        {
            printDiagnostic (juce::String (name) + " folder '" + folder.getFullPathName() + "' does not exist");
            return exitBadArguments;
        }
    }

    for (const auto& path : options.paths)
    {
        if (const auto problem = unreadableFolderProblem (path); problem.isNotEmpty())
        {
            printDiagnostic ("cannot read the folder '" + path.getFullPathName() + "': " + problem);
            return 1;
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
    juce::StringArray scanWarnings;   // tracks the walk left out, said once the job's output is set up
    request.files = collectTracks (options.paths, scanWarnings);

    if (request.files.isEmpty())
    {
        for (const auto& warning : scanWarnings)
            printDiagnostic ("warning: " + warning);

        printDiagnostic ("no audio track (WAV, AIFF, FLAC, MP3) in the paths given: nothing to do");
        return 0;
    }

    const bool json = options.format == CliOptions::Format::json
                      || (options.format == CliOptions::Format::automatic && ! ::isatty (STDOUT_FILENO));
    const bool onTerminal = ::isatty (STDIN_FILENO) && ::isatty (STDERR_FILENO);
    const bool showProgress = ! json && ! options.quiet && ! options.verbose && ::isatty (STDERR_FILENO);
    const bool showTable = ! json && ! options.quiet;
    const int tableWidth = terminalWidth (STDOUT_FILENO);

    if (levelling && onTerminal && ! options.assumeYes && request.outputFolder == juce::File()
        && request.backupFolder == juce::File() && ! confirmInPlace (request.files.size()))
    {
        printDiagnostic ("nothing was changed");
        return 1;
    }

    // The report (JSON lines or the table) keeps standard output to itself. Log lines, and the
    // engine's own messages, go to a session log, or with --verbose to standard error.
    std::unique_ptr<juce::FileLogger> sessionLog;

    ReportOutput::whenClosed ([&stopWatch] { stopWatch.noteOutputClosed(); });

    if (options.verbose)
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
    report.setUnreadableReason (unreadableFileProblem);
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

        if (options.quiet)
            return;

        const std::lock_guard<std::mutex> lock (reportLock);
        progress.clear();
        printDiagnostic ("warning: " + message);
    };

    for (const auto& warning : scanWarnings)
        settings.onWarning (warning);

    const auto onError = [&] (const juce::String& errorText)
    {
        failed = true;
        const auto message = withoutExceptionPrefix (errorText);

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

    if (showTable)
        ReportOutput::print ((report.table (tableWidth) + report.summary() + "\n").toStdString());
    else if (! json)
        ReportOutput::print ((report.summary() + "\n").toStdString());

    LogRouter::setDestination (nullptr);
    sessionLog.reset();
    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();
    return report.exitCode();
}
