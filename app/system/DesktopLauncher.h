/*
  ==============================================================================

   DesktopLauncher.h
   Hands links, folders and files to the desktop: the default handler through
   xdg-open, the file manager through its D-Bus ShowItems call. Programs are
   started with an argument list, never through a shell, so no character of a
   path or address is ever interpreted.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace sysctl
{

class DesktopLauncher
{
public:
    /** Starts a program (the first element, looked up on PATH) with the other
        elements as its arguments. With waitForExit it returns the exit code,
        otherwise 0 once the program has started; -1 when it could not be started.
    */
    using CommandRunner = std::function<int (const juce::StringArray& command, bool waitForExit)>;

    /** {"xdg-open", target}. */
    static juce::StringArray makeOpenCommand (const juce::String& target);

    /** The D-Bus call that asks the file manager to show an item selected in its folder. */
    static juce::StringArray makeShowItemsCommand (const juce::File& item);

    /** A file: URI of an absolute path, every byte outside [A-Za-z0-9-._~/] percent-encoded. */
    static juce::String makeFileUri (const juce::File& file);

    //==============================================================================
    /** Opens an address or a folder with its default handler; true when the handler started. */
    static bool openWithDefaultHandler (const juce::String& target);

    /** Shows a file or folder in the file manager, on a thread of its own: returns at once. */
    static void revealInFileManager (const juce::File& item);

    /** The steps of revealInFileManager, on the calling thread: the ShowItems call,
        and when that fails, the item's folder (a folder itself) with the default handler.
    */
    static void revealInFileManager (const juce::File& item, const CommandRunner& run);

    //==============================================================================
    /** Runs a command through the current runner. Any thread. */
    static int runCommand (const juce::StringArray& command, bool waitForExit);

    /** Replaces the runner (tests: nothing is started); nullptr goes back to starting programs. */
    static void setCommandRunner (CommandRunner runner);

    /** The runner that starts programs: stdin, stdout and stderr on /dev/null, no
        other descriptor inherited; a program not waited for is reaped by a thread.
    */
    static int startProgram (const juce::StringArray& command, bool waitForExit);
};

} // namespace sysctl
