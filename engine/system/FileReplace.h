/*
  ==============================================================================

   FileReplace.h
   Putting a finished file in place of another one so that, whatever happens,
   the destination holds either its old content or the complete new one.

   All of these work on plain files given as juce::File and never throw.
   They are used to commit the processed working copies onto the user's
   tracks, and by the format rewriters to put their temporary output in
   place of the working copy.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace sysctl
{

/** Told the file that is about to be renamed onto a destination, right before the rename:
    the source itself, or (across file systems) its copy beside the destination, complete
    and flushed. Returning false stops the move before the destination is touched.
*/
using BeforeRename = std::function<bool (const juce::File& fileToRename)>;

//==============================================================================
/** Replaces (or creates) `destination` with the content of `source`.

    The source is flushed to disk and then renamed over the destination in one
    step; the destination's folder is flushed afterwards. When the two lie on
    different file systems, the source is first copied beside the destination
    under a temporary name (a TemporaryFile), flushed, and that copy is
    renamed over the destination; the source is then deleted. Either way the
    destination has the source's modification time afterwards.

    An existing destination keeps its permission bits; one that the process may
    not write is not replaced. A symbolic link at the destination is replaced by
    the file itself, not followed.

    @returns true when the destination now holds the content of the source (the
             source is then gone). On false the destination is exactly as it was,
             the source is still there, and no temporary file is left behind.
*/
bool moveFileIntoPlace (const juce::File& source, const juce::File& destination);

/** moveFileIntoPlace for a file made from another one (a levelled track, a backup): a
    destination that does not exist yet is created with the permission bits of
    `permissionsFrom`, as `cp -p` gives a copy those of its source, so that a track
    only its owner may read is not written elsewhere for everyone to read; the owner
    may always write it, so that a later run can level it again even when the track
    itself is read-only. An existing destination keeps its own bits. When the bits of
    `permissionsFrom` cannot be read, the new destination gets the source's.

    Promises and leaves behind exactly what moveFileIntoPlace does; the source's
    own bits may have been changed on false.
*/
bool moveFileIntoPlace (const juce::File& source, const juce::File& destination, const juce::File& permissionsFrom);

/** moveFileIntoPlace for a file made from another one, with `beforeRename` told the file that
    is renamed onto the destination right before it is: the source, or across file systems the
    copy of it beside the destination. (Where a rename between two mounts of one file system
    fails, it is told of the source first and then of the copy.) When it returns false, the
    move stops there: false, and the destination is exactly as it was.
*/
bool moveFileIntoPlace (const juce::File& source, const juce::File& destination, const juce::File& permissionsFrom,
                        const BeforeRename& beforeRename);

/** Gives the file `source` the name `destination` only when nothing has that name: an existing
    file there is never replaced, however many processes try at once (renameat2 with
    RENAME_NOREPLACE; where the file system cannot do that, a hard link and the source's unlink).
    The destination's folder is flushed afterwards.

    @returns 0 when the source now has the new name (and its old one is gone), else the
             system's errno: EEXIST when the name is taken. On failure nothing has changed.
*/
int moveWithoutReplacing (const juce::File& source, const juce::File& destination);

/** Makes `name` another name of the file `existing` (a hard link), replacing what has that name
    in one step: a link to `existing` is made beside `name` under a temporary name (TemporaryFile)
    and renamed over it; the folder is flushed afterwards.

    @returns ok when `name` now leads to the same file as `existing`; otherwise a failure with
             the system's reason, and `name` is exactly as it was, with no temporary name left.
*/
juce::Result replaceWithLink (const juce::File& existing, const juce::File& name);

/** The direct step of moveFileIntoPlace: rename(2) of the source over the
    destination, giving the source the destination's permission bits first.
    Fails (without copying) when the two lie on different file systems.
*/
bool atomicReplace (const juce::File& source, const juce::File& destination);

/** The fallback step of moveFileIntoPlace: copies the source (with its permission
    bits) beside the destination, flushes the copy, renames it over the destination, flushes the
    folder and deletes the source. On failure the temporary copy is deleted and
    the destination is left as it was.
*/
bool copyReplaceViaTemp (const juce::File& source, const juce::File& destination,
                         const BeforeRename& beforeRename = {});

/** Starts writing the file's content to the disk and returns without waiting for it, so
    that a later flushToDisk of the file has little left to wait for. Does nothing to a file
    that cannot be opened.
*/
void startWritingToDisk (const juce::File& file);

/** Flushes a file's content, or a folder's entries, to the disk (fsync).
    @returns false when the file cannot be opened or the flush fails.
*/
bool flushToDisk (const juce::File& fileOrFolder);

/** Writes every byte to the descriptor, going on after an interrupted write.
    @returns false, with errno set, when the system takes no more.
*/
bool writeAll (int fd, const char* data, size_t size) noexcept;

/** Copies a file completely, checking every read and write, and flushes the
    copy to disk when `flush` is true. An existing file at the target is
    replaced. On failure a partial target is deleted and false is returned;
    `errorMessage`, when given, receives the system's reason.
*/
bool copyFileChecked (const juce::File& source, const juce::File& target, bool flush,
                      juce::String* errorMessage = nullptr);

/** copyFileChecked, with the copy given the permission bits of `permissionsFrom`
    (owner-only when they cannot be read). While its content is written the copy
    is readable by its owner alone. Where the file system keeps no permission
    bits, the copy has what the file system gives it.
*/
bool copyFileWithPermissions (const juce::File& source, const juce::File& target, const juce::File& permissionsFrom,
                              bool flush, juce::String* errorMessage = nullptr);

/** Writes the bytes as the whole content of `target`, checking every write. An
    existing file there is replaced; nothing is flushed to disk (moveFileIntoPlace
    does that before the file goes anywhere). On failure a partial target is deleted
    and false is returned; `errorMessage`, when given, receives the system's reason.
*/
bool writeFileChecked (const juce::File& target, const void* data, size_t size,
                       juce::String* errorMessage = nullptr);

} // namespace sysctl
