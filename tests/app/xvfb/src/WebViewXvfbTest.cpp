/*
  ==============================================================================

   WebViewXvfbTest.cpp
   The web view with its real helper process, on a virtual display (this
   program is started by run-under-xvfb.sh): a test page served by a resource
   provider, native-function round trips, scripts evaluated from the native
   side, a large resource, a helper that is killed and comes back, and the
   program's own main window showing its page.

  ==============================================================================
*/

#include "app/PegelwerkApplication.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

using namespace sysctl;

namespace
{

using Result = WebBrowserComponent::EvaluationResult;

/** Makes JUCE treat this test program like the application (X threads and X error handlers
    as the program has them: without them Xlib ends the process on any protocol error).
*/
const bool actsAsApplication = []
{
    // Runs once during static initialisation, so the factory is set before any test creates
    // ScopedJuceInitialiser_GUI and opens the display; the factory itself only ever returns null.
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    return true;
}();

// 5 MiB, which is 5,242,880 bytes; LargeMessagesInBothDirections compares the length the page
// reads back against this same constant.
constexpr int bigResourceSize = 5 * 1024 * 1024;

std::vector<std::byte> toBytes (const juce::String& text)
{
    // getNumBytesAsUTF8 leaves out the terminating null, so the resource carries exactly the
    // encoded text with no trailing zero byte.
    std::vector<std::byte> bytes ((size_t) text.getNumBytesAsUTF8());
    std::memcpy (bytes.data(), text.toRawUTF8(), bytes.size());
    return bytes;
}

std::vector<std::byte> bigResource()
{
    // Each byte is (i * 7) % 251; for example, index 40 gives 280 % 251 = 29. The page's fetch
    // check recomputes the same formula, so a dropped or reordered chunk shows up as a mismatch.
    std::vector<std::byte> bytes ((size_t) bigResourceSize);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (std::byte) ((i * 7) % 251);
    return bytes;
}

/** Child processes of a process (read from /proc). */
std::vector<int> childrenOf (int pid)
{
    std::vector<int> children;
    // A non-recursive scan of /proc; directories whose stat file is empty give no fields and are
    // skipped.
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        // The process name in stat is in parentheses and may contain spaces or ')', so the fields
        // are taken after the last ')'. Field 0 is the state and field 1 the parent pid: "123 (Web
        // Content) S 77 ..." gives fields[1] = 77.
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        const auto afterName = stat.fromLastOccurrenceOf (")", false, false).trim();
        const auto fields = juce::StringArray::fromTokens (afterName, " ", "");
        if (fields.size() > 2 && fields[1].getIntValue() == pid)
            children.push_back (entry.getFile().getFileName().getIntValue());
    }
    return children;
}

bool processExists (int pid)
{
    // A zombie still "exists" for kill(); look at its state instead.
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    // An empty read means the /proc entry is gone (the process has been reaped) or could not be
    // read, and either case counts as not existing.
    if (stat.isEmpty())
        return false;
    // Only state Z counts as ended; any other state letter counts as alive.
    return ! stat.fromLastOccurrenceOf (")", false, false).trim().startsWith ("Z");
}

/** Evaluates a script and waits for its result. */
Result evaluate (WebBrowserComponent& view, const juce::String& script)
{
    // The callback writes into this local, so the message loop has to be pumped until it fires;
    // after 30 s a "timed out" error result is returned instead.
    std::optional<Result> result;
    view.evaluateJavascript (script, [&] (Result r) { result = std::move (r); });
    pwtest::pumpUntil ([&] { return result.has_value(); }, 30000);
    return result.has_value() ? *result : Result::fromError ("timed out");
}

/** Runs a script that sets window.__out (through a Promise) and waits for that value. */
juce::var awaitPageValue (WebBrowserComponent& view, const juce::String& script, int timeoutMs = 20000)
{
    // __out is cleared first so that a value left by an earlier call is not taken as this script's
    // result.
    evaluate (view, "window.__out = undefined; " + script);

    juce::var value;
    pwtest::pumpUntil ([&]
    {
        // The value comes back as JSON text and is parsed here, so nested objects arrive as one
        // string; while __out is still undefined the result is not a string and polling goes on.
        // If the timeout passes, a void var is returned.
        auto r = evaluate (view, "window.__out === undefined ? undefined : JSON.stringify (window.__out)");
        if (auto* v = r.getResult(); v != nullptr && v->isString())
        {
            value = juce::JSON::fromString (v->toString());
            return true;
        }
        // Waits briefly between polls so that evaluations are not sent back to back.
        juce::Thread::sleep (20);
        return false;
    }, timeoutMs);

    return value;
}

/** A window on the desktop whose only content is the component. */
struct TestWindow : juce::DocumentWindow
{
    explicit TestWindow (juce::Component* content)
        : juce::DocumentWindow ("bridge test", juce::Colours::grey, 0, true)
    {
        setUsingNativeTitleBar (true);
        // The window does not own the view; the fixture deletes it after the window has gone. The
        // second argument makes the window follow size changes of the content.
        setContentNonOwned (content, true);
        centreWithSize (800, 600);
        setVisible (true);
    }
};

class WebViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // If PW_SOURCE_DIR is unset or the file is missing, the string is empty and the assertion
        // below stops the test before any view is made.
        const auto bridgeClient = juce::File (juce::SystemStats::getEnvironmentVariable ("PW_SOURCE_DIR", {}))
                                      .getChildFile ("ui/src/bridge.js").loadFileAsString();
        ASSERT_TRUE (bridgeClient.isNotEmpty());

        // The page loads /bridge.js through the resource provider; the tests' calls to
        // pegelwerkBridge depend on that script.
        const juce::String page = R"(<!doctype html><html><head><title>bridge test</title>
<script src="/bridge.js"></script></head><body><p id="text">ready</p></body></html>)";

        auto options = WebBrowserComponent::Options()
            .withKeepPageLoadedWhenBrowserIsHidden()
            .withWebKitHelperOptions (WebBrowserComponent::Options::WebKitHelperOptions()
                                          .withUserDataFolder (dataFolder.path().getChildFile ("webkit")))
            .withNativeIntegrationEnabled (true)
            .withInitialisationData ("version", "1.1.1")
            .withResourceProvider ([page, bridgeClient] (const juce::String& path) -> std::optional<WebBrowserComponent::Resource>
            {
                // Paths must match exactly. Any other path gets nullopt, which
                // MissingFilesAreNotServed expects to end in a fetch that is not ok.
                if (path == "/")          return WebBrowserComponent::Resource { toBytes (page), "text/html" };
                if (path == "/bridge.js") return WebBrowserComponent::Resource { toBytes (bridgeClient), "text/javascript" };
                if (path == "/big.bin")   return WebBrowserComponent::Resource { bigResource(), "application/octet-stream" };
                return std::nullopt;
            })
            .withNativeFunction ("echo", [] (const juce::Array<juce::var>& args, auto done) { done (args); })
            .withNativeFunction ("giveUndefined", [] (const juce::Array<juce::var>&, auto done) { done (juce::var::undefined()); })
            .withNativeFunction ("giveNull", [] (const juce::Array<juce::var>&, auto done) { done (juce::var()); })
            .withNativeFunction ("later", [] (const juce::Array<juce::var>&, auto done)
            {
                // Answers from a detached thread after 50 ms, so the test covers done being called
                // off the message thread and after the native function has already returned; done
                // is captured by copy.
                std::thread ([done] { juce::Thread::sleep (50); done ("from a thread"); }).detach();
            });

        // A raw pointer, because the window holds the view without owning it; TearDown deletes it.
        view = new WebBrowserComponent (options);
        view->setSize (800, 600);
        window = std::make_unique<TestWindow> (view);
        view->goToURL (WebBrowserComponent::getResourceProviderRoot());

        // A failed ASSERT here ends the test, but TearDown still runs and must cope with the view
        // that was made.
        ASSERT_TRUE (pwtest::pumpUntil ([this] { return view->isPageLoaded(); }, 30000)) << "the page did not load";
    }

    void TearDown() override
    {
        // The helper pid and its children are read before anything is destroyed, since afterwards
        // there is no view left to ask.
        const auto helper = view != nullptr ? view->getHelperProcessId() : 0;
        // Only direct children of the helper are collected.
        const auto webProcesses = helper != 0 ? childrenOf (helper) : std::vector<int>();

        // The window goes first because it refers to the view without owning it; deleting the view
        // first would leave the window with dangling content.
        window.reset();
        delete view;

        // The helper and WebKit's processes end with the view.
        if (helper != 0)
        {
            // The helper is checked at once, so destroying the view must already have ended and
            // reaped it; WebKit's processes get up to 30 s each.
            EXPECT_FALSE (processExists (helper));
            for (auto pid : webProcesses)
                EXPECT_TRUE (pwtest::pumpUntil ([pid] { return ! processExists (pid); }, 30000)) << pid;
        }
    }

    // Members are destroyed in reverse order, so dataFolder outlives the web view's user data and
    // gui shuts down only after TearDown has removed every component.
    pwtest::TempDir dataFolder;
    juce::ScopedJuceInitialiser_GUI gui;
    WebBrowserComponent* view = nullptr;
    std::unique_ptr<TestWindow> window;
};

} // namespace

//==============================================================================
TEST_F (WebViewTest, ScriptsEvaluatedFromTheNativeSideGiveTheirValues)
{
    EXPECT_EQ (evaluate (*view, "document.title").getResult()->toString(), "bridge test");
    EXPECT_EQ ((int) *evaluate (*view, "1 + 2").getResult(), 3);
    EXPECT_TRUE (evaluate (*view, "undefined").getResult()->isUndefined());
    // JavaScript null arrives as a void var, while undefined stays distinct as undefined.
    EXPECT_TRUE (evaluate (*view, "null").getResult()->isVoid());
    // Passing true to toString puts everything on one line with spaces after separators, as the
    // expected text shows.
    EXPECT_EQ (juce::JSON::toString (*evaluate (*view, "({ a: [1, 'x', null] })").getResult(), true),
               R"({"a": [1, "x", null]})");

    const auto failed = evaluate (*view, "throw new Error ('boom')");
    ASSERT_NE (failed.getError(), nullptr);
    EXPECT_TRUE (failed.getError()->contains ("boom"));

    // A script without a result callback runs as well.
    view->evaluateJavascript ("document.getElementById ('text').textContent = 'changed';");
    EXPECT_EQ (evaluate (*view, "document.getElementById ('text').textContent").getResult()->toString(), "changed");
}

TEST_F (WebViewTest, NativeFunctionsAnswerThePageThroughPromises)
{
    // Both fulfilment and rejection set __out. kind separates undefined, null and typeof, and
    // value becomes 0 for undefined because JSON.stringify drops undefined properties.
    auto call = [this] (const juce::String& expression)
    {
        return awaitPageValue (*view, expression + ".then (function (v) { window.__out = { kind: v === undefined ? 'undefined' : "
                                                   "v === null ? 'null' : typeof v, value: v === undefined ? 0 : v }; },"
                                                   " function (e) { window.__out = { kind: 'error', value: e.message }; });");
    };

    const auto echo = call ("pegelwerkBridge.getNativeFunction ('echo') (1, 'two \\u00e4\"\\\\', null, { k: [true] })");
    EXPECT_EQ (juce::JSON::toString (echo, true),
               R"({"kind": "object", "value": [1, "two \u00e4\"\\", null, {"k": [true]}]})");

    // Every control character goes to the native side and comes back unchanged.
    const auto controls = awaitPageValue (*view, R"(var sent = ''; for (var c = 1; c < 32; ++c) sent += String.fromCharCode (c);
        pegelwerkBridge.getNativeFunction ('echo') (sent, { key: sent }).then (function (v) {
            window.__out = { same: v[0] === sent && v[1].key === sent, codes: Array.from (v[0]).map (function (ch) { return ch.charCodeAt (0); }) }; });)");
    EXPECT_TRUE ((bool) controls["same"]) << juce::JSON::toString (controls["codes"], true);

    EXPECT_EQ (call ("pegelwerkBridge.getNativeFunction ('giveUndefined') ()")["kind"].toString(), "undefined");
    EXPECT_EQ (call ("pegelwerkBridge.getNativeFunction ('giveNull') ()")["kind"].toString(), "null");
    EXPECT_EQ (call ("pegelwerkBridge.getNativeFunction ('later') ()")["value"].toString(), "from a thread");

    // An unknown name rejects the promise, and its message is checked word for word.
    const auto missing = call ("pegelwerkBridge.getNativeFunction ('nope') ()");
    EXPECT_EQ (missing["kind"].toString(), "error");
    EXPECT_EQ (missing["value"].toString(), "No such native function: nope");

    // Initialisation data: each datum as a list, plus the names of the functions.
    EXPECT_EQ (juce::JSON::toString (*evaluate (*view, "pegelwerkBridge.getInitialisationData ('version')").getResult(), true),
               R"(["1.1.1"])");
    EXPECT_TRUE ((bool) *evaluate (*view, "pegelwerkBridge.hasNativeFunction ('later')").getResult());
}

TEST_F (WebViewTest, LargeMessagesInBothDirections)
{
    // 5 MB from the resource provider to the page.
    const auto fetched = awaitPageValue (*view, R"(fetch ('/big.bin').then (function (r) { return r.arrayBuffer(); })
        .then (function (b) { var a = new Uint8Array (b), ok = true;
            for (var i = 0; i < a.length; ++i) if (a[i] !== (i * 7) % 251) { ok = false; break; }
            window.__out = { length: a.length, ok: ok }; });)");

    EXPECT_EQ ((int) fetched["length"], bigResourceSize);
    EXPECT_TRUE ((bool) fetched["ok"]);

    // 2 MB text from the page to a native function and back.
    const auto echoed = awaitPageValue (*view, R"(var big = 'x'.repeat (2 * 1024 * 1024);
        pegelwerkBridge.getNativeFunction ('echo') (big).then (function (v) { window.__out = { same: v[0] === big }; });)");
    EXPECT_TRUE ((bool) echoed["same"]);
}

TEST_F (WebViewTest, MissingFilesAreNotServed)
{
    // Both a non-ok response and a rejected fetch give ok: false, so either outcome passes.
    const auto status = awaitPageValue (*view, "fetch ('/nothing.txt').then (function (r) { window.__out = { ok: r.ok }; },"
                                               " function () { window.__out = { ok: false }; });");
    EXPECT_FALSE ((bool) status["ok"]);
}

TEST_F (WebViewTest, AKilledHelperIsStartedAgainAndThePageReloaded)
{
    // The marker is set on the old page so the test can tell afterwards whether the page was
    // loaded again.
    evaluate (*view, "window.marker = 42;");
    const auto first = view->getHelperProcessId();
    ASSERT_GT (first, 0);

    // SIGKILL cannot be caught, so the helper gets no chance to react, and the view has to notice
    // the loss by itself.
    kill (first, SIGKILL);

    ASSERT_TRUE (pwtest::pumpUntil ([&]
    {
        // Waits for a nonzero pid that differs from the killed one and for a loaded page.
        return view->getHelperProcessId() != 0 && view->getHelperProcessId() != first && view->isPageLoaded();
    }, 30000));

    EXPECT_TRUE (evaluate (*view, "window.marker").getResult()->isUndefined()); // a fresh page
    EXPECT_EQ (evaluate (*view, "document.title").getResult()->toString(), "bridge test");
    // The killed helper must have been reaped, not left as a zombie.
    EXPECT_FALSE (processExists (first));
}

//==============================================================================
TEST (ProgramWindow, ShowsThePageFromTheArchiveWithItsRevision)
{
    juce::ScopedJuceInitialiser_GUI gui;
    // The main window is built directly with an empty name; no application object is running.
    auto window = std::make_unique<PegelwerkApplication::MainWindow> ("");

    auto* component = dynamic_cast<MainComponent*> (window->getContentComponent());
    ASSERT_NE (component, nullptr);
    // The test-access helper reaches the web view that MainComponent keeps to itself.
    auto& view = MainComponentTestAccess::webView (*component);

    EXPECT_EQ (window->getName(), "");
    EXPECT_EQ (component->getWidth(), 1200);
    EXPECT_EQ (component->getHeight(), 675);
    EXPECT_FALSE (window->isResizable());
    EXPECT_TRUE (window->isUsingNativeTitleBar());

    // Only Ctrl+Q quits (the program test presses it); other keys are left to others.
    using juce::ModifierKeys;
    // Plain q, Ctrl+Shift+Q, Alt+Q and Ctrl+W must all be refused.
    for (const auto& key : { juce::KeyPress ('q', 0, 'q'), juce::KeyPress ('q', ModifierKeys::ctrlModifier | ModifierKeys::shiftModifier, 0),
                             juce::KeyPress ('q', ModifierKeys::altModifier, 0), juce::KeyPress ('w', ModifierKeys::ctrlModifier, 0) })
        EXPECT_FALSE (window->keyPressed (key)) << key.getTextDescription();

    ASSERT_TRUE (pwtest::pumpUntil ([&] { return view.isPageLoaded(); }, 30000));
    // Polled, because the revision text may not be set yet at the moment the load finishes.
    ASSERT_TRUE (pwtest::pumpUntil ([&]
    {
        auto r = evaluate (view, "document.getElementById ('revision').textContent");
        return r.getResult() != nullptr && r.getResult()->toString() == "Rev. 1.1.1";
    }, 30000));

    // The page's own bridge client reaches a native function of the program.
    const auto formats = awaitPageValue (view, "pegelwerkBridge.getNativeFunction ('getSupportedFormats') ()"
                                               ".then (function (v) { window.__out = { formats: v }; });");
    EXPECT_EQ (juce::JSON::toString (formats["formats"], true), R"([".aiff", ".aif", ".mp3", ".wav", ".flac"])");

    // Style sheet and script both came from the archive.
    EXPECT_EQ (evaluate (view, "getComputedStyle (document.body).backgroundColor").getResult()->toString(),
               "rgb(235, 235, 235)");

    // The pid is read before the window is reset; destroying the window must end the helper at
    // once.
    const auto helper = view.getHelperProcessId();
    window.reset();
    EXPECT_FALSE (processExists (helper));
}
