/*
  ==============================================================================

   MainComponentHandlers.cpp
   The native functions of the page. Those whose services (jobs, folder
   dialogs, links, settings, directory scan, drop overlay) are not built yet
   answer as they do when nothing is available, or with "Not available yet".

  ==============================================================================
*/

#include "app/MainComponent.h"

#include "engine/AppConstants.h"

namespace sysctl
{

/** The answer of a native function whose service does not exist yet. */
static constexpr const char* notAvailableText = "Not available yet";

static juce::var emptyAnalyticsState()
{
    auto* state = new juce::DynamicObject();
    state->setProperty ("hasConsented", false);
    state->setProperty ("hasDeclined", false);
    state->setProperty ("openCount", 0);
    state->setProperty ("timestamp", (juce::int64) 0);
    return juce::var (state);
}

void MainComponent::handleStartProcessing (const Arguments&, Completion completion)
{
    completion ("Processing is not available yet.");
}

void MainComponent::handleAnalyzeTracksOnly (const Arguments&, Completion completion)
{
    completion ("Analysis is not available yet.");
}

void MainComponent::handleCancelProcessing (const Arguments&, Completion completion)
{
    completion ("No processing is currently active.");
}

// Folder dialogs: an object without keys is "nothing chosen".
void MainComponent::handleBrowseForInputPath (const Arguments&, Completion completion)   { completion (juce::var (new juce::DynamicObject())); }
void MainComponent::handleBrowseForOutputPath (const Arguments&, Completion completion)  { completion (juce::var (new juce::DynamicObject())); }
void MainComponent::handleBrowseForBackupPath (const Arguments&, Completion completion)  { completion (juce::var (new juce::DynamicObject())); }

void MainComponent::handleOpenFeedbackLink (const Arguments&, Completion completion)  { completion (notAvailableText); }
void MainComponent::handleOpenPrivacyLink (const Arguments&, Completion completion)   { completion (notAvailableText); }
void MainComponent::handleOpenDownloadLink (const Arguments&, Completion completion)  { completion (notAvailableText); }

void MainComponent::handleSetAnalyticsConsent (const Arguments& arguments, Completion completion)
{
    if (arguments.isEmpty())
    {
        completion (juce::var::undefined());
        return;
    }

    auto* reply = new juce::DynamicObject();
    reply->setProperty ("success", false); // nothing could be stored
    completion (juce::var (reply));
}

void MainComponent::handleGetAnalyticsConsent (const Arguments&, Completion completion)          { completion (emptyAnalyticsState()); }
void MainComponent::handleIncrementAnalyticsOpenCount (const Arguments&, Completion completion)  { completion (emptyAnalyticsState()); }

void MainComponent::handleOpenLogFile (const Arguments&, Completion completion)
{
    completion (juce::String ("Failed to open log directory: ") + notAvailableText);
}

void MainComponent::handleRevealInFileBrowser (const Arguments& arguments, Completion completion)
{
    completeNativeCall (std::move (completion), false, {},
                        arguments.isEmpty() ? juce::String ("Missing file path") : juce::String (notAvailableText));
}

void MainComponent::handleGetSettingsValue (const Arguments&, Completion completion)  { completion (juce::var::undefined()); }
void MainComponent::handleSetUISettings (const Arguments&, Completion completion)     { completion (false); }
void MainComponent::handleGetAllSettings (const Arguments&, Completion completion)    { completion (juce::var()); }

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

void MainComponent::handleGetAudioFilesInDirectory (const Arguments& arguments, Completion completion)
{
    completeNativeCall (std::move (completion), false, {},
                        arguments.isEmpty() ? juce::String ("Error: Missing directory path") : juce::String (notAvailableText));
}

void MainComponent::handleGetSupportedFormats (const Arguments&, Completion completion)
{
    juce::Array<juce::var> formats;
    for (const auto& extension : AppConstants::supportedExtensions)
        formats.add (extension);

    completion (formats);
}

} // namespace sysctl
