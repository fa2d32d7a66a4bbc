/*
  ==============================================================================

   LimiterDsp.cpp

  ==============================================================================
*/

#include "engine/limiter/LimiterDsp.h"

#include "engine/AppConstants.h"

#include <algorithm>
#include <cmath>

namespace sysctl
{

namespace
{
    // A sample count at rate R for a time in milliseconds, rounded up.
    int samplesFor (float milliseconds, double rate)
    {
        // Example: 5 ms at 48000 Hz gives 240 samples; 0.1 ms at 44100 Hz gives 4.41, rounded up
        // to 5.
        return (int) std::ceil ((double) milliseconds * 0.001 * rate);
    }

    // Ramp time for both the drive gain and the output gain.
    constexpr double gainRampSeconds = 0.05;
}

// Copies every setting into the object's own members, so later changes to the settings object do
// not reach this limiter.
LimiterDsp::LimiterDsp (const LimiterSettings& s)
    : oversamplingFilter (s.oversamplingFilter),
      oversamplingFactor (s.oversamplingFactor),
      smoothingStages (s.smoothingStages),
      slowAttackMs (s.slowAttackMs),
      fastReleaseMs (s.fastReleaseMs),
      slowReleaseMs (s.slowReleaseMs),
      holdMs (s.holdMs),
      lookaheadMs (s.lookaheadMs),
      thresholdDb (s.thresholdDb),
      safetyClipEnabled (s.safetyClipEnabled),
      driveDb (s.driveDb),
      ceilingDb (s.ceilingDb),
      channelLink (s.channelLink)
{
}

// Every meter starts at gain 1, so getGainReductionDb reports 0 dB until the first block has been
// processed.
void LimiterDsp::ChannelGainMeters::prepare (int numChannels)
{
    count = numChannels;
    values = std::vector<juce::Atomic<float>> ((size_t) numChannels);
    for (auto& value : values)
        value.set (1.0f);
}

int LimiterDsp::lookaheadSamples (double baseSampleRate) const noexcept
{
    // Truncated at the base rate. Example: 5 ms at 44100 Hz gives 220.5, so 220; a result of 0 or
    // below falls back to 64 samples.
    auto n = (int) (lookaheadMs * (float) baseSampleRate / 1000.0f);
    if (n <= 0)
        n = 64;
    return n;
}

LookaheadLimiterParams LimiterDsp::gainComputerParams (double baseSampleRate) const noexcept
{
    const auto factor = std::max (1, oversamplingFactor);
    // All times are converted at the oversampled rate R. Example: 48000 Hz with factor 4 gives R =
    // 192000, and the hold is capped at 19200 samples (0.1 s).
    const auto R = baseSampleRate * (double) factor;
    const auto maxHold = (int) std::ceil (0.1 * R);

    LookaheadLimiterParams params;
    params.slowAttackSamples = samplesFor (slowAttackMs, R);
    params.fastReleaseSamples = samplesFor (fastReleaseMs, R);
    params.slowReleaseSamples = samplesFor (slowReleaseMs, R);
    params.holdSamples = std::min (samplesFor (holdMs, R), maxHold);
    // The look-ahead is a whole number of base-rate samples times the factor, so getLatencySamples
    // can divide it back exactly.
    params.lookaheadSamples = lookaheadSamples (baseSampleRate) * factor;
    params.thresholdDb = thresholdDb;
    params.smoothingStages = smoothingStages;
    params.channelLink = channelLink;
    return params;
}

void LimiterDsp::prepare (const juce::dsp::ProcessSpec& newSpec)
{
    spec = newSpec;

    // Both gain stages jump to their gain here instead of ramping up from silence with the
    // first block; the ramp only smooths later changes of the gain.
    driveGain.setGainLinear (std::pow (10.0f, driveDb / 20.0f));
    driveGain.prepare (spec);
    driveGain.setRampDurationSeconds (gainRampSeconds);
    driveGain.reset();

    safetyClipper.threshold = std::pow (10.0f, thresholdDb / 20.0f);

    const auto factor = std::max (1, oversamplingFactor);
    // The gain computer runs at the oversampled rate, so both the rate and the largest block grow
    // by the factor.
    const juce::dsp::ProcessSpec oversampledSpec { spec.sampleRate * (double) factor,
                                                   spec.maximumBlockSize * (juce::uint32) factor,
                                                   spec.numChannels };
    const auto params = gainComputerParams (spec.sampleRate);
    // Kept in oversampled samples; getLatencySamples converts it back to base-rate samples.
    lookahead = params.lookaheadSamples;
    gainComputer.prepare (oversampledSpec, params);

    createOversampler();

    outputGain.setGainLinear (std::pow (10.0f, ceilingDb / 20.0f));
    outputGain.prepare (spec);
    outputGain.setRampDurationSeconds (gainRampSeconds);
    outputGain.reset();

    gainMeters.prepare ((int) spec.numChannels);
}

void LimiterDsp::createOversampler()
{
    // Both oversamplers are dropped first, so at most one exists afterwards and none at all when
    // the factor is 1 or below.
    firOversampler.reset();
    iirOversampler.reset();

    if (oversamplingFactor <= 1)
        return;

    // One half-band stage per doubling: a factor of 4 gives 2 stages.
    const auto stages = (size_t) juce::roundToInt (std::log2 ((double) oversamplingFactor));

    if (oversamplingFilter == polyphaseIir)
    {
        iirOversampler = std::make_unique<juce::dsp::Oversampling<float>> ((size_t) spec.numChannels, stages,
                                                                           juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
                                                                           true, true);
        iirOversampler->initProcessing ((size_t) spec.maximumBlockSize);
    }
    else
    {
        firOversampler = std::make_unique<EquirippleOversampler> ((size_t) spec.numChannels, stages, true);
        firOversampler->initProcessing ((size_t) spec.maximumBlockSize);
    }
}

void LimiterDsp::processOversampled (juce::dsp::AudioBlock<float>& block)
{
    // Set again for every block, so a change of driveDb takes effect and the ramp smooths it.
    driveGain.setGainLinear (std::pow (10.0f, driveDb / 20.0f));
    driveGain.process (juce::dsp::ProcessContextReplacing<float> (block));
    gainComputer.process (block);
}

void LimiterDsp::process (juce::AudioBuffer<float>& buffer)
{
    juce::dsp::AudioBlock<float> block (buffer);

    // Upsample, drive and gain-compute, then downsample back into the same block, so the clipper
    // and output gain below work at the base rate.
    if (oversamplingFactor > 1 && firOversampler != nullptr)
    {
        auto oversampled = firOversampler->processSamplesUp (block);
        processOversampled (oversampled);
        firOversampler->processSamplesDown (block);
    }
    else if (oversamplingFactor > 1 && iirOversampler != nullptr)
    {
        auto oversampled = iirOversampler->processSamplesUp (block);
        processOversampled (oversampled);
        iirOversampler->processSamplesDown (block);
    }
    else
    {
        processOversampled (block);
    }

    const auto numChannels = (int) block.getNumChannels();
    const auto numSamples = (int) block.getNumSamples();

    // Clips at the base rate after downsampling, which can overshoot what the gain computer
    // allowed. copysign keeps the sign, so for example -0.95 becomes -threshold.
    if (safetyClipEnabled)
    {
        const auto threshold = safetyClipper.threshold;
        for (int c = 0; c < numChannels; ++c)
        {
            auto* samples = block.getChannelPointer ((size_t) c);
            for (int i = 0; i < numSamples; ++i)
                if (std::abs (samples[i]) > threshold)
                    samples[i] = std::copysign (threshold, samples[i]); // exactly +-threshold
        }
    }

    // Only channels that prepare sized a meter for are recorded; any extra channels are skipped.
    for (int c = 0; c < numChannels; ++c)
        if (c < gainMeters.count)
            gainMeters.values[(size_t) c].set (gainComputer.getChannelGain (c));

    // The ceiling gain is applied last, after clipping, so output peaks are bounded by threshold
    // times ceiling gain.
    outputGain.setGainLinear (std::pow (10.0f, ceilingDb / 20.0f));
    outputGain.process (juce::dsp::ProcessContextReplacing<float> (block));
}

int LimiterDsp::getLatencySamples() const noexcept
{
    const auto oversamplerLatency = firOversampler != nullptr ? (int) firOversampler->getLatencyInSamples()
                                  : iirOversampler != nullptr ? (int) iirOversampler->getLatencyInSamples()
                                  : 0;
    // Example: a look-ahead of 960 oversampled samples with factor 4 adds 240 base-rate samples to
    // the oversampler's own latency.
    return oversamplerLatency + lookahead / std::max (1, oversamplingFactor);
}

float LimiterDsp::getGainReductionDb() const noexcept
{
    // Starting at 1 means that with no channels, or no gain below 1, the reading is 0 dB.
    auto lowest = 1.0f;
    for (int c = 0; c < gainMeters.count; ++c)
        lowest = std::min (lowest, gainMeters.values[(size_t) c].get());

    return gainReductionDbFor (lowest);
}

float LimiterDsp::gainReductionDbFor (float lowestGain) noexcept
{
    // A gain of 0.999 or above (under about 0.009 dB of reduction) reads as 0. Otherwise the
    // reduction is positive: a gain of 0.5 gives about 6.02 dB, with the floor applying to gains
    // near zero.
    if (lowestGain >= 0.999f)
        return 0.0f;

    return -juce::Decibels::gainToDecibels (lowestGain, AppConstants::decibelFloor);
}

} // namespace sysctl
