/*
  The limiter's run over a whole track as it was built before tracks were streamed: the
  track copied into a working buffer longer by the latency, limited in views of 256
  samples, the latency dropped when it is copied back. Kept apart from LimiterProcessor as
  the reference that a streamed run must match sample for sample.
*/

#pragma once

#include "engine/limiter/LimiterProcessor.h"

#include <algorithm>

namespace limitertest
{

/** Limits the buffer in place with a new LimiterDsp of `settings`; returns the largest gain
    reduction. Throws ExcessiveGainReductionException (the buffer then unchanged) as the
    processor does.
*/
inline float limitWholeTrack (juce::AudioBuffer<float>& buffer, double sampleRate, const sysctl::LimiterSettings& settings)
{
    using namespace sysctl;
    const auto numChannels = buffer.getNumChannels();
    float largest = 0.0f;

    if (numChannels == 0)
        return largest;

    LimiterDsp dsp (settings);
    dsp.prepare ({ sampleRate, (juce::uint32) LimiterProcessor::blockSize, (juce::uint32) numChannels });

    const auto latency = dsp.getLatencySamples();
    const auto n = buffer.getNumSamples();
    const auto total = latency + n;

    juce::AudioBuffer<float> working (numChannels, total);
    for (int c = 0; c < numChannels; ++c)
    {
        working.copyFrom (c, 0, buffer, c, 0, n);
        working.clear (c, n, latency);
    }

    juce::ScopedNoDenormals noDenormals;

    for (int p = 0; p < total; p += LimiterProcessor::blockSize)
    {
        const auto k = std::min (LimiterProcessor::blockSize, total - p);
        juce::AudioBuffer<float> view (working.getArrayOfWritePointers(), numChannels, p, k);
        dsp.process (view);

        const auto gr = dsp.getGainReductionDb();
        if (gr > LimiterProcessor::maxAllowedGainReductionDb)
            throw ExcessiveGainReductionException (LimiterProcessor::excessiveGainReductionMessage (gr));

        largest = std::max (largest, gr);
    }

    for (int c = 0; c < numChannels; ++c)
        buffer.copyFrom (c, 0, working, c, latency, n);

    return largest;
}

} // namespace limitertest
