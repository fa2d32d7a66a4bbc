/*
  ==============================================================================

   StagingArea.h
   The working copies, backups and final commit of one processing job.

   Nothing is written into the user's folders until the saving phase: each
   track to be rewritten is copied into the processing folder as a working copy
   ("<n>_<name>"), backed up from that still unchanged copy, rewritten there,
   and finally moved onto its destination with moveFileIntoPlace.

   The destination of a track is its path relative to its root, recreated
   under the output folder (or, in place, under the root: the track itself);
   backups recreate the same relative path under the backup folder.

  ==============================================================================
*/

#pragma once

#include "engine/system/FileIdentity.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace sysctl
{

//==============================================================================
/** One rewritten track waiting for the saving phase. */
struct PendingWrite
{
    juce::File stagedFile;   // the processed working copy
    juce::File sourceFile;   // the track as the user gave it
    juce::File inputRoot;    // the root folder the track was found under
    juce::String whyNotWritten = {};   // of a write that failed, when known: the reason

    /** The track, and the file that its commit replaces (fileReplacedAt: in place the track, or
        the file its link leads to), as they were when the track was measured and copied: the
        commit writes only while both still are (unknown identity: the destination was not
        there). Empty: not looked at. */
    std::optional<FileIdentity> sourceAsStaged = {}, destinationAsStaged = {};

    bool changedDuringRun = false;     // of a write not made: the track or its destination changed since
};

/** The reason a track that changed after it was staged gives for not being written. */
inline const char* const changedDuringRunReason = "Changed during the run: left as it is now";

//==============================================================================
/** What the commit tells, right before the rename, of a file about to be renamed onto a
    track's destination.
*/
struct DestinationRename
{
    juce::File destination;          // the track's destination (destinationFor)
    FileIdentity file;               // the file about to be renamed onto it: the working copy, or
                                     // across file systems its copy beside the destination
    juce::int64 lastModified = 0;    // that file's modification time (juce::File's), in ms since 1970,
                                     // which the rename keeps
    bool replacesTrack = false;      // the destination is the track itself
};

/** What the commit did with one pending write. */
struct WriteOutcome
{
    juce::File destination;          // empty when the track has none (it lies outside its root)
    bool written = false;            // the destination now holds the working copy's content
    juce::int64 lastModified = 0;    // of a written destination: its modification time (juce::File's)
                                     // once written, in ms since 1970
    bool replacesTrack = false;      // the destination is the track itself
    juce::String whyNotWritten;      // of a write that failed, when known: the reason
    bool changedDuringRun = false;   // not written since the track or its destination changed after it was staged
    FileIdentity writtenFile;        // of a written destination: the file renamed onto it, as it was right before
};

//==============================================================================
/**
    Holds a job's output, backup and processing folders and does all the copying
    and moving between them. One per processing job, used on the job thread only.
*/
class StagingArea
{
public:
    /** An empty output folder path means the job writes in place; an empty backup
        folder path means no backups. Touches nothing on disk.
    */
    StagingArea (const juce::File& outputFolder, const juce::File& backupFolder, const juce::File& processingFolder);

    /** Removes what earlier runs left in the processing folder (the working copies they listed
        there, and this program's temporary files of processes that have ended), creating it
        when missing, and takes the run's date and time (backupStamp). Nothing else in the
        folder is touched.
    */
    void prepare();

    /** The date and time of the run (from the construction, then from prepare()) as a backup
        kept beside an earlier one carries it: "2026-12-13 06-10-44".
    */
    juce::String backupStamp() const;

    /** Deletes the working copies that runs listed in the processing folder (this job's among
        them), logging "Deleting: " and the path of each, and the list. Only plain files under
        the listed names go: the folder, and whatever else it holds, stays.
    */
    void cleanup();

    /** Removes what killed runs left of this program's temporary files
        (TemporaryFile::removeLeftovers) from every existing folder that the job may
        write into for these tracks, given as {track, its root}: the folders of their
        destinations (and of the files that linked tracks lead to) and of their backups,
        each looked at once. Creates nothing.
    */
    void removeLeftovers (const std::vector<std::pair<juce::File, juce::File>>& tracks) const;

    /** Where the track ends up: its path relative to the root, under the output
        folder (in place: under the root, i.e. the track itself).

        Throws std::runtime_error when the track does not lie below its root, since
        its relative path would then lead out of the output or backup folder.
    */
    juce::File destinationFor (const juce::File& source, const juce::File& root) const;

    /** Where the track's backup goes: its path relative to the root under the backup folder;
        an empty path when the job has no backup folder. Throws like destinationFor.
    */
    juce::File backupFor (const juce::File& source, const juce::File& root) const;

    /** Copies the track into the processing folder as "<n>_<name>" (n counts the
        calls of this job from 1) and returns that working copy, listed for the cleanup.
        Throws std::runtime_error when the copy cannot be made completely, or when
        something has that name already (it is left as it is).
    */
    juce::File stage (const juce::File& source);

    /** The two halves of stage(), for callers that number working copies in one order and
        copy them in another: the next working copy's name (the counter advances) ...
    */
    juce::File nextWorkingCopy (const juce::File& source);

    /** ... and the copy of the track into it; throws like stage(). Touches nothing else. */
    void copyIntoWorkingCopy (const juce::File& source, const juce::File& workingCopy) const;

    /** Copies the still unchanged working copy to the track's place under the backup
        folder. A backup that is there already is never replaced: when it holds the same
        bytes, nothing is written; otherwise the new backup goes beside it, named with the
        run's date and time before its extension ("song.2026-12-13 06-10-44.wav", then
        "song.2026-12-13 06-10-44 (2).wav" should that be taken too; the stem is cut short where
        the name would be too long for the file system), and a log line says where. So the first backup of a track stays the original it had when a backup
        folder was first used. The backup gets its name only once it is complete, and
        never one that another run took meanwhile. It gets the track's permission bits.
        Does nothing when the job has no backup folder.

        Throws std::runtime_error when the backup cannot be made: the backup folder is
        gone, its folders cannot be made, the copy fails, or the backup would land on the
        track itself or on its destination. The track must then not be rewritten.

        @returns the backup that this call wrote, whatever its name; an empty path when it
                 wrote none (no backup folder, or the same bytes were there already).
    */
    juce::File backup (const juce::File& workingCopy, const juce::File& source, const juce::File& root);

    /** Moves every working copy onto its destination, in list order, calling
        onProgress (progressBase + k, progressBase + total) after the k-th, written or not.
        A destination that is new gets the permission bits of its source track (as `cp -p`
        would give it); one that is replaced keeps its own. The destination's folders are
        made here, when the file goes into them.

        A track that is a symbolic link and is its own destination keeps its link: the
        file the link leads to is replaced.

        A write that knows what its track and destination were when it was staged
        (sourceAsStaged, destinationAsStaged) is made only while both still are, looked at
        once before anything is made for it and again right before the rename: a track that
        was edited, replaced, renamed or deleted meanwhile is not written (changedDuringRun,
        with changedDuringRunReason) and stays as the user left it.

        `beforeRename` (when it holds a function) is told of every destination that is to
        be written, right before the file is renamed onto it (across file systems, of that
        file's copy beside the destination). When it fails, the write is not made: the
        destination stays as it was and the write fails with its message.

        Once no listed working copy is left (every one was moved), their list goes too.

        @returns what became of each write, in list order (one outcome per pending write).
                 A write that fails leaves its destination as it was.
    */
    std::vector<WriteOutcome> commit (const std::vector<PendingWrite>& pendingWrites,
                                      int progressBase,
                                      std::function<void (int, int)> onProgress,
                                      std::function<juce::Result (const DestinationRename&)> beforeRename = {});

    /** Deletes the folders that this job made for backups and destinations and that are
        empty now, deepest first, logging "Removed empty folder: " and the path of each.
    */
    void removeFoldersLeftEmpty();

    bool isInPlace() const noexcept { return inPlace; }

    /** True when the destination of a track under this root is the track itself: in place, or
        when the output folder is the root.
    */
    bool replacesTrack (const juce::File& root) const  { return inPlace || root == outputFolder; }

    /** The file that takes a track's levelled audio at `destination`: the file it leads to when
        the track is replaced through a symbolic link, else the destination itself. */
    juce::File fileReplacedAt (const juce::File& destination, const juce::File& root) const;

private:
    juce::String relativePathOf (const juce::File& source, const juce::File& root) const;

    /** The steps of commit() for one pending write. */
    WriteOutcome writeOne (const PendingWrite& write,
                           const std::function<juce::Result (const DestinationRename&)>& beforeRename);
    bool findDestination (const PendingWrite& write, WriteOutcome& outcome) const;
    bool unchangedSinceStaged (const PendingWrite& write, const juce::File& replaced, WriteOutcome& outcome) const;
    bool moveOntoDestination (const PendingWrite& write, const juce::File& replaced, WriteOutcome& outcome,
                              const std::function<juce::Result (const DestinationRename&)>& beforeRename) const;

    /** The steps of prepare() and cleanup(): deletes the listed working copies, and the list. */
    void removeWorkingCopies();

    /** The plain files in the processing folder under the names that are listed there. */
    juce::Array<juce::File> listedWorkingCopies() const;

    /** Deletes the list when none of the files it names is there any more. */
    void forgetWorkingCopiesIfAllGone();

    /** Makes the file's missing parent folders, remembering each one it made. */
    juce::Result makeParentFolder (const juce::File& file);

    /** The name a track's backup takes when the ones before are taken: 0 the backup path itself,
        1 with the run's date and time, then with a counter too. */
    juce::File backupName (const juce::File& target, int attempt) const;

    juce::File outputFolder;
    juce::File backupFolder;
    juce::File processingFolder;
    bool inPlace;
    int stageCounter = 0;
    juce::Time runStarted;

    mutable std::mutex workingCopyListLock;    // several tracks are staged at once
    std::mutex createdFoldersLock;             // the backups of several tracks are made at once
    std::vector<juce::File> createdFolders;

    JUCE_DECLARE_NON_COPYABLE (StagingArea)
};

//==============================================================================
/** Creates the file's parent folder (and its parents) when missing; appends each folder it
    made to `made`, when given. Several threads may make the same folders at once.
    @returns a failure with the system's reason when a folder could not be made.
*/
juce::Result createParentFolder (const juce::File& file, std::vector<juce::File>* made = nullptr);

/** ok when the folder exists, or when its missing levels could be made below the nearest
    one that exists (a folder this process may write); otherwise fails with the system's
    reason. Makes nothing.
*/
juce::Result checkFolderCanBeMade (const juce::File& folder);

/** The file that reading `file` reaches: every symbolic link on its path resolved. Of a
    path that does not exist, the part that exists is resolved and the rest kept.
*/
juce::File resolvedFile (const juce::File& file);

/** True when `folder` is the folder `outer` or lies inside it, compared by identity (device
    and inode), so that links and bind mounts on either path make no difference.
*/
bool liesWithin (const juce::File& folder, const juce::File& outer);

/** Where a file written to `file` by replacing it lands: its folder resolved, its own name
    kept (a symbolic link of that name is replaced, not followed).
*/
juce::File placeOfWrite (const juce::File& file);

/** `stem`, cut short where it must be so that it and `tail` (UTF-8) make a name of at most
    `maxNameBytes` bytes; the cut never parts the bytes of one character.
*/
juce::String stemThatFits (const juce::String& stem, const juce::String& tail, int maxNameBytes);

/** The longest file name, in bytes, that the file system of `folder` takes (255 when it does
    not say).
*/
int longestNameIn (const juce::File& folder);

} // namespace sysctl
