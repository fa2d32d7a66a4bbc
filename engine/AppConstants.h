/*
  ==============================================================================

   AppConstants.h
   Where Pegelwerk keeps its working data, which audio files it accepts, and
   the few levels that every layer reads the same way.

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

/** The loudness in LUFS that stands for "nothing measured": what a result holds before a
    measurement, and what silence or a track too short for one block yields. */
constexpr float nothingMeasuredLufs = -300.0f;

/** The floor of every level in dB: juce::Decibels' minus infinity, and the lowest peak. */
constexpr float decibelFloor = -100.0f;

/** The limiter's output ceiling for MP3 tracks, lower than its default because the encoder
    that follows the limiter adds to the peaks. */
constexpr float mp3LimiterCeilingDb = -1.0f;

} // namespace sysctl::AppConstants
