/*
  ==============================================================================

   TrackConflicts.cpp

  ==============================================================================
*/

#include "engine/batch/TrackConflicts.h"

#include "engine/AppConstants.h"

#include <map>
#include <sys/stat.h>

namespace sysctl
{

namespace
{
    /** A track's paths as far as its conflicts go; the resolved ones are where reads and writes land. */
    struct TrackPaths
    {
        juce::File track, real;                 // as given, and the file reading it reaches
        bool exists = false;
        bool eligible = false;                  // a supported track below its root: it may be levelled
        juce::File destination, written;        // its destination, and the file that writing it replaces
        juce::File backup, backupWritten;       // its backup, and where that lands; empty without backups
        bool replacesTrack = false;
        juce::String identity;                  // device and inode of the file: one for all its hard links
    };

    /** A folder of the job as given and resolved; empty when the job has none. */
    struct JobFolder
    {
        explicit JobFolder (const juce::File& f)
            : given (f), resolved (f.getFullPathName().isEmpty() ? juce::File() : resolvedFile (f)) {}

        bool holds (const TrackPaths& paths) const
        {
            return given.getFullPathName().isNotEmpty() && (paths.track.isAChildOf (given) || paths.real.isAChildOf (resolved));
        }

        juce::File given, resolved;
    };

    TrackPaths pathsOf (const InputFileEntry& entry, const StagingArea& staging)
    {
        TrackPaths paths;
        paths.track = juce::File (entry.filePath);
        paths.real = resolvedFile (paths.track);
        paths.exists = paths.track.exists();

        if (struct stat info {}; ::stat (paths.track.getFullPathName().toRawUTF8(), &info) == 0)
            paths.identity = juce::String ((juce::int64) info.st_dev) + ":" + juce::String ((juce::int64) info.st_ino);

        const juce::File root (entry.inputPath);

        try
        {
            paths.destination = staging.destinationFor (paths.track, root);
            paths.backup = staging.backupFor (paths.track, root);
        }
        catch (const std::exception&)
        {
            return paths;   // the per-track step fails it
        }

        // A track that is its own destination is written through its links (StagingArea::commit).
        paths.replacesTrack = staging.replacesTrack (root);
        paths.written = paths.replacesTrack ? paths.real : placeOfWrite (paths.destination);
        paths.backupWritten = paths.backup.getFullPathName().isEmpty() ? juce::File() : placeOfWrite (paths.backup);
        paths.eligible = paths.exists
                         && AppConstants::supportedExtensions.contains (paths.track.getFileExtension().toLowerCase());
        return paths;
    }

    using Claims = std::map<juce::String, int>;

    /** The track that holds the name, or -1. */
    int holderOfName (const Claims& claims, const juce::String& name)
    {
        const auto found = claims.find (name);
        return found != claims.end() ? found->second : -1;
    }

    /** The track that holds the path, or -1. */
    int holderOf (const Claims& claims, const juce::File& file)
    {
        return holderOfName (claims, file.getFullPathName());
    }
}

//==============================================================================
juce::String TrackConflict::reason() const
{
    const auto quoted = [] (const juce::File& f) { return "'" + f.getFullPathName() + "'"; };

    switch (kind)
    {
        case Kind::insideBackupFolder:    return "it lies inside the backup folder " + quoted (path);
        case Kind::insideOutputFolder:    return "it lies inside the output folder " + quoted (path);
        case Kind::backupOntoTrack:       return "its backup " + quoted (target) + " is the track " + quoted (path) + ", which this job levels";
        case Kind::backupOntoDestination: return "its backup " + quoted (target) + " would be replaced by the levelled file of " + quoted (path);
        case Kind::destinationOntoTrack:  return "its levelled file " + quoted (target) + " would replace the track " + quoted (path) + " of this job";
        case Kind::sameFile:              return "it is the same file as " + quoted (path) + ", which this job levels only once";
        case Kind::sameBackup:            return "its backup " + quoted (target) + " would replace that of " + quoted (path);
        case Kind::sameDestination:       return "its levelled file " + quoted (target) + " would replace that of " + quoted (path);
        case Kind::none:                  break;
    }

    return {};
}

//==============================================================================
std::vector<TrackConflict> findTrackConflicts (const ProcessingRequest& request, const StagingArea& staging)
{
    const auto count = request.files.size();
    std::vector<TrackPaths> tracks;

    for (const auto& entry : request.files)
        tracks.push_back (pathsOf (entry, staging));

    const JobFolder backupFolder (request.backupFolder), outputFolder (request.outputFolder);

    // What the job reads (every track's file), what it may level in place (the files of the tracks
    // that replace themselves, unless they lie in the backup folder, which are never levelled),
    // and what it writes at the commit (the destinations that are not the track itself), by
    // resolved path; the first track holds it.
    Claims read, levelledInPlace, committed;

    for (int i = 0; i < count; ++i)
    {
        const auto& t = tracks[(size_t) i];

        if (t.exists)
            read.emplace (t.real.getFullPathName(), i);

        if (t.eligible && t.replacesTrack && ! backupFolder.holds (t))
            levelledInPlace.emplace (t.real.getFullPathName(), i);

        if (t.written.getFullPathName().isNotEmpty() && ! t.replacesTrack)
            committed.emplace (t.written.getFullPathName(), i);
    }

    std::vector<TrackConflict> conflicts ((size_t) count);
    Claims levelled, backedUp;   // by the tracks that go ahead, in list order
    Claims replacedFiles;        // the files those that replace their track level, by device and inode

    for (int i = 0; i < count; ++i)
    {
        const auto& t = tracks[(size_t) i];
        auto& conflict = conflicts[(size_t) i];
        const auto trackOf = [&] (int index) { return tracks[(size_t) index].track; };
        const auto conclude = [&] (TrackConflict::Kind kind, const juce::File& path, const juce::File& target = {})
        {
            conflict = { kind, path, target };
        };

        if (! t.eligible)
            continue;

        const bool hasBackup = t.backupWritten.getFullPathName().isNotEmpty();
        const auto sameWrite = holderOf (levelled, t.written);

        // Two hard links to one file are one file, as two symbolic links to it are: replacing the
        // file under each name would level it twice and part the names.
        const auto sameReplaced = t.replacesTrack && t.identity.isNotEmpty() ? holderOfName (replacedFiles, t.identity) : -1;

        if (backupFolder.holds (t))
            conclude (TrackConflict::Kind::insideBackupFolder, backupFolder.given);
        else if (! t.replacesTrack && outputFolder.holds (t))
            conclude (TrackConflict::Kind::insideOutputFolder, outputFolder.given);
        // A backup never replaces a file that is there: it goes beside it, or is taken to be there
        // when the file holds the same bytes. That is no backup when the file is levelled later.
        else if (const auto other = hasBackup ? holderOf (levelledInPlace, t.backupWritten) : -1; other >= 0)
            conclude (TrackConflict::Kind::backupOntoTrack, trackOf (other), t.backup);
        else if (const auto writer = hasBackup ? holderOf (committed, t.backupWritten) : -1; writer >= 0)
            conclude (TrackConflict::Kind::backupOntoDestination, trackOf (writer), t.backup);
        else if (const auto overwritten = t.replacesTrack ? -1 : holderOf (read, t.written);
                 overwritten >= 0 && tracks[(size_t) overwritten].real != t.real)
            conclude (TrackConflict::Kind::destinationOntoTrack, trackOf (overwritten), t.destination);
        else if (sameWrite >= 0 && tracks[(size_t) sameWrite].real == t.real)
            conclude (TrackConflict::Kind::sameFile, trackOf (sameWrite));
        else if (sameReplaced >= 0)
            conclude (TrackConflict::Kind::sameFile, trackOf (sameReplaced));
        else if (const auto backupHolder = hasBackup ? holderOf (backedUp, t.backupWritten) : -1; backupHolder >= 0)
            conclude (TrackConflict::Kind::sameBackup, trackOf (backupHolder), t.backup);
        else if (sameWrite >= 0)
            conclude (TrackConflict::Kind::sameDestination, trackOf (sameWrite), t.destination);

        if (conflict.kind != TrackConflict::Kind::none)
            continue;

        levelled.emplace (t.written.getFullPathName(), i);

        if (t.replacesTrack && t.identity.isNotEmpty())
            replacedFiles.emplace (t.identity, i);

        if (hasBackup)
            backedUp.emplace (t.backupWritten.getFullPathName(), i);
    }

    return conflicts;
}

} // namespace sysctl
