/*
  ==============================================================================

   StreamedMp3LimiterTest.cpp
   The MP3 limiter path streams through its temporary files; on short tracks made
   by lame and ffmpeg (CBR and VBR, mono and stereo, 22.05 to 48 kHz, with tags,
   with and without a Xing header, shifted either way, encoded again lower), the
   file it writes must be byte for byte the one that the whole-track path wrote
   (WholeTrackMp3Rewrite.h), and a track it refuses must be left as it was.

  ==============================================================================
*/

#include "engine/limiter/LimiterProcessor.h"
#include "engine/mp3/Mp3FileProcessingStrategy.h"
#include "tests/engine/mp3/FakeLame.h"
#include "tests/support/Mp3TestFixtures.h"
#include "tests/engine/mp3/WholeTrackMp3Rewrite.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

using namespace sysctl;
using pwtest::TempDir;
namespace fx = pwtest::mp3;

namespace
{

const juce::File realLame ("/usr/bin/lame");

/** The limiter settings the file processor builds for an MP3 track at `gainDb`. */
LimiterSettings mp3Settings (float gainDb)
{
    LimiterSettings settings;
    settings.ceilingDb = -1.0f;
    settings.driveDb = gainDb - settings.ceilingDb;
    return settings;
}

/** A 2.5 kHz square wave, which lame's low bitrates decode well above the limiter's ceiling. */
juce::AudioBuffer<float> square (double rate, double seconds)
{
    juce::AudioBuffer<float> buffer (1, (int) (rate * seconds));
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample (0, i, (int) (i * 2500 * 2 / rate) % 2 == 0 ? 0.4f : -0.4f);
    return buffer;
}

/** Replaces the encoder string of a lame file's LAME tag, so that the source reads as another encoder's. */
void renameEncoder (const juce::File& file, const char* name)
{
    auto bytes = pwtest::readBytes (file);
    auto* b = static_cast<char*> (bytes.getData());
    const auto* at = std::search (b, b + juce::jmin ((int) bytes.getSize(), 4096), "LAME3", "LAME3" + 5);
    ASSERT_NE (at, b + juce::jmin ((int) bytes.getSize(), 4096)) << "no LAME tag";
    std::memcpy (b + (at - b), name, 4);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

struct Mp3Case
{
    friend void PrintTo (const Mp3Case& c, std::ostream* os) { *os << c.name; }

    const char* name;
    std::function<juce::File (const TempDir&)> make;   // the source's audio
    bool tags;                                         // an ID3v2 tag in front, an ID3v1 tag behind
    float gainDb;
    const char* expectedLog;                           // a line the streamed run must write, or nullptr
};

class StreamedMp3Limiter : public ::testing::TestWithParam<Mp3Case>
{
protected:
    void SetUp() override
    {
        if (! realLame.existsAsFile() || ! pwtest::haveTool ("ffmpeg"))
            GTEST_SKIP() << "lame or ffmpeg is missing";
    }

    /** The working copy in a folder of its own, made from the case's source. */
    juce::File makeWorkingCopy (const Mp3Case& c)
    {
        const auto audio = c.make (dir);
        const auto working = work.getChildFile ("3_Song.mp3");
        work.createDirectory();

        if (c.tags)
            fx::concatenate (working, { fx::makeId3v2Tag (3000), pwtest::readBytes (audio), fx::makeId3v1Tag ("Levelled") });
        else
            EXPECT_TRUE (audio.copyFileTo (working));

        return working;
    }

    juce::StringArray othersBeside (const juce::File& working) const
    {
        juce::StringArray names;
        for (const auto& f : work.findChildFiles (juce::File::findFilesAndDirectories, false))
            if (f != working)
                names.add (f.getFileName());
        return names;
    }

    TempDir dir;
    juce::File work = dir.file ("work");
};

TEST_P (StreamedMp3Limiter, WritesExactlyWhatTheWholeTrackPathWrote)
{
    const auto& c = GetParam();
    const auto working = makeWorkingCopy (c);
    const auto scratch = dir.file ("reference");
    scratch.createDirectory();

    const auto expected = mp3reference::rewriteWholeTrack (working, mp3Settings (c.gainDb), scratch);
    ASSERT_GT (expected.bytes.getSize(), 0u);

    pwtest::LogCapture log;
    Mp3FileProcessingStrategy strategy (realLame, 60000);
    const auto reduction = strategy.process (working, juce::Decibels::decibelsToGain (c.gainDb),
                                             std::make_unique<LimiterProcessor> (std::make_unique<LimiterDsp> (mp3Settings (c.gainDb))));

    EXPECT_GT (reduction, 0.5f);   // the limiter had work to do
    EXPECT_EQ (reduction, expected.gainReductionDb);
    EXPECT_TRUE (pwtest::readBytes (working) == expected.bytes) << "the streamed file differs from the whole-track one";
    EXPECT_EQ (log.countStartingWith ("Encoded MP3 peaks at +"), expected.encodes - 1);
    if (c.expectedLog != nullptr)
    {
        EXPECT_TRUE (log.contains (c.expectedLog)) << c.expectedLog;
    }
    EXPECT_TRUE (othersBeside (working).isEmpty()) << othersBeside (working).joinIntoString (", ");
}

// 20 dB would need far more than 6 dB of reduction: refused part-way, the working copy as it
// was, nothing left beside it, and the same log lines about the track's length as before.
TEST_P (StreamedMp3Limiter, RefusalLeavesTheWorkingCopyAsItWas)
{
    const auto& c = GetParam();
    const auto working = makeWorkingCopy (c);
    const auto before = pwtest::readBytes (working);

    pwtest::LogCapture log;
    Mp3FileProcessingStrategy strategy (realLame, 60000);
    EXPECT_THROW (strategy.process (working, juce::Decibels::decibelsToGain (20.0f),
                                    std::make_unique<LimiterProcessor> (std::make_unique<LimiterDsp> (mp3Settings (20.0f)))),
                  ExcessiveGainReductionException);

    EXPECT_TRUE (pwtest::readBytes (working) == before);
    EXPECT_TRUE (othersBeside (working).isEmpty()) << othersBeside (working).joinIntoString (", ");
    EXPECT_EQ (log.countStartingWith ("Buffer size before limiter: "), 1);
    EXPECT_EQ (log.countStartingWith ("Buffer size after limiter: "), 0);
}

juce::File lame (const TempDir& dir, const char* name, double rate, int channels, const juce::StringArray& args)
{
    return fx::encodeWithLame (dir, name, fx::makeProgramme (3.0, rate, channels, 0.25f), rate, args);
}

INSTANTIATE_TEST_SUITE_P (Sources, StreamedMp3Limiter, ::testing::Values (
    Mp3Case { "Cbr192StereoWithTags", [] (const TempDir& d) { return lame (d, "a.mp3", 44100.0, 2, { "-b", "192" }); }, true, 6.0f,
              "  LAME Version: 'LAME3.100'" },
    Mp3Case { "Vbr2Stereo", [] (const TempDir& d) { return lame (d, "a.mp3", 44100.0, 2, { "-V", "2" }); }, false, 5.0f, nullptr },
    Mp3Case { "Vbr6Stereo48kWithTags", [] (const TempDir& d) { return lame (d, "a.mp3", 48000.0, 2, { "-V", "6", "--resample", "48" }); },
              true, 6.0f, nullptr },
    Mp3Case { "Cbr32Mono22kWithoutRoomForATag", [] (const TempDir& d) {
                  return lame (d, "a.mp3", 22050.0, 1, { "-m", "m", "-b", "32", "--resample", "22.05" }); }, false, 6.0f,
              "No Xing header for 3_Song.mp3" },
    Mp3Case { "Cbr96Stereo44kThatLameWouldResample", [] (const TempDir& d) { return lame (d, "a.mp3", 44100.0, 2, { "-b", "96", "--resample", "44.1" }); },
              true, 6.0f, "Encoder lowered the sample rate" },
    Mp3Case { "Cbr128WithoutXingShiftedLater", [] (const TempDir& d) { return lame (d, "a.mp3", 44100.0, 2, { "-t", "-b", "128" }); },
              true, 6.0f, "Applying negative compensation: shifting 529 samples later" },
    Mp3Case { "OtherEncoderShiftedEarlier", [] (const TempDir& d) {
                  auto f = lame (d, "a.mp3", 44100.0, 2, { "-b", "160" });
                  renameEncoder (f, "GOGO");
                  return f; }, false, 6.0f, "Delay compensation: 576 samples" },
    Mp3Case { "FfmpegStereo48k", [] (const TempDir& d) {
                  return fx::encodeWithFfmpeg (d, "a.mp3", fx::makeProgramme (3.0, 48000.0, 2, 0.25f), 48000.0, "160k"); },
              false, 6.0f, "  FFmpeg Version: '" },
    Mp3Case { "SquareAt32kbitEncodedAgainLower", [] (const TempDir& d) {
                  return fx::encodeWithLame (d, "a.mp3", square (22050.0, 2.0), 22050.0, { "-m", "m", "-b", "32", "--resample", "22.05" }); },
              false, 6.0f, "Encoded MP3 peaks at +" }),
    [] (const auto& info) { return std::string (info.param.name); });

} // namespace
