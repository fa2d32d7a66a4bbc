// Real tracks changed by the user while a run is under way, after the run copied them and
// sent their records, before the saving phase: the commit must leave every change as the user
// made it, keep the original in the backup folder, and say so in the track's record.

#include "engine/batch/BatchProcessor.h"
#include "tests/support/JobTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace sysctl;

namespace
{

// Runs the real batch driver on generated WAV and FLAC tracks and changes one track, or its
// output, from the recorder's hook during the run; the flac and metaflac tools make and edit the
// FLAC files.
class ChangedDuringRun : public ::testing::Test
{
protected:
    pwtest::TempDir temp;
    juce::File root { temp.file ("Music") };
    juce::File album { temp.file ("Music/Album") };
    juce::File backups { temp.file ("Backups") };
    juce::File output { temp.file ("Out") };
    juce::File scratch { temp.file ("scratch") };
    juce::File processingFolder { temp.file ("processing") };
    juce::File cacheFile { temp.file ("cache.yml") };
    pwtest::JobRecorder recorder;
    pwtest::LogCapture log;
    // Target loudness for the next runChanging call; the second test lowers it between its two
    // runs.
    int target = -14;

    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the test body, so no case runs unless both tools are present.
        for (const auto* tool : { "flac", "metaflac" })
            if (! pwtest::haveTool (tool))
                GTEST_SKIP() << tool << " is missing";

        for (const auto& folder : { album, backups, output, scratch })
            folder.createDirectory();
    }

    /** A quiet stereo sine of 3.5 s, well below -14 LUFS: every run levels it. */
    static void writeTrack (const juce::File& file, double frequency)
    {
        file.getParentDirectory().createDirectory();

        // A FLAC track is encoded from a temporary WAV sibling written by this same function, so
        // both formats carry the same sine; -f lets flac overwrite a file left by an earlier pass.
        if (file.hasFileExtension (".flac"))
        {
            const auto wav = file.getSiblingFile (file.getFileNameWithoutExtension() + ".source.wav");
            writeTrack (wav, frequency);
            pwtest::makeWithTool ({ "flac", "-s", "-f", "-o", file.getFullPathName(), wav.getFullPathName() });
            wav.deleteFile();
            return;
        }

        pwtest::writeWav (file, pwtest::makeSine (frequency, -24.0, 3.5, 44100.0, 2), 44100.0, 16);
    }

    /** Runs a job over the tracks with a backup folder, in place or into the output folder, with
        `change` called on the job thread once the record of `changed` says it was levelled.
        Returns what the run threw, or "".
    */
    juce::String runChanging (const juce::StringArray& names, bool inPlace, int threads, const juce::String& changed,
                              const std::function<void()>& change)
    {
        ProcessingRequest r;
        for (const auto& name : names)
            r.files.add ({ album.getChildFile (name).getFullPathName(), root.getFullPathName() });
        r.backupFolder = backups;
        if (! inPlace)
            r.outputFolder = output;
        r.cacheFile = cacheFile;
        r.targetLoudness = target;
        r.useLimiter = true;
        r.limiterForMp3 = true;

        // done makes the change happen once, on the first record of the changed track that carries
        // an output path (the one saying it was levelled); later records do not call change again.
        bool done = false;
        recorder.afterEvent = [&] (const pwtest::JobEvent& e)
        {
            if (! done && e.kind == pwtest::JobEvent::result && juce::String (e.record.filename) == changed
                && ! e.record.outputPath.empty())
            {
                done = true;
                change();
            }
        };

        // Only the processing folder is set; every other service is left default-constructed.
        BatchProcessor::Services services;
        services.processingFolder = processingFolder;
        juce::String error;

        pwtest::runOnJobThread ([&]
        {
            try
            {
                auto settings = recorder.makeSettings (r);
                settings.threads = threads;
                BatchProcessor processor (settings, services);
                processor.run();
            }
            catch (const std::exception& e)
            {
                // The exception text becomes the returned error; "" means the run finished without
                // throwing.
                error = e.what();
            }
        });

        recorder.afterEvent = nullptr;
        // If the hook never fired, no change was made and the checks that follow would prove
        // nothing.
        EXPECT_TRUE (done) << "the changed track was never reported as levelled";
        return error;
    }

    // Looks for the destination's full path among the entries loaded with a -14 LUFS target.
    bool isCached (const juce::File& destination) const
    {
        CacheManager cache (cacheFile, -14.0f, CacheStorageType::Yaml);
        for (const auto& e : cache.getData().entries)
            if (e.filePath == destination.getFullPathName().toStdString())
                return true;
        return false;
    }

    // A nonzero exit fails the test and prints the command and its output; the ASSERT returns from
    // this helper only.
    static void run (const juce::StringArray& args)
    {
        const auto result = pwtest::runTool (args);
        ASSERT_EQ (result.exitCode, 0) << args.joinIntoString (" ") << ": " << result.output;
    }
};

} // namespace

//==============================================================================
TEST_F (ChangedDuringRun, TrackChangedAfterItsRecordKeepsTheChangeAndItsOriginalStaysInTheBackup)
{
    // An 880 Hz sine, unlike the track's 440 Hz, is the new audio that cases copy or move onto the
    // track.
    const auto fresh = scratch.getChildFile ("fresh.wav");

    struct Case
    {
        const char* name;
        const char* track;
        bool inPlace;
        // What the user does to the track (given as a file) during the run.
        std::function<void (const juce::File&)> change;
        bool trackIsThereAfterwards;
    };

    // A moved copy puts another file in the track's place, while cp rewrites the existing file;
    // removing the padding first means the added tag has no padding to fill.
    // trackIsThereAfterwards is false where the change removes the name.
    const Case cases[] = {
        { "new audio moved onto the track", "a.wav", true,
          [&] (const juce::File& t) { run ({ "cp", fresh.getFullPathName(), scratch.getChildFile ("moved.wav").getFullPathName() });
                                      run ({ "mv", scratch.getChildFile ("moved.wav").getFullPathName(), t.getFullPathName() }); }, true },
        { "new audio copied onto the track", "a.wav", true,
          [&] (const juce::File& t) { run ({ "cp", fresh.getFullPathName(), t.getFullPathName() }); }, true },
        { "a tag edited with metaflac", "a.flac", true,
          [&] (const juce::File& t) { run ({ "metaflac", "--set-tag=TITLE=Edited during the run", t.getFullPathName() }); }, true },
        { "a tag edited without any padding left", "a.flac", true,
          [&] (const juce::File& t) { run ({ "metaflac", "--remove-all", "--dont-use-padding", t.getFullPathName() });
                                      run ({ "metaflac", "--set-tag=ARTIST=Someone", t.getFullPathName() }); }, true },
        { "the track deleted", "a.wav", true,
          [&] (const juce::File& t) { run ({ "rm", t.getFullPathName() }); }, false },
        { "the track renamed", "a.wav", true,
          [&] (const juce::File& t) { run ({ "mv", t.getFullPathName(), t.getSiblingFile ("renamed.wav").getFullPathName() }); }, false },
        { "into an output folder: new audio copied onto the source", "a.wav", false,
          [&] (const juce::File& t) { run ({ "cp", fresh.getFullPathName(), t.getFullPathName() }); }, true },
        { "into an output folder: the source deleted", "a.flac", false,
          [&] (const juce::File& t) { run ({ "rm", t.getFullPathName() }); }, false },
    };

    for (const auto& c : cases)
    {
        // Each case runs with one thread and with four, so the result must hold both one track at
        // a time and with tracks handled together.
        for (const int threads : { 1, 4 })
        {
            SCOPED_TRACE (juce::String (c.name) + ", threads " + juce::String (threads));
            // Folders and cache are rebuilt on every pass, so each pass starts from unprocessed
            // originals.
            for (const auto& folder : { album, backups, output })
            {
                folder.deleteRecursively();
                folder.createDirectory();
            }
            cacheFile.deleteFile();
            recorder.clear();
            writeTrack (fresh, 880.0);

            const auto track = album.getChildFile (c.track);
            const auto other = album.getChildFile ("b.wav");
            writeTrack (track, 440.0);
            writeTrack (other, 550.0);
            writeTrack (album.getChildFile ("c.wav"), 660.0);
            // Read before the run: the backups must match these bytes, and the other track must
            // differ from its own afterwards.
            const auto original = pwtest::readBytes (track), otherOriginal = pwtest::readBytes (other);
            juce::MemoryBlock asChanged;

            const auto error = runChanging ({ c.track, "b.wav", "c.wav" }, c.inPlace, threads, c.track, [&]
            {
                c.change (track);
                // Taken right after the change, so this is what the track must still hold after
                // the commit; it stays empty when the change removed the track.
                if (track.existsAsFile())
                    asChanged = pwtest::readBytes (track);
            });
            EXPECT_EQ (error, "") << "a track left alone is no failure of the run";

            // The user's change stands: the track is what they made it, or gone as they left it.
            EXPECT_EQ (track.existsAsFile(), c.trackIsThereAfterwards);
            if (c.trackIsThereAfterwards)
            {
                EXPECT_TRUE (pwtest::readBytes (track) == asChanged) << "the change was overwritten";
            }
            EXPECT_FALSE (album.getChildFile ("renamed.wav").existsAsFile() && track.existsAsFile())
                << "a renamed track came back under its old name";

            // Nothing was written for it, and its backup keeps the original.
            const auto destination = c.inPlace ? track : output.getChildFile ("Album").getChildFile (c.track);
            if (! c.inPlace)
            {
                EXPECT_FALSE (destination.exists());
            }
            EXPECT_FALSE (isCached (destination));
            EXPECT_TRUE (pwtest::readBytes (backups.getChildFile ("Album").getChildFile (c.track)) == original);

            const auto last = recorder.resultsFor (c.track).back();
            EXPECT_TRUE (last.skippedDueToChangeDuringRun);
            EXPECT_EQ (last.errorDuringProcessing, "Changed during the run: left as it is now");
            EXPECT_EQ (last.outputPath, "");
            // The flag also reaches the JSON form of the record.
            EXPECT_TRUE ((bool) toJsonObject (last)["skippedDueToChangeDuringRun"]);
            EXPECT_TRUE (log.lines.contains ("Skipping file '" + juce::String (c.track)
                                             + "': changed during the run, left as it is now"));

            // The other tracks are levelled as ever.
            const auto otherDestination = c.inPlace ? other : output.getChildFile ("Album/b.wav");
            // b.wav was levelled: its destination differs from the original, is cached, and its
            // backup holds the original bytes.
            EXPECT_FALSE (pwtest::readBytes (otherDestination) == otherOriginal);
            EXPECT_FALSE (recorder.resultsFor ("b.wav").back().skippedDueToChangeDuringRun);
            EXPECT_TRUE (isCached (otherDestination));
            EXPECT_TRUE (pwtest::readBytes (backups.getChildFile ("Album/b.wav")) == otherOriginal);
        }
    }
}

TEST_F (ChangedDuringRun, OutputFileEditedDuringARunIsNotOverwritten)
{
    // An earlier run wrote the output; the user edits it while the next run (at another target)
    // is under way.
    const auto track = album.getChildFile ("a.flac");
    writeTrack (track, 440.0);
    const auto destination = output.getChildFile ("Album/a.flac");
    // The first run, at -14 with a change that does nothing, writes the output that the second run
    // finds.
    ASSERT_EQ (runChanging ({ "a.flac" }, false, 1, "a.flac", [] {}), "");
    ASSERT_TRUE (destination.existsAsFile());

    juce::MemoryBlock asEdited;
    recorder.clear();
    // With a target other than the first run's -14, the second run reports the track as levelled
    // again, which fires the edit below.
    target = -16;
    const auto error = runChanging ({ "a.flac" }, false, 1, "a.flac", [&]
    {
        // The edit reaches the output file after the track's record is sent, while the run is
        // still under way.
        run ({ "metaflac", "--set-tag=COMMENT=mine", destination.getFullPathName() });
        asEdited = pwtest::readBytes (destination);
    });

    EXPECT_EQ (error, "");
    // The output keeps the edit byte for byte, and the track's last record marks it as changed
    // during the run.
    EXPECT_TRUE (pwtest::readBytes (destination) == asEdited);
    EXPECT_TRUE (recorder.resultsFor ("a.flac").back().skippedDueToChangeDuringRun);
}
