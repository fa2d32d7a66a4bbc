/*
 * Tests a file of raw float frames: channels are appended in pieces together with runs of silence,
 * `finish` closes the writing, and `open` gives a source that reads the frames back at a given
 * rate, optionally multiplied by a list of gains. The checks ask for bit-identical output whatever
 * block size is used for reading, and for an exception when the file on disk holds fewer frames
 * than were written.
 */
#include "engine/decoding/FloatSampleFile.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace sysctl;

namespace
{
    /** Every frame of a source, read in blocks of `block` frames. */
    juce::AudioBuffer<float> readAll (AudioBlockSource& source, int block)
    {
        // The extra `block` frames of room mean the last read can write a full block past the
        // expected end without overrunning; setSize below then cuts the buffer back to what was
        // really read.
        juce::AudioBuffer<float> all (source.getNumChannels(), (int) source.getLengthHint() + block);
        int filled = 0;
        for (;;)
        {
            std::vector<float*> destination;
            for (int ch = 0; ch < all.getNumChannels(); ++ch)
                destination.push_back (all.getWritePointer (ch, filled));
            const auto n = source.read (destination.data(), block);
            if (n == 0)
                break;
            filled += n;
        }
        all.setSize (all.getNumChannels(), filled, true);
        return all;
    }

}

// The limited track of the MP3 path comes back bit for bit, however it was appended and read,
// and scaled by the gains of the encodes before as a buffer scaled by each in turn would be.
TEST (FloatSampleFile, GivesBackEveryBitAndAppliesTheGainsInTurn)
{
    pwtest::TempDir dir;
    juce::Random random (7);
    juce::AudioBuffer<float> samples (2, 70000);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < samples.getNumSamples(); ++i)
            samples.setSample (ch, i, (random.nextFloat() * 2.0f - 1.0f) * 1.3f);
    // A denormal and a negative zero only survive if the samples are stored bit for bit, since
    // sameBits tells -0 from 0.
    samples.setSample (0, 5, std::numeric_limits<float>::denorm_min());
    samples.setSample (1, 6, -0.0f);

    FloatSampleFile file (dir.file ("limited"), 2);
    ASSERT_TRUE (file.appendSilence (300));
    int done = 0;
    // The pieces add up to 1 + 255 + 40000 + 29744 = 70000 frames, so odd-sized appends are tested
    // alongside large ones.
    for (int piece : { 1, 255, 40000, 29744 })
    {
        const float* channels[] = { samples.getReadPointer (0, done), samples.getReadPointer (1, done) };
        ASSERT_TRUE (file.append (channels, piece));
        done += piece;
    }
    ASSERT_TRUE (file.appendSilence (17));
    ASSERT_TRUE (file.finish());
    EXPECT_EQ (file.getNumFrames(), 300 + 70000 + 17);

    juce::AudioBuffer<float> expected (2, 300 + 70000 + 17);
    expected.clear();
    for (int ch = 0; ch < 2; ++ch)
        expected.copyFrom (ch, 300, samples, ch, 0, 70000);

    // Reads in single frames, in typical blocks, and in one block of 100000 that is larger than
    // the 70317 frames in the file.
    for (int block : { 1, 4096, 100000 })
    {
        const auto source = file.open (44100.0);
        EXPECT_EQ (source->getLengthHint(), file.getNumFrames());
        EXPECT_EQ (source->getSampleRate(), 44100.0);
        EXPECT_TRUE (pwtest::sameBits (readAll (*source, block), expected)) << block;
    }

    const std::vector<float> gains { 0.8912509f, 0.9660509f };
    auto scaled = expected;
    // The expected buffer gets each gain as its own multiplication, because one pre-multiplied
    // gain could round differently in the last bit.
    for (const auto gain : gains)
        scaled.applyGain (gain);
    const auto source = file.open (44100.0, gains);
    EXPECT_TRUE (pwtest::sameBits (readAll (*source, 5000), scaled));
}

TEST (FloatSampleFile, AFileCutShortFailsToRead)
{
    pwtest::TempDir dir;
    juce::AudioBuffer<float> samples (1, 1000);
    samples.clear();
    FloatSampleFile file (dir.file ("limited"), 1);
    const float* channels[] = { samples.getReadPointer (0) };
    ASSERT_TRUE (file.append (channels, 1000));
    ASSERT_TRUE (file.finish());
    // The file is overwritten with 400 floats while 1000 were recorded as written, so the source
    // has to throw rather than return fewer frames.
    ASSERT_TRUE (dir.file ("limited").replaceWithData (samples.getReadPointer (0), 400 * sizeof (float)));

    const auto source = file.open (48000.0);
    juce::AudioBuffer<float> block (1, 1000);
    EXPECT_THROW (source->read (block.getArrayOfWritePointers(), 1000), std::runtime_error);
}
