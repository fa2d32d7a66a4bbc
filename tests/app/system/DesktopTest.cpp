/*
  ==============================================================================

   DesktopTest.cpp
   The commands that reach the desktop (built as argument lists, started
   without a shell), and the folder dialogs, links, log folder and reveal as
   the page calls them, with nothing opened: the runner and the dialog are
   replaced.

  ==============================================================================
*/

#include "app/system/DesktopLauncher.h"
#include "app/system/FolderDialog.h"
#include "tests/support/NativeCalls.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace sysctl;

namespace
{

/** Records the commands instead of starting them; answers with the given exit codes. */
struct RecordingRunner
{
    // While this object lives, every command DesktopLauncher would start goes to the lambda below
    // instead. The destructor passes nullptr, so the replacement ends with the fixture that
    // installed it.
    RecordingRunner()
    {
        DesktopLauncher::setCommandRunner ([this] (const juce::StringArray& command, bool wait)
        {
            // The runner may be called off the test thread: the reveal test has to pump the
            // message loop until a command shows up. The vectors are therefore only touched under
            // this lock.
            const std::lock_guard<std::mutex> guard (lock);
            commands.push_back (command);
            waited.push_back (wait);
            // The nth recorded command (counting from 1) gets exitCodes[(n - 1) % size], so the
            // list repeats. With { 1, 0 } the third command gets index 2 % 2 = 0, which is 1. With
            // no codes set, every command reports 0.
            return exitCodes.empty() ? 0 : exitCodes[(commands.size() - 1) % exitCodes.size()];
        });
    }

    ~RecordingRunner()  { DesktopLauncher::setCommandRunner (nullptr); }

    // This returns a copy under the lock, so a test can inspect it while the runner is still
    // appending from another thread.
    std::vector<juce::StringArray> taken()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return commands;
    }

    std::mutex lock;
    std::vector<juce::StringArray> commands;
    std::vector<bool> waited;
    std::vector<int> exitCodes;
};

// dbus-send with --print-reply waits for the file manager's answer, up to the 5000 ms timeout. Its
// exit status therefore tells whether ShowItems was actually accepted.
const juce::StringArray showItemsPrefix { "dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                                          "--dest=org.freedesktop.FileManager1", "--type=method_call",
                                          "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems" };

// This builds the exact argument list expected for one item: the fixed prefix, a one-element
// string array with the URI, and the method's second string argument left empty.
juce::StringArray showItems (const juce::String& uri)
{
    auto command = showItemsPrefix;
    command.add ("array:string:" + uri);
    command.add ("string:");
    return command;
}

} // namespace

//==============================================================================
TEST (DesktopCommands, ArgumentListsCarryPathsUnchangedOrEncoded)
{
    struct Case { juce::String path; juce::String uri; };
    // Spaces, commas, shell syntax, quotes, backslashes and a literal "%20" are all
    // percent-encoded in the URI. The "%" itself becomes %25, giving "%2520". Multi-byte UTF-8
    // characters are encoded byte by byte, so ü becomes %C3%BC.
    const std::vector<Case> cases = {
        { "/music/a.wav",                  "file:///music/a.wav" },
        { "/my music/a,b.wav",             "file:///my%20music/a%2Cb.wav" },
        { "/x/$(touch pwned)/`id`;rm -rf", "file:///x/%24%28touch%20pwned%29/%60id%60%3Brm%20-rf" },
        { "/q/\"it's\"\\%20",               "file:///q/%22it%27s%22%5C%2520" },
        { juce::String (juce::CharPointer_UTF8 ("/M\xc3\xbcsik/\xe2\x82\xac.flac")), "file:///M%C3%BCsik/%E2%82%AC.flac" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (DesktopLauncher::makeFileUri (juce::File (c.path)), c.uri) << c.path;
        EXPECT_EQ (DesktopLauncher::makeShowItemsCommand (juce::File (c.path)), showItems (c.uri)) << c.path;
        // The open command passes the path as its own argument, unchanged and unquoted; only the
        // ShowItems form uses the URI.
        EXPECT_EQ (DesktopLauncher::makeOpenCommand (c.path), juce::StringArray ("xdg-open", c.path));
    }
}

TEST (DesktopCommands, ProgramsStartWithoutAShell)
{
    pwtest::TempDir temp;
    // If a shell ran this command, the $(...) and backticks would create "pwned" files. The checks
    // below require that the only entry in the temp folder is this oddly named file.
    const auto odd = temp.file ("$(touch pwned); `touch pwned2`");

    EXPECT_EQ (DesktopLauncher::startProgram ({ "touch", odd.getFullPathName() }, true), 0);
    EXPECT_TRUE (odd.existsAsFile());
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("pwned").exists());
    EXPECT_EQ (temp.path().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);

    // Exit codes are passed through as-is: "false" gives 1. A program that cannot be found, or an
    // empty argument list, gives -1 whether or not the caller waits.
    EXPECT_EQ (DesktopLauncher::startProgram ({ "false" }, true), 1);
    EXPECT_EQ (DesktopLauncher::startProgram ({ "pegelwerk-no-such-program" }, true), -1);
    EXPECT_EQ (DesktopLauncher::startProgram ({ "pegelwerk-no-such-program" }, false), -1);
    EXPECT_EQ (DesktopLauncher::startProgram ({}, false), -1);

    // Not waited for: started, and reaped in the background.
    const auto later = temp.file ("later");
    // When not waiting, 0 only means the program started, so the test pumps until the file it
    // creates appears.
    EXPECT_EQ (DesktopLauncher::startProgram ({ "touch", later.getFullPathName() }, false), 0);
    EXPECT_TRUE (pwtest::pumpUntil ([&] { return later.existsAsFile(); }));
}

TEST (DesktopCommands, RevealFallsBackToOpeningTheFolder)
{
    pwtest::TempDir temp;
    const auto file = temp.file ("a b.wav");
    ASSERT_TRUE (file.replaceWithText ("x"));

    // A zero exit from ShowItems ends the reveal. A nonzero exit, or -1 when nothing started, adds
    // xdg-open as a fallback. For a file the fallback opens its parent folder; for a folder item
    // it opens that folder itself.
    struct Case { juce::File item; int showItemsExit; std::vector<juce::StringArray> expected; };
    const std::vector<Case> cases = {
        { file,        0, { DesktopLauncher::makeShowItemsCommand (file) } },
        { file,        1, { DesktopLauncher::makeShowItemsCommand (file), { "xdg-open", temp.path().getFullPathName() } } },
        { file,       -1, { DesktopLauncher::makeShowItemsCommand (file), { "xdg-open", temp.path().getFullPathName() } } },
        { temp.path(), 1, { DesktopLauncher::makeShowItemsCommand (temp.path()), { "xdg-open", temp.path().getFullPathName() } } },
    };

    for (const auto& c : cases)
    {
        std::vector<juce::StringArray> taken;
        std::vector<bool> waited;
        // Here the runner is handed straight to revealInFileManager rather than installed
        // globally, so each case records its own commands.
        DesktopLauncher::revealInFileManager (c.item, [&] (const juce::StringArray& command, bool wait)
        {
            taken.push_back (command);
            waited.push_back (wait);
            // Only the first command, ShowItems, gets the case's exit code; the fallback always
            // reports success.
            return taken.size() == 1 ? c.showItemsExit : 0;
        });

        EXPECT_EQ (taken, c.expected);
        EXPECT_TRUE (waited.front()); // the ShowItems outcome decides the fallback
    }
}

//==============================================================================
class DesktopCallTest : public ::testing::Test
{
protected:
    // The chooser lambdas capture test locals by reference, so the chooser is cleared before those
    // locals go out of scope.
    void TearDown() override  { FolderDialog::setChooser (nullptr); }

    juce::String sessionLog()
    {
        return MainComponentTestAccess::logger (*page.component)->getLogFile().loadFileAsString();
    }

    // Members are built in declaration order, so the recording runner exists before the page is
    // created. They are destroyed in reverse, so the page is gone before the runner is removed.
    pwtest::TempDir temp;
    pwtest::ScopedHome home; // these tests delete and read their session log: it must be theirs alone
    RecordingRunner runner;
    pwtest::NativeCalls page;
};

TEST_F (DesktopCallTest, LinksOpenTheirTargetsAndAlwaysReplyLaunched)
{
    // Every command fails here, yet each link reply still says it was launched.
    runner.exitCodes = { -1 }; // even when nothing could be started

    struct Case { const char* function; const char* target; };
    const std::vector<Case> cases = {
        { "openFeedbackLink", MainComponent::feedbackLinkTarget },
        { "openPrivacyLink",  MainComponent::privacyLinkTarget },
        { "openDownloadLink", MainComponent::downloadLinkTarget },
    };

    int id = 0;
    for (const auto& c : cases)
    {
        EXPECT_EQ (page.call (c.function, "[]", ++id), "\"Link launched successfully\"");
        EXPECT_EQ (runner.taken().back(), juce::StringArray ("xdg-open", c.target));
    }

    // The feedback target is a mailto: address and still goes to xdg-open like the web links.
    EXPECT_TRUE (juce::String (MainComponent::feedbackLinkTarget).startsWith ("mailto:"));
}

TEST_F (DesktopCallTest, OpenLogFileRecreatesTheLogAndOpensItsFolder)
{
    const auto log = MainComponentTestAccess::logger (*page.component)->getLogFile();
    // Deleting the log first shows that openLogFile creates it again, empty (size 0), before
    // opening its folder.
    log.deleteFile();

    EXPECT_EQ (page.call ("openLogFile", "[]", 1), "\"Log directory opened successfully\"");
    EXPECT_TRUE (log.existsAsFile());
    EXPECT_EQ (log.getSize(), 0);
    EXPECT_EQ (runner.taken().back(), juce::StringArray ("xdg-open", log.getParentDirectory().getFullPathName()));

    // With the runner failing, the reply is a JSON string naming the folder that could not be
    // opened.
    runner.exitCodes = { -1 };
    EXPECT_EQ (page.call ("openLogFile", "[]", 2),
               juce::JSON::toString ("Failed to open log directory: " + log.getParentDirectory().getFullPathName()));
}

TEST_F (DesktopCallTest, RevealAnswersAndShowsOnlyWhatExists)
{
    const auto folder = temp.file ("Album, Vol. 1");
    ASSERT_TRUE (folder.createDirectory().wasOk());
    // The "$(x)" in the name must reach the existence check literally and not be expanded.
    const auto missing = temp.file ("missing $(x).wav");

    const auto arg = [] (const juce::File& f) { return juce::JSON::toString (juce::Array<juce::var> { f.getFullPathName() }); };

    EXPECT_EQ (page.call ("revealInFileBrowser", "[]", 1), R"({"success":false,"error":"Missing file path"})");
    EXPECT_EQ (page.call ("revealInFileBrowser", arg (missing), 2),
               R"({"success":false,"error":)" + juce::JSON::toString ("File does not exist: " + missing.getFullPathName()) + "}");
    EXPECT_EQ (page.call ("revealInFileBrowser", R"(["relative/path"])", 3),
               R"({"success":false,"error":"File does not exist: relative/path"})");
    EXPECT_TRUE (runner.taken().empty());

    // The success reply arrives before ShowItems has run, so the test pumps until the runner has
    // recorded it.
    EXPECT_EQ (page.call ("revealInFileBrowser", arg (folder), 4), R"({"success":true})");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return ! runner.taken().empty(); }));
    EXPECT_EQ (runner.taken().front(), DesktopLauncher::makeShowItemsCommand (folder));
}

TEST_F (DesktopCallTest, FolderDialogsStartWhereTheLastOneOfTheirKindEnded)
{
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    const auto chosen = temp.file ("Out");
    ASSERT_TRUE (chosen.createDirectory().wasOk());

    std::vector<std::pair<juce::String, juce::File>> dialogs;
    juce::File answer;
    // The chooser records each dialog's title and start folder and returns `answer`. An empty File
    // means the dialog was cancelled, which produces the reply "{}".
    FolderDialog::setChooser ([&] (const juce::String& title, const juce::File& start)
    {
        dialogs.emplace_back (title, start);
        return answer;
    });

    struct Step { const char* function; juce::File answer; const char* title; juce::File start; juce::String reply; };
    // Trace: the first output dialog starts in Documents and picks Out. Later output dialogs start
    // in Out, and cancelling does not forget it. The input and backup dialogs keep their own
    // folders and still start in Documents.
    const std::vector<Step> steps = {
        { "browseForOutputPath", chosen,       "Select Output Folder...", documents, "{\"path\":" + juce::JSON::toString (chosen.getFullPathName()) + "}" },
        { "browseForOutputPath", juce::File(), "Select Output Folder...", chosen,    "{}" },
        { "browseForOutputPath", juce::File(), "Select Output Folder...", chosen,    "{}" },
        { "browseForInputPath",  juce::File(), "Select Input Folder...",  documents, "{}" },
        { "browseForBackupPath", juce::File(), "Select Backup Folder...", documents, "{}" },
    };

    int id = 0;
    for (const auto& s : steps)
    {
        answer = s.answer;
        page.send (s.function, "[]", ++id);
        // Sending only queues the call. The dialog opens on a later message-loop turn, which
        // replyTo pumps.
        EXPECT_TRUE (dialogs.size() < (size_t) id); // the dialog waits for a later turn of the message loop
        EXPECT_EQ (page.replyTo (id), s.reply) << s.function;
        ASSERT_EQ (dialogs.size(), (size_t) id);
        EXPECT_EQ (dialogs.back().first, s.title);
        EXPECT_EQ (dialogs.back().second, s.start) << s.function << " " << id;
    }

    // A remembered folder that has gone is ignored.
    ASSERT_TRUE (chosen.deleteRecursively());
    answer = juce::File();
    // Out was deleted above, so this dialog falls back to Documents rather than starting in a
    // folder that no longer exists.
    page.send ("browseForOutputPath", "[]", ++id);
    page.replyTo (id);
    EXPECT_EQ (dialogs.back().second, documents);

    const auto log = sessionLog();
    EXPECT_TRUE (log.contains ("browsing for Output"));
    EXPECT_TRUE (log.contains ("Output path selected: " + chosen.getFullPathName()));
    EXPECT_TRUE (log.contains ("Output path selection cancelled."));
    EXPECT_TRUE (log.contains ("Backup path selection cancelled."));
}

TEST_F (DesktopCallTest, NoDialogOpensOnceTheWindowHasGone)
{
    bool opened = false;
    // The component is destroyed before the message loop runs the queued dialog. After 200 ms of
    // pumping, the chooser must still not have been called.
    FolderDialog::setChooser ([&] (const juce::String&, const juce::File&) { opened = true; return juce::File ("/x"); });

    page.send ("browseForInputPath", "[]", 1);
    page.component.reset();
    pwtest::pumpFor (200);

    EXPECT_FALSE (opened);
}

// A dialog that was open when a job started cannot change that job: the folder chosen in it is
// refused (not taken, not remembered; the reply says it was refused, so that the page can say
// so), and the job's own answer still comes.
TEST_F (DesktopCallTest, AFolderChosenWhileAJobRunsIsRefused)
{
    const auto chosen = temp.file ("New");
    ASSERT_TRUE (chosen.createDirectory().wasOk());
    const auto track = temp.file ("missing.wav");
    // The only track named here was never created.
    const auto jobArguments = juce::JSON::toString (juce::Array<juce::var> { "", "", "", -14, true, true,
        juce::Array<juce::var> { juce::JSON::parse ("{\"filePath\": " + juce::JSON::toString (track.getFullPathName()) + "}") } });

    int dialogs = 0;
    FolderDialog::setChooser ([&] (const juce::String&, const juce::File&)
    {
        // The job request is sent from inside the first dialog, so it arrives while that dialog is
        // still open; later dialogs skip this.
        if (++dialogs == 1)
            page.send ("analyzeTracksOnly", jobArguments, 100); // the user presses Analyze while the dialog is open
        return chosen;
    });

    // The folder picked during the job is refused, and the job's own reply with id 100 still
    // follows, allowed up to 20 s.
    EXPECT_EQ (page.call ("browseForInputPath", "[]", 1), "{\"refused\":true}");
    EXPECT_EQ (page.replyTo (100, 20000), "\"Analysis Finished\"");

    // The job has ended: the next dialog starts in the documents folder (nothing was
    // remembered) and its choice is taken.
    std::vector<juce::File> starts;
    // Because the refused choice was not remembered, the next input dialog starts in Documents,
    // and its choice is accepted now that the job has ended.
    FolderDialog::setChooser ([&] (const juce::String&, const juce::File& start) { starts.push_back (start); return chosen; });
    EXPECT_EQ (page.call ("browseForInputPath", "[]", 2), "{\"path\":" + juce::JSON::toString (chosen.getFullPathName()) + "}");
    ASSERT_EQ (starts.size(), 1u);
    EXPECT_EQ (starts[0], juce::File::getSpecialLocation (juce::File::userDocumentsDirectory));
    EXPECT_TRUE (sessionLog().contains ("Input path selection refused: a job is running."));
}
