/*
  ==============================================================================

   KWeightingFilter.cpp

  ==============================================================================
*/

#include "engine/analysis/KWeightingFilter.h"

#include <cmath>

namespace sysctl
{

KWeightingFilter::KWeightingFilter (const Coefficients& c) noexcept
    : b0 (c[0]), b1 (c[1]), b2 (c[2]), a1 (c[3]), a2 (c[4])
{
}

// Each call reallocates and zeroes every channel's state, so preparing again restarts the filter;
// a negative channel count gives no channels.
void KWeightingFilter::prepare (double sampleRate, int channels)
{
    numChannels = juce::jmax (0, channels);
    z1.reset (new double[(size_t) numChannels]());
    z2.reset (new double[(size_t) numChannels]());

    // Only the exact table rate keeps the tabled values (a NaN rate also ends up here).
    if (sampleRate != 48000.0)
    {
        // Recovers the analog prototype from the 48 kHz biquad: kw is its prewarped frequency
        // term, q its quality, and vh, vb, vl its gains at high, band and low frequencies (vh is
        // the response at z = -1, vl at z = 1). The biquad is then rebuilt with k placing the same
        // analog frequency at the new rate; at 96000 Hz, for example, the angle atan(kw) is
        // halved.
        const double kw = std::sqrt ((a1 + a2 + 1.0) / (a2 - a1 + 1.0));
        const double q  = kw / ((2.0 - 2.0 * a2) / (a2 - a1 + 1.0));
        const double vh = (b0 - b1 + b2) / (a2 - a1 + 1.0);
        const double vb = (b0 - b2) / (1.0 - a2);
        const double vl = (b0 + b1 + b2) / (a1 + a2 + 1.0);
        const double k  = std::tan (std::atan (kw) * 48000.0 / sampleRate);
        const double n  = 1.0 / (1.0 + k / q + k * k);

        b0 = (vh + vb * k / q + vl * k * k) * n;
        b1 = 2.0 * (vl * k * k - vh) * n;
        b2 = (vh - vb * k / q + vl * k * k) * n;
        a1 = 2.0 * (k * k - 1.0) * n;
        a2 = (1.0 - k / q + k * k) * n;
    }

    // This changes the floating-point mode of the calling thread, not of this object, so it only
    // helps when the samples are filtered on the thread that prepared.
    juce::FloatVectorOperations::disableDenormalisedNumberSupport (true);
}

void KWeightingFilter::process (juce::AudioBuffer<float>& buffer) noexcept
{
    // Buffer channels beyond the prepared count pass through unfiltered. The state is copied out
    // and stored back for each channel, so successive calls continue one signal.
    const int channels = juce::jmin (numChannels, buffer.getNumChannels());
    const int length = buffer.getNumSamples();

    for (int ch = 0; ch < channels; ++ch)
    {
        auto section = getSection (ch);
        auto* samples = buffer.getWritePointer (ch);

        for (int i = 0; i < length; ++i)
            samples[i] = section.tick (samples[i]);

        setState (ch, section);
    }
}

KWeightingFilter::Section KWeightingFilter::getSection (int channel) const noexcept
{
    jassert (juce::isPositiveAndBelow (channel, numChannels));
    return { b0, b1, b2, a1, a2, z1[(size_t) channel], z2[(size_t) channel] };
}

void KWeightingFilter::setState (int channel, const Section& section) noexcept
{
    jassert (juce::isPositiveAndBelow (channel, numChannels));
    z1[(size_t) channel] = section.z1;
    z2[(size_t) channel] = section.z2;
}

} // namespace sysctl
