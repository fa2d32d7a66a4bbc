#include "engine/analysis/AudioAnalyzer.h"
#include "engine/batch/ProcessorFactory.h"

#include "tests/support/FormatFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace sysctl;
using namespace pwtest;

namespace
{

/** 8 s of stereo: two tones, the right channel a little quieter, peak at `peakDb`. */
juce::AudioBuffer<float> programme (double peakDb)
{
    const double rate = 44100.0;
    auto low = makeSine (220.0, peakDb - 3.0, 8.0, rate, 2);
    const auto high = makeSine (3150.0, peakDb - 9.0, 8.0, rate, 2);

    for (int ch = 0; ch < 2; ++ch)
        low.addFrom (ch, 0, high, ch, 0, low.getNumSamples());

    low.applyGain (1, 0, low.getNumSamples(), 0.7f);
    return low;
}

void writeFixture (const juce::File& file, const juce::AudioBuffer<float>& buffer, int bits)
{
    if (file.hasFileExtension ("wav"))
    {
        writeWav (file, buffer, 44100.0, bits);
        return;
    }

    file.deleteFile();
    juce::AiffAudioFormat format;
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.get(), 44100.0, (unsigned int) buffer.getNumChannels(), bits, {}, 0));
    ASSERT_NE (writer, nullptr);
    stream.release();
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()));
}

} // namespace

// Levelled with plain gain, a track re-measures louder or quieter by exactly that gain.
TEST (Levelling, PlainGainMovesTheLoudnessByTheGain)
{
    struct Case { const char* name; int bits; float gainDb; };
    const Case cases[] = {
        { "a.wav", 16, 4.0f }, { "a.wav", 24, 4.0f }, { "a.wav", 24, -6.0f }, { "a.wav", 32, -6.0f },
        { "a.aiff", 16, 4.0f }, { "a.aiff", 24, 4.0f }, { "a.aif", 24, -6.0f }, { "a.aif", 16, -6.0f },
    };

    TempDir dir;
    LogCapture log;
    AudioAnalyzer analyzer;
    const auto source = programme (-12.0);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.name) + " " + std::to_string (c.bits) + " bit, " + std::to_string (c.gainDb) + " dB");
        const auto file = dir.file (c.name);
        writeFixture (file, source, c.bits);
        const auto before = analyzer.analyse (file);

        const auto result = ProcessorFactory().create (file.getFileExtension().toStdString())
                                ->process (file, file, juce::Decibels::decibelsToGain (c.gainDb, -100.0f), false);
        const auto after = analyzer.analyse (file);

        EXPECT_EQ (result.limiterGainReductionDb, 0.0f);
        EXPECT_NEAR (after.loudnessLufs - before.loudnessLufs, c.gainDb, 0.01);
        EXPECT_NEAR (after.peakDb - before.peakDb, c.gainDb, 0.01);
    }
}

// Through the limiter the track gets louder but its sample peak stays at or below the ceiling;
// a gain that needs more than 6 dB of reduction is refused and leaves the file as it was.
TEST (Levelling, LimiterKeepsThePeakBelowTheCeiling)
{
    TempDir dir;
    LogCapture log;
    AudioAnalyzer analyzer;
    const auto source = programme (-1.0);
    const float ceilingGain = juce::Decibels::decibelsToGain (-0.2f);

    for (const auto* name : { "loud.wav", "loud.aiff" })
    {
        SCOPED_TRACE (name);
        const auto file = dir.file (name);
        writeFixture (file, source, 24);
        const auto before = analyzer.analyse (file);

        const auto result = ProcessorFactory().create (file.getFileExtension().toStdString())
                                ->process (file, file, juce::Decibels::decibelsToGain (4.0f), true);
        const auto after = analyzer.analyse (file);
        const auto samples = readAudio (file);

        EXPECT_EQ (result.limiterCeilingDb, -0.2f);
        EXPECT_GT (result.limiterGainReductionDb, 2.0f);
        EXPECT_LE (result.limiterGainReductionDb, 6.0f);
        for (int ch = 0; ch < samples.getNumChannels(); ++ch)
            EXPECT_LE (samples.getMagnitude (ch, 0, samples.getNumSamples()), ceilingGain);
        // a steady tone is all peaks, so most of the gain goes into reduction
        EXPECT_GT (after.loudnessLufs - before.loudnessLufs, 0.1f);
        EXPECT_LT (after.loudnessLufs - before.loudnessLufs, 4.0f);

        // +12 dB on a track that already peaks near full scale
        writeFixture (file, source, 24);
        const auto original = fileBytes (file);
        EXPECT_THROW (ProcessorFactory().create (file.getFileExtension().toStdString())
                          ->process (file, file, juce::Decibels::decibelsToGain (12.0f), true),
                      ExcessiveGainReductionException);
        EXPECT_TRUE (fileBytes (file) == original);
    }
}
