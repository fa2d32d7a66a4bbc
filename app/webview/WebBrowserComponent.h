/*
  ==============================================================================

   WebBrowserComponent.h
   A component that shows a web page and bridges it to native code.

   The page runs in a helper process (pegelwerk-webhelper, beside the
   program's executable in a build, under lib/pegelwerk/ when installed) with
   GTK and WebKit, embedded into this component's
   window through XEmbed. The component serves the page's files from a
   resource provider, lets the page call registered native functions (each
   call answered through a completion), hands initialisation data to the page
   and evaluates scripts in it.

   The page side of the bridge is the object window.__JUCE__:
     - window.__JUCE__.initialisationData: every initialisation datum as a list
       of the values given for its name, plus __juce__functions, the names of
       the native functions;
     - window.__JUCE__.backend.emitEvent (id, payload) sends an event to the
       native side; a native-function call is the event "__juce__invoke" with
       { name, params, resultId }, answered by the event "__juce__complete"
       with { promiseId, result } (result may be undefined, null or any value);
     - window.__JUCE__.backend.addEventListener (id, fn) and
       removeEventListener (token) follow events from the native side.

   The helper is started when the component is first shown on screen; a
   helper that dies is started again and the page reloaded (after a wait that
   grows while it keeps dying before its page has loaded; after three such
   failed starts in a row it is given up, which is said in the log and on
   standard error). Without a display (no window) no helper runs and scripts
   have no page to run in.

  ==============================================================================
*/

#pragma once

#include "app/webview/HelperRestartPolicy.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace sysctl
{

class WebHelperConnection;

class WebBrowserComponent : public juce::Component
{
public:
    /** One file served to the page. */
    struct Resource
    {
        std::vector<std::byte> data;
        juce::String mimeType;
    };

    /** Given the requested path (beginning with "/"), the file, or nothing for "not found". */
    using ResourceProvider = std::function<std::optional<Resource> (const juce::String&)>;

    /** Answers one native-function call; call it exactly once, from any thread. */
    using NativeFunctionCompletion = std::function<void (juce::var)>;

    using NativeFunction = std::function<void (const juce::Array<juce::var>&, NativeFunctionCompletion)>;

    //==============================================================================
    class Options
    {
    public:
        enum class Backend { defaultBackend, webkitHelper };

        /** Settings of the helper's web view. */
        class WebKitHelperOptions
        {
        public:
            /** Shown until the page paints. */
            WebKitHelperOptions withBackgroundColour (juce::Colour colour) const;

            /** Where WebKit keeps the page's local storage and caches. The folder is
                created readable by its owner only; one that another user owns, or
                that is not a real folder, is not used.
            */
            WebKitHelperOptions withUserDataFolder (const juce::File& folder) const;

            juce::Colour getBackgroundColour() const    { return backgroundColour; }
            juce::File getUserDataFolder() const        { return userDataFolder; }

        private:
            juce::Colour backgroundColour { juce::Colours::white };
            juce::File userDataFolder;
        };

        Options withBackend (Backend) const;
        Options withKeepPageLoadedWhenBrowserIsHidden() const;
        Options withWebKitHelperOptions (const WebKitHelperOptions&) const;
        Options withResourceProvider (ResourceProvider provider,
                                      std::optional<juce::String> allowedOrigin = std::nullopt) const;
        Options withNativeIntegrationEnabled (bool enabled = true) const;
        Options withUserScript (juce::StringRef script) const;
        Options withInitialisationData (juce::StringRef name, const juce::var& value) const;
        Options withNativeFunction (const juce::Identifier& name, NativeFunction function) const;

        Backend getBackend() const                                  { return backend; }
        bool getKeepPageLoadedWhenBrowserIsHidden() const           { return keepPageLoaded; }
        const WebKitHelperOptions& getWebKitHelperOptions() const   { return helperOptions; }
        const ResourceProvider& getResourceProvider() const         { return resourceProvider; }
        std::optional<juce::String> getAllowedOrigin() const        { return allowedOrigin; }
        bool getNativeIntegrationEnabled() const                    { return nativeIntegration; }
        const juce::String& getUserScript() const                   { return userScript; }
        const std::vector<std::pair<juce::String, juce::var>>& getInitialisationData() const { return initialisationData; }
        const std::vector<std::pair<juce::Identifier, NativeFunction>>& getNativeFunctions() const { return nativeFunctions; }

    private:
        Backend backend = Backend::defaultBackend;
        bool keepPageLoaded = false;
        WebKitHelperOptions helperOptions;
        ResourceProvider resourceProvider;
        std::optional<juce::String> allowedOrigin;
        bool nativeIntegration = false;
        juce::String userScript;
        std::vector<std::pair<juce::String, juce::var>> initialisationData;
        std::vector<std::pair<juce::Identifier, NativeFunction>> nativeFunctions;
    };

    //==============================================================================
    /** What a script evaluated in the page gave: its value (as JSON can carry it;
        undefined stays undefined), or an error.
    */
    class EvaluationResult
    {
    public:
        static EvaluationResult fromValue (juce::var v)         { EvaluationResult r; r.value = std::move (v); return r; }
        static EvaluationResult fromError (juce::String text)   { EvaluationResult r; r.error = std::move (text); return r; }

        const juce::var* getResult() const      { return value ? &*value : nullptr; }
        const juce::String* getError() const    { return error ? &*error : nullptr; }

    private:
        std::optional<juce::var> value;
        std::optional<juce::String> error;
    };

    using EvaluationCallback = std::function<void (EvaluationResult)>;

    //==============================================================================
    explicit WebBrowserComponent (const Options& options);
    ~WebBrowserComponent() override;

    /** Loads a page; remembered and loaded again after a helper restart. */
    void goToURL (const juce::String& url);

    /** The address under which the resource provider's files appear. */
    static juce::String getResourceProviderRoot();

    /** Runs a script in the current page. The callback, if any, gets its result
        on the message thread; without a page it gets an error at once.
    */
    void evaluateJavascript (const juce::String& script, EvaluationCallback callback = nullptr);

    /** Handles one message that the page's bridge posted (the JSON text of
        { eventId, payload }). The helper connection calls this; it is public
        so that the bridge can be exercised without a page.
    */
    void handleMessageFromPage (const juce::String& json);

    /** Sees every script handed to evaluateJavascript (also when no page runs). */
    std::function<void (const juce::String& script)> onScriptEvaluated;

    /** The helper's process id, 0 when none runs. */
    int getHelperProcessId() const;

    /** True once the current page has finished loading. */
    bool isPageLoaded() const noexcept     { return pageLoaded; }

    /** The user's own data folder: $XDG_DATA_HOME when it is an absolute path,
        else ~/.local/share.
    */
    static juce::File getUserDataHome();

    /** The folder WebKit gets for its data: the given one (by default
        pegelwerk/webview in the user's data folder), created if missing (with
        any missing folder above it) and made readable by its owner only; or,
        when that one is a symbolic link, not a folder, or another user's, a
        fresh private folder in the system temporary folder.
    */
    static juce::File prepareUserDataFolder (juce::File folder);

    /** The web view helper of the program whose executable is given: pegelwerk-webhelper
        beside it when that file exists (a build tree), otherwise ../lib/pegelwerk/pegelwerk-webhelper
        from its folder (an installed program: /usr/bin/pegelwerk finds /usr/lib/pegelwerk/).
    */
    static juce::File findHelperExecutable (const juce::File& programExecutable);

    /** The bridge script injected into every page before its own scripts run. */
    juce::String makeBridgeScript() const;

    /** @internal */
    void resized() override;
    /** @internal */
    void paint (juce::Graphics&) override;
    /** @internal */
    void visibilityChanged() override;
    /** @internal */
    void parentHierarchyChanged() override;

private:
    void updateHelper();
    void startHelper();
    void stopHelper();
    void helperDied();
    void restartHelperAt (std::chrono::steady_clock::time_point due);
    void giveUpHelper (const juce::String& reason);
    void handleFrame (const std::string& frame);
    void serveResource (uint32_t id, const juce::String& path);
    void emitToPage (const juce::String& eventId, const juce::var& payload);
    void invokeNativeFunction (const juce::var& payload);
    void failCall (const juce::var& resultId, const std::shared_ptr<std::atomic<bool>>& answered, const juce::String& error);

    Options options;
    std::map<juce::String, NativeFunction> functions;

    std::unique_ptr<juce::XEmbedComponent> embed;
    std::unique_ptr<WebHelperConnection> connection;
    juce::String currentUrl;
    bool pageLoaded = false;
    HelperRestartPolicy restartPolicy;
    bool restartPending = false;
    bool helperGivenUp = false;
    juce::uint32 pageGeneration = 1;
    juce::uint32 nextEvaluationId = 1;
    std::map<juce::uint32, EvaluationCallback> pendingEvaluations;

    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebBrowserComponent)
};

} // namespace sysctl
