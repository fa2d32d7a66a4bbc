/*
  ==============================================================================

   LoudnessMeter.cpp

  ==============================================================================
*/

#include "engine/analysis/LoudnessMeter.h"

#include <cmath>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace sysctl
{

namespace
{
    constexpr int lowestTabledKey = -1000;
    constexpr int highestTabledKey = 1000;

    /** Mean-square power of a histogram entry (block loudness key / 10 LUFS). */
    double powerOfKey (int key) noexcept
    {
        return std::pow (10.0, (key * 0.1 + 0.691) * 0.1);
    }

    /** powerOfKey() for the keys a normal track produces, computed once. */
    double tabledPowerOfKey (int key) noexcept
    {
        static const std::vector<double> table = []
        {
            std::vector<double> t;
            t.reserve ((size_t) (highestTabledKey - lowestTabledKey + 1));
            for (int k = lowestTabledKey; k <= highestTabledKey; ++k)
                t.push_back (powerOfKey (k));
            return t;
        }();

        if (key >= lowestTabledKey && key <= highestTabledKey)
            return table[(size_t) (key - lowestTabledKey)];

        return powerOfKey (key);
    }
}

//==============================================================================
LoudnessMeter::LoudnessMeter (double rate, int numChannels)
    : workBuffer (2, 2048),
      preFilter (KWeightingFilter::preFilterCoefficients),
      rlbFilter (KWeightingFilter::rlbFilterCoefficients),
      sampleRate (rate)
{
    numChannels = juce::jmax (0, numChannels);

    preFilter.prepare (sampleRate, numChannels);
    rlbFilter.prepare (sampleRate, numChannels);

    // An unusable rate leaves the bin length at 0: such a meter never feeds a sample.
    binLength = isSampleRateUsable (sampleRate) ? (int) (sampleRate / 10.0) : 0;
    windowLength = windowBins * binLength;
    blockLength = blockBins * binLength;

    binSums.assign ((size_t) numChannels, std::vector<double> ((size_t) windowBins, 0.0));
    windowMeanSquare.assign ((size_t) numChannels, 0.0);
    blockMeanSquare.assign ((size_t) numChannels, 0.0);

    channelWeights.reserve ((size_t) numChannels);
    for (int ch = 0; ch < numChannels; ++ch)
        channelWeights.push_back ((ch == 3 || ch == 4) ? 1.41 : 1.0);
}

float LoudnessMeter::getMaxShortTermLoudness (juce::AudioBuffer<float> buffer)
{
    measure (buffer);
    return maxWindowLoudness;
}

float LoudnessMeter::getIntegratedLoudness (juce::AudioBuffer<float> buffer)
{
    measure (buffer);
    return integratedLoudness;
}

//==============================================================================
void LoudnessMeter::measure (juce::AudioBuffer<float>& buffer)
{
    // The argument already is the meter's own copy, so it becomes the working buffer
    // without copying the samples once more.
    workBuffer = std::move (buffer);

    if (binLength < 1)
        return;

    feed (workBuffer.getNumSamples());
}

void LoudnessMeter::addBlock (const juce::AudioBuffer<float>& block)
{
    if (binLength < 1 || block.getNumSamples() <= 0)
        return;

    // The samples are only read: the working buffer refers to the block's channels.
    workBuffer.setDataToReferTo (const_cast<float* const*> (block.getArrayOfReadPointers()),
                                 block.getNumChannels(), block.getNumSamples());
    feed (block.getNumSamples());
    workBuffer.setSize (0, 0);
}

void LoudnessMeter::feed (int numSamples)
{
    if (numSamples + samplesInBin < binLength)
    {
        addToBin (0, numSamples);
        samplesProcessed += numSamples;
        return;
    }

    for (int offset = 0;;)
    {
        const int rest = numSamples - offset;
        const int need = binLength - samplesInBin;

        if (rest < need)
        {
            addToBin (offset, rest);
            samplesProcessed += rest;
            return;
        }

        addToBin (offset, need);
        samplesProcessed += need;
        offset += need;
        completeBin();
        advanceRing();
    }
}

namespace
{
   #if defined (__SSE2__)
    /*  One stage for two channels at once: lane 0 holds one channel, lane 1 the other.
        Every lane runs exactly the operations of KWeightingFilter::Section::tick in the
        same order, so the results are bit for bit those of the scalar code.
    */
    struct StereoSection
    {
        __m128d b0, b1, b2, a1, a2, z1, z2;

        StereoSection (const KWeightingFilter::Section& left, const KWeightingFilter::Section& right) noexcept
            : b0 (_mm_set1_pd (left.b0)), b1 (_mm_set1_pd (left.b1)), b2 (_mm_set1_pd (left.b2)),
              a1 (_mm_set1_pd (left.a1)), a2 (_mm_set1_pd (left.a2)),
              z1 (_mm_setr_pd (left.z1, right.z1)), z2 (_mm_setr_pd (left.z2, right.z2))
        {
        }

        /** Filters two floats (the low lanes of x) and returns the outputs rounded to float. */
        inline __m128 tick (__m128 x) noexcept
        {
            const __m128d w = _mm_sub_pd (_mm_sub_pd (_mm_cvtps_pd (x), _mm_mul_pd (a1, z1)), _mm_mul_pd (a2, z2));
            const __m128d y = _mm_add_pd (_mm_add_pd (_mm_mul_pd (b0, w), _mm_mul_pd (b1, z1)), _mm_mul_pd (b2, z2));
            z2 = z1;
            z1 = w;
            return _mm_cvtpd_ps (y);
        }

        void storeState (KWeightingFilter::Section& left, KWeightingFilter::Section& right) const noexcept
        {
            _mm_storel_pd (&left.z1, z1);
            _mm_storeh_pd (&right.z1, z1);
            _mm_storel_pd (&left.z2, z2);
            _mm_storeh_pd (&right.z2, z2);
        }
    };
   #endif
}

/*  K-weights, squares and sums the samples [offset, offset + numSamples) of every
    channel into the current bin. Both stages, the squaring and the summing run in one
    loop, two channels side by side; per channel the operations and their order are
    exactly those of filtering the whole buffer with the first stage, then the second,
    then squaring in float and adding each square, as a double, to the bin's sum.
*/
void LoudnessMeter::addToBin (int offset, int numSamples)
{
    const int channels = juce::jmin (workBuffer.getNumChannels(), (int) binSums.size());
    const auto bin = (size_t) currentBin;
    int ch = 0;

    for (; ch + 1 < channels; ch += 2)
    {
        auto pre0 = preFilter.getSection (ch),     rlb0 = rlbFilter.getSection (ch);
        auto pre1 = preFilter.getSection (ch + 1), rlb1 = rlbFilter.getSection (ch + 1);
        double sum0 = binSums[(size_t) ch][bin];
        double sum1 = binSums[(size_t) ch + 1][bin];
        const float* in0 = workBuffer.getReadPointer (ch, offset);
        const float* in1 = workBuffer.getReadPointer (ch + 1, offset);

       #if defined (__SSE2__)
        StereoSection pre (pre0, pre1), rlb (rlb0, rlb1);
        __m128d sums = _mm_setr_pd (sum0, sum1);

        for (int i = 0; i < numSamples; ++i)
        {
            const __m128 x = _mm_unpacklo_ps (_mm_load_ss (in0 + i), _mm_load_ss (in1 + i));
            const __m128 y = rlb.tick (pre.tick (x));
            sums = _mm_add_pd (sums, _mm_cvtps_pd (_mm_mul_ps (y, y)));
        }

        pre.storeState (pre0, pre1);
        rlb.storeState (rlb0, rlb1);
        _mm_storel_pd (&sum0, sums);
        _mm_storeh_pd (&sum1, sums);
       #else
        for (int i = 0; i < numSamples; ++i)
        {
            const float y0 = rlb0.tick (pre0.tick (in0[i]));
            const float y1 = rlb1.tick (pre1.tick (in1[i]));
            const float square0 = y0 * y0;
            const float square1 = y1 * y1;
            sum0 += (double) square0;
            sum1 += (double) square1;
        }
       #endif

        binSums[(size_t) ch][bin] = sum0;
        binSums[(size_t) ch + 1][bin] = sum1;
        preFilter.setState (ch, pre0);
        rlbFilter.setState (ch, rlb0);
        preFilter.setState (ch + 1, pre1);
        rlbFilter.setState (ch + 1, rlb1);
    }

    for (; ch < channels; ++ch)
    {
        auto pre = preFilter.getSection (ch), rlb = rlbFilter.getSection (ch);
        double sum = binSums[(size_t) ch][bin];
        const float* in = workBuffer.getReadPointer (ch, offset);

        for (int i = 0; i < numSamples; ++i)
        {
            const float y = rlb.tick (pre.tick (in[i]));
            const float square = y * y;
            sum += (double) square;
        }

        binSums[(size_t) ch][bin] = sum;
        preFilter.setState (ch, pre);
        rlbFilter.setState (ch, rlb);
    }

    samplesInBin += numSamples;
}

void LoudnessMeter::completeBin()
{
    const auto numChannels = binSums.size();

    for (size_t ch = 0; ch < numChannels; ++ch)
    {
        const auto& ring = binSums[ch];

        if (! std::isfinite (ring[(size_t) currentBin]))
            nonFiniteSamples = true;

        double sum = 0.0;
        for (int i = 0; i < windowBins; ++i)
            sum += ring[(size_t) i];

        windowMeanSquare[ch] = sum / (double) windowLength;
    }

    windowLoudness = loudnessOf (windowMeanSquare);

    if (windowLoudness > maxWindowLoudness)
        maxWindowLoudness = windowLoudness;

    if (windowLoudness == maxWindowLoudness)
        loudestWindowStart = juce::jmax (0, samplesProcessed - (int) (3.0 * sampleRate));

    for (size_t ch = 0; ch < numChannels; ++ch)
    {
        const auto& ring = binSums[ch];
        double sum = 0.0;

        for (int back = 0; back < blockBins; ++back)
            sum += ring[(size_t) ((currentBin - back + windowBins) % windowBins)];

        blockMeanSquare[ch] = sum / (double) blockLength;
    }

    gate();
}

void LoudnessMeter::advanceRing() noexcept
{
    currentBin = (currentBin + 1) % windowBins;

    for (auto& ring : binSums)
        ring[(size_t) currentBin] = 0.0;

    samplesInBin = 0;
}

void LoudnessMeter::gate()
{
    if (hopCounter != hopBins)
    {
        ++hopCounter;
        return;
    }

    hopCounter = 1;

    double power = 0.0;
    for (size_t ch = 0; ch < blockMeanSquare.size(); ++ch)
        power += channelWeights[ch] * blockMeanSquare[ch];

    const double blockLoudness = -0.691 + 10.0 * std::log10 (power);

    if (blockLoudness > -70.0)
    {
        ++gatedBlockCount;
        gatedPowerSum += power;
        relativeThreshold = -10.691 + 10.0 * std::log10 (gatedPowerSum / gatedBlockCount);
    }

    // An infinite block (overflowing samples) has no key; hadNonFiniteSamples() reports it.
    if (blockLoudness > -100.0 && std::isfinite (blockLoudness))
        ++histogram[(int) std::lround (blockLoudness * 10.0)];

    if (histogram.empty() || ! (histogram.rbegin()->first * 0.1 > relativeThreshold))
        return;

    const int startKey = (int) (relativeThreshold * 10.0);
    long long count = 0;
    double sum = 0.0;

    for (auto it = histogram.lower_bound (startKey); it != histogram.end(); ++it)
    {
        count += it->second;
        sum += it->second * tabledPowerOfKey (it->first);
    }

    integratedLoudness = count < 1 ? -300.0f
                                   : (float) (-0.691 + 10.0 * std::log10 (sum / (double) count));
}

float LoudnessMeter::loudnessOf (const std::vector<double>& meanSquares) const noexcept
{
    double sum = 0.0;
    for (size_t ch = 0; ch < meanSquares.size(); ++ch)
        sum += channelWeights[ch] * meanSquares[ch];

    if (! (sum > 0.0))
        return -300.0f;

    return juce::jmax ((float) (-0.691 + 10.0 * std::log10 (sum)), -300.0f);
}

} // namespace sysctl
