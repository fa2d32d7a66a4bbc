/*
  ==============================================================================

   RunLockRegistry.h
   Which folders the levelling runs of this user hold at the moment, so that
   no two runs work in the same folder at once.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace sysctl
{

//==============================================================================
/**
    Holds a set of folders for one run, against every other run of the same user
    on this machine, whatever their application folders and their environment.

    The registry is a small file in "pegelwerk-<uid>" in /tmp, made by this class,
    owned by the user and closed to everybody else: a run from the desktop and
    one started by cron (which has no $XDG_RUNTIME_DIR) reach the same one. Only
    a run with a private /tmp of its own (systemd's PrivateTmp) sees another
    registry. It lists each live hold: the process id, the process's start time
    (from /proc/<pid>/stat, so that a reused process id does not keep a dead run's
    hold alive), a token of the hold and its folders, each with the identities
    (device and inode) of the folder and of every folder above it. Every change
    reads, checks and rewrites it (a new file renamed over the old one) while a
    lock file beside it is locked with flock; the lock is held for that moment
    only, so a run over thousands of folders keeps no descriptor open, and every
    descriptor is opened with O_CLOEXEC, so no child keeps one.

    Folders that runs share through their application folder (the processing
    folder) are held besides by a lock inside the folder itself, which every run
    working in it finds, whichever registry it sees.

    Two folders collide when they are the same or one lies inside the other,
    compared by identity (so a folder reached through a link or a bind mount is
    the folder itself) and by real path (links resolved; the part of a path that
    does not exist yet is kept as it is). An entry whose process has ended (or
    whose process id now belongs to a process started at another time) is
    ignored, and dropped at the next change.

    A hold is taken once (hold()) and lasts until release() or the destructor.
    Holds in one process collide like those of two processes. Not thread-safe:
    one object belongs to one thread.
*/
class RunLockRegistry
{
public:
    /** A registry in `folder`; by default the user's runtime folder (defaultFolder()). */
    explicit RunLockRegistry (const juce::File& folder = defaultFolder());

    /** Releases the hold, if there is one. */
    ~RunLockRegistry();

    /** Holds every one of `folders` for this run, or none of them. Fails when a live run
        holds one of them, a folder inside it, or one that holds it, with the text
        "Another levelling run is using the folder '<folder>'. Wait until it has ended,
        then start this one again." naming the first of `folders` concerned; or when the
        registry cannot be read or written, saying so. Call it at most once.

        Each of `lockedFromInside` (existing folders, checked before `folders`) is held
        besides by an exclusive lock on the file ".pegelwerk-run.lock" inside it, kept
        while the hold lasts and removed with it; a run that finds it locked is refused
        naming that folder.
    */
    juce::Result hold (const juce::Array<juce::File>& folders, const juce::Array<juce::File>& lockedFromInside = {});

    /** Gives the folders back; does nothing when nothing is held. */
    void release();

    /** /tmp/pegelwerk-<uid>, whatever the environment says. */
    static juce::File defaultFolder();

    /** True while the process runs and was started at `startTime` (its /proc/<pid>/stat
        start time; empty: any start time). */
    static bool isRunning (int pid, const juce::String& startTime);

    /** The start time of a process as /proc/<pid>/stat gives it; empty when it is not running. */
    static juce::String startTimeOf (int pid);

private:
    juce::File folder;
    juce::String token;

    struct FolderLock { int fd; juce::File file; };
    std::vector<FolderLock> folderLocks;

    juce::Result holdInRegistry (const juce::Array<juce::File>& folders);
    juce::Result lockFromInside (const juce::File& heldFolder);
    void unlockFolders();

    JUCE_DECLARE_NON_COPYABLE (RunLockRegistry)
};

} // namespace sysctl
