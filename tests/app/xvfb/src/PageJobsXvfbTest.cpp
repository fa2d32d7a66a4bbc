/*
  ==============================================================================

   PageJobsXvfbTest.cpp
   The program's own page in the real web view, on a virtual display: its job
   functions (progress, errors, track records) and a processing job started
   with the page's Start button on a small folder of WAV tracks, whose results
   end up in the track table, and a rerun that finds them all in the cache; a
   target typed out of range starts nothing. How the page guards a job: no
   Start while Backup has no folder, a folder chosen while a run goes on is
   refused, an in-place run asks first, and a run with a failed track says so.
   What Analyze shows for a track that the limiter's limit holds back is what
   Start writes and shows. The window after a job: every folder of the job,
   the outcome words, a silent track, the backup-folder check, a folder
   without tracks, and Escape as Cancel.

  ==============================================================================
*/

#include "app/PegelwerkApplication.h"
#include "app/settings/SettingsStore.h"
#include "app/system/FolderDialog.h"
#include "engine/analysis/AudioAnalyzer.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace sysctl;

namespace
{

using Result = WebBrowserComponent::EvaluationResult;

juce::var evaluate (WebBrowserComponent& view, const juce::String& script)
{
    std::optional<Result> result;
    view.evaluateJavascript (script, [&] (Result r) { result = std::move (r); });
    pwtest::pumpUntil ([&] { return result.has_value(); }, 30000);

    if (! result.has_value() || result->getResult() == nullptr)
    {
        ADD_FAILURE() << "script failed: " << script << "\n"
                      << (result.has_value() && result->getError() != nullptr ? *result->getError() : juce::String ("timed out"));
        return juce::var::undefined();
    }

    return *result->getResult();
}

/** The text of every cell of the track table, one array per row (via JSON: nested arrays). */
juce::var tableRows (WebBrowserComponent& view)
{
    return juce::JSON::parse (evaluate (view, "JSON.stringify (Array.from (document.querySelectorAll ('#track-rows tr'),"
                                              " function (r) { return Array.from (r.cells, function (c) { return c.textContent; }); }))")
                                  .toString());
}

juce::String progressText (WebBrowserComponent& view)
{
    return evaluate (view, "document.getElementById ('progress-text').textContent").toString();
}

/** The page options a test starts with: the defaults, except that Start in place asks nothing
    (the tests that are about that question turn it on). They are stored before the window
    opens, so that what an earlier test stored does not carry over.
*/
UISettings startingSettings (bool askBeforeOverwriting = false)
{
    UISettings settings;
    settings.showOverwriteConfirmation = askBeforeOverwriting;
    return settings;
}

/** The program's main window with its page loaded. */
struct ProgramPage
{
    explicit ProgramPage (const UISettings& settings = startingSettings())
        : settingsStored (SettingsStore::getInstance().saveUISettings (settings))
    {
        component = dynamic_cast<MainComponent*> (window->getContentComponent());
        view = &MainComponentTestAccess::webView (*component);

        loaded = pwtest::pumpUntil ([this] { return view->isPageLoaded(); }, 30000)
              && pwtest::pumpUntil ([this]
                 {
                     std::optional<Result> r;
                     view->evaluateJavascript ("document.getElementById ('revision').textContent", [&] (Result x) { r = std::move (x); });
                     pwtest::pumpUntil ([&] { return r.has_value(); }, 20000);
                     return r.has_value() && r->getResult() != nullptr && r->getResult()->toString() == "Rev. 1.1.1";
                 }, 30000);
    }

    juce::ScopedJuceInitialiser_GUI gui;
    bool settingsStored;
    std::unique_ptr<PegelwerkApplication::MainWindow> window = std::make_unique<PegelwerkApplication::MainWindow> ("");
    MainComponent* component = nullptr;
    WebBrowserComponent* view = nullptr;
    bool loaded = false;
};

juce::String jobState (WebBrowserComponent& view)
{
    return evaluate (view, "document.body.dataset.jobState || ''").toString();
}

bool isDisabled (WebBrowserComponent& view, const juce::String& id)
{
    return (bool) evaluate (view, "document.getElementById ('" + id + "').disabled");
}

void click (WebBrowserComponent& view, const juce::String& id)
{
    evaluate (view, "document.getElementById ('" + id + "').click(); 0");
}

/** Writes stereo WAV tracks of a 997 Hz tone at -20 dBFS peak. */
void writeTracks (std::initializer_list<juce::File> files, double seconds)
{
    for (const auto& file : files)
    {
        file.getParentDirectory().createDirectory();
        pwtest::writeWav (file, pwtest::makeSine (997.0, -20.0, seconds, 44100.0, 2), 44100.0, 16);
    }
}

/** Leaves a picture of the screen in build/screenshots (when the tools are there). */
void takeScreenshot (const juce::String& name)
{
    const auto shots = juce::File (juce::SystemStats::getEnvironmentVariable ("PW_BINARY_DIR", {})).getChildFile ("screenshots");
    if (shots.isDirectory() && pwtest::haveTool ("xwd") && pwtest::haveTool ("convert"))
    {
        pwtest::pumpFor (300);
        pwtest::runTool ({ "sh", "-c", "xwd -root -silent | convert xwd:- \"$0\"", shots.getChildFile (name).getFullPathName() });
    }
}

/** The record the program sends for a track it has not handled yet. */
juce::String freshRecordScript (const juce::File& file)
{
    AnalyticsDatapointBundle record;
    record.filename = file.getFileName().toStdString();
    record.filePath = file.getFullPathName().toStdString();
    record.inputPath = file.getParentDirectory().getFullPathName().toStdString();
    record.fileExtension = file.getFileExtension().toStdString();
    return MainComponentTestAccess::makeTrackListEventScript (record);
}

} // namespace

//==============================================================================
TEST (PageJobs, ProgressErrorsAndTrackRecordsOnThePage)
{
    ProgramPage page;
    ASSERT_TRUE (page.loaded);
    auto& view = *page.view;

    struct ProgressCase { int current, total; const char* text; const char* width; };
    const ProgressCase progressCases[] = {
        { 0, 0, "", "0%" }, { 1, 4, "25%", "25%" }, { 2, 3, "67%", "66.666667%" }, { 5, 4, "Done!", "100%" },
        { 4, 4, "Done!", "100%" }, { 3, 0, "", "0%" }, { -1, 4, "", "0%" },
    };

    for (const auto& c : progressCases)
    {
        evaluate (view, "window.updateProgress(" + juce::String (c.current) + ", " + juce::String (c.total) + ");");
        EXPECT_EQ (progressText (view), c.text) << c.current << "/" << c.total;
        EXPECT_EQ (evaluate (view, "document.getElementById ('progress-bar').style.width").toString(), c.width)
            << c.current << "/" << c.total;
    }

    // Error texts as the job threads write them: the dialog shows the message alone.
    struct ErrorCase { juce::String text; juce::String shown; };
    const ErrorCase errorCases[] = {
        { "ERROR Exception thrown: : Type(std::runtime_error) - Output path: '/x' does not exist", "Output path: '/x' does not exist" },
        { "ERROR Exception thrown: : Type(std::runtime_error) - a - b", "a - b" },
        { "ERROR Unexpected Unknown Exception. Non-standard exception caught.", "ERROR Unexpected Unknown Exception. Non-standard exception caught." },
    };

    for (const auto& c : errorCases)
    {
        evaluate (view, "window.handleErrorEvent(" + juce::JSON::toString (c.text) + "); window.captureErrorEvent && 0;");
        EXPECT_TRUE ((bool) evaluate (view, "document.getElementById ('error-dialog').open"));
        EXPECT_EQ (evaluate (view, "document.getElementById ('error-title').textContent").toString(), "Processing Error");
        EXPECT_EQ (evaluate (view, "document.getElementById ('error-message').textContent").toString(), c.shown);
        evaluate (view, "document.getElementById ('error-close').click(); 0");
        EXPECT_FALSE ((bool) evaluate (view, "document.getElementById ('error-dialog').open"));
    }

    // The second error script names a function the page does not define: it fails in the page and nothing else happens.
    EXPECT_EQ (evaluate (view, "typeof window.captureErrorEvent").toString(), "undefined");

    // Track records: unsupported ones are never shown, text that is not JSON is ignored, and a
    // later record for the same path replaces the earlier one.
    evaluate (view, R"(window.captureTrackListEvent('{"filename": "notes.txt", "filePath": "/m/notes.txt", "fileExtension": ".txt"}'); 0)");
    evaluate (view, R"(window.captureTrackListEvent('{"filename": "x", "filePath": "/m/x.flac.bak"}'); 0)");
    evaluate (view, "window.captureTrackListEvent('not json'); 0");
    EXPECT_EQ (juce::JSON::toString (tableRows (view), true), R"([["No tracks yet. Choose an input folder."]])");
    EXPECT_TRUE ((bool) evaluate (view, "document.getElementById ('start').disabled"));

    AnalyticsDatapointBundle record;
    record.filename = "it's \"1\" \\ caf\xc3\xa9.WAV";
    record.filePath = "/m/" + record.filename;
    record.fileExtension = ".WAV";
    evaluate (view, MainComponentTestAccess::makeTrackListEventScript (record) + " 0");

    record.originalLoudness = -20.25f;
    record.adjustedLoudness = -14.0f;
    record.originalPeak = -6.5f;
    record.adjustedPeak = -0.25f;
    record.outputPath = record.filePath;
    evaluate (view, MainComponentTestAccess::makeTrackListEventScript (record) + " 0");

    const auto minus = juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92"));
    const auto arrow = juce::String (juce::CharPointer_UTF8 (" \xe2\x86\x92 "));
    const auto rows = tableRows (view);
    ASSERT_EQ (rows.size(), 1) << juce::JSON::toString (rows, true);
    EXPECT_EQ (rows[0][0].toString(), juce::String (juce::CharPointer_UTF8 ("it's \"1\" \\ caf\xc3\xa9.WAV")));
    EXPECT_EQ (rows[0][1].toString(), minus + "20.3" + arrow + minus + "14.0 LUFS");
    EXPECT_EQ (rows[0][2].toString(), minus + "6.5" + arrow + minus + "0.3 dB");
    EXPECT_EQ (rows[0][3].toString(), "Levelled");
    EXPECT_FALSE ((bool) evaluate (view, "document.getElementById ('start').disabled"));
}

TEST (PageJobs, StartLevelsTheTracksOfTheTableAndShowsTheirResults)
{
    pwtest::TempDir temp;
    const juce::File tracks[] = { temp.file ("in/quiet.wav"),
                                  temp.file (juce::String (juce::CharPointer_UTF8 ("in/Bob's \"live\" \\ caf\xc3\xa9 \xf0\x9f\x8e\xb5.wav"))) };
    double peakBefore = 0;

    for (const auto& file : tracks)
    {
        file.getParentDirectory().createDirectory();
        pwtest::writeWav (file, pwtest::makeSine (997.0, -20.0, 3.0, 44100.0, 2), 44100.0, 16);
        peakBefore = pwtest::peakDb (pwtest::readAudio (file));
    }

    ProgramPage page;
    ASSERT_TRUE (page.loaded);
    auto& view = *page.view;

    // The tracks reach the table the way the program sends records.
    for (const auto& file : tracks)
        evaluate (view, freshRecordScript (file) + " 0");

    // The table lists them by name: "Bob's ..." before "quiet.wav".
    const juce::File inTableOrder[] = { tracks[1], tracks[0] };
    auto rows = tableRows (view);
    ASSERT_EQ (rows.size(), 2) << juce::JSON::toString (rows, true);
    EXPECT_EQ (rows[0][0].toString(), inTableOrder[0].getFileName());
    EXPECT_EQ (rows[0][3].toString(), "Waiting");

    // Start: the page sends its seven arguments (in place, target -14) and the job runs.
    evaluate (view, "document.getElementById ('target').value = '-14'; document.getElementById ('start').click(); 0");
    EXPECT_TRUE ((bool) evaluate (view, "document.getElementById ('start').disabled"));

    ASSERT_TRUE (pwtest::pumpUntil ([&]
    {
        return evaluate (view, "document.body.dataset.jobState || ''").toString() == "completed";
    }, 60000)) << evaluate (view, "document.body.dataset.jobState || ''").toString();

    EXPECT_EQ (progressText (view), "Done!");
    EXPECT_FALSE ((bool) evaluate (view, "document.getElementById ('start').disabled"));
    EXPECT_TRUE ((bool) evaluate (view, "document.getElementById ('cancel').disabled"));

    const auto minus = juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92"));
    rows = tableRows (view);
    ASSERT_EQ (rows.size(), 2) << juce::JSON::toString (rows, true);

    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ (rows[i][0].toString(), inTableOrder[i].getFileName());
        EXPECT_TRUE (rows[i][1].toString().endsWith (minus + "14.0 LUFS")) << rows[i][1].toString();
        EXPECT_EQ (rows[i][3].toString(), "Levelled");

        // Levelled in place: about 5 dB louder.
        EXPECT_GT (pwtest::peakDb (pwtest::readAudio (inTableOrder[i])), peakBefore + 4.0) << inTableOrder[i].getFullPathName();
    }

    // A picture of the page for the record (build/screenshots, beside the program test's).
    const auto shots = juce::File (juce::SystemStats::getEnvironmentVariable ("PW_BINARY_DIR", {})).getChildFile ("screenshots");
    if (shots.isDirectory() && pwtest::haveTool ("xwd") && pwtest::haveTool ("convert"))
    {
        pwtest::pumpFor (300);
        pwtest::runTool ({ "sh", "-c", "xwd -root -silent | convert xwd:- \"$0\"",
                           shots.getChildFile ("pegelwerk-levelled-tracks.png").getFullPathName() });
    }

    // Analyze measures the same tracks again and writes nothing.
    const auto bytes = pwtest::readBytes (tracks[0]);
    evaluate (view, "document.getElementById ('analyze').click(); 0");
    ASSERT_TRUE (pwtest::pumpUntil ([&]
    {
        return evaluate (view, "document.body.dataset.jobState || ''").toString() == "completed"
            && tableRows (view)[0][3].toString() == "Measured";
    }, 60000)) << juce::JSON::toString (tableRows (view), true);

    rows = tableRows (view);
    EXPECT_TRUE (rows[0][1].toString().startsWith (minus + "14.0")) << rows[0][1].toString();
    EXPECT_EQ (pwtest::readBytes (tracks[0]), bytes);

    // Start once more at the same target: every track is found in the cache, nothing is saved,
    // and still the run ends with a full strip (its progress total counted a saving phase),
    // which counts them as levelled before, not now.
    evaluate (view, "document.getElementById ('start').click(); 0");
    ASSERT_TRUE (pwtest::pumpUntil ([&]
    {
        return evaluate (view, "document.body.dataset.jobState || ''").toString() == "completed"
            && tableRows (view)[0][3].toString() == "Skipped: already levelled";
    }, 60000)) << juce::JSON::toString (tableRows (view), true);

    EXPECT_EQ (progressText (view), "Done: 2 already levelled");
    EXPECT_EQ (evaluate (view, "document.getElementById ('progress-bar').style.width").toString(), "100%");
    EXPECT_EQ (tableRows (view)[1][3].toString(), "Skipped: already levelled");
    EXPECT_EQ (pwtest::readBytes (tracks[0]), bytes);
}

TEST (PageJobs, ButtonsSendTheSevenArgumentsAndFollowPhaseErrorsAndTheReply)
{
    ProgramPage page;
    ASSERT_TRUE (page.loaded);
    auto& view = *page.view;

    // Keep the job calls on the page (so that the jobs "run" until the test answers them).
    evaluate (view, R"(window.__calls = [];
        var handler = window.webkit.messageHandlers.__pegelwerk__, post = handler.postMessage.bind (handler);
        handler.postMessage = function (text) {
            var message = JSON.parse (text);
            if (message.eventId === "__juce__invoke" && message.payload.name !== "cancelProcessing") { window.__calls.push (message.payload); return; }
            return post (text);
        }; 0)");
    ASSERT_TRUE ((bool) evaluate (view, "window.webkit.messageHandlers.__pegelwerk__.postMessage !== undefined"));

    const auto lastCall = [&] { return juce::JSON::parse (evaluate (view, "JSON.stringify (window.__calls[window.__calls.length - 1])").toString()); };
    const auto state = [&] { return evaluate (view, "document.body.dataset.jobState || ''").toString(); };
    const auto answer = [&] (const juce::var& call, const juce::String& reply)
    {
        evaluate (view, "window.__JUCE__.backend.emitByBackend ('__juce__complete', { promiseId: " + call["resultId"].toString()
                        + ", result: " + juce::JSON::toString (reply) + " }); 0");
        // The page ends the job when its promise settles.
        pwtest::pumpUntil ([&] { return state() != "running"; }, 20000);
    };
    const auto cancelButton = [&] { return evaluate (view, "var c = document.getElementById ('cancel'); (c.disabled ? 'disabled ' : '') + c.textContent").toString(); };

    evaluate (view, R"(window.captureTrackListEvent('{"filename": "a.wav", "filePath": "/m/a.wav", "inputPath": "/m", "fileExtension": ".wav"}');
                       window.captureTrackListEvent('{"filename": "b.mp3", "filePath": "/n/b.mp3", "fileExtension": ".mp3"}'); 0)");

    // The target goes to the job as typed, a whole number within -30 to -8; the limiter switches as set.
    struct TargetCase { const char* typed; int sent; };
    const TargetCase targets[] = { { "-14", -14 }, { "-30", -30 }, { "-8", -8 } };
    const auto tracksJson = R"([{"filePath": "/m/a.wav", "inputPath": "/m"}, {"filePath": "/n/b.mp3", "inputPath": ""}])";

    for (const auto& t : targets)
    {
        evaluate (view, "document.getElementById ('target').value = '" + juce::String (t.typed) + "';"
                        " document.getElementById ('limiter-mp3').checked = false; document.getElementById ('start').click(); 0");
        const auto call = lastCall();
        EXPECT_EQ (call["name"].toString(), "startProcessing");
        EXPECT_EQ (juce::JSON::toString (call["params"], true),
                   "[\"\", \"\", \"\", " + juce::String (t.sent) + ", true, false, " + tracksJson + "]") << t.typed;
        answer (call, "Processing Finished");
        EXPECT_EQ (state(), "completed");
    }

    // Anything else is shown as invalid beside the field, keeps Start and Analyze disabled and
    // starts nothing, not even when they are clicked at once.
    const auto callCount = [&] { return (int) evaluate (view, "window.__calls.length"); };
    const auto calls = callCount();

    for (const auto* typed : { "+30", "-40", "-3", "-14.6", "", "abc" })
    {
        evaluate (view, "var t = document.getElementById ('target'); t.value = '" + juce::String (typed) + "';"
                        " t.dispatchEvent (new Event ('input')); t.dispatchEvent (new Event ('change'));"
                        " document.getElementById ('start').click(); document.getElementById ('analyze').click(); 0");
        EXPECT_TRUE ((bool) evaluate (view, "document.getElementById ('start').disabled")) << typed;
        EXPECT_TRUE ((bool) evaluate (view, "document.getElementById ('analyze').disabled")) << typed;
        EXPECT_EQ (evaluate (view, "var m = document.getElementById ('target-error'); m.hidden ? '' : m.textContent").toString(),
                   "Enter a whole number from -30 to -8") << typed;
        EXPECT_EQ (callCount(), calls) << typed;
        EXPECT_EQ (state(), "completed") << typed;
    }

    evaluate (view, "var t = document.getElementById ('target'); t.value = '-14'; t.dispatchEvent (new Event ('input')); 0");
    EXPECT_FALSE ((bool) evaluate (view, "document.getElementById ('start').disabled"));

    // A processing run in its saving phase: the strip reads "Saving", Cancel cannot be pressed.
    evaluate (view, "document.getElementById ('start').click(); window.setProcessingPhase (\"processing\"); window.updateProgress (1, 3); 0");
    const auto processing = lastCall();
    EXPECT_EQ (cancelButton(), "Cancel");
    EXPECT_EQ (progressText (view), "33%");
    evaluate (view, "window.setProcessingPhase (\"saving\"); window.updateProgress (3, 4); 0");
    EXPECT_EQ (progressText (view), "Saving");
    EXPECT_EQ (cancelButton(), "disabled Saving...");

    // An error during the run leaves the page failed, whatever the reply says.
    evaluate (view, "window.handleErrorEvent (\"ERROR Exception thrown: : Type(std::runtime_error) - disk full\");"
                    " document.getElementById ('error-close').click(); 0");
    answer (processing, "Processing Finished");
    EXPECT_EQ (state(), "failed");
    EXPECT_EQ (cancelButton(), "disabled Cancel");

    // An analysis sends no folders, has no saving display, and a reply with "Cancelled" is a cancelled job.
    evaluate (view, "document.getElementById ('analyze').click(); window.setProcessingPhase (\"saving\"); window.updateProgress (1, 2); 0");
    const auto analysis = lastCall();
    EXPECT_EQ (analysis["name"].toString(), "analyzeTracksOnly");
    EXPECT_EQ (analysis["params"][1].toString(), "");
    EXPECT_EQ (analysis["params"][2].toString(), "");
    EXPECT_EQ (progressText (view), "50%");
    EXPECT_EQ (cancelButton(), "Cancel");

    // Cancel goes to the program, which answers that nothing runs (the job is only on the page here).
    evaluate (view, "document.getElementById ('cancel').click(); 0");
    answer (analysis, "Analysis Cancelled");
    EXPECT_EQ (state(), "cancelled");
    EXPECT_EQ (progressText (view), "Cancelled");
}

// A user types "+30" into the target field and clicks Start at once: the field is shown as
// invalid, Start stays disabled and nothing is levelled.
TEST (PageJobs, TypedTargetOutOfRangeLeavesStartDisabledAndStartsNothing)
{
    if (! pwtest::haveTool ("xdotool"))
        GTEST_SKIP() << "xdotool is not installed";

    pwtest::TempDir temp;
    const auto track = temp.file ("in/a.wav");
    track.getParentDirectory().createDirectory();
    pwtest::writeWav (track, pwtest::makeSine (997.0, -20.0, 3.0, 44100.0, 2), 44100.0, 16);
    const auto bytes = pwtest::readBytes (track);

    ProgramPage page;
    ASSERT_TRUE (page.loaded);
    auto& view = *page.view;
    evaluate (view, freshRecordScript (track) + " 0");
    ASSERT_FALSE ((bool) evaluate (view, "document.getElementById ('start').disabled"));

    const auto xdotool = [] (const juce::StringArray& arguments)
    {
        juce::StringArray command { "xdotool" };
        command.addArray (arguments);
        pwtest::runTool (command, 10000);
    };

    // The middle of a page element on the screen.
    const auto centreOf = [&] (const juce::String& id)
    {
        const auto centre = juce::JSON::parse (evaluate (view, "JSON.stringify ((function (r) { return [Math.round (r.left + r.width / 2),"
                                                               " Math.round (r.top + r.height / 2)]; }) (document.getElementById ('"
                                                               + id + "').getBoundingClientRect()))").toString());
        return view.getScreenPosition() + juce::Point<int> ((int) centre[0], (int) centre[1]);
    };

    const auto click = [&] (juce::Point<int> at)
    {
        xdotool ({ "mousemove", juce::String (at.x), juce::String (at.y), "click", "1" });
        pwtest::pumpFor (100);
    };

    const auto errorShown = [&]
    {
        return evaluate (view, "var m = document.getElementById ('target-error'); m.hidden ? '' : m.textContent").toString();
    };

    // Into the field, its text selected, then the keys. A busy window manager may give the
    // window the keyboard late: until the page shows the field invalid, the typing is repeated.
    ASSERT_TRUE (pwtest::pumpUntil ([&]
    {
        click (centreOf ("target"));
        evaluate (view, "document.getElementById ('target').select(); 0");
        xdotool ({ "type", "--delay", "50", "+30" });
        return pwtest::pumpUntil ([&] { return errorShown().isNotEmpty(); }, 2000);
    }, 60000)) << "the typed text did not reach the field";

    EXPECT_EQ (errorShown(), "Enter a whole number from -30 to -8");
    EXPECT_TRUE ((bool) evaluate (view, "document.getElementById ('start').disabled"));
    EXPECT_TRUE ((bool) evaluate (view, "document.getElementById ('analyze').disabled"));

    // Start clicked at once (the field loses the focus to it): nothing starts.
    click (centreOf ("start"));
    pwtest::pumpFor (2000);
    EXPECT_TRUE ((bool) evaluate (view, "document.getElementById ('start').disabled"));
    EXPECT_EQ (evaluate (view, "document.body.dataset.jobState || ''").toString(), "");
    EXPECT_EQ (errorShown(), "Enter a whole number from -30 to -8");
    EXPECT_EQ (juce::JSON::toString (tableRows (view)[0], true),
               juce::JSON::toString (juce::JSON::parse ("[\"a.wav\", \"\", \"\", \"Waiting\"]"), true));
    EXPECT_EQ (pwtest::readBytes (track), bytes);
}

//==============================================================================
// Backup ticked without a folder: Start stays disabled (Analyze, which writes nothing, does
// not) and the page asks for a folder beside the option; nothing is overwritten.
TEST (PageGuards, BackupTickedWithoutAFolderKeepsStartDisabled)
{
    pwtest::TempDir temp;
    const auto track = temp.file ("in/a.wav");
    writeTracks ({ track }, 3.0);
    const auto bytes = pwtest::readBytes (track);

    auto settings = startingSettings();
    settings.backupEnabled = true;
    ProgramPage page (settings);
    ASSERT_TRUE (page.loaded);
    auto& view = *page.view;
    evaluate (view, freshRecordScript (track) + " 0");

    EXPECT_TRUE (isDisabled (view, "start"));
    EXPECT_FALSE (isDisabled (view, "analyze"));
    EXPECT_EQ (evaluate (view, "var m = document.getElementById ('backup-error'); m.hidden ? '' : m.textContent").toString(),
               "Choose a backup folder");
    takeScreenshot ("pegelwerk-backup-without-folder.png");

    click (view, "start");
    pwtest::pumpFor (1000);
    EXPECT_EQ (jobState (view), "");
    EXPECT_FALSE (MainComponentTestAccess::hasPendingCompletion (*page.component));
    EXPECT_EQ (pwtest::readBytes (track), bytes);

    // Backup switched off again: in place, as the user then asks for.
    click (view, "backup-enabled");
    EXPECT_FALSE (isDisabled (view, "start"));
    EXPECT_TRUE ((bool) evaluate (view, "document.getElementById ('backup-error').hidden"));
}

// A folder dialog that was open when Start was pressed: the folder chosen in it changes neither
// the run nor the table, the program refuses it, and every control that defines a job stays
// disabled until the run has ended; only the tracks shown are levelled.
TEST (PageGuards, AFolderChosenDuringARunChangesNothingAndIsRefused)
{
    pwtest::TempDir temp;
    // Long enough that the run is still going when the dialog closes.
    const juce::File shown[] = { temp.file ("A/1.wav"), temp.file ("A/2.wav"), temp.file ("A/3.wav"), temp.file ("A/4.wav") };
    const auto other = temp.file ("B/other.wav");
    writeTracks ({ shown[0], shown[1], shown[2], shown[3] }, 60.0);
    writeTracks ({ other }, 3.0);
    const auto otherBytes = pwtest::readBytes (other);
    const auto peakBefore = pwtest::peakDb (pwtest::readAudio (shown[0]));

    ProgramPage page;
    ASSERT_TRUE (page.loaded);
    auto& view = *page.view;

    // Folder A is chosen and scanned.
    FolderDialog::setChooser ([&] (const juce::String&, const juce::File&) { return shown[0].getParentDirectory(); });
    click (view, "browse-input");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return tableRows (view).size() == 4; }, 20000)) << juce::JSON::toString (tableRows (view), true);
    evaluate (view, "document.getElementById ('target').value = '-14'; 0");

    const juce::StringArray controls { "browse-input", "browse-output", "clear-output", "backup-enabled", "browse-backup",
                                       "target", "limiter", "limiter-mp3" };
    const auto controlsScript = "[" + controls.joinIntoString ("', '").quoted ('\'') + "].filter (function (id) {"
                                " return ! document.getElementById (id).disabled; }).join (' ')";
    juce::String enabledAtStart = "not pressed", cancelAtStart;

    // The user opens the input dialog, then presses Start before choosing folder B in it.
    FolderDialog::setChooser ([&] (const juce::String&, const juce::File&)
    {
        enabledAtStart = evaluate (view, "document.getElementById ('start').click(); " + controlsScript).toString();
        cancelAtStart = evaluate (view, "document.getElementById ('cancel').disabled ? 'disabled' : 'active'").toString();
        EXPECT_TRUE (pwtest::pumpUntil ([&] { return MainComponentTestAccess::hasPendingCompletion (*page.component); }, 20000));
        return other.getParentDirectory();
    });

    click (view, "browse-input");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return jobState (view) == "completed"; }, 30000))
        << jobState (view) << " " << juce::JSON::toString (tableRows (view), true) << "\n"
        << MainComponentTestAccess::logger (*page.component)->getLogFile().loadFileAsString();
    FolderDialog::setChooser (nullptr);

    EXPECT_EQ (enabledAtStart, "") << "controls that stayed enabled during the run";
    EXPECT_EQ (cancelAtStart, "active");
    EXPECT_TRUE (std::none_of (controls.begin(), controls.end(), [&] (const juce::String& id) { return isDisabled (view, id); }));
    EXPECT_TRUE (MainComponentTestAccess::logger (*page.component)->getLogFile().loadFileAsString()
                     .contains ("Input path selection refused: a job is running."));

    // The table still belongs to folder A, whose tracks were levelled; B was not touched.
    EXPECT_EQ (evaluate (view, "document.getElementById ('input-path').dataset.path || ''").toString(),
               shown[0].getParentDirectory().getFullPathName());
    const auto rows = tableRows (view);
    ASSERT_EQ (rows.size(), 4) << juce::JSON::toString (rows, true);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (rows[i][0].toString(), shown[i].getFileName());
        EXPECT_EQ (rows[i][3].toString(), "Levelled");
        EXPECT_GT (pwtest::peakDb (pwtest::readAudio (shown[i])), peakBefore + 4.0);
    }
    EXPECT_EQ (progressText (view), "Done!");
    EXPECT_EQ (pwtest::readBytes (other), otherBytes);
}

// An in-place run without a backup asks first, naming the number of files: Cancel starts
// nothing; Overwrite with "Don't ask again" runs and stores the option as false.
TEST (PageGuards, AnInPlaceRunAsksFirstAndDontAskAgainIsStored)
{
    pwtest::TempDir temp;
    const juce::File tracks[] = { temp.file ("in/a.wav"), temp.file ("in/b.wav") };
    writeTracks ({ tracks[0], tracks[1] }, 3.0);
    const auto bytes = pwtest::readBytes (tracks[0]);

    ProgramPage page (startingSettings (true));
    ASSERT_TRUE (page.loaded);
    auto& view = *page.view;
    for (const auto& file : tracks)
        evaluate (view, freshRecordScript (file) + " 0");

    const auto dialogOpen = [&] { return (bool) evaluate (view, "document.getElementById ('confirm-dialog').open"); };

    click (view, "start");
    ASSERT_TRUE (dialogOpen());
    EXPECT_EQ (evaluate (view, "document.getElementById ('confirm-message').textContent").toString(),
               "Start will overwrite 2 files in place. No backup will be made.");
    takeScreenshot ("pegelwerk-confirm-overwrite.png");

    click (view, "confirm-cancel");
    pwtest::pumpFor (1000);
    EXPECT_FALSE (dialogOpen());
    EXPECT_EQ (jobState (view), "");
    EXPECT_FALSE (MainComponentTestAccess::hasPendingCompletion (*page.component));
    EXPECT_EQ (pwtest::readBytes (tracks[0]), bytes);
    EXPECT_TRUE (SettingsStore::getInstance().load().showOverwriteConfirmation);

    click (view, "start");
    ASSERT_TRUE (dialogOpen());
    click (view, "confirm-dont-ask");
    click (view, "confirm-overwrite");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return jobState (view) == "completed"; }, 60000)) << jobState (view);
    EXPECT_FALSE (dialogOpen());
    EXPECT_NE (pwtest::readBytes (tracks[0]), bytes);
    EXPECT_TRUE (pwtest::pumpUntil ([&] { return ! SettingsStore::getInstance().load().showOverwriteConfirmation; }, 5000));
    EXPECT_TRUE (SettingsStore::getInstance().load().enableLimiter); // the other options stay as they were

    // Not asked again.
    click (view, "start");
    EXPECT_FALSE (dialogOpen());
    EXPECT_TRUE (pwtest::pumpUntil ([&] { return jobState (view) == "completed"; }, 60000)) << jobState (view);
}

// A run in which one track cannot be read ends with a strip that says so, and the track's row
// tells the error in red.
TEST (PageGuards, ARunWithAFailedTrackSaysSoAtTheEnd)
{
    pwtest::TempDir temp;
    const juce::File good[] = { temp.file ("in/a.wav"), temp.file ("in/b.wav") };
    const auto damaged = temp.file ("in/c.wav");
    writeTracks ({ good[0], good[1] }, 3.0);
    damaged.replaceWithText ("RIFF....WAVEfmt this is no audio at all");

    ProgramPage page;
    ASSERT_TRUE (page.loaded);
    auto& view = *page.view;
    for (const auto& file : { good[0], good[1], damaged })
        evaluate (view, freshRecordScript (file) + " 0");

    click (view, "start");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return jobState (view) == "completed"; }, 60000)) << jobState (view);

    EXPECT_EQ (progressText (view), "Done: 2 levelled, 1 failed");
    const auto rows = tableRows (view);
    ASSERT_EQ (rows.size(), 3) << juce::JSON::toString (rows, true);
    EXPECT_EQ (rows[0][3].toString(), "Levelled");
    EXPECT_TRUE ((bool) evaluate (view, "document.querySelectorAll ('#track-rows tr')[2].classList.contains ('track-error')"))
        << juce::JSON::toString (rows, true);
    takeScreenshot ("pegelwerk-run-summary.png");
}

//==============================================================================
namespace
{

/** "−13.6 → −10.6 LUFS" → -10.6: the figure after the arrow, as a number. */
float shownAfter (const juce::String& cell)
{
    const auto arrow = juce::String (juce::CharPointer_UTF8 ("\xe2\x86\x92"));
    return cell.fromFirstOccurrenceOf (arrow, false, false).trim()
               .replace (juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92")), "-").getFloatValue();
}

/** The row of each track, keyed by its file name. */
std::map<juce::String, juce::var> rowsByName (WebBrowserComponent& view)
{
    std::map<juce::String, juce::var> rows;
    const auto table = tableRows (view);
    for (int i = 0; i < table.size(); ++i)
        rows[table[i][0].toString()] = table[i];
    return rows;
}

bool allStatusesStartWith (WebBrowserComponent& view, const juce::String& start, int count)
{
    const auto rows = tableRows (view);
    if (rows.size() != count)
        return false;
    for (int i = 0; i < rows.size(); ++i)
        if (! rows[i][3].toString().startsWith (start))
            return false;
    return true;
}

} // namespace

// A 27 Hz sine under a little pink noise: K-weighting discounts most of its energy, so at -8 LUFS
// its peak lies about 3 dB over full scale, and the limiter's gain reduction costs it as much
// loudness as it takes off the peaks (its release holds over the sine's slow cycles). The limit
// of the gain reduction holds it more than 2 LU below the target. What Analyze shows for it at
// -8 is what Start then writes and shows: the same loudness and peak to one decimal, and neither
// row claims the target.
TEST (PagePredictions, AnalyzeShowsWhatStartWritesForATrackHeldBackByTheLimit)
{
    if (! pwtest::haveTool ("sox"))
        GTEST_SKIP() << "sox is not installed";

    pwtest::TempDir temp;
    const auto sine = temp.file ("scratch/sine.wav"), noise = temp.file ("scratch/noise.wav");
    sine.getParentDirectory().createDirectory();
    temp.file ("in").createDirectory();
    pwtest::makeWithSox ({ "-n", "-r", "44100", "-b", "24", "-c", "2", sine.getFullPathName(), "synth", "10", "sine", "27" });
    pwtest::makeWithSox ({ "-n", "-r", "44100", "-b", "24", "-c", "2", noise.getFullPathName(), "synth", "10", "pinknoise", "vol", "0.05" });

    const juce::File tracks[] = { temp.file ("in/held back.wav"), temp.file ("in/held back.aiff"), temp.file ("in/held back.flac") };
    pwtest::makeWithSox ({ "-m", sine.getFullPathName(), noise.getFullPathName(), tracks[0].getFullPathName(), "gain", "-n", "-3" });
    for (const auto& copy : { tracks[1], tracks[2] })
        pwtest::makeWithSox ({ tracks[0].getFullPathName(), copy.getFullPathName() });
    const auto wavBytes = pwtest::readBytes (tracks[0]);

    ProgramPage page;
    ASSERT_TRUE (page.loaded);
    auto& view = *page.view;
    for (const auto& file : tracks)
        evaluate (view, freshRecordScript (file) + " 0");

    evaluate (view, "var t = document.getElementById ('target'); t.value = '-8'; t.dispatchEvent (new Event ('input')); 0");
    click (view, "analyze");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return jobState (view) == "completed" && allStatusesStartWith (view, "Measured", 3); }, 60000))
        << jobState (view) << " " << juce::JSON::toString (tableRows (view), true);
    takeScreenshot ("pegelwerk-analysed-held-back.png");
    const auto analysed = rowsByName (view);
    EXPECT_EQ (pwtest::readBytes (tracks[0]), wavBytes);

    click (view, "start");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return jobState (view) == "completed" && allStatusesStartWith (view, "Levelled", 3); }, 60000))
        << jobState (view) << " " << juce::JSON::toString (tableRows (view), true);
    takeScreenshot ("pegelwerk-written-held-back.png");
    const auto written = rowsByName (view);

    const auto heldBack = juce::String (" LU below the target: held back by the limiter's limit");
    const auto limiterNote = juce::String (" (limiter)");

    for (const auto& file : tracks)
    {
        const auto name = file.getFileName();
        SCOPED_TRACE (name);
        ASSERT_EQ (analysed.count (name), 1u);
        ASSERT_EQ (written.count (name), 1u);
        const auto& before = analysed.at (name);
        const auto& after = written.at (name);

        // The prediction: the limiter, short of the target because of its limit.
        EXPECT_TRUE (before[3].toString().startsWith ("Measured, needs the limiter, ")) << before[3].toString();
        EXPECT_TRUE (before[2].toString().endsWith (limiterNote)) << before[2].toString();

        // The written row shows the same figures as the prediction did, and the same shortfall.
        EXPECT_EQ (after[1].toString(), before[1].toString());
        EXPECT_EQ (after[2].toString(), before[2].toString().upToLastOccurrenceOf (limiterNote, false, false));
        EXPECT_TRUE (after[3].toString().endsWith (heldBack)) << after[3].toString();
        EXPECT_EQ (after[3].toString().fromLastOccurrenceOf (", ", false, false),
                   before[3].toString().fromLastOccurrenceOf (", ", false, false));

        // Neither claims the target: both lie more than 2 LU below it.
        EXPECT_LT (shownAfter (before[1].toString()), -10.0f) << before[1].toString();
        EXPECT_LT (shownAfter (after[1].toString()), -10.0f) << after[1].toString();

        // And the written row is what the file now holds.
        const auto levels = AudioAnalyzer().analyse (file);
        EXPECT_NEAR (shownAfter (after[1].toString()), levels.loudnessLufs, 0.05f + 1e-4f) << after[1].toString();
        EXPECT_NEAR (shownAfter (after[2].toString()), levels.peakDb, 0.05f + 1e-4f) << after[2].toString();
    }
}

//==============================================================================
// The window after a job, as a user meets it: every folder of the job on the input line, a
// silent track that says no audio was measured, a summary in the outcome words (a rerun counts
// what it found levelled before), a backup folder that holds the input refused when chosen, and
// a folder without tracks that says so.
TEST (PageWindow, FoldersOutcomeWordsBackupCheckAndAnEmptyFolder)
{
    pwtest::TempDir temp;
    const auto mixed = temp.file ("music/mixed"), more = temp.file ("music/long40"), empty = temp.file ("music/empty");
    const juce::File tracks[] = { mixed.getChildFile ("a.wav"), mixed.getChildFile ("b.wav"), more.getChildFile ("c.wav") };
    const auto silent = mixed.getChildFile ("silent.wav");
    writeTracks ({ tracks[0], tracks[1], tracks[2] }, 3.0);
    juce::AudioBuffer<float> zeros (2, 3 * 44100);
    zeros.clear();
    pwtest::writeWav (silent, zeros, 44100.0, 16);
    ASSERT_TRUE (empty.createDirectory().wasOk());
    ASSERT_TRUE (empty.getChildFile ("notes.txt").replaceWithText ("no audio here"));
    const auto silentBytes = pwtest::readBytes (silent);

    ProgramPage page;
    ASSERT_TRUE (page.loaded);
    auto& view = *page.view;
    const auto shown = [&] (const juce::String& id)
    {
        return evaluate (view, "var e = document.getElementById ('" + id + "'); e.hidden ? '' : e.textContent").toString();
    };

    // mixed is chosen, long40 then dropped onto the window (as the drop overlay hands it over).
    FolderDialog::setChooser ([&] (const juce::String&, const juce::File&) { return mixed; });
    click (view, "browse-input");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return tableRows (view).size() == 3; }, 20000)) << juce::JSON::toString (tableRows (view), true);
    evaluate (view, "window.onFileDrop (" + juce::JSON::toString (MainComponent::fileDropResultToVar (FileDropOverlay::validateDrop ({ more.getFullPathName() })))
                    + "); 0");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return tableRows (view).size() == 4; }, 20000)) << juce::JSON::toString (tableRows (view), true);
    EXPECT_EQ (shown ("input-path"), "2 folders: mixed, long40");
    EXPECT_EQ (evaluate (view, "document.getElementById ('input-path').title").toString(),
               mixed.getFullPathName() + "\n" + more.getFullPathName());

    evaluate (view, "document.getElementById ('target').value = '-14'; 0");
    click (view, "start");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return jobState (view) == "completed"; }, 60000)) << jobState (view);
    EXPECT_EQ (progressText (view), "Done: 3 levelled, 1 skipped");
    const auto rows = rowsByName (view);
    // With two folders, each track is named with its folder.
    ASSERT_EQ (rows.count ("mixed/silent.wav"), 1u) << juce::JSON::toString (tableRows (view), true);
    EXPECT_EQ (rows.count ("long40/c.wav"), 1u) << juce::JSON::toString (tableRows (view), true);
    EXPECT_EQ (juce::JSON::toString (rows.at ("mixed/silent.wav"), true),
               R"x(["mixed/silent.wav", "", "", "No audio measured (silent or unreadable)"])x");
    EXPECT_EQ (pwtest::readBytes (silent), silentBytes);
    takeScreenshot ("pegelwerk-window-summary.png");

    click (view, "start");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return jobState (view) == "completed" && progressText (view) != "Done: 3 levelled, 1 skipped"; }, 60000));
    EXPECT_EQ (progressText (view), "Done: 3 already levelled, 1 skipped");

    // The folder that holds mixed as the backup folder: said at once, and Start waits.
    FolderDialog::setChooser ([&] (const juce::String&, const juce::File&) { return mixed.getParentDirectory(); });
    click (view, "browse-backup");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return shown ("backup-error").isNotEmpty(); }, 20000));
    EXPECT_EQ (shown ("backup-error"), "The backup folder holds the input folder 'mixed': choose another one");
    EXPECT_TRUE (isDisabled (view, "start"));
    EXPECT_FALSE (isDisabled (view, "analyze"));
    takeScreenshot ("pegelwerk-window-backup-holds-input.png");
    click (view, "backup-enabled");
    EXPECT_FALSE (isDisabled (view, "start"));

    // A folder without tracks.
    FolderDialog::setChooser ([&] (const juce::String&, const juce::File&) { return empty; });
    click (view, "browse-input");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return tableRows (view).size() == 1 && tableRows (view)[0][0].toString().startsWith ("No audio tracks"); }, 20000))
        << juce::JSON::toString (tableRows (view), true);
    EXPECT_EQ (tableRows (view)[0][0].toString(), "No audio tracks in '" + empty.getFullPathName()
                                                  + "'. Tracks are read from WAV (.wav), AIFF (.aiff, .aif), FLAC (.flac) and MP3 (.mp3) files.");
    takeScreenshot ("pegelwerk-window-empty-folder.png");
    FolderDialog::setChooser (nullptr);
}

// Escape, typed into the page while a run goes on, cancels it like the Cancel button: the rows
// it reached say they were not written, with their measured levels, and no track is changed.
TEST (PageWindow, EscapeCancelsARunningJob)
{
    if (! pwtest::haveTool ("xdotool"))
        GTEST_SKIP() << "xdotool is not installed";

    pwtest::TempDir temp;
    // Enough work that the run is still going when the key arrives.
    std::vector<juce::File> tracks;
    for (int i = 1; i <= 16; ++i)
        tracks.push_back (temp.file ("A/" + juce::String (i) + ".wav"));
    writeTracks ({ tracks[0] }, 120.0);
    for (size_t i = 1; i < tracks.size(); ++i)
        ASSERT_TRUE (tracks[0].copyFileTo (tracks[i]));
    const auto bytes = pwtest::readBytes (tracks[0]);

    ProgramPage page;
    ASSERT_TRUE (page.loaded);
    auto& view = *page.view;
    FolderDialog::setChooser ([&] (const juce::String&, const juce::File&) { return tracks[0].getParentDirectory(); });
    click (view, "browse-input");
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return tableRows (view).size() == 16; }, 20000)) << juce::JSON::toString (tableRows (view), true);
    FolderDialog::setChooser (nullptr);

    const auto key = [] (const char* name)
    {
        pwtest::runTool ({ "xdotool", "key", name }, 10000);
        pwtest::pumpFor (100);
    };

    // The keyboard goes to the page once it is clicked (on the table, away from any control).
    const auto table = juce::JSON::parse (evaluate (view, "JSON.stringify ((function (r) { return [Math.round (r.left + 20), Math.round (r.top + 10)]; })"
                                                          " (document.querySelector ('.tracks').getBoundingClientRect()))").toString());
    const auto at = view.getScreenPosition() + juce::Point<int> ((int) table[0], (int) table[1]);
    pwtest::runTool ({ "xdotool", "mousemove", juce::String (at.x), juce::String (at.y), "click", "1" }, 10000);
    pwtest::pumpFor (300);

    // Escape with no job does nothing. (Once it has reached the page, the keyboard is there.)
    evaluate (view, "window.__keys = []; document.addEventListener ('keydown', function (e) { window.__keys.push (e.key); }); 0");
    ASSERT_TRUE (pwtest::pumpUntil ([&]
    {
        key ("Escape");
        return (bool) evaluate (view, "window.__keys.indexOf ('Escape') >= 0");
    }, 60000)) << "no key reached the page";
    EXPECT_EQ (jobState (view), "");

    evaluate (view, "document.getElementById ('target').value = '-14'; 0");
    click (view, "start");
    ASSERT_EQ (jobState (view), "running");
    const auto readyRows = [&]
    {
        const auto rows = tableRows (view);
        int ready = 0;
        for (int i = 0; i < rows.size(); ++i)
            ready += rows[i][3].toString() == "Ready, written at the end" ? 1 : 0;
        return ready;
    };
    EXPECT_TRUE (pwtest::pumpUntil ([&] { return readyRows() > 0; }, 30000));

    // A busy window manager may give the window the keyboard late: Escape until the run ends.
    ASSERT_TRUE (pwtest::pumpUntil ([&]
    {
        key ("Escape");
        return pwtest::pumpUntil ([&] { return jobState (view) != "running"; }, 3000);
    }, 60000)) << "Escape did not reach the page";

    EXPECT_EQ (jobState (view), "cancelled");
    EXPECT_TRUE (progressText (view).startsWith ("Cancelled")) << progressText (view);
    const auto rows = tableRows (view);
    int notWritten = 0;
    for (int i = 0; i < rows.size(); ++i)
    {
        const auto status = rows[i][3].toString();
        notWritten += status.startsWith ("Not written") ? 1 : 0;
        EXPECT_TRUE (status == "Not written: the run did not finish" || status == "Cancelled") << juce::JSON::toString (rows[i], true);
        if (status.startsWith ("Not written"))
        {
            EXPECT_FALSE (rows[i][1].toString().contains (juce::String (juce::CharPointer_UTF8 ("\xe2\x86\x92")))) << rows[i][1].toString();
        }
    }
    EXPECT_GT (notWritten, 0) << "a row the run had reached";
    EXPECT_TRUE (progressText (view).contains (juce::String (notWritten) + " not written")) << progressText (view);
    EXPECT_EQ (pwtest::readBytes (tracks[0]), bytes);
    takeScreenshot ("pegelwerk-window-escape-cancelled.png");
}
