/*
 * Checks AppConstants against fixed expectations. Both stored paths must sit in a pegelWerk folder
 * under the user application-data directory. The extension list must have a fixed order.
 * isSupportedFile must accept a name by its last extension, in any letter case.
 */
#include "engine/AppConstants.h"

#include <gtest/gtest.h>

using namespace sysctl;

TEST (AppConstants, PathsLiveInTheApplicationFolder)
{
    const auto appFolder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                               .getChildFile ("pegelWerk");
    EXPECT_EQ (AppConstants::cacheFilePath, appFolder.getChildFile (".pegelwerk_cache.yml"));
    EXPECT_EQ (AppConstants::processingDirectoryPath, appFolder.getChildFile ("processingDirectory"));

    // Tests run with HOME set to a folder of their own, so this is never the user's ~/.config.
    const auto home = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    // The expected folder is built from HOME, so this pins userApplicationDataDirectory to
    // HOME/.config on the platform the tests run on.
    EXPECT_EQ (appFolder, juce::File (home).getChildFile (".config/pegelWerk"));
}

TEST (AppConstants, ExtensionListAndOrder)
{
    // Joining with spaces checks the contents and the order at once: a reordered, missing or extra
    // entry changes the string.
    EXPECT_EQ (AppConstants::supportedExtensions.joinIntoString (" "), ".aiff .aif .mp3 .wav .flac");
}

TEST (AppConstants, ExtensionTest)
{
    struct Case { const char* name; bool supported; };
    const Case cases[] = {
        { "Song.WAV", true }, { "Song.Flac", true }, { "Song.AIF", true }, { "Song.aiff", true },
        { "Mix.final.mp3", true }, { ".wav", true },
        { "Song.wave", false }, { "Song.ogg", false }, { "Song.m4a", false }, { "Song", false },
        { "Mix.mp3.bak", false },
    };
    // Every name gets the same parent, so only the file name decides the result, and the streamed
    // name shows which case failed.
    for (const auto& c : cases)
        EXPECT_EQ (AppConstants::isSupportedFile (juce::File ("/tmp/x").getChildFile (c.name)), c.supported) << c.name;
}
