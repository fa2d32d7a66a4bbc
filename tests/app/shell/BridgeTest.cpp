/*
  ==============================================================================

   BridgeTest.cpp
   The native end of the page bridge without a page: values written for the
   page, native-function dispatch and replies, and the helper's framing.

  ==============================================================================
*/

#include "ShellTestSupport.h"
#include "app/webhelper/HelperProtocol.h"
#include "app/webview/JavascriptLiteral.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace sysctl;

TEST (JavascriptLiteral, KeepsUndefinedApartFromNull)
{
    // The var made from it in the table holds a counted reference, so no delete is needed.
    auto* inner = new juce::DynamicObject();
    inner->setProperty ("missing", juce::var::undefined());
    inner->setProperty ("none", juce::var());
    inner->setProperty ("list", juce::Array<juce::var> { juce::var::undefined(), 1, "x" });

    struct Case { juce::var value; juce::String literal; };
    const std::vector<Case> cases = {
        { juce::var::undefined(), "undefined" },
        { juce::var(), "null" },
        { true, "true" },
        { 42, "42" },
        { (juce::int64) 1733840130123, "1733840130123" },
        { 0.25, "0.25" },
        { std::numeric_limits<double>::quiet_NaN(), "null" },
        { std::numeric_limits<double>::infinity(), "null" },
        { "say \"hi\"\n\\", R"("say \"hi\"\n\\")" },
        { juce::var (inner), R"({"missing":undefined,"none":null,"list":[undefined,1,"x"]})" },
        // Control characters as standard escapes (JUCE's own "\a" would reach the page as the letter a).
        { pwtest::controlCharacters(), pwtest::controlCharactersAsJson() },
        { juce::Array<juce::var> { "\\a\\" + pwtest::controlCharacters() },
          "[\"\\\\a\\\\" + pwtest::controlCharactersAsJson().substring (1) + "]" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (toJavascriptLiteral (c.value), c.literal);
}

//==============================================================================
namespace
{

class BridgeTest : public ::testing::Test
{
protected:
    // Native integration is always switched on here. Every script the component would run in the
    // page is recorded in scripts instead.
    void make (WebBrowserComponent::Options options)
    {
        browser = std::make_unique<WebBrowserComponent> (options.withNativeIntegrationEnabled (true));
        browser->onScriptEvaluated = [this] (const juce::String& s) { scripts.add (s); };
    }

    void invoke (const juce::String& name, int id, const juce::String& params = "[]")
    {
        // Builds the message that the page's bridge sends for a call. params is inserted as raw
        // text, so it must be JSON, and the id comes back as promiseId.
        browser->handleMessageFromPage (R"({"eventId":"__juce__invoke","payload":{"name":")" + name
                                        + R"(","params":)" + params + R"(,"resultId":)" + juce::String (id) + "}}");
    }

    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<WebBrowserComponent> browser;
    juce::StringArray scripts;
};

} // namespace

TEST_F (BridgeTest, CallsReachTheirFunctionWithTheirArgumentsAndAreAnsweredOnce)
{
    juce::Array<juce::var> received;
    WebBrowserComponent::NativeFunctionCompletion kept;

    make (WebBrowserComponent::Options()
              .withNativeFunction ("echo", [&] (const juce::Array<juce::var>& args, auto done)
              {
                  received = args;
                  done (args);
                  // Only the first answer becomes a reply script, so exactly one script is
                  // expected.
                  done ("second answer is ignored");
              })
              .withNativeFunction ("later", [&] (const juce::Array<juce::var>&, auto done) { kept = std::move (done); }));

    invoke ("echo", 3, R"([1, "two", null, {"k": [true]}])");
    ASSERT_EQ (received.size(), 4);
    // A JSON null among the arguments arrives as a void var.
    EXPECT_TRUE (received[2].isVoid());
    EXPECT_EQ (scripts, juce::StringArray ({
        R"(window.__JUCE__.backend.emitByBackend("__juce__complete", {"promiseId":3,"result":[1,"two",null,{"k":[true]}]});)" }));

    // Answered from another thread: delivered later on the message thread.
    scripts.clear();
    invoke ("later", 4);
    // The completion runs on another thread, so no script appears until the message loop delivers
    // it.
    std::thread ([&] { kept (juce::var::undefined()); }).join();
    EXPECT_TRUE (scripts.isEmpty());
    ASSERT_TRUE (pwtest::pumpUntil ([this] { return ! scripts.isEmpty(); }));
    // An undefined result is written as the JavaScript literal undefined, not null.
    EXPECT_EQ (scripts[0], R"(window.__JUCE__.backend.emitByBackend("__juce__complete", {"promiseId":4,"result":undefined});)");
}

TEST_F (BridgeTest, UnknownFunctionsAndOtherMessagesAreHandledSafely)
{
    make (WebBrowserComponent::Options());

    invoke ("nothing", 9);
    // An unknown name is answered with an error that names it, under the call's own id.
    EXPECT_EQ (scripts, juce::StringArray ({
        R"(window.__JUCE__.backend.emitByBackend("__juce__complete", {"promiseId":9,"error":"No such native function: nothing"});)" }));

    scripts.clear();
    // An empty text, text that is not JSON, an array, an object with another eventId, and an
    // invoke with no payload.
    for (const auto* message : { "", "not json", "[1,2]", R"({"eventId":"other","payload":{}})",
                                 R"({"eventId":"__juce__invoke"})" })
        browser->handleMessageFromPage (message);

    // Only the last one is a call (of a function without a name): it is refused, nothing else happens.
    EXPECT_EQ (scripts.size(), 1);
}

TEST_F (BridgeTest, AFunctionThatThrowsFailsItsCallOnly)
{
    make (WebBrowserComponent::Options()
              .withNativeFunction ("throws", [] (const juce::Array<juce::var>&, auto) { throw std::runtime_error ("bad"); })
              .withNativeFunction ("answersThenThrows", [] (const juce::Array<juce::var>&, auto done)
              {
                  done (1);
                  throw std::runtime_error ("late");
              }));

    // Both exceptions must be logged, each with its function's name and message.
    pwtest::CapturingLogger log;
    invoke ("throws", 1);
    invoke ("answersThenThrows", 2);

    // The function that throws before answering gets an error reply. The one that has already
    // answered keeps its answer 1, and its later exception is only logged.
    EXPECT_EQ (scripts, juce::StringArray ({
        R"(window.__JUCE__.backend.emitByBackend("__juce__complete", {"promiseId":1,"error":"Native function failed: throws"});)",
        R"(window.__JUCE__.backend.emitByBackend("__juce__complete", {"promiseId":2,"result":1});)" }));
    EXPECT_EQ (log.lines, juce::StringArray ({ "ERROR: native function throws failed: bad",
                                               "ERROR: native function answersThenThrows failed: late" }));
}

TEST_F (BridgeTest, WithoutNativeIntegrationThePageCannotCall)
{
    int calls = 0;
    // make is not used here, so native integration stays off and the function is never reached.
    browser = std::make_unique<WebBrowserComponent> (WebBrowserComponent::Options()
        .withNativeFunction ("f", [&] (const juce::Array<juce::var>&, auto done) { ++calls; done ({}); }));

    invoke ("f", 1);
    EXPECT_EQ (calls, 0);
}

TEST_F (BridgeTest, InitialisationDataArrivesAsListsPerName)
{
    // Each name collects its values in a list in the order given, so the repeated "pair" gives [1,
    // null]. The function names are listed under their own key.
    make (WebBrowserComponent::Options()
              .withInitialisationData ("version", "1.1.1")
              .withInitialisationData ("pair", 1)
              .withInitialisationData ("pair", juce::var())
              .withNativeFunction ("a", [] (const juce::Array<juce::var>&, auto) {}));

    EXPECT_TRUE (browser->makeBridgeScript().contains (
        R"(initialisationData: {"version":["1.1.1"],"pair":[1,null],"__juce__functions":["a"]})"));
}

TEST_F (BridgeTest, EvaluationWithoutAPageReportsAnError)
{
    make (WebBrowserComponent::Options());

    std::optional<juce::String> error;
    // No page is loaded, so the callback runs at once with an error, before the check below.
    browser->evaluateJavascript ("1 + 1", [&] (WebBrowserComponent::EvaluationResult r)
    {
        if (auto* e = r.getError())
            error = *e;
    });

    EXPECT_TRUE (error.has_value());
    // With no page there is no helper process, so the id is 0.
    EXPECT_EQ (browser->getHelperProcessId(), 0);
}

//==============================================================================
TEST (HelperProtocol, FramesSurviveAnySplitOfTheStream)
{
    namespace proto = helperprotocol;

    // The large text field spans many chunks at every chunk size except the last.
    const std::string big (300000, 'x');
    std::string stream = proto::FrameWriter (proto::evaluate).u32 (7).text ("1 + 1").finish()
                       + proto::FrameWriter (proto::resourceReply).u32 (2).u32 (200).text ("text/plain").text (big).finish()
                       + proto::FrameWriter (proto::focus).finish();

    // The same stream is fed in single bytes, in 3-byte pieces, in 4096-byte pieces and whole, and
    // every way must give the same three frames.
    for (size_t chunk : { (size_t) 1, (size_t) 3, (size_t) 4096, stream.size() })
    {
        proto::FrameAssembler assembler;
        std::vector<std::string> frames;

        for (size_t pos = 0; pos < stream.size(); pos += chunk)
        {
            const auto n = std::min (chunk, stream.size() - pos);
            assembler.append (stream.data() + pos, n);
            // Every complete frame is taken out after each append, so a frame that ends in the
            // middle of a chunk is handed out at once.
            while (auto frame = assembler.next())
                frames.push_back (*frame);
        }

        ASSERT_EQ (frames.size(), 3u) << chunk;
        EXPECT_FALSE (assembler.corrupt);

        // The first byte of a frame is its type, and the fields follow it.
        proto::FieldReader first (std::string_view (frames[0]).substr (1));
        uint32_t id = 0;
        std::string script;
        EXPECT_EQ (frames[0][0], proto::evaluate);
        EXPECT_TRUE (first.u32 (id) && first.text (script));
        EXPECT_EQ (id, 7u);
        EXPECT_EQ (script, "1 + 1");

        proto::FieldReader second (std::string_view (frames[1]).substr (1));
        uint32_t status = 0;
        std::string mime, bytes, beyond;
        EXPECT_TRUE (second.u32 (id) && second.u32 (status) && second.text (mime) && second.text (bytes));
        EXPECT_EQ (bytes, big);
        EXPECT_FALSE (second.text (beyond)); // reading past the end fails instead of overrunning
        // The focus frame consists of its type byte only.
        EXPECT_EQ (frames[2], std::string (1, proto::focus));
    }
}

TEST (HelperProtocol, ImpossibleLengthMarksTheStreamCorrupt)
{
    namespace proto = helperprotocol;

    // A length of zero and the largest 32-bit length are both refused: no frame is returned, and
    // the stream is marked corrupt.
    for (const std::string& bad : { std::string ("\0\0\0\0", 4), std::string ("\xff\xff\xff\xff", 4) })
    {
        proto::FrameAssembler assembler;
        assembler.append (bad.data(), bad.size());
        EXPECT_FALSE (assembler.next().has_value());
        EXPECT_TRUE (assembler.corrupt);
    }

    // A short text field cannot be read beyond the frame.
    const std::string truncated = std::string ("\x10\0\0\0", 4);
    proto::FieldReader reader (truncated);
    std::string text;
    EXPECT_FALSE (reader.text (text));
}

//==============================================================================
/** The permission bits of a file or folder (of a link itself, not of what it leads to). */
static unsigned mode (const juce::File& f)
{
    // Zero-initialised, so the function returns 0 when lstat fails. lstat reports on a link
    // itself, and 07777 keeps the permission, setuid, setgid and sticky bits.
    struct stat info {};
    lstat (f.getFullPathName().toRawUTF8(), &info);
    return info.st_mode & 07777;
}

TEST (WebViewDataFolder, IsPrivateAndNeverSomeoneElses)
{
    pwtest::TempDir dir;

    // Missing: created with 0700.
    const auto fresh = dir.file ("fresh");
    EXPECT_EQ (WebBrowserComponent::prepareUserDataFolder (fresh), fresh);
    EXPECT_EQ (mode (fresh), 0700u);

    // Existing but open to others: closed.
    const auto open = dir.file ("open");
    open.createDirectory();
    // chmod is not limited by the umask, so the folder really is open to everyone before the call.
    chmod (open.getFullPathName().toRawUTF8(), 0777);
    EXPECT_EQ (WebBrowserComponent::prepareUserDataFolder (open), open);
    EXPECT_EQ (mode (open), 0700u);

    // A symbolic link (someone may have planted it) or a file: not used; a new private folder instead.
    const auto target = dir.file ("target");
    target.createDirectory();
    const auto link = dir.file ("link");
    ASSERT_EQ (symlink (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    const auto file = dir.file ("file");
    file.replaceWithText ("x");

    for (const auto& unusable : juce::Array<juce::File> { link, file })
    {
        // A link or a plain file is never used. A new folder with mode 0700 is made directly in
        // the temporary folder instead and is removed after each case.
        const auto chosen = WebBrowserComponent::prepareUserDataFolder (unusable);
        EXPECT_NE (chosen, unusable);
        EXPECT_TRUE (chosen.isDirectory());
        EXPECT_EQ (mode (chosen), 0700u);
        EXPECT_EQ (chosen.getParentDirectory(), juce::File::getSpecialLocation (juce::File::tempDirectory));
        chosen.deleteRecursively();
    }
}

// By default WebKit's data goes into the user's own data folder, never into a folder of a fixed
// name in the world-writable temporary folder; folders made on the way are private as well.
TEST (WebViewDataFolder, LivesInTheUsersDataFolder)
{
    // HOME points to a fresh temporary folder for this test, so every folder below it is made by
    // the call under test.
    pwtest::ScopedHome home;

    {
        const pwtest::ScopedEnvironmentVariable unset ("XDG_DATA_HOME", std::nullopt);
        // An empty File asks for the default location.
        const auto folder = WebBrowserComponent::prepareUserDataFolder ({});
        EXPECT_EQ (folder, home.path().getChildFile (".local/share/pegelwerk/webview"));
        EXPECT_TRUE (folder.isDirectory());

        // Every folder created on the way, not only the last one, gets mode 0700.
        for (const auto* made : { ".local", ".local/share", ".local/share/pegelwerk", ".local/share/pegelwerk/webview" })
            EXPECT_EQ (mode (home.path().getChildFile (made)), 0700u) << made;
    }

    // $XDG_DATA_HOME when it is an absolute path; a relative one is ignored, as the XDG rules say.
    const auto dataHome = home.path().getChildFile ("data");
    ASSERT_TRUE (dataHome.createDirectory().wasOk());
    // A folder that already exists, with mode 0755, to show that its mode is kept.
    chmod (dataHome.getFullPathName().toRawUTF8(), 0755);

    {
        const pwtest::ScopedEnvironmentVariable set ("XDG_DATA_HOME", dataHome.getFullPathName());
        EXPECT_EQ (WebBrowserComponent::getUserDataHome(), dataHome);
        const auto folder = WebBrowserComponent::prepareUserDataFolder ({});
        EXPECT_EQ (folder, dataHome.getChildFile ("pegelwerk/webview"));
        EXPECT_EQ (mode (folder), 0700u);
        EXPECT_EQ (mode (dataHome), 0755u); // a folder that was there already is left as it was
    }

    {
        const pwtest::ScopedEnvironmentVariable relative ("XDG_DATA_HOME", juce::String ("relative/data"));
        // A relative XDG_DATA_HOME falls back to .local/share in the home folder.
        EXPECT_EQ (WebBrowserComponent::getUserDataHome(), home.path().getChildFile (".local/share"));
    }
}

//==============================================================================
TEST (HelperRestartPolicy, WaitsLongerAfterEachFailedStartAndGivesUpAfterThree)
{
    // s = started, l = its page loaded, e = ended (followed by the wait it gives, -1 for "no more starts").
    struct Case { const char* name; const char* events; std::vector<int> waits; };
    // A start that ends before its page has loaded doubles the wait, from 500 to 1000, and a third
    // such end gives up. An end after a load always waits 250 and starts the count anew, as the
    // third case shows.
    const std::vector<Case> cases = {
        { "dies at once every time",         "se se se",          { 500, 1000, -1 } },
        { "killed after its page loaded",    "sle sle sle sle",   { 250, 250, 250, 250 } },
        { "a load in between starts afresh", "se se sle se se se", { 500, 1000, 250, 500, 1000, -1 } },
    };

    for (const auto& c : cases)
    {
        HelperRestartPolicy policy;
        std::vector<int> waits;

        for (const char* e = c.events; *e != 0; ++e)
        {
            if (*e == 's') policy.helperStarted();
            if (*e == 'l') policy.pageHasLoaded();
            // An empty optional means no further start, and it is recorded as -1.
            if (*e == 'e') waits.push_back (policy.helperEnded().value_or (-1));
        }

        EXPECT_EQ (waits, c.waits) << c.name;
    }
}

TEST (WebBrowserComponent, FindsItsHelperBesideTheProgramOrWhereItIsInstalled)
{
    pwtest::TempDir dir;
    const auto installed = dir.file ("usr/bin/pegelwerk");
    const auto underLib = dir.file ("usr/lib/pegelwerk/pegelwerk-webhelper");
    const auto beside = dir.file ("usr/bin/pegelwerk-webhelper");
    // Only the program exists, so the helper's path below lib is returned even though no file is
    // there yet.
    ASSERT_TRUE (installed.create());

    // Installed: bin/ has none, lib/pegelwerk/ holds it (and is named even before it exists).
    EXPECT_EQ (WebBrowserComponent::findHelperExecutable (installed), underLib);
    ASSERT_TRUE (underLib.create());
    EXPECT_EQ (WebBrowserComponent::findHelperExecutable (installed), underLib);

    // A build tree: the helper beside the program comes first.
    ASSERT_TRUE (beside.create());
    // A helper beside the program is chosen before the one below lib, even though both exist.
    EXPECT_EQ (WebBrowserComponent::findHelperExecutable (installed), beside);
}
