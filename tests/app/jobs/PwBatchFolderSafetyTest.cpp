// End to end through build/bench/pw_batch on real WAV files: what a run may do in the folders it
// shares with the user. An output or backup folder in the processing folder is refused; a
// processing folder that is a link (to a scratch folder, or to the music itself) loses nothing;
// hidden files of other programs, named like this program's temporary files, stay; and what is
// no regular file (a named pipe, a device) among the tracks is reported, never opened; and a
// track whose name is not UTF-8 is named in a warning, never left out unsaid.

#include "tests/support/FileHelpers.h"
#include "tests/support/PwBatchRunner.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace
{
    using pwtest::BatchRun;
    using Snapshot = std::map<juce::String, juce::MemoryBlock>;

    class PwBatchFolderSafety : public ::testing::Test
    {
    protected:
        pwtest::TempDir temp;
        juce::File home { temp.file ("home") };
        juce::File appFolder { temp.file ("home/.config/pegelWerk") };
        juce::File processing { temp.file ("home/.config/pegelWerk/processingDirectory") };
        juce::File album { temp.file ("Music/Album") };
        juce::File backups { temp.file ("BAK") };

        void SetUp() override
        {
            for (const auto& folder : { appFolder, album, backups })
                ASSERT_TRUE (folder.createDirectory().wasOk());
        }

        /** Mono 16-bit sines of 3.2 s at about -23 LUFS, made with sox. */
        static void writeTracks (const juce::File& folder, const juce::StringArray& names)
        {
            for (int i = 0; i < names.size(); ++i)
                pwtest::makeWithSox ({ "-n", "-r", "22050", "-b", "16", "-c", "1", folder.getChildFile (names[i]).getFullPathName(),
                                       "synth", "3.2", "sine", juce::String (300 + 40 * i), "vol", "0.1" });
        }

        BatchRun run (const juce::StringArray& args) { return pwtest::runPwBatch (home, args); }

        static juce::String firstError (const BatchRun& run)
        {
            return run.of ("error").empty() ? juce::String() : run.of ("error")[0]["message"].toString();
        }

        /** True when every file of `before` is in `folder` with its bytes, or was levelled with its
            original kept at the same place under `backupFolder`. */
        static bool nothingLost (const Snapshot& before, const juce::File& folder, const juce::File& backupFolder)
        {
            for (const auto& [name, bytes] : before)
            {
                const auto now = folder.getChildFile (name);

                if (! now.existsAsFile())
                    return false;

                if (pwtest::readBytes (now) != bytes && pwtest::readBytes (backupFolder.getChildFile (name)) != bytes)
                    return false;
            }

            return true;
        }
    };
}

//==============================================================================
TEST_F (PwBatchFolderSafety, AnOutputOrBackupFolderInTheProcessingFolderIsRefusedBeforeAnyWork)
{
    writeTracks (album, { "t00.wav", "t01.wav" });
    const auto originals = pwtest::snapshotFolder (album);
    ASSERT_TRUE (processing.getChildFile ("kept").createDirectory().wasOk());
    ASSERT_TRUE (processing.createSymbolicLink (temp.file ("link to processing"), false));

    struct Case { const char* name; const char* option; juce::File folder; };
    const Case cases[] {
        { "backup: the processing folder",             "--backup", processing },
        { "backup: a folder inside it",                "--backup", processing.getChildFile ("kept") },
        { "backup: the processing folder by a link",   "--backup", temp.file ("link to processing") },
        { "output: the processing folder",             "--output", processing },
        { "output: a folder inside it",                "--output", processing.getChildFile ("kept") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto refused = run ({ "process", "--target", "-14", c.option, c.folder.getFullPathName(), album.getFullPathName() });
        EXPECT_EQ (refused.exitCode, 1);
        EXPECT_TRUE (firstError (refused).contains ("'" + c.folder.getFullPathName() + "' is the processing folder '"
                                                    + processing.getFullPathName() + "' or lies inside it"))
            << firstError (refused);
        EXPECT_TRUE (refused.of ("result").empty());
        EXPECT_TRUE (pwtest::snapshotFolder (album) == originals);
    }

    EXPECT_EQ (processing.getChildFile ("kept").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

TEST_F (PwBatchFolderSafety, AProcessingFolderThatIsALinkLosesNothingOfWhereItLeads)
{
    writeTracks (album, { "2_t00.wav", "t00.wav", "t01.wav" });
    const auto originals = pwtest::snapshotFolder (album);

    // A scratch folder with the user's files in it, some named like working copies.
    const auto scratch = temp.file ("scratch");
    ASSERT_TRUE (scratch.createDirectory().wasOk());
    writeTracks (scratch, { "2_t00.wav", "1_other.wav" });
    for (const auto* name : { "notes.txt", ".hidden", "sub/deeper/3_x.wav" })
        pwtest::put (scratch.getChildFile (name), "the user's");
    const auto scratchBefore = pwtest::snapshotFolder (scratch);

    struct Case { const char* name; juce::File target; };
    const Case cases[] {
        { "a link to a scratch folder",      scratch },
        { "a link to the music folder",      album },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        processing.deleteRecursively();
        ASSERT_TRUE (c.target.createSymbolicLink (processing, true));

        // Twice: the second run cleans up after the first.
        for (int round = 0; round < 2; ++round)
        {
            const auto done = run ({ "process", "--target", "-14", "--backup", backups.getFullPathName(), album.getFullPathName() });

            // Each track is levelled, or fails because a track has its working copy's name.
            for (const auto& [name, record] : done.lastResults())
                EXPECT_TRUE (record["outputPath"].toString().isNotEmpty()
                             || record["errorDuringProcessing"].toString().contains ("is in the way")
                             || record["skippedDueToCaching"]) << name;
        }

        EXPECT_TRUE (nothingLost (originals, album, backups.getChildFile ("Album")));
        EXPECT_TRUE (pwtest::snapshotFolder (scratch) == scratchBefore);
        EXPECT_TRUE (processing.isSymbolicLink());
    }

    // Only the tracks are in the music folder: no working copy, list or lock is left there.
    EXPECT_EQ (album.getNumberOfChildFiles (juce::File::findFilesAndDirectories), (int) originals.size());
}

TEST_F (PwBatchFolderSafety, HiddenFilesOfOtherProgramsNamedLikeTemporaryFilesStay)
{
    writeTracks (album, { "t00.wav" });
    const auto output = temp.file ("Out");
    ASSERT_TRUE (output.createDirectory().wasOk());

    // In every folder a run cleans: the music, output, backup, app and processing folders.
    const juce::Array<juce::File> folders { album, output, backups, appFolder, processing };
    const juce::StringArray others { ".notes.pw-tmp-99999-abcdef.txt", ".thesis.tex.pw-tmp-99999-abcdef.bak",
                                     ".t00.wav.pw-tmp-99999-abcdef.bak" };

    for (const auto& folder : folders)
        for (const auto& name : others)
            pwtest::put (folder.getChildFile (name), "another program's");

    // A leftover of this program's own, of a run that was killed, beside the track: it goes.
    const auto leftover = pwtest::leftoverOfAnEndedProcess (album, "t00.wav");
    ASSERT_TRUE (leftover.isNotEmpty());

    for (const auto& outputArgs : { juce::StringArray(), juce::StringArray ("--output", output.getFullPathName()) })
    {
        juce::StringArray args { "process", "--target", "-14", "--backup", backups.getFullPathName() };
        args.addArray (outputArgs);
        args.add (album.getFullPathName());
        const auto done = run (args);
        EXPECT_EQ (done.exitCode, 0) << firstError (done);
    }

    for (const auto& folder : folders)
        for (const auto& name : others)
            EXPECT_EQ (folder.getChildFile (name).loadFileAsString(), "another program's") << folder.getFullPathName() << "/" << name;

    EXPECT_FALSE (album.getChildFile (leftover).exists());
}

TEST_F (PwBatchFolderSafety, ANamedPipeOrADeviceAmongTheTracksIsReportedAndTheJobGoesOn)
{
    writeTracks (album, { "a.wav", "z.wav" });
    ASSERT_EQ (::mkfifo (album.getChildFile ("song.wav").getFullPathName().toRawUTF8(), 0644), 0);
    ASSERT_EQ (::symlink ("song.wav", album.getChildFile ("link to song.wav").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ("/dev/zero", album.getChildFile ("zero.flac").getFullPathName().toRawUTF8()), 0);
    const juce::StringArray notFiles { "link to song.wav", "song.wav", "zero.flac" };

    for (const auto* command : { "analyse", "process" })
    {
        SCOPED_TRACE (command);

        // Cut off here if it blocks, instead of hanging the test run.
        const auto started = juce::Time::getMillisecondCounter();
        juce::ChildProcess batch;
        ASSERT_TRUE (batch.start ({ "timeout", "-s", "KILL", "60", "env", "HOME=" + home.getFullPathName(),
                                    pwtest::pwBatchExecutable().getFullPathName(), command, "--target", "-14",
                                    "--backup", backups.getFullPathName(), album.getFullPathName() },
                                  juce::ChildProcess::wantStdOut));
        const auto output = batch.readAllProcessOutput();
        batch.waitForProcessToFinish (70000);
        const auto seconds = (juce::Time::getMillisecondCounter() - started) / 1000.0;
        EXPECT_LT (seconds, 50.0);
        EXPECT_NE (batch.getExitCode(), 137u) << "killed after 60 s";

        std::map<juce::String, juce::var> last;
        for (const auto& line : juce::StringArray::fromLines (output))
            if (const auto e = juce::JSON::parse (line); e["event"] == "result")
                last[e["filename"].toString()] = e;

        ASSERT_EQ (last.size(), 5u) << output;

        for (const auto& name : notFiles)
            EXPECT_TRUE (last[name]["errorDuringProcessing"].toString().contains ("is not a regular file")) << name;

        for (const auto* name : { "a.wav", "z.wav" })
            EXPECT_TRUE (last[name]["errorDuringProcessing"].toString().isEmpty()) << name;
    }

    EXPECT_NE (pwtest::readBytes (album.getChildFile ("a.wav")), pwtest::readBytes (backups.getChildFile ("Album/a.wav")));
    EXPECT_FALSE (backups.getChildFile ("Album/song.wav").exists());
}

TEST_F (PwBatchFolderSafety, ATrackWhoseNameIsNotUtf8IsNamedInAWarningAndTheOthersAreLevelled)
{
    writeTracks (album, { "t00.wav", "t01.wav" });
    const auto odd = album.getFullPathName().toStdString() + "/caf\xe9.wav";
    ASSERT_EQ (::rename (album.getChildFile ("t01.wav").getFullPathName().toRawUTF8(), odd.c_str()), 0);
    const auto bytesOf = [] (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        return std::string (std::istreambuf_iterator<char> (in), {});
    };
    const auto oddBytes = bytesOf (odd);
    ASSERT_GT (oddBytes.size(), 1000u);
    const auto warning = "Left out 'caf\\xe9.wav' in '" + album.getFullPathName() + "': its name is not valid UTF-8";

    // pw_batch, and pegelwerk-cli with JSON lines.
    const auto cli = pwtest::pwBatchExecutable().getParentDirectory().getSiblingFile ("bin").getChildFile ("pegelwerk-cli");
    const std::vector<juce::StringArray> commands {
        { pwtest::pwBatchExecutable().getFullPathName(), "process", "--target", "-14", album.getFullPathName() },
        { cli.getFullPathName(), "level", "--json", "--yes", "--target", "-16", album.getFullPathName() },
    };

    for (const auto& command : commands)
    {
        SCOPED_TRACE (command[0]);
        juce::StringArray args { "env", "HOME=" + home.getFullPathName() };
        args.addArray (command);
        juce::ChildProcess process;
        ASSERT_TRUE (process.start (args, juce::ChildProcess::wantStdOut));
        const auto output = process.readAllProcessOutput();
        process.waitForProcessToFinish (120000);
        EXPECT_EQ (process.getExitCode(), 0u) << output;

        juce::StringArray warnings, levelled;
        for (const auto& line : juce::StringArray::fromLines (output))
        {
            const auto e = juce::JSON::parse (line);

            if (e["event"] == "warning")
                warnings.add (e["message"].toString());

            if (e["event"] == "result" && e["outputPath"].toString().isNotEmpty())
                levelled.addIfNotAlreadyThere (e["filename"].toString());
        }

        ASSERT_EQ (warnings.size(), 1) << output;
        EXPECT_TRUE (warnings[0].startsWith (warning)) << warnings[0];
        EXPECT_EQ (levelled, juce::StringArray ("t00.wav"));
    }

    EXPECT_EQ (bytesOf (odd), oddBytes);
}
