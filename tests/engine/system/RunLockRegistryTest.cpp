// The registry of the folders that running jobs hold: what collides, what a run that ended or
// died leaves (nothing that counts), and what a hold costs (no descriptor per folder).

#include "engine/system/RunLockRegistry.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sysctl;

namespace
{
    int openDescriptors()
    {
        return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles);
    }

    juce::String refusal (const juce::File& folder)
    {
        return "Another levelling run is using the folder '" + folder.getFullPathName()
               + "'. Wait until it has ended, then start this one again.";
    }

    class RunLockRegistryTest : public ::testing::Test
    {
    protected:
        pwtest::TempDir temp;
        juce::File registry { temp.file ("runtime") };
        juce::File music { temp.file ("Music") };

        void SetUp() override { ASSERT_TRUE (registry.createDirectory().wasOk()); }

        /** Holds `folders` in a child process that then ends without giving them back, as a killed run. */
        void holdInAProcessThatDies (const juce::Array<juce::File>& folders)
        {
            const auto pid = ::fork();

            if (pid == 0)
            {
                RunLockRegistry dying (registry);
                std::_Exit (dying.hold (folders).wasOk() ? 0 : 1);
            }

            ASSERT_EQ (pwtest::waitForProcess (pid, 10000), 0);
        }
    };
}

//==============================================================================
TEST_F (RunLockRegistryTest, AFolderCollidesWithItselfWhatLiesInsideAndAroundItButNotASibling)
{
    const auto album = music.getChildFile ("Album");
    ASSERT_TRUE (album.getChildFile ("Disc 1").createDirectory().wasOk());
    ASSERT_TRUE (temp.file ("Musicals").createDirectory().wasOk());
    ASSERT_TRUE (album.createSymbolicLink (temp.file ("link to Album"), false));

    struct Case { const char* name; juce::File wanted; bool collides; };
    const Case cases[] {
        { "the same folder",                 album,                                      true },
        { "a folder inside it",              album.getChildFile ("Disc 1"),             true },
        { "a folder inside, not made yet",   album.getChildFile ("New/Deeper"),         true },
        { "the folder around it",            music,                                      true },
        { "the same folder through a link",  temp.file ("link to Album"),               true },
        { "a sibling",                       music.getChildFile ("Other"),              false },
        { "a name that only begins alike",   temp.file ("Musicals"),                    false },
        { "the folder around, named alike",  music.getChildFile ("Album 2"),            false },
    };

    RunLockRegistry first (registry);
    ASSERT_TRUE (first.hold ({ album }).wasOk());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RunLockRegistry second (registry);
        const auto result = second.hold ({ temp.file ("elsewhere"), c.wanted });
        EXPECT_EQ (result.failed(), c.collides);

        if (c.collides)
        {
            EXPECT_EQ (result.getErrorMessage(), refusal (c.wanted));
        }
    }
}

TEST_F (RunLockRegistryTest, HoldsGivenBackOrLeftByProcessesThatEndedCountForNothing)
{
    const auto album = music.getChildFile ("Album");

    // Given back by release(), and by the destructor.
    {
        RunLockRegistry first (registry);
        ASSERT_TRUE (first.hold ({ album }).wasOk());
        first.release();

        RunLockRegistry second (registry);
        ASSERT_TRUE (second.hold ({ album }).wasOk());
    }

    RunLockRegistry third (registry);
    ASSERT_TRUE (third.hold ({ album }).wasOk());
    third.release();

    // Left by a run that died.
    holdInAProcessThatDies ({ album });
    RunLockRegistry afterDeath (registry);
    EXPECT_TRUE (afterDeath.hold ({ album }).wasOk());
    afterDeath.release();

    // An entry whose process id was taken by another process since (this one, started at another
    // time), and a line that cannot be read, are ignored; the live entry beside them still counts.
    const auto file = registry.getChildFile ("pegelwerk-holds");
    const auto live = file.loadFileAsString();
    const auto reused = "{\"pid\": " + juce::String ((int) ::getpid()) + ", \"start\": \"1\", \"token\": \"x\", \"folders\": [\""
                        + album.getFullPathName() + "\"]}\n";
    ASSERT_TRUE (file.replaceWithText (reused + "{\"pid\": 12, \"folders\n"));

    RunLockRegistry afterReuse (registry);
    EXPECT_TRUE (afterReuse.hold ({ album }).wasOk());
    RunLockRegistry whileHeld (registry);
    EXPECT_FALSE (whileHeld.hold ({ album }).wasOk());
}

TEST_F (RunLockRegistryTest, AHoldOverThousandsOfFoldersKeepsNoDescriptorAndListsOnlyTheOutermost)
{
    juce::Array<juce::File> folders;

    for (int i = 0; i < 3000; ++i)
        folders.add (music.getChildFile ("Artist " + juce::String (i % 300)).getChildFile ("Album " + juce::String (i)));

    folders.add (music.getChildFile ("Artist 7"));   // holds ten of the above

    const auto before = openDescriptors();
    RunLockRegistry run (registry);
    ASSERT_TRUE (run.hold (folders).wasOk());
    EXPECT_EQ (openDescriptors(), before);

    const auto entry = juce::JSON::parse (registry.getChildFile ("pegelwerk-holds").loadFileAsString());
    EXPECT_EQ ((int) entry["pid"], (int) ::getpid());
    EXPECT_EQ (entry["start"].toString(), RunLockRegistry::startTimeOf ((int) ::getpid()));
    EXPECT_EQ (entry["folders"].size(), 3000 - 10 + 1);

    // The lock file is open only while the registry is read and written, never while a run holds folders.
    const auto lockFile = registry.getChildFile ("pegelwerk-holds.lock");
    EXPECT_TRUE (lockFile.existsAsFile());

    for (const auto& fd : juce::File ("/proc/self/fd").findChildFiles (juce::File::findFiles, false))
        EXPECT_NE (fd.getLinkedTarget(), lockFile);

    RunLockRegistry other (registry);
    EXPECT_EQ (other.hold ({ music.getChildFile ("Artist 7/Album 1997") }).getErrorMessage(),
               refusal (music.getChildFile ("Artist 7/Album 1997")));
}

TEST (RunLockRegistry, ProcessesAreTakenForRunningOnlyWithTheirOwnStartTime)
{
    const auto mine = RunLockRegistry::startTimeOf ((int) ::getpid());
    ASSERT_TRUE (mine.isNotEmpty());
    EXPECT_TRUE (RunLockRegistry::isRunning ((int) ::getpid(), mine));
    EXPECT_FALSE (RunLockRegistry::isRunning ((int) ::getpid(), mine + "0"));
    EXPECT_FALSE (RunLockRegistry::isRunning (0, {}));

    const auto pid = ::fork();
    if (pid == 0)
        std::_Exit (0);
    ASSERT_EQ (pwtest::waitForProcess (pid, 10000), 0);
    EXPECT_FALSE (RunLockRegistry::isRunning (pid, {}));
}

namespace
{
    /** A child that sleeps until it is killed, run from a copy of sleep(1) called `name` (which
        /proc/<pid>/stat shows in parentheses). */
    pid_t startSleeper (const juce::File& program)
    {
        const auto pid = ::fork();

        if (pid == 0)
        {
            const auto path = program.getFullPathName().toStdString();
            ::execl (path.c_str(), path.c_str(), "600", (char*) nullptr);
            std::_Exit (127);
        }

        // Until it has exec'd, its stat shows this program's name.
        for (int i = 0; i < 500 && ! juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString()
                                         .contains ("(" + program.getFileName().substring (0, 15) + ")"); ++i)
            juce::Thread::sleep (2);

        return pid;
    }

    void endSleeper (pid_t pid)
    {
        ::kill (pid, SIGKILL);
        pwtest::waitForProcess (pid, 10000);
    }
}

TEST (RunLockRegistry, TheStartTimeIsTheTwentySecondFieldOfARealProcessWhateverItsName)
{
    pwtest::TempDir temp;
    const juce::File sleep ("/bin/sleep");
    ASSERT_TRUE (sleep.existsAsFile());

    // Names with spaces and parentheses, which a split of the whole line or at the first ")" misreads.
    const auto plain = temp.file ("sleeper");
    const auto odd = temp.file (") 1 2 (x) ");
    for (const auto& program : { plain, odd })
    {
        ASSERT_TRUE (sleep.copyFileTo (program));
        ASSERT_TRUE (program.setExecutePermission (true));
    }

    // Three processes started one after the other, a few clock ticks apart: their start times
    // (in clock ticks since boot) are those of the order they were started in.
    const auto first = startSleeper (plain);
    juce::Thread::sleep (60);
    const auto second = startSleeper (odd);
    juce::Thread::sleep (60);
    const auto third = startSleeper (plain);

    const auto timeOf = [] (pid_t pid) { return RunLockRegistry::startTimeOf ((int) pid); };
    const auto ticks = [&] (pid_t pid) { return timeOf (pid).getLargeIntValue(); };

    for (const auto pid : { first, second, third })
    {
        EXPECT_TRUE (timeOf (pid).containsOnly ("0123456789")) << timeOf (pid);
        EXPECT_GT (ticks (pid), 0) << timeOf (pid);
    }

    EXPECT_LT (ticks (first), ticks (second));
    EXPECT_LT (ticks (second), ticks (third));
    EXPECT_GE (ticks (first), ticks (::getpid()));

    EXPECT_TRUE (RunLockRegistry::isRunning ((int) second, timeOf (second)));
    EXPECT_FALSE (RunLockRegistry::isRunning ((int) second, timeOf (first)));

    for (const auto pid : { first, second, third })
        endSleeper (pid);

    EXPECT_TRUE (timeOf (second).isEmpty());
}

TEST_F (RunLockRegistryTest, AnEntryWhoseProcessIdNowBelongsToAnotherProcessIsIgnored)
{
    const auto album = music.getChildFile ("Album");
    const auto file = registry.getChildFile ("pegelwerk-holds");

    // A run that held the album and was killed; its process id then went to another process,
    // started later (here: the entry is made to name a live sleeper).
    holdInAProcessThatDies ({ album });
    auto entry = juce::JSON::parse (file.loadFileAsString());
    ASSERT_TRUE (entry.isObject());
    ASSERT_TRUE (entry["start"].toString().isNotEmpty());

    juce::Thread::sleep (30);
    const auto sleeper = startSleeper (juce::File ("/bin/sleep"));
    entry.getDynamicObject()->setProperty ("pid", (int) sleeper);

    struct Case { const char* name; juce::String start; bool refused; };
    const Case cases[] {
        { "the killed run's start time",  entry["start"].toString(),                  false },
        { "the live process's own",       RunLockRegistry::startTimeOf ((int) sleeper), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        entry.getDynamicObject()->setProperty ("start", c.start);
        ASSERT_TRUE (file.replaceWithText (juce::JSON::toString (entry, true) + "\n"));

        RunLockRegistry next (registry);
        EXPECT_EQ (next.hold ({ album }).failed(), c.refused);
    }

    endSleeper (sleeper);
}

TEST_F (RunLockRegistryTest, AFolderLockedFromInsideIsFoundFromAnyRegistryAndThroughALink)
{
    const auto processing = temp.file ("app/processingDirectory");
    ASSERT_TRUE (processing.createDirectory().wasOk());
    ASSERT_TRUE (processing.createSymbolicLink (temp.file ("link to processing"), false));
    const auto otherRegistry = temp.file ("other runtime");
    ASSERT_TRUE (otherRegistry.createDirectory().wasOk());

    {
        RunLockRegistry first (registry);
        ASSERT_TRUE (first.hold ({ music.getChildFile ("A") }, { processing }).wasOk());

        // Another registry (another /tmp) and other music: the lock inside the folder is found.
        for (const auto& wanted : { processing, temp.file ("link to processing") })
        {
            RunLockRegistry second (otherRegistry);
            EXPECT_EQ (second.hold ({ music.getChildFile ("B") }, { wanted }).getErrorMessage(), refusal (wanted));
        }

        // A refused run took nothing: its other folders are free.
        RunLockRegistry third (otherRegistry);
        EXPECT_TRUE (third.hold ({ music.getChildFile ("B") }).wasOk());
    }

    // Given back with its file: the folder holds nothing of the lock.
    EXPECT_EQ (processing.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    RunLockRegistry after (otherRegistry);
    EXPECT_TRUE (after.hold ({}, { processing }).wasOk());
}

TEST_F (RunLockRegistryTest, AFolderReachedThroughABindMountIsTheFolderItself)
{
    const auto album = music.getChildFile ("Album");
    const auto mountPoint = temp.file ("mounted");
    ASSERT_TRUE (album.getChildFile ("Disc 1").createDirectory().wasOk());
    ASSERT_TRUE (mountPoint.createDirectory().wasOk());

    RunLockRegistry first (registry);
    ASSERT_TRUE (first.hold ({ album }).wasOk());

    // In a child with a mount namespace of its own, so that the mount goes with it.
    const auto pid = ::fork();

    if (pid == 0)
    {
        if (::unshare (CLONE_NEWNS) != 0 || ::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount (music.getFullPathName().toRawUTF8(), mountPoint.getFullPathName().toRawUTF8(), nullptr, MS_BIND, nullptr) != 0)
            std::_Exit (77);

        int refused = 0;

        for (const auto* wanted : { "Album", "Album/Disc 1", "Album/New" })
        {
            RunLockRegistry second (registry);
            refused += second.hold ({ mountPoint.getChildFile (wanted) }).failed() ? 1 : 0;
        }

        RunLockRegistry sibling (registry);
        std::_Exit (refused == 3 && sibling.hold ({ mountPoint.getChildFile ("Other") }).wasOk() ? 0 : 1);
    }

    const auto status = pwtest::waitForProcess (pid, 10000);
    ASSERT_TRUE (WIFEXITED (status));

    if (WEXITSTATUS (status) == 77)
        GTEST_SKIP() << "bind mounts need root and mount namespaces";

    EXPECT_EQ (WEXITSTATUS (status), 0);
}
