/*
  ==============================================================================

   CliProgramTest.cpp
   build/bin/pegelwerk-cli run as a child: exit codes, its JSON lines beside
   pw_batch's, the table on a pseudo-terminal with the confirmation, and
   Ctrl-C in the middle of a level run.

  ==============================================================================
*/

#include "engine/system/RunLockRegistry.h"
#include "tests/support/PwBatchRunner.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>

using namespace pwtest;

namespace
{

// The command-line program is looked for in a "bin" folder beside the folder that holds pw_batch,
// so both must come from the same build tree.
juce::File cliExecutable()
{
    return pwBatchExecutable().getParentDirectory().getSiblingFile ("bin").getChildFile ("pegelwerk-cli");
}

/** What one run printed, and how it ended. */
struct CliRun
{
    // Stays -1 until the run has been waited for; a negative wait status also maps to -1 through
    // exitCodeOf.
    int exitCode = -1;
    juce::String out, err;

    // Parses each non-empty line of standard output on its own, so the result has one entry per
    // printed line, in printed order; callers check that each entry is an object.
    std::vector<juce::var> jsonLines() const
    {
        std::vector<juce::var> lines;
        for (const auto& line : juce::StringArray::fromLines (out))
            if (line.isNotEmpty())
                lines.push_back (juce::JSON::parse (line));
        return lines;
    }
};

// The child is started through env so that HOME points at the test's own folder for that process
// only; the rest of the environment, such as COLUMNS or XDG_RUNTIME_DIR set by a test, is
// inherited as is. The program defaults to the command-line tool, and pw_batch can be passed
// instead.
std::vector<std::string> commandLine (const juce::File& home, const juce::StringArray& arguments,
                                      const juce::File& program = cliExecutable())
{
    std::vector<std::string> argv { "env", "HOME=" + home.getFullPathName().toStdString(),
                                    program.getFullPathName().toStdString() };
    for (const auto& a : arguments)
        argv.push_back (a.toStdString());
    return argv;
}

// Builds the null-terminated char* array that execvp needs from the caller's strings, which stay
// alive because the process image is replaced in place. If exec fails, _exit(127) ends the forked
// copy at once, without running the test framework's exit handlers twice.
[[noreturn]] void execute (std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (auto& a : argv)
        pointers.push_back (a.data());
    pointers.push_back (nullptr);
    ::execvp (pointers[0], pointers.data());
    ::_exit (127);
}

// Used both as the user and group id that a root test run drops to, and as the owner given to the
// folders that run must write.
constexpr uid_t nobody = 65534;

// Maps a wait status the way a shell does: a normal exit gives its code, and a death by signal
// gives 128 plus the signal, so SIGINT (2) becomes 130. This means "exited with 130" and "killed
// by SIGINT" look the same to the tests. A negative status gives -1.
int exitCodeOf (int status)
{
    if (WIFEXITED (status))
        return WEXITSTATUS (status);
    return status < 0 ? -1 : 128 + WTERMSIG (status);
}

/** Runs the program with standard input from /dev/null and its output on pipes (so not on a
    terminal). onLine sees each line of standard output as it comes, with the child's id.
*/
CliRun runCli (const juce::File& home, const juce::StringArray& arguments,
               std::function<void (const juce::String&, pid_t)> onLine = nullptr, bool asNobody = false)
{
    // Both pipes are made before the fork so the child inherits them.
    int out[2], err[2];
    EXPECT_EQ (::pipe (out), 0);
    EXPECT_EQ (::pipe (err), 0);
    auto argv = commandLine (home, arguments);

    // The child wires the pipes to its standard streams and execs. The parent reads both pipes
    // until they close and only then waits for the process.
    const auto pid = ::fork();
    if (pid == 0)
    {
        // Standard input comes from /dev/null, so the program can never block on the test's own
        // input.
        const int null = ::open ("/dev/null", O_RDONLY);
        ::dup2 (null, 0);
        ::dup2 (out[1], 1);
        ::dup2 (err[1], 2);
        ::close (out[0]);
        ::close (err[0]);

        // Root reads whatever the permission bits say: the program runs as nobody instead.
        if (asNobody && ::geteuid() == 0 && (::setgroups (0, nullptr) != 0 || ::setgid (nobody) != 0 || ::setuid (nobody) != 0))
            ::_exit (126);

        // execute never returns: it either replaces the child or ends it with 127.
        execute (argv);
    }
    ::close (out[1]);
    ::close (err[1]);

    // The parent closes its copies of the write ends, above; otherwise the reads below would never
    // see end of file after the child exits.
    CliRun run;
    // Holds the raw bytes of standard output since the last newline, so a line split across reads
    // is passed on only once it is whole, and a UTF-8 sequence split between reads is decoded in
    // one piece.
    std::string pendingLine;
    // Both pipes are polled together so that a child filling its error pipe is drained even while
    // standard output is quiet.
    pollfd fds[] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
    // Counts the pipes not yet at end of file. The loop also ends if poll sees nothing for 300
    // seconds or fails.
    int open = 2;

    while (open > 0 && ::poll (fds, 2, 300000) > 0)
    {
        for (auto& fd : fds)
        {
            // A closed pipe is marked by a negative descriptor, which poll ignores as well.
            if (fd.fd < 0 || fd.revents == 0)
                continue;

            char buffer[4096];
            const auto n = ::read (fd.fd, buffer, sizeof (buffer));

            // End of file, or a read error, retires that pipe for good.
            if (n <= 0)
            {
                ::close (fd.fd);
                fd.fd = -1;
                --open;
                continue;
            }

            const auto text = juce::String::fromUTF8 (buffer, (int) n);
            // This comparison relies on the pipe still being open, which it is, since a closed
            // pipe was skipped above.
            if (fd.fd == out[0])
            {
                run.out += text;
                pendingLine += std::string (buffer, (size_t) n);
                // Hands each complete line to onLine without its newline and keeps the rest. A
                // last line with no newline reaches run.out but never onLine.
                for (auto end = pendingLine.find ('\n'); end != std::string::npos; end = pendingLine.find ('\n'))
                {
                    // The callback runs on the reading thread, in the middle of the run, with the
                    // child's id, so it can signal the child at a chosen event. The child keeps
                    // running while the callback sleeps, but its output waits in the pipe.
                    if (onLine != nullptr)
                        onLine (juce::String::fromUTF8 (pendingLine.data(), (int) end), pid);
                    pendingLine.erase (0, end + 1);
                }
            }
            else
            {
                run.err += text;
            }
        }
    }

    // The process is reaped only after both pipes have closed.
    run.exitCode = exitCodeOf (waitForProcess (pid, 60000));
    return run;
}

/** Runs the program on a pseudo-terminal of 120 columns (standard input, output and error
    all on it); when the output shows the confirmation question, `answer` is typed.
*/
CliRun runCliOnTerminal (const juce::File& home, const juce::StringArray& arguments, const std::string& answer)
{
    auto argv = commandLine (home, arguments);
    // Forty rows by 120 columns is the size forkpty gives the new terminal, which is the width the
    // program lays its table out to.
    winsize size {};
    size.ws_row = 40;
    size.ws_col = 120;
    int terminal = -1;

    // forkpty puts the child's standard input, output and error on the terminal and returns the
    // other end in terminal. Everything the child prints, including the question and progress
    // redraws, arrives through that one descriptor.
    const auto pid = ::forkpty (&terminal, nullptr, nullptr, &size);
    if (pid == 0)
        execute (argv);

    CliRun run;
    bool answered = false;
    pollfd fd { terminal, POLLIN, 0 };

    // Reads until poll times out or the read fails.
    while (::poll (&fd, 1, 300000) > 0)
    {
        char buffer[4096];
        const auto n = ::read (terminal, buffer, sizeof (buffer));
        if (n <= 0)
            break;   // EIO once the child has gone

        run.out += juce::String::fromUTF8 (buffer, (int) n);

        // The question is looked for in all the text so far, so a prompt split across two reads is
        // still found. It is answered only once.
        if (! answered && run.out.contains ("[y/N]"))
        {
            answered = true;
            // Writing to the controlling end is what the program reads as typed input. With an
            // empty answer nothing is sent, which only matters if a question appears anyway.
            EXPECT_EQ (::write (terminal, answer.data(), answer.size()), (ssize_t) answer.size());
        }
    }

    ::close (terminal);
    run.exitCode = exitCodeOf (waitForProcess (pid, 60000));
    return run;
}

/** Tracks that the limiter must level at -20 LUFS (quiet noise with one loud click), which
    takes long enough per track to interrupt a run between tracks.
*/
void makeLimiterTracks (const juce::File& folder, int count)
{
    // Builds 20 seconds of stereo pink noise at low volume, and a 2 ms loud 3 kHz burst padded at
    // its end to the same 20 seconds, then mixes the two. The burst at the start sets the peak, so
    // raising the quiet noise to -20 LUFS needs the limiter.
    folder.createDirectory();
    TempDir parts;
    const auto noise = parts.file ("noise.wav").getFullPathName();
    const auto click = parts.file ("click.wav").getFullPathName();
    makeWithSox ({ "-n", "-r", "44100", "-c", "2", "-b", "16", noise, "synth", "20", "pinknoise", "vol", "0.2" });
    makeWithSox ({ "-n", "-r", "44100", "-c", "2", "-b", "16", click, "synth", "0.002", "sine", "3000", "vol", "0.99",
                   "pad", "0", "19.998" });
    // Only the first track is rendered; the others are byte copies, so every track measures the
    // same (the tests expect -29.2 LUFS). A failed copy returns from this helper only, not from
    // the test that called it.
    const auto first = folder.getChildFile ("track 1.wav");
    makeWithSox ({ "-m", noise, click, first.getFullPathName() });

    for (int i = 2; i <= count; ++i)
        ASSERT_TRUE (first.copyFileTo (folder.getChildFile ("track " + juce::String (i) + ".wav")));
}

// Three seconds of a 997 Hz sine at 44.1 kHz, 16 bit. The folder is made first. With channels set
// to 3 the file is one the program skips for its channel layout, as the tests expect.
void makeTrack (const juce::File& file, int channels = 2)
{
    file.getParentDirectory().createDirectory();
    writeWav (file, makeSine (997.0, -20.0, 3.0, 44100.0, channels), 44100.0, 16);
}

bool haveSox()
{
    return haveTool ("sox");
}

} // namespace

//==============================================================================
TEST (PegelwerkCli, ExitCodesTellScriptsWhatHappened)
{
    // Folders for each outcome: good tracks, a folder with one skipped three-channel track, a bad
    // folder where damaged.wav holds seeded noise bytes rather than a WAV, an empty album, and a
    // plain file to use where an output folder is wanted.
    ScopedHome home;
    TempDir dir;
    makeTrack (dir.file ("good/Album/a.wav"));
    makeTrack (dir.file ("skip/Album/a.wav"));
    makeTrack (dir.file ("skip/Album/three channels.wav"), 3);
    makeTrack (dir.file ("bad/Album/a.wav"));
    dir.file ("bad/Album/damaged.wav").replaceWithData (seededNoise (20000, 7).getData(), 20000);
    dir.file ("empty/Album").createDirectory();
    dir.file ("a file").create();

    const auto at = [&] (const char* path) { return dir.file (path).getFullPathName(); };

    // inErr and inOut are substrings the run's standard error and output must contain; an empty
    // one is contained in any text and so checks nothing.
    struct Case { juce::StringArray arguments; int exitCode; juce::String inErr; const char* inOut; };
    // The table pins the exit code rules: 2 for a bad command line (unknown command or option, bad
    // value, missing path or folder), 0 for success even when nothing was found or a track was
    // skipped, and 1 when a track fails or the output path is unusable.
    const std::vector<Case> cases = {
        { { "level", "--target", "abc", at ("good") },              2, "--target 'abc'", "" },
        { { "level", "--target", "-16", "--bogus", at ("good") },   2, "--bogus", "" },
        { { "level", "--target", "-16", at ("nowhere") },           2, "no such file or folder", "" },
        { { "frobnicate", at ("good") },                            2, "unknown command", "" },
        { {},                                                       2, "missing command", "" },
        { { "--help" },                                             0, "", "usage: pegelwerk-cli analyse" },
        { { "--version" },                                          0, "", "pegelwerk-cli " },
        { { "analyse", at ("good") },                               0, "", "\"result\"" },
        { { "analyse", at ("empty") },                              0, "no audio track", "" },
        { { "level", "--target", "-16", at ("skip") },              0, "", "\"skippedDueToUnsupportedChannelLayout\": true" },
        { { "analyse", at ("bad") },                                1, "", "Could not analyze" },
        { { "level", "--output", at ("a file"), at ("good") },      1, "", "\"message\": \"Output path: '" },
        { { "level", "-r", at ("good") },                           2, "unknown option '-r'", "" },
        { { "analyse", "-n", at ("good") },                         2, "unknown option '-n'", "" },
        { { "-V" },                                                 0, "", "pegelwerk-cli " },
        { { "level", "-o", at ("nowhere"), at ("good") },           2, "Output folder '" + at ("nowhere") + "' does not exist", "" },
        { { "level", "-y", "-b", at ("nowhere"), at ("good") },     2, "Backup folder '" + at ("nowhere") + "' does not exist", "" },
    };

    // Every case runs in the same home, one after another.
    for (const auto& c : cases)
    {
        const auto run = runCli (home.path(), c.arguments);
        const auto line = c.arguments.joinIntoString (" ");
        EXPECT_EQ (run.exitCode, c.exitCode) << line << "\n" << run.err;
        EXPECT_TRUE (run.err.contains (c.inErr)) << line << "\n" << run.err;
        EXPECT_TRUE (run.out.contains (c.inOut)) << line << "\n" << run.out;
        EXPECT_FALSE (run.out.contains ("Exception thrown") || run.err.contains ("Exception thrown")) << line;

        // A command-line error must print nothing on standard output, so piped JSON readers see no
        // output, and must start its message on standard error with the program's name.
        if (c.exitCode == 2)
        {
            EXPECT_TRUE (run.out.isEmpty()) << line;
            EXPECT_TRUE (run.err.startsWith ("pegelwerk-cli: ")) << line;
        }
    }
}

TEST (PegelwerkCli, PipedItPrintsTheJsonLinesOfPwBatchAndNothingElse)
{
    ScopedHome home;
    TempDir dir;
    // Two levels of nesting plus a three-channel track, so the event streams contain results, a
    // nested folder and a skip.
    makeTrack (dir.file ("Music/Album/a.wav"));
    makeTrack (dir.file ("Music/Album/CD 2/b.wav"));
    makeTrack (dir.file ("Music/Album/three.wav"), 3);
    const auto music = dir.file ("Music/Album").getFullPathName();

    // The same analysis through both programs, each on one thread and with the same target, so
    // that only the per-run fields should differ.
    const auto cli = runCli (home.path(), { "analyse", "--json", "--verbose", "--threads", "1", "--target", "-16", music });
    const auto batch = runPwBatch (home.path(), { "analyse", "--threads", "1", "--target", "-16", music });
    ASSERT_EQ (cli.exitCode, 0) << cli.err;
    ASSERT_EQ (batch.exitCode, 0);
    EXPECT_TRUE (cli.err.contains ("Analyzed file")) << "with --verbose, log lines go to standard error";

    // The same events with the same fields, the run's own time and memory aside. The two walk
    // a folder in their own order, so the lines are compared as sets.
    const auto comparable = [] (std::vector<juce::var> events)
    {
        // Each event is stripped of its timing and memory fields, then written on one line;
        // sorting the texts makes the comparison independent of the order the folders were walked
        // in.
        std::vector<std::string> texts;
        for (auto& event : events)
        {
            auto* object = event.getDynamicObject();
            EXPECT_NE (object, nullptr) << "a line that is not a JSON object";
            if (object == nullptr)
                continue;
            object->removeProperty ("seconds");
            object->removeProperty ("peakRssMb");
            texts.push_back (juce::JSON::toString (event, true).toStdString());
        }
        std::sort (texts.begin(), texts.end());
        return texts;
    };

    const auto lines = cli.jsonLines();
    ASSERT_FALSE (lines.empty());
    // The stream must end with the completion event.
    EXPECT_EQ (lines.back()["event"].toString(), "complete");
    EXPECT_EQ (comparable (lines), comparable (batch.events));

    // A level run piped without --json prints JSON lines too, and its log stays off them.
    const auto level = runCli (home.path(), { "level", "--target", "-16", music });
    EXPECT_EQ (level.exitCode, 0) << level.err;

    // Without --verbose they stay in the session log.
    EXPECT_FALSE (level.err.contains ("Processing file")) << level.err;
    // Every file in the logs folder is read, without descending into subfolders, because the name
    // of the session's log is not known to the test.
    juce::String sessionLogs;
    for (const auto& log : home.path().getChildFile (".config/pegelWerk/logs").findChildFiles (juce::File::findFiles, false))
        sessionLogs += log.loadFileAsString();
    EXPECT_TRUE (sessionLogs.contains ("Processing file"));
    // Counts results that wrote an output and ended within 0.05 LU of the target; for example,
    // -16.03 gives |-16.03 + 16| = 0.03 and counts. a.wav and CD 2/b.wav should count, while
    // three.wav is skipped, hence 2.
    int levelled = 0;
    for (const auto& line : level.jsonLines())
    {
        ASSERT_TRUE (line.isObject()) << level.out;
        if (line["event"] == juce::var ("result") && line["outputPath"].toString().isNotEmpty())
            levelled += std::abs ((double) line["adjustedLoudness"] + 16.0) < 0.05 ? 1 : 0;
    }
    EXPECT_EQ (levelled, 2);
}

TEST (PegelwerkCli, OnATerminalItAsksThenShowsProgressAndATable)
{
    if (! haveSox())
        GTEST_SKIP() << "sox is needed";

    ScopedHome home;
    TempDir dir;
    // Two limiter tracks and one three-channel track, so the question counts three tracks and the
    // table has one skip.
    makeLimiterTracks (dir.file ("Music/Album"), 2);
    makeTrack (dir.file ("Music/Album/three.wav"), 3);
    const auto album = dir.file ("Music/Album");
    const auto before = snapshotFolder (album);

    // No: nothing is touched.
    const auto declined = runCliOnTerminal (home.path(), { "level", "--target", "-20", album.getFullPathName() }, "n\n");
    // Declining ends with exit code 1, and the folder's bytes are compared with the snapshot taken
    // before.
    EXPECT_EQ (declined.exitCode, 1) << declined.out;
    EXPECT_TRUE (declined.out.contains ("Level 3 tracks in place without a backup?")) << declined.out;
    EXPECT_TRUE (declined.out.contains ("nothing was changed")) << declined.out;
    EXPECT_TRUE (snapshotFolder (album) == before);

    // One thread keeps the rows and progress in a fixed order.
    const auto run = runCliOnTerminal (home.path(), { "level", "--target", "-20", "--threads", "1", album.getFullPathName() }, "y\n");
    EXPECT_EQ (run.exitCode, 0) << run.out;
    EXPECT_TRUE (run.out.contains ("Levelling  [")) << run.out;
    EXPECT_FALSE (run.out.contains ("{\"event\"")) << run.out;

    // The progress line is redrawn with an erase-to-end-of-line escape, so the final table is
    // whatever follows its last occurrence: a header, three rows and the summary.
    const auto lines = juce::StringArray::fromLines (run.out.fromLastOccurrenceOf ("\x1b[K", false, false).trim());
    ASSERT_EQ (lines.size(), 5) << run.out;
    EXPECT_TRUE (lines[0].startsWith ("Track")) << lines[0];
    EXPECT_TRUE (lines[0].contains ("Loudness") && lines[0].contains ("Peak") && lines[0].contains ("Status"));
    // Rows come sorted by path, which puts three.wav ahead of the track files.
    EXPECT_TRUE (lines[1].startsWith ("Album/three.wav") && lines[1].contains ("Skipped: more than two channels")) << lines[1];
    for (const auto& row : { lines[2], lines[3] })
    {
        EXPECT_TRUE (row.startsWith ("Album/track ")) << row;
        // A limited track shows what its file measures, within 0.1 LU of the target.
        EXPECT_TRUE (row.contains ("-29.2 -> -19.9 LUFS") || row.contains ("-29.2 -> -20.0 LUFS")
                     || row.contains ("-29.2 -> -20.1 LUFS")) << row;
        EXPECT_TRUE (row.contains ("Levelled (limiter -")) << row;
    }
    EXPECT_EQ (lines[4].trim(), "Done: 2 levelled, 1 skipped");

    // --yes asks nothing; the tracks are cached now, and a cached track is skipped with a reason.
    const auto again = runCliOnTerminal (home.path(), { "level", "--yes", "--target", "-20", album.getFullPathName() }, "");
    EXPECT_EQ (again.exitCode, 0) << again.out;
    EXPECT_FALSE (again.out.contains ("[y/N]"));
    EXPECT_TRUE (again.out.contains ("Done: 2 already levelled, 1 skipped")) << again.out;
}

TEST (PegelwerkCli, CtrlCCancelsLikeTheWindowAndLeavesNothingHalfWritten)
{
    if (! haveSox())
        GTEST_SKIP() << "sox is needed";

    ScopedHome home;
    TempDir dir;
    const auto album = dir.file ("Music/Album");
    // Four long tracks on one thread leave time to interrupt between the first result and the
    // start of saving.
    makeLimiterTracks (album, 4);
    const auto before = snapshotFolder (album);

    // savingBeforeInterrupt records a saving phase seen before the signal, which would mean the
    // run had got past the point this test means to interrupt.
    bool interrupted = false, savingBeforeInterrupt = false;
    const auto run = runCli (home.path(), { "level", "--threads", "1", "--target", "-20", album.getFullPathName() },
                             [&] (const juce::String& line, pid_t pid)
    {
        const auto event = juce::JSON::parse (line);
        // The callback sees every line, including any that come after the signal, so each check is
        // guarded by interrupted.
        if (event["event"] == juce::var ("phase") && event["phase"] == juce::var ("saving") && ! interrupted)
            savingBeforeInterrupt = true;

        // The first track is done; the next one is under way.
        if (! interrupted && event["event"] == juce::var ("result") && event["outputPath"].toString().isNotEmpty())
        {
            // SIGINT goes to the child's id alone, as Ctrl-C would reach the program, not through
            // a process group.
            interrupted = true;
            ::kill (pid, SIGINT);
        }
    });

    ASSERT_TRUE (interrupted);
    ASSERT_FALSE (savingBeforeInterrupt) << "the run reached its saving phase before Ctrl-C; use longer tracks";
    // 130 is the result whether the program exits with that code itself or dies from the signal.
    EXPECT_EQ (run.exitCode, 130) << run.err;

    const auto lines = run.jsonLines();
    ASSERT_FALSE (lines.empty());
    EXPECT_EQ (lines.back()["event"].toString(), "complete");
    EXPECT_TRUE ((bool) lines.back()["cancelled"]);

    // The originals exactly as they were, and nothing beside them.
    EXPECT_TRUE (snapshotFolder (album) == before);
    // A recursive search for any WAV left in the working folder; a cancelled run must leave no
    // working copies.
    const auto processing = home.path().getChildFile (".config/pegelWerk/processingDirectory");
    EXPECT_TRUE (processing.findChildFiles (juce::File::findFiles, true, "*.wav").isEmpty());

    // The next run levels them all.
    const auto next = runCli (home.path(), { "level", "--target", "-20", album.getFullPathName() });
    EXPECT_EQ (next.exitCode, 0) << next.err;
    EXPECT_FALSE (snapshotFolder (album) == before);
}

//==============================================================================
namespace
{

/** What a stopped run left in the processing folder: working copies ("1_a.wav") and temporary
    files of this program (".….pw-tmp-…").
*/
juce::StringArray leftInProcessingFolder (const juce::File& home)
{
    // Only file names are collected, searched recursively, so the expected result in the tests is
    // simply an empty list.
    juce::StringArray left;
    const auto folder = home.getChildFile (".config/pegelWerk/processingDirectory");

    // The extension list is separated by semicolons and matches any of them.
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, true, "*"))
        if (file.getFileName().contains (".pw-tmp-") || file.hasFileExtension ("wav;aif;aiff;flac;mp3"))
            left.add (file.getFileName());

    return left;
}

/** Runs the program with standard output on a pipe that is closed once `linesToRead` lines
    have been read from it, as `| head -n 2` does.
*/
CliRun runCliClosingOutputAfter (const juce::File& home, const juce::StringArray& arguments, int linesToRead,
                                 const juce::File& program = cliExecutable())
{
    // Only standard output gets a pipe. Standard input and error go to /dev/null, opened for
    // reading and writing so it can serve as both.
    int out[2];
    EXPECT_EQ (::pipe (out), 0);
    auto argv = commandLine (home, arguments, program);

    const auto pid = ::fork();
    if (pid == 0)
    {
        const int null = ::open ("/dev/null", O_RDWR);
        ::dup2 (null, 0);
        ::dup2 (out[1], 1);
        ::dup2 (null, 2);
        ::close (out[0]);
        execute (argv);
    }
    ::close (out[1]);

    CliRun run;
    int lines = 0;
    char c = 0;

    // Reads one byte at a time so that nothing past the last wanted newline is taken from the pipe
    // before it is closed. If the program ends first, the loop stops at end of file.
    while (lines < linesToRead && ::read (out[0], &c, 1) == 1)
    {
        run.out += juce::String::charToString (c);
        lines += c == '\n' ? 1 : 0;
    }

    ::close (out[0]);
    // Closing the read end makes the child's next write fail with a broken pipe; the tests expect
    // that to end the run with 130.
    run.exitCode = exitCodeOf (waitForProcess (pid, 120000));
    return run;
}

/** Plain-gain tracks of 3 s, quick to level. */
void makeQuickTracks (const juce::File& folder, int count)
{
    // Names padded to two digits, "quick 01.wav", so file order follows number order.
    for (int i = 1; i <= count; ++i)
        makeTrack (folder.getChildFile ("quick " + juce::String (i).paddedLeft ('0', 2) + ".wav"));
}

} // namespace

TEST (PegelwerkCliStop, TerminationAndAClosedOutputCancelLikeCtrlC)
{
    if (! haveSox())
        GTEST_SKIP() << "sox is needed";

    ScopedHome home;
    TempDir dir;
    const auto album = dir.file ("Music/Album");
    makeLimiterTracks (album, 4);
    const auto before = snapshotFolder (album);
    // --json is given explicitly, so the format does not depend on standard output being a pipe.
    const juce::StringArray level { "level", "--json", "--threads", "1", "--target", "-20", album.getFullPathName() };

    // SIGTERM and SIGHUP are each sent at the same point as the Ctrl-C test, in the same home, and
    // each must leave the originals and the working folder untouched.
    for (const auto sig : { SIGTERM, SIGHUP })
    {
        bool sent = false;
        const auto run = runCli (home.path(), level, [&] (const juce::String& line, pid_t pid)
        {
            // The first track is done; the next one is under way.
            const auto event = juce::JSON::parse (line);
            if (! sent && event["event"] == juce::var ("result") && event["outputPath"].toString().isNotEmpty())
            {
                sent = true;
                ::kill (pid, sig);
            }
        });

        ASSERT_TRUE (sent) << sig;
        EXPECT_EQ (run.exitCode, 130) << sig << "\n" << run.err;
        const auto lines = run.jsonLines();
        ASSERT_FALSE (lines.empty());
        EXPECT_EQ (lines.back()["event"].toString(), "complete") << sig;
        EXPECT_TRUE ((bool) lines.back()["cancelled"]) << sig;
        EXPECT_TRUE (snapshotFolder (album) == before) << sig;
        EXPECT_EQ (leftInProcessingFolder (home.path()), juce::StringArray()) << sig;
    }

    // `| head -n 2`: the reader goes after the first two lines, before any track is done.
    const auto piped = runCliClosingOutputAfter (home.path(), level, 2);
    EXPECT_EQ (piped.exitCode, 130) << piped.out;
    EXPECT_TRUE (snapshotFolder (album) == before);
    EXPECT_EQ (leftInProcessingFolder (home.path()), juce::StringArray());

    // pw_batch stops the same way.
    const auto batch = runCliClosingOutputAfter (home.path(), { "process", "--threads", "1", "--target", "-20", album.getFullPathName() },
                                                 2, pwBatchExecutable());
    EXPECT_EQ (batch.exitCode, 130) << batch.out;
    EXPECT_TRUE (snapshotFolder (album) == before);
    EXPECT_EQ (leftInProcessingFolder (home.path()), juce::StringArray());
}

TEST (PegelwerkCliStop, ASavingPhaseThatHasBegunIsFinishedWhateverTheSignals)
{
    ScopedHome home;
    TempDir dir;
    const auto album = dir.file ("Music/Album");
    // Twelve short tracks on the default thread count reach their saving phase quickly.
    makeQuickTracks (album, 12);
    const auto before = snapshotFolder (album);

    bool sent = false;
    const auto run = runCli (home.path(), { "level", "--json", "--target", "-16", album.getFullPathName() },
                             [&] (const juce::String& line, pid_t pid)
    {
        const auto event = juce::JSON::parse (line);
        // Both SIGTERMs go out as soon as the first saving phase is reported; the run must still
        // save every track and then end with 130.
        if (! sent && event["event"] == juce::var ("phase") && event["phase"] == juce::var ("saving"))
        {
            sent = true;
            ::kill (pid, SIGTERM);
            ::kill (pid, SIGTERM);   // a second one waits for the saving too
        }
    });

    ASSERT_TRUE (sent);
    EXPECT_EQ (run.exitCode, 130) << run.err;

    // Every track is levelled: none is left as it was.
    const auto after = snapshotFolder (album);
    // Same number of files before and after, and each file's bytes must differ from the snapshot,
    // which means every track was written.
    ASSERT_EQ (after.size(), before.size());
    for (const auto& [name, bytes] : before)
        EXPECT_FALSE (after.at (name) == bytes) << name << " was not saved";
    EXPECT_EQ (leftInProcessingFolder (home.path()), juce::StringArray());
}

TEST (PegelwerkCliStop, ASecondCtrlCAbandonsALongTrackAtOnce)
{
    if (! haveSox())
        GTEST_SKIP() << "sox is needed";

    ScopedHome home;
    TempDir dir;

    // Twenty minutes of noise that needs the limiter at -12 LUFS: its one limiter pass takes
    // several seconds.
    const auto minute = dir.file ("minute.wav").getFullPathName();
    const auto track = dir.file ("Music/long.wav");
    track.getParentDirectory().createDirectory();
    // One minute of stereo pink noise, then repeated 19 more times into the track, giving twenty
    // minutes.
    makeWithSox ({ "-n", "-r", "44100", "-c", "2", "-b", "16", minute, "synth", "60", "pinknoise", "vol", "0.2" });
    makeWithSox ({ minute, track.getFullPathName(), "repeat", "19" });
    // Untouched: the same inode, size and modification time (a commit renames a new file onto it).
    const auto identity = [&track]
    {
        // stat fills inode, size and modification time, seconds and nanoseconds; a track replaced
        // by a rename gets a new inode even if its size is the same.
        struct stat info {};
        ::stat (track.getFullPathName().toRawUTF8(), &info);
        return std::vector<long long> { (long long) info.st_ino, (long long) info.st_size,
                                        (long long) info.st_mtim.tv_sec, (long long) info.st_mtim.tv_nsec };
    };
    const auto before = identity();

    double secondSignalAt = 0.0;
    const auto run = runCli (home.path(), { "level", "--json", "--verbose", "--threads", "1", "--target", "-12", track.getFullPathName() },
                             [&] (const juce::String& line, pid_t pid)
    {
        // Progress 1 of the track comes once its working copy is made, right before the limiter.
        const auto event = juce::JSON::parse (line);
        // Acts on the first progress event only; secondSignalAt doubles as the flag, since it
        // stays zero until both signals have gone.
        if (secondSignalAt == 0.0 && event["event"] == juce::var ("progress") && (int) event["current"] == 1)
        {
            ::kill (pid, SIGINT);
            // The pause sits between the two signals, so the first can start a normal cancel
            // before the second asks to abandon the pass.
            juce::Thread::sleep (500);
            ::kill (pid, SIGINT);
            // The timestamp is taken after the second signal, and stopSeconds below is measured
            // once runCli returns, which is after both pipes closed and the child was reaped.
            secondSignalAt = juce::Time::getMillisecondCounterHiRes();
        }
    });
    const auto stopSeconds = (juce::Time::getMillisecondCounterHiRes() - secondSignalAt) / 1000.0;

    ASSERT_GT (secondSignalAt, 0.0);
    EXPECT_EQ (run.exitCode, 130) << run.err;
    EXPECT_TRUE (run.err.contains ("Abandoned processing")) << run.err;
    // The pass alone takes several seconds; an abandoned one ends within a second on an idle
    // machine. The bound leaves room for a loaded one.
    EXPECT_LT (stopSeconds, 4.0);
    std::cout << "ended " << stopSeconds << " s after the second Ctrl-C" << std::endl;

    EXPECT_EQ (identity(), before);
    EXPECT_EQ (leftInProcessingFolder (home.path()), juce::StringArray());
    // An abandoned track must not be recorded in the cache file.
    EXPECT_FALSE (home.path().getChildFile (".config/pegelWerk/.pegelwerk_cache.yml").loadFileAsString().contains ("long.wav"));
}

//==============================================================================
TEST (PegelwerkCli, UnreadableFoldersAndFilesSayWhy)
{
    TempDir dir;
    // The home lives inside the temporary folder and not in a ScopedHome, so it can be handed to
    // the unprivileged user together with that folder.
    const auto home = dir.file ("home");
    home.createDirectory();
    makeTrack (dir.file ("locked/a.wav"));
    makeTrack (dir.file ("album/a.wav"));
    makeTrack (dir.file ("album/secret.wav"));
    ::chmod (dir.file ("locked").getFullPathName().toRawUTF8(), 0);
    ::chmod (dir.file ("album/secret.wav").getFullPathName().toRawUTF8(), 0);

    // When the tests run as root, the program runs as nobody (see runCli), which would otherwise
    // be unable to write its home or the temporary folder.
    if (::geteuid() == 0)
    {
        for (const auto& path : { dir.path(), home })
            ASSERT_EQ (::chown (path.getFullPathName().toRawUTF8(), nobody, nobody), 0);
    }

    // Pointing at the unreadable folder itself must fail with 1, say why on standard error, and
    // print no JSON.
    const auto folder = runCli (home, { "analyse", "--json", dir.file ("locked").getFullPathName() }, nullptr, true);
    EXPECT_EQ (folder.exitCode, 1) << folder.err;
    EXPECT_TRUE (folder.err.contains ("cannot read the folder '" + dir.file ("locked").getFullPathName() + "': Permission denied"))
        << folder.err;
    EXPECT_TRUE (folder.out.isEmpty());

    // The record keeps its own text; the table and the summary add the system's reason.
    const auto json = runCli (home, { "analyse", "--json", dir.file ("album").getFullPathName() }, nullptr, true);
    EXPECT_EQ (json.exitCode, 1) << json.err;
    bool found = false;
    for (const auto& line : json.jsonLines())
    {
        // Only the secret.wav record that carries an error is checked; its text is the program's
        // fixed message, without the system's reason.
        if (line["filename"] == juce::var ("secret.wav") && line["errorDuringProcessing"].toString().isNotEmpty())
        {
            found = true;
            EXPECT_EQ (line["errorDuringProcessing"].toString(),
                       "Could not analyze 'secret.wav'. The file may be corrupted or in an unsupported format.");
        }
    }
    EXPECT_TRUE (found) << json.out;

    // The table form of the same run adds "Permission denied" to the row and counts the failure
    // with its reason in the summary.
    const auto table = runCli (home, { "analyse", "--format", "table", dir.file ("album").getFullPathName() }, nullptr, true);
    EXPECT_EQ (table.exitCode, 1) << table.err;
    EXPECT_TRUE (table.out.contains ("album/secret.wav") && table.out.contains ("Permission denied: Could not analyze")) << table.out;
    EXPECT_TRUE (table.out.contains ("1 failed (Permission denied)")) << table.out;

    ::chmod (dir.file ("locked").getFullPathName().toRawUTF8(), 0755);
}

TEST (PegelwerkCli, PipedTableFitsColumnsAndQuietPrintsOnlyTheSummary)
{
    ScopedHome home;
    TempDir dir;
    // A deep path and long names force the table to shorten its columns.
    const auto deep = dir.file ("Music/Some Artist/A Rather Long Album Title (Remastered)/CD 1");
    makeTrack (deep.getChildFile ("01 - The First Track Of The Album.wav"));
    makeTrack (deep.getChildFile ("02 - Three Channels.wav"), 3);
    const auto music = dir.file ("Music").getFullPathName();

    // 100 columns: the path shortened in the middle and no Peak column.
    const ScopedEnvironmentVariable columns ("COLUMNS", juce::String ("100"));
    const auto run = runCli (home.path(), { "analyse", "--format", "table", "-t", "-16", music });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    const auto lines = juce::StringArray::fromLines (run.out.trimEnd());
    // A header, the sine row, the three-channel row and the summary.
    ASSERT_EQ (lines.size(), 4) << run.out;
    EXPECT_TRUE (lines[0].startsWith ("Track"));
    for (const auto& line : lines)
        EXPECT_LT (line.length(), 100) << line;
    EXPECT_FALSE (lines[0].contains ("Peak")) << lines[0];
    EXPECT_TRUE (lines[1].startsWith (juce::String::fromUTF8 ("Music/\xe2\x80\xa6/01 - The First Track Of The Album.wav"))) << lines[1];
    EXPECT_FALSE (run.out.contains ("{\"event\""));

    // The equals form of --format is accepted too; with -q only the summary line is printed, and
    // nothing goes to standard error.
    const auto quiet = runCli (home.path(), { "analyse", "--format=table", "-q", music });
    EXPECT_EQ (quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ (juce::StringArray::fromLines (quiet.out.trimEnd()).size(), 1) << quiet.out;
    EXPECT_TRUE (quiet.err.isEmpty()) << quiet.err;
}

TEST (PegelwerkCli, AnotherRunsFolderIsRefusedInPlainWords)
{
    ScopedHome home;
    TempDir dir;
    const auto album = dir.file ("Music/Album");
    makeTrack (album.getChildFile ("a.wav"));

    // The lock registry is found through XDG_RUNTIME_DIR, and the child inherits it through env,
    // so this test's lock and the program's lock meet in the same folder.
    const ScopedEnvironmentVariable runtime ("XDG_RUNTIME_DIR", dir.file ("runtime").getFullPathName());
    dir.file ("runtime").createDirectory();
    // other holds the album for the rest of the test, standing for another levelling run.
    sysctl::RunLockRegistry other;
    ASSERT_TRUE (other.hold ({ album }).wasOk());

    for (const auto format : { "json", "table" })
    {
        const auto run = runCli (home.path(), { "level", "-y", "--format", format, album.getFullPathName() });
        EXPECT_EQ (run.exitCode, 1) << run.err;
        // In JSON form the refusal is part of the output stream; in table form it goes to standard
        // error.
        const auto text = juce::String (format) == "json" ? run.out : run.err;
        EXPECT_TRUE (text.contains ("Another levelling run is using the folder '")) << text;
        EXPECT_FALSE (text.contains ("Exception thrown")) << text;
    }
}

//==============================================================================
TEST (PegelwerkCliWords, RowsShowOwnLevelsAndNothingMeasuredPlainly)
{
    if (! haveSox())
        GTEST_SKIP() << "sox is needed";

    ScopedHome home;
    TempDir dir;
    const auto album = dir.file ("Music/Album");
    // One track that needs the limiter, run with --no-limiter, and three seconds of digital
    // silence.
    makeLimiterTracks (album, 1);
    juce::AudioBuffer<float> silence (2, 3 * 44100);
    silence.clear();
    writeWav (album.getChildFile ("silence.wav"), silence, 44100.0, 16);

    const auto run = runCli (home.path(), { "level", "--format", "table", "--no-limiter", "-t", "-20", album.getFullPathName() });
    const auto lines = juce::StringArray::fromLines (run.out.trimEnd());
    // A header, the silence row, the track row and the summary; both tracks are skipped.
    ASSERT_EQ (lines.size(), 4) << run.out;

    // Digital silence: no -300 LUFS, and no peak lifted by the gain to the target.
    EXPECT_TRUE (lines[1].startsWith ("Album/silence.wav") && lines[1].contains ("No audio measured (silent or unreadable)")) << lines[1];
    EXPECT_FALSE (lines[1].contains ("300") || lines[1].contains ("->") || lines[1].contains ("dB")) << lines[1];

    // The track that would clip without the limiter: its own levels and the reason, not the target.
    EXPECT_TRUE (lines[2].startsWith ("Album/track 1.wav  -29.2 LUFS")) << lines[2];
    EXPECT_TRUE (lines[2].contains ("Skipped: would clip")) << lines[2];
    EXPECT_FALSE (lines[2].contains ("-20.0")) << lines[2];
    EXPECT_EQ (lines[3], "Done: 2 skipped") << run.out;
}

TEST (PegelwerkCliWords, ACancelledRunsTableSaysWhatWasNotWritten)
{
    if (! haveSox())
        GTEST_SKIP() << "sox is needed";

    ScopedHome home;
    TempDir dir;
    const auto album = dir.file ("Music/Album");
    makeLimiterTracks (album, 4);
    const auto processing = home.path().getChildFile (".config/pegelWerk/processingDirectory");

    // Forked by hand rather than through runCli because a table prints no lines to react on; the
    // signal is timed by watching the working folder instead.
    int out[2];
    ASSERT_EQ (::pipe (out), 0);
    auto argv = commandLine (home.path(), { "level", "--format", "table", "--threads", "1", "-t", "-20", album.getFullPathName() });

    const auto pid = ::fork();
    if (pid == 0)
    {
        // /dev/null serves as both standard input and error, so only the table reaches the pipe.
        const int null = ::open ("/dev/null", O_RDWR);
        ::dup2 (null, 0);
        ::dup2 (out[1], 1);
        ::dup2 (null, 2);
        ::close (out[0]);
        execute (argv);
    }
    ::close (out[1]);

    // Ctrl-C once the first working copy is there.
    for (int i = 0; i < 3000 && processing.findChildFiles (juce::File::findFiles, false, "*.wav").isEmpty(); ++i)
        juce::Thread::sleep (5);
    ::kill (pid, SIGINT);

    juce::String text;
    char buffer[4096];
    // Reads until end of file, then reaps the child.
    for (ssize_t n; (n = ::read (out[0], buffer, sizeof (buffer))) > 0;)
        text += juce::String::fromUTF8 (buffer, (int) n);
    ::close (out[0]);
    EXPECT_EQ (exitCodeOf (waitForProcess (pid, 60000)), 130);

    const auto lines = juce::StringArray::fromLines (text.trimEnd());
    // A header, four rows and the summary.
    ASSERT_EQ (lines.size(), 6) << text;
    // Every track row, including the one that had a working copy, reports not written and shows no
    // level change.
    for (int i = 1; i <= 4; ++i)
    {
        EXPECT_TRUE (lines[i].endsWith ("Not written: the run did not finish")) << lines[i];
        EXPECT_FALSE (lines[i].contains ("->")) << lines[i];
    }
    // A row keeps the level measured before the cancel.
    EXPECT_TRUE (lines[1].contains ("-29.2 LUFS")) << "measured levels stay: " << lines[1];
    EXPECT_EQ (lines[5], "Cancelled: 4 not written");
}
