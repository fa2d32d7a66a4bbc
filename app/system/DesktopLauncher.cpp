/*
  ==============================================================================

   DesktopLauncher.cpp

  ==============================================================================
*/

#include "app/system/DesktopLauncher.h"
#include "engine/system/ChildSpawnAttributes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

// Handed to posix_spawnp below, so every program started here gets this process's environment as
// it is at that moment.
extern char** environ;

namespace sysctl
{

namespace
{
    // Never destroyed: a reveal thread may still be running while the program exits.
    struct RunnerSlot
    {
        // Guards runner: setCommandRunner may run on one thread while a reveal thread reads the
        // runner in runCommand.
        std::mutex lock;
        DesktopLauncher::CommandRunner runner;
    };

    RunnerSlot& runnerSlot()
    {
        static auto* slot = new RunnerSlot();
        return *slot;
    }

    /** Milliseconds the file manager has to answer the ShowItems call. */
    constexpr int showItemsReplyTimeoutMs = 5000;

    // Retries waitpid when a signal interrupts it. Returns the exit code of a program that exited,
    // and -1 when waiting fails or the program was killed by a signal.
    int waitForChild (pid_t pid)
    {
        int status = 0;

        while (waitpid (pid, &status, 0) < 0)
            if (errno != EINTR)
                return -1;

        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }
}

//==============================================================================
juce::StringArray DesktopLauncher::makeOpenCommand (const juce::String& target)
{
    // The target stays one argument: with no shell, a space or a semicolon in it reaches xdg-open
    // unchanged.
    return { "xdg-open", target };
}

juce::StringArray DesktopLauncher::makeShowItemsCommand (const juce::File& item)
{
    // --print-reply makes dbus-send wait for the answer, so its exit code tells
    // revealInFileManager whether the call succeeded within the timeout.
    return { "dbus-send", "--session", "--print-reply",
             "--reply-timeout=" + juce::String (showItemsReplyTimeoutMs),
             "--dest=org.freedesktop.FileManager1", "--type=method_call",
             "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
             // dbus-send splits array elements at commas: the encoded URI holds none.
             "array:string:" + makeFileUri (item), "string:" };
}

juce::String DesktopLauncher::makeFileUri (const juce::File& file)
{
    // Each other byte becomes % and two hex digits, high nibble first: a space (0x20) gives %20,
    // and the UTF-8 bytes 0xC3 0xBC of ü give %C3%BC.
    static const char* const hexDigits = "0123456789ABCDEF";

    juce::String uri ("file://");
    const auto* bytes = file.getFullPathName().toRawUTF8();

    for (; *bytes != 0; ++bytes)
    {
        const auto c = (unsigned char) *bytes;

        // The c < 0x80 test keeps only ASCII letters and digits as they are; every byte of a
        // multi-byte UTF-8 character is encoded.
        if (juce::CharacterFunctions::isLetterOrDigit ((char) c) && c < 0x80)
            uri << (char) c;
        else if (c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
            uri << (char) c;
        else
            uri << '%' << hexDigits[c >> 4] << hexDigits[c & 0x0f];
    }

    return uri;
}

//==============================================================================
bool DesktopLauncher::openWithDefaultHandler (const juce::String& target)
{
    // Not waited for: true means xdg-open was started, not that the target was opened.
    return runCommand (makeOpenCommand (target), false) == 0;
}

void DesktopLauncher::revealInFileManager (const juce::File& item)
{
    // The file manager may first have to start: do not hold up the caller.
    std::thread ([item] { revealInFileManager (item, runCommand); }).detach();
}

void DesktopLauncher::revealInFileManager (const juce::File& item, const CommandRunner& run)
{
    // ShowItems is waited for, so its exit code decides the fallback: for /tmp/x/a.txt a failed
    // call opens /tmp/x; when that folder does not exist, nothing is opened.
    if (run (makeShowItemsCommand (item), true) == 0)
        return;

    const auto folder = item.isDirectory() ? item : item.getParentDirectory();

    if (folder.isDirectory())
        run (makeOpenCommand (folder.getFullPathName()), false);
}

//==============================================================================
int DesktopLauncher::runCommand (const juce::StringArray& command, bool waitForExit)
{
    // Copied under the lock and called after it is released, so a slow command never holds up
    // setCommandRunner.
    CommandRunner runner;

    {
        auto& slot = runnerSlot();
        const std::lock_guard<std::mutex> guard (slot.lock);
        runner = slot.runner;
    }

    return runner != nullptr ? runner (command, waitForExit)
                             : startProgram (command, waitForExit);
}

void DesktopLauncher::setCommandRunner (CommandRunner runner)
{
    auto& slot = runnerSlot();
    const std::lock_guard<std::mutex> guard (slot.lock);
    slot.runner = std::move (runner);
}

int DesktopLauncher::startProgram (const juce::StringArray& command, bool waitForExit)
{
    if (command.isEmpty() || command[0].isEmpty())
        return -1;

    // argv points into these strings, so they must live until posix_spawnp has returned.
    std::vector<std::string> arguments;
    for (const auto& argument : command)
        arguments.push_back (argument.toStdString());

    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // Standard input reads end-of-file, and the child's output and errors are discarded.
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np (&actions, 3); // e.g. the web view helper's socket

    const ChildSpawnAttributes attributes;

    pid_t pid = 0;
    // posix_spawnp looks argv[0] up on PATH; a nonzero result is an error number and means no
    // child was started.
    const int result = posix_spawnp (&pid, argv[0], &actions, attributes.get(), argv.data(), environ);

    posix_spawn_file_actions_destroy (&actions);

    if (result != 0)
        return -1;

    if (waitForExit)
        return waitForChild (pid);

    // xdg-open may stay until the application it started ends: reap it whenever that is.
    std::thread ([pid] { waitForChild (pid); }).detach();
    return 0;
}

} // namespace sysctl
