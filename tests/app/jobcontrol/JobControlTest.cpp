/*
  ==============================================================================

   JobControlTest.cpp
   The job functions of the main component without a window: the page's
   arguments, the scripts a job sends to the page, the answers of the three
   functions, a second job refused, and cancelling.

   Jobs are started the way the page starts them, through the bridge; the
   scripts the component evaluates are collected in place of a page.

  ==============================================================================
*/

#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/MainComponentFixture.h"
#include "tests/support/TestSupport.h"

#include "engine/AppConstants.h"
#include "engine/system/LogRouter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <mutex>

using namespace sysctl;

namespace
{

using Args = juce::Array<juce::var>;

// Builds a juce::var around a new DynamicObject with the given properties; the var holds the
// object by reference count, so nothing is deleted by hand.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        o->setProperty (name, value);
    return juce::var (o);
}

// A track as the page sends it: filePath is the file, and inputPath is the folder holding it.
juce::var track (const juce::File& file)
{
    return object ({ { "filePath", file.getFullPathName() }, { "inputPath", file.getParentDirectory().getFullPathName() } });
}

/** The page's seven arguments. */
Args jobArguments (const juce::Array<juce::var>& tracks, const juce::String& output = {}, juce::var target = -14)
{
    // The order is input folder (not taken into the request), output folder, backup folder,
    // target, useLimiter, limiterForMp3, then the track list. The empty backup means no backup,
    // and the default empty output means in place.
    return { "/input", output, "", target, true, true, tracks };
}

/** Collects log lines from any thread. */
class SafeLog : public juce::Logger
{
public:
    // Installs itself as the log destination and remembers the one it replaced; the destructor
    // puts that one back, so nested instances must end in reverse order of creation.
    SafeLog() : previous (sysctl::LogRouter::getDestination()) { sysctl::LogRouter::setDestination (this); }
    ~SafeLog() override { sysctl::LogRouter::setDestination (previous); }

    juce::StringArray lines() const
    {
        // Job threads log while the test reads, so both sides take the mutex; lines() returns a
        // copy.
        const std::lock_guard<std::mutex> guard (mutex);
        return recorded;
    }

protected:
    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> guard (mutex);
        recorded.add (message);
    }

private:
    // The destination that was active before this logger, restored on destruction.
    juce::Logger* previous;
    mutable std::mutex mutex;
    juce::StringArray recorded;
};

/** Processing jobs empty the shared processing folder and use the shared cache file: the
    test processes of this program (one HOME) take turns with them.
*/
struct ProcessingFolderTurn
{
    // The lock name hashes the home path, so test processes sharing one HOME contend for it while
    // those with other homes do not.
    juce::InterProcessLock lock { "pegelwerk-jobcontrol-" + juce::String::toHexString (
                                      juce::File ("~").getFullPathName().hashCode64()) };
    // Declared after lock, so it is built after it and destroyed before it. Constructing the
    // struct blocks until the lock is taken, and leaving its scope gives the turn back.
    juce::InterProcessLock::ScopedLockType turn { lock };
};

/**
    A track that holds the job on it: a real track whose first opening waits until the test
    lets it go, through a fanotify permission event (which needs CAP_SYS_ADMIN; without it
    `created` is false). A named pipe would no longer do: the job never opens one. hold()
    waits until the job waits in the opening; release() allows it, and no later opening
    waits.
*/
class BlockingTrack
{
public:
    // Writes a 3-second stereo 16-bit sine at -6 dB peak, then asks for a content-class notifier,
    // which permission events need. FAN_NONBLOCK makes read return at once when nothing waits, so
    // hold() can poll against a deadline.
    explicit BlockingTrack (juce::File f) : file (std::move (f))
    {
        file.getParentDirectory().createDirectory();
        pwtest::writeWav (file, pwtest::makeSine (997.0, -6.0, 3.0, 44100.0, 2), 44100.0, 16);
        notifier = ::fanotify_init (FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        // created is true only when both the notifier and the mark on this one path succeed;
        // FAN_OPEN_PERM makes every opening of the file wait for an answer.
        created = notifier >= 0
                  && ::fanotify_mark (notifier, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.getFullPathName().toRawUTF8()) == 0;
    }

    // Gives an answer to any job that opens the file within half a second, then closes the
    // notifier and deletes the file.
    ~BlockingTrack()
    {
        // A reader left waiting would keep its job (and the component's destructor) waiting.
        if (hold (500))
            release();

        if (notifier >= 0)
            ::close (notifier);   // allows every opening still waiting

        file.deleteFile();
    }

    /** True once the job is inside this track. */
    bool hold (int timeoutMs = 20000)
    {
        // Deadline on JUCE's millisecond counter; with the default, hold() gives up after 20
        // seconds.
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        // Polling stops when the notifier was never set up or has been released, when an opening
        // is already held (so a repeated hold() returns at once), or at the deadline.
        while (created && waitingOpen < 0 && juce::Time::getMillisecondCounter() < end)
        {
            fanotify_event_metadata event {};

            // A complete event carrying a file descriptor marks the waiting opener. A short read
            // (including the non-blocking read failing when no event is queued) or an event
            // without a descriptor leads to a 2 ms sleep and another try.
            if (::read (notifier, &event, sizeof (event)) == (ssize_t) sizeof (event) && event.fd >= 0)
                waitingOpen = event.fd;
            else
                juce::Thread::sleep (2);
        }

        // True while an opener is held, including one held by an earlier call.
        return waitingOpen >= 0;
    }

    /** Lets the reader go (after holding it, if it was not held yet). */
    bool release()
    {
        // Waits up to 20 seconds for an opener if none is held yet, and returns false if none
        // arrives.
        if (! hold())
            return false;

        // The response names the event's descriptor, so that descriptor is closed only after the
        // allow answer is written.
        const fanotify_response allow { waitingOpen, FAN_ALLOW };
        const bool answered = ::write (notifier, &allow, sizeof (allow)) == (ssize_t) sizeof (allow);
        ::close (waitingOpen);
        waitingOpen = -1;
        ::close (notifier);
        // Closing the notifier and clearing created ends all watching: later openings of the file
        // no longer wait, and hold() returns false from then on.
        notifier = -1;
        created = false;
        // Reports whether the allow answer was written in full.
        return answered;
    }

    // The track's path, given to jobs through track().
    const juce::File file;
    bool created = false;

private:
    // Descriptors where -1 means none: no notifier, or no opening held.
    int notifier = -1, waitingOpen = -1;
};

//==============================================================================
class JobControlTest : public pwtest::MainComponentFixture
{
protected:
    /** Calls a native function the way the page does; returns the call's id. */
    int call (const juce::String& name, const Args& arguments = {})
    {
        // Ids start at 1 and grow by one per call, so each reply can be matched to exactly one
        // call.
        const int id = nextId++;
        // This is the message shape of a page invoking a native function: the function name, its
        // arguments as params, and the resultId the reply must carry. It is handed to the web view
        // as text, as if it came from the page.
        auto payload = object ({ { "name", name }, { "params", arguments }, { "resultId", id } });
        webView().handleMessageFromPage (juce::JSON::toString (object ({ { "eventId", "__juce__invoke" }, { "payload", payload } }), true));
        return id;
    }

    /** The answer to call `id` when it has come, else undefined. */
    juce::var replyTo (int id) const
    {
        for (const auto& script : scripts)
        {
            // Answers come as emitByBackend scripts for the __juce__complete event; every other
            // script is skipped.
            if (! script.startsWith ("window.__JUCE__.backend.emitByBackend(\"__juce__complete\", "))
                continue;

            // The JSON lies after the first ", " and before the closing ");". For
            // emitByBackend("__juce__complete", {"promiseId": 3, "result": "x"}); this leaves
            // {"promiseId": 3, "result": "x"}, whose result is returned when 3 is the id asked
            // for.
            const auto reply = juce::JSON::parse (script.fromFirstOccurrenceOf (", ", false, false).dropLastCharacters (2));
            if ((int) reply["promiseId"] == id)
                return reply["result"];
        }

        // Undefined rather than void, so an answer that is itself empty still counts as having
        // come.
        return juce::var::undefined();
    }

    juce::var waitForReply (int id, int timeoutMs = 60000)
    {
        // Polls until replyTo gives something other than undefined or timeoutMs passes, then reads
        // once more; after a timeout the result is still undefined.
        pwtest::pumpUntil ([&] { return ! replyTo (id).isUndefined(); }, timeoutMs);
        return replyTo (id);
    }

    /** The scripts other than native-call answers, in order. */
    juce::StringArray pageScripts() const
    {
        // Keeps only the scripts for the page's own functions, dropping every bridge script under
        // window.__JUCE__.
        juce::StringArray result;
        for (const auto& script : scripts)
            if (! script.startsWith ("window.__JUCE__."))
                result.add (script);
        return result;
    }

    /** The records the page was given through window.captureTrackListEvent, as the page parses them. */
    std::vector<juce::var> trackEvents() const
    {
        // Takes the text between (' and the closing '); (three characters) and undoes the
        // literal's escapes, apostrophe first and then backslash, before parsing it as JSON.
        std::vector<juce::var> records;
        for (const auto& script : pageScripts())
            if (script.startsWith ("window.captureTrackListEvent('"))
                records.push_back (juce::JSON::parse (script.fromFirstOccurrenceOf ("('", false, false)
                                                          .dropLastCharacters (3).replace ("\\'", "'").replace ("\\\\", "\\")));
        return records;
    }

    bool jobIdle()
    {
        // A job thread that has ended but whose completion has not been delivered still counts as
        // busy, because hasPendingCompletion is checked as well.
        return MainComponentTestAccess::processingThread (*component) == nullptr
            && MainComponentTestAccess::analysisThread (*component) == nullptr
            && ! MainComponentTestAccess::hasPendingCompletion (*component);
    }

    // The next id that call() hands out.
    int nextId = 1;
};

// A stereo 44.1 kHz 16-bit WAV of a 997 Hz sine with the given peak and length; parent folders are
// created first.
juce::File writeTrack (const juce::File& file, double peakDb = -6.0, double seconds = 3.0)
{
    file.getParentDirectory().createDirectory();
    pwtest::writeWav (file, pwtest::makeSine (997.0, peakDb, seconds, 44100.0, 2), 44100.0, 16);
    return file;
}

} // namespace

//==============================================================================
TEST (JobArguments, UnusableArgumentsGiveNoRequestAndSayWhy)
{
    // Fewer than six arguments are refused as too few. With six or more, the request also needs at
    // least one track object in a seventh argument that is a list; otherwise the log says the list
    // is empty.
    struct Case { const char* name; Args arguments; juce::StringArray log; };
    const juce::StringArray emptyList { "Input file list is empty." };
    const std::vector<Case> cases = {
        { "none",               {},                                                  { "Error: Less than 6 parameters received." } },
        { "five",               { "/in", "", "", -12, true },                        { "Error: Less than 6 parameters received." } },
        { "six",                { "/in", "", "", -12, true, true },                  emptyList },
        { "empty track array",  { "/in", "", "", -12, true, true, Args() },          emptyList },
        { "numbers only",       { "/in", "", "", -12, true, true, Args { 1, 2 } },   emptyList },
        { "nested lists only",  { "/in", "", "", -12, true, true, Args { Args { "/in/a.wav", "/in" }, Args() } }, emptyList },
        { "tracks not a list",  { "/in", "", "", -12, true, true, "/in/a.wav" },     emptyList },
    };

    for (const auto& c : cases)
    {
        // A fresh logger per case, so each case sees only its own lines.
        SafeLog log;
        EXPECT_FALSE (MainComponentTestAccess::parseJobArguments (c.arguments).has_value()) << c.name;
        EXPECT_EQ (log.lines(), c.log) << c.name;
    }
}

TEST (JobArguments, RequestTakesFoldersTargetSwitchesAndEveryTrackObject)
{
    // Only objects count as tracks. The number, the string and the nested list are dropped, while
    // the object without inputPath and the empty object are kept with empty strings, giving three
    // tracks.
    const Args tracks { object ({ { "filePath", "/m/a.wav" }, { "inputPath", "/m" } }),
                        7,
                        object ({ { "filePath", "/m/b.mp3" } }),  // no inputPath
                        "not a track",
                        Args { object ({ { "filePath", "/m/nested.wav" } }) }, // a list, not a track
                        object ({}) };

    // The first argument is not taken into the request, and the eighth is ignored.
    const auto request = MainComponentTestAccess::parseJobArguments (
        { "/ignored", "/out put", "/back'up", -14, false, true, tracks, "extra" });

    ASSERT_TRUE (request.has_value());
    EXPECT_EQ (request->outputFolder.getFullPathName(), "/out put");
    EXPECT_EQ (request->backupFolder.getFullPathName(), "/back'up");
    // The cache file is not an argument; the request takes the program's constant path.
    EXPECT_EQ (request->cacheFile, AppConstants::cacheFilePath);
    EXPECT_EQ (request->targetLoudness, -14);
    EXPECT_FALSE (request->useLimiter);
    EXPECT_TRUE (request->limiterForMp3);

    ASSERT_EQ (request->files.size(), 3);
    EXPECT_EQ (request->files[0].filePath, "/m/a.wav");
    EXPECT_EQ (request->files[0].inputPath, "/m");
    EXPECT_EQ (request->files[1].filePath, "/m/b.mp3");
    EXPECT_EQ (request->files[1].inputPath, "");
    EXPECT_EQ (request->files[2].filePath, "");

    // Empty folders mean "in place" and "no backup": the empty path, not the current folder.
    const auto inPlace = MainComponentTestAccess::parseJobArguments (jobArguments ({ tracks[0] }));
    // With the default empty output and the empty backup, both folders stay empty paths instead of
    // resolving to the working folder.
    ASSERT_TRUE (inPlace.has_value());
    EXPECT_TRUE (inPlace->outputFolder.getFullPathName().isEmpty());
    EXPECT_TRUE (inPlace->backupFolder.getFullPathName().isEmpty());
}

TEST (JobArguments, TargetIsTheLeadingWholeNumber)
{
    struct Case { juce::var target; int expected; };
    // The leading whole number is taken, cut toward zero: -14.7 and "-9.9 LUFS" give -14 and -9,
    // while a word or a void target gives 0.
    const std::vector<Case> cases = { { -14, -14 }, { "-14", -14 }, { -14.7, -14 }, { "-9.9 LUFS", -9 },
                                      { "loud", 0 }, { juce::var(), 0 } };

    for (const auto& c : cases)
    {
        // Each target is passed as the fourth argument, with one minimal track.
        const auto request = MainComponentTestAccess::parseJobArguments (
            jobArguments ({ object ({ { "filePath", "/a.wav" } }) }, {}, c.target));
        ASSERT_TRUE (request.has_value());
        EXPECT_EQ (request->targetLoudness, c.expected) << c.target.toString();
    }
}

//==============================================================================
TEST (TrackListEventScript, RecordAsOneLineOfJsonInAQuotedLiteral)
{
    // Fields left unset keep their defaults, so every skip flag except the one set here stays
    // false in the expected text.
    AnalyticsDatapointBundle record;
    record.filename = "a.wav";
    record.filePath = "/m/a.wav";
    record.inputPath = "/m";
    record.fileExtension = ".wav";
    record.originalLoudness = -20.5f;
    record.adjustedLoudness = -14.0f;
    record.originalPeak = -6.25f;
    record.skippedDueToLimiterCounterproductive = true;
    record.limiterGainReductionDb = 1.5f;
    record.errorDuringProcessing = "";
    record.outputPath = "/out/a.wav";

    // adjustedPeak and actualOutputPeakDb are NaN: null.
    EXPECT_EQ (MainComponentTestAccess::makeTrackListEventScript (record),
               R"(window.captureTrackListEvent('{"filename": "a.wav", "filePath": "/m/a.wav", "inputPath": "/m", )"
               R"("fileExtension": ".wav", "originalLoudness": -20.5, "adjustedLoudness": -14.0, "originalPeak": -6.25, )"
               R"("adjustedPeak": null, "skippedDueToClipping": false, "skippedDueToCaching": false, )"
               R"("skippedDueToUnsupportedFormat": false, "skippedDueToUnsupportedChannelLayout": false, )"
               R"("skippedDueToExcessiveGainReduction": false, "skippedDueToLimiterCounterproductive": true, )"
               R"("skippedDueToConflict": false, "skippedDueToChangeDuringRun": false, "limiterGainReductionDb": 1.5, "actualOutputPeakDb": null, "errorDuringProcessing": "", )"
               R"("outputPath": "/out/a.wav"}');)");

    // A fresh record: every level null, the gain reduction still a number.
    const auto fresh = juce::JSON::parse (MainComponentTestAccess::makeTrackListEventScript ({})
                                              .fromFirstOccurrenceOf ("('", false, false).dropLastCharacters (3));
    // Parsing turns null into a void var, so every level of a fresh record reads back as void.
    for (const auto* key : { "originalLoudness", "adjustedLoudness", "originalPeak", "adjustedPeak", "actualOutputPeakDb" })
        EXPECT_TRUE (fresh[key].isVoid()) << key;
    // limiterGainReductionDb starts as a number, so it is written as one.
    EXPECT_TRUE (fresh["limiterGainReductionDb"].isDouble());
}

TEST (TrackListEventScript, AwkwardNamesReachThePageUnchanged)
{
    // Builds a juce::String from UTF-8 bytes.
    const auto utf8 = [] (const char* s) { return juce::String (juce::CharPointer_UTF8 (s)); };

    // The names hold backslashes, apostrophes, double quotes, raw control characters, a line
    // separator, and text that would close the call if left unescaped.
    const std::vector<juce::String> names = {
        "it's \\ a 'test'.wav",
        "say \"hi\"\\'.wav",
        "line\nbreak\tand\rreturn.wav",
        utf8 ("Caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x8e\xb5.w\xc3\xa4v"),  // é, line separator, a note; extension too
        juce::String ("bell") + juce::String::charToString (7) + ".wav",
        "');alert(1);('.wav",
    };

    // The JSON check below runs in python3, whose json module is a strict reader.
    ASSERT_TRUE (pwtest::haveTool ("python3"));

    for (const auto& name : names)
    {
        AnalyticsDatapointBundle record;
        record.filename = name.toStdString();
        record.filePath = ("/m/" + name).toStdString();
        record.inputPath = "/m";
        // The extension starts at the last dot and keeps the dot.
        record.fileExtension = name.fromLastOccurrenceOf (".", true, false).toStdString();
        record.errorDuringProcessing = ("Could not analyze '" + name + "'.").toStdString();
        record.outputPath = ("/o/" + name).toStdString();

        const auto script = MainComponentTestAccess::makeTrackListEventScript (record);
        ASSERT_TRUE (script.startsWith ("window.captureTrackListEvent('") && script.endsWith ("');")) << script;
        // The literal between (' and the closing ');.
        const auto literal = script.fromFirstOccurrenceOf ("('", false, false).dropLastCharacters (3);

        // Read the literal as a script engine does. It must hold no bare apostrophe or
        // line break, and a backslash may only escape a backslash or an apostrophe.
        juce::String text;
        bool literalIsSound = true;
        // Reads the literal the way a single-quoted script string is read, collecting the text it
        // stands for in text.
        for (auto p = literal.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            // Script engines treat each of these as an end of the literal or a line terminator, so
            // none may appear raw.
            if (c == '\'' || c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029)
                literalIsSound = false;

            // Only backslash-backslash and backslash-apostrophe are allowed escapes; each adds the
            // escaped character to text.
            if (c == '\\')
            {
                const auto escaped = p.getAndAdvance();
                literalIsSound = literalIsSound && (escaped == '\\' || escaped == '\'');
                text += juce::String::charToString (escaped);
            }
            else
            {
                text += juce::String::charToString (c);
            }
        }
        EXPECT_TRUE (literalIsSound) << literal;

        // What the page receives is strict JSON (JSON.parse rejects JUCE's "\a" escape) and holds
        // every text of the record unchanged (a strict reader joins the halves of a surrogate pair).
        const auto check = pwtest::runTool ({ "python3", "-c",
            "import json, sys\n"
            "o = json.loads(sys.argv[1])\n"
            "got = [o[k] for k in ('filename', 'filePath', 'fileExtension', 'errorDuringProcessing', 'outputPath')]\n"
            "sys.exit(0 if got == sys.argv[2:] else 3)\n",
            text, name, "/m/" + name, name.fromLastOccurrenceOf (".", true, false),
            "Could not analyze '" + name + "'.", "/o/" + name });
        // The python3 script compares the five text fields of the decoded record with the expected
        // values in order and exits with 3 if any differs, so exit code 0 means every text arrived
        // unchanged. On failure, the decoded text and the tool's output are shown.
        EXPECT_EQ (check.exitCode, 0) << text << "\n" << check.output;
    }
}

//==============================================================================
TEST_F (JobControlTest, ProgressPhaseAndErrorScripts)
{
    // Every callback turns into a page script. Each error gives two, handleErrorEvent then
    // captureErrorEvent, both carrying the same JSON string.
    auto settings = MainComponentTestAccess::makeJobSettings (*component);
    const auto onError = MainComponentTestAccess::makeJobErrorCallback (*component);
    const auto bell = juce::String::charToString (7);

    settings.onProgress (0, 6);
    settings.onProgress (7, 12);
    settings.onPhase ("processing");
    settings.onPhase ("saving");
    onError ("ERROR Exception thrown: : Type(std::runtime_error) - Output path: '/x' does not exist");
    onError ("say \"hi\" \\ now\nthen" + bell + juce::String (juce::CharPointer_UTF8 (" caf\xc3\xa9")));

    settings.onWarning ("The cache file '/c \"x\".yml' could not be read (it is a folder)");

    // Scripts appear only after pumping: two progress, two phase, four error and one warning
    // script make nine.
    ASSERT_TRUE (pwtest::pumpUntil ([this] { return scripts.size() == 9; }));
    EXPECT_EQ (scripts, juce::StringArray ({
        "window.updateProgress(0, 6);",
        "window.updateProgress(7, 12);",
        R"(window.setProcessingPhase("processing");)",
        R"(window.setProcessingPhase("saving");)",
        R"(window.handleErrorEvent("ERROR Exception thrown: : Type(std::runtime_error) - Output path: '/x' does not exist");)",
        R"(window.captureErrorEvent("ERROR Exception thrown: : Type(std::runtime_error) - Output path: '/x' does not exist");)",
        R"(window.handleErrorEvent("say \"hi\" \\ now\nthen\u0007 caf\u00e9");)",
        R"(window.captureErrorEvent("say \"hi\" \\ now\nthen\u0007 caf\u00e9");)",
        R"js(window.handleWarning("The cache file '/c \"x\".yml' could not be read (it is a folder)");)js" }));
}

// The target -14.7 is cut to -14, so the good track's adjusted loudness is -14.0. The missing
// .flac is reported as unsupported with no loudness, and the job still answers Analysis Finished.
TEST_F (JobControlTest, AnalysisReportsEachTrackThenAnswersFinished)
{
    pwtest::TempDir temp;
    const auto good = writeTrack (temp.file ("in/Good.WAV"), -6.0);
    const auto missing = temp.file ("in/missing.flac");

    SafeLog log;
    const int id = call ("analyzeTracksOnly", jobArguments ({ track (good), track (missing) }, {}, -14.7));

    EXPECT_EQ (waitForReply (id).toString(), "Analysis Finished");
    EXPECT_TRUE (jobIdle());

    const auto page = pageScripts();
    // Progress, record, progress, record, progress: each track's record comes between two progress
    // updates.
    ASSERT_EQ (page.size(), 5) << page.joinIntoString ("\n");
    EXPECT_EQ (page[0], "window.updateProgress(0, 1);");
    EXPECT_TRUE (page[1].startsWith ("window.captureTrackListEvent('"));
    EXPECT_EQ (page[2], "window.updateProgress(1, 2);");
    EXPECT_TRUE (page[3].startsWith ("window.captureTrackListEvent('"));
    EXPECT_EQ (page[4], "window.updateProgress(2, 2);");

    const auto records = trackEvents();
    ASSERT_EQ (records.size(), 2u);
    EXPECT_EQ (records[0]["filePath"].toString(), good.getFullPathName());
    EXPECT_EQ (records[0]["inputPath"].toString(), good.getParentDirectory().getFullPathName());
    // The extension is reported with its case kept.
    EXPECT_EQ (records[0]["fileExtension"].toString(), ".WAV");
    EXPECT_NEAR ((double) records[0]["originalPeak"], -6.0, 0.05);
    EXPECT_EQ ((double) records[0]["adjustedLoudness"], -14.0);
    EXPECT_TRUE (records[0]["originalLoudness"].isDouble());
    EXPECT_TRUE ((bool) records[1]["skippedDueToUnsupportedFormat"]);
    EXPECT_TRUE (records[1]["originalLoudness"].isVoid());
}

// Unusable arguments are answered within the call itself, logged with a skip line, and never start
// a thread; both functions answer that the input directory is empty.
TEST_F (JobControlTest, UnusableArgumentsAnswerAtOnceAndLeaveNoJob)
{
    struct Case { const char* function; Args arguments; juce::StringArray log; const char* answer; };
    const std::vector<Case> cases = {
        { "startProcessing", { "/in", "", "", -12, true }, { "Error: Less than 6 parameters received.",
                               "Processing skipped: Invalid parameters received." }, "Processing finished: Input directory is empty." },
        { "startProcessing", jobArguments ({ 1, 2 }), { "Input file list is empty.",
                               "Processing skipped: Invalid parameters received." }, "Processing finished: Input directory is empty." },
        { "analyzeTracksOnly", { "/in", "", "", -12, true, true }, { "Input file list is empty.",
                               "Analysis skipped: Invalid parameters received." }, "Analysis finished: Input directory is empty." },
    };

    for (const auto& c : cases)
    {
        SafeLog log;
        // Clearing the scripts keeps replyTo and the idle check to this case alone.
        scripts.clear();
        const int id = call (c.function, c.arguments);

        EXPECT_EQ (replyTo (id).toString(), c.answer); // before the handler returned
        EXPECT_EQ (log.lines(), c.log);
        EXPECT_TRUE (jobIdle());
    }
}

// A job counts as running from its start until its answer is delivered, so a second job of either
// kind is refused in both stretches.
TEST_F (JobControlTest, SecondJobIsRefusedUntilTheFirstHasBeenAnswered)
{
    pwtest::TempDir temp;
    const auto good = writeTrack (temp.file ("in/a.wav"));

    for (const auto* second : { "startProcessing", "analyzeTracksOnly" })
    {
        SCOPED_TRACE (second);
        scripts.clear();
        // A new blocker each round, because release() stops the previous one from holding again.
        BlockingTrack blocker (temp.file ("in/held.wav"));
        // GTEST_SKIP returns from the test, ending both rounds.
        if (! blocker.created)
            GTEST_SKIP() << "holding a track in its opening needs fanotify (CAP_SYS_ADMIN)";

        // The held track comes first, so the job's thread waits in opening it before touching the
        // good track.
        const int first = call ("analyzeTracksOnly", jobArguments ({ track (blocker.file), track (good) }));
        ASSERT_TRUE (blocker.hold());

        // While the first job's thread runs ...
        const int refused = call (second, jobArguments ({ track (good) }));
        EXPECT_EQ (replyTo (refused).toString(), "Processing or analysis is already in progress.");

        // ... and after it has ended but before its answer has been delivered.
        ASSERT_TRUE (blocker.release());
        // Waiting here for the thread to exit, without pumping, leaves the ended job's answer
        // still undelivered.
        auto& thread = MainComponentTestAccess::analysisThread (*component);
        ASSERT_NE (thread, nullptr);
        ASSERT_TRUE (thread->waitForThreadToExit (30000));

        const int refusedLate = call (second, jobArguments ({ track (good) }));
        EXPECT_EQ (replyTo (refusedLate).toString(), "Processing or analysis is already in progress.");
        // The thread object is kept until the answer is delivered.
        EXPECT_NE (MainComponentTestAccess::analysisThread (*component), nullptr);

        // The first job's answer goes to the call that started it, once.
        EXPECT_EQ (waitForReply (first).toString(), "Analysis Finished");
        // Both tracks were reported, and the refused calls added none.
        EXPECT_EQ (trackEvents().size(), 2u);
        EXPECT_TRUE (jobIdle());
    }

    // Idle again: a new job starts.
    const int again = call ("analyzeTracksOnly", jobArguments ({ track (good) }));
    // With both rounds answered, nothing is running, so a new job is accepted.
    EXPECT_EQ (waitForReply (again).toString(), "Analysis Finished");
}

// Cancelling while the first of three tracks is held: the cancel is answered at once, and the job
// only after the held track finishes.
TEST_F (JobControlTest, CancelledAnalysisAnswersCancelledAndReportsNoFurtherTrack)
{
    pwtest::TempDir temp;
    const auto good = writeTrack (temp.file ("in/a.wav"));
    BlockingTrack blocker (temp.file ("in/held.wav"));
    if (! blocker.created)
        GTEST_SKIP() << "holding a track in its opening needs fanotify (CAP_SYS_ADMIN)";

    // With no job running, cancelling is answered but changes nothing.
    EXPECT_EQ (waitForReply (call ("cancelProcessing")).toString(), "No processing is currently active.");

    SafeLog log;
    const int job = call ("analyzeTracksOnly", jobArguments ({ track (blocker.file), track (good), track (good) }));
    ASSERT_TRUE (blocker.hold());
    const int cancel = call ("cancelProcessing");
    EXPECT_EQ (replyTo (cancel).toString(), "Cancellation requested.");
    // The job's answer waits until the held track is let go.
    EXPECT_TRUE (replyTo (job).isUndefined());

    ASSERT_TRUE (blocker.release());
    EXPECT_EQ (waitForReply (job).toString(), "Analysis Cancelled");
    EXPECT_TRUE (jobIdle());

    // The track in hand is finished and reported; the next one is not touched.
    const auto records = trackEvents();
    ASSERT_EQ (records.size(), 1u);
    EXPECT_EQ (records[0]["filePath"].toString(), blocker.file.getFullPathName());
    // The log names the second file as the point where analysis stopped.
    EXPECT_TRUE (log.lines().contains ("Cancelled analysis at file #2"));

    // Once answered, the job no longer counts as active.
    EXPECT_EQ (waitForReply (call ("cancelProcessing")).toString(), "No processing is currently active.");
}

TEST_F (JobControlTest, ClosingDuringAJobDropsItsAnswer)
{
    pwtest::TempDir temp;
    const auto good = writeTrack (temp.file ("in/a.wav"));
    BlockingTrack blocker (temp.file ("in/held.wav"));
    if (! blocker.created)
        GTEST_SKIP() << "holding a track in its opening needs fanotify (CAP_SYS_ADMIN)";

    const int job = call ("analyzeTracksOnly", jobArguments ({ track (blocker.file), track (good) }));
    ASSERT_TRUE (blocker.hold());

    // The job ends within the destructor's wait and posts its completion to a component
    // that is gone by the time it is delivered.
    std::thread releaser ([&] { blocker.release(); });
    // The release comes from another thread because reset() waits in the component's destructor
    // until the held job ends.
    component.reset();
    releaser.join();

    // Pumps for 300 ms, so any completion posted by the ended job would have been delivered by
    // now.
    pwtest::pumpFor (300);
    EXPECT_TRUE (replyTo (job).isUndefined());
}

//==============================================================================
TEST_F (JobControlTest, ProcessingJobLevelsTracksAndAnswersFinished)
{
    // Held until the test ends, so no other test process of this HOME runs a processing job
    // meanwhile.
    ProcessingFolderTurn turn;
    pwtest::TempDir temp;
    const auto a = writeTrack (temp.file ("in/a.wav"), -20.0);
    const auto b = writeTrack (temp.file ("in/sub/b.wav"), -20.0);
    temp.file ("out").createDirectory();

    // Two -20 dB tracks, one in a subfolder, are written to out with the default target of -14.
    const int id = call ("startProcessing", jobArguments ({ track (a), track (b) }, temp.file ("out").getFullPathName()));
    EXPECT_EQ (waitForReply (id).toString(), "Processing Finished");
    EXPECT_TRUE (jobIdle());

    const auto page = pageScripts();
    EXPECT_TRUE (page.contains ("window.updateProgress(0, 2);"));
    const auto processing = page.indexOf (R"(window.setProcessingPhase("processing");)");
    const auto saving = page.indexOf (R"(window.setProcessingPhase("saving");)");
    EXPECT_GE (processing, 0);
    EXPECT_GT (saving, processing);
    // With two tracks, the progress ends at 4 of 4.
    EXPECT_EQ (page[page.size() - 1], "window.updateProgress(4, 4);");

    // The page gets only progress, phase and track records here; there is no error or warning.
    for (const auto& script : page)
        EXPECT_TRUE (script.startsWith ("window.updateProgress(") || script.startsWith ("window.setProcessingPhase(")
                     || script.startsWith ("window.captureTrackListEvent('")) << script;

    // The last record of each track carries its outcome.
    std::map<juce::String, juce::var> last;
    // A track can be reported more than once; keeping the last record per path leaves its outcome.
    for (const auto& record : trackEvents())
        last[record["filePath"].toString()] = record;

    ASSERT_EQ (last.size(), 2u);
    for (const auto& source : { a, b })
    {
        const auto& record = last[source.getFullPathName()];
        EXPECT_EQ ((double) record["adjustedLoudness"], -14.0);
        EXPECT_EQ (record["errorDuringProcessing"].toString(), "");

        const auto written = juce::File (record["outputPath"].toString());
        // Each output lies inside out, including the track from the subfolder.
        EXPECT_TRUE (written.isAChildOf (temp.file ("out"))) << written.getFullPathName();
        EXPECT_TRUE (written.existsAsFile());
    }
}

// A missing output folder gives an error, but the job still answers Processing Finished.
TEST_F (JobControlTest, ProcessingErrorGivesErrorScriptsThenFinished)
{
    ProcessingFolderTurn turn;
    pwtest::TempDir temp;
    const auto a = writeTrack (temp.file ("in/a.wav"));
    const auto missing = temp.file ("no such folder");

    const int id = call ("startProcessing", jobArguments ({ track (a) }, missing.getFullPathName()));
    EXPECT_EQ (waitForReply (id).toString(), "Processing Finished");

    // juce::JSON::toString of a string gives it quoted and escaped, which is the form the error
    // scripts carry.
    const auto text = juce::JSON::toString ("ERROR Exception thrown: : Type(std::runtime_error) - Output path: '"
                                            + missing.getFullPathName() + "' does not exist");
    const juce::StringArray expected { "window.handleErrorEvent(" + text + ");", "window.captureErrorEvent(" + text + ");" };
    // The two error scripts are the only page scripts: no progress, phase or record is sent.
    EXPECT_EQ (pageScripts(), expected);
}

// Cancelling right after the start: six 20-second tracks give the job enough work that the cancel
// arrives before it ends.
TEST_F (JobControlTest, CancelledProcessingCommitsNothingAndAnswersCancelled)
{
    ProcessingFolderTurn turn;
    pwtest::TempDir temp;
    Args tracks;
    for (int i = 0; i < 6; ++i)
        tracks.add (track (writeTrack (temp.file ("in/t" + juce::String (i) + ".wav"), -20.0, 20.0)));
    temp.file ("out").createDirectory();

    const int job = call ("startProcessing", jobArguments (tracks, temp.file ("out").getFullPathName()));
    const int cancel = call ("cancelProcessing");
    EXPECT_EQ (replyTo (cancel).toString(), "Cancellation requested.");

    EXPECT_EQ (waitForReply (job).toString(), "Processing Cancelled");
    EXPECT_TRUE (jobIdle());
    // Zero children: no file or folder of the cancelled job was committed to the output.
    EXPECT_EQ (temp.file ("out").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}
