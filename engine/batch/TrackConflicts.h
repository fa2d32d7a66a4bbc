/*
  ==============================================================================

   TrackConflicts.h
   The tracks of a job that must not be levelled because of where they lie or
   where their files would go: inside the job's backup or output folder, with
   a backup or destination on another track of the job, or the same file,
   backup or destination as an earlier track.

   Worked out once, before the first track starts, from the paths alone (with
   every symbolic link resolved), so a track's verdict does not depend on how
   many tracks run at once; and no track that is levelled writes anything that
   another track of the job reads.

  ==============================================================================
*/

#pragma once

#include "engine/batch/JobRecords.h"
#include "engine/staging/StagingArea.h"

#include <vector>

namespace sysctl
{

//==============================================================================
/** Why a track of a job is not levelled, when its paths say so. */
struct TrackConflict
{
    enum class Kind
    {
        none,
        insideBackupFolder,     ///< skipped: the track lies in the job's backup folder (`path`)
        insideOutputFolder,     ///< skipped: the track lies in the job's output folder (`path`)
        backupOntoTrack,        ///< an error: its backup is the track `path`, which the job may level in place
        backupOntoDestination,  ///< an error: its backup would be replaced by the levelled file of the track `path`
        destinationOntoTrack,   ///< an error: its levelled file would replace the track `path`
        sameFile,               ///< skipped: the earlier track `path` is the same file
        sameBackup,             ///< skipped: its backup would replace that of the earlier track `path`
        sameDestination         ///< skipped: its levelled file would replace that of the earlier track `path`
    };

    Kind kind = Kind::none;
    juce::File path;     ///< the folder, or the other track
    juce::File target;   ///< the track's backup or destination that the verdict is about, where there is one

    /** True for the kinds that are reported as errors rather than skips. */
    bool isError() const noexcept
    {
        return kind == Kind::backupOntoTrack || kind == Kind::backupOntoDestination || kind == Kind::destinationOntoTrack;
    }

    /** True for the kinds that are about the track itself (where it lies, which file it is);
        the others are about what it would write, which a track taken from the cache does not.
    */
    bool isAboutTheTrack() const noexcept
    {
        return kind == Kind::insideBackupFolder || kind == Kind::insideOutputFolder || kind == Kind::sameFile;
    }

    /** The reason, to follow "Skipped '<name>': " or "Could not process '<name>': ". */
    juce::String reason() const;
};

/** The verdict for each track of the request, in list order. Every track's file counts as
    read by the job. Tracks whose extension is not supported, that do not exist or do not lie
    below their root get no verdict (the per-track step reports them) and, like tracks with
    one, claim no file, backup or destination: of two tracks that would level one file, write
    one destination or make one backup, the first in the list that may be levelled keeps it.
*/
std::vector<TrackConflict> findTrackConflicts (const ProcessingRequest& request, const StagingArea& staging);

} // namespace sysctl
