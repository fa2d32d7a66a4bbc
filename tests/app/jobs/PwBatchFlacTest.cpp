// End to end through build/bench/pw_batch on FLAC files as they come: a stream written to a
// pipe (no MD5 signature, no length) with damaged audio, one cut short, one whose frames are
// intact but whose signature is not, a tagged album track with loudness-correction fields and
// two covers, and one with an empty CUESHEET that tag libraries cannot parse. A damaged track
// is an error of its own and its file stays byte for byte; the others keep their metadata.

#include "engine/analysis/AudioAnalyzer.h"
#include "tests/engine/formats/FlacTestFixtures.h"
#include "tests/support/PwBatchRunner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace pwtest;
using namespace pwtest::flac;

namespace
{

class PwBatchFlac : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! haveFlacTools() || ! haveTool ("ffmpeg"))
            GTEST_SKIP() << "flac, metaflac and ffmpeg are needed";

        home.createDirectory();
        music.createDirectory();

        damaged = makePipeFlac (music.getChildFile ("1 damaged pipe.flac"), makeSine (440.0, -20.0, 4.0, 44100.0, 2));
        damageBytes (damaged, 0.5, 300);

        cut = makePipeFlac (music.getChildFile ("2 cut pipe.flac"), makeSine (440.0, -20.0, 4.0, 44100.0, 2));
        ASSERT_TRUE (cut.replaceWithData (readBytes (cut).getData(), (size_t) (cut.getSize() * 2 / 3)));

        // Every frame checks out; only the signature over the whole shows the audio is not what was encoded.
        HandMadeStream stream;
        stream.channels = { fullRangeSamples (176400, 16, 0.03, 1) };
        stream.blockSizes = { 4096 };
        stream.md5 = pictureBytes (9, 16);
        const auto bytes = handMadeFlac (stream);
        ASSERT_TRUE (forged.replaceWithData (bytes.getData(), bytes.getSize()));

        makeFlac (tagged, makeSine (997.0, -20.0, 4.0, 44100.0, 2));
        setTags (tagged, { "TITLE=Album track", "REPLAYGAIN_TRACK_GAIN=+6.00 dB", "replaygain_album_peak=0.1" });
        importPicture (tagged, 3, "image/jpeg", "front", pictureBytes (1, 3000));
        importPicture (tagged, 4, "image/png", "back", pictureBytes (2));

        makeFlac (emptyCue, makeSine (997.0, -20.0, 4.0, 44100.0, 2));
        setTags (emptyCue, { "TITLE=Still tagged" });
        importPicture (emptyCue, 3, "image/jpeg", "front", pictureBytes (3));
        insertBlock (emptyCue, 5, {});
    }

    BatchRun run (const juce::StringArray& arguments) { return runPwBatch (home, arguments); }

    TempDir temp;
    juce::File home { temp.file ("home") };
    juce::File music { temp.file ("Music") };
    juce::File damaged, cut;
    juce::File forged { music.getChildFile ("3 forged signature.flac") };
    juce::File tagged { music.getChildFile ("4 tagged.flac") };
    juce::File emptyCue { music.getChildFile ("5 empty cue.flac") };
};

TEST_F (PwBatchFlac, DamagedStreamsAreErrorsOfTheirOwnAndTheOthersKeepTheirMetadata)
{
    const auto backup = temp.file ("Backup");
    backup.createDirectory();
    const auto before = snapshotFolder (music);
    const auto taggedBlocks = listBlocks (tagged);

    const auto result = run ({ "process", "--target", "-14", "--backup", backup.getFullPathName(), music.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0);
    const auto records = result.lastResults();

    // The analysis notices what the frames tell; the rewriter what only the signature tells.
    struct Expected { juce::File file; const char* error; };
    for (const auto& e : { Expected { damaged, "Could not analyze '" }, Expected { cut, "Could not analyze '" },
                           Expected { forged, "Could not process '" } })
    {
        SCOPED_TRACE (e.file.getFileName());
        const auto& record = records.at (e.file.getFileName());
        EXPECT_TRUE (record["errorDuringProcessing"].toString().startsWith (e.error + e.file.getFileName() + "'"))
            << record["errorDuringProcessing"].toString();
        EXPECT_TRUE (record["outputPath"].toString().isEmpty());
        EXPECT_TRUE (readBytes (e.file) == before.at (e.file.getFileName()));
    }

    // Levelled, without the loudness-correction fields, with both covers and the other tags.
    for (const auto& file : { tagged, emptyCue })
    {
        SCOPED_TRACE (file.getFileName());
        EXPECT_TRUE (records.at (file.getFileName())["errorDuringProcessing"].toString().isEmpty());
        EXPECT_EQ (records.at (file.getFileName())["outputPath"].toString(), file.getFullPathName());
        EXPECT_NEAR (sysctl::AudioAnalyzer().analyse (file).loudnessLufs, -14.0f, 0.05f);
        EXPECT_EQ (testStream (file).exitCode, 0);
    }

    EXPECT_EQ (exportedTags (tagged), juce::StringArray ("TITLE=Album track"));
    const auto covers = blocksOfType (tagged, 6);
    ASSERT_EQ (covers.size(), 2u);
    EXPECT_EQ (covers[0].fields, blocksOfType (backup.getChildFile ("Music").getChildFile (tagged.getFileName()), 6)[0].fields);
    EXPECT_EQ (covers[1]["description"], "back");

    EXPECT_EQ (exportedTags (emptyCue), juce::StringArray ("TITLE=Still tagged"));
    EXPECT_EQ (blocksOfType (emptyCue, 6).size(), 1u);
    EXPECT_EQ (exportedPicture (emptyCue), pictureBytes (3));
}

TEST_F (PwBatchFlac, AStreamDamagedBehindTheCachesBackIsNotTouchedAgain)
{
    ASSERT_EQ (run ({ "process", "--target", "-14", tagged.getFullPathName() }).exitCode, 0);

    // Damaged after it was levelled, with its size and its modification time kept to the
    // nanosecond: the cache still holds it at the target, so the next run leaves it alone rather
    // than reading it.
    struct stat levelled {};
    ASSERT_EQ (::stat (tagged.getFullPathName().toRawUTF8(), &levelled), 0);
    damageBytes (tagged, 0.6, 300);
    const struct timespec times[2] = { levelled.st_atim, levelled.st_mtim };
    ASSERT_EQ (::utimensat (AT_FDCWD, tagged.getFullPathName().toRawUTF8(), times, 0), 0);
    const auto damagedBytes = readBytes (tagged);

    const auto second = run ({ "process", "--target", "-14", tagged.getFullPathName() });
    ASSERT_EQ (second.exitCode, 0);
    const auto record = second.lastResults().at (tagged.getFileName()); // a copy: the map is a temporary
    EXPECT_TRUE ((bool) record["skippedDueToCaching"]);
    EXPECT_TRUE (readBytes (tagged) == damagedBytes);

    // At another target it is measured again, and the damage is an error of the track.
    const auto third = run ({ "process", "--target", "-16", tagged.getFullPathName() });
    ASSERT_EQ (third.exitCode, 0);
    EXPECT_TRUE (third.lastResults().at (tagged.getFileName())["errorDuringProcessing"].toString().startsWith ("Could not analyze '"));
    EXPECT_TRUE (readBytes (tagged) == damagedBytes);
}

TEST_F (PwBatchFlac, AStreamBehindAnId3v24TagWithAFooterIsMeasuredAndLevelledLikeTheStreamAlone)
{
    // Two copies of one track, one behind an ID3v2.4 tag with a footer (libFLAC alone finds no
    // stream behind it). Both are measured alike and levelled into the same file: the tag is
    // not carried, and the stream's own Vorbis comment wins over the tag's title.
    const auto folder = temp.file ("Footer");
    folder.createDirectory();
    const auto plain = makeFlac (folder.getChildFile ("plain.flac"), makeSine (997.0, -20.0, 4.0, 44100.0, 2));
    setTags (plain, { "TITLE=Stream title" });
    const auto footer = folder.getChildFile ("footer.flac");
    ASSERT_TRUE (plain.copyFileTo (footer));
    prependId3v24WithFooter (footer, "Tag title");
    const auto footerBefore = readBytes (footer);

    const auto analysed = run ({ "analyse", "--target", "-14", folder.getFullPathName() });
    ASSERT_EQ (analysed.exitCode, 0);
    const auto measured = analysed.lastResults();
    EXPECT_EQ (measured.at ("footer.flac")["errorDuringProcessing"].toString(), "");
    EXPECT_EQ ((double) measured.at ("footer.flac")["originalLoudness"], (double) measured.at ("plain.flac")["originalLoudness"]);
    EXPECT_EQ ((double) measured.at ("footer.flac")["originalPeak"], (double) measured.at ("plain.flac")["originalPeak"]);

    const auto out = temp.file ("Out");
    out.createDirectory();
    const auto result = run ({ "process", "--target", "-14", "--output", out.getFullPathName(), folder.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0);
    const auto records = result.lastResults();

    for (const auto* name : { "plain.flac", "footer.flac" })
    {
        SCOPED_TRACE (name);
        const auto& record = records.at (name);
        EXPECT_EQ (record["errorDuringProcessing"].toString(), "");
        EXPECT_EQ (record["outputPath"].toString(), out.getChildFile ("Footer").getChildFile (name).getFullPathName());
        EXPECT_EQ ((double) record["originalLoudness"], (double) measured.at (name)["originalLoudness"]);
    }

    const auto levelledPlain = out.getChildFile ("Footer/plain.flac");
    const auto levelledFooter = out.getChildFile ("Footer/footer.flac");
    EXPECT_EQ (testStream (levelledFooter).exitCode, 0);
    EXPECT_TRUE (readBytes (levelledFooter) == readBytes (levelledPlain));
    EXPECT_EQ (exportedTags (levelledFooter), juce::StringArray ("TITLE=Stream title"));
    EXPECT_NEAR (sysctl::AudioAnalyzer().analyse (levelledFooter).loudnessLufs, -14.0, 0.05);
    EXPECT_TRUE (readBytes (footer) == footerBefore);
}

} // namespace
