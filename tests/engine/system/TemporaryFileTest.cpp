// Temporary files: names that no scan takes for a track, that fit the file system and that two
// files never share, also when many threads make them at once; and which leftovers a later run
// removes (only this program's, only of processes that have ended).

#include "engine/AppConstants.h"
#include "engine/system/TemporaryFile.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <thread>
#include <unistd.h>

using namespace sysctl;

namespace
{
    juce::StringArray namesIn (const juce::File& folder)
    {
        juce::StringArray names;

        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            names.add (f.getFileName());

        names.sort (false);
        return names;
    }
}

//==============================================================================
TEST (TemporaryFile, NamesAreHiddenNoTrackAndFitTheFileSystem)
{
    pwtest::TempDir dir;
    const auto folder = dir.file ("processing");   // made by the first file

    // 123 two-byte characters and ".wav": 250 bytes, as long as a name gets with its marker.
    const auto longName = juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xbc"), 123) + ".wav";

    struct Case { juce::String belongsTo, suffix, expectedStart; };
    const Case cases[] = {
        { "01.wav",         {},     ".01.wav.pw-tmp-" },
        { "Song.MP3",       {},     ".Song.MP3.pw-tmp-" },
        { "Take.aif",       {},     ".Take.aif.pw-tmp-" },
        { "b.AIFF",         {},     ".b.AIFF.pw-tmp-" },
        { "x.flac",         {},     ".x.flac.pw-tmp-" },
        { "noextension",    {},     ".noextension.pw-tmp-" },
        { ".hidden.wav",    {},     "..hidden.wav.pw-tmp-" },
        { "2_Track.mp3",    ".mpg", ".2_Track.mp3.pw-tmp-" },
        { longName,         {},     "." + longName.substring (0, 100) },
        // One made for another temporary file is named after the file they belong to.
        { ".01.wav.pw-tmp-" + juce::String ((int) ::getpid()) + "-aZ3k9Q", {}, ".01.wav.pw-tmp-" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.belongsTo);
        juce::File made;
        {
            const TemporaryFile temporary (folder, c.belongsTo, c.suffix);
            ASSERT_TRUE (temporary.wasCreated()) << temporary.getError();
            made = temporary.getFile();

            EXPECT_EQ (made.getParentDirectory(), folder);
            EXPECT_TRUE (made.existsAsFile());
            EXPECT_EQ (made.getSize(), 0);

            const auto name = made.getFileName();
            EXPECT_TRUE (name.startsWith (c.expectedStart)) << name;
            EXPECT_EQ (name.lastIndexOf (".pw-tmp-"), name.indexOf (".pw-tmp-")) << name;
            EXPECT_TRUE (name.endsWith (c.suffix)) << name;
            EXPECT_FALSE (AppConstants::isSupportedFile (made)) << name;
            EXPECT_LE (name.getNumBytesAsUTF8(), (size_t) NAME_MAX) << name;
            EXPECT_TRUE (TemporaryFile::isLeftoverName (name, {}, c.suffix)) << name;
        }
        EXPECT_FALSE (made.exists());
    }

    // Released, it stays; two for one file have two names.
    juce::File kept;
    {
        TemporaryFile first (folder, "01.wav"), second (folder, "01.wav");
        EXPECT_NE (first.getFile(), second.getFile());
        first.release();
        kept = first.getFile();
    }
    EXPECT_TRUE (kept.existsAsFile());

    // Beside a file, in its folder; a folder that is not there takes none.
    const auto track = dir.file ("Album/03.flac");
    ASSERT_TRUE (track.getParentDirectory().createDirectory().wasOk());
    const TemporaryFile beside (track);
    EXPECT_EQ (beside.getFile().getParentDirectory(), track.getParentDirectory());
    const TemporaryFile nowhere (dir.file ("gone/03.flac"));
    EXPECT_FALSE (nowhere.wasCreated());
    EXPECT_TRUE (nowhere.getError().isNotEmpty());
    EXPECT_FALSE (dir.file ("gone").exists());
}

TEST (TemporaryFile, ThreadsMakingThemAtOnceNeverShareAName)
{
    pwtest::TempDir dir;
    constexpr int threads = 8, perThread = 150;
    std::vector<std::vector<std::unique_ptr<TemporaryFile>>> made (threads);
    std::vector<std::thread> workers;

    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([&, t]
        {
            for (int i = 0; i < perThread; ++i)
                made[(size_t) t].push_back (std::make_unique<TemporaryFile> (dir.path(), "1_Song.mp3"));
        });

    for (auto& worker : workers)
        worker.join();

    std::set<juce::String> names;

    for (const auto& files : made)
        for (const auto& file : files)
        {
            EXPECT_TRUE (file->wasCreated()) << file->getError();
            names.insert (file->getFile().getFileName());
        }

    EXPECT_EQ (names.size(), (size_t) (threads * perThread));
    EXPECT_EQ (dir.path().getNumberOfChildFiles (juce::File::findFiles), threads * perThread);
}

//==============================================================================
TEST (TemporaryFile, LeftoversOfEndedRunsGoAndNothingElse)
{
    pwtest::TempDir dir;
    const auto folder = dir.file ("Album");
    ASSERT_TRUE (folder.createDirectory().wasOk());

    const auto put = [&] (const juce::String& name) { ASSERT_TRUE (folder.getChildFile (name).replaceWithText ("x")); };
    const auto uuid = juce::Uuid().toDashedString();

    // Leftovers: of processes that have ended, and a write probe.
    const juce::StringArray leftovers {
        pwtest::leftoverOfAnEndedProcess (folder, "01.wav"),
        pwtest::leftoverOfAnEndedProcess (folder, "02.flac"),
        "." + juce::Uuid().toDashedString() + ".pegelwerk-write-test",
    };

    for (const auto& name : leftovers)
        if (! folder.getChildFile (name).exists())
            put (name);

    // In use: this process's own, and one of a process that is still running (init).
    const TemporaryFile mine (folder, "05.wav");
    put (".06.wav.pw-tmp-1-aZ3k9Q");

    // The user's, however close to those names: visible ones (also of the form "<name>.pw-tmp-<uuid>.<ext>",
    // which no released version wrote), and hidden ones with an audio extension.
    const juce::StringArray users {
        "03.pw-tmp-" + uuid + ".wav", "take2.pw-tmp-" + juce::Uuid().toDashedString() + ".wav",
        "notes.pw-tmp-" + juce::Uuid().toDashedString() + ".txt", "04.pw-tmp-" + juce::Uuid().toDashedString(),
        ".05.pw-tmp-" + uuid + ".flac", "." + uuid + ".pegelwerk-write-test.mp3",
        "01.wav", ".hidden.wav", "notes.pw-tmp-.txt", ".07.wav.pw-tmp-abc", ".08.wav.pw-tmp-123-abc",
        ".09.wav.pw-tmp-123-aZ3k9Q.wav", "10.pw-tmp-" + uuid.toUpperCase() + ".wav", "11.pw-tmp-" + uuid + ".wav.bak",
        "." + uuid + ".pegelwerk-write-test.txt",
        // Another program's hidden files of a like form, with suffixes this program never writes.
        ".notes.pw-tmp-99999-abcdef.txt", ".thesis.tex.pw-tmp-99999-abcdef.bak", ".01.wav.pw-tmp-99999-abcdef.mpg",
    };

    for (const auto& name : users)
        put (name);

    // Named like a leftover, but not a plain file: a folder and a link to a user's file.
    const auto deadPid = leftovers[0].fromFirstOccurrenceOf (".pw-tmp-", false, false).upToFirstOccurrenceOf ("-", false, false);
    ASSERT_TRUE (folder.getChildFile (".12.wav.pw-tmp-" + deadPid + "-aZ3k9Q").createDirectory().wasOk());
    ASSERT_TRUE (folder.getChildFile ("01.wav").createSymbolicLink (folder.getChildFile (".13.wav.pw-tmp-" + deadPid + "-bZ3k9Q"), false));

    for (const auto& name : users)
        EXPECT_FALSE (TemporaryFile::isLeftoverName (name)) << name;

    auto expected = namesIn (folder);

    for (const auto& name : leftovers)
        expected.removeString (name);

    pwtest::LogCapture log;
    EXPECT_EQ (TemporaryFile::removeLeftovers (folder), leftovers.size());
    EXPECT_EQ (namesIn (folder), expected);

    for (const auto& name : leftovers)
        EXPECT_TRUE (log.lines.contains ("Removed leftover temporary file: " + folder.getChildFile (name).getFullPathName())) << name;

    EXPECT_TRUE (mine.getFile().existsAsFile());
    EXPECT_TRUE (folder.getChildFile ("01.wav").existsAsFile());   // the link's target

    // A folder that is not there has none.
    EXPECT_EQ (TemporaryFile::removeLeftovers (dir.file ("missing")), 0);
}

TEST (TemporaryFile, LeftoversAreOnlyThoseOfTheFilesAndSuffixesOfTheirFolder)
{
    pwtest::TempDir dir;
    const auto folder = dir.path();
    const auto cache = pwtest::leftoverOfAnEndedProcess (folder, ".pegelwerk_cache.yml");
    const auto track = pwtest::leftoverOfAnEndedProcess (folder, "01.wav");
    const auto decoderCopy = pwtest::leftoverOfAnEndedProcess (folder, "02.mp3") + ".mpg";
    ASSERT_TRUE (folder.getChildFile (decoderCopy.dropLastCharacters (4)).moveFileTo (folder.getChildFile (decoderCopy)));

    struct Case { const char* name; juce::String belongsTo, suffix; juce::StringArray leftovers; };
    const Case cases[] {
        { "beside tracks",         {},                     {},     { cache, track } },
        { "in the processing folder", {},                  ".mpg", { cache, track, decoderCopy } },
        { "in the app folder",     ".pegelwerk_cache.yml", {},     { cache } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        for (const auto& name : { cache, track, decoderCopy })
            EXPECT_EQ (TemporaryFile::isLeftoverName (name, c.belongsTo, c.suffix), c.leftovers.contains (name)) << name;
    }

    EXPECT_EQ (TemporaryFile::removeLeftovers (folder, ".pegelwerk_cache.yml"), 1);
    EXPECT_EQ (namesIn (folder), juce::StringArray (track, decoderCopy));
}
