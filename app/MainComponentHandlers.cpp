/*
  ==============================================================================

   MainComponentHandlers.cpp
   The native functions of the page that are not in a file of their own
   (jobs, scan, settings, desktop).

  ==============================================================================
*/

#include "app/MainComponent.h"

#include "engine/AppConstants.h"

namespace sysctl
{

void MainComponent::handleNotifyDragEnter (const Arguments&, Completion completion)
{
    const bool jobRunning = jobBlocksDrops();
    dropOverlay->setProcessingActive (jobRunning);

    // The overlay already lies in front of the web view (see the constructor); bring it
    // back there in case anything was placed above it.
    dropOverlay->setBounds (webView.getBounds());
    dropOverlay->setVisible (true);
    dropOverlay->toFront (false);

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
