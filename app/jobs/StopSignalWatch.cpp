/*
  ==============================================================================

   StopSignalWatch.cpp

   The watching thread sleeps in poll on two descriptors: a signalfd for the
   three signals, and an eventfd that wakes it for a closed output or for its
   own end. Nothing is polled on a timer, so the program ends as soon as its
   job does.

  ==============================================================================
*/

#include "app/jobs/StopSignalWatch.h"

#include "engine/system/JobAbandon.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace sysctl
{

namespace
{
    void wake (int descriptor) noexcept
    {
        const std::uint64_t one = 1;

        while (::write (descriptor, &one, sizeof (one)) < 0 && errno == EINTR)
        {
        }
    }

    [[noreturn]] void endProgram() noexcept
    {
        if (::write (STDERR_FILENO, "\n", 1) < 0) {}   // ending anyway
        ::_exit (StopSignalWatch::exitInterrupted);
    }
}

StopSignalWatch::StopSignalWatch()
{
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGTERM);
    sigaddset (&signals, SIGHUP);
    ::pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    ::signal (SIGPIPE, SIG_IGN);

    signalDescriptor = ::signalfd (-1, &signals, SFD_CLOEXEC);
    wakeDescriptor = ::eventfd (0, EFD_CLOEXEC);

    // Without them (no descriptor left) the signals keep their default actions.
    if (signalDescriptor < 0 || wakeDescriptor < 0)
    {
        ::pthread_sigmask (SIG_UNBLOCK, &signals, nullptr);
        return;
    }

    watcher = std::thread ([this] { watch(); });
}

StopSignalWatch::~StopSignalWatch()
{
    if (watcher.joinable())
    {
        ending = true;
        wake (wakeDescriptor);
        watcher.join();
    }

    for (const auto descriptor : { signalDescriptor, wakeDescriptor })
        if (descriptor >= 0)
            ::close (descriptor);
}

void StopSignalWatch::setJob (juce::Thread* job, std::function<void()> onCancel)
{
    const std::lock_guard<std::mutex> lock (jobLock);
    jobThread = job;
    onJobCancelled = std::move (onCancel);
}

void StopSignalWatch::noteOutputClosed() noexcept
{
    if (! outputClosed.exchange (true))
        wake (wakeDescriptor);
}

void StopSignalWatch::watch()
{
    pollfd descriptors[] = { { signalDescriptor, POLLIN, 0 }, { wakeDescriptor, POLLIN, 0 } };

    while (! ending)
    {
        if (::poll (descriptors, 2, -1) < 0)
            continue;

        if ((descriptors[1].revents & POLLIN) != 0)
        {
            std::uint64_t count = 0;
            if (::read (wakeDescriptor, &count, sizeof (count)) < 0) {}   // read again on the next wake

            if (ending)
                return;

            if (outputClosed)
                stop (false);
        }

        signalfd_siginfo info {};

        if ((descriptors[0].revents & POLLIN) != 0 && ::read (signalDescriptor, &info, sizeof (info)) == (ssize_t) sizeof (info))
            stop (true);
    }
}

void StopSignalWatch::stop (bool bySignal)
{
    const std::lock_guard<std::mutex> lock (jobLock);

    if (jobThread == nullptr)
    {
        if (bySignal)
            endProgram();

        return;
    }

    if (! cancelled.exchange (true))
    {
        jobThread->signalThreadShouldExit();

        if (onJobCancelled != nullptr)
            onJobCancelled();

        return;
    }

    // A second signal: the saving that has begun is finished; before it, the job is given up.
    if (bySignal && ! savingStarted && ! abandoned.exchange (true))
        JobAbandon::request();
}

} // namespace sysctl
