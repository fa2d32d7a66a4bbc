// pw_batch killed (kill -9) while the external LAME program decodes for it, once for the MP3
// limiter and once for the analyser's fallback: LAME ends with it, its files lie in the
// processing folder (never in the system's temporary folder), and the next run empties that.

#include "tests/support/PwBatchRunner.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>

TEST (KilledBatch, LameEndsWithTheProgramAndItsFilesGoWithTheNextRun)
{
    for (const auto* tool : { "sox", "lame" })
        if (! pwtest::haveTool (tool))
            GTEST_SKIP() << tool << " is missing";

    pwtest::TempDir temp;
    const auto home = temp.file ("home");
    const auto systemTemp = temp.file ("tmp");
    const auto processingFolder = temp.file ("home/.config/pegelWerk/processingDirectory");
    const auto album = temp.file ("Music/Album");

    for (const auto& folder : { home, systemTemp, album })
        ASSERT_TRUE (folder.createDirectory().wasOk());

    // A track that needs the limiter (its clicks would clip at the target), so the MP3 rewriter
    // decodes it with LAME; and a lone frame, which libmpg123 refuses, so the analyser does.
    const auto wav = temp.file ("peaky.wav");
    pwtest::makeWithSox ({ "-n", "-r", "44100", "-b", "16", "-c", "2", temp.file ("sine.wav").getFullPathName(),
                           "synth", "4", "sine", "997", "vol", "-24dB" });
    pwtest::makeWithSox ({ "-n", "-r", "44100", "-b", "16", "-c", "2", temp.file ("clicks.wav").getFullPathName(),
                           "synth", "4", "square", "2", "vol", "-11dB", "highpass", "3000" });
    pwtest::makeWithSox ({ "-m", temp.file ("sine.wav").getFullPathName(), temp.file ("clicks.wav").getFullPathName(),
                           wav.getFullPathName() });
    const auto peaky = album.getChildFile ("peaky.mp3");
    pwtest::makeWithTool ({ "lame", "--quiet", "-b", "128", wav.getFullPathName(), peaky.getFullPathName() });

    const auto whole = temp.file ("whole.mp3");
    pwtest::makeWithTool ({ "lame", "--quiet", "-t", "-b", "128", wav.getFullPathName(), whole.getFullPathName() });
    const auto bytes = pwtest::readBytes (whole);
    const auto padding = (static_cast<const juce::uint8*> (bytes.getData())[2] >> 1) & 1;
    const auto lone = album.getChildFile ("lone.mp3");
    ASSERT_TRUE (lone.replaceWithData (bytes.getData(), (size_t) (417 + padding)));   // the first frame alone

    // pw_batch copied beside a "lame" that tells its process id and arguments, then takes its time.
    const auto bin = temp.file ("bin");
    ASSERT_TRUE (bin.createDirectory().wasOk());
    const auto program = bin.getChildFile ("pw_batch");
    ASSERT_TRUE (pwtest::pwBatchExecutable().copyFileTo (program));
    ASSERT_TRUE (program.setExecutePermission (true));
    const auto pidFile = temp.file ("lame.pid");
    const auto argumentsFile = temp.file ("lame.arguments");
    const auto lame = bin.getChildFile ("lame");
    ASSERT_TRUE (lame.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + argumentsFile.getFullPathName() + "\"\n"
                                       "echo $$ > \"" + pidFile.getFullPathName() + ".part\"\n"
                                       "mv \"" + pidFile.getFullPathName() + ".part\" \"" + pidFile.getFullPathName() + "\"\n"
                                       "exec sleep 600\n", false, false, "\n"));
    ASSERT_TRUE (lame.setExecutePermission (true));

    // Orphans of this test come to it: it can tell whether LAME outlived pw_batch, and reap it.
    ASSERT_EQ (::prctl (PR_SET_CHILD_SUBREAPER, 1), 0);

    struct Case { const char* what; juce::StringArray arguments; };
    const Case cases[] = {
        { "the MP3 limiter's decode", { "process", "--target", "-14", "--threads", "1", peaky.getFullPathName() } },
        { "the analyser's fallback",  { "analyse", "--target", "-14", lone.getFullPathName() } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        pidFile.deleteFile();
        argumentsFile.deleteFile();

        juce::StringArray command { "env", "HOME=" + home.getFullPathName(), "TMPDIR=" + systemTemp.getFullPathName(),
                                    program.getFullPathName() };
        command.addArray (c.arguments);
        juce::ChildProcess batch;
        ASSERT_TRUE (batch.start (command, 0));

        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 120000.0;
        while (! pidFile.existsAsFile() && batch.isRunning() && juce::Time::getMillisecondCounterHiRes() < deadline)
            juce::Thread::sleep (5);

        const auto lamePid = (pid_t) pidFile.loadFileAsString().trim().getIntValue();
        ASSERT_GT (lamePid, 0) << "LAME was not started";

        ASSERT_TRUE (batch.kill());
        batch.waitForProcessToFinish (10000);

        const auto status = pwtest::waitForProcess (lamePid, 10000);
        ASSERT_GE (status, 0) << "LAME outlived pw_batch";

        EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL) << status;

        // What it was given lies in the processing folder and is no track.
        const auto arguments = juce::StringArray::fromLines (argumentsFile.loadFileAsString().trim());
        ASSERT_EQ (arguments.size(), 4) << arguments.joinIntoString (" ");
        EXPECT_EQ (arguments[1], "--decode");

        for (const auto& path : { arguments[2], arguments[3] })
        {
            EXPECT_EQ (juce::File (path).getParentDirectory(), processingFolder) << path;
            EXPECT_TRUE (juce::File (path).existsAsFile()) << path;   // the kill left it
        }

        EXPECT_EQ (systemTemp.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    }

    // The next run empties the processing folder (here one that levels the MP3 without LAME).
    const auto next = pwtest::runPwBatch (home, { "process", "--target", "-14", "--no-limiter-mp3", peaky.getFullPathName() });
    EXPECT_EQ (next.exitCode, 0);
    EXPECT_EQ (processingFolder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}
