/*
  ==============================================================================

   StagingArea.cpp

  ==============================================================================
*/

#include "engine/staging/StagingArea.h"

#include "engine/staging/FileReplace.h"
#include "engine/system/TemporaryFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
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
}

//==============================================================================
void emptyFolder (const juce::File& folder)
{
    juce::Array<juce::File> entries;

    if (folder.isDirectory())
        folder.findChildFiles (entries, juce::File::findFilesAndDirectories, true, "*",
                               juce::File::FollowSymlinks::no);

    // In order of their paths (a folder before what it holds), not in the order the file
    // system lists them, which on some depends on when each entry was made: the log shows
    // the same lines however the job's tracks were interleaved.
    entries.sort();

    // The list is made before anything goes, so entries inside a folder deleted earlier
    // in the loop are still named (and their delete finds nothing).
    for (const auto& entry : entries)
    {
        juce::Logger::writeToLog ("Deleting: " + entry.getFullPathName());

        // A link is removed itself; following it could delete files outside this folder.
        if (entry.isDirectory() && ! entry.isSymbolicLink())
            entry.deleteRecursively (false);
        else
            entry.deleteFile();
    }
}

void createParentFolder (const juce::File& file, std::vector<juce::File>* made)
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
            return;
        }
    }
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
      inPlace (output.getFullPathName().isEmpty())
{
}

void StagingArea::prepare()
{
    emptyFolder (processingFolder);

    if (! processingFolder.exists())
        processingFolder.createDirectory();
}

void StagingArea::cleanup()
{
    emptyFolder (processingFolder);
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
    juce::String reason;

    if (! copyFileChecked (source, workingCopy, false, &reason))
        throw error ("Could not copy '" + source.getFileName() + "' into the processing folder: " + reason);
}

juce::File StagingArea::backupFor (const juce::File& source, const juce::File& root) const
{
    if (backupFolder.getFullPathName().isEmpty())
        return {};

    return backupFolder.getChildFile (relativePathOf (source, root));
}

void StagingArea::backup (const juce::File& workingCopy, const juce::File& source, const juce::File& root)
{
    if (backupFolder.getFullPathName().isEmpty())
        return;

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

    makeParentFolder (target);

    // The copy goes beside the target first, so an older backup there is only replaced
    // by a complete new one. A new backup has the track's permission bits; an older one
    // keeps its own.
    TemporaryFile temporary (target);
    auto reason = temporary.getError();

    if (! temporary.wasCreated() || ! copyFileWithPermissions (workingCopy, temporary.getFile(), source, false, &reason))
        throw error ("Could not back up '" + name + "' to '" + target.getFullPathName() + "': " + reason);

    if (! moveFileIntoPlace (temporary.getFile(), target))
        throw error ("Could not back up '" + name + "' to '" + target.getFullPathName() + "'");

    temporary.release();
}

void StagingArea::makeParentFolder (const juce::File& file)
{
    std::vector<juce::File> made;
    createParentFolder (file, &made);

    const std::lock_guard<std::mutex> guard (createdFoldersLock);
    createdFolders.insert (createdFolders.end(), made.begin(), made.end());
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

void StagingArea::refreshCacheTime (const juce::File& destination, const juce::File& root,
                                    std::map<std::string, CacheEntry>& cacheUpdates) const
{
    // Only when the destination is the track itself has its time changed; otherwise the
    // entry keeps the source track's time, which is what a later run will look up.
    if (! replacesTrack (root))
        return;

    const auto found = cacheUpdates.find (destination.getFullPathName().toStdString());

    if (found != cacheUpdates.end())
        found->second.lastModified = destination.getLastModificationTime().toMilliseconds();
}

std::vector<PendingWrite> StagingArea::commit (const std::vector<PendingWrite>& pendingWrites,
                                               std::map<std::string, CacheEntry>& cacheUpdates,
                                               int progressBase,
                                               std::function<void (int, int)> onProgress,
                                               std::function<void (const CacheEntry&)> onWritten,
                                               std::function<void (const std::string&)> onNotWritten)
{
    std::vector<PendingWrite> failed;
    const auto total = (int) pendingWrites.size();
    int k = 0;

    // Moves one working copy onto its destination; false when the destination keeps its old content.
    auto writeOne = [&] (const PendingWrite& write)
    {
        juce::File destination;

        try
        {
            destination = destinationFor (write.sourceFile, write.inputRoot);
        }
        catch (const std::exception& e)
        {
            juce::Logger::writeToLog ("Failed to write processed file to destination; original left unchanged: "
                                      + write.sourceFile.getFullPathName() + " (" + juce::String (e.what()) + ")");
            return false;
        }

        const auto replaced = fileReplacedAt (destination, write.inputRoot);
        makeParentFolder (replaced);

        const auto path = destination.getFullPathName().toStdString();
        const auto update = cacheUpdates.find (path);
        const bool noted = update != cacheUpdates.end() && onWritten;

        // A track replaced by its levelled version is noted before the move, with the time the
        // moved file will have: a run killed right after the move must not find it unknown, or
        // the next run would level it again and back up the levelled audio over its original.
        // Until the move, the note names a time that no file has.
        const bool notedBeforeMove = noted && replacesTrack (write.inputRoot);
        auto expected = notedBeforeMove ? update->second : CacheEntry();

        if (notedBeforeMove)
        {
            expected.lastModified = write.stagedFile.getLastModificationTime().toMilliseconds();
            onWritten (expected);
        }

        // A new file in the output folder gets the track's permission bits; a replaced one keeps its own.
        if (! moveFileIntoPlace (write.stagedFile, replaced, write.sourceFile))
        {
            cacheUpdates.erase (path);
            juce::Logger::writeToLog ("Failed to write processed file to destination; original left unchanged: "
                                      + destination.getFullPathName());

            if (notedBeforeMove && onNotWritten)
                onNotWritten (path);

            return false;
        }

        refreshCacheTime (destination, write.inputRoot, cacheUpdates);

        if (noted && (! notedBeforeMove || update->second.lastModified != expected.lastModified))
            onWritten (update->second);

        juce::Logger::writeToLog ("Copying processed file to destination: " + destination.getFullPathName());
        return true;
    };

    for (const auto& write : pendingWrites)
    {
        ++k;

        if (! writeOne (write))
            failed.push_back (write);

        onProgress (progressBase + k, progressBase + total);
    }

    return failed;
}

} // namespace sysctl
