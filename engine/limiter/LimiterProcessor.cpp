/*
  ==============================================================================

   LimiterProcessor.cpp

  ==============================================================================
*/

#include "engine/limiter/LimiterProcessor.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace sysctl
{

LimiterProcessor::LimiterProcessor (std::unique_ptr<LimiterDsp> limiterDsp)
    : dsp (std::move (limiterDsp))
{
}

std::string LimiterProcessor::excessiveGainReductionMessage (float gainReductionDb)
{
    return "Excessive gain reduction detected: " + std::to_string (gainReductionDb) + " dB";
}

void LimiterProcessor::process (juce::AudioBuffer<float>& buffer, double sampleRate)
{
    if (dsp == nullptr)
        throw std::invalid_argument ("Limiter: no limiter to process with");

    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
        throw std::invalid_argument ("Limiter: invalid sample rate " + std::to_string (sampleRate));

    maxGainReductionDb = 0.0f;

    const auto numChannels = buffer.getNumChannels();
    if (numChannels == 0)
        return; // nothing to limit

    dsp->prepare ({ sampleRate, (juce::uint32) blockSize, (juce::uint32) numChannels });

    const auto latency = dsp->getLatencySamples();
    const auto n = buffer.getNumSamples();
    const auto total = latency + n;

    // All work happens in this copy, so that a refused track leaves the caller's buffer as it was.
    // The trailing silence pushes the last samples through the limiter's delay.
    juce::AudioBuffer<float> working (numChannels, total);
    for (int c = 0; c < numChannels; ++c)
    {
        working.copyFrom (c, 0, buffer, c, 0, n);
        working.clear (c, n, latency);
    }

    juce::ScopedNoDenormals noDenormals;

    for (int p = 0; p < total; p += blockSize)
    {
        const auto k = std::min (blockSize, total - p);
        juce::AudioBuffer<float> view (working.getArrayOfWritePointers(), numChannels, p, k);
        dsp->process (view);

        const auto gr = dsp->getGainReductionDb();
        if (gr > maxAllowedGainReductionDb)
            throw ExcessiveGainReductionException (excessiveGainReductionMessage (gr));

        maxGainReductionDb = std::max (maxGainReductionDb, gr);
    }

    for (int c = 0; c < numChannels; ++c)
        buffer.copyFrom (c, 0, working, c, latency, n);
}

} // namespace sysctl
