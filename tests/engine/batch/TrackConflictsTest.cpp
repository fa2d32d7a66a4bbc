// Which tracks of a job are not levelled because of where they lie or where their files would
// go, for the folder layouts that lose a user's music: backups inside the music folder, a
// backup or output folder on another root, two roots with the same sub-folder, symbolic links.

#include "engine/batch/TrackConflicts.h"

#include "tests/support/FileHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace sysctl;
using Kind = TrackConflict::Kind;

namespace
{
// Builds each case's files inside one temporary folder, with every path given relative to that
// folder.
struct Layout
{
    pwtest::TempDir dir;

    juce::File file (const juce::String& path) const { return dir.file (path); }

    // Writes a distinct text for each track, so each one exists as a real file with its own bytes.
    juce::File track (const juce::String& path) const
    {
        const auto f = file (path);
        pwtest::put (f, "audio of " + path);
        return f;
    }

    // Creates the parent folder first, because symlink fails without it. The target is stored as
    // written, so a relative target such as "../Music" resolves from the link's own folder. A
    // failing ASSERT here leaves only this helper, not the calling test.
    void link (const juce::String& path, const juce::String& pointsTo) const
    {
        file (path).getParentDirectory().createDirectory();
        ASSERT_EQ (::symlink (pointsTo.toRawUTF8(), file (path).getFullPathName().toRawUTF8()), 0) << path;
    }
};

/** One expected verdict: the kind and the path it names (relative to the layout's folder; "" for none). */
struct Verdict { Kind kind; const char* path; };
} // namespace

TEST (TrackConflicts, LayoutsThatWouldLoseOrDoubleATrack)
{
    // Each case lists its tracks with their roots and its output and backup folders, all relative
    // to the layout, plus one expected verdict per track in the same order.
    struct Case
    {
        const char* name;
        std::function<void (Layout&)> arrange;
        std::vector<std::pair<const char*, const char*>> tracks;   // track, root (relative)
        const char* output;                                        // "" : in place
        const char* backup;                                        // "" : none
        std::vector<Verdict> expected;
    };

    // Where two tracks claim the same file, backup or destination, the one listed first gets none
    // and each later one names it. In the link case b.wav is listed first, so a.wav and c.wav both
    // name b.wav. Destinations keep a track's path under its root, so with output B the track
    // A/Album/a.wav would land on B/Album/a.wav, which is the other root's track.
    const Case cases[] = {
        // A backup never replaces a file: one that lands on a track the job never levels (it lies
        // in the backup folder) goes beside it, or finds its own bytes there.
        { "an earlier run's backups inside the music folder: they stay, and the track is levelled",
          [] (Layout& l) { l.track ("Music/a.wav"); l.track ("Music/Backups/Music/a.wav"); },
          { { "Music/a.wav", "" }, { "Music/Backups/Music/a.wav", "" } }, "", "Music/Backups",
          { { Kind::none, "" }, { Kind::insideBackupFolder, "Music/Backups" } } },

        { "a backup that would be a track the job levels in place (a link in the backup folder leads back)",
          [] (Layout& l) { l.track ("Music/a.wav"); l.link ("bak/Music", "../Music"); },
          { { "Music/a.wav", "" } }, "", "bak",
          { { Kind::backupOntoTrack, "Music/a.wav" } } },

        { "the backup folder is the scanned folder",
          [] (Layout& l) { l.track ("lib/a.wav"); l.track ("lib/lib/a.wav"); },
          { { "lib/a.wav", "" }, { "lib/lib/a.wav", "" } }, "", "lib",
          { { Kind::insideBackupFolder, "lib" }, { Kind::insideBackupFolder, "lib" } } },

        { "the backup folder is another root: a backup lands on a track that is never levelled",
          [] (Layout& l) { l.track ("A/Album/a.wav"); l.track ("B/Album/a.wav"); },
          { { "A/Album/a.wav", "A" }, { "B/Album/a.wav", "B" } }, "", "B",
          { { Kind::none, "" }, { Kind::insideBackupFolder, "B" } } },

        { "the output folder is another root: a levelled file would be another track (written in place)",
          [] (Layout& l) { l.track ("A/Album/a.wav"); l.track ("B/Album/a.wav"); },
          { { "A/Album/a.wav", "A" }, { "B/Album/a.wav", "B" } }, "B", "",
          { { Kind::destinationOntoTrack, "B/Album/a.wav" }, { Kind::none, "" } } },

        { "the output folder inside the music folder",
          [] (Layout& l) { l.track ("Music/a.wav"); l.track ("Music/Out/Music/a.wav"); },
          { { "Music/a.wav", "" }, { "Music/Out/Music/a.wav", "" } }, "Music/Out", "",
          { { Kind::destinationOntoTrack, "Music/Out/Music/a.wav" }, { Kind::insideOutputFolder, "Music/Out" } } },

        { "the output folder is the root: written in place, nothing inside",
          [] (Layout& l) { l.track ("Music/a.wav"); },
          { { "Music/a.wav", "" } }, ".", "bak",
          { { Kind::none, "" } } },

        { "a backup inside the output folder that a levelled file would replace",
          [] (Layout& l) { l.track ("Music/a.wav"); l.track ("Music/x/Music/a.wav"); },
          { { "Music/a.wav", "" }, { "Music/x/Music/a.wav", "" } }, "out", "out/Music/x",
          { { Kind::backupOntoDestination, "Music/x/Music/a.wav" }, { Kind::none, "" } } },

        { "two roots with the same sub-folder, in place with backups",
          [] (Layout& l) { l.track ("A/Album/a.wav"); l.track ("B/Album/a.wav"); l.track ("B/Album/b.wav"); },
          { { "A/Album/a.wav", "A" }, { "B/Album/a.wav", "B" }, { "B/Album/b.wav", "B" } }, "", "bak",
          { { Kind::none, "" }, { Kind::sameBackup, "A/Album/a.wav" }, { Kind::none, "" } } },

        { "two roots with the same sub-folder, into an output folder without backups",
          [] (Layout& l) { l.track ("A/Album/a.wav"); l.track ("B/Album/a.wav"); },
          { { "A/Album/a.wav", "A" }, { "B/Album/a.wav", "B" } }, "out", "",
          { { Kind::none, "" }, { Kind::sameDestination, "A/Album/a.wav" } } },

        { "a link and its target, and two links to one file, in place",
          [] (Layout& l) { l.track ("Music/a.wav"); l.link ("Music/b.wav", "a.wav"); l.link ("Music/c.wav", "b.wav"); },
          { { "Music/b.wav", "" }, { "Music/a.wav", "" }, { "Music/c.wav", "" } }, "", "bak",
          { { Kind::none, "" }, { Kind::sameFile, "Music/b.wav" }, { Kind::sameFile, "Music/b.wav" } } },

        { "one track reached through a linked folder, and listed twice",
          [] (Layout& l) { l.track ("Music/Real/a.wav"); l.link ("Music/Alias", "Real"); },
          { { "Music/Real/a.wav", "" }, { "Music/Alias/a.wav", "" }, { "Music/Real/a.wav", "" } }, "", "",
          { { Kind::none, "" }, { Kind::sameFile, "Music/Real/a.wav" }, { Kind::sameFile, "Music/Real/a.wav" } } },

        { "links into an output folder are levelled each to its own file",
          [] (Layout& l) { l.track ("Music/a.wav"); l.link ("Music/b.wav", "a.wav"); },
          { { "Music/a.wav", "" }, { "Music/b.wav", "" } }, "out", "bak",
          { { Kind::none, "" }, { Kind::none, "" } } },

        { "a backup folder reached through a link inside the music folder",
          [] (Layout& l) { l.track ("Music/a.wav"); l.track ("Music/Saved/Music/a.wav"); l.link ("bak", "Music/Saved"); },
          { { "Music/a.wav", "" }, { "Music/Saved/Music/a.wav", "" } }, "", "bak",
          { { Kind::none, "" }, { Kind::insideBackupFolder, "bak" } } },

        { "tracks that are not levelled anyway claim nothing",
          [] (Layout& l) { l.track ("A/Album/a.ogg"); l.track ("B/Album/a.wav"); l.track ("C/Album/a.wav"); },
          { { "A/Album/a.ogg", "A" }, { "A/Album/gone.wav", "A" }, { "B/Album/a.wav", "X" }, { "C/Album/a.wav", "C" } },
          "", "bak",
          { { Kind::none, "" }, { Kind::none, "" }, { Kind::none, "" }, { Kind::none, "" } } },
    };

    // A fresh Layout for each case keeps the cases from seeing each other's files.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Layout l;
        c.arrange (l);
        // The folders are made after arrange, so a case that arranges its backup folder as a link
        // keeps that link. If the folders were made first, the symlink call in arrange would find
        // the path taken and fail.
        for (const auto* folder : { c.output, c.backup })
            if (juce::String (folder).isNotEmpty())
                l.file (folder).createDirectory();

        ProcessingRequest request;
        for (const auto& [track, root] : c.tracks)
        {
            // A root of "" is the parent of the track's top folder (as a scan of that folder gives).
            const auto rootFile = juce::String (root).isEmpty() ? l.dir.path() : l.file (root);
            request.files.add ({ l.file (track).getFullPathName(), rootFile.getFullPathName() });
        }
        // An empty juce::File means in place for the output folder and no backups for the backup
        // folder, matching the empty strings in the case.
        request.outputFolder = juce::String (c.output).isEmpty() ? juce::File() : l.file (c.output);
        request.backupFolder = juce::String (c.backup).isEmpty() ? juce::File() : l.file (c.backup);

        // The staging area gets the same output and backup folders as the request, plus a
        // processing folder inside the layout.
        StagingArea staging (request.outputFolder, request.backupFolder, l.file ("processing"));
        const auto conflicts = findTrackConflicts (request, staging);

        // findTrackConflicts yields one entry per request file, in the request's order, which is
        // what lets conflicts[i] be matched with tracks[i].
        ASSERT_EQ (conflicts.size(), c.expected.size());
        for (size_t i = 0; i < conflicts.size(); ++i)
        {
            SCOPED_TRACE (c.tracks[i].first);
            // Kinds are compared as ints so that a mismatch prints numbers, and reason() adds the
            // conflict's own text to the failure message.
            EXPECT_EQ ((int) conflicts[i].kind, (int) c.expected[i].kind) << conflicts[i].reason();
            // A none verdict carries no path, so only its kind is checked.
            if (c.expected[i].kind != Kind::none)
            {
                // Expected paths are made absolute through the layout, so they can equal the files
                // the request held.
                EXPECT_EQ (conflicts[i].path, l.file (c.expected[i].path));
            }
        }
    }
}

// Each conflict kind must quote its path in the reason, and its target too where it has one.
// isError marks the three kinds where a backup or a levelled file would land on a track or a
// destination; the in-folder, same-file, same-backup and same-destination kinds are not errors.
TEST (TrackConflicts, ReasonsNameWhatTheyAreAbout)
{
    const juce::File folder ("/m/Backups"), other ("/m/B/a.wav"), target ("/bak/Album/a.wav");

    // A TrackConflict is built from its kind, the path it names and a target; the folder kinds and
    // sameFile take an empty target.
    struct Case { TrackConflict conflict; bool error; const char* text; };
    const Case cases[] = {
        { { Kind::insideBackupFolder, folder, {} }, false, "it lies inside the backup folder '/m/Backups'" },
        { { Kind::insideOutputFolder, folder, {} }, false, "it lies inside the output folder '/m/Backups'" },
        { { Kind::backupOntoTrack, other, target }, true,
          "its backup '/bak/Album/a.wav' is the track '/m/B/a.wav', which this job levels" },
        { { Kind::backupOntoDestination, other, target }, true,
          "its backup '/bak/Album/a.wav' would be replaced by the levelled file of '/m/B/a.wav'" },
        { { Kind::destinationOntoTrack, other, target }, true,
          "its levelled file '/bak/Album/a.wav' would replace the track '/m/B/a.wav' of this job" },
        { { Kind::sameFile, other, {} }, false, "it is the same file as '/m/B/a.wav', which this job levels only once" },
        { { Kind::sameBackup, other, target }, false, "its backup '/bak/Album/a.wav' would replace that of '/m/B/a.wav'" },
        { { Kind::sameDestination, other, target }, false,
          "its levelled file '/bak/Album/a.wav' would replace that of '/m/B/a.wav'" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (c.conflict.reason(), c.text);
        // The text is streamed so that a failing isError check shows which case it came from.
        EXPECT_EQ (c.conflict.isError(), c.error) << c.text;
    }
}
