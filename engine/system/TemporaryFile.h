/*
  ==============================================================================

   TemporaryFile.h
   The one way this program names and makes a temporary file, and how a later
   run recognises and removes what a killed run left of them.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

namespace sysctl
{

//==============================================================================
/**
    A new, empty file that belongs to another one (a copy on its way to a
    destination, a rewriter's output beside its working copy, the external
    program's input and output), deleted when this object goes unless it was
    released.

    Its name is "." + the name of the file it belongs to + ".pw-tmp-" + this
    process's id + "-" + six random letters or digits, and then an optional
    suffix (for "01.wav": ".01.wav.pw-tmp-4711-aZ3k9Q"). It starts with a dot, so
    it is hidden and every scan passes it over, and neither its end nor its
    extension is a supported audio extension: no scan takes it for a track. A name
    too long for the file system is shortened in the part taken from the other file.

    The file is created with O_EXCL (mkostemps), which draws its letters without
    any state shared between threads and fails rather than take a name that is in
    use, so no two temporary files that exist at the same time share a name, in
    this process or in any other. Made only readable and writable by its owner.

    Unlike juce::TemporaryFile (and juce::File::createTempFile), which pick their
    names from JUCE's shared random generator and only check that the name is
    free, nothing about it needs a lock.
*/
class TemporaryFile
{
public:
    /** Creates the file in `folder` (which is created when missing), named after
        `belongsTo` (a file name, not a path). A `suffix` (".mpg", say) goes at the
        very end; it must not be a supported audio extension.
        Check wasCreated(); getError() tells why not.
    */
    TemporaryFile (const juce::File& folder, const juce::String& belongsTo, const juce::String& suffix = {});

    /** A temporary file beside `file`, in the same folder (which must exist) and named after it. */
    explicit TemporaryFile (const juce::File& file);

    /** Deletes the file, unless it was released. */
    ~TemporaryFile();

    bool wasCreated() const noexcept                { return created; }
    const juce::File& getFile() const noexcept      { return file; }
    const juce::String& getError() const noexcept   { return error; }

    /** Empties the file and keeps it, and so its name (a stream opened on it would append).
        @returns false when it cannot be emptied. */
    bool clear() const;

    /** The file is no longer deleted by this object (it was moved into place, say). */
    void release() noexcept                         { owned = false; }

    //==============================================================================
    /** True for a name of a file this program makes only for a moment and that a
        killed run leaves behind: a temporary file as above, with no suffix or with
        `suffix` (the only one this program uses in the folder concerned), named after
        `belongsTo` when that is given; or a write probe ("." + a UUID +
        ".pegelwerk-write-test"). Never a visible name, and never one with a supported
        audio extension, whatever else it looks like: another program's hidden file
        of a like form (".notes.pw-tmp-99999-abcdef.txt") is no leftover.
    */
    static bool isLeftoverName (const juce::String& fileName, const juce::String& belongsTo = {},
                                const juce::String& suffix = {});

    /** Deletes the leftovers (isLeftoverName with `belongsTo` and `suffix`) among the
        plain files directly in `folder`, except temporary files of a process that is
        still running (this one included), and logs "Removed leftover temporary file: "
        with each path. Links, folders and every other file are left alone.
        @returns the number of files deleted.
    */
    static int removeLeftovers (const juce::File& folder, const juce::String& belongsTo = {},
                                const juce::String& suffix = {});

private:
    void create (const juce::File& folder, const juce::String& belongsTo, const juce::String& suffix);

    juce::File file;
    juce::String error;
    bool created = false, owned = false;

    JUCE_DECLARE_NON_COPYABLE (TemporaryFile)
};

} // namespace sysctl
