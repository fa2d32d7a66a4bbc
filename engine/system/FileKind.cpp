/*
  ==============================================================================

   FileKind.cpp

  ==============================================================================
*/

#include "engine/system/FileKind.h"

#include <sys/stat.h>

namespace sysctl
{

juce::String notRegularFileKind (const juce::File& file)
{
    struct stat info {};

    // Regular files and paths stat cannot reach both leave here, before any type test.
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || S_ISREG (info.st_mode))
        return {};

    if (S_ISFIFO (info.st_mode))  return "a named pipe (FIFO)";
    if (S_ISSOCK (info.st_mode))  return "a socket";
    if (S_ISDIR (info.st_mode))   return "a folder";
    // Whatever is left is a character or block device: stat never reports a link itself, and a
    // dangling link already failed above.
    return "a device";
}

} // namespace sysctl
