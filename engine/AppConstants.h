/*
  ==============================================================================

   AppConstants.h
   Where Pegelwerk keeps its working data, and which audio files it accepts.

   Each translation unit that includes this header gets its own copy of the
   constants (internal linkage), built during its static initialisation. They
   only name things: nothing here creates a folder or a file.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

namespace sysctl::AppConstants
{

/** File name of the processed-file cache inside the application folder. */
static const char* const cacheFileName = ".pegelwerk_cache.yml";

/** The cache of processed tracks. */
static const juce::File cacheFilePath =
    juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("pegelWerk")
        .getChildFile (cacheFileName);

/** The folder that holds the working copies of a run. */
static const juce::File processingDirectoryPath =
    juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("pegelWerk")
        .getChildFile ("processingDirectory");

/** Lower-case extensions, dot included, in the order reported to the page. */
static const juce::StringArray supportedExtensions { ".aiff", ".aif", ".mp3", ".wav", ".flac" };

/** True when the file's extension, lower-cased, is one of supportedExtensions. */
inline bool isSupportedFile (const juce::File& file)
{
    return supportedExtensions.contains (file.getFileExtension().toLowerCase());
}

} // namespace sysctl::AppConstants
