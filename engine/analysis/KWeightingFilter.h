/*
  ==============================================================================

   KWeightingFilter.h
   One biquad stage of the K-weighting curve of ITU-R BS.1770.

  ==============================================================================
*/

#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <memory>

namespace sysctl
{

//==============================================================================
/**
    One second-order section (direct form II, a0 = 1) of the K-weighting.

    The filter is built from its coefficients at 48000 Hz. prepare() sizes the
    per-channel state and, for any other sample rate, derives the coefficients
    for that rate from the 48 kHz ones (the same derivation serves both stages).

    Every output sample is rounded to float, so a second stage always reads what
    the first one wrote.
*/
class KWeightingFilter
{
public:
    /** Coefficients in the order b0, b1, b2, a1, a2. */
    using Coefficients = std::array<double, 5>;

    /** The high-shelf pre-filter at 48000 Hz. */
    static constexpr Coefficients preFilterCoefficients { 1.53512485958697, -2.69169618940638, 1.19839281085285,
                                                          -1.69065929318241, 0.73248077421585 };

    /** The RLB high-pass at 48000 Hz. */
    static constexpr Coefficients rlbFilterCoefficients { 1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621 };

    /** Creates a stage from its 48 kHz coefficients. It has no state until prepare() is called. */
    explicit KWeightingFilter (const Coefficients& coefficientsAt48k) noexcept;

    /** Allocates a zeroed state for each channel and adapts the coefficients to the rate.

        Only exactly 48000.0 keeps the tabled coefficients; every other value is
        recomputed. Also switches the calling thread to flush denormals to zero.
    */
    void prepare (double sampleRate, int numChannels);

    /** Filters the buffer in place, for the channels that were prepared. */
    void process (juce::AudioBuffer<float>& buffer) noexcept;

    /** The coefficients in use, in the order b0, b1, b2, a1, a2. */
    Coefficients getCoefficients() const noexcept    { return { b0, b1, b2, a1, a2 }; }

    /** The number of channels prepared (0 before prepare()). */
    int getNumChannels() const noexcept              { return numChannels; }

    //==============================================================================
    /** The coefficients and the state of one channel, for running a stage inside a
        caller's own sample loop. Its tick() is exactly what process() does per sample.
    */
    struct Section
    {
        double b0, b1, b2, a1, a2;
        double z1, z2;

        inline float tick (float x) noexcept
        {
            const double w = (double) x - a1 * z1 - a2 * z2;
            const double y = b0 * w + b1 * z1 + b2 * z2;
            z2 = z1;
            z1 = w;
            return (float) y;
        }
    };

    /** Copies out the coefficients and the state of a prepared channel. */
    Section getSection (int channel) const noexcept;

    /** Stores back the state of a section taken with getSection(). */
    void setState (int channel, const Section& section) noexcept;

private:
    //==============================================================================
    double b0, b1, b2, a1, a2;
    int numChannels = 0;
    std::unique_ptr<double[]> z1, z2;

    JUCE_DECLARE_NON_COPYABLE (KWeightingFilter)
};

} // namespace sysctl
