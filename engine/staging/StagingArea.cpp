/*
  ==============================================================================

   StagingArea.cpp

  ==============================================================================
*/

#include "engine/staging/StagingArea.h"

#include "engine/system/FileReplace.h"
#include "engine/system/TemporaryFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysctl
{

namespace
{
    std::runtime_error error (const juce::String& text)
    {
        return std::runtime_error (text.toStdString());
    }

    /** Names a track's backup may take before the backup fails. */
    constexpr int maxBackupNames = 1000;

    /** True when anything, a dangling link included, has this name. */
    bool existsAtAll (const juce::File& file)
    {
        struct stat info;
        return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0;
    }

    /** The list, in the processing folder, of the working copies that runs made there: one
        name a line, as a JSON string (a name may hold a line break). */
    const char* const workingCopyListName = ".pegelwerk-working-copies";

    /** Appends a working copy's name to the list; false with the system's reason when it cannot. */
    bool listWorkingCopy (const juce::File& list, const juce::String& name, juce::String& reason)
    {
        const auto line = (juce::JSON::toString (juce::var (name), true) + "\n").toStdString();
        const int fd = ::open (list.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        bool ok = fd >= 0;
        int failure = ok ? 0 : errno;

        for (size_t done = 0; ok && done < line.size();)
        {
            const auto written = ::write (fd, line.data() + done, line.size() - done);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
            {
                ok = false;
                failure = written < 0 ? errno : EIO;
            }
            else
            {
                done += (size_t) written;
            }
        }

        if (fd >= 0)
            ::close (fd);

        if (! ok)
            reason = std::strerror (failure);

        return ok;
    }

    /** True when `file` is a plain file (no link, which could lead to the track itself) with
        the same bytes as `other`. */
    bool holdsSameBytes (const juce::File& file, const juce::File& other)
    {
        struct stat info;

        if (::lstat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode)
            || (juce::int64) info.st_size != other.getSize())
            return false;

        juce::FileInputStream a (file), b (other);

        if (! a.openedOk() || ! b.openedOk())
            return false;

        constexpr int blockSize = 1 << 16;
        juce::HeapBlock<char> blockA (blockSize), blockB (blockSize);

        for (;;)
        {
            const auto gotA = a.read (blockA.get(), blockSize);
            const auto gotB = b.read (blockB.get(), blockSize);

            if (gotA != gotB || gotA < 0 || std::memcmp (blockA.get(), blockB.get(), (size_t) gotA) != 0)
                return false;

            if (gotA == 0)
                return a.isExhausted() && b.isExhausted();
        }
    }
}

//==============================================================================
juce::Result createParentFolder (const juce::File& file, std::vector<juce::File>* made)
{
    std::vector<juce::File> missing;

    for (auto folder = file.getParentDirectory(); ! folder.exists() && folder.getParentDirectory() != folder;
         folder = folder.getParentDirectory())
        missing.push_back (folder);

    // Outermost first. The backups of one folder's tracks may be made at once: a level that
    // another one makes meanwhile is no failure (and is that one's to tell). A level that
    // cannot be made fails the write that needs it.
    for (auto level = missing.rbegin(); level != missing.rend(); ++level)
    {
        if (::mkdir (level->getFullPathName().toRawUTF8(), 0777) == 0)
        {
            if (made != nullptr)
                made->push_back (*level);
        }
        else if (errno != EEXIST)
        {
            return juce::Result::fail (std::strerror (errno));
        }
    }

    return juce::Result::ok();
}

juce::Result checkFolderCanBeMade (const juce::File& folder)
{
    auto existing = folder;

    while (! existing.exists() && existing.getParentDirectory() != existing)
        existing = existing.getParentDirectory();

    if (! existing.isDirectory())
        return juce::Result::fail (std::strerror (ENOTDIR));

    if (existing != folder && ::access (existing.getFullPathName().toRawUTF8(), W_OK | X_OK) != 0)
        return juce::Result::fail (std::strerror (errno));

    return juce::Result::ok();
}

juce::File resolvedFile (const juce::File& file)
{
    if (auto* resolved = ::realpath (file.getFullPathName().toRawUTF8(), nullptr))
    {
        const auto path = juce::String::fromUTF8 (resolved);
        std::free (resolved);
        return juce::File (path);
    }

    // Not there (yet): the part of its path that exists is resolved.
    return placeOfWrite (file);
}

bool liesWithin (const juce::File& folder, const juce::File& outer)
{
    struct stat target {};

    if (::stat (outer.getFullPathName().toRawUTF8(), &target) != 0)
        return false;

    for (auto level = resolvedFile (folder);; level = level.getParentDirectory())
    {
        struct stat info {};

        if (::stat (level.getFullPathName().toRawUTF8(), &info) == 0 && info.st_dev == target.st_dev && info.st_ino == target.st_ino)
            return true;

        if (level.getParentDirectory() == level)
            return false;
    }
}

juce::File placeOfWrite (const juce::File& file)
{
    const auto parent = file.getParentDirectory();
    return parent == file ? file : resolvedFile (parent).getChildFile (file.getFileName());
}

//==============================================================================
StagingArea::StagingArea (const juce::File& output, const juce::File& backupTo, const juce::File& processing)
    : outputFolder (output),
      backupFolder (backupTo),
      processingFolder (processing),
      inPlace (output.getFullPathName().isEmpty()),
      runStarted (juce::Time::getCurrentTime())
{
}

void StagingArea::prepare()
{
    runStarted = juce::Time::getCurrentTime();
    removeWorkingCopies();
    // ".mpg": the copy of an MP3 that the external decoder reads, which is made here.
    TemporaryFile::removeLeftovers (processingFolder, {}, ".mpg");

    if (! processingFolder.exists())
        processingFolder.createDirectory();
}

juce::String StagingArea::backupStamp() const
{
    return runStarted.formatted ("%Y-%m-%d %H-%M-%S");
}

void StagingArea::cleanup()
{
    removeWorkingCopies();
}

juce::Array<juce::File> StagingArea::listedWorkingCopies() const
{
    juce::StringArray names;

    for (const auto& line : juce::StringArray::fromLines (processingFolder.getChildFile (workingCopyListName).loadFileAsString()))
        if (const auto name = juce::JSON::fromString (line); name.isString())
            names.addIfNotAlreadyThere (name.toString());

    names.sort (false);
    juce::Array<juce::File> files;

    // Only names that were listed, and only plain files under them; whatever else the folder
    // holds (it may be a link to a folder of the user's) is left alone.
    for (const auto& name : names)
    {
        const auto file = processingFolder.getChildFile (name);
        struct stat info {};

        if (! name.containsChar ('/') && file.getParentDirectory() == processingFolder
            && ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode))
            files.add (file);
    }

    return files;
}

void StagingArea::removeWorkingCopies()
{
    const std::lock_guard<std::mutex> guard (workingCopyListLock);

    for (const auto& file : listedWorkingCopies())
    {
        juce::Logger::writeToLog ("Deleting: " + file.getFullPathName());
        file.deleteFile();
    }

    ::unlink (processingFolder.getChildFile (workingCopyListName).getFullPathName().toRawUTF8());
}

void StagingArea::forgetWorkingCopiesIfAllGone()
{
    const std::lock_guard<std::mutex> guard (workingCopyListLock);

    if (listedWorkingCopies().isEmpty())
        ::unlink (processingFolder.getChildFile (workingCopyListName).getFullPathName().toRawUTF8());
}

void StagingArea::removeLeftovers (const std::vector<std::pair<juce::File, juce::File>>& tracks) const
{
    std::set<juce::File> folders;

    for (const auto& [track, root] : tracks)
    {
        try
        {
            const auto destination = destinationFor (track, root);
            folders.insert (destination.getParentDirectory());
            folders.insert (fileReplacedAt (destination, root).getParentDirectory());

            if (const auto backupTarget = backupFor (track, root); backupTarget != juce::File())
                folders.insert (backupTarget.getParentDirectory());
        }
        catch (const std::exception&)
        {
            // a track outside its root writes nothing
        }
    }

    for (const auto& folder : folders)
        TemporaryFile::removeLeftovers (folder);
}

juce::File StagingArea::fileReplacedAt (const juce::File& destination, const juce::File& root) const
{
    // A track that is a symbolic link stays one: the file it leads to takes the levelled audio.
    return replacesTrack (root) && destination.isSymbolicLink() ? resolvedFile (destination) : destination;
}

juce::String StagingArea::relativePathOf (const juce::File& source, const juce::File& root) const
{
    // A root that is not above the track (the page may send any root) would give a path
    // with ".." in it, leading out of the output or backup folder, possibly onto a source.
    if (! source.isAChildOf (root))
        throw error ("'" + source.getFullPathName() + "' does not lie inside its folder '"
                     + root.getFullPathName() + "'");

    return source.getRelativePathFrom (root);
}

juce::File StagingArea::destinationFor (const juce::File& source, const juce::File& root) const
{
    const auto& base = inPlace ? root : outputFolder;
    return base.getChildFile (relativePathOf (source, root));
}

juce::File StagingArea::stage (const juce::File& source)
{
    const auto workingCopy = nextWorkingCopy (source);
    copyIntoWorkingCopy (source, workingCopy);
    return workingCopy;
}

juce::File StagingArea::nextWorkingCopy (const juce::File& source)
{
    ++stageCounter;
    return processingFolder.getChildFile (juce::String (stageCounter) + "_" + source.getFileName());
}

void StagingArea::copyIntoWorkingCopy (const juce::File& source, const juce::File& workingCopy) const
{
    const auto couldNotCopy = [&] (const juce::String& reason)
    {
        return error ("Could not copy '" + source.getFileName() + "' into the processing folder: " + reason);
    };

    // The working copy's name is listed before the copy is made, so that the cleanup (of this run,
    // or of the next after this one was killed) removes it; and a name that is taken is never
    // listed: what lies there is no working copy of this run's.
    {
        const std::lock_guard<std::mutex> guard (workingCopyListLock);
        juce::String reason;

        if (existsAtAll (workingCopy))
            throw couldNotCopy ("'" + workingCopy.getFullPathName() + "' is in the way");

        if (! listWorkingCopy (processingFolder.getChildFile (workingCopyListName), workingCopy.getFileName(), reason))
            throw couldNotCopy (reason);
    }

    juce::String reason;

    if (! copyFileChecked (source, workingCopy, false, &reason))
        throw couldNotCopy (reason);
}

juce::File StagingArea::backupFor (const juce::File& source, const juce::File& root) const
{
    if (backupFolder.getFullPathName().isEmpty())
        return {};

    return backupFolder.getChildFile (relativePathOf (source, root));
}

juce::File StagingArea::backup (const juce::File& workingCopy, const juce::File& source, const juce::File& root)
{
    if (backupFolder.getFullPathName().isEmpty())
        return {};

    const auto name = source.getFileName();

    // The user asked for a backup: a backup folder that has gone since the job started
    // means the track may not be rewritten.
    if (! backupFolder.isDirectory())
        throw error ("Could not back up '" + name + "': the backup folder '"
                     + backupFolder.getFullPathName() + "' does not exist");

    const auto target = backupFor (source, root);

    if (target == source || target == destinationFor (source, root))
        throw error ("Could not back up '" + name + "': its backup would be replaced by the levelled track at '"
                     + target.getFullPathName() + "'");

    const auto couldNotBackUp = [&] (const juce::String& reason)
    {
        return error ("Could not back up '" + name + "' to '" + target.getFullPathName() + "': " + reason);
    };

    if (const auto made = makeParentFolder (target); made.failed())
        throw couldNotBackUp (made.getErrorMessage());

    if (target.isDirectory())
        throw couldNotBackUp ("a folder has its name");

    // The copy is made complete beside the target first: no name ever holds part of a backup.
    TemporaryFile temporary (target);
    auto reason = temporary.getError();

    if (! temporary.wasCreated() || ! copyFileWithPermissions (workingCopy, temporary.getFile(), source, true, &reason))
        throw couldNotBackUp (reason);

    // An earlier backup is never replaced, not even by one that another run makes meanwhile:
    // the copy takes the first name that is free at the moment it is given one.
    for (int attempt = 0; attempt < maxBackupNames; ++attempt)
    {
        const auto candidate = backupName (target, attempt);

        if (! existsAtAll (candidate))
        {
            if (const auto failure = moveWithoutReplacing (temporary.getFile(), candidate); failure != EEXIST)
            {
                if (failure != 0)
                    throw couldNotBackUp (std::strerror (failure));

                temporary.release();

                if (attempt > 0)
                    juce::Logger::writeToLog ("Backed up '" + name + "' to '" + candidate.getFullPathName()
                                              + "': the earlier backup '" + target.getFullPathName() + "' is kept");
                return candidate;
            }
        }

        if (holdsSameBytes (candidate, temporary.getFile()))
        {
            juce::Logger::writeToLog ("Backup of '" + name + "' is already at '" + candidate.getFullPathName()
                                      + "': nothing new written");
            return {};
        }
    }

    throw couldNotBackUp ("every name for it is taken");
}

juce::File StagingArea::backupName (const juce::File& target, int attempt) const
{
    if (attempt == 0)
        return target;

    const auto counter = attempt > 1 ? " (" + juce::String (attempt) + ")" : juce::String();
    const auto tail = "." + backupStamp() + counter + target.getFileExtension();
    return target.getSiblingFile (stemThatFits (target.getFileNameWithoutExtension(), tail,
                                                longestNameIn (target.getParentDirectory())) + tail);
}

//==============================================================================
juce::String stemThatFits (const juce::String& stem, const juce::String& tail, int maxNameBytes)
{
    const auto room = maxNameBytes - (int) tail.getNumBytesAsUTF8();
    const auto* bytes = stem.toRawUTF8();
    auto length = (int) stem.getNumBytesAsUTF8();

    if (length <= room)
        return stem;

    // Cut at the start of a character, never inside one: a byte 10xxxxxx continues the one before.
    length = juce::jmax (0, room);

    while (length > 0 && (static_cast<unsigned char> (bytes[length]) & 0xc0) == 0x80)
        --length;

    return juce::String::fromUTF8 (bytes, length);
}

int longestNameIn (const juce::File& folder)
{
    const auto limit = ::pathconf (folder.getFullPathName().toRawUTF8(), _PC_NAME_MAX);
    return limit > 0 ? (int) juce::jmin (limit, (long) 4096) : 255;
}

juce::Result StagingArea::makeParentFolder (const juce::File& file)
{
    std::vector<juce::File> made;
    const auto result = createParentFolder (file, &made);

    const std::lock_guard<std::mutex> guard (createdFoldersLock);
    createdFolders.insert (createdFolders.end(), made.begin(), made.end());
    return result;
}

void StagingArea::removeFoldersLeftEmpty()
{
    std::vector<juce::File> folders;

    {
        const std::lock_guard<std::mutex> guard (createdFoldersLock);
        folders.swap (createdFolders);
    }

    // By path, descending: a folder comes before the one that holds it, and the log lines
    // are the same whichever track made which folder.
    std::sort (folders.begin(), folders.end(),
               [] (const juce::File& a, const juce::File& b) { return a.getFullPathName() > b.getFullPathName(); });
    folders.erase (std::unique (folders.begin(), folders.end()), folders.end());

    for (const auto& folder : folders)
        if (! folder.isSymbolicLink() && ::rmdir (folder.getFullPathName().toRawUTF8()) == 0)
            juce::Logger::writeToLog ("Removed empty folder: " + folder.getFullPathName());
}

std::vector<WriteOutcome> StagingArea::commit (const std::vector<PendingWrite>& pendingWrites,
                                               int progressBase,
                                               std::function<void (int, int)> onProgress,
                                               std::function<juce::Result (const DestinationRename&)> beforeRename)
{
    std::vector<WriteOutcome> outcomes;
    const auto total = (int) pendingWrites.size();

    for (const auto& write : pendingWrites)
    {
        outcomes.push_back (writeOne (write, beforeRename));
        onProgress (progressBase + (int) outcomes.size(), progressBase + total);
    }

    // Once every working copy has been moved onto its destination, nothing is left to list.
    forgetWorkingCopiesIfAllGone();
    return outcomes;
}

WriteOutcome StagingArea::writeOne (const PendingWrite& write,
                                    const std::function<juce::Result (const DestinationRename&)>& beforeRename)
{
    WriteOutcome outcome;

    if (! findDestination (write, outcome))
        return outcome;

    outcome.replacesTrack = replacesTrack (write.inputRoot);
    const auto replaced = fileReplacedAt (outcome.destination, write.inputRoot);

    // Looked at before anything is made: the folder of a deleted track is not made again.
    if (! unchangedSinceStaged (write, replaced, outcome))
        return outcome;

    if (const auto made = makeParentFolder (replaced); made.failed())
        outcome.whyNotWritten = made.getErrorMessage();

    if (! moveOntoDestination (write, replaced, outcome, beforeRename))
    {
        if (outcome.changedDuringRun)
            return outcome;

        juce::Logger::writeToLog ("Failed to write processed file to destination; original left unchanged: "
                                  + outcome.destination.getFullPathName()
                                  + (outcome.whyNotWritten.isNotEmpty() ? " (" + outcome.whyNotWritten + ")" : juce::String()));
        return outcome;
    }

    outcome.written = true;
    outcome.lastModified = outcome.destination.getLastModificationTime().toMilliseconds();
    juce::Logger::writeToLog ("Copying processed file to destination: " + outcome.destination.getFullPathName());
    return outcome;
}

bool StagingArea::findDestination (const PendingWrite& write, WriteOutcome& outcome) const
{
    try
    {
        outcome.destination = destinationFor (write.sourceFile, write.inputRoot);
        return true;
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("Failed to write processed file to destination; original left unchanged: "
                                  + write.sourceFile.getFullPathName() + " (" + juce::String (e.what()) + ")");
        return false;
    }
}

bool StagingArea::unchangedSinceStaged (const PendingWrite& write, const juce::File& replaced, WriteOutcome& outcome) const
{
    const auto changed = [] (const std::optional<FileIdentity>& asStaged, const juce::File& file)
    {
        return asStaged.has_value() && FileIdentity::of (file) != *asStaged;
    };

    if (! changed (write.sourceAsStaged, write.sourceFile) && ! changed (write.destinationAsStaged, replaced))
        return true;

    outcome.changedDuringRun = true;
    outcome.whyNotWritten = changedDuringRunReason;
    juce::Logger::writeToLog ("Not writing processed file to destination, the track changed during the run: "
                              + outcome.destination.getFullPathName());
    return false;
}

bool StagingArea::moveOntoDestination (const PendingWrite& write, const juce::File& replaced, WriteOutcome& outcome,
                                       const std::function<juce::Result (const DestinationRename&)>& beforeRename) const
{
    // The last look at the track before its rename; then told with the identity and the
    // modification time of the very file that is renamed (after a copy across file systems,
    // that copy), which the destination has once the rename is done.
    const auto tellBeforeRename = [&] (const juce::File& fileToRename)
    {
        if (! unchangedSinceStaged (write, replaced, outcome))
            return false;

        outcome.writtenFile = FileIdentity::of (fileToRename);

        if (! beforeRename)
            return true;

        const auto result = beforeRename ({ outcome.destination, outcome.writtenFile,
                                            fileToRename.getLastModificationTime().toMilliseconds(),
                                            outcome.replacesTrack });

        if (result.failed())
            outcome.whyNotWritten = result.getErrorMessage();

        return result.wasOk();
    };

    // A new file in the output folder gets the track's permission bits; a replaced one keeps its own.
    return moveFileIntoPlace (write.stagedFile, replaced, write.sourceFile, BeforeRename (tellBeforeRename));
}

} // namespace sysctl
