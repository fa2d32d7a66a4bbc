/*
  ==============================================================================

   MainComponent.h
   The whole content of the main window: the web view that shows the page,
   the native functions the page calls, the ways back into the page, the
   session log and the job and scan threads.

  ==============================================================================
*/

#pragma once

#include "app/drop/FileDropOverlay.h"
#include "app/jobs/AnalysisOnlyThread.h"
#include "app/jobs/ProcessingThread.h"
#include "app/scan/ScanThread.h"
#include "app/webview/WebBrowserComponent.h"

#include <optional>

namespace sysctl
{

class MainComponent  : public juce::Component,
                       private juce::DarkModeSettingListener
{
public:
    MainComponent();

    /** Stops the job and scan threads (each has ended before the logger goes),
        closes the session log and tells the page that the program closes.
    */
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    //==============================================================================
    /** Evaluates a script in the page, later, on the message thread; dropped if
        this component is gone by then. Any thread.
    */
    void runJavaScript (const juce::String& script);

    /** Calls window.<name>(<value as JSON>) in the page when the page defines it,
        two turns of the message loop later; dropped if this component is gone.
        Any thread.
    */
    void callPageFunction (const juce::String& functionName, const juce::var& value);

    /** Answers a native call with {success} ({success: false, error} on failure),
        plus the properties of `data` when it is an object; delivered on the
        message thread even when this component is gone. Any thread.
    */
    void completeNativeCall (std::function<void (juce::var)> completion, bool success,
                             const juce::var& data, const juce::String& error);

    /** The application version handed to the page as `version` (the project's, from CMake). */
    static constexpr const char* versionText = PW_VERSION;

    /** Address of the page's development server; the resource provider also serves its origin. */
    static constexpr const char* devServerAddress = "http://localhost:5173";

    /** Where the feedback, privacy and download links lead. */
    static constexpr const char* feedbackLinkTarget = "mailto:feedback@pegelwerk.app";
    static constexpr const char* privacyLinkTarget  = "https://pegelwerk.app/privacy";
    static constexpr const char* downloadLinkTarget = "https://pegelwerk.app/download";

    /** The names of the native functions, in the order they are registered. */
    static juce::StringArray getNativeFunctionNames();

    /** A drop verdict as the page receives it: isValid and path always, files when
        there are any, error when the verdict is not valid.
    */
    static juce::var fileDropResultToVar (const FileDropResult& result);

private:
    using Completion = WebBrowserComponent::NativeFunctionCompletion;
    using Arguments = juce::Array<juce::var>;

    friend struct MainComponentTestAccess;
    friend struct MainComponentTable;

    WebBrowserComponent::Options makeWebViewOptions();
    void darkModeSettingChanged() override;

    // Native functions
    void handleStartProcessing (const Arguments&, Completion);
    void handleAnalyzeTracksOnly (const Arguments&, Completion);
    void handleCancelProcessing (const Arguments&, Completion);
    void handleBrowseForInputPath (const Arguments&, Completion);
    void handleBrowseForOutputPath (const Arguments&, Completion);
    void handleBrowseForBackupPath (const Arguments&, Completion);
    void handleOpenFeedbackLink (const Arguments&, Completion);
    void handleOpenPrivacyLink (const Arguments&, Completion);
    void handleOpenDownloadLink (const Arguments&, Completion);
    void handleSetAnalyticsConsent (const Arguments&, Completion);
    void handleGetAnalyticsConsent (const Arguments&, Completion);
    void handleIncrementAnalyticsOpenCount (const Arguments&, Completion);
    void handleOpenLogFile (const Arguments&, Completion);
    void handleRevealInFileBrowser (const Arguments&, Completion);
    void handleGetSettingsValue (const Arguments&, Completion);
    void handleSetUISettings (const Arguments&, Completion);
    void handleGetAllSettings (const Arguments&, Completion);
    void handleNotifyDragEnter (const Arguments&, Completion);
    void handleNotifyDragLeave (const Arguments&, Completion);
    void handleGetOSTheme (const Arguments&, Completion);
    void handleGetAudioFilesInDirectory (const Arguments&, Completion);
    void handleGetSupportedFormats (const Arguments&, Completion);

    /** Opens the folder dialog in a posted step and answers {path} or {}. */
    void browseForFolder (const juce::String& title, juce::String MainComponent::* lastPath,
                          const juce::String& kind, Completion);

    // Job control
    static std::optional<ProcessingRequest> parseJobArguments (const Arguments&);
    static juce::String makeTrackListEventScript (const AnalyticsDatapointBundle&);
    bool isJobBusy() const;
    void launchProcessingThread (const ProcessingRequest&);
    void launchAnalysisThread (const ProcessingRequest&);
    ProcessingSettings makeJobSettings (const ProcessingRequest&, bool withPhase);
    JobErrorCallback makeJobErrorCallback();
    void finishProcessing (bool cancelled);
    void finishAnalysis (bool cancelled);

    /** Checks and parses a job's arguments and starts the job, or answers at once. */
    void startJob (const Arguments&, Completion, bool analysisOnly);

    /** Takes the completion that waits for the job's end, if any, and answers it. */
    void answerPendingCompletion (const juce::var& answer);

    // Directory scan
    void retireScanThread();

    // Drop overlay
    void onOverlayFileDrop (const FileDropResult& result);
    void onOverlayDragExit();
    bool jobBlocksDrops() const;

    //==============================================================================
    WebBrowserComponent webView;
    juce::String lastInputPath;
    juce::String lastOutputPath;
    juce::String lastBackupPath;
    std::unique_ptr<juce::FileLogger> logger;
    std::unique_ptr<ProcessingThread> processingThread;
    std::unique_ptr<AnalysisOnlyThread> analysisThread;
    std::unique_ptr<juce::Thread> scanThread;
    std::vector<std::unique_ptr<juce::Thread>> supersededScanThreads; // told to stop, not yet ended
    int scanGeneration = 0;
    ScanFunction scanFolder = scanForAudioFiles;
    std::unique_ptr<FileDropOverlay> dropOverlay;
    juce::CriticalSection lock;
    std::optional<std::function<void (juce::var)>> pendingCompletion;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};

} // namespace sysctl
