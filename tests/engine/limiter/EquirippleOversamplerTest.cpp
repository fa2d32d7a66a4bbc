// The limiter's oversampler against JUCE's: the same samples, bit for bit, up and down.

#include "engine/limiter/EquirippleOversampler.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace sysctl;
using namespace pwtest;

namespace
{

using JuceOversampling = juce::dsp::Oversampling<float>;

// Music-like material made by sox: noise, tones and a pulse, different in each channel, with
// peaks over full scale once driven, at the given rate and channel count.
juce::AudioBuffer<float> makeMaterial (const TempDir& dir, double rate, int channels, double seconds)
{
    const auto file = dir.file ("material-" + juce::String (rate) + "-" + juce::String (channels) + ".wav");
    makeWithSox ({ "-n", "-r", juce::String ((int) rate), "-c", "1", "-b", "24", "-e", "signed-integer",
                   file.getFullPathName(), "synth", juce::String (seconds), "pinknoise",
                   "synth", juce::String (seconds), "sine", "mix", "220",
                   "tremolo", "3", "70", "gain", "-n", "-1" });
    const auto mono = readAudio (file);

    // Each channel a different delay and sign of the same material, so that no two are equal.
    juce::AudioBuffer<float> audio (channels, mono.getNumSamples());
    audio.clear();
    for (int c = 0; c < channels; ++c)
    {
        const auto shift = 37 * c;
        audio.copyFrom (c, shift, mono, 0, 0, mono.getNumSamples() - shift);
        audio.applyGain (c, 0, audio.getNumSamples(), c % 2 == 0 ? 1.0f : -0.9f);
    }
    return audio;
}

bool sameBits (const juce::dsp::AudioBlock<float>& a, const juce::dsp::AudioBlock<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (size_t c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getChannelPointer (c), b.getChannelPointer (c), a.getNumSamples() * sizeof (float)) != 0)
            return false;
    return true;
}

struct Run
{
    int stages;
    std::vector<int> blockSizes;   // used in turn, round and round
    bool avx2;
};

// Runs the audio through both oversamplers in the run's blocks, with a drive and a hard clip
// between up and down, as the limiter does its work there. Fails at the first block whose
// oversampled or down-sampled samples differ in any bit.
void expectIdentical (const juce::AudioBuffer<float>& audio, const Run& run)
{
    const auto channels = (size_t) audio.getNumChannels();
    const auto maxBlock = *std::max_element (run.blockSizes.begin(), run.blockSizes.end());

    JuceOversampling reference (channels, (size_t) run.stages, JuceOversampling::filterHalfBandFIREquiripple, true, true);
    EquirippleOversampler ours (channels, (size_t) run.stages);
    ours.setUsingAvx2 (run.avx2);
    reference.initProcessing ((size_t) maxBlock);
    ours.initProcessing ((size_t) maxBlock);

    ASSERT_EQ (ours.getOversamplingFactor(), reference.getOversamplingFactor());
    ASSERT_EQ (ours.getLatencyInSamples(), reference.getLatencyInSamples());

    juce::AudioBuffer<float> a ((int) channels, maxBlock), b ((int) channels, maxBlock);
    size_t turn = 0;

    for (int start = 0; start < audio.getNumSamples(); ++turn)
    {
        const auto n = std::min (run.blockSizes[turn % run.blockSizes.size()], audio.getNumSamples() - start);
        for (int c = 0; c < (int) channels; ++c)
        {
            a.copyFrom (c, 0, audio, c, start, n);
            b.copyFrom (c, 0, audio, c, start, n);
        }

        auto blockA = juce::dsp::AudioBlock<float> (a).getSubBlock (0, (size_t) n);
        auto blockB = juce::dsp::AudioBlock<float> (b).getSubBlock (0, (size_t) n);

        auto upA = reference.processSamplesUp (blockA);
        auto upB = ours.processSamplesUp (blockB);
        ASSERT_TRUE (sameBits (upA, upB)) << "up-sampled block at " << start << ", length " << n;

        // Driven and clipped at the top only, so that no symmetry hides a fault.
        for (auto* up : { &upA, &upB })
            for (size_t c = 0; c < up->getNumChannels(); ++c)
                for (auto* x = up->getChannelPointer (c), *end = x + up->getNumSamples(); x != end; ++x)
                    *x = std::min (*x * 1.6f, 1.0f);

        reference.processSamplesDown (blockA);
        ours.processSamplesDown (blockB);
        ASSERT_TRUE (sameBits (blockA, blockB)) << "down-sampled block at " << start << ", length " << n;

        start += n;
    }
}

std::vector<bool> kernelChoices()
{
    if (EquirippleOversampler::hasAvx2())
        return { false, true };
    return { false };
}

} // namespace

//==============================================================================
TEST (EquirippleOversampler, SameSamplesAsJuceAtEveryRateLayoutAndBlockSize)
{
    if (! haveTool ("sox"))
        GTEST_SKIP() << "sox is needed";

    const TempDir dir;
    const std::vector<int> oddBlocks { 1, 3, 17, 255, 256, 511, 64, 5, 1000, 4, 31 };
    struct Case { double rate; int channels; int stages; };

    for (const auto& c : { Case { 44100.0, 2, 2 }, Case { 48000.0, 1, 2 }, Case { 96000.0, 6, 2 },
                           Case { 44100.0, 2, 1 }, Case { 22050.0, 3, 3 }, Case { 192000.0, 2, 2 } })
    {
        const auto audio = makeMaterial (dir, c.rate, c.channels, 4.0);
        for (const auto avx2 : kernelChoices())
        {
            SCOPED_TRACE (juce::String (c.rate) + " Hz, " + juce::String (c.channels) + " channels, "
                          + juce::String (c.stages) + " stages, " + (avx2 ? "AVX2" : "SSE2"));
            expectIdentical (audio, { c.stages, oddBlocks, avx2 });
        }
    }
}

TEST (EquirippleOversampler, SameSamplesAsJuceOverALongRunInTheLimitersBlocks)
{
    if (! haveTool ("sox"))
        GTEST_SKIP() << "sox is needed";

    const TempDir dir;
    const auto audio = makeMaterial (dir, 44100.0, 2, 90.0);

    for (const auto avx2 : kernelChoices())
    {
        SCOPED_TRACE (avx2 ? "AVX2" : "SSE2");
        expectIdentical (audio, { 2, { 4096 }, avx2 });
    }
}

TEST (EquirippleOversampler, SilenceStaysSilentAndResetForgetsTheHistory)
{
    EquirippleOversampler ours (2, 2);
    ours.initProcessing (64);

    juce::AudioBuffer<float> loud (2, 64), silent (2, 64);
    silent.clear();
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            loud.setSample (c, i, (i % 7) * 0.1f - 0.3f);

    juce::dsp::AudioBlock<float> loudBlock (loud);
    ours.processSamplesUp (loudBlock);
    ours.processSamplesDown (loudBlock);
    ours.reset();

    juce::dsp::AudioBlock<float> block (silent);
    const auto up = ours.processSamplesUp (block);
    EXPECT_EQ (up.getNumSamples(), 256u);
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < up.getNumSamples(); ++i)
            ASSERT_EQ (up.getSample ((int) c, (int) i), 0.0f);

    ours.processSamplesDown (block);
    EXPECT_EQ (silent.getMagnitude (0, 64), 0.0f);
}
