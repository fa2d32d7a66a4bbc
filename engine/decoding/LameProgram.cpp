/*
  ==============================================================================

   LameProgram.cpp

  ==============================================================================
*/

#include "engine/decoding/LameProgram.h"
#include "engine/system/DependentChild.h"
#include "engine/system/JobAbandon.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace sysctl
{

juce::File LameProgram::defaultLocation()
{
    const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("lame");

    if (beside.existsAsFile())
        return beside;

    return juce::File ("/usr/bin/lame");
}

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

LameProgram::RunResult LameProgram::run (const juce::StringArray& arguments, int timeoutMs)
{
    RunResult result;

    // Killed when this thread ends, which it cannot do before the wait below is over: so
    // at the latest when the program ends, also by a kill -9.
    const pid_t pid = startDependentChild (arguments);

    if (pid < 0)
        return result;

    result.started = true;

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + (double) timeoutMs;
    int status = 0;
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

        if (waited < 0 && errno != EINTR)
            return result; // lost track of the child: count it as not finished

        if (juce::Time::getMillisecondCounterHiRes() >= deadline || JobAbandon::isRequested())
            break;

        juce::Thread::sleep (sleepMs);
        sleepMs = juce::jmin (sleepMs * 2, 20);
    }

    ::kill (-pid, SIGKILL);
    ::kill (pid, SIGKILL);

    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }

    // Killed for an abandoned job, not for taking too long.
    JobAbandon::throwIfRequested();
    return result;
}

} // namespace sysctl
