/*
  ==============================================================================

   SessionLogTest.cpp
   Naming and pruning of the session logs.

  ==============================================================================
*/

#include "app/SessionLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace sysctl;

namespace
{

juce::StringArray namesIn (const juce::File& folder)
{
    juce::StringArray names;
    // Lists files only, not subfolders and not recursively.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
        names.add (entry.getFile().getFileName());
    // The sort is case-sensitive, since ignoreCase is false.
    names.sort (false);
    return names;
}

/** Old logs named like real ones, one second apart, oldest first. */
juce::StringArray makeOldLogs (const juce::File& folder, int count)
{
    juce::StringArray names;
    // juce::Time months count from 0, so this is 1 January 2024, 08:00:00 local time.
    const auto start = juce::Time (2024, 0, 1, 8, 0, 0);

    for (int i = 0; i < count; ++i)
    {
        // For example, i = 0 gives "20240101_080000_pegelWerkSession.log" and i = 1 gives
        // "…_080001_…". Sorting the names therefore puts the oldest first.
        const auto name = (start + juce::RelativeTime::seconds (i)).formatted ("%Y%m%d_%H%M%S") + "_pegelWerkSession.log";
        folder.getChildFile (name).replaceWithText ("old log\n");
        names.add (name);
    }

    return names;
}

} // namespace

TEST (SessionLog, NameIsLocalStartTimeWithSuffix)
{
    pwtest::TempDir dir;
    // Month 11 is December, so the name starts "20251210_121530".
    const auto file = createSessionLogFile (dir.path(), juce::Time (2025, 11, 10, 12, 15, 30));

    EXPECT_EQ (file.getFileName(), "20251210_121530_pegelWerkSession.log");
    EXPECT_EQ (file.getParentDirectory(), dir.path());
    // Only the path is made. The file itself does not exist yet.
    EXPECT_FALSE (file.exists()); // the logger creates it
}

TEST (SessionLog, MissingFoldersAreCreated)
{
    pwtest::TempDir dir;
    // Two folder levels that do not exist yet.
    const auto folder = dir.file ("pegelWerk/logs");

    const auto file = createSessionLogFile (folder, juce::Time::getCurrentTime());

    EXPECT_TRUE (folder.isDirectory());
    EXPECT_EQ (file.getParentDirectory(), folder);
}

TEST (SessionLog, DefaultFolderIsLogsInTheApplicationFolder)
{
    const auto expected = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                              .getChildFile ("pegelWerk/logs");
    EXPECT_EQ (getSessionLogFolder(), expected);
    // The call with no arguments uses the default folder and creates it.
    EXPECT_EQ (createSessionLogFile().getParentDirectory(), expected);
    EXPECT_TRUE (expected.isDirectory());
}

TEST (SessionLog, PruningKeepsTheNewest99AndLeavesOtherFilesAlone)
{
    struct Case { int oldLogs; int expectedKept; };
    // More than 99 old logs are pruned down to 99; 99 or fewer are left untouched.
    const Case cases[] = { { 150, 99 }, { 100, 99 }, { 99, 99 }, { 3, 3 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.oldLogs);
        pwtest::TempDir dir;
        const auto old = makeOldLogs (dir.path(), c.oldLogs);

        dir.file ("notes.txt").replaceWithText ("keep");
        dir.file ("pegelWerkSession.txt").replaceWithText ("keep");       // wrong extension
        dir.file ("sub").createDirectory();
        dir.file ("sub/20000101_000000_pegelWerkSession.log").replaceWithText ("keep");

        // Pruning happens inside createSessionLogFile. The new file is written afterwards, so it
        // is not counted among the 99.
        const auto file = createSessionLogFile (dir.path(), juce::Time (2030, 0, 1, 0, 0, 0));
        file.replaceWithText ("new");

        const auto names = namesIn (dir.path());
        for (int i = 0; i < c.oldLogs; ++i)
            EXPECT_EQ (names.contains (old[i]), i >= c.oldLogs - c.expectedKept) << old[i];

        EXPECT_TRUE (names.contains ("notes.txt"));
        EXPECT_TRUE (names.contains ("pegelWerkSession.txt"));
        EXPECT_TRUE (dir.file ("sub/20000101_000000_pegelWerkSession.log").existsAsFile());
        // The kept old logs, plus the new log, plus notes.txt and pegelWerkSession.txt. The
        // subfolder is not a file, and the log inside it is left alone.
        EXPECT_EQ (names.size(), c.expectedKept + 1 + 2);
    }
}

TEST (SessionLog, OldLogsAreMatchedInAnyLetterCase)
{
    pwtest::TempDir dir;
    makeOldLogs (dir.path(), 99);
    // An upper-case name that sorts before every other name.
    dir.file ("19990101_000000_PEGELWERKSESSION.LOG").replaceWithText ("oldest, odd case");

    // All of the same age: ties fall back to the name.
    for (const auto& entry : juce::RangedDirectoryIterator (dir.path(), false, "*", juce::File::findFiles))
        entry.getFile().setLastModificationTime (juce::Time (2024, 5, 1, 12, 0, 0));

    // With 100 old logs matched, exactly one has to go.
    createSessionLogFile (dir.path(), juce::Time::getCurrentTime());

    // 100 old logs: the one with the earliest name goes.
    EXPECT_FALSE (dir.file ("19990101_000000_PEGELWERKSESSION.LOG").exists());
    EXPECT_EQ (namesIn (dir.path()).size(), 99);
}

TEST (SessionLog, AgeIsTheModificationTimeNotTheInodeChangeTime)
{
    pwtest::TempDir dir;

    // 101 old logs whose modification times run against their names (the two with the
    // latest names were written first), all restored or changed just now: their inode change
    // times say nothing of their age. One was also made read-only afterwards.
    const auto names = makeOldLogs (dir.path(), 101);
    // Log i gets 12:00 minus i minutes, so the logs with the latest names have the earliest
    // modification times.
    for (int i = 0; i < names.size(); ++i)
        ASSERT_TRUE (dir.file (names[i]).setLastModificationTime (juce::Time (2024, 5, 1, 12, 0, 0) - juce::RelativeTime::minutes (i)));

    // Being read-only does not keep this file from being removed.
    ASSERT_TRUE (dir.file (names[100]).setReadOnly (true));

    createSessionLogFile (dir.path(), juce::Time (2030, 0, 1, 0, 0, 0));

    // The two earliest by modification time are deleted, even though their names are the newest.
    EXPECT_FALSE (dir.file (names[100]).exists());
    EXPECT_FALSE (dir.file (names[99]).exists());
    // The new log is not written here, so 101 minus 2 leaves 99 files.
    EXPECT_EQ (namesIn (dir.path()).size(), 99);
}

TEST (SessionLog, NamePattern)
{
    struct Case { const char* name; bool matches; };
    // A match needs pegelWerkSession in any case and a final .log extension in any case. An extra
    // suffix, or "log" without the dot, fails.
    const Case cases[] = {
        { "20251210_121530_pegelWerkSession.log", true },
        { "x_PegelWerkSession_y.LOG", true },
        { "pegelWerkSession.log", true },
        { "pegelWerkSession.log.bak", false },
        { "pegelWerk.log", false },
        { "session.log", false },
        { "pegelWerkSessionlog", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isSessionLogName (c.name), c.matches) << c.name;
}
