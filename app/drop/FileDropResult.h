/*
  ==============================================================================

   FileDropResult.h
   The verdict on one set of files and folders dragged onto the window.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

namespace sysctl
{

/** What a drag or drop of paths stands for: valid when every dragged file has a
    supported extension (folders pass unchecked), with the folder the drop stands
    for and all dragged paths; otherwise the reason it was not accepted.

    A default-constructed result is not valid and has an empty path, no files and
    an empty error.
*/
struct FileDropResult
{
    /** True when every dragged file is an audio file the program can level. */
    bool isValid = false;

    /** The first path if it is a folder, else the folder that holds it; empty when not valid. */
    juce::String path;

    /** All dragged paths in the order given, folders included; empty when not valid. */
    juce::StringArray files;

    /** Why the drop is not valid; empty when it is. */
    juce::String error;
};

} // namespace sysctl
