// Helper programs started with startDependentChild: they end when the process that started
// them is killed, run in a process group of their own, and a program that cannot be started
// is told apart from one that started and failed.

#include "engine/system/DependentChild.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sysctl;

namespace
{
    juce::File makeScript (const pwtest::TempDir& dir, const juce::String& name, const juce::String& body)
    {
        auto script = dir.file (name);
        script.replaceWithText ("#!/bin/sh\n" + body + "\n", false, false, "\n");
        script.setExecutePermission (true);
        return script;
    }

    /** The process id that a script wrote into `file`, once it is there. */
    pid_t pidWrittenTo (const juce::File& file, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            const auto text = file.loadFileAsString();

            if (text.endsWithChar ('\n'))
                return (pid_t) text.trim().getIntValue();

            juce::Thread::sleep (5);
        }

        return 0;
    }
}

TEST (DependentChild, EndsWhenTheProcessThatStartedItIsKilled)
{
    pwtest::TempDir dir;
    const auto pidFile = dir.file ("child.pid");
    const auto program = makeScript (dir, "slow", "echo $$ > \"" + pidFile.getFullPathName() + ".part\"; mv \""
                                                      + pidFile.getFullPathName() + ".part\" \"" + pidFile.getFullPathName()
                                                      + "\"; exec sleep 600");

    // Orphans of this test come to it, so it can tell how the child ended.
    ASSERT_EQ (::prctl (PR_SET_CHILD_SUBREAPER, 1), 0);

    const auto starter = ::fork();

    if (starter == 0)
    {
        const auto child = startDependentChild ({ program.getFullPathName() });
        ::_exit (child > 0 ? (::pause(), 0) : 1);
    }

    ASSERT_GT (starter, 0);
    const auto child = pidWrittenTo (pidFile, 20000);
    ASSERT_GT (child, 0) << "the program did not start";
    EXPECT_EQ (::getpgid (child), child);   // a process group of its own

    ::kill (starter, SIGKILL);
    const auto starterStatus = pwtest::waitForProcess (starter, 10000);
    EXPECT_TRUE (WIFSIGNALED (starterStatus) && WTERMSIG (starterStatus) == SIGKILL);

    const auto status = pwtest::waitForProcess (child, 10000);
    ASSERT_GE (status, 0) << "the program outlived the process that started it";

    EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL) << status;
}

TEST (DependentChild, ProgramThatCannotStartIsAnErrorWithItsReason)
{
    pwtest::TempDir dir;
    const auto notExecutable = dir.file ("plain");
    ASSERT_TRUE (notExecutable.replaceWithText ("#!/bin/sh\nexit 0\n"));

    struct Case { const char* what; juce::StringArray arguments; int error; };
    const Case cases[] = {
        { "missing",        { dir.file ("missing").getFullPathName() }, ENOENT },
        { "not executable", { notExecutable.getFullPathName() },        EACCES },
        { "a folder",       { dir.path().getFullPathName() },           EACCES },
        { "no program",     {},                                         EINVAL },
    };

    for (const auto& c : cases)
    {
        errno = 0;
        EXPECT_EQ (startDependentChild (c.arguments), -1) << c.what;
        EXPECT_EQ (errno, c.error) << c.what;
    }

    // One that starts and fails is a started child with its exit code.
    const auto pid = startDependentChild ({ makeScript (dir, "fails", "exit 3").getFullPathName() });
    ASSERT_GT (pid, 0);
    const auto status = pwtest::waitForProcess (pid, 10000);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 3) << status;
}
