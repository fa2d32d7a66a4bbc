/*
  ==============================================================================

   LoudnessMeter.cpp

  ==============================================================================
*/

#include "engine/analysis/LoudnessMeter.h"

#include <cmath>
#include <limits>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace sysctl
{

namespace
{
    // Keys are block loudness in tenths of a LUFS, so the table spans -100.0 to +100.0 LUFS in
    // 2001 entries.
    constexpr int lowestTabledKey = -1000;
    constexpr int highestTabledKey = 1000;

    /** Mean-square power of a histogram entry (block loudness key / 10 LUFS). */
    double powerOfKey (int key) noexcept
    {
        // This inverts loudness = -0.691 + 10·log10(power). For example, key -230 (-23.0 LUFS)
        // gives 10^(-2.2309), about 0.005875.
        return std::pow (10.0, (key * 0.1 + 0.691) * 0.1);
    }

    /** powerOfKey() for the keys a normal track produces, computed once. */
    double tabledPowerOfKey (int key) noexcept
    {
        // A function-local static is built once, on first use, even when several threads call
        // this.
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

        // Keys outside the table, such as those from very loud blocks, are computed each time.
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
    // A negative channel count becomes 0, which leaves every per-channel vector empty.
    numChannels = juce::jmax (0, numChannels);

    preFilter.prepare (sampleRate, numChannels);
    rlbFilter.prepare (sampleRate, numChannels);

    // Each stage runs with b0 factored out (c1 = b1/b0, c2 = b2/b0), which saves a multiply per
    // sample. Because the stages are linear, the output is off only by the factor pre.b0 · rlb.b0,
    // and its squares by binScale.
    const auto stageOf = [] (const KWeightingFilter& filter)
    {
        const auto c = filter.getCoefficients();
        return Stage { c[1] / c[0], c[2] / c[0], c[3], c[4] };
    };
    preStage = stageOf (preFilter);
    rlbStage = stageOf (rlbFilter);
    binScale = juce::square (preFilter.getCoefficients()[0] * rlbFilter.getCoefficients()[0]);

    // An unusable rate leaves the bin length at 0: such a meter never feeds a sample.
    binLength = isSampleRateUsable (sampleRate) ? (int) (sampleRate / 10.0) : 0;
    windowLength = windowBins * binLength;
    blockLength = blockBins * binLength;

    binSums.assign ((size_t) numChannels, std::vector<double> ((size_t) windowBins, 0.0));
    windowMeanSquare.assign ((size_t) numChannels, 0.0);
    blockMeanSquare.assign ((size_t) numChannels, 0.0);

    channelWeights.reserve ((size_t) numChannels);
    // Only the channels at indices 3 and 4 get the weight 1.41, so mono and stereo tracks weigh
    // every channel 1.0.
    for (int ch = 0; ch < numChannels; ++ch)
        channelWeights.push_back ((ch == 3 || ch == 4) ? 1.41 : 1.0);
}

// Each call feeds its buffer into the meter's running state, so the results accumulate across
// every call made on one meter.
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

    // With an unusable rate the buffer is still taken, but nothing is measured and the results
    // keep their starting values.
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
    // This drops the reference, so the working buffer no longer points at the caller's channels
    // after the call returns.
    workBuffer.setSize (0, 0);
}

void LoudnessMeter::feed (int numSamples)
{
    // This fast path applies when the chunk cannot complete the current bin. With binLength 4800,
    // samplesInBin 4000 and 2000 samples, the loop instead adds 800, completes the bin, then adds
    // the remaining 1200 to the next one.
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
        // completeBin() must read the finished bin before advanceRing() moves on and clears the
        // next slot.
        completeBin();
        advanceRing();
    }
}

/*  K-weights, squares and sums the samples [offset, offset + numSamples) of every channel
    into the current bin, in one loop, two channels side by side in the two lanes of an SSE2
    register. The signal stays in double from the input to the bin sum. A lane performs
    exactly the operations of Stage::tick, and each sample is added to its bin's sum in
    order, so the result of a channel depends neither on whether it ran paired or alone
    nor on where the blocks were cut.
*/
void LoudnessMeter::addToBin (int offset, int numSamples)
{
    // Buffer channels beyond the prepared count are ignored.
    const int channels = juce::jmin (workBuffer.getNumChannels(), (int) binSums.size());
    const auto bin = (size_t) currentBin;
    int ch = 0;

   #if defined (__SSE2__)
    for (; ch + 1 < channels; ch += 2)
    {
        auto pre0 = preFilter.getSection (ch),     rlb0 = rlbFilter.getSection (ch);
        auto pre1 = preFilter.getSection (ch + 1), rlb1 = rlbFilter.getSection (ch + 1);
        const float* in0 = workBuffer.getReadPointer (ch, offset);
        const float* in1 = workBuffer.getReadPointer (ch + 1, offset);

        const __m128d preC1 = _mm_set1_pd (preStage.c1), preC2 = _mm_set1_pd (preStage.c2),
                      preA1 = _mm_set1_pd (preStage.a1), preA2 = _mm_set1_pd (preStage.a2),
                      rlbC1 = _mm_set1_pd (rlbStage.c1), rlbC2 = _mm_set1_pd (rlbStage.c2),
                      rlbA1 = _mm_set1_pd (rlbStage.a1), rlbA2 = _mm_set1_pd (rlbStage.a2);
        __m128d preZ1 = _mm_setr_pd (pre0.z1, pre1.z1), preZ2 = _mm_setr_pd (pre0.z2, pre1.z2);
        __m128d rlbZ1 = _mm_setr_pd (rlb0.z1, rlb1.z1), rlbZ2 = _mm_setr_pd (rlb0.z2, rlb1.z2);
        __m128d sums = _mm_setr_pd (binSums[(size_t) ch][bin], binSums[(size_t) ch + 1][bin]);
        // Seeding with the running maximum lets the largest square span every block that
        // contributes to one bin.
        __m128d largest = _mm_set1_pd (binLargestSquare);

        for (int i = 0; i < numSamples; ++i)
        {
            // Lane 0 carries channel ch and lane 1 channel ch + 1, each float widened to double.
            const __m128d x = _mm_cvtps_pd (_mm_unpacklo_ps (_mm_load_ss (in0 + i), _mm_load_ss (in1 + i)));

            const __m128d w = _mm_sub_pd (_mm_sub_pd (x, _mm_mul_pd (preA2, preZ2)), _mm_mul_pd (preA1, preZ1));
            const __m128d y = _mm_add_pd (w, _mm_add_pd (_mm_mul_pd (preC1, preZ1), _mm_mul_pd (preC2, preZ2)));
            preZ2 = preZ1;
            preZ1 = w;

            const __m128d v = _mm_sub_pd (_mm_sub_pd (y, _mm_mul_pd (rlbA2, rlbZ2)), _mm_mul_pd (rlbA1, rlbZ1));
            const __m128d weighted = _mm_add_pd (v, _mm_add_pd (_mm_mul_pd (rlbC1, rlbZ1), _mm_mul_pd (rlbC2, rlbZ2)));
            rlbZ2 = rlbZ1;
            rlbZ1 = v;

            const __m128d square = _mm_mul_pd (weighted, weighted);
            sums = _mm_add_pd (sums, square);
            largest = _mm_max_pd (square, largest);
        }

        _mm_storel_pd (&pre0.z1, preZ1);  _mm_storeh_pd (&pre1.z1, preZ1);
        _mm_storel_pd (&pre0.z2, preZ2);  _mm_storeh_pd (&pre1.z2, preZ2);
        _mm_storel_pd (&rlb0.z1, rlbZ1);  _mm_storeh_pd (&rlb1.z1, rlbZ1);
        _mm_storel_pd (&rlb0.z2, rlbZ2);  _mm_storeh_pd (&rlb1.z2, rlbZ2);
        _mm_storel_pd (&binSums[(size_t) ch][bin], sums);
        _mm_storeh_pd (&binSums[(size_t) ch + 1][bin], sums);
        // The larger of the two lanes becomes the bin's running maximum.
        binLargestSquare = juce::jmax (_mm_cvtsd_f64 (largest), _mm_cvtsd_f64 (_mm_unpackhi_pd (largest, largest)));

        preFilter.setState (ch, pre0);
        rlbFilter.setState (ch, rlb0);
        preFilter.setState (ch + 1, pre1);
        rlbFilter.setState (ch + 1, rlb1);
    }
   #endif

    // This loop takes the last odd channel, or every channel when SSE2 is unavailable.
    for (; ch < channels; ++ch)
    {
        auto pre = preFilter.getSection (ch), rlb = rlbFilter.getSection (ch);
        const float* in = workBuffer.getReadPointer (ch, offset);
        double sum = binSums[(size_t) ch][bin];
        double largest = binLargestSquare;

        for (int i = 0; i < numSamples; ++i)
        {
            const double weighted = rlbStage.tick (preStage.tick ((double) in[i], pre.z1, pre.z2), rlb.z1, rlb.z2);
            const double square = weighted * weighted;
            sum += square;
            largest = square > largest ? square : largest;
        }

        binSums[(size_t) ch][bin] = sum;
        binLargestSquare = largest;
        preFilter.setState (ch, pre);
        rlbFilter.setState (ch, rlb);
    }

    // Every channel covered the same sample range, so the bin advances once per call.
    samplesInBin += numSamples;
}

void LoudnessMeter::completeBin()
{
    const auto numChannels = binSums.size();

    // A square beyond the float range is what a float square of the sample would not hold.
    if (binLargestSquare * binScale > (double) std::numeric_limits<float>::max())
        nonFiniteSamples = true;

    for (size_t ch = 0; ch < numChannels; ++ch)
    {
        auto& ring = binSums[ch];
        // The b0 gains are applied once per bin rather than once per sample.
        ring[(size_t) currentBin] *= binScale;

        if (! std::isfinite (ring[(size_t) currentBin]))
            nonFiniteSamples = true;

        // The whole ring is summed and divided by the full window length. Early on, the slots not
        // yet filled are zero, so those windows average as if silence came before the track.
        double sum = 0.0;
        for (int i = 0; i < windowBins; ++i)
            sum += ring[(size_t) i];

        windowMeanSquare[ch] = sum / (double) windowLength;
    }

    windowLoudness = loudnessOf (windowMeanSquare);

    if (windowLoudness > maxWindowLoudness)
        maxWindowLoudness = windowLoudness;

    // Ties also move the start, so it marks the latest window reaching the maximum. At 48 kHz with
    // 480000 samples processed, it is 336000.
    if (windowLoudness == maxWindowLoudness)
        loudestWindowStart = juce::jmax (0, samplesProcessed - (int) (3.0 * sampleRate));

    for (size_t ch = 0; ch < numChannels; ++ch)
    {
        const auto& ring = binSums[ch];
        double sum = 0.0;

        // The last blockBins bins end at currentBin and wrap around the ring; adding windowBins
        // keeps the index non-negative. For example, currentBin 1 and back 3 give windowBins - 2.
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
    binLargestSquare = 0.0;
}

void LoudnessMeter::gate()
{
    // A block is gated only once every hopBins completed bins.
    if (hopCounter != hopBins)
    {
        ++hopCounter;
        return;
    }

    hopCounter = 1;

    double power = 0.0;
    for (size_t ch = 0; ch < blockMeanSquare.size(); ++ch)
        power += channelWeights[ch] * blockMeanSquare[ch];

    // A silent block has power 0, so its loudness is -infinity and it fails both gates below.
    const double blockLoudness = -0.691 + 10.0 * std::log10 (power);

    // The absolute gate is -70 LUFS. Blocks above it update the mean power, and the relative
    // threshold sits 10 LU below that mean's loudness.
    if (blockLoudness > -70.0)
    {
        ++gatedBlockCount;
        gatedPowerSum += power;
        relativeThreshold = -10.691 + 10.0 * std::log10 (gatedPowerSum / gatedBlockCount);
    }

    // An infinite block (overflowing samples) has no key; hadNonFiniteSamples() reports it.
    if (blockLoudness > -100.0 && std::isfinite (blockLoudness))
        ++histogram[(int) std::lround (blockLoudness * 10.0)];

    // If no key lies above the threshold, the integrated loudness keeps its previous value.
    if (histogram.empty() || ! (histogram.rbegin()->first * 0.1 > relativeThreshold))
        return;

    // The conversion truncates toward zero. A threshold of -33.47 gives -334, so keys from -33.4
    // LUFS upward count.
    const int startKey = (int) (relativeThreshold * 10.0);
    long long count = 0;
    double sum = 0.0;

    for (auto it = histogram.lower_bound (startKey); it != histogram.end(); ++it)
    {
        count += it->second;
        // Each block counts as the power at the centre of its key.
        sum += it->second * tabledPowerOfKey (it->first);
    }

    integratedLoudness = count < 1 ? AppConstants::nothingMeasuredLufs
                                   : (float) (-0.691 + 10.0 * std::log10 (sum / (double) count));
}

float LoudnessMeter::loudnessOf (const std::vector<double>& meanSquares) const noexcept
{
    double sum = 0.0;
    for (size_t ch = 0; ch < meanSquares.size(); ++ch)
        sum += channelWeights[ch] * meanSquares[ch];

    // The negated test also catches a NaN sum.
    if (! (sum > 0.0))
        return AppConstants::nothingMeasuredLufs;

    return juce::jmax ((float) (-0.691 + 10.0 * std::log10 (sum)), AppConstants::nothingMeasuredLufs);
}

} // namespace sysctl
