/*
  ==============================================================================

   PwBatchRunner.cpp

  ==============================================================================
*/

#include "tests/support/PwBatchRunner.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace pwtest
{

std::vector<juce::var> BatchRun::of (const juce::String& kind) const
{
    std::vector<juce::var> out;
    for (const auto& e : events)
        if (e["event"].toString() == kind)
            out.push_back (e);
    return out;
}

std::map<juce::String, juce::var> BatchRun::lastResults() const
{
    std::map<juce::String, juce::var> out;
    // Each later "result" event for a file name overwrites the earlier one, so the map holds the
    // last record per file, ordered by file name.
    for (const auto& e : of ("result"))
        out[e["filename"].toString()] = e;
    return out;
}

int BatchRun::recordCount (const juce::String& filename) const
{
    int n = 0;
    // Counts every "result" event for the file, so a track reported twice gives 2.
    for (const auto& e : of ("result"))
        n += e["filename"].toString() == filename ? 1 : 0;
    return n;
}

juce::File pwBatchExecutable()
{
    const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("PW_BINARY_DIR", {});
    // PW_BINARY_DIR wins when set; otherwise the folder two levels above the running test program
    // is used, so build/tests/prog resolves to build/bench/pw_batch.
    const auto buildFolder = fromEnvironment.isNotEmpty()
                                 ? juce::File (fromEnvironment)
                                 : juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                       .getParentDirectory().getParentDirectory();
    return buildFolder.getChildFile ("bench/pw_batch");
}

juce::StringArray withThreadsOfTheEnvironment (const juce::StringArray& arguments)
{
    auto args = arguments;
    const auto threads = juce::SystemStats::getEnvironmentVariable ("PW_BATCH_THREADS", {});

    // Both values go in at index 1, "--threads" last, so { "run", "a.wav" } with
    // PW_BATCH_THREADS=1 becomes { "run", "--threads", "1", "a.wav" }. An empty argument list is
    // left alone, since there is no first argument to follow.
    if (threads.isNotEmpty() && ! arguments.contains ("--threads") && ! arguments.isEmpty())
    {
        args.insert (1, threads);
        args.insert (1, "--threads");
    }

    return args;
}

BatchRun runPwBatch (const juce::File& home, const juce::StringArray& arguments, const juce::File& logFile)
{
    const auto binary = pwBatchExecutable();
    EXPECT_TRUE (binary.existsAsFile()) << binary.getFullPathName();

    // env sets HOME for the child only, leaving this process's HOME untouched.
    juce::StringArray args { "env", "HOME=" + home.getFullPathName(), binary.getFullPathName() };
    args.addArray (withThreadsOfTheEnvironment (arguments));

    // The log goes to its file through the shell, which takes the arguments as they are.
    if (logFile != juce::File())
    {
        // The script gets "sh" as $0 and the log path as $1; shift drops the path, and exec runs
        // the remaining words with standard error redirected, with no re-quoting of any argument.
        juce::StringArray shell { "sh", "-c", "log=$1; shift; exec \"$@\" 2>\"$log\"", "sh", logFile.getFullPathName() };
        shell.addArray (args);
        args = shell;
    }

    // Standard output only: the log goes to standard error.
    juce::ChildProcess process;
    // When the process cannot start, the result is a default BatchRun with exit code -1 and no
    // events.
    return process.start (args, juce::ChildProcess::wantStdOut) ? finishPwBatch (process) : BatchRun();
}

BatchRun finishPwBatch (juce::ChildProcess& process)
{
    BatchRun result;
    // All output is read before the wait, which drains the pipe until the child closes it; the
    // wait is capped at 300000 ms (five minutes).
    const auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (300000);
    result.exitCode = (int) process.getExitCode();

    for (const auto& line : juce::StringArray::fromLines (output))
        if (line.isNotEmpty())
            result.events.push_back (juce::JSON::parse (line));
    return result;
}

std::map<juce::String, juce::MemoryBlock> snapshotFolder (const juce::File& folder)
{
    std::map<juce::String, juce::MemoryBlock> files;
    // Recursive and without following symlinks; keys are relative paths such as "sub/a.wav".
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
        files[f.getRelativePathFrom (folder)] = readBytes (f);
    return files;
}

} // namespace pwtest
