/*
  ==============================================================================

   MainComponent.cpp

  ==============================================================================
*/

#include "app/MainComponent.h"

#include "app/PageResourceProvider.h"
#include "app/SessionLog.h"
#include "app/webview/JavascriptLiteral.h"
#include "engine/system/LogRouter.h"


namespace sysctl
{

namespace
{
    using Handler = void (MainComponent::*) (const juce::Array<juce::var>&, WebBrowserComponent::NativeFunctionCompletion);

    // Pairs the name the page calls with the member function that answers it.
    struct NativeFunctionEntry
    {
        const char* name;
        Handler handler;
    };
}

// The native functions in the order they are registered; a friend, so that it may name the private handlers.
struct MainComponentTable
{
    // The order here is the order in which the native functions are registered and the order
    // getNativeFunctionNames reports. A new handler needs an entry here before the page can reach
    // it.
    static std::vector<NativeFunctionEntry> make()
    {
        return {
            { "startProcessing",             &MainComponent::handleStartProcessing },
            { "analyzeTracksOnly",           &MainComponent::handleAnalyzeTracksOnly },
            { "cancelProcessing",            &MainComponent::handleCancelProcessing },
            { "browseForInputPath",          &MainComponent::handleBrowseForInputPath },
            { "browseForOutputPath",         &MainComponent::handleBrowseForOutputPath },
            { "browseForBackupPath",         &MainComponent::handleBrowseForBackupPath },
            { "openFeedbackLink",            &MainComponent::handleOpenFeedbackLink },
            { "openPrivacyLink",             &MainComponent::handleOpenPrivacyLink },
            { "openDownloadLink",            &MainComponent::handleOpenDownloadLink },
            { "setAnalyticsConsent",         &MainComponent::handleSetAnalyticsConsent },
            { "getAnalyticsConsent",         &MainComponent::handleGetAnalyticsConsent },
            { "incrementAnalyticsOpenCount", &MainComponent::handleIncrementAnalyticsOpenCount },
            { "openLogFile",                 &MainComponent::handleOpenLogFile },
            { "revealInFileBrowser",         &MainComponent::handleRevealInFileBrowser },
            { "getSettingsValue",            &MainComponent::handleGetSettingsValue },
            { "setUISettings",               &MainComponent::handleSetUISettings },
            { "getAllSettings",              &MainComponent::handleGetAllSettings },
            { "notifyDragEnter",             &MainComponent::handleNotifyDragEnter },
            { "notifyDragLeave",             &MainComponent::handleNotifyDragLeave },
            { "getOSTheme",                  &MainComponent::handleGetOSTheme },
            { "getAudioFilesInDirectory",    &MainComponent::handleGetAudioFilesInDirectory },
            { "getSupportedFormats",         &MainComponent::handleGetSupportedFormats }
        };
    }
};

static const std::vector<NativeFunctionEntry>& nativeFunctionTable()
{
    // The table is built once, on first use. getNativeFunctionNames and makeWebViewOptions both
    // read this same table, so the reported names and the registered functions always agree.
    static const auto table = MainComponentTable::make();
    return table;
}

/** Scheme, host and port of an address. */
static juce::String originOf (const juce::String& address)
{
    const juce::URL url (address);
    auto origin = url.getScheme() + "://" + url.getDomain();

    if (url.getPort() > 0)
        origin << ":" << url.getPort();

    return origin;
}

//==============================================================================
juce::StringArray MainComponent::getNativeFunctionNames()
{
    juce::StringArray names;
    for (const auto& entry : nativeFunctionTable())
        names.add (entry.name);
    return names;
}

// Runs from the member initialiser, before the constructor body. Every table entry becomes a
// native function that calls its handler on this component, with the page's arguments and its
// completion.
WebBrowserComponent::Options MainComponent::makeWebViewOptions()
{
    // WebKit keeps the page's local storage here, in the user's own data folder
    // (~/.local/share/pegelwerk/webview), made private when it is created.
    const auto dataFolder = WebBrowserComponent::getUserDataHome().getChildFile ("pegelwerk/webview");

    auto options = WebBrowserComponent::Options()
                       .withBackend (WebBrowserComponent::Options::Backend::webkitHelper)
                       .withKeepPageLoadedWhenBrowserIsHidden()
                       .withWebKitHelperOptions (WebBrowserComponent::Options::WebKitHelperOptions()
                                                     .withBackgroundColour (juce::Colour (0xffebebebu))
                                                     .withUserDataFolder (dataFolder))
                       .withResourceProvider ([] (const juce::String& path) { return PageResourceProvider::getResource (path); },
                                              originOf (devServerAddress))
                       .withNativeIntegrationEnabled (true)
                       .withUserScript ("")
                       .withInitialisationData ("version", versionText);

    for (const auto& entry : nativeFunctionTable())
    {
        // The member pointer is copied out of the table entry so that the lambda captures it by
        // value and calls it through ->* on this.
        const auto handler = entry.handler;
        options = options.withNativeFunction (entry.name, [this, handler] (const juce::Array<juce::var>& arguments,
                                                                          WebBrowserComponent::NativeFunctionCompletion completion)
        {
            (this->*handler) (arguments, std::move (completion));
        });
    }

    return options;
}

// The constructor builds the web view from makeWebViewOptions before this body runs, loads the
// page from the resource provider, routes log output to the session log, then adds the drop
// overlay last. Components added later lie in front, so the overlay sits above the web view.
MainComponent::MainComponent()
    : webView (makeWebViewOptions())
{
    // Worker threads make weak references to this component; create its shared
    // reference here, on the message thread, so that they only ever read it.
    juce::Component::SafePointer<MainComponent> (this);

    // setSize calls resized while dropOverlay is still null, which is why resized checks for null.
    setSize (1200, 675);
    addAndMakeVisible (webView);
    webView.goToURL (WebBrowserComponent::getResourceProviderRoot());

    logger = std::make_unique<juce::FileLogger> (createSessionLogFile(), sessionLogWelcomeMessage,
                                                 sessionLogMaxInitialSize);
    LogRouter::setDestination (logger.get());

    juce::Desktop::getInstance().addDarkModeSettingListener (this);

    dropOverlay = std::make_unique<FileDropOverlay> ([this] (const FileDropResult& result) { onOverlayFileDrop (result); },
                                                     [this] (const FileDropResult& result)
                                                     {
                                                         callPageFunction ("onNativeDragEnter", fileDropResultToVar (result));
                                                     },
                                                     [this] { onOverlayDragExit(); });

    // System drags arrive at this window, not at the embedded page: the overlay lies in
    // front of the web view all the time and asks for the job state whenever a drag comes.
    dropOverlay->setProcessingActiveQuery ([this] { return jobBlocksDrops(); });
    addAndMakeVisible (*dropOverlay);
    // resized ran before the overlay existed, so the overlay takes the web view's bounds here.
    dropOverlay->setBounds (webView.getBounds());
}

MainComponent::~MainComponent()
{
    juce::Desktop::getInstance().removeDarkModeSettingListener (this);

    // The job thread pointers may be null when no job has run; null entries are skipped in both
    // passes below.
    std::vector<juce::Thread*> threads { processingThread.get(), analysisThread.get(), scanThread.get() };

    for (const auto& superseded : supersededScanThreads)
        threads.push_back (superseded.get());

    // First pass: asks each running thread to stop and waits up to 5000 ms for each one in turn.
    for (auto* thread : threads)
    {
        if (thread != nullptr && thread->isThreadRunning())
        {
            thread->signalThreadShouldExit();
            thread->waitForThreadToExit (5000);
        }
    }

    // A thread that is still running would write to the logger after it is gone:
    // wait for it to end before the logger is detached.
    for (auto* thread : threads)
    {
        if (thread != nullptr && thread->isThreadRunning())
        {
            juce::Logger::writeToLog ("WARNING: waiting for " + thread->getThreadName() + " to end");
            thread->waitForThreadToExit (-1);
        }
    }

    // By this point every collected thread has ended, so no thread can log through the destination
    // once it is cleared and the logger destroyed.
    LogRouter::setDestination (nullptr);
    logger.reset();

    // Called directly rather than through runJavaScript: a posted script checks a SafePointer to
    // this component, which will be gone by then, so the script would be dropped.
    webView.evaluateJavascript ("window.captureAppClosedEvent();");
}

void MainComponent::paint (juce::Graphics&)
{
}

void MainComponent::resized()
{
    webView.setBounds (getLocalBounds());

    // The overlay is null only during the constructor's setSize call; afterwards it follows the
    // web view's bounds.
    if (dropOverlay != nullptr)
        dropOverlay->setBounds (webView.getBounds());
}

void MainComponent::darkModeSettingChanged()
{
    // The theme reaches the page as a quoted literal, either 'dark' or 'light'. The && guard skips
    // the call when the page has not defined window.onOSThemeChanged.
    const auto theme = juce::Desktop::getInstance().isDarkModeActive() ? "dark" : "light";
    runJavaScript ("window.onOSThemeChanged && window.onOSThemeChanged('" + juce::String (theme) + "');");
}

//==============================================================================
void MainComponent::runJavaScript (const juce::String& script)
{
    juce::Component::SafePointer<MainComponent> self (this);

    // The script is posted to the message thread. The SafePointer is read there, so a script
    // posted from a job or scan thread is dropped if the component has been deleted by then.
    juce::MessageManager::callAsync ([self, script]
    {
        if (auto* component = self.getComponent())
            component->webView.evaluateJavascript (script);
    });
}

void MainComponent::callPageFunction (const juce::String& functionName, const juce::var& value)
{
    const auto json = toStandardJson (value, false); // multi-line form: still one expression
    // For example, callPageFunction ("onNativeDragEnter", v) builds "window.onNativeDragEnter &&
    // window.onNativeDragEnter(<json>);". An undefined function short-circuits instead of
    // throwing.
    const auto script = "window." + functionName + " && window." + functionName + "(" + json + ");";

    juce::Component::SafePointer<MainComponent> self (this);

    // This post, followed by runJavaScript's own post, makes the two turns of the message loop.
    // The scan handler counts on exactly that number.
    juce::MessageManager::callAsync ([self, script]
    {
        if (auto* component = self.getComponent())
            component->runJavaScript (script);
    });
}

void MainComponent::completeNativeCall (std::function<void (juce::var)> completion, bool success,
                                        const juce::var& data, const juce::String& error)
{
    // With success false, error "x" and data {path: "/a"}, the result is {success: false, error:
    // "x", path: "/a"}. Properties of data are copied last, so a data property named success or
    // error overwrites the earlier value.
    juce::DynamicObject::Ptr result (new juce::DynamicObject());
    result->setProperty ("success", success);

    if (! success)
        result->setProperty ("error", error);

    if (data.isObject())
        if (auto* object = data.getDynamicObject())
            for (const auto& property : object->getProperties())
                result->setProperty (property.name, property.value);

    // The lambda holds a reference-counted pointer to the result and takes ownership of the
    // completion. It does not check this component, so the answer still arrives after the
    // component is gone; a null completion is skipped.
    juce::MessageManager::callAsync ([result, completion = std::move (completion)]
    {
        if (completion != nullptr)
            completion (juce::var (result.get()));
    });
}

} // namespace sysctl
