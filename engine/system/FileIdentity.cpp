/*
  ==============================================================================

   FileIdentity.cpp

  ==============================================================================
*/

#include "engine/system/FileIdentity.h"

#include <sys/stat.h>

namespace sysctl
{

FileIdentity FileIdentity::of (const juce::File& file)
{
    struct stat info {};

    // stat follows symbolic links, so a link gives its target's identity; a failed stat or a
    // non-regular target returns the default, whose size of -1 makes isKnown false.
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return {};

    // Seconds and nanoseconds merge into one count: 2 s plus 500 ns gives 2000000500.
    return { (int64_t) info.st_size, (int64_t) info.st_mtim.tv_sec * 1000000000 + (int64_t) info.st_mtim.tv_nsec,
             (uint64_t) info.st_ino, (uint64_t) info.st_dev };
}

} // namespace sysctl
