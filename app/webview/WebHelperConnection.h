/*
  ==============================================================================

   WebHelperConnection.h
   The program's end of one running web view helper: starts the helper
   process, reads its messages on the message thread and writes to it from a
   thread of its own, so that large messages in both directions can never
   block each other.

  ==============================================================================
*/

#pragma once

#include "app/webhelper/HelperProtocol.h"

#include <juce_events/juce_events.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace sysctl
{

class WebHelperConnection
{
public:
    /** Called on the message thread with each whole frame (type byte first). */
    std::function<void (const std::string& frame)> onFrame;

    /** Called once, on the message thread and from a posted message (so the
        connection may be deleted inside it), when the helper has gone.
    */
    std::function<void()> onHelperDied;

    WebHelperConnection();

    /** Closes the socket, which ends the helper, and reaps it (killing it if it lingers). */
    ~WebHelperConnection();

    /** Starts the helper. Returns false (and logs why) when it cannot be started. */
    bool start (const juce::File& helperExecutable, unsigned long hostWindow, const juce::File& dataFolder);

    /** Queues one frame; returns at once. Any thread. */
    void send (std::string frame);

    /** The helper's process id, or 0 when none runs. */
    pid_t getProcessId() const noexcept    { return childPid; }

private:
    void readAvailable();
    void helperGone();
    void writerLoop();
    void stop();

    int socketFd = -1;
    pid_t childPid = 0;
    bool registered = false;
    helperprotocol::FrameAssembler incoming;

    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<std::string> queue;
    bool stopWriter = false;
    std::thread writer;

    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE (WebHelperConnection)
};

} // namespace sysctl
