/*
  ==============================================================================

   TrackLevelMeter.cpp

  ==============================================================================
*/

#include "engine/analysis/TrackLevelMeter.h"

#include "engine/AppConstants.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace sysctl
{

namespace
{
    /*  The largest absolute value of the samples, as the bit pattern of a float.

        With the sign bit cleared, the bit patterns of floats order like their values,
        and infinities and NaNs lie above every finite value, so one integer maximum
        yields the peak and tells whether any sample is not a finite number.
    */
    std::uint32_t largestMagnitudeBits (const float* samples, int numSamples) noexcept
    {
        std::int32_t largest = 0;
        int i = 0;

       #if defined (__SSE2__)
        const __m128i magnitudeMask = _mm_set1_epi32 (0x7fffffff);
        __m128i largestA = _mm_setzero_si128(), largestB = _mm_setzero_si128();

        const auto maxOf = [] (__m128i a, __m128i b) noexcept
        {
            const __m128i aIsGreater = _mm_cmpgt_epi32 (a, b);
            return _mm_or_si128 (_mm_and_si128 (aIsGreater, a), _mm_andnot_si128 (aIsGreater, b));
        };

        for (; i + 8 <= numSamples; i += 8)
        {
            const __m128i a = _mm_and_si128 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (samples + i)), magnitudeMask);
            const __m128i b = _mm_and_si128 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (samples + i + 4)), magnitudeMask);
            largestA = maxOf (a, largestA);
            largestB = maxOf (b, largestB);
        }

        std::int32_t lanes[4];
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (lanes), maxOf (largestA, largestB));
        for (auto lane : lanes)
            largest = lane > largest ? lane : largest;
       #endif

        for (; i < numSamples; ++i)
        {
            std::int32_t bits;
            std::memcpy (&bits, samples + i, sizeof (bits));
            bits &= 0x7fffffff;
            largest = bits > largest ? bits : largest;
        }

        return (std::uint32_t) largest;
    }

    /** The largest magnitude at or above which a sample is a NaN or an infinity. */
    constexpr std::uint32_t infinityBits = 0x7f800000;

    /** The result of a finished measurement, or the error when its loudness is not a number. */
    AnalysisResult resultOf (const LoudnessMeter& meter, float loudness, std::uint32_t peakBits)
    {
        AnalysisResult result;
        result.loudnessLufs = loudness;
        result.loudestWindowStart = meter.getLoudestWindowStart();

        if (meter.hadNonFiniteSamples() || ! std::isfinite (result.loudnessLufs))
            throw std::runtime_error ("The loudness cannot be measured: the samples are too large "
                                      "for it to be a finite number");

        float peak;
        std::memcpy (&peak, &peakBits, sizeof (peak));
        result.peakDb = juce::Decibels::gainToDecibels (peak, AppConstants::decibelFloor);
        return result;
    }
}

TrackLevelMeter::TrackLevelMeter (double sampleRate, int numChannels)
    : meter (sampleRate, numChannels)
{
}

void TrackLevelMeter::addBlock (const juce::AudioBuffer<float>& block)
{
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
        peakBits = juce::jmax (peakBits, largestMagnitudeBits (block.getReadPointer (ch), block.getNumSamples()));

    meter.addBlock (block);
}

AnalysisResult TrackLevelMeter::getResult() const
{
    checkFinite();
    return resultOf (meter, meter.getMaxShortTermLoudnessSoFar(), peakBits);
}

void TrackLevelMeter::checkFinite() const
{
    if (peakBits >= infinityBits)
        throw std::runtime_error ("The audio data contains samples that are not finite numbers (NaN or infinity)");
}

} // namespace sysctl
