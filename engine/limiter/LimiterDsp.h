/*
  ==============================================================================

   LimiterDsp.h
   The limiter's signal chain: oversampling, drive, look-ahead gain computer,
   down-sampling, safety clip and output ceiling.

  ==============================================================================
*/

#pragma once

#include "engine/limiter/EquirippleOversampler.h"
#include "engine/limiter/LimiterSettings.h"
#include "engine/limiter/LookaheadLimiter.h"

#include <juce_dsp/juce_dsp.h>

#include <memory>
#include <vector>

namespace sysctl
{

/**
    The limiter as one processing object.

    Each block is up-sampled (fourfold by default), multiplied by the drive gain, limited by
    a LookaheadLimiter at the oversampled rate, down-sampled, hard-clipped at the threshold
    and multiplied by the ceiling gain. With thresholdDb 0 a sample that is left alone comes
    out with the gain driveDb + ceilingDb, delayed by getLatencySamples(), and no output sample
    exceeds ceilingDb.

    Both gain stages start at their set gain: the first output sample already has the full
    gain. The parameters are fixed for the life of the object; prepare() must be called before
    the first block and resets all signal state.

    @see LimiterProcessor
*/
class LimiterDsp
{
public:
    /** Copies the parameters. */
    explicit LimiterDsp (const LimiterSettings& settings);

    /** Sizes everything for the given rate, block size and channel count and resets the state. */
    void prepare (const juce::dsp::ProcessSpec& spec);

    /** Limits all channels of the buffer in place. The buffer must have the prepared channel
        count and at most the prepared maximum block size; it may refer to part of a larger one.
    */
    void process (juce::AudioBuffer<float>& buffer);

    /** Delay, in samples of the base rate, between an input sample and its output sample. */
    int getLatencySamples() const noexcept;

    /** Gain reduction at the end of the last processed block, in dB, as a positive number
        (0 when the lowest channel gain is 0.999 or more, at most 100).
    */
    float getGainReductionDb() const noexcept;

    /** The look-ahead in base-rate samples for the given rate (64 when the setting gives none). */
    int lookaheadSamples (double baseSampleRate) const noexcept;

    /** The sample counts and levels that prepare() hands the gain computer for a base rate. */
    LookaheadLimiterParams gainComputerParams (double baseSampleRate) const noexcept;

    /** Gain reduction in dB for the lowest channel gain: 0 from 0.999 up, at most 100. */
    static float gainReductionDbFor (float lowestGain) noexcept;

private:
    struct SafetyClipper
    {
        float threshold = 1.0f;
    };

    struct ChannelGainMeters
    {
        std::vector<juce::Atomic<float>> values;
        int count = 0;

        void prepare (int numChannels);
    };

    void createOversampler();
    void processOversampled (juce::dsp::AudioBlock<float>& block);

    // One of the two: the equiripple FIR stages are our own (the same samples as JUCE's,
    // computed faster); the polyphase IIR ones are JUCE's.
    std::unique_ptr<EquirippleOversampler> firOversampler;
    std::unique_ptr<juce::dsp::Oversampling<float>> iirOversampler;
    juce::dsp::Gain<float> driveGain;
    LookaheadLimiter gainComputer;
    SafetyClipper safetyClipper;
    juce::dsp::Gain<float> outputGain;
    ChannelGainMeters gainMeters;
    juce::dsp::ProcessSpec spec { 0.0, 0, 0 };

    int   oversamplingFilter;
    int   oversamplingFactor;
    int   smoothingStages;
    float slowAttackMs, fastReleaseMs, slowReleaseMs, holdMs, lookaheadMs, thresholdDb;
    bool  safetyClipEnabled;
    float driveDb, ceilingDb, channelLink;

    int lookahead = 0; // at the oversampled rate

    JUCE_DECLARE_NON_COPYABLE (LimiterDsp)
};

} // namespace sysctl
