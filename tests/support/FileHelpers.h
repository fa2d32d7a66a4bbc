/*
  ==============================================================================

   FileHelpers.h
   Small file helpers for tests that move and replace files.

  ==============================================================================
*/

#pragma once

#include "engine/system/TemporaryFile.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pwtest
{

/** Writes the text as the file's whole content, creating its folders. */
inline void put (const juce::File& file, const juce::String& text)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk()) << file.getFullPathName();
    ASSERT_TRUE (file.replaceWithText (text)) << file.getFullPathName();
}

inline unsigned modeOf (const juce::File& file)
{
    struct stat info {};
    ::lstat (file.getFullPathName().toRawUTF8(), &info);
    return info.st_mode & 07777;
}

/** Every file or folder below `folder` whose name contains ".pw-tmp-". */
inline juce::StringArray temporaryFilesUnder (const juce::File& folder)
{
    juce::StringArray names;

    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
        if (f.getFileName().contains (".pw-tmp-"))
            names.add (f.getFullPathName());

    return names;
}

/** A fresh folder on /dev/shm (tmpfs, another file system than the temporary folder),
    deleted with its content on destruction; available() is false where there is none.
*/
struct OtherFileSystemFolder
{
    OtherFileSystemFolder()
    {
        const juce::File shm ("/dev/shm");

        if (shm.isDirectory())
        {
            folder = shm.getChildFile ("pwtest_" + juce::Uuid().toDashedString());
            folder.createDirectory();
        }
    }

    ~OtherFileSystemFolder()
    {
        if (available())
            folder.deleteRecursively();
    }

    bool available() const { return folder != juce::File() && folder.isDirectory(); }

    juce::File folder;
    JUCE_DECLARE_NON_COPYABLE (OtherFileSystemFolder)
};

/** Runs `body` in a forked child in which no file may grow beyond `limitBytes`: a write
    past it fails (EFBIG), as it would on a full disk. Returns what `body` returned as the
    child's exit status, or -1 when the child could not be started or did not exit.
*/
inline int exitStatusUnderFileSizeLimit (rlim_t limitBytes, const std::function<int()>& body)
{
    const auto pid = fork();

    if (pid < 0)
        return -1;

    if (pid == 0)
    {
        std::signal (SIGXFSZ, SIG_IGN);
        rlimit limit { limitBytes, limitBytes };
        setrlimit (RLIMIT_FSIZE, &limit);
        _exit (body());
    }

    int status = 0;

    if (waitpid (pid, &status, 0) != pid || ! WIFEXITED (status))
        return -1;

    return WEXITSTATUS (status);
}

/** Makes, in a child process that then ends, a temporary file in `folder` for a file named
    `belongsTo`, as a run killed while it wrote there leaves it; returns its name (empty on failure).
*/
inline juce::String leftoverOfAnEndedProcess (const juce::File& folder, const juce::String& belongsTo)
{
    const auto pid = fork();

    if (pid == 0)
    {
        sysctl::TemporaryFile left (folder, belongsTo);
        left.release();
        _exit (left.wasCreated() && left.getFile().existsAsFile() ? 0 : 1);
    }

    int status = 0;

    if (pid < 0 || waitpid (pid, &status, 0) != pid || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        return {};

    for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
        if (f.getFileName().contains (".pw-tmp-" + juce::String ((int) pid) + "-"))
            return f.getFileName();

    return {};
}

} // namespace pwtest
