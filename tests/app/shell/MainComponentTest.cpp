/*
  ==============================================================================

   MainComponentTest.cpp
   The main component without a window (so no page runs): the scripts it sends
   to the page, the replies of its native functions, the session log and the
   order of its destruction.

  ==============================================================================
*/

#include "ShellTestSupport.h"
#include "app/SessionLog.h"
#include "tests/support/MainComponentFixture.h"

#include <gtest/gtest.h>

using namespace sysctl;

namespace
{

// Each test drives the component held in `component` and reads the scripts its web view evaluates
// from `scripts`; both are fixture members that outlive a `component.reset()`, so destruction-time
// scripts can still be checked.
class MainComponentTest : public pwtest::MainComponentFixture
{
protected:
    /** Calls a native function the way the page does; returns the reply script. */
    juce::String callNative (const juce::String& name, const juce::String& paramsJson = "[]")
    {
        // Clearing first makes `scripts[0]` the reply to this call rather than a script left over
        // from an earlier step.
        scripts.clear();
        // Imitates the page's invoke event: the function name, its parameters as a JSON array, and
        // resultId 7, which the reply must echo as promiseId 7 (see completion). For example,
        // `callNative ("cancelProcessing")` sends
        // `{"eventId":"__juce__invoke","payload":{"name":"cancelProcessing","params":[],"resultId":7}}`.
        webView().handleMessageFromPage (R"({"eventId":"__juce__invoke","payload":{"name":")" + name
                                         + R"(","params":)" + paramsJson + R"(,"resultId":7}})");
        // The reply arrives through the message loop, so the loop has to run. On timeout the
        // result is an empty string, so the caller's comparison fails instead of indexing an empty
        // array.
        pwtest::pumpUntil ([this] { return ! scripts.isEmpty(); }, 2000);
        return scripts.isEmpty() ? juce::String() : scripts[0];
    }
};

// The script that resolves the page's promise 7 with the given JSON literal. It pairs with the
// resultId 7 sent by callNative.
juce::String completion (const juce::String& resultLiteral)
{
    return R"(window.__JUCE__.backend.emitByBackend("__juce__complete", {"promiseId":7,"result":)" + resultLiteral + "});";
}

// Builds an object var from name/value pairs, keeping the given order, which the expected JSON
// strings below depend on. The var's reference count owns the DynamicObject.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        o->setProperty (name, value);
    return juce::var (o);
}

} // namespace

//==============================================================================
TEST_F (MainComponentTest, PageFunctionScripts)
{
    struct Case { const char* function; juce::var value; juce::String script; };
    const std::vector<Case> cases = {
        { "onDragExit", juce::var(), "window.onDragExit && window.onDragExit(null);" },
        { "f", 1.5, "window.f && window.f(1.5);" },
        { "f", "it's \"quoted\" \\ and\nbroken", R"(window.f && window.f("it's \"quoted\" \\ and\nbroken");)" },
        { "f", juce::String (juce::CharPointer_UTF8 ("B\xc3\xa4r \xe2\x82\xac")), R"(window.f && window.f("B\u00e4r \u20ac");)" },
        { "f", pwtest::controlCharacters(), "window.f && window.f(" + pwtest::controlCharactersAsJson() + ");" },
        { "onFileDrop", object ({ { "isValid", true }, { "path", "/a" }, { "files", juce::Array<juce::var>() } }),
               "window.onFileDrop && window.onFileDrop({\r\n  \"isValid\": true,\r\n  \"path\": \"/a\",\r\n  \"files\": []\r\n});" },
        { "onTracksDiscovered", object ({ { "files", juce::Array<juce::var> { object ({ { "filename", "a.wav" } }) } } }),
               "window.onTracksDiscovered && window.onTracksDiscovered({\r\n  \"files\": [\r\n    {\r\n      \"filename\": \"a.wav\"\r\n    }\r\n  ]\r\n});" },
    };

    // Objects go in JUCE's multi-line JSON form (lines end in CR LF): still one JavaScript expression.
    for (const auto& c : cases)
    {
        // Cleared per case so that `scripts[0]` belongs to this case.
        scripts.clear();
        component->callPageFunction (c.function, c.value);
        // callPageFunction delivers its script through the message loop, so the loop must run
        // before checking.
        ASSERT_TRUE (pwtest::pumpUntil ([this] { return ! scripts.isEmpty(); }));
        EXPECT_EQ (scripts[0], c.script);

        // The text reaches the page function unchanged: the argument parses back to the value.
        const auto argument = scripts[0].fromFirstOccurrenceOf ("(", false, false).dropLastCharacters (2);
        // Both sides go through JSON::toString so the check is on the value, not the text. For the
        // case `1.5`, the script `window.f && window.f(1.5);` yields the argument `1.5`:
        // everything after the first "(", minus the final ");".
        EXPECT_EQ (juce::JSON::toString (juce::JSON::fromString (argument)), juce::JSON::toString (c.value));
    }
}

TEST_F (MainComponentTest, PageCallTakesOneMoreTurnThanAScript)
{
    // The page call is issued first, yet it is expected last. Its script needs one more
    // message-loop turn than a plain runJavaScript script.
    component->callPageFunction ("first", 1);
    component->runJavaScript ("second();");
    component->runJavaScript ("third();");

    ASSERT_TRUE (pwtest::pumpUntil ([this] { return scripts.size() == 3; }));
    EXPECT_EQ (scripts, juce::StringArray ({ "second();", "third();", "window.first && window.first(1);" }));
}

TEST_F (MainComponentTest, ScriptsFromAnotherThreadArriveInOrderOnTheMessageThread)
{
    std::vector<bool> onMessageThread;
    // Replaces the fixture's handler so that each evaluated script also records whether it ran on
    // the message thread.
    webView().onScriptEvaluated = [&] (const juce::String& s)
    {
        scripts.add (s);
        onMessageThread.push_back (juce::MessageManager::getInstance()->isThisTheMessageThread());
    };

    // All 50 calls come from a thread other than the message thread. Joining before pumping means
    // every call is queued before any is evaluated.
    std::thread worker ([this]
    {
        for (int i = 0; i < 50; ++i)
            component->runJavaScript ("window.updateProgress(" + juce::String (i) + ", 50);");
    });
    worker.join();

    ASSERT_TRUE (pwtest::pumpUntil ([this] { return scripts.size() == 50; }));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ (scripts[i], "window.updateProgress(" + juce::String (i) + ", 50);");
    EXPECT_EQ (std::count (onMessageThread.begin(), onMessageThread.end(), true), 50);
    // Removes the handler before its captured locals go out of scope, so a later evaluation cannot
    // touch them.
    webView().onScriptEvaluated = nullptr;
}

TEST_F (MainComponentTest, AfterDestructionScriptsAreDroppedButCompletionsDelivered)
{
    juce::var reply;
    int replies = 0;

    // A script, a page call and a completion are queued, and the component is destroyed before the
    // loop runs any of them.
    component->runJavaScript ("lost();");
    component->callPageFunction ("lostToo", 1);
    component->completeNativeCall ([&] (juce::var v) { reply = v; ++replies; }, true, {}, {});
    component.reset();

    pwtest::pumpFor (200);
    // Only the script the destructor sends itself reaches the view. Both scripts queued before
    // destruction are dropped.
    EXPECT_EQ (scripts, juce::StringArray ({ "window.captureAppClosedEvent();" }));
    // The completion callback still runs exactly once after destruction, with a success-only
    // reply.
    EXPECT_EQ (replies, 1);
    EXPECT_EQ (juce::JSON::toString (reply, true), R"({"success": true})");
}

TEST_F (MainComponentTest, CompletionObjects)
{
    struct Case { bool success; juce::var data; juce::String error; juce::String expected; };
    // Success drops the error text, and failure always carries an error, even an empty one.
    // Non-object data adds nothing. An object's properties are merged into the reply and can
    // overwrite success and error, as the last case shows.
    const std::vector<Case> cases = {
        { true,  juce::var(), "",              R"({"success": true})" },
        { true,  juce::var(), "ignored",       R"({"success": true})" },
        { false, juce::var(), "Missing file path", R"({"success": false, "error": "Missing file path"})" },
        { false, juce::var(), "",              R"({"success": false, "error": ""})" },
        { true,  "text",      "",              R"({"success": true})" },
        { true,  juce::Array<juce::var> { 1, 2 }, "", R"({"success": true})" },
        { true,  object ({ { "path", "/music" } }), "", R"({"success": true, "path": "/music"})" },
        { true,  object ({ { "success", false }, { "error", "from data" }, { "n", 3 } }), "",
                 R"({"success": false, "error": "from data", "n": 3})" },
    };

    for (const auto& c : cases)
    {
        juce::var reply;
        bool onMessageThread = false;
        // The callback records the reply and the thread it ran on.
        component->completeNativeCall ([&] (juce::var v)
        {
            reply = v;
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        }, c.success, c.data, c.error);

        // completeNativeCall posts the callback instead of calling it, so nothing has arrived yet.
        EXPECT_TRUE (reply.isVoid()); // posted, not called at once
        ASSERT_TRUE (pwtest::pumpUntil ([&] { return ! reply.isVoid(); }));
        // allOnOneLine is true, giving the single-line form with ", " between properties.
        EXPECT_EQ (juce::JSON::toString (reply, true), c.expected);
        EXPECT_TRUE (onMessageThread);
    }
}

TEST_F (MainComponentTest, DarkModeChangeSendsTheThemeScript)
{
    // Calls the private listener through the test access, as a change of the system theme would.
    MainComponentTestAccess::darkModeSettingChanged (*component);
    ASSERT_TRUE (pwtest::pumpUntil ([this] { return ! scripts.isEmpty(); }));

    // The expected theme follows the desktop's current setting, so the test holds in light and
    // dark mode.
    const auto theme = juce::Desktop::getInstance().isDarkModeActive() ? "dark" : "light";
    EXPECT_EQ (scripts[0], "window.onOSThemeChanged && window.onOSThemeChanged('" + juce::String (theme) + "');");
}

//==============================================================================
TEST_F (MainComponentTest, BridgeScriptCarriesVersionAndTheNativeFunctionsInOrder)
{
    // The order matters: getNativeFunctionNames must return exactly this list, and the bridge
    // script lists the names in the same order.
    const juce::StringArray expected { "startProcessing", "analyzeTracksOnly", "cancelProcessing",
        "browseForInputPath", "browseForOutputPath", "browseForBackupPath", "openFeedbackLink", "openPrivacyLink",
        "openDownloadLink", "setAnalyticsConsent", "getAnalyticsConsent", "incrementAnalyticsOpenCount",
        "openLogFile", "revealInFileBrowser", "getSettingsValue", "setUISettings", "getAllSettings",
        "notifyDragEnter", "notifyDragLeave", "getOSTheme", "getAudioFilesInDirectory", "getSupportedFormats" };

    EXPECT_EQ (MainComponent::getNativeFunctionNames(), expected);

    const auto script = webView().makeBridgeScript();
    juce::String functions;
    // Joins the quoted names with commas between them, giving
    // `"startProcessing","analyzeTracksOnly",…` to match the array inside the script.
    for (const auto& name : expected)
        functions << (functions.isEmpty() ? "" : ",") << "\"" << name << "\"";

    // The initialisation data must appear in exactly this serialised form. The whole script is
    // printed on failure.
    EXPECT_TRUE (script.contains (R"(initialisationData: {"version":["1.1.1"],"__juce__functions":[)" + functions + "]}"))
        << script;
}

TEST_F (MainComponentTest, NativeFunctionRepliesWhileTheirServicesAreMissing)
{
    // The scan, settings and desktop functions are tested in tests/app/scan, settings and system.
    struct Case { const char* name; const char* params; juce::String reply; };
    // Each job call gets an empty first argument and replies at once that the input directory is
    // empty. cancelProcessing reports that no job is running, and the drag notifications return
    // true.
    const std::vector<Case> cases = {
        { "startProcessing",     R"(["", "", "", -12, true, true, []])", "\"Processing finished: Input directory is empty.\"" },
        { "analyzeTracksOnly",   R"(["", "", "", -12, true, true, []])", "\"Analysis finished: Input directory is empty.\"" },
        { "cancelProcessing",    "[]",          "\"No processing is currently active.\"" },
        { "notifyDragEnter",     "[]",          "true" },
        { "notifyDragLeave",     "[]",          "true" },
        { "getSupportedFormats", "[]",          R"([".aiff",".aif",".mp3",".wav",".flac"])" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (callNative (c.name, c.params), completion (c.reply)) << c.name << " " << c.params;

    // getOSTheme replies with a JSON string, hence the quotes inside the literal.
    const auto theme = juce::Desktop::getInstance().isDarkModeActive() ? "\"dark\"" : "\"light\"";
    EXPECT_EQ (callNative ("getOSTheme"), completion (theme));
}

//==============================================================================
TEST_F (MainComponentTest, SessionLogIsTheCurrentLoggerWhileTheComponentLives)
{
    // The logger belongs to the component, so it must exist as soon as the component is built.
    auto* logger = MainComponentTestAccess::logger (*component);
    ASSERT_NE (logger, nullptr);
    // While the component lives, LogRouter sends log lines to this logger.
    EXPECT_EQ (LogRouter::getDestination(), logger);

    const auto file = logger->getLogFile();
    EXPECT_EQ (file.getParentDirectory(), getSessionLogFolder());
    EXPECT_TRUE (isSessionLogName (file.getFileName()));

    // Written through juce::Logger, so it must reach the session log file through LogRouter.
    juce::Logger::writeToLog ("a line from the test");
    component.reset();
    // Destruction clears the destination, so later log lines go nowhere instead of to a destroyed
    // logger.
    EXPECT_EQ (LogRouter::getDestination(), nullptr);

    const auto text = file.loadFileAsString();
    const auto lines = juce::StringArray::fromLines (text);
    // A banner of 58 asterisks is followed by the launch line and the start line.
    const auto banner = lines.indexOf (juce::String::repeatedString ("*", 58));
    ASSERT_GE (banner, 0);
    EXPECT_EQ (lines[banner + 1], "pegelwerk launched & initialised");
    EXPECT_TRUE (lines[banner + 2].startsWith ("Log started: "));
    EXPECT_TRUE (text.contains ("a line from the test"));
}

TEST_F (MainComponentTest, DestructorLetsNoThreadOutliveTheLogger)
{
    // A job that needs longer than the 5 s grace to stop, and logs as it ends.
    struct SlowToStop : ProcessingThread
    {
        // Built with three empty arguments; only run() matters here.
        SlowToStop() : ProcessingThread ({}, {}, {}) {}

        void run() override
        {
            // Polls every 5 ms until asked to stop. It then sleeps 5.6 s, past the grace period,
            // and logs one more line.
            while (! threadShouldExit())
                sleep (5);

            sleep (5600);
            juce::Logger::writeToLog ("job ended late");
        }
    };

    // The file is taken before reset, because the logger goes away with the component.
    const auto file = MainComponentTestAccess::logger (*component)->getLogFile();
    auto& slot = MainComponentTestAccess::processingThread (*component);
    // Puts the slow job into the component's own thread slot, so the destructor has to deal with
    // it.
    slot = std::make_unique<SlowToStop>();
    slot->startThread();

    // Destruction must wait for the late job, logging a warning, before the logger goes.
    component.reset();

    // The closing script is evaluated during destruction itself, with no pumping.
    EXPECT_EQ (scripts[scripts.size() - 1], "window.captureAppClosedEvent();");
    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.contains ("WARNING: waiting for Processing Thread to end"));
    // The job's last line reached the file, so the logger was still alive when the thread ended.
    EXPECT_TRUE (text.contains ("job ended late")); // written while the logger was still there
}
