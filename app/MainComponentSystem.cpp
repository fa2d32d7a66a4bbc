/*
  ==============================================================================

   MainComponentSystem.cpp
   The native functions that reach the desktop: the three folder dialogs, the
   external links, opening the log folder and showing an item in the file
   manager.

  ==============================================================================
*/

#include "app/MainComponent.h"

#include "app/SessionLog.h"
#include "app/system/DesktopLauncher.h"
#include "app/system/FolderDialog.h"

namespace sysctl
{

//==============================================================================
void MainComponent::handleBrowseForInputPath (const Arguments&, Completion completion)
{
    browseForFolder ("Select Input Folder...", &MainComponent::lastInputPath, "Input", std::move (completion));
}

void MainComponent::handleBrowseForOutputPath (const Arguments&, Completion completion)
{
    browseForFolder ("Select Output Folder...", &MainComponent::lastOutputPath, "Output", std::move (completion));
}

void MainComponent::handleBrowseForBackupPath (const Arguments&, Completion completion)
{
    browseForFolder ("Select Backup Folder...", &MainComponent::lastBackupPath, "Backup", std::move (completion));
}

void MainComponent::browseForFolder (const juce::String& title, juce::String MainComponent::* lastPath,
                                     const juce::String& kind, Completion completion)
{
    juce::Logger::writeToLog ("browsing for " + kind);

    // The dialog runs a modal loop: open it after this native call has returned.
    juce::Component::SafePointer<MainComponent> self (this);

    juce::MessageManager::callAsync ([self, title, lastPath, kind, completion = std::move (completion)]
    {
        auto* component = self.getComponent();

        if (component == nullptr)
        {
            completion (juce::var (new juce::DynamicObject())); // the window is gone: nothing chosen
            return;
        }

        const auto& remembered = component->*lastPath;
        auto startFolder = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);

        if (remembered.isNotEmpty() && juce::File::isAbsolutePath (remembered) && juce::File (remembered).isDirectory())
            startFolder = juce::File (remembered);

        // A folder defines the job: none is chosen while a job runs, and a dialog that was
        // open when a job started cannot change it (its choice is refused).
        const bool busyBefore = component->isJobBusy();
        const auto chosen = busyBefore ? juce::File() : FolderDialog::chooseFolder (title, startFolder);
        auto* reply = new juce::DynamicObject();
        auto* stillThere = self.getComponent(); // the modal loop may have outlived the window

        if (busyBefore || (chosen != juce::File() && stillThere != nullptr && stillThere->isJobBusy()))
        {
            // The page says so: the user chose a folder and sees it not taken.
            juce::Logger::writeToLog (kind + " path selection refused: a job is running.");
            reply->setProperty ("refused", true);
        }
        else if (chosen != juce::File())
        {
            const auto path = chosen.getFullPathName();

            if (stillThere != nullptr)
                stillThere->*lastPath = path;

            juce::Logger::writeToLog (kind + " path selected: " + path);
            reply->setProperty ("path", path);
        }
        else
        {
            juce::Logger::writeToLog (kind + " path selection cancelled.");
        }

        completion (juce::var (reply));
    });
}

//==============================================================================
static constexpr const char* linkLaunchedText = "Link launched successfully";

// The outcome of a link launch is not reported: the reply is the same whatever happened.
void MainComponent::handleOpenFeedbackLink (const Arguments&, Completion completion)
{
    DesktopLauncher::openWithDefaultHandler (feedbackLinkTarget);
    completion (linkLaunchedText);
}

void MainComponent::handleOpenPrivacyLink (const Arguments&, Completion completion)
{
    DesktopLauncher::openWithDefaultHandler (privacyLinkTarget);
    completion (linkLaunchedText);
}

void MainComponent::handleOpenDownloadLink (const Arguments&, Completion completion)
{
    DesktopLauncher::openWithDefaultHandler (downloadLinkTarget);
    completion (linkLaunchedText);
}

//==============================================================================
void MainComponent::handleOpenLogFile (const Arguments&, Completion completion)
{
    const juce::String failedText ("Failed to open log directory: ");

    try
    {
        const auto logFile = logger != nullptr ? logger->getLogFile() : createSessionLogFile();
        const auto folder = logFile.getParentDirectory();

        folder.createDirectory();

        if (! logFile.existsAsFile())
            logFile.create();

        if (folder.isDirectory() && DesktopLauncher::openWithDefaultHandler (folder.getFullPathName()))
            completion ("Log directory opened successfully");
        else
            completion (failedText + folder.getFullPathName());
    }
    catch (const std::exception& e)
    {
        completion (failedText + juce::String (e.what()));
    }
}

void MainComponent::handleRevealInFileBrowser (const Arguments& arguments, Completion completion)
{
    if (arguments.isEmpty())
    {
        completeNativeCall (std::move (completion), false, {}, "Missing file path");
        return;
    }

    const auto path = arguments[0].toString();
    const auto item = juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();

    if (item == juce::File() || ! item.exists())
    {
        completeNativeCall (std::move (completion), false, {}, "File does not exist: " + path);
        return;
    }

    DesktopLauncher::revealInFileManager (item);
    completeNativeCall (std::move (completion), true, {}, {});
}

} // namespace sysctl
