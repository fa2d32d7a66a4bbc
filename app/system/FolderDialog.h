/*
  ==============================================================================

   FolderDialog.h
   The system's folder-selection dialog, run modally on the message thread.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace sysctl
{

struct FolderDialog
{
    /** Shows a dialog with the title, starting in the folder; the chosen folder,
        or juce::File() when the dialog was cancelled.
    */
    using Chooser = std::function<juce::File (const juce::String& title, const juce::File& startFolder)>;

    /** Runs the current chooser: the native dialog unless one was set. Message thread. */
    static juce::File chooseFolder (const juce::String& title, const juce::File& startFolder);

    /** Replaces the dialog (tests); nullptr goes back to the native dialog. */
    static void setChooser (Chooser chooser);
};

} // namespace sysctl
