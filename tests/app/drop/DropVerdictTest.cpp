/*
  ==============================================================================

   DropVerdictTest.cpp
   The verdict on dragged paths and its JSON form for the page.

  ==============================================================================
*/

#include "app/MainComponent.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace sysctl;

namespace
{

// Fixture that gives each test a fresh temporary folder holding every folder and file the drop
// cases name; each file holds only the text x, so the accepted cases show that the verdict goes by
// names and existence, not by content.
class DropVerdictTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Five folders: two that hold tracks, one whose name starts with a dot, one with a dot
        // inside its name, and one left empty.
        for (auto folder : { "album", "second", ".hidden folder", "a.b", "empty" })
            ASSERT_TRUE (dir (folder).createDirectory());

        // The files cover supported and unsupported extensions, a name with no dot, a name that is
        // only an extension, a trailing dot, and a name written as UTF-8 byte escapes; an
        // ASSERT_TRUE failure ends SetUp at once.
        for (auto file : { "album/One.WAV", "album/two.flac", "album/three.mp3", "album/four.aif", "album/five.aiff",
                           "album/notes.txt", "album/README", "album/.wav", "album/.hidden", "album/ends with dot.",
                           ".hidden folder/track.mp3", "a.b/README", "second/B\xc3\xa4r \xe2\x82\xac.flac" })
            ASSERT_TRUE (dir (file).replaceWithText ("x"));
    }

    /** The absolute path of a name below the test folder. */
    juce::String at (const char* relative) const     { return dir (relative).getFullPathName(); }
    // Reads the relative name as UTF-8, so an escaped multi-byte name is the same juce::String
    // both when it is created and when it is handed to the verdict.
    juce::File dir (const char* relative) const      { return root.path().getChildFile (juce::CharPointer_UTF8 (relative)); }

    // Each test gets its own folder; at() and dir() resolve every name below it.
    pwtest::TempDir root;
};

} // namespace

// The expected folder is that of the first entry: the entry itself when it is a folder, else the
// folder holding it. For example, "files of two folders" gives second and "a file, then a folder"
// gives album, while files echo the input in order.
TEST_F (DropVerdictTest, AcceptedDrops)
{
    // folder is the relative name that the verdict's path must equal once it is made absolute.
    struct Case { const char* what; std::vector<const char*> paths; const char* folder; };
    const std::vector<Case> cases = {
        { "one folder",                      { "album" },                                  "album" },
        { "an upper-case extension",         { "album/One.WAV" },                          "album" },
        { "every supported format",          { "album/two.flac", "album/three.mp3", "album/four.aif", "album/five.aiff", "album/One.WAV" }, "album" },
        { "files of two folders",            { "second/B\xc3\xa4r \xe2\x82\xac.flac", "album/two.flac" }, "second" },
        { "a folder, then files",            { "second", "album/two.flac" },               "second" },
        { "a file, then a folder",           { "album/two.flac", "second" },               "album" },
        { "two folders, whatever they hold", { "album", "empty" },                         "album" },
        { "a file named only .wav",          { "album/.wav" },                             "album" },
        { "a file in a hidden folder",       { ".hidden folder/track.mp3" },               ".hidden folder" },
        { "a folder with a dot in its name", { "a.b" },                                    "a.b" },
    };

    for (const auto& c : cases)
    {
        juce::StringArray paths;
        for (auto p : c.paths)
            paths.add (at (p));

        // These cases show that the extension check ignores case (One.WAV), that a name which is
        // only .wav passes, and that a leading dot or inner dot in a folder name does not matter.
        const auto result = FileDropOverlay::validateDrop (paths);
        // Streaming the error shows the refusal text when a case is wrongly refused.
        EXPECT_TRUE (result.isValid) << c.what << ": " << result.error;
        EXPECT_EQ (result.path, at (c.folder)) << c.what;
        EXPECT_EQ (result.files, paths) << c.what;
        EXPECT_EQ (result.error, "") << c.what;
    }
}

// The first failing entry decides. The format is checked before existence, so gone.doc reports its
// format and gone.wav its absence. A refused result carries no path and no files.
TEST_F (DropVerdictTest, RefusedDrops)
{
    struct Case { const char* what; std::vector<juce::String> paths; juce::String error; };
    // A name without a dot reports the format '.', while a hidden name such as .hidden reports the
    // whole name as its format.
    const std::vector<Case> cases = {
        { "nothing",                         {},                                                  "No files dropped" },
        { "a folder, then a text file",      { at ("album"), at ("album/notes.txt") },            "File format '.txt' of file 'notes.txt' is not supported" },
        { "a name without a dot",            { at ("album/README") },                             "File format '.' of file 'README' is not supported" },
        { "a dot only in the folder's name", { at ("a.b/README") },                               "File format '.' of file 'README' is not supported" },
        { "a name that ends in a dot",       { at ("album/ends with dot.") },                     "File format '.' of file 'ends with dot.' is not supported" },
        { "a hidden name",                   { at ("album/.hidden") },                            "File format '.hidden' of file '.hidden' is not supported" },
        { "the first unsupported decides",   { at ("album/two.flac"), at ("album/README"), at ("album/notes.txt") },
                                             "File format '.' of file 'README' is not supported" },
        { "a missing file",                  { at ("album/gone.wav") },                           "File 'gone.wav' does not exist" },
        { "a missing file after good ones",  { at ("album"), at ("album/two.flac"), at ("nowhere/x.MP3") },
                                             "File 'x.MP3' does not exist" },
        { "a missing unsupported file",      { at ("album/gone.doc") },                           "File format '.doc' of file 'gone.doc' is not supported" },
        { "a web address",                   { "http://example.com/music/a.mp3" },                "File 'a.mp3' does not exist" },
        { "a relative name",                 { "two.flac" },                                      "File 'two.flac' does not exist" },
        { "a name beginning with ~",         { "~/at home.flac" },                                "File 'at home.flac' does not exist" },
    };

    // The working folder and the home folder hold files of those names: they must still not count.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    // With album as the working folder, two.flac exists relative to it, so the relative case shows
    // that names are not resolved against the working folder.
    ASSERT_TRUE (dir ("album").setAsCurrentWorkingDirectory());
    // juce::File expands a leading ~ to the home folder, so this creates a real file that the ~
    // entry would match if the verdict expanded it.
    const juce::File atHome ("~/at home.flac");
    ASSERT_TRUE (atHome.replaceWithText ("x"));

    // Paths are passed exactly as given, not made absolute.
    for (const auto& c : cases)
    {
        juce::StringArray paths;
        for (const auto& p : c.paths)
            paths.add (p);

        const auto result = FileDropOverlay::validateDrop (paths);
        EXPECT_FALSE (result.isValid) << c.what;
        EXPECT_EQ (result.error, c.error) << c.what;
        EXPECT_EQ (result.path, "") << c.what;
        EXPECT_TRUE (result.files.isEmpty()) << c.what;
    }

    // Restores the working folder and removes the file made in the home folder, so later tests see
    // neither.
    previous.setAsCurrentWorkingDirectory();
    atHome.deleteFile();
}

// The object always has isValid and path. It adds files only when the list is non-empty and error
// only when the result is not valid; a fresh result is not valid, with an empty path and error.
TEST (DropVerdictJson, CarriesFilesOnlyWhenThereAreAnyAndErrorOnlyWhenNotValid)
{
    FileDropResult valid;
    valid.isValid = true;
    valid.path = "/music";
    // The second name holds an apostrophe and double quotes: the expected JSON escapes the quotes
    // and leaves the apostrophe as it is.
    valid.files = { "/music", "/other/it's \"q\".wav" };

    FileDropResult refused;
    refused.error = "File format '.txt' of file 'notes.txt' is not supported";

    FileDropResult validWithoutFiles;
    validWithoutFiles.isValid = true;
    validWithoutFiles.path = "/music";

    struct Case { const char* what; FileDropResult result; juce::String json; };
    const std::vector<Case> cases = {
        { "valid",           valid,             R"({"isValid": true, "path": "/music", "files": ["/music", "/other/it's \"q\".wav"]})" },
        { "refused",         refused,           R"({"isValid": false, "path": "", "error": "File format '.txt' of file 'notes.txt' is not supported"})" },
        { "fresh",           FileDropResult(),  R"({"isValid": false, "path": "", "error": ""})" },
        { "valid, no files", validWithoutFiles, R"({"isValid": true, "path": "/music"})" },
    };

    // Passing true asks JUCE for the one-line form that the expected strings are written in.
    for (const auto& c : cases)
        EXPECT_EQ (juce::JSON::toString (MainComponent::fileDropResultToVar (c.result), true), c.json) << c.what;
}
