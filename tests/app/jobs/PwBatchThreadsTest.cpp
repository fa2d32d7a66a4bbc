// End to end through build/bench/pw_batch: a 12-track folder of every format, run one track at
// a time and eight at once over the same paths. Records, progress, log lines, the files written
// and the cache must be the same, also when the run is cancelled.

#include "tests/support/PwBatchRunner.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace
{
    using pwtest::BatchRun;

    class PwBatchThreads : public ::testing::Test
    {
    protected:
        pwtest::TempDir temp;
        juce::File pristine { temp.file ("pristine") };
        juce::File music { temp.file ("Music") };
        juce::File home { temp.file ("home") };
        juce::File out { temp.file ("out") };
        juce::File backup { temp.file ("backup") };
        juce::File logFile { temp.file ("log.txt") };
        juce::File cacheFile { temp.file ("home/.config/pegelWerk/.pegelwerk_cache.yml") };
        juce::File processingFolder { temp.file ("home/.config/pegelWerk/processingDirectory") };

        void SetUp() override
        {
            for (const auto* tool : { "sox", "flac", "metaflac", "lame" })
                if (! pwtest::haveTool (tool))
                    GTEST_SKIP() << tool << " is missing";

            const auto scratch = temp.file ("scratch");
            scratch.createDirectory();
            const auto wav = [&] (const char* name) { return scratch.getChildFile (name).getFullPathName(); };
            const auto in = [&] (const char* path)
            {
                const auto f = pristine.getChildFile (path);
                f.getParentDirectory().createDirectory();
                return f.getFullPathName();
            };

            sox ({ "-n", "-r", "44100", "-b", "16", "-c", "2", wav ("quiet.wav"), "synth", "4", "pinknoise", "vol", "-26dB" });
            sox ({ "-n", "-r", "48000", "-b", "24", "-c", "2", wav ("loud.wav"), "synth", "3", "sine", "1000", "vol", "-2dB" });
            sox ({ "-n", "-r", "44100", "-b", "16", "-c", "2", wav ("sine.wav"), "synth", "4", "sine", "997", "vol", "-24dB" });
            sox ({ "-n", "-r", "44100", "-b", "16", "-c", "2", wav ("clicks.wav"), "synth", "4", "square", "2", "vol", "-11dB",
                   "highpass", "3000" });
            sox ({ "-m", wav ("sine.wav"), wav ("clicks.wav"), wav ("peaky.wav") });

            tool ({ "cp", wav ("quiet.wav"), in ("Wav/quiet 16.wav") });
            tool ({ "cp", wav ("loud.wav"), in ("Wav/loud 24.wav") });
            tool ({ "cp", wav ("peaky.wav"), in ("Wav/peaky.wav") });
            sox ({ wav ("loud.wav"), in ("Wav/Sub/loud.aiff") });
            sox ({ "-D", "-n", "-r", "44100", "-b", "16", "-c", "2", in ("Wav/silence.wav"), "trim", "0", "3" });
            sox ({ "-n", "-r", "44100", "-b", "16", "-c", "3", in ("Wav/three channels.wav"), "synth", "3", "sine", "300" });
            tool ({ "flac", "-s", "-f", "-o", in ("Flac/quiet.flac"), wav ("quiet.wav") });
            tool ({ "metaflac", "--set-tag=TITLE=Quiet", in ("Flac/quiet.flac") });
            tool ({ "flac", "-s", "-f", "-o", in ("Flac/peaky.flac"), wav ("peaky.wav") });
            tool ({ "lame", "--quiet", "-b", "192", wav ("quiet.wav"), in ("Mp3/quiet.mp3") });
            tool ({ "lame", "--quiet", "-b", "128", wav ("peaky.wav"), in ("Mp3/peaky.mp3") });

            // Cut short: fails while it is rewritten.
            const auto flac = pwtest::readBytes (pristine.getChildFile ("Flac/quiet.flac"));
            pristine.getChildFile ("Flac/cut.flac").replaceWithData (flac.getData(), flac.getSize() / 3);

            // Not audio at all: fails to be measured.
            const auto noise = pwtest::seededNoise (20000, 7);
            pristine.getChildFile ("Mp3/noise.mp3").replaceWithData (noise.getData(), noise.getSize());

            ASSERT_EQ (pwtest::snapshotFolder (pristine).size(), 12u);
        }

        static void tool (const juce::StringArray& args) { pwtest::makeWithTool (args); }
        static void sox (const juce::StringArray& args)  { pwtest::makeWithSox (args); }

        /** The music folder as it was made, with its files' times, and no output, backup or cache. */
        void reset()
        {
            for (const auto& f : { music, out, backup, home })
                f.deleteRecursively();
            home.createDirectory();
            out.createDirectory();
            backup.createDirectory();

            for (const auto& f : pristine.findChildFiles (juce::File::findFiles, true))
            {
                const auto copy = music.getChildFile (f.getRelativePathFrom (pristine));
                copy.getParentDirectory().createDirectory();
                ASSERT_TRUE (f.copyFileTo (copy));
                copy.setLastModificationTime (f.getLastModificationTime());
            }
        }

        /** The cache file's text of a run in place, where an entry that carries its file's own
            modification time (the time the track was written, which no two runs share) says so
            instead of giving the number.
        */
        static juce::String withOwnTimesNamed (const juce::String& cache)
        {
            auto lines = juce::StringArray::fromLines (cache);
            juce::File file;

            for (auto& line : lines)
            {
                const auto text = line.trim();

                if (text.startsWith ("- file_path: "))
                    file = juce::File (text.fromFirstOccurrenceOf ("- file_path: ", false, false));
                else if (text.startsWith ("last_modified: ")
                         && text.fromFirstOccurrenceOf (": ", false, false).getLargeIntValue()
                                == file.getLastModificationTime().toMilliseconds())
                    line = line.upToFirstOccurrenceOf ("last_modified: ", true, false) + "(the file's own time)";
            }

            return lines.joinIntoString ("\n");
        }

        /** What a run shows: its events without the timing of the last, the log, the files and the cache. */
        struct Observed
        {
            std::vector<juce::String> events;
            juce::StringArray log;
            std::map<juce::String, juce::MemoryBlock> files;
            juce::String cache;
        };

        Observed observe (const juce::StringArray& args, bool cancelled = false)
        {
            reset();
            const auto run = pwtest::runPwBatch (home, args, logFile);
            EXPECT_EQ (run.exitCode, 0);

            Observed o;
            for (const auto& e : run.events)
            {
                if (e["event"].toString() == "complete")
                    EXPECT_EQ ((bool) e["cancelled"], cancelled);
                else
                    o.events.push_back (juce::JSON::toString (e, true));
            }
            o.log = juce::StringArray::fromLines (logFile.loadFileAsString());
            for (const auto& folder : { music, out, backup })
                for (const auto& [path, bytes] : pwtest::snapshotFolder (folder))
                    o.files[folder.getFileName() + "/" + path] = bytes;
            o.cache = pwtest::withWrittenFilesNamed (cacheFile.loadFileAsString());
            if (! args.contains ("--output"))
                o.cache = withOwnTimesNamed (o.cache);
            return o;
        }
    };
}

TEST_F (PwBatchThreads, EightTracksAtOnceGiveExactlyWhatOneAtATimeGives)
{
    struct Case { const char* name; juce::StringArray args; };
    const Case cases[] = {
        { "levelled into an output folder with backups",
          { "process", "--target", "-14", "--output", out.getFullPathName(), "--backup", backup.getFullPathName() } },
        { "levelled in place", { "process", "--target", "-16" } },
        { "measured only", { "analyse", "--target", "-14" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = c.args;
        args.add (music.getFullPathName());

        auto oneArgs = args, eightArgs = args;
        oneArgs.addArray ({ "--threads", "1" });
        eightArgs.addArray ({ "--threads", "8" });

        const auto one = observe (oneArgs);
        const auto eight = observe (eightArgs);

        // A real run: every track reported, something written (but for the analysis), a log.
        EXPECT_GE (one.events.size(), 24u);
        EXPECT_GT (one.log.size(), 12);
        EXPECT_EQ (one.cache.isNotEmpty(), c.args[0] == "process");

        EXPECT_EQ (eight.events, one.events);
        EXPECT_EQ (eight.log, one.log);
        EXPECT_TRUE (eight.files == one.files);
        for (const auto& [path, bytes] : one.files)
            EXPECT_TRUE (eight.files.count (path) == 1 && eight.files.at (path) == bytes) << path;
        EXPECT_EQ (eight.cache, one.cache);
    }
}

TEST_F (PwBatchThreads, CancelledRunWithEightTracksAtOnceGivesExactlyWhatOneAtATimeGives)
{
    // Cancelled as the K-th record is printed: on the first track's fresh record, on the outcome
    // of the third track, and on the fresh record of the eighth.
    for (const auto cancelAfter : { "1", "6", "15" })
    {
        SCOPED_TRACE (cancelAfter);
        const juce::StringArray args { "process", "--target", "-14", "--output", out.getFullPathName(), "--backup",
                                       backup.getFullPathName(), "--cancel-after", cancelAfter, music.getFullPathName() };
        auto oneArgs = args, eightArgs = args;
        oneArgs.addArray ({ "--threads", "1" });
        eightArgs.addArray ({ "--threads", "8" });

        const auto one = observe (oneArgs, true);
        const auto eight = observe (eightArgs, true);

        // Nothing is committed, the cache is not written, the processing folder is empty (after
        // the run with eight).
        const auto firstCancelled = juce::String (cancelAfter).getIntValue() / 2 + 1;   // two records a track
        EXPECT_TRUE (one.log.contains ("Cancelled processing at file #" + juce::String (firstCancelled)));
        EXPECT_FALSE (cacheFile.exists());
        EXPECT_EQ (processingFolder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);

        EXPECT_EQ (eight.events, one.events);
        EXPECT_EQ (eight.log.joinIntoString ("\n"), one.log.joinIntoString ("\n"));

        // The same files, but that a track under way when the cancel came, which is then reported
        // as cancelled, may have left its backup: a copy of its untouched original.
        for (const auto& [path, bytes] : eight.files)
        {
            const bool same = one.files.count (path) == 1 && one.files.at (path) == bytes;
            const auto original = pristine.getChildFile (path.fromFirstOccurrenceOf ("backup/" + music.getFileName() + "/", false, false));
            const bool backupOfOriginal = path.startsWith ("backup/") && original.existsAsFile()
                                          && pwtest::readBytes (original) == bytes;
            EXPECT_TRUE (same || backupOfOriginal) << path;
        }
        for (const auto& [path, bytes] : one.files)
            EXPECT_EQ (eight.files.count (path), 1u) << path;

        // After the run with eight: the tracks as they were, no file in the output folder.
        EXPECT_TRUE (pwtest::snapshotFolder (music) == pwtest::snapshotFolder (pristine));
        EXPECT_TRUE (pwtest::snapshotFolder (out).empty());
    }
}
