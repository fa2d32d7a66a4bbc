// The job threads: error texts of escaping exceptions, completion on every path,
// the analysis-only run with real fixtures, cancelling and destroying a running job.

#include "app/jobs/AnalysisOnlyThread.h"
#include "app/jobs/JobExceptionReporting.h"
#include "app/jobs/ProcessingThread.h"
#include "engine/analysis/UnsupportedChannelLayoutException.h"
#include "engine/limiter/ExcessiveGainReductionException.h"
#include "tests/support/JobTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using namespace sysctl;

namespace
{
    /** What a job thread reported through onError and onComplete. */
    struct Ending
    {
        juce::StringArray errors;
        // Both are atomics so the test thread can read them while the job runs. Counting
        // completions, not just flagging them, lets the tests check that there was exactly one.
        std::atomic<int> completions { 0 };
        std::atomic<bool> completedOnMessageThread { false };

        JobCompleteCallback onComplete()
        {
            return [this]
            {
                // Records where the last completion callback ran; the processing test expects the
                // message thread.
                completedOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
                ++completions;
            };
        }

        JobErrorCallback onError()
        {
            // Texts are added in the order they arrive, so a test can compare the whole list with
            // the one line it expects.
            return [this] (const juce::String& text) { errors.add (text); };
        }

        // Runs the message loop on the test thread until the first completion is counted, and
        // returns whatever the pump helper reports. The tests assert that this is true.
        bool waitForCompletion() { return pwtest::pumpMessagesUntil ([this] { return completions > 0; }); }
    };

    struct MessageThread : public ::testing::Test
    {
        // Creating the MessageManager from the test thread makes it the message thread. That is
        // why waitForCompletion can pump posted completions from here.
        void SetUp() override { juce::MessageManager::getInstance(); } // this thread becomes the message thread
    };
}

//==============================================================================
TEST (JobExceptionReporting, EscapingExceptionsBecomeOneLogLineAndOneErrorText)
{
    struct Case
    {
        const char* name;
        std::function<void()> doThrow;
        juce::String text;
    };

    // A std::exception becomes "ERROR Exception thrown: : Type(<its type>) - <what()>" with the
    // type's full name; a UTF-8 message must arrive as decoded text. Anything else thrown gives
    // one fixed text. Each case expects its text once in the error callback and once in the log.
    const Case cases[] = {
        { "runtime_error", [] { throw std::runtime_error ("Output path: '/x' does not exist"); },
          "ERROR Exception thrown: : Type(std::runtime_error) - Output path: '/x' does not exist" },
        { "own exception type", [] { throw ExcessiveGainReductionException ("too much"); },
          "ERROR Exception thrown: : Type(sysctl::ExcessiveGainReductionException) - too much" },
        { "UTF-8 message", [] { throw std::runtime_error ("caf\xc3\xa9"); },
          juce::String ("ERROR Exception thrown: : Type(std::runtime_error) - ") + juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")) },
        { "not a std::exception", [] { throw 42; },
          "ERROR Unexpected Unknown Exception. Non-standard exception caught." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Log lines are captured per case, so each case sees only its own single line.
        pwtest::LogCapture log;
        juce::StringArray errors;

        try { c.doThrow(); }
        catch (...) { reportCurrentException ([&] (const juce::String& t) { errors.add (t); }); }

        EXPECT_EQ (errors, juce::StringArray (c.text));
        EXPECT_EQ (log.lines, juce::StringArray (c.text));
    }

    // Outside a catch block there is nothing to report.
    juce::StringArray errors;
    // With no exception in flight, the reporter calls nothing.
    reportCurrentException ([&] (const juce::String& t) { errors.add (t); });
    EXPECT_TRUE (errors.isEmpty());
}

TEST (JobExceptionReporting, ErrorCallbackThatThrowsDoesNotEscape)
{
    pwtest::LogCapture log;
    int calls = 0;
    // A callback that throws on every call, as if its receiver were gone.
    const JobErrorCallback throwing = [&] (const juce::String&) { ++calls; throw std::runtime_error ("page gone"); };

    EXPECT_NO_THROW ({
        try { throw std::runtime_error ("first"); }
        catch (...) { reportCurrentException (throwing); }
    });
    // The callback is called twice in all. Neither of its throws leaves reportCurrentException,
    // and the failure ends up as a critical log line.
    EXPECT_EQ (calls, 2);
    EXPECT_TRUE (log.contains ("CRITICAL ERROR: Failed to log standard exception."));
}

//==============================================================================
class ProcessingThreadTest : public MessageThread {};

TEST_F (ProcessingThreadTest, FolderCheckFailureIsReportedOnceAndTheJobStillCompletes)
{
    pwtest::TempDir temp;
    pwtest::JobRecorder recorder;
    Ending ending;

    ProcessingRequest request;
    request.files.add ({ temp.file ("a.wav").getFullPathName(), temp.path().getFullPathName() });
    // The output folder does not exist, so the job fails its folder check before touching any
    // track.
    request.outputFolder = temp.file ("missing");
    request.cacheFile = temp.file ("cache.yml");
    request.targetLoudness = -14;

    {
        // The thread lives in an inner scope. Its destructor has therefore run before the checks
        // below.
        ProcessingThread thread (recorder.makeSettings (request), ending.onComplete(), ending.onError());
        thread.startThread();
        ASSERT_TRUE (ending.waitForCompletion());
    }

    EXPECT_EQ (ending.errors, juce::StringArray ("ERROR Exception thrown: : Type(std::runtime_error) - Output path: '"
                                                 + temp.file ("missing").getFullPathName() + "' does not exist"));
    EXPECT_EQ (ending.completions, 1);
    EXPECT_TRUE (ending.completedOnMessageThread);
    // The check fails before the first track, so no progress, phase or result was recorded.
    EXPECT_TRUE (recorder.events().empty());
    // The failed job never creates its cache file.
    EXPECT_FALSE (request.cacheFile.exists());
}

TEST_F (ProcessingThreadTest, JobWithoutTracksCompletesWithoutError)
{
    pwtest::TempDir temp;
    pwtest::JobRecorder recorder;
    Ending ending;

    ProcessingRequest request;
    request.outputFolder = temp.path();
    request.cacheFile = temp.file ("cache.yml");

    ProcessingThread thread (recorder.makeSettings (request), ending.onComplete(), ending.onError());
    // The thread name is part of what is checked here.
    EXPECT_EQ (thread.getThreadName(), "Processing Thread");
    thread.startThread();
    ASSERT_TRUE (ending.waitForCompletion());

    EXPECT_TRUE (ending.errors.isEmpty());
    // Even an empty track list gives the starting progress report, p0/0, and no error text.
    EXPECT_EQ (recorder.protocol(), "p0/0");
}

//==============================================================================
class AnalysisOnlyThreadTest : public MessageThread
{
protected:
    pwtest::TempDir temp;
    pwtest::JobRecorder recorder;
    Ending ending;

    juce::File sine (const juce::String& name, double peakDb, int channels = 2)
    {
        const auto file = temp.file (name);
        // A 4-second 997 Hz sine at 44.1 kHz with the given peak. A peak of -200 dB stands for
        // silence, and 3 channels give the layout that is refused.
        pwtest::writeWav (file, pwtest::makeSine (997.0, peakDb, 4.0, 44100.0, channels), 44100.0);
        return file;
    }

    ProcessingRequest requestFor (const juce::Array<juce::File>& files)
    {
        ProcessingRequest request;
        for (const auto& f : files)
            request.files.add ({ f.getFullPathName(), temp.path().getFullPathName() });
        request.targetLoudness = -14;
        return request;
    }

    void runJob (const ProcessingRequest& request)
    {
        AnalysisOnlyThread thread (recorder.makeSettings (request, false), ending.onComplete(), ending.onError());
        EXPECT_EQ (thread.getThreadName(), "Analysis Only Thread");
        thread.startThread();
        // An ASSERT inside a helper leaves only this helper. The calling test goes on to its own
        // checks even after a timeout.
        ASSERT_TRUE (ending.waitForCompletion());
    }
};

TEST_F (AnalysisOnlyThreadTest, EachTrackGivesOneRecordAndOneProgressReport)
{
    pwtest::LogCapture log;
    const auto loud = sine ("Loud.WAV", -6.0);
    const auto silent = sine ("silent.wav", -200.0);
    const auto damaged = temp.file ("damaged.wav");
    damaged.replaceWithText ("RIFF this is not audio");
    const auto text = temp.file ("notes.txt");
    text.replaceWithText ("x");
    const auto surround = sine ("surround.wav", -6.0, 3);
    const auto missing = temp.file ("missing.flac");

    runJob (requestFor ({ loud, silent, damaged, text, surround, missing }));

    // Six tracks give seven progress reports: one before the first track and one after each track,
    // ending at 6/6.
    EXPECT_EQ (recorder.protocol(), "p0/5 p1/6 p2/6 p3/6 p4/6 p5/6 p6/6");
    EXPECT_TRUE (recorder.phases().empty());
    // Every track gets a record, including the skipped, failed and missing ones.
    EXPECT_EQ (recorder.results().size(), 6u);
    EXPECT_TRUE (ending.errors.isEmpty());
    EXPECT_EQ (ending.completions, 1);

    // A measured track: its levels and those the target would give; the extension keeps its capitals.
    const auto l = recorder.resultsFor ("Loud.WAV").at (0);
    EXPECT_EQ (l.fileExtension, ".WAV");
    EXPECT_EQ (l.inputPath, temp.path().getFullPathName().toStdString());
    EXPECT_NEAR (l.originalPeak, -6.0f, 0.01f);
    EXPECT_FLOAT_EQ (l.adjustedLoudness, -14.0f);
    // The adjusted peak is the original peak moved by the gain that brings loudness to -14. For
    // example, loudness -17 and peak -6 give a gain of +3 and an adjusted peak of -3.
    EXPECT_FLOAT_EQ (l.adjustedPeak, l.originalPeak + (-14.0f - l.originalLoudness));
    EXPECT_TRUE (log.contains ("Analyzed file Loud.WAV, LUFS: "));

    // Silence measures nothing: no gain to the target, so no adjusted levels (not a peak near +188 dB).
    const auto s = recorder.resultsFor ("silent.wav").at (0);
    // Silence reads as the floor values -300 LUFS and -100 dB peak.
    EXPECT_FLOAT_EQ (s.originalLoudness, -300.0f);
    EXPECT_FLOAT_EQ (s.originalPeak, -100.0f);
    EXPECT_TRUE (std::isnan (s.adjustedLoudness));
    EXPECT_TRUE (std::isnan (s.adjustedPeak));
    // A NaN level is left out of the JSON object, not written as a number.
    EXPECT_TRUE (toJsonObject (s)["adjustedPeak"].isVoid());

    EXPECT_EQ (recorder.resultsFor ("damaged.wav").at (0).errorDuringProcessing,
               "Could not analyze 'damaged.wav'. The file may be corrupted or in an unsupported format.");
    EXPECT_TRUE (log.contains ("Analysis failed for damaged.wav: "));

    EXPECT_TRUE (recorder.resultsFor ("notes.txt").at (0).skippedDueToUnsupportedFormat);
    EXPECT_TRUE (recorder.resultsFor ("missing.flac").at (0).skippedDueToUnsupportedFormat);
    EXPECT_TRUE (log.contains ("Skipping file: '" + missing.getFullPathName() + ": Unsupported format or does not exist."));

    EXPECT_TRUE (recorder.resultsFor ("surround.wav").at (0).skippedDueToUnsupportedChannelLayout);
    EXPECT_TRUE (log.contains ("Skipping file '" + surround.getFullPathName() + "': "));

    // Nothing is written.
    EXPECT_EQ (temp.path().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 5);
}

TEST_F (AnalysisOnlyThreadTest, EmptyTrackListIsAnErrorAndTheJobStillCompletes)
{
    // An empty list is refused as an error but still completes once, with no events recorded.
    runJob (requestFor ({}));
    EXPECT_EQ (ending.errors, juce::StringArray ("ERROR Exception thrown: : Type(std::runtime_error) - Input file list is empty"));
    EXPECT_EQ (ending.completions, 1);
    EXPECT_TRUE (recorder.events().empty());
}

TEST_F (AnalysisOnlyThreadTest, CancelDuringATrackFinishesItAndStopsBeforeTheNext)
{
    pwtest::LogCapture log;
    const auto a = sine ("a.wav", -6.0);
    const auto b = sine ("b.wav", -6.0);
    const auto c = sine ("c.wav", -6.0);

    // The hook is called on the job thread after each recorded event: getCurrentThread names the
    // thread it signals. The first record asks that thread to stop.
    recorder.afterEvent = [] (const pwtest::JobEvent& e)
    {
        if (e.kind == pwtest::JobEvent::result)
            juce::Thread::getCurrentThread()->signalThreadShouldExit();
    };
    runJob (requestFor ({ a, b, c }));

    EXPECT_EQ (recorder.results().size(), 1u);
    // The first track finishes with its record and its progress report. The second track is never
    // started, which the log reports as file #2.
    EXPECT_EQ (recorder.protocol(), "p0/2 p1/3");
    EXPECT_TRUE (log.contains ("Cancelled analysis at file #2"));
    EXPECT_EQ (ending.completions, 1);
    EXPECT_TRUE (ending.errors.isEmpty());
}

TEST_F (AnalysisOnlyThreadTest, DestroyingARunningJobStopsItBetweenTracksAndWaitsForIt)
{
    juce::Array<juce::File> files;
    // Fifty entries but only one file: the first is a real sine, and the others repeat its path so
    // the list is long.
    for (int i = 0; i < 50; ++i)
        files.add (i == 0 ? sine ("first.wav", -6.0) : temp.file ("first.wav"));

    std::atomic<bool> firstResult { false };
    std::atomic<AnalysisOnlyThread*> running { nullptr };

    // The first result holds the job until the destructor has signalled it: on a busy machine the
    // short tracks could otherwise all be measured before the test thread gets there.
    recorder.afterEvent = [&] (const pwtest::JobEvent& e)
    {
        // exchange lets only the first record hold the job; every later event passes straight
        // through.
        if (e.kind != pwtest::JobEvent::result || firstResult.exchange (true))
            return;

        // Waits in 1 ms steps, about 20 s at most, so a signal that never comes cannot hang the
        // test.
        for (int waited = 0; waited < 20000; ++waited)
        {
            // running is atomic because the test thread sets it while the job thread reads it
            // here.
            if (auto* thread = running.load(); thread != nullptr && thread->threadShouldExit())
                break;
            juce::Thread::sleep (1);
        }
    };

    {
        AnalysisOnlyThread thread (recorder.makeSettings (requestFor (files), false), ending.onComplete(), ending.onError());
        // Set before the thread starts, so the hook can find it from the first record on.
        running = &thread;
        thread.startThread();
        // The object is destroyed only once the job is held inside a track's hook, so it is
        // destroyed mid-run.
        while (! firstResult)
            juce::Thread::sleep (1);
    } // the destructor signals and joins

    // Counted right after the destructor returns. The check 50 ms later shows that no event
    // arrived after the join.
    const auto countAfterDestruction = recorder.events().size();
    // Fewer than 50 records shows the job stopped between tracks instead of running to the end.
    EXPECT_LT (recorder.results().size(), 50u);
    juce::Thread::sleep (50);
    EXPECT_EQ (recorder.events().size(), countAfterDestruction);

    // The completion was still posted.
    EXPECT_TRUE (ending.waitForCompletion());
}
