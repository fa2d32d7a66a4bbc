/*
  ==============================================================================

   DependentChild.cpp

  ==============================================================================
*/

#include "engine/system/DependentChild.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sysctl
{

namespace
{
    /** Everything the child needs, made before it exists. */
    struct ChildSetup
    {
        char* const* argv;
        pid_t parent;
        int errorPipe;   // write end; close-on-exec, so it closes when the exec succeeds
    };

    /** The child between vfork and exec: it shares the parent's memory, so it only makes
        system calls and never returns. A failure goes to the parent through the pipe. */
    [[noreturn]] void becomeChild (const ChildSetup& setup) noexcept
    {
        // First of all: from here on, the end of the starting thread (or of the whole
        // process) kills the child. A parent that ended before this line goes unnoticed by
        // the kernel, but not by getppid.
        if (::prctl (PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != setup.parent)
            ::_exit (127);

        ::setpgid (0, 0);

        // No handler of the parent's may run here, and none survives the exec anyway;
        // SIGPIPE goes back to its default even when the parent ignores it.
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;

        for (int sig = 1; sig < NSIG; ++sig)
        {
            struct sigaction current {};

            if (::sigaction (sig, nullptr, &current) == 0
                && (sig == SIGPIPE || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL)))
                ::sigaction (sig, &defaultAction, nullptr);
        }

        sigset_t none;
        sigemptyset (&none);
        ::sigprocmask (SIG_SETMASK, &none, nullptr);

        const int devNull = ::open ("/dev/null", O_RDWR);

        if (devNull < 0 || ::dup2 (devNull, STDIN_FILENO) < 0 || ::dup2 (devNull, STDOUT_FILENO) < 0
            || ::dup2 (devNull, STDERR_FILENO) < 0)
        {
            const int error = errno;
            [[maybe_unused]] const auto written = ::write (setup.errorPipe, &error, sizeof (error));
            ::_exit (127);
        }

        if (devNull > STDERR_FILENO)
            ::close (devNull);

        ::execve (setup.argv[0], setup.argv, environ);

        const int error = errno;
        [[maybe_unused]] const auto written = ::write (setup.errorPipe, &error, sizeof (error));
        ::_exit (127);
    }

    /** vfork, and in the child becomeChild; kept apart so that the parent's side holds no
        variable that the child could change. */
    pid_t forkChild (const ChildSetup& setup) noexcept
    {
        const pid_t pid = ::vfork();

        if (pid == 0)
            becomeChild (setup);

        return pid;
    }
}

pid_t startDependentChild (const juce::StringArray& arguments)
{
    if (arguments.isEmpty() || arguments[0].isEmpty())
    {
        errno = EINVAL;
        return -1;
    }

    std::vector<std::string> storage;
    std::vector<char*> argv;

    for (const auto& argument : arguments)
        storage.push_back (argument.toStdString());

    for (auto& argument : storage)
        argv.push_back (argument.data());

    argv.push_back (nullptr);

    int errorPipe[2];

    if (::pipe2 (errorPipe, O_CLOEXEC) != 0)
        return -1;

    // The child starts with every signal blocked, so that no handler of ours runs in it
    // while it shares our memory; it unblocks them once its handlers are at their defaults.
    sigset_t all, previousMask;
    sigfillset (&all);
    ::pthread_sigmask (SIG_SETMASK, &all, &previousMask);

    const ChildSetup setup { argv.data(), ::getpid(), errorPipe[1] };
    const pid_t pid = forkChild (setup);
    const int forkError = errno;

    ::pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);
    ::close (errorPipe[1]);

    if (pid < 0)
    {
        ::close (errorPipe[0]);
        errno = forkError;
        return -1;
    }

    // Nothing to read when the exec succeeded (the pipe closed with it); the reason otherwise.
    int childError = 0;
    ssize_t got = 0;

    do
        got = ::read (errorPipe[0], &childError, sizeof (childError));
    while (got < 0 && errno == EINTR);

    ::close (errorPipe[0]);

    if (got == (ssize_t) sizeof (childError))
    {
        int status = 0;

        while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }

        errno = childError;
        return -1;
    }

    return pid;
}

} // namespace sysctl
