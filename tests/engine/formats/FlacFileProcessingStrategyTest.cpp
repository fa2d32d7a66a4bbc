/*
  ==============================================================================

   FlacFileProcessingStrategyTest.cpp
   The FLAC rewriter on working copies made with flac and metaflac: levelling
   measured again with the analyser, the limiter path, the tags that survive,
   and every way it must refuse a track while leaving the working copy as it was.

  ==============================================================================
*/

#include "engine/analysis/AudioAnalyzer.h"
#include "engine/formats/FlacFileProcessingStrategy.h"
#include "engine/batch/ProcessorFactory.h"
#include "engine/limiter/ExcessiveGainReductionException.h"
#include "engine/limiter/LimiterDsp.h"
#include "engine/limiter/LimiterProcessor.h"
#include "engine/limiter/LimiterSettings.h"
#include "tests/engine/formats/FlacTestFixtures.h"
#include "tests/support/FileHelpers.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace pwtest;
using namespace pwtest::flac;

namespace
{

// Turns decibels into linear gain: +6 dB gives about 1.995 and -6 dB about 0.501.
float dbToGain (double db) { return (float) std::pow (10.0, db / 20.0); }

/** A 1.5-second stereo 16-bit stream written frame by frame. */
HandMadeStream stereoStream()
{
    // Stream written frame by frame with the test's own FLAC encoder.
    HandMadeStream stream;
    // 66150 frames per channel is 1.5 seconds at 44.1 kHz.
    stream.channels = { fullRangeSamples (66150, 16, 0.03, 1), fullRangeSamples (66150, 16, 0.05, 2) };
    // Every frame holds 4096 samples.
    stream.blockSizes = { 4096 };
    // Callers change the rate, length or signature afterwards.
    return stream;
}

std::unique_ptr<sysctl::LimiterProcessor> makeLimiter (double gainDb, float ceilingDb = -0.2f)
{
    // Only the ceiling and drive are set.
    sysctl::LimiterSettings settings;
    // The ceiling the peaks must stay under.
    settings.ceilingDb = ceilingDb;
    // The drive makes up the rest of the requested gain.
    settings.driveDb = (float) gainDb - ceilingDb;
    // The processor takes ownership of the DSP.
    return std::make_unique<sysctl::LimiterProcessor> (std::make_unique<sysctl::LimiterDsp> (settings));
}

// Base fixture for the FLAC cases. It needs the flac and metaflac command-line tools and skips
// every test when they are missing.
class FlacRewriter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without the tools the fixtures cannot make or inspect the files.
        if (! haveFlacTools())
            GTEST_SKIP() << "flac and metaflac are needed";
    }

    /** A tagged working copy with a front and a back cover, as the batch would stage it. */
    juce::File makeWorkingCopy (const juce::File& file, const juce::AudioBuffer<float>& audio,
                                double sampleRate = 44100.0, int bits = 16)
    {
        // The audio is encoded with flac at the given rate and bit depth.
        makeFlac (file, audio, sampleRate, bits);
        // The tags include a non-ASCII title, two values for the same field and a ReplayGain field
        // that the rewrite must drop.
        setTags (file, { juce::String (juce::CharPointer_UTF8 ("TITLE=\xe5\xa4\x9c\xe6\x9b\xb2 \xe2\x80\x93 Caf\xc3\xa9")),
                         "ARTIST=Someone", "ARTIST=Someone Else", "TRACKNUMBER=3", "REPLAYGAIN_TRACK_GAIN=-1.00 dB" });
        // The back cover, type 4, is imported first.
        importPicture (file, 4, "image/png", "back", pictureBytes (7));
        // The front cover, type 3, follows. It is 20000 bytes, which the full-disk case with a
        // 10000-byte limit relies on.
        importPicture (file, 3, "image/jpeg", juce::CharPointer_UTF8 ("Vorderseite \xe8\xa1\xa8"), pictureBytes (8, 20000));
        // The file now carries tags and two cover pictures.
        return file;
    }

    // Removes empty lines and sorts with case kept, so tag lists compare regardless of order.
    static juce::StringArray sorted (juce::StringArray lines)
    {
        // Blank lines from the tool output would otherwise count.
        lines.removeEmptyStrings();
        // Passing false makes the sort case-sensitive.
        lines.sort (false);
        // Sorted copy of the lines.
        return lines;
    }

    /** Files in the folder besides the working copy (leftover temporary files). */
    static juce::StringArray othersBeside (const juce::File& workingFile)
    {
        // Names of everything in the folder other than the working copy itself.
        juce::StringArray names;
        // Files and folders alike, without going into subfolders.
        for (auto& f : workingFile.getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false))
            if (f != workingFile)
                names.add (f.getFileName());
        // An empty list means nothing was left behind.
        return names;
    }

    // Each test gets its own temporary folder.
    TempDir dir;
    // Measures loudness and peak before and after levelling.
    sysctl::AudioAnalyzer analyzer;
};

//==============================================================================
struct LevelCase
{
    // Gives gtest the case name in its messages instead of raw bytes.
    friend void PrintTo (const LevelCase& c, std::ostream* os) { *os << c.name; }

    // Case name, also used as the test name.
    const char* name;
    // Bit depth of the encoded track.
    int bits;
    // Sample rate of the encoded track.
    double sampleRate;
    // Channel count of the encoded track.
    int channels;
    // The level change to apply, in decibels.
    double gainDb;
};

// Runs the levelling test once for each LevelCase.
class FlacLevelling : public FlacRewriter,
                      public ::testing::WithParamInterface<LevelCase> {};

// Levels each case, measures the loudness and peak change, and checks that the stream, its format,
// its tags and its pictures survive.
TEST_P (FlacLevelling, MovesLoudnessByTheGainAndKeepsFormatTagsAndPictures)
{
    // The depth, rate, channels and gain of this case.
    const auto& param = GetParam();
    // A non-ASCII folder name checks that paths reach the rewriter and the tools intact.
    const auto folder = dir.file (juce::CharPointer_UTF8 ("processing \xc3\xa4\xe6\x9d\xb1"));
    // The track is written inside that folder.
    ASSERT_TRUE (folder.createDirectory());

    // A four-second 997 Hz sine at -20 dB.
    auto working = makeWorkingCopy (folder.getChildFile (juce::CharPointer_UTF8 ("3_L\xc3\xa4uft \xe6\x9b\xb2.flac")),
                                    makeSine (997.0, -20.0, 4.0, param.sampleRate, param.channels),
                                    param.sampleRate, param.bits);

    // Loudness and peak before levelling.
    const auto before = analyzer.analyse (working);
    // Tags before levelling.
    auto tagsBefore = exportedTags (working);
    // Block type 0 is STREAMINFO.
    const auto infoBefore = blocksOfType (working, 0);
    // Block type 6 is PICTURE.
    const auto picturesBefore = blocksOfType (working, 6);

    // The FLAC rewriter under test.
    sysctl::FlacFileProcessingStrategy strategy;
    // With no limiter, process returns 0.
    EXPECT_EQ (strategy.process (working, dbToGain (param.gainDb), nullptr), 0.0f);

    // Loudness and peak after levelling.
    const auto after = analyzer.analyse (working);
    // Both loudness and peak must move by the gain within 0.01 dB.
    EXPECT_NEAR (after.loudnessLufs - before.loudnessLufs, param.gainDb, 0.01);
    // The peak moves by the same amount.
    EXPECT_NEAR (after.peakDb - before.peakDb, param.gainDb, 0.01);

    // Decodes the whole new stream with flac to check it.
    const auto test = testStream (working);
    // flac exits with 0 only if the stream decodes cleanly.
    EXPECT_EQ (test.exitCode, 0) << test.output;

    // Exactly one STREAMINFO block.
    const auto info = blocksOfType (working, 0);
    // A second STREAMINFO block would fail here.
    ASSERT_EQ (info.size(), 1u);
    for (auto* field : { "sample_rate", "channels", "bits-per-sample", "total samples" })
        EXPECT_EQ (info[0][field], infoBefore[0][field]) << field;

    // The loudness-correction field described the audio before levelling: it goes, the rest stays.
    ASSERT_TRUE (tagsBefore.contains ("REPLAYGAIN_TRACK_GAIN=-1.00 dB"));
    // Takes the dropped field out of the expected list.
    tagsBefore.removeString ("REPLAYGAIN_TRACK_GAIN=-1.00 dB");
    // Every other tag, duplicates included, must remain.
    EXPECT_EQ (sorted (exportedTags (working)), sorted (tagsBefore));

    // Tags and both pictures are carried; the seek table is a new one.
    for (auto& block : listBlocks (working))
        EXPECT_TRUE (block.type == 0 || block.type == 3 || block.type == 4 || block.type == 6 || block.type == 1) << block.type;

    // Both pictures are still there.
    const auto pictures = blocksOfType (working, 6);
    // No picture was lost or added.
    ASSERT_EQ (pictures.size(), 2u);
    // The pictures keep their fields and their order: back cover first, front cover second.
    EXPECT_EQ (pictures[0].fields, picturesBefore[0].fields);
    // The second picture, the front cover, is unchanged too.
    EXPECT_EQ (pictures[1].fields, picturesBefore[1].fields);
    // The second picture is still the front cover.
    EXPECT_EQ (pictures[1]["type"].getIntValue(), 3);

    // No temporary file remains beside the working copy.
    EXPECT_TRUE (othersBeside (working).isEmpty()) << othersBeside (working).joinIntoString (", ");
}

// Runs the levelling test on two 16-bit cases at 44.1 kHz and two 24-bit cases at 48 and 96 kHz,
// both up and down.
INSTANTIATE_TEST_SUITE_P (Formats, FlacLevelling, ::testing::Values (
    LevelCase { "Stereo16BitUp4dB",      16, 44100.0, 2, +4.0 },
    LevelCase { "Stereo16BitDown6dB",    16, 44100.0, 2, -6.0 },
    LevelCase { "Mono24Bit48kUp4dB",     24, 48000.0, 1, +4.0 },
    LevelCase { "Stereo24Bit96kDown6dB", 24, 96000.0, 2, -6.0 }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (FlacRewriter, LimiterReplacesTheGainAndKeepsPeaksUnderTheCeiling)
{
    // The limiter is set to this gain.
    const double gainDb = 4.0;
    // A -3 dB sine, so +4 dB forces the limiter to work.
    auto working = makeWorkingCopy (dir.file ("1_Loud.flac"), makeSine (220.0, -3.0, 4.0, 44100.0, 2));

    // What the same limiter makes of the decoded track.
    double sampleRate = 0;
    // The decoded track, which becomes the expected result after the reference limiter.
    auto expected = readAudio (working, &sampleRate);
    // A second limiter with the same settings.
    auto reference = makeLimiter (gainDb);
    // Runs the reference limiter on the decoded track.
    reference->process (expected, sampleRate);
    // The reduction the reference limiter reports.
    const auto expectedReduction = reference->getMaxGainReductionDb();
    // Makes sure the limiter really reduced the gain, otherwise the comparison would prove little.
    ASSERT_GT (expectedReduction, 0.5f);

    // The FLAC rewriter under test.
    sysctl::FlacFileProcessingStrategy strategy;
    // A linear gain far off the limiter's drive: it must not be applied on top.
    const auto reduction = strategy.process (working, dbToGain (20.0), makeLimiter (gainDb));

    // The rewriter's limiter reduces exactly as much as the reference one.
    EXPECT_FLOAT_EQ (reduction, expectedReduction);

    // The levelled track decoded again.
    const auto levelled = readAudio (working);
    // The frame count is unchanged.
    ASSERT_EQ (levelled.getNumSamples(), expected.getNumSamples());
    // The largest sample difference found from the reference result.
    float largestDifference = 0.0f;
    for (int ch = 0; ch < levelled.getNumChannels(); ++ch)
        for (int i = 0; i < levelled.getNumSamples(); ++i)
            largestDifference = std::max (largestDifference, std::abs (levelled.getSample (ch, i) - expected.getSample (ch, i)));
    EXPECT_LE (largestDifference, 1.0f / 32768.0f); // one step of 16 bits

    // 16-bit quantisation may add up to one step (0.0003 dB at this level).
    EXPECT_LE (peakDb (levelled), -0.2 + 0.001);
    // The limited stream decodes cleanly.
    EXPECT_EQ (testStream (working).exitCode, 0);
    // No temporary file remains beside the working copy.
    EXPECT_TRUE (othersBeside (working).isEmpty());
}

TEST_F (FlacRewriter, FactoryRowLevelsFlacTracksWithGainOrLimiter)
{
    // The factory picks the processor from the file extension.
    sysctl::ProcessorFactory factory;

    // A -20 dB sine, quiet enough for +5 dB with no limiter.
    auto quiet = makeWorkingCopy (dir.file ("1_Quiet.flac"), makeSine (440.0, -20.0, 4.0, 44100.0, 2));
    // Loudness before levelling.
    const auto before = analyzer.analyse (quiet);
    // With the last argument false, the result reports no reduction and a NaN ceiling.
    const auto plain = factory.create (".flac")->process (quiet, dir.file ("out/1_Quiet.flac"), dbToGain (5.0), false);
    // No reduction without the limiter.
    EXPECT_EQ (plain.limiterGainReductionDb, 0.0f);
    // No ceiling without the limiter.
    EXPECT_TRUE (std::isnan (plain.limiterCeilingDb));
    // The working copy itself is levelled by +5 dB.
    EXPECT_NEAR (analyzer.analyse (quiet).loudnessLufs - before.loudnessLufs, 5.0, 0.01);

    // A -2 dB sine, so +5 dB needs the limiter.
    auto loud = makeWorkingCopy (dir.file ("2_Loud.flac"), makeSine (440.0, -2.0, 4.0, 44100.0, 2));
    // With the last argument true, the limiter is used.
    const auto limited = factory.create (".flac")->process (loud, dir.file ("out/2_Loud.flac"), dbToGain (5.0), true);
    // The limiter reduced the gain by more than 1 dB.
    EXPECT_GT (limited.limiterGainReductionDb, 1.0f);
    // The ceiling reported is -0.2 dB.
    EXPECT_FLOAT_EQ (limited.limiterCeilingDb, -0.2f);
    // The peak stays under that ceiling.
    EXPECT_LE (analyzer.analyse (loud).peakDb, -0.2 + 0.001);
    // The stream decodes cleanly.
    EXPECT_EQ (testStream (loud).exitCode, 0);
}

TEST_F (FlacRewriter, WorkingCopyWithAnId3v2TagInFrontIsLevelledAndLosesTheId3v2Tag)
{
    // A track with no pictures of its own.
    auto working = makeFlac (dir.file ("4_Id3.flac"), makeSine (440.0, -20.0, 4.0, 44100.0, 2));
    // The FLAC title that must survive.
    setTags (working, { "TITLE=Xiph title" });

    // Puts an ID3v2 tag with its own title and a 41-byte front cover in front of the fLaC marker.
    prependId3v2 (working, "ID3 title", { { TagLib::ID3v2::AttachedPictureFrame::FrontCover, 41 } });
    // The cover's bytes, to compare with the picture after the rewrite.
    const auto cover = pictureBytes (41);

    // Loudness before levelling.
    const auto before = analyzer.analyse (working);
    // The FLAC rewriter under test.
    sysctl::FlacFileProcessingStrategy strategy;
    // Lowers the track by 6 dB.
    strategy.process (working, dbToGain (-6.0), nullptr);

    // The audio is still levelled despite the tag in front.
    EXPECT_NEAR (analyzer.analyse (working).loudnessLufs - before.loudnessLufs, -6.0, 0.01);
    // The new stream decodes cleanly.
    EXPECT_EQ (testStream (working).exitCode, 0);
    // Only the Vorbis comment title is left; the ID3 title is gone.
    EXPECT_EQ (exportedTags (working), juce::StringArray ("TITLE=Xiph title"));
    // The file now holds one picture.
    const auto pictures = blocksOfType (working, 6);
    // Only one PICTURE block.
    ASSERT_EQ (pictures.size(), 1u);
    // That picture is a front cover.
    EXPECT_EQ (pictures[0]["type"].getIntValue(), 3);
    // Its bytes are those of the ID3v2 cover.
    EXPECT_EQ (exportedPicture (working), cover);
    // The file now starts with the FLAC marker, not the ID3v2 tag.
    EXPECT_EQ (std::memcmp (readBytes (working).getData(), "fLaC", 4), 0);
}

TEST_F (FlacRewriter, ExcessiveGainReductionPassesThroughAndLeavesTheWorkingCopy)
{
    // A -1 dB sine driven by +20 dB makes the limiter reduce too much.
    auto working = makeWorkingCopy (dir.file ("1_Loud.flac"), makeSine (220.0, -1.0, 4.0, 44100.0, 2));
    // The bytes before the attempt.
    const auto before = readBytes (working);

    // The FLAC rewriter under test.
    sysctl::FlacFileProcessingStrategy strategy;
    // The exception from the limiter reaches the caller.
    EXPECT_THROW (strategy.process (working, dbToGain (20.0), makeLimiter (20.0)),
                  sysctl::ExcessiveGainReductionException);

    // The working copy must be byte for byte as before.
    EXPECT_EQ (readBytes (working), before);
    // No temporary file remains beside the working copy.
    EXPECT_TRUE (othersBeside (working).isEmpty());
}

TEST_F (FlacRewriter, StaleTemporaryFileIsNeitherAppendedToNorTaken)
{
    // What an earlier run that was killed left beside the working copy under the name the new
    // file had before; a folder there once stopped the rewrite. The new file has a name of its own.
    auto working = makeWorkingCopy (dir.file ("3_Song.flac"), makeSine (440.0, -20.0, 1.0, 44100.0, 2));
    // A leftover file that must be neither written to nor used as the new file.
    const auto stale = dir.file ("3_Song_temp.flac");
    // 5000 bytes that are not a FLAC stream.
    ASSERT_TRUE (stale.replaceWithData (pictureBytes (3, 5000).getData(), 5000));
    // A folder named like the temporary file without its extension.
    ASSERT_TRUE (dir.file ("3_Song_temp").createDirectory());

    // The FLAC rewriter under test.
    sysctl::FlacFileProcessingStrategy strategy;
    // Lowers the track by 3 dB.
    strategy.process (working, dbToGain (-3.0), nullptr);

    // The new stream decodes cleanly.
    const auto test = testStream (working);
    // Prints flac's output if decoding failed.
    EXPECT_EQ (test.exitCode, 0) << test.output;
    // The stale file keeps its 5000 bytes.
    EXPECT_EQ (stale.getSize(), 5000);
    // Both leftovers are still there and nothing else was added.
    EXPECT_EQ (sorted (othersBeside (working)), (juce::StringArray { "3_Song_temp", "3_Song_temp.flac" }));
}

//==============================================================================
/** What levelling a track with a plain gain gave before it went a block at a time: JUCE's
    reader, the gain on the whole buffer, JUCE's FLAC writer; decoded again. */
juce::AudioBuffer<float> levelledAsAWhole (const juce::File& working, float gain)
{
    // Filled in by readAudio with the track's sample rate.
    double sampleRate = 0;
    // The whole track decoded at once.
    auto audio = readAudio (working, &sampleRate);
    // The gain is applied to the whole buffer at once.
    audio.applyGain (gain);

    // Holds the newly encoded stream.
    juce::MemoryBlock encoded;
    {
        // JUCE's own FLAC writer.
        juce::FlacAudioFormat format;
        // Keeps the channel count, the rate and the bit depth read from STREAMINFO; the writer
        // takes the memory stream.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::MemoryOutputStream (encoded, false), sampleRate,
                                    (unsigned int) audio.getNumChannels(), blocksOfType (working, 0)[0]["bits-per-sample"].getIntValue(),
                                    {}, 0));
        // The test fails if no writer could be made.
        EXPECT_NE (writer, nullptr);
        // Encoding is skipped if there is no writer.
        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    // JUCE's FLAC reader.
    juce::FlacAudioFormat format;
    // Reads the encoded memory back.
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (new juce::MemoryInputStream (encoded, false), true));
    // A buffer sized from the reader.
    juce::AudioBuffer<float> decoded ((int) reader->numChannels, (int) reader->lengthInSamples);
    // Decodes every frame into the buffer.
    reader->read (&decoded, 0, decoded.getNumSamples(), 0, true, true);
    // The result that the block-by-block rewrite must equal.
    return decoded;
}

// One track maker and gain for the exact-samples test.
struct ExactCase
{
    // Gives gtest the case name in its messages.
    friend void PrintTo (const ExactCase& c, std::ostream* os) { *os << c.name; }

    // Case name, also used as the test name.
    const char* name;
    // Writes the track to the given file.
    std::function<void (const juce::File&)> make;
    // The gain to apply, in decibels.
    double gainDb;
};

// Runs the exact-samples test once for each ExactCase.
class FlacPlainGain : public FlacRewriter,
                      public ::testing::WithParamInterface<ExactCase> {};

// The rewriter must give the same samples, bit for bit, as decoding, levelling and re-encoding the
// whole track at once.
TEST_P (FlacPlainGain, GivesExactlyTheSamplesOfTheWholeTrackPipeline)
{
    // The maker and gain of this case.
    const auto& param = GetParam();
    // Path of the track.
    const auto working = dir.file ("6_Exact.flac");
    // Writes the track.
    param.make (working);

    // Computed before the rewrite, because the rewrite changes the file in place.
    const auto expected = levelledAsAWhole (working, dbToGain (param.gainDb));
    // Levels the track in place.
    sysctl::FlacFileProcessingStrategy().process (working, dbToGain (param.gainDb), nullptr);
    // The levelled track decoded.
    const auto levelled = readAudio (working);

    // The channel count matches.
    ASSERT_EQ (levelled.getNumChannels(), expected.getNumChannels());
    // The frame count matches.
    ASSERT_EQ (levelled.getNumSamples(), expected.getNumSamples());
    // Makes sure the maker wrote a real track rather than almost nothing.
    ASSERT_GT (levelled.getNumSamples(), 40000);
    // memcmp compares the floats bit for bit, so even a difference of one rounding step fails.
    for (int ch = 0; ch < levelled.getNumChannels(); ++ch)
        EXPECT_EQ (std::memcmp (levelled.getReadPointer (ch), expected.getReadPointer (ch),
                                sizeof (float) * (size_t) levelled.getNumSamples()), 0) << "channel " << ch;
}

/** Pink noise made by sox and encoded by flac. */
void makeNoiseFlac (const juce::File& file, int bits, int channels, double seconds, const char* volume)
{
    // The WAV file goes beside the target and is deleted once encoded.
    const auto wav = file.getSiblingFile ("noise.wav");
    // -R gives sox repeatable output, so the noise is the same on every run.
    ASSERT_EQ (runTool ({ "sox", "-R", "-n", "-r", "44100", "-c", juce::String (channels), "-b", juce::String (bits),
                          wav.getFullPathName(), "synth", juce::String (seconds), "pinknoise", "vol", volume }).exitCode, 0);
    // flac encodes the WAV into the target, quietly and overwriting.
    ASSERT_EQ (runTool ({ "flac", "-s", "-f", "-o", file.getFullPathName(), wav.getFullPathName() }).exitCode, 0);
    // The WAV is no longer needed.
    wav.deleteFile();
}

// Volume 0.9 with +9 dB drives samples past full scale. The pipe case has no length in its header,
// and the last case uses frames of several sizes.
INSTANTIATE_TEST_SUITE_P (Tracks, FlacPlainGain, ::testing::Values (
    ExactCase { "Stereo16BitUp",      [] (const juce::File& f) { makeNoiseFlac (f, 16, 2, 3.0, "0.3"); }, +4.0 },
    ExactCase { "Mono24BitDown",      [] (const juce::File& f) { makeNoiseFlac (f, 24, 1, 3.0, "0.5"); }, -7.5 },
    ExactCase { "Stereo24BitClipping", [] (const juce::File& f) { makeNoiseFlac (f, 24, 2, 3.0, "0.9"); }, +9.0 },
    ExactCase { "PipeStreamWithoutLength", [] (const juce::File& f) { makePipeFlac (f, makeSine (997.0, -12.0, 3.0, 44100.0, 2)); }, +2.5 },
    ExactCase { "VariableBlockSizes", [] (const juce::File& f)
                {
                    // Built with the test's own FLAC encoder.
                    HandMadeStream stream;
                    // 70001 frames in two channels.
                    stream.channels = { fullRangeSamples (70001, 16, 0.01, 1), fullRangeSamples (70001, 16, 0.02, 2) };
                    // The sizes used for successive frames.
                    stream.blockSizes = { 1000, 4096, 37, 2500 };
                    // Marks the stream as using variable block sizes.
                    stream.variableBlocks = true;
                    // Encodes the stream to bytes.
                    const auto bytes = handMadeFlac (stream);
                    // Writes the bytes to the track file.
                    ASSERT_TRUE (f.replaceWithData (bytes.getData(), bytes.getSize()));
                }, -3.0 }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (FlacRewriter, NewSeekTablePointsToTheFramesEveryTenSeconds)
{
    // 25 seconds mono at 8 kHz is 200000 frames, so points every 80000 samples give 3 seek points.
    auto working = makeFlac (dir.file ("7_Long.flac"), makeSine (440.0, -20.0, 25.0, 8000.0, 1), 8000.0);
    // Raises the track by 3 dB.
    sysctl::FlacFileProcessingStrategy().process (working, dbToGain (3.0), nullptr);
    // The new stream decodes cleanly.
    ASSERT_EQ (testStream (working).exitCode, 0);

    // The first frame follows the metadata blocks.
    juce::int64 firstFrame = 4;
    // Adds each metadata block.
    for (auto& block : listBlocks (working))
        firstFrame += 4 + block["length"].getLargeIntValue();

    // The seek table as metaflac lists it.
    const auto listing = metaflac ({ "--list", "--block-type=SEEKTABLE" }, working).output;
    // The sample number and stream offset of each point.
    std::vector<std::pair<juce::int64, juce::int64>> points;   // sample, offset
    // Keeps only the lines that describe a point.
    for (auto& line : juce::StringArray::fromLines (listing))
        if (line.trim().startsWith ("point "))
            points.emplace_back (line.fromFirstOccurrenceOf ("sample_number=", false, false).getLargeIntValue(),
                                 line.fromFirstOccurrenceOf ("stream_offset=", false, false).getLargeIntValue());

    // Points at 0, 80000 and 160000.
    ASSERT_EQ (points.size(), 3u) << listing;
    // The whole file, to look at the bytes each point leads to.
    const auto bytes = readBytes (working);
    // Checks each point in turn.
    for (size_t k = 0; k < points.size(); ++k)
    {
        // Names the point in any failure.
        SCOPED_TRACE (k);
        // The sample each point is for, ten seconds apart.
        const auto target = (juce::int64) k * 80000;
        // Each point is at or before its target and less than 4096 samples before it.
        EXPECT_LE (points[k].first, target);
        // The point falls within 4096 samples of its target.
        EXPECT_GT (points[k].first + 4096, target);
        // The offset counts from the first frame.
        const auto at = (size_t) (firstFrame + points[k].second);
        // There must be two bytes to read at the offset.
        ASSERT_LT (at + 1, bytes.getSize());
        // 0xFF then 0xF8 is FLAC's frame sync for fixed block sizes.
        EXPECT_EQ ((juce::uint8) bytes[at], 0xff);   // a frame starts there
        // The second byte of the frame sync.
        EXPECT_EQ ((juce::uint8) bytes[at + 1], 0xf8);
    }
}

TEST_F (FlacRewriter, DamageIsRefusedOnTheLimiterPathToo)
{
    // A pipe stream with a -2 dB sine.
    const auto working = makePipeFlac (dir.file ("8_Loud.flac"), makeSine (220.0, -2.0, 3.0, 44100.0, 2));
    // Spoils bytes inside the stream.
    damageBytes (working, 0.5, 300);
    // The bytes before the attempt.
    const auto before = readBytes (working);

    // The limiter path must refuse the stream just like the plain path.
    try
    {
        // The limiter path is taken because a limiter is passed.
        sysctl::FlacFileProcessingStrategy().process (working, dbToGain (4.0), makeLimiter (4.0));
        // Reaching this line means the damage went unnoticed.
        FAIL() << "levelled a damaged stream";
    }
    catch (const std::runtime_error& e)
    {
        // The error names the damage.
        EXPECT_TRUE (juce::String (e.what()).startsWith ("FLAC stream is damaged (")) << e.what();
    }

    // The working copy must be byte for byte as before.
    EXPECT_EQ (readBytes (working), before);
    // No temporary file remains beside the working copy.
    EXPECT_TRUE (othersBeside (working).isEmpty());
}

/** In a child process with at most 2 GB of address space: levels a stream whose header
    claims far more frames than the 66150 that the file holds. */
int levelUnderAddressSpaceLimit (const juce::File& working, bool withLimiter)
{
    // The address-space limit for this process.
    rlimit space;
    // 2 << 30 is 2 GiB.
    space.rlim_cur = space.rlim_max = (rlim_t) 2 << 30;
    // Only the child process is limited.
    setrlimit (RLIMIT_AS, &space);

    // Levels the track under the limit.
    try
    {
        // Either path must find that the stream ends early without first allocating for the
        // announced length.
        sysctl::FlacFileProcessingStrategy().process (working, dbToGain (3.0), withLimiter ? makeLimiter (3.0) : nullptr);
        // Finishing without an error is a failure.
        std::fprintf (stderr, "no error\n");
        // Exit code 1 means failure.
        return 1;
    }
    catch (const std::exception& e)
    {
        // The length the file really holds.
        const auto expected = juce::String ("FLAC stream is damaged (it ends after 66150 sample frames");
        // Only this error counts as success.
        if (juce::String (e.what()).startsWith (expected))
            return 0;
        // Any other error is printed and counts as failure.
        std::fprintf (stderr, "wrong error: %s\n", e.what());
        // Exit code 1 means failure.
        return 1;
    }
}

// Headers that announce billions of frames must not make the rewriter allocate for them.
TEST_F (FlacRewriter, AHeaderClaimingBillionsOfFramesCostsNoMemory)
{
   #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    // The sanitizers reserve more address space than the 2 GiB limit allows.
    GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
   #elif defined (__has_feature)
    #if __has_feature (address_sanitizer) || __has_feature (thread_sanitizer)
     // The same check for compilers that report sanitizers through __has_feature.
     GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
    #endif
   #endif

    // 14 GB of floats at 44.1 kHz; at 2 Hz also a seek point every ten seconds for 34 years.
    for (const auto& [rate, claim] : { std::pair<int, juce::int64> { 44100, 1770000000 },
                                       std::pair<int, juce::int64> { 2, 2147483647 } })
    {
        // Names the rate in any failure.
        SCOPED_TRACE (rate);
        // The 1.5-second stream.
        auto stream = stereoStream();
        // The rate is changed before encoding.
        stream.sampleRate = rate;
        // At 44.1 kHz, 1770000000 stereo frames of 4-byte floats come to about 14 GB. At 2 Hz,
        // 2147483647 frames take about 34 years and would need over a hundred million seek points.
        stream.claimedTotal = claim;
        // Encodes the stream with the false length.
        const auto bytes = handMadeFlac (stream);
        // Path of the track.
        const auto working = dir.file ("9_Claims.flac");
        // Writes the bytes to the track file.
        ASSERT_TRUE (working.replaceWithData (bytes.getData(), bytes.getSize()));

        // Each run happens in a child process, so the limit stays there; std::_Exit leaves without
        // running destructors.
        EXPECT_EXIT (std::_Exit (levelUnderAddressSpaceLimit (working, false)), ::testing::ExitedWithCode (0), "");
        // The limiter path must behave the same way.
        EXPECT_EXIT (std::_Exit (levelUnderAddressSpaceLimit (working, true)), ::testing::ExitedWithCode (0), "");
        // The parent checks that neither child changed the file.
        EXPECT_EQ (readBytes (working), bytes);
    }
}

//==============================================================================
class FlacRefusal;

// One refusal: how to make the file, and how the error message must start.
struct RefusalCase
{
    // Gives gtest the case name in its messages.
    friend void PrintTo (const RefusalCase& c, std::ostream* os) { *os << c.name; }

    // Case name, also used as the test name.
    const char* name;
    /** Makes the working copy (or not) and whatever else the case needs. */
    std::function<void (FlacRefusal&, const juce::File& working)> prepare;
    /** The start of the error, given the working copy and the temporary file. */
    std::function<juce::String (const juce::File& working, const juce::File& temp)> message;
};

// Fixture for the refusal cases, with helpers the case makers call.
class FlacRefusal : public FlacRewriter,
                    public ::testing::WithParamInterface<RefusalCase>
{
public:
    // A three-second -10 dB sine as a tagged working copy at 44.1 kHz.
    juce::File makeTrack (const juce::File& working, int bits = 16)
    {
        // Tags and both covers are added as for any working copy.
        return makeWorkingCopy (working, makeSine (440.0, -10.0, 3.0, 44100.0, 2), 44100.0, bits);
    }

    // Encodes a hand-made stream and writes it to the file.
    static void write (const juce::File& file, const HandMadeStream& stream)
    {
        // Encodes the stream to bytes.
        const auto bytes = handMadeFlac (stream);
        // Stops the case if the file could not be written.
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    }

    /** Makes the stream's header claim `totalSamples` samples per channel (36 bits). */
    static void claimLength (const juce::File& file, juce::uint64 totalSamples)
    {
        // The whole file.
        auto bytes = readBytes (file);
        // The raw bytes, to change in place.
        auto* data = static_cast<juce::uint8*> (bytes.getData());
        // The STREAMINFO block only sits at offset 8 when the file starts with the marker.
        ASSERT_EQ (std::memcmp (data, "fLaC", 4), 0);
        // Skips "fLaC" and the 4-byte block header.
        auto* info = data + 8; // STREAMINFO follows "fLaC" and its block header
        // The 36-bit count begins in the low nibble of byte 13; the high nibble keeps the
        // bit-depth bits. For 0x100000000 + 1000, the nibble is 1 and bytes 14 to 17 are 00 00 03
        // E8.
        info[13] = (juce::uint8) ((info[13] & 0xf0) | ((totalSamples >> 32) & 0x0f));
        // Writes the low 32 bits, high byte first.
        for (int i = 0; i < 4; ++i)
            info[14 + i] = (juce::uint8) (totalSamples >> (24 - 8 * i));
        // Writes the changed bytes back.
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    }
};

// Every refusal must throw an error that names a path, log it, and leave the working copy and the
// folder as they were.
TEST_P (FlacRefusal, FailsWithTheReasonAndLeavesTheWorkingCopyAsItWas)
{
    // The maker and expected message of this case.
    const auto& param = GetParam();
    // Path of the working copy.
    const auto working = dir.file ("5_Track.flac");
    // Only the start of the temporary file's path is known here.
    const auto temp = dir.file (".5_Track.flac.pw-tmp-");   // the start of its temporary file's path
    // Makes the working copy, or leaves it missing.
    param.prepare (*this, working);

    // False only for the missing-copy case.
    const auto existed = working.existsAsFile();
    // The bytes before the attempt.
    const auto before = readBytes (working);
    // The message is built once the paths exist.
    const auto expected = param.message (working, temp);

    // Catches the log to check the message reached it.
    LogCapture log;
    // The FLAC rewriter under test.
    sysctl::FlacFileProcessingStrategy strategy;

    // Every case must throw.
    try
    {
        // Raises the track by 3 dB.
        strategy.process (working, dbToGain (3.0), nullptr);
        // Reaching this line means the file was not refused.
        FAIL() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        // Reads the message as UTF-8.
        const juce::String message (juce::CharPointer_UTF8 (e.what()));
        // The message must begin with the expected text.
        EXPECT_TRUE (message.startsWith (expected)) << message << "\nexpected: " << expected;
        // The message names either the working copy or the temporary file.
        EXPECT_TRUE (message.contains (working.getFullPathName()) || message.contains (temp.getFullPathName())) << message;
        // The same message must reach the log.
        EXPECT_TRUE (log.contains (message));
    }

    // A missing working copy must not be created.
    EXPECT_EQ (working.existsAsFile(), existed);
    // The working copy must be byte for byte as before.
    EXPECT_EQ (readBytes (working), before);
    // No temporary file is left anywhere under the folder.
    EXPECT_TRUE (pwtest::temporaryFilesUnder (dir.path()).isEmpty());
}

// The 8-bit case fails at the writer, which has the temporary file's path. The other cases fail on
// the working copy.
INSTANTIATE_TEST_SUITE_P (Failures, FlacRefusal, ::testing::Values (
    RefusalCase { "EightBitDepthTheWriterRefuses",
                  [] (FlacRefusal& t, const juce::File& w) { t.makeTrack (w, 8); },
                  [] (const juce::File&, const juce::File& temp) { return "Failed to create FLAC writer for: " + temp.getFullPathName(); } },
    RefusalCase { "DamagedFrames",
                  [] (FlacRefusal& t, const juce::File& w) { t.makeTrack (w); damageBytes (w, 0.6, 64); },
                  [] (const juce::File&, const juce::File&) { return juce::String ("FLAC stream is damaged ("); } },
    RefusalCase { "TruncatedStream",
                  [] (FlacRefusal& t, const juce::File& w) { t.makeTrack (w); ASSERT_TRUE (w.replaceWithData (readBytes (w).getData(), (size_t) (w.getSize() * 3 / 4))); },
                  [] (const juce::File&, const juce::File&) { return juce::String ("FLAC stream is damaged ("); } },
    RefusalCase { "PipeStreamWithOverwrittenAudio", // no MD5 signature, no length: only the frames tell
                  [] (FlacRefusal&, const juce::File& w) { makePipeFlac (w, makeSine (440.0, -10.0, 3.0, 44100.0, 2)); damageBytes (w, 0.5, 300); },
                  [] (const juce::File&, const juce::File&) { return juce::String ("FLAC stream is damaged ("); } },
    RefusalCase { "PipeStreamCutInAFrame",
                  [] (FlacRefusal&, const juce::File& w) { makePipeFlac (w, makeSine (440.0, -10.0, 3.0, 44100.0, 2)); ASSERT_TRUE (w.replaceWithData (readBytes (w).getData(), (size_t) (w.getSize() * 2 / 3))); },
                  [] (const juce::File&, const juce::File&) { return juce::String ("FLAC stream is damaged ("); } },
    RefusalCase { "IntactFramesOfAnotherSignature", // every frame checks out, the whole does not
                  [] (FlacRefusal&, const juce::File& w) { auto s = stereoStream(); s.md5 = pictureBytes (3, 16); FlacRefusal::write (w, s); },
                  [] (const juce::File& w, const juce::File&) { return "FLAC stream is damaged (the decoded audio does not match its header's signature): " + w.getFullPathName(); } },
    RefusalCase { "LengthTheFileCannotBack",
                  [] (FlacRefusal&, const juce::File& w) { auto s = stereoStream(); s.claimedTotal = 1770000000; FlacRefusal::write (w, s); },
                  [] (const juce::File& w, const juce::File&) { return "FLAC stream is damaged (it ends after 66150 sample frames, its header announces 1770000000): " + w.getFullPathName(); } },
    RefusalCase { "SecondStreamInfo",
                  [] (FlacRefusal& t, const juce::File& w) { t.makeTrack (w); insertBlock (w, 0, pictureBytes (4, 34)); },
                  [] (const juce::File& w, const juce::File&) { return "Failed to create reader for file: " + w.getFullPathName(); } },
    RefusalCase { "VorbisCommentWhoseLengthsDoNotAddUp",
                  [] (FlacRefusal& t, const juce::File& w)
                  {
                      // Makes the tagged track first.
                      t.makeTrack (w);
                      // Removes the real Vorbis comment, so only the inserted block is left.
                      ASSERT_EQ (metaflac ({ "--remove", "--block-type=VORBIS_COMMENT" }, w).exitCode, 0);
                      // The bytes of the replacement Vorbis comment block.
                      const juce::uint8 comment[] = { 1, 0, 0, 0, 'v', 5, 0, 0, 0, 7, 0, 0, 0, 'T', 'I', 'T', 'L', 'E', '=', 'x' };
                      // Type 4 is VORBIS_COMMENT.
                      insertBlock (w, 4, juce::MemoryBlock (comment, sizeof (comment)));
                  },
                  [] (const juce::File& w, const juce::File&) { return "Failed to read the metadata of FLAC file: " + w.getFullPathName() + " (its Vorbis comment is damaged)"; } },
    RefusalCase { "LengthAboveWhatAnIntHolds",
                  [] (FlacRefusal& t, const juce::File& w) { t.makeTrack (w); FlacRefusal::claimLength (w, 0x80000000ull + 5); },
                  [] (const juce::File& w, const juce::File&) { return "Track is too long to be processed: " + w.getFullPathName(); } },
    RefusalCase { "LengthBeyond32Bits", // JUCE's reader keeps only the low 32 bits of it
                  [] (FlacRefusal& t, const juce::File& w) { t.makeTrack (w); FlacRefusal::claimLength (w, 0x100000000ull + 1000); },
                  [] (const juce::File& w, const juce::File&) { return "Track is too long to be processed: " + w.getFullPathName(); } },
    RefusalCase { "NotAnAudioFile",
                  [] (FlacRefusal&, const juce::File& w) { ASSERT_TRUE (w.replaceWithText ("no audio in here, only some text")); },
                  [] (const juce::File& w, const juce::File&) { return "Failed to create reader for file: " + w.getFullPathName(); } },
    RefusalCase { "MissingWorkingCopy",
                  [] (FlacRefusal&, const juce::File&) {},
                  [] (const juce::File& w, const juce::File&) { return "Failed to create reader for file: " + w.getFullPathName(); } }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
/** The size of the working copy once the rewriter has levelled it at unity gain (on a copy). */
juce::int64 rewrittenSizeOf (const juce::File& working)
{
    // A separate folder, so the working copy itself is not changed.
    const TempDir elsewhere;
    // The copy keeps the working copy's name.
    const auto copy = elsewhere.file (working.getFileName());
    // The copy must succeed before it is rewritten.
    EXPECT_TRUE (working.copyFileTo (copy));
    // Levels the copy at unity gain.
    sysctl::FlacFileProcessingStrategy().process (copy, 1.0f, nullptr);
    // Used as the size the full rewrite reaches.
    return copy.getSize();
}

struct FullDiskCase
{
    // Gives gtest the case name in its messages.
    friend void PrintTo (const FullDiskCase& c, std::ostream* os) { *os << c.name; }

    // Case name, also used as the test name.
    const char* name;
    juce::int64 sizeOffset;      // the file-size limit relative to the finished new file
    double sizeFraction;         // ... or as a fraction of it, when not 0
    juce::int64 absoluteLimit;   // ... or this many bytes, when not 0
    // How the error message must start.
    const char* messageStart;
};

/** In a child process: rewrites the working copy while no file may grow beyond `limit`
    bytes. Returns 0 when the rewriter failed with the expected error and left the
    working copy as it was and no temporary file; otherwise prints what went wrong. */
int rewriteUnderFileSizeLimit (const juce::File& working, const juce::MemoryBlock& before,
                               juce::int64 limit, const char* messageStart)
{
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // process.
    std::signal (SIGXFSZ, SIG_IGN);
    // The file-size limit for this process.
    rlimit fileSize;
    // Files this process writes may not grow past the limit.
    fileSize.rlim_cur = fileSize.rlim_max = (rlim_t) limit;
    // Only the child process is limited.
    setrlimit (RLIMIT_FSIZE, &fileSize);

    // Stays empty when everything is as expected.
    juce::String problem;
    // Rewrites the working copy under the limit.
    try
    {
        // The FLAC rewriter under test.
        sysctl::FlacFileProcessingStrategy strategy;
        // Unity gain: only the writing is under test.
        strategy.process (working, 1.0f, nullptr);
        // Finishing without an error is a failure.
        problem = "no error";
    }
    catch (const std::runtime_error& e)
    {
        // Any error other than the expected one is a failure.
        if (! juce::String (e.what()).startsWith (messageStart))
            problem = juce::String ("wrong error: ") + e.what();
    }

    // Also counts a changed working copy as a failure.
    if (readBytes (working) != before)
        problem << " working copy changed";
    // Also counts any temporary file left behind as a failure.
    if (! pwtest::temporaryFilesUnder (working.getParentDirectory()).isEmpty())
        problem << " temporary file left";

    // Prints an empty line on success.
    std::fprintf (stderr, "%s\n", problem.toRawUTF8());
    // Exit code 0 on success, 1 otherwise.
    return problem.isEmpty() ? 0 : 1;
}

// Runs the full-disk test once for each FullDiskCase.
class FlacFullDisk : public FlacRewriter,
                     public ::testing::WithParamInterface<FullDiskCase> {};

/** Runs the rewriter in a child process whose files cannot grow beyond a limit, as on
    a full disk: writes fail part-way, also ones that only the end of the file needs. */
TEST_P (FlacFullDisk, FailedWritesAreErrorsAndTheWorkingCopyStays)
{
    // The limit settings of this case.
    const auto& param = GetParam();
    // A three-second 1 kHz sine at -6 dB with tags and covers.
    auto working = makeWorkingCopy (dir.file ("2_Noise.flac"), makeSine (1000.0, -6.0, 3.0, 44100.0, 2));
    // The bytes before the attempt.
    const auto before = readBytes (working);
    // Measured on a copy without a limit.
    const auto finishedSize = rewrittenSizeOf (working);
    // The new file must be large enough for the limits to fall within it.
    ASSERT_GT (finishedSize, 60000);

    // For example, with a new file of 80000 bytes: 40000 for HalfTheAudio, 79997 for
    // AllButTheLastBytes and 10000 for NoRoomForTheMetadata.
    const auto limit = param.absoluteLimit > 0 ? param.absoluteLimit
                     : param.sizeFraction > 0 ? (juce::int64) ((double) finishedSize * param.sizeFraction)
                                              : finishedSize + param.sizeOffset;

    // The limit applies in a child process only.
    EXPECT_EXIT (std::_Exit (rewriteUnderFileSizeLimit (working, before, limit, param.messageStart)),
                 ::testing::ExitedWithCode (0), "");
}

// The first two limits fail while audio is written. The 10000-byte limit fails while metadata is
// saved.
INSTANTIATE_TEST_SUITE_P (Limits, FlacFullDisk, ::testing::Values (
    FullDiskCase { "HalfTheAudio",          0, 0.5, 0,     "Failed to write audio data to: " },
    FullDiskCase { "AllButTheLastBytes",   -3, 0.0, 0,     "Failed to write audio data to: " },
    FullDiskCase { "NoRoomForTheMetadata",  0, 0.0, 10000, "Failed to save metadata for FLAC file: " }),   // the 20 KB cover does not fit
    [] (const auto& info) { return std::string (info.param.name); });

} // namespace
