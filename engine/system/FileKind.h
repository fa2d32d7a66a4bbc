/*
  ==============================================================================

   FileKind.h
   Whether a path leads to a regular file, found out without opening it.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

namespace sysctl
{

/** What reading `file` reaches when that is no regular file: "a named pipe (FIFO)",
    "a socket", "a device" or "a folder"; empty for a regular file, and when nothing
    is there. Looks with stat(2), which follows links, and never opens the file: an
    open(2) of a named pipe waits for a writer, for good if none comes.
*/
juce::String notRegularFileKind (const juce::File& file);

} // namespace sysctl
