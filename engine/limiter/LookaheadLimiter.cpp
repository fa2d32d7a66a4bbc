/*
  ==============================================================================

   LookaheadLimiter.cpp

  ==============================================================================
*/

#include "engine/limiter/LookaheadLimiter.h"

#include <algorithm>
#include <cmath>

namespace sysctl
{

void LookaheadLimiter::prepare (const juce::dsp::ProcessSpec& spec, const LookaheadLimiterParams& params)
{
    sampleRate = spec.sampleRate;
    numChannels = (int) spec.numChannels;

    threshold = std::pow (10.0f, params.thresholdDb / 20.0f);
    lookahead = params.lookaheadSamples;
    hold = params.holdSamples;
    slowAttack = params.slowAttackSamples;
    fastRelease = params.fastReleaseSamples;
    slowRelease = params.slowReleaseSamples;
    smoothingStages = params.smoothingStages;
    channelLink = juce::jlimit (0.0f, 1.0f, params.channelLink);

    // The rings are sized for 100 ms. Should the look-ahead and hold ask for more, they get
    // more, so that neither the delay nor the held window can wrap onto itself.
    const auto maxDelay = std::max ({ (int) std::ceil (0.1 * sampleRate),
                                      std::max (0, lookahead) + std::max (0, hold) + 1,
                                      std::max (0, lookahead) + 2 });

    delay.prepare (numChannels, maxDelay);

    envelopes.resize ((size_t) numChannels);
    for (auto& envelope : envelopes)
        envelope.configure (maxDelay);

    channelGains.assign ((size_t) numChannels, 1.0f);

    scratchLength = (int) std::max (spec.maximumBlockSize, (juce::uint32) 64);
    targets.assign ((size_t) numChannels * (size_t) scratchLength, 1.0f);
    lowest.assign ((size_t) scratchLength, 1.0f);

    reset();
}

void LookaheadLimiter::reset()
{
    delay.reset();
    for (auto& envelope : envelopes)
        envelope.reset (1.0f);
}

float LookaheadLimiter::getChannelGain (int channel) const noexcept
{
    if (channel < 0 || channel >= (int) channelGains.size())
        return 1.0f;

    return channelGains[(size_t) channel];
}

void LookaheadLimiter::process (const juce::dsp::AudioBlock<float>& block)
{
    jassert ((int) block.getNumChannels() == numChannels);

    for (auto& envelope : envelopes)
    {
        envelope.setHoldLength (lookahead + hold);
        envelope.configureSmoothing (lookahead, smoothingStages);
        envelope.setCoefficients (fastRelease,
                                  (float) (slowAttack * smoothingStages),
                                  (float) (slowRelease * smoothingStages));
    }

    const auto channels = std::min ((int) block.getNumChannels(), numChannels);
    const auto total = (int) block.getNumSamples();
    const auto mask = delay.getMask();
    const auto ringLength = delay.getStride();
    const auto runLength = lookahead >= 0 ? std::max (1, ringLength - lookahead) : 1;

    // The channels only meet in the link, so the block is handled channel by channel:
    // first every channel's target gains, then the link, then each channel's envelope and
    // delay in one pass.
    for (int start = 0; start < total; start += scratchLength)
    {
        const auto n = std::min (scratchLength, total - start);

        for (int c = 0; c < channels; ++c)
        {
            const auto* x = block.getChannelPointer ((size_t) c) + start;
            auto* t = targets.data() + (size_t) c * (size_t) scratchLength;

            for (int i = 0; i < n; ++i)
                t[i] = threshold / std::max (threshold, std::abs (x[i]));
        }

        if (channels > 1)
        {
            // Channel by channel over the run, so that each loop is a plain vector loop; every
            // sample sees the same operations in the same order as one channel after the other.
            auto* m = lowest.data();
            std::fill (m, m + n, 1.0f);

            for (int c = 0; c < channels; ++c)
            {
                const auto* t = targets.data() + (size_t) c * (size_t) scratchLength;
                for (int i = 0; i < n; ++i)
                    m[i] = std::min (m[i], t[i]);
            }

            for (int c = 0; c < channels; ++c)
            {
                auto* g = targets.data() + (size_t) c * (size_t) scratchLength;
                for (int i = 0; i < n; ++i)
                    g[i] = g[i] + channelLink * (m[i] - g[i]);
            }
        }

        // The envelopes two channels at a time (side by side in one vector), the last one of an
        // odd count on its own.
        for (int c = 0; c < channels; c += 2)
        {
            auto* gains = targets.data() + (size_t) c * (size_t) scratchLength;

            if (c + 1 < channels)
                LimiterChannelEnvelope::processPair (envelopes[(size_t) c], envelopes[(size_t) c + 1],
                                                     gains, gains + scratchLength, n);
            else
                envelopes[(size_t) c].process (gains, gains, n);
        }

        const auto base = delay.getWriteIndex();

        for (int c = 0; c < channels; ++c)
        {
            auto* samples = block.getChannelPointer ((size_t) c) + start;
            const auto* gains = targets.data() + (size_t) c * (size_t) scratchLength;
            auto* ring = delay.getRing (c);

            // Each sample goes into the ring and leaves it lookahead positions later: in runs of
            // at most ringLength - lookahead, all of a run's samples can go in first and the
            // delayed ones come out after, each a plain vector loop over contiguous memory.
            for (int done = 0; done < n;)
            {
                const auto count = std::min (n - done, runLength);
                const auto first = base + (std::uint32_t) done;

                for (int i = 0; i < count;)
                {
                    const auto at = (int) ((first + (std::uint32_t) i) & mask);
                    const auto run = std::min (count - i, ringLength - at);
                    std::copy_n (samples + done + i, run, ring + at);
                    i += run;
                }

                for (int i = 0; i < count;)
                {
                    const auto at = (int) ((first + (std::uint32_t) i - (std::uint32_t) lookahead) & mask);
                    const auto run = std::min (count - i, ringLength - at);
                    auto* out = samples + done + i;
                    const auto* g = gains + done + i;
                    const auto* delayed = ring + at;

                    for (int k = 0; k < run; ++k)
                        out[k] = g[k] * delayed[k];

                    i += run;
                }

                done += count;
            }

            channelGains[(size_t) c] = gains[n - 1];
        }

        delay.advance (n);
    }
}

} // namespace sysctl
