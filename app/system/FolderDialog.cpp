/*
  ==============================================================================

   FolderDialog.cpp

  ==============================================================================
*/

#include "app/system/FolderDialog.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace sysctl
{

// Empty until setChooser stores one; it is held without a lock, so setChooser and chooseFolder
// belong on the message thread.
static FolderDialog::Chooser& customChooser()
{
    static FolderDialog::Chooser chooser;
    return chooser;
}

juce::File FolderDialog::chooseFolder (const juce::String& title, const juce::File& startFolder)
{
    if (auto& chooser = customChooser(); chooser != nullptr)
        return chooser (title, startFolder);

    // No file filter, the native dialog box and no owner component; browseForDirectory blocks
    // until the dialog closes and returns false on cancel.
    juce::FileChooser dialog (title, startFolder, {}, true, false, nullptr);

    if (dialog.browseForDirectory())
        return dialog.getResult();

    return {};
}

void FolderDialog::setChooser (Chooser chooser)
{
    customChooser() = std::move (chooser);
}

} // namespace sysctl
