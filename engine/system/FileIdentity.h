/*
  ==============================================================================

   FileIdentity.h
   What tells one file on disk from every other: its size, its exact
   modification time and its inode number.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace sysctl
{

//==============================================================================
/** A file as stat(2) sees it: its size, its modification time to the nanosecond (which
    juce::File's times round to milliseconds), its inode number and its device. Enough to know
    the very file again that was looked at, where a time in whole seconds could also be that of
    an untouched copy; the inode tells apart even two files written within one tick of the
    system's clock (which stamps file times only every few milliseconds). A rename keeps all
    four. Unknown: size -1.

    The device number is compared only where both identities have one: it is not kept on disk
    (a disk mounted again may get another number), so an identity read back from a file has
    none (0).
*/
struct FileIdentity
{
    int64_t size = -1;
    int64_t modifiedNs = -1;   // nanoseconds since 1970-01-01 UTC
    uint64_t inode = 0;
    uint64_t device = 0;       // 0: not known

    bool isKnown() const noexcept { return size >= 0; }

    bool operator== (const FileIdentity& other) const noexcept
    {
        return size == other.size && modifiedNs == other.modifiedNs && inode == other.inode
            && (device == 0 || other.device == 0 || device == other.device);
    }

    bool operator!= (const FileIdentity& other) const noexcept { return ! operator== (other); }

    /** The identity of the file that reading `file` reaches; unknown when it is no plain file. */
    static FileIdentity of (const juce::File& file);
};

} // namespace sysctl
