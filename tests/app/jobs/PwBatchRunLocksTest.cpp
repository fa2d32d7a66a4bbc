// End to end through build/bench/pw_batch on real WAV files: runs that would write into the
// same folders at once (the second does not start), runs whose app folder is shared, entries
// left by runs that died, and folder links that loop.

#include "engine/staging/StagingArea.h"
#include "engine/system/RunLockRegistry.h"
#include "tests/support/PwBatchRunner.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace sysctl;

namespace
{
    using pwtest::BatchRun;

    class PwBatchRunLocks : public ::testing::Test
    {
    protected:
        pwtest::TempDir temp;
        juce::File home { temp.file ("home") };
        juce::File otherHome { temp.file ("other home") };
        juce::File runtime { temp.file ("runtime") };
        juce::File music { temp.file ("Music") };
        juce::File album { temp.file ("Music/Album") };
        juce::File backups { temp.file ("BAK") };
        juce::File processing { temp.file ("home/.config/pegelWerk/processingDirectory") };

        void SetUp() override
        {
            for (const auto& folder : { home, otherHome, runtime, backups })
                ASSERT_TRUE (folder.createDirectory().wasOk());
        }

        /** Mono 16-bit sines of `seconds` at about -23 LUFS, made with sox. */
        void writeTracks (const juce::File& folder, int count, double seconds = 3.2)
        {
            for (int i = 0; i < count; ++i)
                pwtest::makeWithSox ({ "-n", "-r", "22050", "-b", "16", "-c", "1",
                                       folder.getChildFile ("t" + juce::String (i).paddedLeft ('0', 2) + ".wav").getFullPathName(),
                                       "synth", juce::String (seconds), "sine", juce::String (300 + 40 * i), "vol", "0.1" });
        }

        BatchRun run (const juce::StringArray& args, const juce::File& appHome)
        {
            return pwtest::runPwBatch (appHome, args);
        }

        juce::StringArray processArgs (const juce::StringArray& extra = {}) const
        {
            juce::StringArray args { "process", "--target", "-14", "--backup", backups.getFullPathName() };
            args.addArray (extra);
            args.add (album.getFullPathName());
            return args;
        }

        static juce::String refusal (const juce::File& folder)
        {
            return "Another levelling run is using the folder '" + folder.getFullPathName()
                   + "'. Wait until it has ended, then start this one again.";
        }

        /** Every file below a folder, with its bytes. */
        static std::map<juce::String, juce::MemoryBlock> snapshot (const juce::File& folder) { return pwtest::snapshotFolder (folder); }

        /** Starts pw_batch and returns once it has announced its processing phase (and so holds its folders). */
        static bool startAndWaitForProcessing (juce::ChildProcess& process, const juce::File& appHome, const juce::StringArray& arguments)
        {
            return startAndWaitForProcessing (process, juce::StringArray ("HOME=" + appHome.getFullPathName()), arguments);
        }

        /** The same with `environment` given to env(1): "NAME=value" to set, "-u", "NAME" to unset. */
        static bool startAndWaitForProcessing (juce::ChildProcess& process, const juce::StringArray& environment,
                                               const juce::StringArray& arguments)
        {
            juce::StringArray args { "env" };
            args.addArray (environment);
            args.add (pwtest::pwBatchExecutable().getFullPathName());
            args.addArray (arguments);

            if (! process.start (args, juce::ChildProcess::wantStdOut))
                return false;

            juce::String seen;
            char buffer[4096];

            while (! seen.contains ("\"phase\": \"processing\""))
            {
                const auto got = process.readProcessOutput (buffer, sizeof (buffer));

                if (got <= 0)
                    return false;

                seen += juce::String::fromUTF8 (buffer, got);
            }

            return true;
        }

        /** Runs pw_batch to its end with `environment` given to env(1). */
        static BatchRun runWith (const juce::StringArray& environment, const juce::StringArray& arguments)
        {
            juce::StringArray args { "env" };
            args.addArray (environment);
            args.add (pwtest::pwBatchExecutable().getFullPathName());
            args.addArray (arguments);

            juce::ChildProcess process;
            return process.start (args, juce::ChildProcess::wantStdOut) ? pwtest::finishPwBatch (process) : BatchRun();
        }

    };
}

//==============================================================================
TEST_F (PwBatchRunLocks, ASecondRunOnTheSameFolderDoesNotStartWhileTheFirstRunsAndDoesOnceItEndedOrDied)
{
    ASSERT_TRUE (album.createDirectory().wasOk());
    writeTracks (album, 24, 20.0);
    const auto originals = snapshot (album);

    struct Round { const char* name; bool killFirst; bool sharedAppFolder; };
    const Round rounds[] {
        { "first run ends, two app folders",    false, false },
        { "first run killed, two app folders",  true,  false },
        { "first run ends, one app folder",     false, true },
    };

    for (const auto& round : rounds)
    {
        SCOPED_TRACE (round.name);
        const bool killFirst = round.killFirst;
        // A fresh start: the cache of the round before would know the tracks restored in its second.
        for (const auto& folder : { backups, home })
        {
            folder.deleteRecursively();
            ASSERT_TRUE (folder.createDirectory().wasOk());
        }

        for (const auto& [name, bytes] : originals)
            ASSERT_TRUE (album.getChildFile (name).replaceWithData (bytes.getData(), bytes.getSize()));

        // One track at a time, so the first run lasts while the second one tries.
        juce::ChildProcess first;
        ASSERT_TRUE (startAndWaitForProcessing (first, home, processArgs ({ "--threads", "1" })));

        // The same music, from another app folder or the same one (whose processing folder the first
        // run works in): refused, and nothing of the first run's touched.
        const auto second = run (processArgs(), round.sharedAppFolder ? home : otherHome);
        EXPECT_EQ (second.exitCode, 1);
        ASSERT_EQ (second.of ("error").size(), 1u);
        EXPECT_TRUE (second.of ("error")[0]["message"].toString().endsWith (refusal (round.sharedAppFolder ? processing : backups)))
            << second.of ("error")[0]["message"].toString();
        EXPECT_TRUE (second.of ("result").empty());

        if (killFirst)
            first.kill();

        first.readAllProcessOutput();
        first.waitForProcessToFinish (120000);

        // Its entry stays in the registry when it was killed, but names a process that has ended.
        // (The same app folder: its cache knows what the first run levelled.)
        const auto third = run (processArgs(), home);
        EXPECT_EQ (third.exitCode, 0);
        EXPECT_TRUE (third.of ("error").empty());
        EXPECT_EQ (third.lastResults().size(), originals.size());

        // Every original is in place or in the backup folder.
        for (const auto& [name, bytes] : originals)
            EXPECT_EQ (pwtest::readBytes (backups.getChildFile ("Album").getChildFile (name)), bytes) << name;
    }
}

TEST_F (PwBatchRunLocks, ADesktopRunAndACronRunFindEachOtherWhetherTheyShareTheHomeOrTheBackupFolder)
{
    // Two albums; the desktop's environment has a runtime folder, cron's has none.
    const auto second = temp.file ("Music/Second");
    for (const auto& folder : { album, second })
        ASSERT_TRUE (folder.createDirectory().wasOk());
    writeTracks (album, 12, 20.0);
    writeTracks (second, 2);
    const auto originals = snapshot (album), secondOriginals = snapshot (second);

    const juce::StringArray desktop { "XDG_RUNTIME_DIR=" + runtime.getFullPathName() };
    const juce::StringArray cron { "-u", "XDG_RUNTIME_DIR" };

    struct Round { const char* name; bool desktopFirst; bool sameHome; };
    const Round rounds[] {
        { "desktop, then cron, one HOME",         true,  true },
        { "cron, then desktop, one HOME",         false, true },
        { "desktop, then cron, two HOMEs",        true,  false },
    };

    for (const auto& round : rounds)
    {
        SCOPED_TRACE (round.name);

        for (const auto& folder : { backups, home, otherHome })
        {
            folder.deleteRecursively();
            ASSERT_TRUE (folder.createDirectory().wasOk());
        }

        for (const auto& [name, bytes] : originals)
            ASSERT_TRUE (album.getChildFile (name).replaceWithData (bytes.getData(), bytes.getSize()));

        auto firstEnvironment = round.desktopFirst ? desktop : cron;
        auto secondEnvironment = round.desktopFirst ? cron : desktop;
        firstEnvironment.add ("HOME=" + home.getFullPathName());
        secondEnvironment.add ("HOME=" + (round.sameHome ? home : otherHome).getFullPathName());

        // One track at a time, so the first run lasts while the second one tries; both back up
        // into one folder.
        juce::ChildProcess firstRun;
        ASSERT_TRUE (startAndWaitForProcessing (firstRun, firstEnvironment, processArgs ({ "--threads", "1" })));

        juce::StringArray secondArgs { "process", "--target", "-14", "--backup", backups.getFullPathName(), second.getFullPathName() };
        const auto refused = runWith (secondEnvironment, secondArgs);
        EXPECT_EQ (refused.exitCode, 1);
        ASSERT_EQ (refused.of ("error").size(), 1u);
        EXPECT_TRUE (refused.of ("error")[0]["message"].toString().endsWith (refusal (round.sameHome ? processing : backups)))
            << refused.of ("error")[0]["message"].toString();
        EXPECT_TRUE (refused.of ("result").empty());

        // The first run ends as if it had been alone: every track levelled from its own audio.
        const auto first = pwtest::finishPwBatch (firstRun);
        EXPECT_EQ (first.exitCode, 0);
        EXPECT_TRUE (first.of ("error").empty());

        for (const auto& [name, bytes] : originals)
        {
            EXPECT_EQ (pwtest::readBytes (backups.getChildFile ("Album").getChildFile (name)), bytes) << name;
            EXPECT_NE (pwtest::readBytes (album.getChildFile (name)), bytes) << name;
        }

        EXPECT_TRUE (snapshot (second) == secondOriginals);
        EXPECT_FALSE (backups.getChildFile ("Second").exists());
    }
}

TEST_F (PwBatchRunLocks, AFolderHeldByALiveRunItselfInsideOrAroundItIsRefusedByName)
{
    ASSERT_TRUE (album.createDirectory().wasOk());
    writeTracks (album, 2);
    const auto out = temp.file ("Out");
    ASSERT_TRUE (out.getChildFile ("Album").createDirectory().wasOk());

    struct Case { const char* name; juce::File held; bool intoOutput; juce::File named; };
    const Case cases[] {
        { "the track folder",                   album,                       false, album },
        { "the folder around the track folder", music,                       false, album },
        { "a folder inside the output folder",  out.getChildFile ("Album"),  true,  out },
        { "the backup folder",                  backups,                     false, backups },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        {
            RunLockRegistry other;
            ASSERT_TRUE (other.hold ({ c.held }).wasOk());
            const std::vector<std::map<juce::String, juce::MemoryBlock>> before { snapshot (music), snapshot (backups), snapshot (out) };

            const auto refused = run (processArgs (c.intoOutput ? juce::StringArray ("--output", out.getFullPathName())
                                                                : juce::StringArray()), home);
            EXPECT_EQ (refused.exitCode, 1);
            ASSERT_EQ (refused.of ("error").size(), 1u);
            EXPECT_TRUE (refused.of ("error")[0]["message"].toString().endsWith (refusal (c.named)))
                << refused.of ("error")[0]["message"].toString();
            EXPECT_TRUE (refused.of ("result").empty());

            // Nothing written.
            const std::vector<std::map<juce::String, juce::MemoryBlock>> after { snapshot (music), snapshot (backups), snapshot (out) };
            EXPECT_TRUE (after == before);
        }

        // A sibling of a held folder is no collision.
        RunLockRegistry sibling;
        ASSERT_TRUE (sibling.hold ({ temp.file ("Music/Other") }).wasOk());
        const auto allowed = run (processArgs(), home);
        EXPECT_EQ (allowed.exitCode, 0) << (allowed.of ("error").empty() ? juce::String() : allowed.of ("error")[0]["message"].toString());
    }
}

TEST_F (PwBatchRunLocks, ARunSharingTheAppFolderNeverEmptiesTheProcessingFolderOfALiveRun)
{
    ASSERT_TRUE (album.createDirectory().wasOk());
    writeTracks (album, 1);

    // A live run of the same app folder, on other music, with a working copy in the shared folder.
    ASSERT_TRUE (processing.createDirectory().wasOk());
    const auto workingCopy = processing.getChildFile ("1_other.wav");
    ASSERT_TRUE (workingCopy.replaceWithText ("the other run's working copy"));

    {
        RunLockRegistry other;
        ASSERT_TRUE (other.hold ({ processing, temp.file ("Other music/Album") }).wasOk());

        const auto refused = run (processArgs(), home);
        EXPECT_EQ (refused.exitCode, 1);
        ASSERT_EQ (refused.of ("error").size(), 1u);
        EXPECT_TRUE (refused.of ("error")[0]["message"].toString().endsWith (refusal (processing)))
            << refused.of ("error")[0]["message"].toString();
        EXPECT_EQ (workingCopy.loadFileAsString(), "the other run's working copy");
    }

    // A run that died: its entry is ignored, and the working copy it made (and listed) is removed
    // like any leftover.
    const auto source = temp.file ("other.wav");
    ASSERT_TRUE (source.replaceWithText ("the other run's working copy"));
    ASSERT_TRUE (workingCopy.deleteFile());
    const auto pid = ::fork();

    if (pid == 0)
    {
        RunLockRegistry dead;
        const bool held = dead.hold ({ processing }).wasOk();
        StagingArea staging ({}, {}, processing);
        std::_Exit (held && staging.stage (source) == workingCopy ? 0 : 1);
    }

    ASSERT_EQ (pwtest::waitForProcess (pid, 10000), 0);

    const auto allowed = run (processArgs(), home);
    EXPECT_EQ (allowed.exitCode, 0);
    EXPECT_FALSE (workingCopy.exists());
}

//==============================================================================
TEST_F (PwBatchRunLocks, FolderLinksThatLoopEndAndEachTrackIsLevelledOnce)
{
    ASSERT_TRUE (album.getChildFile ("Disc").createDirectory().wasOk());
    writeTracks (album, 1);
    writeTracks (album.getChildFile ("Disc"), 1);

    ASSERT_EQ (::symlink (".", album.getChildFile ("A_loop").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink (".", album.getChildFile ("B_loop").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ("..", album.getChildFile ("Disc/up").getFullPathName().toRawUTF8()), 0);

    // A walk that does not end is cut off here instead of filling the memory.
    const auto started = juce::Time::getMillisecondCounter();
    juce::ChildProcess process;
    ASSERT_TRUE (process.start ({ "timeout", "-s", "KILL", "120", "env", "HOME=" + home.getFullPathName(),
                                  pwtest::pwBatchExecutable().getFullPathName(), "process", "--target", "-14",
                                  album.getFullPathName() }, juce::ChildProcess::wantStdOut));
    const auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (130000);
    EXPECT_EQ (process.getExitCode(), 0u) << "took " << (juce::Time::getMillisecondCounter() - started) << " ms";

    juce::StringArray levelled;
    for (const auto& line : juce::StringArray::fromLines (output))
        if (const auto e = juce::JSON::parse (line); e["event"] == "result" && e["outputPath"].toString().isNotEmpty())
            levelled.add (juce::File (e["filePath"].toString()).getRelativePathFrom (album));

    EXPECT_EQ (levelled, juce::StringArray ("Disc/t00.wav", "t00.wav"));
}
