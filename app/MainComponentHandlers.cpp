/*
  ==============================================================================

   MainComponentHandlers.cpp
   The native functions of the page that are not in a file of their own
   (jobs, scan, settings, desktop). Those whose services (drop overlay) are
   not built yet answer as they do when nothing is available.

  ==============================================================================
*/

#include "app/MainComponent.h"

#include "engine/AppConstants.h"

namespace sysctl
{

void MainComponent::handleNotifyDragEnter (const Arguments&, Completion completion)
{
    const juce::ScopedLock guard (lock);
    const bool jobRunning = (processingThread != nullptr && processingThread->isThreadRunning())
                         || (analysisThread != nullptr && analysisThread->isThreadRunning());
    completion (! jobRunning);
}

void MainComponent::handleNotifyDragLeave (const Arguments&, Completion completion)
{
    completion (true);
}

void MainComponent::handleGetOSTheme (const Arguments&, Completion completion)
{
    completion (juce::Desktop::getInstance().isDarkModeActive() ? "dark" : "light");
}

void MainComponent::handleGetSupportedFormats (const Arguments&, Completion completion)
{
    juce::Array<juce::var> formats;
    for (const auto& extension : AppConstants::supportedExtensions)
        formats.add (extension);

    completion (formats);
}

} // namespace sysctl
