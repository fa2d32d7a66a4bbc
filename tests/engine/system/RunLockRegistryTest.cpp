// The registry of the folders that running jobs hold: what collides, what a run that ended or
// died leaves (nothing that counts), and what a hold costs (no descriptor per folder).

#include "engine/system/RunLockRegistry.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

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
    const auto file = registry.getChildFile ("pegelwerk-runs");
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

    const auto entry = juce::JSON::parse (registry.getChildFile ("pegelwerk-runs").loadFileAsString());
    EXPECT_EQ ((int) entry["pid"], (int) ::getpid());
    EXPECT_EQ (entry["start"].toString(), RunLockRegistry::startTimeOf ((int) ::getpid()));
    EXPECT_EQ (entry["folders"].size(), 3000 - 10 + 1);

    // The lock file is open only while the registry is read and written, never while a run holds folders.
    const auto lockFile = registry.getChildFile ("pegelwerk-runs.lock");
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
