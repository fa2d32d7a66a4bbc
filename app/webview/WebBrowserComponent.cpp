/*
  ==============================================================================

   WebBrowserComponent.cpp

  ==============================================================================
*/

#include "app/webview/WebBrowserComponent.h"

#include "app/webhelper/HelperProtocol.h"
#include "app/webview/JavascriptLiteral.h"
#include "app/webview/WebHelperConnection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace sysctl
{

namespace proto = helperprotocol;

// The helper is looked for under this name first beside the program and then in a lib folder next
// to the program's folder; see findHelperExecutable.
static constexpr const char* helperExecutableName = "pegelwerk-webhelper";

//==============================================================================
WebBrowserComponent::Options::WebKitHelperOptions
WebBrowserComponent::Options::WebKitHelperOptions::withBackgroundColour (juce::Colour colour) const
{
    // Each with… method changes a copy and returns it, leaving the object it is called on
    // untouched, so options can be built by chaining calls on a const value.
    auto copy = *this;
    copy.backgroundColour = colour;
    return copy;
}

WebBrowserComponent::Options::WebKitHelperOptions
WebBrowserComponent::Options::WebKitHelperOptions::withUserDataFolder (const juce::File& folder) const
{
    auto copy = *this;
    copy.userDataFolder = folder;
    return copy;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withBackend (Backend b) const
{
    auto copy = *this;
    copy.backend = b;
    return copy;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withKeepPageLoadedWhenBrowserIsHidden() const
{
    auto copy = *this;
    copy.keepPageLoaded = true;
    return copy;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withWebKitHelperOptions (const WebKitHelperOptions& o) const
{
    auto copy = *this;
    copy.helperOptions = o;
    return copy;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withResourceProvider (ResourceProvider provider,
                                                                                 std::optional<juce::String> origin) const
{
    auto copy = *this;
    copy.resourceProvider = std::move (provider);
    copy.allowedOrigin = std::move (origin);
    return copy;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withNativeIntegrationEnabled (bool enabled) const
{
    auto copy = *this;
    copy.nativeIntegration = enabled;
    return copy;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withUserScript (juce::StringRef script) const
{
    auto copy = *this;
    copy.userScript = script;
    return copy;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withInitialisationData (juce::StringRef name,
                                                                                   const juce::var& value) const
{
    auto copy = *this;
    // Values are appended, not replaced: the same name given twice keeps both values, and
    // makeBridgeScript gathers them in order into one array under that name.
    copy.initialisationData.emplace_back (juce::String (name), value);
    return copy;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withNativeFunction (const juce::Identifier& name,
                                                                               NativeFunction function) const
{
    auto copy = *this;
    // Appended in order; the constructor copies these into a map by name, so for a name given
    // twice the later function is the one called.
    copy.nativeFunctions.emplace_back (name, std::move (function));
    return copy;
}

//==============================================================================
juce::File WebBrowserComponent::getUserDataHome()
{
    const auto dataHome = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});

    // Only an absolute XDG_DATA_HOME is used; an unset, empty or relative value falls back to
    // ~/.local/share.
    if (juce::File::isAbsolutePath (dataHome))
        return juce::File (dataHome);

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share");
}

juce::File WebBrowserComponent::prepareUserDataFolder (juce::File folder)
{
    // lstat, not stat, so a symbolic link at the path is not followed and counts as unusable; the
    // path must be a real directory owned by the current user.
    const auto usable = [] (const juce::File& f)
    {
        struct stat info {};
        if (lstat (f.getFullPathName().toRawUTF8(), &info) != 0)
            return false;

        return S_ISDIR (info.st_mode) && info.st_uid == getuid();
    };

    if (folder == juce::File())
        folder = getUserDataHome().getChildFile ("pegelwerk/webview");

    // Missing folders on the way are made private too, as a fresh data home should be.
    juce::Array<juce::File> missing;
    // Walks up from the folder until an existing ancestor or the root (whose parent is itself),
    // inserting at the front so the list runs outermost first. Example: for /a/b/c with only /a
    // present, missing is [/a/b, /a/b/c], so each parent is made before its child.
    for (auto f = folder; ! f.exists() && f != f.getParentDirectory(); f = f.getParentDirectory())
        missing.insert (0, f);

    // mkdir results are not checked here; a folder that could not be made fails the usable test
    // below.
    for (const auto& f : missing)
        mkdir (f.getFullPathName().toRawUTF8(), 0700);

    if (usable (folder))
    {
        // An existing folder that passes the test is narrowed to owner-only access as well.
        chmod (folder.getFullPathName().toRawUTF8(), 0700);
        return folder;
    }

    // Fallback when the folder is unusable: a fresh private folder in the temporary directory.
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is kept in a
    // writable std::string.
    auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getChildFile ("pegelwerk-webview-XXXXXX").getFullPathName().toStdString();

    if (mkdtemp (pattern.data()) != nullptr)
        return juce::File (juce::String (pattern));

    // If even mkdtemp fails, the unusable folder is returned as it is.
    return folder;
}

juce::File WebBrowserComponent::findHelperExecutable (const juce::File& programExecutable)
{
    // A helper beside the program wins. Otherwise the path is built without checking it exists,
    // e.g. /usr/bin/prog gives /usr/lib/pegelwerk/pegelwerk-webhelper; startHelper reports when it
    // is absent.
    const auto beside = programExecutable.getSiblingFile (helperExecutableName);

    if (beside.existsAsFile())
        return beside;

    return programExecutable.getParentDirectory().getSiblingFile ("lib").getChildFile ("pegelwerk")
                                                                        .getChildFile (helperExecutableName);
}

//==============================================================================
WebBrowserComponent::WebBrowserComponent (const Options& o)
    : options (o)
{
    // Native functions are kept by name as a string, the key that invokeNativeFunction looks up
    // from the page's payload.
    for (const auto& [name, function] : options.getNativeFunctions())
        functions[name.toString()] = function;

    // Opaque because paint fills the whole bounds with the background colour.
    setOpaque (true);
}

WebBrowserComponent::~WebBrowserComponent()
{
    *alive = false;
    // alive is cleared first, so queued restart timers and native-function completions holding the
    // token do nothing; stopHelper then fails every evaluation still waiting.
    stopHelper();
}

juce::String WebBrowserComponent::getResourceProviderRoot()
{
    return "juce://juce.backend/";
}

void WebBrowserComponent::goToURL (const juce::String& url)
{
    // The address is kept so that a helper started or restarted later navigates to it; without a
    // connection nothing is sent now.
    currentUrl = url;
    pageLoaded = false;

    if (connection != nullptr)
        connection->send (proto::FrameWriter (proto::navigate).text (url.toStdString()).finish());
}

void WebBrowserComponent::evaluateJavascript (const juce::String& script, EvaluationCallback callback)
{
    // The observer sees every script, including those that fail at once for lack of a page.
    if (onScriptEvaluated != nullptr)
        onScriptEvaluated (script);

    if (connection == nullptr)
    {
        if (callback != nullptr)
            callback (EvaluationResult::fromError ("No page is loaded"));
        return;
    }

    // Id 0 means no reply is wanted. Ids wrap round skipping 0: after 0xFFFFFFFF is handed out the
    // counter would become 0 and is set to 1.
    juce::uint32 id = 0;

    if (callback != nullptr)
    {
        id = nextEvaluationId++;
        if (nextEvaluationId == 0)
            nextEvaluationId = 1;

        pendingEvaluations[id] = std::move (callback);
    }

    connection->send (proto::FrameWriter (proto::evaluate).u32 (id).text (script.toStdString()).finish());
}

int WebBrowserComponent::getHelperProcessId() const
{
    // 0 while no helper is running.
    return connection != nullptr ? (int) connection->getProcessId() : 0;
}

juce::String WebBrowserComponent::makeBridgeScript() const
{
    // Builds the initialisation data: each name maps to an array of all its values, e.g. two
    // withInitialisationData("a", 1) calls give {"a":[1,1]}, plus __juce__functions listing the
    // native function names. The var made at the end takes ownership of the object.
    auto* data = new juce::DynamicObject();

    for (const auto& [name, value] : options.getInitialisationData())
    {
        if (! data->hasProperty (name))
            data->setProperty (name, juce::Array<juce::var>());

        data->getProperty (name).getArray()->add (value);
    }

    juce::Array<juce::var> names;
    for (const auto& entry : options.getNativeFunctions())
        names.add (entry.first.toString());

    data->setProperty ("__juce__functions", names);

    // The script installs window.__JUCE__ only once per page, posts messages to the helper as JSON
    // text through the __pegelwerk__ handler, and copies a listener set before calling it so a
    // listener may remove itself. %DATA% is written as a JavaScript literal so undefined values
    // stay undefined.
    return juce::String (R"JS((function () {
  "use strict";
  if (window.__JUCE__ !== undefined) return;
  var listeners = new Map();
  var post = function (message) {
    window.webkit.messageHandlers.__pegelwerk__.postMessage (JSON.stringify (message));
  };
  window.__JUCE__ = {
    initialisationData: %DATA%,
    backend: Object.freeze ({
      addEventListener: function (eventId, fn) {
        if (! listeners.has (eventId)) listeners.set (eventId, new Set());
        listeners.get (eventId).add (fn);
        return [eventId, fn];
      },
      removeEventListener: function (token) {
        var set = listeners.get (token[0]);
        if (set) set.delete (token[1]);
      },
      emitEvent: function (eventId, payload) { post ({ eventId: eventId, payload: payload }); },
      emitByBackend: function (eventId, payload) {
        var set = listeners.get (eventId);
        if (set) Array.from (set).forEach (function (fn) { fn (payload); });
      }
    })
  };
})();
)JS").replace ("%DATA%", toJavascriptLiteral (juce::var (data)));
}

//==============================================================================
void WebBrowserComponent::paint (juce::Graphics& g)
{
    // Shown until the helper's embedded window covers the component.
    g.fillAll (options.getWebKitHelperOptions().getBackgroundColour());
}

void WebBrowserComponent::resized()
{
    if (embed != nullptr)
        embed->setBounds (getLocalBounds());
}

// Both changes can put the component on or off screen, so each re-checks whether a helper should
// run.
void WebBrowserComponent::visibilityChanged()        { updateHelper(); }
void WebBrowserComponent::parentHierarchyChanged()   { updateHelper(); }

void WebBrowserComponent::updateHelper()
{
    // A peer is required because the embedded window needs a host window to sit in.
    const bool onScreen = isShowing() && getPeer() != nullptr;

    // No start once the helper has been given up, or while a timed restart is pending; the restart
    // timer calls back here when due. A hidden component keeps its helper when the options ask to
    // keep the page loaded.
    if (onScreen && connection == nullptr && ! helperGivenUp && ! restartPending)
        startHelper();
    else if (! onScreen && connection != nullptr && ! options.getKeepPageLoadedWhenBrowserIsHidden())
        stopHelper();
}

void WebBrowserComponent::startHelper()
{
    const auto executable = findHelperExecutable (juce::File::getSpecialLocation (juce::File::currentExecutableFile));

    // A missing executable gives up at once; the restart policy is not consulted.
    if (! executable.existsAsFile())
    {
        giveUpHelper ("ERROR: web view helper not found: " + executable.getFullPathName());
        return;
    }

    // Sized before it is shown: X refuses a window of zero width or height.
    embed = std::make_unique<juce::XEmbedComponent> (true, false);
    embed->setBounds (getLocalBounds());
    addAndMakeVisible (*embed);

    const auto hostWindow = embed->getHostWindowID();
    const auto dataFolder = prepareUserDataFolder (options.getWebKitHelperOptions().getUserDataFolder());

    connection = std::make_unique<WebHelperConnection>();
    connection->onFrame = [this] (const std::string& frame) { handleFrame (frame); };
    connection->onHelperDied = [this] { helperDied(); };

    // A start that fails undoes the embed and connection and gives up without any retry.
    if (! connection->start (executable, hostWindow, dataFolder))
    {
        connection.reset();
        removeChildComponent (embed.get());
        embed.reset();
        giveUpHelper ("ERROR: the web view helper " + executable.getFullPathName() + " could not be started");
        return;
    }

    // From here a helper that ends before loadFinished counts as a failed start.
    restartPolicy.helperStarted();

    juce::String script;
    // The bridge script is placed ahead of the user script in the single configure frame.
    if (options.getNativeIntegrationEnabled())
        script << makeBridgeScript() << "\n";
    script << options.getUserScript();

    // Configuration is sent before any navigation, so the helper has the scripts and colour before
    // loading the page.
    connection->send (proto::FrameWriter (proto::configure)
                          .text (script.toStdString())
                          .u32 (options.getWebKitHelperOptions().getBackgroundColour().getARGB())
                          .finish());

    if (currentUrl.isNotEmpty())
        connection->send (proto::FrameWriter (proto::navigate).text (currentUrl.toStdString()).finish());
}

void WebBrowserComponent::stopHelper()
{
    // Drops the helper and its embedded window; the page generation bump below makes
    // native-function completions captured for the old page be dropped.
    connection.reset();

    if (embed != nullptr)
    {
        removeChildComponent (embed.get());
        embed.reset();
    }

    pageLoaded = false;
    ++pageGeneration; // replies meant for the old page must not reach a new one

    // The map is moved out before callbacks run, so a callback that evaluates again (failing at
    // once, as the connection is gone) cannot change the map being walked.
    auto callbacks = std::move (pendingEvaluations);
    pendingEvaluations.clear();

    for (auto& [id, callback] : callbacks)
        if (callback != nullptr)
            callback (EvaluationResult::fromError ("The page was closed"));
}

void WebBrowserComponent::helperDied()
{
    stopHelper();

    // Traced from a fresh policy: deaths before any load give waits of 500 ms, then 1000 ms, then
    // no restart; a death after a load gives 250 ms, as the count was reset.
    const auto delay = restartPolicy.helperEnded();

    if (! delay.has_value())
    {
        giveUpHelper ("ERROR: the web view helper ended before its page had loaded "
                      + juce::String (HelperRestartPolicy::maxFailedStartsInARow)
                      + " times in a row; it is not started again, and the window stays empty");
        return;
    }

    juce::Logger::writeToLog ("WARNING: the web view helper has ended; starting it again in "
                              + juce::String (*delay) + " ms");
    // Keeps updateHelper from starting a helper before the wait is over.
    restartPending = true;
    restartHelperAt (std::chrono::steady_clock::now() + std::chrono::milliseconds (*delay));
}

void WebBrowserComponent::restartHelperAt (std::chrono::steady_clock::time_point due)
{
    // JUCE's timer thread counts a new timer's interval from its own last wake-up, so a
    // callback can come a little before its time: such a call waits again for the rest.
    const auto left = std::chrono::ceil<std::chrono::milliseconds> (due - std::chrono::steady_clock::now());

    juce::Timer::callAfterDelay ((int) std::max<std::chrono::milliseconds::rep> (1, left.count()),
                                 [token = alive, this, due]
    {
        // The token outlives the component, so this check guards every use of this after
        // destruction.
        if (! *token)
            return;

        if (std::chrono::steady_clock::now() < due)
        {
            restartHelperAt (due);
            return;
        }

        // updateHelper starts a helper only if the component is still on screen; otherwise the
        // start waits for the next visibility or hierarchy change.
        restartPending = false;
        updateHelper();
    });
}

void WebBrowserComponent::giveUpHelper (const juce::String& reason)
{
    // Nothing on screen says why the window stays empty: tell whoever started the program too.
    helperGivenUp = true;
    juce::Logger::writeToLog (reason);
    std::cerr << reason << std::endl;
}

//==============================================================================
void WebBrowserComponent::handleFrame (const std::string& frame)
{
    // The first byte is the frame type and the rest are its fields; fields that fail to read leave
    // the frame ignored.
    proto::FieldReader fields (std::string_view (frame).substr (1));

    switch (frame[0])
    {
        case proto::resourceRequest:
        {
            uint32_t id = 0;
            std::string path;
            if (fields.u32 (id) && fields.text (path))
                serveResource (id, juce::String::fromUTF8 (path.data(), (int) path.size()));
            break;
        }

        case proto::pageMessage:
        {
            std::string text;
            if (fields.text (text))
                handleMessageFromPage (juce::String::fromUTF8 (text.data(), (int) text.size()));
            break;
        }

        case proto::evaluationResult:
        {
            uint32_t id = 0, kind = 0;
            std::string text;
            if (! fields.u32 (id) || ! fields.u32 (kind) || ! fields.text (text))
                break;

            // Replies for id 0, for an id already answered, or for evaluations failed by
            // stopHelper find nothing and are dropped.
            auto it = pendingEvaluations.find (id);
            if (it == pendingEvaluations.end())
                break;

            // Taken out of the map before it runs, so the callback may start new evaluations
            // freely.
            auto callback = std::move (it->second);
            pendingEvaluations.erase (it);
            const auto content = juce::String::fromUTF8 (text.data(), (int) text.size());

            // The helper's kind field says whether the text is JSON, stands for undefined, or is
            // an error message.
            if (kind == proto::resultJson)
                callback (EvaluationResult::fromValue (juce::JSON::fromString (content)));
            else if (kind == proto::resultUndefined)
                callback (EvaluationResult::fromValue (juce::var::undefined()));
            else
                callback (EvaluationResult::fromError (content));
            break;
        }

        case proto::loadFinished:
            // A loaded page resets the failed-start count, then the embedded window is raised and
            // focused and the helper is told to focus its view.
            pageLoaded = true;
            restartPolicy.pageHasLoaded();

            if (embed != nullptr)
            {
                embed->toFront (true);
                embed->grabKeyboardFocus();
            }

            if (connection != nullptr)
                connection->send (proto::FrameWriter (proto::focus).finish());
            break;

        case proto::keyPressed:
        {
            uint32_t character = 0, keyCode = 0, modifiers = 0;
            // Keys with no character (character 0) are not passed on.
            if (! fields.u32 (character) || ! fields.u32 (keyCode) || ! fields.u32 (modifiers) || character == 0)
                break;

            int flags = 0;
            if ((modifiers & proto::shiftModifier) != 0) flags |= juce::ModifierKeys::shiftModifier;
            if ((modifiers & proto::ctrlModifier) != 0)  flags |= juce::ModifierKeys::ctrlModifier;
            if ((modifiers & proto::altModifier) != 0)   flags |= juce::ModifierKeys::altModifier;

            // Keys typed into the page never reach our window: hand shortcuts on as if they had.
            if (auto* peer = getPeer())
                peer->handleKeyPress (juce::KeyPress ((int) character, juce::ModifierKeys (flags), 0));
            break;
        }

        default:
            break;
    }
}

void WebBrowserComponent::serveResource (uint32_t id, const juce::String& path)
{
    // The provider is asked even when the connection is gone; the answer is then dropped.
    std::optional<Resource> resource;

    if (const auto& provider = options.getResourceProvider())
        resource = provider (path);

    if (connection == nullptr)
        return;

    if (! resource.has_value())
    {
        // No provider, or no resource for the path, answers 404 with empty type and body.
        connection->send (proto::FrameWriter (proto::resourceReply).u32 (id).u32 (404).text ("").text ("").finish());
        return;
    }

    // The resource bytes are sent as they are, viewed as chars without any text conversion.
    const std::string_view bytes (reinterpret_cast<const char*> (resource->data.data()), resource->data.size());
    connection->send (proto::FrameWriter (proto::resourceReply)
                          .u32 (id).u32 (200)
                          .text (resource->mimeType.toStdString())
                          .text (bytes)
                          .finish());
}

void WebBrowserComponent::handleMessageFromPage (const juce::String& json)
{
    const auto message = juce::JSON::parse (json);

    // With native integration off, page messages are ignored; of the rest only __juce__invoke
    // events are handled.
    if (! message.isObject() || ! options.getNativeIntegrationEnabled())
        return;

    if (message["eventId"].toString() == "__juce__invoke")
        invokeNativeFunction (message["payload"]);
}

void WebBrowserComponent::invokeNativeFunction (const juce::var& payload)
{
    const auto name = payload["name"].toString();
    // The page's resultId is passed back unchanged as promiseId so the page can match the reply.
    const auto resultId = payload["resultId"];

    juce::Array<juce::var> arguments;
    // A missing or non-array params field calls the function with no arguments.
    if (auto* params = payload["params"].getArray())
        arguments = *params;

    auto it = functions.find (name);

    // Shared by the completion and failCall, so whichever answers first is the only answer the
    // page gets.
    auto answered = std::make_shared<std::atomic<bool>> (false);

    if (it == functions.end())
    {
        failCall (resultId, answered, "No such native function: " + name);
        return;
    }

    // The completion may be called from any thread. It delivers on the message thread, and only if
    // the component still exists and no stopHelper has run since the call.
    NativeFunctionCompletion completion = [token = alive, this, generation = pageGeneration, resultId, answered] (juce::var result)
    {
        if (answered->exchange (true))
            return; // every call is answered once

        auto deliver = [token, this, generation, resultId, result]
        {
            if (! *token || generation != pageGeneration)
                return;

            auto* reply = new juce::DynamicObject();
            reply->setProperty ("promiseId", resultId);
            reply->setProperty ("result", result);
            emitToPage ("__juce__complete", juce::var (reply));
        };

        // On the message thread the reply is sent at once; otherwise it is queued.
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            deliver();
        else
            juce::MessageManager::callAsync (std::move (deliver));
    };

    // A handler that throws must not take the program down from inside the event loop;
    // the page's call then fails instead of waiting for ever.
    try
    {
        // If the handler has already called the completion before throwing, failCall finds the
        // call answered and sends nothing.
        it->second (arguments, completion);
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("ERROR: native function " + name + " failed: " + juce::String (e.what()));
        failCall (resultId, answered, "Native function failed: " + name);
    }
    catch (...)
    {
        juce::Logger::writeToLog ("ERROR: native function " + name + " failed");
        failCall (resultId, answered, "Native function failed: " + name);
    }
}

void WebBrowserComponent::failCall (const juce::var& resultId, const std::shared_ptr<std::atomic<bool>>& answered,
                                    const juce::String& error)
{
    if (answered->exchange (true))
        return;

    auto* reply = new juce::DynamicObject();
    reply->setProperty ("promiseId", resultId);
    reply->setProperty ("error", error);
    emitToPage ("__juce__complete", juce::var (reply));
}

void WebBrowserComponent::emitToPage (const juce::String& eventId, const juce::var& payload)
{
    // Sent as an evaluation with no callback; with no helper running it is dropped.
    evaluateJavascript ("window.__JUCE__.backend.emitByBackend(" + toJavascriptLiteral (eventId)
                        + ", " + toJavascriptLiteral (payload) + ");");
}

} // namespace sysctl
