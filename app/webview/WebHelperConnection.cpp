/*
  ==============================================================================

   WebHelperConnection.cpp

  ==============================================================================
*/

#include "app/webview/WebHelperConnection.h"
#include "engine/system/ChildSpawnAttributes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sysctl
{

/** The helper's end of the socket inside the helper. */
static constexpr int helperSocketFd = 3;

WebHelperConnection::WebHelperConnection() = default;

// Clearing the shared flag first means a helper-died message already posted by helperGone finds
// the connection gone and does not call onHelperDied.
WebHelperConnection::~WebHelperConnection()
{
    *alive = false;
    stop();
}

bool WebHelperConnection::start (const juce::File& helperExecutable, unsigned long hostWindow,
                                 const juce::File& dataFolder)
{
    int pair[2];

    // Both ends are close-on-exec, so no other child started by the program inherits the socket;
    // only the copy the spawn moves to helperSocketFd reaches the helper.
    if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    {
        juce::Logger::writeToLog ("ERROR: web view helper: cannot create socket: " + juce::String (strerror (errno)));
        return false;
    }

    // Keep the child's end away from the number it gets in the child, so that dup2 clears close-on-exec.
    const int childEnd = fcntl (pair[1], F_DUPFD_CLOEXEC, 10);
    close (pair[1]);

    const auto path = helperExecutable.getFullPathName().toStdString();
    const auto socketArg = std::to_string (helperSocketFd);
    const auto windowArg = std::to_string (hostWindow);
    const auto parentArg = std::to_string ((long) getpid());
    const auto dataArg = dataFolder.getFullPathName().toStdString();

    const char* argv[] = { path.c_str(), "--socket", socketArg.c_str(), "--xid", windowArg.c_str(),
                           "--parent", parentArg.c_str(), "--data", dataArg.c_str(), nullptr };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, childEnd, helperSocketFd);

    const ChildSpawnAttributes attributes;

    pid_t pid = 0;
    // posix_spawn reports failure through its return value rather than errno, which is why the
    // error text below is taken from result.
    const int result = posix_spawn (&pid, path.c_str(), &actions, attributes.get(), const_cast<char**> (argv), environ);

    posix_spawn_file_actions_destroy (&actions);
    // The program's copy of the child's end is closed either way; once the helper exits, no open
    // copy remains and reads on pair[0] see end of stream.
    close (childEnd);

    if (result != 0)
    {
        close (pair[0]);
        juce::Logger::writeToLog ("ERROR: web view helper: cannot start " + helperExecutable.getFullPathName()
                                  + ": " + juce::String (strerror (result)));
        return false;
    }

    socketFd = pair[0];
    childPid = pid;

    writer = std::thread ([this] { writerLoop(); });

    // From here on readAvailable runs on the message thread whenever the socket has data.
    juce::LinuxEventLoop::registerFdCallback (socketFd, [this] (int) { readAvailable(); }, 1 /* POLLIN */);
    registered = true;
    return true;
}

void WebHelperConnection::send (std::string frame)
{
    {
        const std::lock_guard<std::mutex> guard (queueLock);

        // A frame sent before a successful start or after stop is dropped silently.
        if (stopWriter || socketFd < 0)
            return;

        queue.push_back (std::move (frame));
    }

    queueChanged.notify_one();
}

void WebHelperConnection::writerLoop()
{
    for (;;)
    {
        std::string frame;

        {
            std::unique_lock<std::mutex> guard (queueLock);
            // The predicate guards against spurious wake-ups; once stopWriter is set the thread
            // returns even if frames are still queued.
            queueChanged.wait (guard, [this] { return stopWriter || ! queue.empty(); });

            if (stopWriter)
                return;

            frame = std::move (queue.front());
            queue.pop_front();
        }

        size_t offset = 0;

        while (offset < frame.size())
        {
            // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE
            // that would end the program; a partial write just advances offset and the rest is
            // sent on the next pass.
            const auto written = ::send (socketFd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);

            if (written < 0)
            {
                if (errno == EINTR)
                    continue;

                return; // the helper has gone; the reading side notices and reports it
            }

            offset += (size_t) written;
        }
    }
}

void WebHelperConnection::readAvailable()
{
    char buffer[65536];

    for (;;)
    {
        // Non-blocking reads drain everything available in one callback, stopping at EAGAIN.
        const auto count = recv (socketFd, buffer, sizeof (buffer), MSG_DONTWAIT);

        if (count > 0)
        {
            incoming.append (buffer, (size_t) count);

            // A local copy of the shared flag stays readable even when a frame handler deletes
            // this connection.
            auto token = alive;

            while (auto frame = incoming.next())
            {
                if (onFrame != nullptr)
                    onFrame (*frame);

                if (! *token)
                    return; // deleted by a frame's handler
            }

            // Corruption is checked only after every whole frame has been handed on.
            if (incoming.corrupt)
            {
                juce::Logger::writeToLog ("ERROR: web view helper: corrupt message stream");
                helperGone();
                return;
            }

            continue;
        }

        if (count < 0 && errno == EINTR)
            continue;

        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;

        // A count of 0 is end of stream; any error other than EINTR or EAGAIN is treated the same
        // way.
        helperGone(); // end of stream
        return;
    }
}

void WebHelperConnection::helperGone()
{
    // Unregistering stops a closed socket from firing the callback again; the flag keeps stop from
    // unregistering twice.
    if (registered)
    {
        juce::LinuxEventLoop::unregisterFdCallback (socketFd);
        registered = false;
    }

    // Posting the call lets onHelperDied delete this connection without it being destroyed inside
    // readAvailable.
    juce::MessageManager::callAsync ([token = alive, this]
    {
        if (*token && onHelperDied != nullptr)
            onHelperDied();
    });
}

void WebHelperConnection::stop()
{
    if (registered)
    {
        juce::LinuxEventLoop::unregisterFdCallback (socketFd);
        registered = false;
    }

    {
        const std::lock_guard<std::mutex> guard (queueLock);
        stopWriter = true;
        queue.clear();
    }

    queueChanged.notify_one();

    if (socketFd >= 0)
        shutdown (socketFd, SHUT_RDWR); // wakes a blocked write and tells the helper to end

    if (writer.joinable())
        writer.join();

    // The socket is closed only after the writer thread has joined, because that thread still uses
    // socketFd until then.
    if (socketFd >= 0)
    {
        close (socketFd);
        socketFd = -1;
    }

    if (childPid > 0)
    {
        // The helper ends by itself once its socket closes; give it a moment, then make sure.
        int status = 0;
        bool reaped = false;

        // 200 polls 10 ms apart give the helper about two seconds to exit by itself.
        for (int i = 0; i < 200 && ! reaped; ++i)
        {
            const auto r = waitpid (childPid, &status, WNOHANG);
            // ECHILD means there is no such child left to wait for, so it counts as reaped.
            reaped = (r == childPid || (r < 0 && errno == ECHILD));

            if (! reaped)
                juce::Thread::sleep (10);
        }

        if (! reaped)
        {
            // The blocking waitpid after SIGKILL reaps the killed helper so it does not linger as
            // a zombie.
            kill (childPid, SIGKILL);
            waitpid (childPid, &status, 0);
        }

        childPid = 0;
    }
}

} // namespace sysctl
