/*
  ==============================================================================

   LameProgram.cpp

  ==============================================================================
*/

#include "engine/mp3/LameProgram.h"
#include "engine/system/ChildSpawnAttributes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn, so the program gets this process's environment.
extern char** environ;

namespace sysctl
{

// A `lame` beside the running executable wins. Otherwise the fixed system path is returned,
// whether or not a file exists there.
juce::File LameProgram::defaultLocation()
{
    const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("lame");

    if (beside.existsAsFile())
        return beside;

    return juce::File ("/usr/bin/lame");
}

// The first entry is the program's full path: run() spawns the first argument itself, with
// posix_spawn and no PATH search.
juce::StringArray LameProgram::encodeArguments (const juce::File& program, int bitrateKbps, const juce::File& wavIn,
                                                const juce::File& mp3Out)
{
    return { program.getFullPathName(), "--quiet", "--cbr", "-b", juce::String (bitrateKbps),
             wavIn.getFullPathName(), mp3Out.getFullPathName() };
}

juce::StringArray LameProgram::decodeArguments (const juce::File& program, const juce::File& mp3In,
                                                const juce::File& wavOut)
{
    return { program.getFullPathName(), "--quiet", "--decode", mp3In.getFullPathName(), wavOut.getFullPathName() };
}

// started stays false when the arguments are empty or the spawn fails. finished is set only once
// waitpid has reaped the child in time.
LameProgram::RunResult LameProgram::run (const juce::StringArray& arguments, int timeoutMs)
{
    RunResult result;

    if (arguments.isEmpty())
        return result;

    std::vector<std::string> storage;
    std::vector<char*> argv;

    for (const auto& a : arguments)
        storage.push_back (a.toStdString());

    // The pointers are taken only after storage is complete, since a later push_back could move
    // the strings they point into.
    for (auto& s : storage)
        argv.push_back (s.data());

    // posix_spawn needs the argument list to end with a null pointer.
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // The child's three standard streams go to /dev/null, so it neither reads this process's input
    // nor writes into its output.
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // No signal blocked and SIGPIPE at its default, whatever this thread and process do with
    // them; and its own process group, so that a kill reaches whatever the program started.
    ChildSpawnAttributes attributes;
    attributes.startInNewProcessGroup();

    pid_t pid = 0;
    const int spawnError = posix_spawn (&pid, argv[0], &actions, attributes.get(), argv.data(), environ);

    posix_spawn_file_actions_destroy (&actions);

    if (spawnError != 0)
        return result;

    result.started = true;

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + (double) timeoutMs;
    int status = 0;
    // The polls back off from 1 ms: 1, 2, 4, 8, 16, then 20 ms each.
    int sleepMs = 1;

    for (;;)
    {
        const auto waited = ::waitpid (pid, &status, WNOHANG);

        if (waited == pid)
        {
            result.finished = true;
            result.exitedNormally = WIFEXITED (status);
            result.exitCode = result.exitedNormally ? WEXITSTATUS (status) : -1;
            return result;
        }

        // An interrupted wait just polls again.
        if (waited < 0 && errno != EINTR)
            return result; // lost track of the child: count it as not finished

        // The deadline is checked after a poll. With a timeout of 30000, a child that ends just
        // before the 30 s mark is still reaped.
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            break;

        juce::Thread::sleep (sleepMs);
        sleepMs = juce::jmin (sleepMs * 2, 20);
    }

    ::kill (-pid, SIGKILL);
    ::kill (pid, SIGKILL);

    // Reaps the killed child so that it does not linger. finished stays false, which the caller
    // reads as a timeout.
    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }

    return result;
}

} // namespace sysctl
