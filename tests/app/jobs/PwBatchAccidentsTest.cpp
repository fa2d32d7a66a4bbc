// End to end through build/bench/pw_batch on real WAV files, under the accidents that lose a
// user's originals: a kill while the run is saving, a backup folder inside the music folder,
// two roots whose backups meet, symbolic links, and a cancel that must leave no folders.

#include "engine/analysis/AudioAnalyzer.h"
#include "engine/cache/CacheManager.h"
#include "engine/system/FileIdentity.h"
#include "tests/support/PwBatchRunner.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>

using namespace sysctl;

namespace
{
    using pwtest::BatchRun;
    using Snapshot = std::map<juce::String, juce::MemoryBlock>;

    // Each test gets a fresh temporary folder holding a home folder, the music folder, a backup
    // folder, the log file and the cache path under home.
    class PwBatchAccidents : public ::testing::Test
    {
    protected:
        pwtest::TempDir temp;
        juce::File home { temp.file ("home") };
        juce::File music { temp.file ("Music") };
        juce::File backups { temp.file ("BAK") };
        juce::File logFile { temp.file ("log.txt") };
        // The cache file that the tests expect a run to write, found by its place under home.
        juce::File cacheFile { temp.file ("home/.config/pegelWerk/.pegelwerk_cache.yml") };

        void SetUp() override
        {
            // The music folder is not made here: writeTrack creates each track's folders.
            home.createDirectory();
            backups.createDirectory();
        }

        /** A mono 16-bit sine of 3.2 s whose loudness lies near -23 - level LUFS. */
        static void writeTrack (const juce::File& file, double frequency, double level = 0.0, double sampleRate = 22050.0)
        {
            file.getParentDirectory().createDirectory();
            // The peak is -20 - level dBFS, so a level of 3 gives -23 dBFS. The track is mono
            // 16-bit at 22050 Hz by default.
            pwtest::writeWav (file, pwtest::makeSine (frequency, -20.0 - level, 3.2, sampleRate, 1), sampleRate, 16);
        }

        static void link (const juce::File& link, const juce::String& pointsTo)
        {
            link.getParentDirectory().createDirectory();
            // The target is stored as given, so a relative target resolves from the link's own
            // folder. The ASSERT returns only from this helper.
            ASSERT_EQ (::symlink (pointsTo.toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
        }

        BatchRun run (const juce::StringArray& args) { return pwtest::runPwBatch (home, args, logFile); }

        // Measures through the program's own analyser, so tests compare with what a run would
        // measure.
        static float loudnessOf (const juce::File& file) { return AudioAnalyzer().analyse (file).loudnessLufs; }

        /** The last record of the track with this path. */
        static juce::var lastRecordOf (const BatchRun& run, const juce::File& track)
        {
            // Stays a void var when no record matches, so fields read from it come out empty or
            // false and the checks fail plainly.
            juce::var last;
            for (const auto& e : run.of ("result"))
                if (e["filePath"].toString() == track.getFullPathName())
                    last = e;
            return last;
        }
    };

    //==============================================================================
    /** pw_batch as a child whose standard output is a pipe of one page, read line by line. */
    class StreamedPwBatch
    {
    public:
        StreamedPwBatch (const juce::File& home, const juce::StringArray& arguments, const juce::File& logFile)
        {
            // Going through env sets HOME for the child only; the thread count comes from the
            // environment helper.
            juce::StringArray args { "/usr/bin/env", "HOME=" + home.getFullPathName(), pwtest::pwBatchExecutable().getFullPathName() };
            args.addArray (pwtest::withThreadsOfTheEnvironment (arguments));

            // The strings are kept in this scope so the argv pointers stay valid until the child
            // calls execv.
            std::vector<std::string> strings;
            for (const auto& a : args)
                strings.push_back (a.toStdString());
            std::vector<char*> argv;
            for (auto& s : strings)
                argv.push_back (s.data());
            argv.push_back (nullptr);

            int fds[2];
            // With O_CLOEXEC, the exec'd child keeps only the descriptors made by dup2, not the
            // pipe ends themselves.
            EXPECT_EQ (::pipe2 (fds, O_CLOEXEC), 0);
            // A page: a run whose lines are not read stops after some 80 of them.
            EXPECT_GE (::fcntl (fds[1], F_SETPIPE_SZ, 4096), 0);
            // The child's standard error goes to the log file, which is truncated for each run.
            const auto log = ::open (logFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

            // In the child, stdout becomes the pipe and stderr the log. If exec fails, the child
            // ends with 127 instead of going on with the test's code.
            pid = ::fork();
            if (pid == 0)
            {
                ::dup2 (fds[1], 1);
                ::dup2 (log, 2);
                ::execv (argv[0], argv.data());
                ::_exit (127);
            }

            ::close (fds[1]);
            ::close (log);
            // The parent keeps only the read end. With its copy of the write end closed, a read
            // returns 0 once the child's side is closed.
            output = fds[0];
        }

        ~StreamedPwBatch()
        {
            // A child still running is killed and reaped, so no process outlives the test. The pid
            // is -1 once a method has already reaped it.
            if (pid > 0)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
            }
            ::close (output);
        }

        /** The next line of output, or an empty var when the output ended or nothing came in time. */
        juce::var nextEvent (int timeoutMs = 120000)
        {
            for (;;)
            {
                // A whole line already in the buffer is returned before reading again. One read
                // holding several lines therefore yields them one by one. A line that is not JSON
                // parses to a void var and ends the caller's loop.
                if (const auto end = buffer.find ('\n'); end != std::string::npos)
                {
                    const auto line = buffer.substr (0, end);
                    buffer.erase (0, end + 1);
                    return juce::JSON::parse (juce::String::fromUTF8 (line.c_str()));
                }

                pollfd p { output, POLLIN, 0 };
                // A timeout or a poll failure gives the empty var.
                if (::poll (&p, 1, timeoutMs) <= 0)
                    return {};

                char chunk[4096];
                const auto n = ::read (output, chunk, sizeof (chunk));
                // Zero means the write end was closed; below zero is a read error. Both end the
                // output.
                if (n <= 0)
                    return {};
                buffer.append (chunk, (size_t) n);
            }
        }

        /** Waits until the child is stuck writing to the full pipe; false when it ended instead. */
        bool waitUntilBlocked()
        {
            // Samples the bytes waiting in the pipe every 50 ms, up to 1200 times, which is about
            // 60 s.
            int last = -1, steady = 0;

            for (int i = 0; i < 1200; ++i)
            {
                if (::waitpid (pid, nullptr, WNOHANG) == pid)
                {
                    // The child already ended and was reaped, so the destructor must not signal or
                    // wait for it again.
                    pid = -1;
                    return false;
                }

                int waiting = 0;
                ::ioctl (output, FIONREAD, &waiting);
                // Counts consecutive equal samples. A count that stays at, say, 3000 bytes reaches
                // steady 10 on the eleventh sample, about half a second.
                steady = waiting == last ? steady + 1 : 0;
                last = waiting;

                // The child counts as blocked when more than half of the 4096-byte pipe is full
                // and nothing has been read for that long.
                if (steady >= 10 && waiting > 2048)
                    return true;

                ::usleep (50000);
            }

            return false;
        }

        /** Reads every line up to the end of the output, then waits for the child: its exit code,
            or -1 when it did not end normally. */
        int finish (std::vector<juce::var>& events)
        {
            // Drains every line first. A child blocked on the full pipe could not exit while the
            // wait below is pending.
            for (auto e = nextEvent(); e.isObject(); e = nextEvent())
                events.push_back (e);

            int status = 0;
            ::waitpid (pid, &status, 0);
            pid = -1;
            // The exit code of a normal exit, or -1 for a death by signal.
            return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        }

        /** kill -9, then the lines it had written. */
        std::vector<juce::var> killAndCollect()
        {
            ::kill (pid, SIGKILL);
            int status = 0;
            ::waitpid (pid, &status, 0);
            // The child must have died by SIGKILL, not by an exit of its own.
            EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL);
            pid = -1;

            std::vector<juce::var> events;
            // A one-second timeout drains what was already written without waiting the default two
            // minutes for output that will not come.
            for (auto e = nextEvent (1000); e.isObject(); e = nextEvent (1000))
                events.push_back (e);
            return events;
        }

    private:
        // -1 means there is no child left to kill or reap.
        pid_t pid = -1;
        int output = -1;
        // Bytes read beyond the last line returned, kept for the next call.
        std::string buffer;
    };
} // namespace

//==============================================================================
TEST_F (PwBatchAccidents, KilledWhileSavingTheRerunSkipsWhatWasCommittedAndEveryBackupKeepsItsOriginal)
{
    // More tracks than saving-phase lines fit into the pipe, so that the run stops in the middle
    // of its saving phase while nobody reads it, and is killed there.
    const int count = 100;
    std::vector<juce::File> tracks;
    for (int i = 0; i < count; ++i)
    {
        // Three-digit names, t000 to t099, so name order matches creation order.
        tracks.push_back (music.getChildFile ("Album/t" + juce::String (i).paddedLeft ('0', 3) + ".wav"));
        // Frequencies step by 7 Hz and levels cycle from 0 to 4. For example, t007 is 249 Hz at
        // level 2.
        writeTrack (tracks.back(), 200.0 + 7.0 * i, (double) (i % 5));
    }
    // The snapshot is keyed by the path relative to the music folder, as the getRelativePathFrom
    // lookups below expect.
    const auto originals = pwtest::snapshotFolder (music);
    const juce::StringArray args { "process", "--target", "-14", "--backup", backups.getFullPathName(), music.getFullPathName() };

    {
        StreamedPwBatch child (home, args, logFile);
        bool saving = false;
        // Reads lines until the saving phase is announced.
        while (! saving)
        {
            const auto e = child.nextEvent();
            ASSERT_TRUE (e.isObject()) << "the run ended before its saving phase";
            saving = e["event"].toString() == "phase" && e["phase"].toString() == "saving";
        }
        // Reading then stops, so the pipe fills and the run blocks in the middle of saving.
        ASSERT_TRUE (child.waitUntilBlocked()) << "the run ended before it could be killed while saving";

        // Nothing the run wrote before the kill may be its completion line.
        for (const auto& e : child.killAndCollect())
            ASSERT_NE (e["event"].toString(), "complete");
    }

    // Some tracks are committed, the others are not; the cache file was never written.
    std::set<juce::String> committed;
    // A track counts as committed when its bytes differ from the original.
    for (const auto& track : tracks)
        if (pwtest::readBytes (track) != originals.at (track.getRelativePathFrom (music)))
            committed.insert (track.getFullPathName());
    // Together with the next check, the kill must have landed part way through saving.
    ASSERT_GT (committed.size(), 0u);
    ASSERT_LT (committed.size(), (size_t) count);
    // The cache file is only written when a run ends, so the kill left none.
    EXPECT_FALSE (cacheFile.exists());

    std::set<juce::String> journalled;
    for (const auto& entry : CacheJournal (cacheFile).read())
        journalled.insert (juce::String::fromUTF8 (entry.filePath.c_str()));
    // The journal names exactly the tracks whose bytes were already replaced.
    EXPECT_EQ (journalled, committed);
    const auto afterKill = pwtest::snapshotFolder (music);

    // The rerun levels what was left and skips what was committed, whose backups stay originals.
    const auto rerun = run (args);
    ASSERT_EQ (rerun.exitCode, 0);
    EXPECT_TRUE (rerun.of ("error").empty());

    for (const auto& track : tracks)
    {
        const auto name = track.getRelativePathFrom (music);
        SCOPED_TRACE (name);
        const bool wasCommitted = committed.count (track.getFullPathName()) > 0;
        // The rerun takes exactly the committed tracks from the journal as cached.
        EXPECT_EQ ((bool) lastRecordOf (rerun, track)["skippedDueToCaching"], wasCommitted);
        if (wasCommitted)
        {
            EXPECT_TRUE (pwtest::readBytes (track) == afterKill.at (name)) << "levelled a second time";
        }
        // A backup lies at the backup folder, then the root's own name, then the track's path, so
        // Music/Album/t000.wav.
        EXPECT_TRUE (pwtest::readBytes (backups.getChildFile ("Music/" + name)) == originals.at (name)) << "original lost";
        EXPECT_NEAR (loudnessOf (track), -14.0f, 0.1f);
    }

    // A run that completes removes the journal and saves all 100 tracks to the cache.
    EXPECT_FALSE (CacheJournal (cacheFile).getFile().exists());
    EXPECT_EQ (CacheManager (cacheFile, -14.0f, CacheStorageType::Yaml).getData().entries.size(), (size_t) count);
}

//==============================================================================
TEST_F (PwBatchAccidents, BackupFolderInsideTheMusicFolderIsNeverLevelledNorBackedUpOntoAndLaterRunsLevelTheTracks)
{
    const auto inside = music.getChildFile ("Backups");
    inside.createDirectory();
    writeTrack (music.getChildFile ("Album/a.wav"), 440.0);
    writeTrack (music.getChildFile ("Album/b.wav"), 550.0, 3.0);
    const auto originals = pwtest::snapshotFolder (music);
    // Backups inside the music folder still mirror the root's name, giving
    // Backups/Music/Album/<name>.
    const auto backupOf = [&] (const char* name) { return inside.getChildFile ("Music/Album").getChildFile (name); };

    const auto first = run ({ "process", "--target", "-14", "--backup", inside.getFullPathName(), music.getFullPathName() });
    ASSERT_EQ (first.exitCode, 0);
    ASSERT_TRUE (pwtest::readBytes (backupOf ("a.wav")) == originals.at ("Album/a.wav"));

    // The next runs list the backups as tracks: they are skipped as lying in the backup folder,
    // and never replaced. At the same target the tracks are in the cache; at another one they are
    // levelled again, and what they held then is backed up beside the first backup.
    for (const auto* target : { "-14", "-16" })
    {
        SCOPED_TRACE (target);
        // -14 is the first run's target, so those tracks are cached. -16 makes the run level them
        // again.
        const bool cached = juce::String (target) == "-14";
        // Taken before the run, so the dated backup made at -16 can be compared with what the run
        // found.
        const auto levelled = pwtest::snapshotFolder (music.getChildFile ("Album"));
        const auto again = run ({ "process", "--target", target, "--backup", inside.getFullPathName(), music.getFullPathName() });
        ASSERT_EQ (again.exitCode, 0);

        for (const auto* name : { "a.wav", "b.wav" })
        {
            SCOPED_TRACE (name);
            EXPECT_TRUE (pwtest::readBytes (backupOf (name)) == originals.at ("Album/" + juce::String (name)));
            const auto skipped = lastRecordOf (again, backupOf (name));
            // The copies in the backup folder are listed as tracks and refused with this text, and
            // no output path is written for them.
            EXPECT_EQ (skipped["errorDuringProcessing"].toString(),
                       "Skipped '" + juce::String (name) + "': it lies inside the backup folder '" + inside.getFullPathName() + "'.");
            EXPECT_TRUE (skipped["outputPath"].toString().isEmpty());

            const auto trackFile = music.getChildFile ("Album").getChildFile (name);
            const auto track = lastRecordOf (again, trackFile);
            EXPECT_EQ ((bool) track["skippedDueToCaching"], cached);
            EXPECT_EQ (track["errorDuringProcessing"].toString(), "");

            if (! cached)
            {
                EXPECT_NEAR (loudnessOf (trackFile), -16.0f, 0.1f);
                // The backup of the tracks as they stood before the -16 run is the file matching
                // name.*.wav beside the first backup.
                const auto dated = backupOf (name).getParentDirectory().findChildFiles (
                    juce::File::findFiles, false, trackFile.getFileNameWithoutExtension() + ".*.wav");
                ASSERT_EQ (dated.size(), 1);
                EXPECT_TRUE (pwtest::readBytes (dated[0]) == levelled.at (name));
            }
        }

        if (cached)
        {
            // At the cached target, no track in the album changes at all.
            EXPECT_TRUE (pwtest::snapshotFolder (music.getChildFile ("Album")) == levelled);
        }
        EXPECT_TRUE (logFile.loadFileAsString().contains ("Skipping file 'a.wav': it lies inside the backup folder '"));
    }
}

//==============================================================================
TEST_F (PwBatchAccidents, OriginalCopiedBackOverALevelledTrackIsLevelledAgainNotTakenFromTheCache)
{
    const auto track = music.getChildFile ("Album/a.wav");
    const auto original = temp.file ("original.wav");
    writeTrack (original, 440.0);
    ASSERT_TRUE (track.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (original.copyFileTo (track));
    const juce::StringArray args { "process", "--target", "-14", music.getFullPathName() };
    ASSERT_EQ (run (args).exitCode, 0);

    // cp gives the copy the current time, which may lie within a second of the levelled file's;
    // set to that file's own time but one microsecond, it is the same to the millisecond.
    for (const bool sameMillisecond : { false, true })
    {
        SCOPED_TRACE (sameMillisecond ? "the levelled file's time but one microsecond" : "cp's own time");
        // The levelled file's identity, taken before the copy, supplies the time that the second
        // round copies.
        const auto levelled = FileIdentity::of (track);
        ASSERT_NE (pwtest::readBytes (track), pwtest::readBytes (original));
        const auto copied = pwtest::runTool ({ "cp", original.getFullPathName(), track.getFullPathName() });
        ASSERT_EQ (copied.exitCode, 0) << copied.output;

        if (sameMillisecond)
        {
            // One microsecond, 1000 ns, past the levelled file's time. For example, 1 000 001 500
            // 000 ns becomes 1000 s plus 1 500 000 ns. UTIME_OMIT leaves the access time as it is.
            const auto ns = levelled.modifiedNs + 1000;
            const struct timespec times[2] = { { 0, UTIME_OMIT }, { (time_t) (ns / 1000000000), (long) (ns % 1000000000) } };
            ASSERT_EQ (::utimensat (AT_FDCWD, track.getFullPathName().toRawUTF8(), times, 0), 0);
        }

        const auto again = run (args);
        ASSERT_EQ (again.exitCode, 0);
        const auto record = lastRecordOf (again, track);
        // The cache must not take a file for the levelled one on a matching time alone.
        EXPECT_FALSE ((bool) record["skippedDueToCaching"]) << "the untouched original was taken for the levelled file";
        EXPECT_EQ (record["outputPath"].toString(), track.getFullPathName());
        EXPECT_NEAR (loudnessOf (track), -14.0f, 0.1f);
    }

    // The levelled file itself is still found in the cache.
    EXPECT_TRUE ((bool) lastRecordOf (run (args), track)["skippedDueToCaching"]);
}

//==============================================================================
TEST_F (PwBatchAccidents, TrackThatLevellingLeavesAsItIsKeepsNoBackupOfThisRun)
{
    if (! pwtest::haveTool ("lame"))
        GTEST_SKIP() << "lame is missing";

    // An MP3 levelled once, whose cache is then lost: the next run finds it at the target, and
    // its levelled bytes are its own.
    const auto wav = temp.file ("source.wav");
    const auto track = music.getChildFile ("Album/a.mp3");
    writeTrack (wav, 440.0);
    track.getParentDirectory().createDirectory();
    pwtest::makeWithTool ({ "lame", "--quiet", "-b", "128", wav.getFullPathName(), track.getFullPathName() });
    const auto original = pwtest::readBytes (track);
    // The backup folder is fixed, so every run backs up into the same place.
    const juce::StringArray args { "process", "--target", "-14", "--backup", backups.getFullPathName(), music.getFullPathName() };
    ASSERT_EQ (run (args).exitCode, 0);
    ASSERT_NE (pwtest::readBytes (track), original);

    for (const auto* round : { "second", "third" })
    {
        SCOPED_TRACE (round);
        // The cache is removed before each round, so the run has to measure the levelled MP3 again
        // and finds it at the target.
        ASSERT_TRUE (cacheFile.deleteFile());
        const auto levelled = pwtest::readBytes (track);
        const auto again = run (args);
        ASSERT_EQ (again.exitCode, 0);
        // Each round logs that the track is not written, and its bytes stay the ones from the
        // first levelling.
        ASSERT_TRUE (logFile.loadFileAsString().contains ("Levelling leaves a.mp3 as it is: not written"));
        EXPECT_TRUE (pwtest::readBytes (track) == levelled);

        // The first backup, the original, stays; the one this run made of the unchanged track went.
        const auto kept = backups.getChildFile ("Music/Album").findChildFiles (juce::File::findFiles, false, "*");
        // Only the original, backed up in the first run, remains. The dated backup this run made
        // of the unchanged track was removed after the log shows it was made.
        ASSERT_EQ (kept.size(), 1);
        EXPECT_TRUE (pwtest::readBytes (kept[0]) == original);
        EXPECT_TRUE (logFile.loadFileAsString().contains ("Backed up 'a.mp3' to '")) << "a dated backup was made first";
    }
}

//==============================================================================
TEST_F (PwBatchAccidents, TagEditedAndTrackReplacedDuringTheRunAreKeptAndTheirOriginalsBackedUp)
{
    for (const auto* tool : { "flac", "metaflac" })
        if (! pwtest::haveTool (tool))
            GTEST_SKIP() << tool << " is missing";

    // Enough tracks after the two that are changed that the run, held by a full pipe once their
    // records are read, stops long before its saving phase.
    const auto tagged = music.getChildFile ("Album/a.flac"), replaced = music.getChildFile ("Album/b.wav");
    const auto wav = temp.file ("a.wav"), fresh = temp.file ("fresh.wav");
    writeTrack (wav, 440.0);
    writeTrack (fresh, 990.0, 2.0);
    ASSERT_TRUE (tagged.getParentDirectory().createDirectory().wasOk());
    pwtest::makeWithTool ({ "flac", "-s", "-f", "-o", tagged.getFullPathName(), wav.getFullPathName() });
    writeTrack (replaced, 550.0);
    // Forty more tracks, c00 to c39, whose records fill the pipe while the run is held before
    // saving.
    for (int i = 0; i < 40; ++i)
        writeTrack (music.getChildFile ("Album/c" + juce::String (i).paddedLeft ('0', 2) + ".wav"), 300.0 + 5.0 * i);
    const auto originals = pwtest::snapshotFolder (music);

    StreamedPwBatch child (home, { "process", "--target", "-14", "--backup", backups.getFullPathName(), music.getFullPathName() },
                           logFile);
    // Reads until b.wav's record carries an output path, and fails if the saving phase comes
    // first.
    for (bool levelled = false; ! levelled;)
    {
        const auto e = child.nextEvent();
        ASSERT_TRUE (e.isObject()) << "the run ended before b.wav was levelled";
        levelled = e["event"].toString() == "result" && e["filename"].toString() == "b.wav" && e["outputPath"].toString().isNotEmpty();
        ASSERT_FALSE (e["event"].toString() == "phase" && e["phase"].toString() == "saving");
    }
    // With reading stopped, the run is held by the full pipe while the files are changed below.
    ASSERT_TRUE (child.waitUntilBlocked()) << "the run did not stop before its saving phase";

    const auto edited = pwtest::runTool ({ "metaflac", "--set-tag=TITLE=Mine", tagged.getFullPathName() });
    ASSERT_EQ (edited.exitCode, 0) << edited.output;
    const auto copied = pwtest::runTool ({ "cp", fresh.getFullPathName(), replaced.getFullPathName() });
    ASSERT_EQ (copied.exitCode, 0) << copied.output;
    // The user's versions, which the run must leave exactly as they are.
    const auto asEdited = pwtest::readBytes (tagged), asReplaced = pwtest::readBytes (replaced);

    std::vector<juce::var> events;
    // Reading again lets the run go on to save, and it must still exit with 0.
    EXPECT_EQ (child.finish (events), 0);

    // Every user change is kept, every original is in the backup folder, and the records say so.
    EXPECT_TRUE (pwtest::readBytes (tagged) == asEdited);
    EXPECT_TRUE (pwtest::readBytes (replaced) == asReplaced);
    for (const auto* name : { "a.flac", "b.wav" })
    {
        SCOPED_TRACE (name);
        EXPECT_TRUE (pwtest::readBytes (backups.getChildFile ("Music/Album").getChildFile (name)) == originals.at ("Album/" + juce::String (name)));

        juce::var last;
        for (const auto& e : events)
            if (e["event"].toString() == "result" && e["filename"].toString() == name)
                last = e;
        // Both changed tracks are reported as changed during the run, with no output path, while
        // their originals sit in the backup folder.
        EXPECT_TRUE ((bool) last["skippedDueToChangeDuringRun"]);
        EXPECT_EQ (last["errorDuringProcessing"].toString(), "Changed during the run: left as it is now");
        EXPECT_TRUE (last["outputPath"].toString().isEmpty());
    }

    // The others are levelled.
    EXPECT_NEAR (loudnessOf (music.getChildFile ("Album/c39.wav")), -14.0f, 0.1f);
    // The untouched tracks are levelled and backed up as usual.
    EXPECT_TRUE (pwtest::readBytes (backups.getChildFile ("Music/Album/c39.wav")) == originals.at ("Album/c39.wav"));
}

//==============================================================================
TEST_F (PwBatchAccidents, TwoRootsWhoseBackupsMeetLevelOnlyTheFirst)
{
    // Two dropped folders of the same name: their tracks share a path below their roots.
    const auto a = temp.file ("A/Album/song.wav"), b = temp.file ("B/Album/song.wav");
    // Both tracks are Album/song.wav below their roots, so both backups would be
    // BAK/Album/song.wav.
    writeTrack (a, 440.0);
    writeTrack (b, 660.0, 4.0);
    const auto originalA = pwtest::readBytes (a), originalB = pwtest::readBytes (b);

    // The roots given are the two Album folders, so the backup paths start with Album.
    const auto result = run ({ "process", "--target", "-14", "--backup", backups.getFullPathName(),
                               a.getParentDirectory().getFullPathName(), b.getParentDirectory().getFullPathName() });
    ASSERT_EQ (result.exitCode, 0);

    EXPECT_NEAR (loudnessOf (a), -14.0f, 0.1f);
    EXPECT_TRUE (pwtest::readBytes (backups.getChildFile ("Album/song.wav")) == originalA);
    // b's track is left as it was, because its backup would replace a's.
    EXPECT_TRUE (pwtest::readBytes (b) == originalB);

    // The same reason text appears in the record, after "Skipped 'song.wav': ", and in the log.
    const auto reason = "its backup '" + backups.getChildFile ("Album/song.wav").getFullPathName()
                        + "' would replace that of '" + a.getFullPathName() + "'";
    const auto record = lastRecordOf (result, b);
    EXPECT_EQ (record["errorDuringProcessing"].toString(), "Skipped 'song.wav': " + reason + ".");
    EXPECT_TRUE (record["outputPath"].toString().isEmpty());
    EXPECT_TRUE (logFile.loadFileAsString().contains ("Skipping file 'song.wav': " + reason));
}

//==============================================================================
TEST_F (PwBatchAccidents, LinkedTracksKeepTheirLinksAndTheirFilesAreLevelledOnce)
{
    const auto real = music.getChildFile ("Album/real.wav");
    const auto far = temp.file ("Elsewhere/far.wav");
    writeTrack (real, 440.0);
    writeTrack (far, 330.0, 5.0);
    // A relative link inside the album, and a second one that leaves the music folder.
    link (music.getChildFile ("Album/alias.wav"), "real.wav");
    link (music.getChildFile ("Album/far.wav"), "../../Elsewhere/far.wav");
    const auto originalReal = pwtest::readBytes (real), originalFar = pwtest::readBytes (far);
    const juce::StringArray args { "process", "--target", "-14", "--backup", backups.getFullPathName(), music.getFullPathName() };

    const auto result = run (args);
    ASSERT_EQ (result.exitCode, 0);

    for (const auto* name : { "alias.wav", "far.wav" })
        EXPECT_TRUE (music.getChildFile ("Album").getChildFile (name).isSymbolicLink()) << name;
    // The link's target text is kept exactly as written.
    EXPECT_EQ (music.getChildFile ("Album/far.wav").getNativeLinkedTarget(), "../../Elsewhere/far.wav");
    EXPECT_NEAR (loudnessOf (real), -14.0f, 0.1f);
    EXPECT_NEAR (loudnessOf (far), -14.0f, 0.1f);

    // alias.wav comes first and levels real.wav's audio; real.wav itself is left to it.
    EXPECT_EQ (lastRecordOf (result, music.getChildFile ("Album/alias.wav"))["outputPath"].toString(),
               music.getChildFile ("Album/alias.wav").getFullPathName());
    // real.wav comes after alias.wav and resolves to the same file, so the job refuses it instead
    // of levelling it a second time.
    EXPECT_EQ (lastRecordOf (result, real)["errorDuringProcessing"].toString(),
               "Skipped 'real.wav': it is the same file as '" + music.getChildFile ("Album/alias.wav").getFullPathName()
                   + "', which this job levels only once.");

    // Backups are plain files under the tracks' own paths.
    EXPECT_TRUE (pwtest::readBytes (backups.getChildFile ("Music/Album/alias.wav")) == originalReal);
    EXPECT_TRUE (pwtest::readBytes (backups.getChildFile ("Music/Album/far.wav")) == originalFar);
    // Backups are plain copies stored under the links' paths. real.wav gets no backup of its own.
    EXPECT_FALSE (backups.getChildFile ("Music/Album/far.wav").isSymbolicLink());
    EXPECT_FALSE (backups.getChildFile ("Music/Album/real.wav").exists());

    // The next run finds the linked tracks in the cache.
    const auto levelled = pwtest::readBytes (far);
    // A rerun with the same arguments finds both linked tracks in the cache and leaves far.wav's
    // bytes alone.
    const auto again = run (args);
    ASSERT_EQ (again.exitCode, 0);
    EXPECT_TRUE ((bool) lastRecordOf (again, music.getChildFile ("Album/alias.wav"))["skippedDueToCaching"]);
    EXPECT_TRUE ((bool) lastRecordOf (again, music.getChildFile ("Album/far.wav"))["skippedDueToCaching"]);
    EXPECT_TRUE (pwtest::readBytes (far) == levelled);
}

//==============================================================================
TEST_F (PwBatchAccidents, CancelledRunIntoAnOutputFolderMakesNoFolders)
{
    const auto out = temp.file ("OUT");
    out.createDirectory();
    // Three tracks in separate folders, one of them nested, so any folders made in the output
    // folder would show.
    for (const auto* name : { "A/x.wav", "B/Deeper/y.wav", "C/z.wav" })
        writeTrack (music.getChildFile (name), 440.0);
    const auto originalZ = pwtest::readBytes (music.getChildFile ("C/z.wav"));

    // Four records: two tracks fresh and finished; the third is cancelled.
    const auto result = run ({ "process", "--target", "-14", "--output", out.getFullPathName(), "--backup",
                               backups.getFullPathName(), "--cancel-after", "4", music.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0);
    // The last event is the completion, and it reports the cancel.
    ASSERT_TRUE ((bool) result.events.back()["cancelled"]);

    // Nothing at all may appear in the output folder, not even empty folders.
    EXPECT_EQ (out.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);

    juce::StringArray inBackups;
    for (const auto& f : backups.findChildFiles (juce::File::findFilesAndDirectories, true))
        inBackups.add (f.getRelativePathFrom (backups));
    // A case-sensitive sort, giving the order of the expected string below.
    inBackups.sort (false);

    // The cancelled track may have made its backup while the first two were released (several
    // tracks run at once); that backup is then a copy of its untouched original.
    const auto cancelledBackup = backups.getChildFile ("Music/C/z.wav");
    // Several tracks run at once, so z.wav may or may not have a backup. If it has one, the backup
    // must be its original, and its path is taken out before the comparison.
    if (cancelledBackup.existsAsFile())
    {
        EXPECT_TRUE (pwtest::readBytes (cancelledBackup) == originalZ);
        inBackups.removeString ("Music/C/z.wav");
        inBackups.removeString ("Music/C");
    }

    // The only backups are x.wav and y.wav with their folders.
    EXPECT_EQ (inBackups.joinIntoString (", "), "Music, Music/A, Music/A/x.wav, Music/B, Music/B/Deeper, Music/B/Deeper/y.wav");
    EXPECT_TRUE (pwtest::readBytes (music.getChildFile ("C/z.wav")) == originalZ);
}

//==============================================================================
namespace
{
    /** The files beside `backup` that carry a run's date and time before its extension. */
    juce::Array<juce::File> backupsBeside (const juce::File& backup)
    {
        // The base name is escaped for regex use. It must be followed by ".", four-digit date
        // parts, a space, time parts joined by "-", an optional " (n)", and the original
        // extension. For a.wav that is a.<date> <time>.wav or a.<date> <time> (2).wav.
        const std::regex stamped (std::regex_replace (backup.getFileNameWithoutExtension().toStdString(), std::regex (R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")
                                  + R"(\.\d{4}-\d\d-\d\d \d\d-\d\d-\d\d( \(\d+\))?)" + backup.getFileExtension().toStdString());
        juce::Array<juce::File> found;
        for (const auto& f : backup.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*"))
            if (std::regex_match (f.getFileName().toStdString(), stamped))
                found.add (f);
        return found;
    }
}

TEST_F (PwBatchAccidents, RerunAtAnotherTargetKeepsTheOriginalsAsTheFirstBackups)
{
    const juce::StringArray names { "Album/a.wav", "Album/b.wav", "Album/c.wav" };
    for (int i = 0; i < names.size(); ++i)
        writeTrack (music.getChildFile (names[i]), 330.0 + 110.0 * i, (double) i);
    const auto originals = pwtest::snapshotFolder (music);
    const auto runAt = [&] (const char* target)
    {
        return run ({ "process", "--target", target, "--backup", backups.getFullPathName(), music.getFullPathName() });
    };

    ASSERT_EQ (runAt ("-12").exitCode, 0);
    // The tracks as levelled to -12, which the -16 run must back up beside the originals.
    const auto atMinus12 = pwtest::snapshotFolder (music);
    ASSERT_EQ (runAt ("-16").exitCode, 0);

    for (const auto& name : names)
    {
        SCOPED_TRACE (name);
        const auto backup = backups.getChildFile ("Music/" + name);
        EXPECT_NEAR (loudnessOf (music.getChildFile (name)), -16.0f, 0.1f);
        // The first backup made of each track stays its original through later runs.
        EXPECT_TRUE (pwtest::readBytes (backup) == originals.at (name)) << "the first backup is no longer the original";

        // The -12 version the second run found goes beside it, and the log says where.
        const auto beside = backupsBeside (backup);
        ASSERT_EQ (beside.size(), 1);
        // Exactly one dated file lies beside each backup, and it holds the -12 version. The log
        // line names both files.
        EXPECT_TRUE (pwtest::readBytes (beside[0]) == atMinus12.at (name));
        EXPECT_TRUE (logFile.loadFileAsString().contains ("Backed up '" + backup.getFileName() + "' to '" + beside[0].getFullPathName()
                                                          + "': the earlier backup '" + backup.getFullPathName() + "' is kept"));
    }
}

TEST_F (PwBatchAccidents, RerunAfterTheCacheWasDamagedKeepsEveryBackupAndSaysSo)
{
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& cache)> damage;
        // Whether the damaged cache gives a warning at the start, when it is read.
        bool unreadable;       // a warning when the run starts
        // Whether it gives a second warning at the end, when saving fails.
        bool unsaveable;       // ... and one when it ends
    };

    // Emptied and cut-short files cannot be read. A deleted file is simply absent and gives no
    // warning. A folder can be neither read nor saved.
    const Case cases[] = {
        { "emptied", [] (const juce::File& cache) { ASSERT_TRUE (cache.replaceWithText ("")); }, true, false },
        { "cut short", [] (const juce::File& cache)
          {
              const auto text = cache.loadFileAsString();
              ASSERT_TRUE (cache.replaceWithText (text.substring (0, text.length() / 2)));
          }, true, false },
        { "deleted", [] (const juce::File& cache) { ASSERT_TRUE (cache.deleteFile()); }, false, false },
        { "a folder in its place", [] (const juce::File& cache)
          {
              ASSERT_TRUE (cache.deleteFile());
              ASSERT_TRUE (cache.createDirectory().wasOk());
          }, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Every case starts from a fresh home, music folder and backup folder.
        home.deleteRecursively();
        home.createDirectory();
        music.deleteRecursively();
        backups.deleteRecursively();
        backups.createDirectory();

        const juce::StringArray names { "Album/a.wav", "Album/b.wav" };
        for (int i = 0; i < names.size(); ++i)
            writeTrack (music.getChildFile (names[i]), 440.0 + 110.0 * i, 2.0 * i);
        const auto originals = pwtest::snapshotFolder (music);
        const juce::StringArray args { "process", "--target", "-14", "--backup", backups.getFullPathName(), music.getFullPathName() };

        const auto first = run (args);
        ASSERT_EQ (first.exitCode, 0);
        // The first run has no cache at all and must not warn.
        EXPECT_TRUE (first.of ("warning").empty());
        ASSERT_TRUE (cacheFile.existsAsFile());
        c.damage (cacheFile);
        juce::MemoryBlock damaged;
        // The damaged bytes, to compare with the copy the run keeps.
        cacheFile.loadFileAsData (damaged);

        const auto again = run (args);
        EXPECT_EQ (again.exitCode, 0);
        EXPECT_TRUE (again.of ("error").empty());

        for (const auto& name : names)
        {
            SCOPED_TRACE (name);
            EXPECT_TRUE (pwtest::readBytes (backups.getChildFile ("Music/" + name)) == originals.at (name)) << "original lost";
            EXPECT_TRUE (lastRecordOf (again, music.getChildFile (name))["errorDuringProcessing"].toString().isEmpty());
        }

        // Read when the run starts, saved when it ends: each problem is a warning of its own.
        const auto warnings = again.of ("warning");
        // One warning per problem. For example, the folder case gives 1 + 1 = 2.
        ASSERT_EQ (warnings.size(), (size_t) (c.unreadable ? 1 : 0) + (c.unsaveable ? 1 : 0));
        if (c.unreadable)
        {
            EXPECT_TRUE (warnings[0]["message"].toString().startsWith ("The cache file '" + cacheFile.getFullPathName() + "' could not be read ("));
            // The read warning comes before any other event of the run.
            EXPECT_EQ (again.events[0]["event"].toString(), "warning") << "before anything else of the run";
        }

        // A damaged file (not a folder) is kept whole under the name the warning gave, beside
        // the cache saved anew.
        const auto kept = cacheFile.getParentDirectory().findChildFiles (juce::File::findFiles, false, cacheFile.getFileName() + ".damaged-*");
        // Only a damaged file is kept, and byte for byte. A folder is left alone, and nothing
        // matching .damaged-* appears.
        if (c.unreadable && ! c.unsaveable)
        {
            ASSERT_EQ (kept.size(), 1);
            EXPECT_TRUE (warnings[0]["message"].toString().contains ("; it is kept as '" + kept[0].getFullPathName() + "' when the cache is saved"))
                << warnings[0]["message"].toString();
            juce::MemoryBlock keptBytes;
            kept[0].loadFileAsData (keptBytes);
            EXPECT_TRUE (keptBytes == damaged);
            // The cache saved anew holds both tracks.
            EXPECT_EQ (CacheManager (cacheFile, -14.0f, CacheStorageType::Yaml).getData().entries.size(), names.size());
        }
        else
        {
            EXPECT_TRUE (kept.isEmpty());
        }
        if (c.unsaveable)
        {
            // Saving into a folder fails with the EISDIR text, and the warning says the next run
            // will measure again.
            EXPECT_EQ (warnings.back()["message"].toString(), "The cache file '" + cacheFile.getFullPathName() + "' could not be saved ("
                                                                  + juce::String (std::strerror (EISDIR)) + "): the next run will measure these tracks again.");
            // The save warning is the second-to-last event, just before the completion.
            EXPECT_EQ (again.events[again.events.size() - 2]["event"].toString(), "warning") << "right before the run completes";
        }
    }
}

TEST_F (PwBatchAccidents, JournalThatCannotBeWrittenLeavesEveryTrackAsItWasWithAnError)
{
    const juce::StringArray names { "Album/a.wav", "Album/b.wav" };
    for (int i = 0; i < names.size(); ++i)
        writeTrack (music.getChildFile (names[i]), 440.0 + 110.0 * i, 2.0 * i);
    const auto originals = pwtest::snapshotFolder (music);

    // A folder where the journal goes.
    const auto journal = CacheJournal (cacheFile).getFile();
    // A folder at the journal's path makes every journal write fail with EISDIR.
    ASSERT_TRUE (journal.createDirectory().wasOk());

    const auto result = run ({ "process", "--target", "-14", "--backup", backups.getFullPathName(), music.getFullPathName() });
    // The run ends with exit code 1 and exactly one error event.
    EXPECT_EQ (result.exitCode, 1);
    ASSERT_EQ (result.of ("error").size(), 1u);

    // No track may be replaced when its journal note could not be written.
    EXPECT_TRUE (pwtest::snapshotFolder (music) == originals) << "a track was written without its note";
    for (const auto& name : names)
    {
        SCOPED_TRACE (name);
        const auto track = music.getChildFile (name);
        EXPECT_EQ (lastRecordOf (result, track)["errorDuringProcessing"].toString(),
                   "Failed to write '" + track.getFileName() + "' in place: Could not write the cache journal "
                       + journal.getFullPathName() + ": " + juce::String (std::strerror (EISDIR)) + "; the track is left as it was.");
        // The backups were still made, and they match the originals.
        EXPECT_TRUE (pwtest::readBytes (backups.getChildFile ("Music/" + name)) == originals.at (name));
    }
}
