/*
  ==============================================================================

   LoudnessMeter.h
   K-weighted loudness (ITU-R BS.1770) of one buffer: the loudest three-second
   window, where it starts, and the gated integrated loudness.

  ==============================================================================
*/

#pragma once

#include "engine/AppConstants.h"
#include "engine/analysis/KWeightingFilter.h"

#include <map>
#include <vector>

namespace sysctl
{

//==============================================================================
/**
    Measures one buffer of float samples.

    The buffer is K-weighted (the two KWeightingFilter stages), squared and summed
    into 100 ms bins per channel, in one pass over the samples, two channels side by
    side, in double from input to bin sum. (Stage by stage with a rounding to float
    in between, the figures come out within about 1e-6 LU of these; a gating block
    on the edge of a 0.1 LU histogram step may fall into the other step.) At every
    completed bin the meter updates

    - the loudness of the last 30 bins (a 3 s window, padded with silence until
      30 bins exist), keeping the loudest one and where it starts: a later window
      of equal loudness moves the start to itself;
    - a 400 ms gating block (the last 4 bins, one every 100 ms) that feeds the
      gated integrated loudness: absolute gate -70 LUFS, relative gate 10 LU below
      the mean power of the blocks above the absolute gate.

    A meter is made for one sample rate and channel count, measures exactly one
    buffer and is then read and thrown away; nothing resets it.

    -300.0 means "nothing measured": it is what every result holds before a
    measurement produced one, and what a silent window yields.

    Sample rates below minSampleRate (or not a number, or above maxSampleRate)
    cannot be K-weighted: such a meter measures nothing and every result stays
    -300.0. isSampleRateUsable() tells a caller beforehand.
*/
class LoudnessMeter
{
public:
    /** Creates a meter for buffers of the given rate and channel count. */
    LoudnessMeter (double sampleRate, int numChannels);

    /** Measures the buffer and returns the loudness of its loudest 3 s window, in LUFS.

        The buffer is taken by value (move it in when the caller no longer needs it).
    */
    float getMaxShortTermLoudness (juce::AudioBuffer<float> buffer);

    /** Runs the same measurement and returns the gated integrated loudness, in LUFS. */
    float getIntegratedLoudness (juce::AudioBuffer<float> buffer);

    /** Measures the next part of a buffer that is handed over a block at a time (the
        channel count must be the meter's). The blocks together give exactly the results
        of measuring the whole buffer at once; read them with getMaxShortTermLoudnessSoFar()
        and the other getters. The meter keeps no reference to the block.
    */
    void addBlock (const juce::AudioBuffer<float>& block);

    /** The loudness of the loudest 3 s window of the blocks added so far, in LUFS. */
    float getMaxShortTermLoudnessSoFar() const noexcept    { return maxWindowLoudness; }

    /** The gated integrated loudness of the blocks added so far, in LUFS. */
    float getIntegratedLoudnessSoFar() const noexcept      { return integratedLoudness; }

    /** First sample (per channel) of the loudest window of the measurement already run. */
    int getLoudestWindowStart() const noexcept    { return loudestWindowStart; }

    /** True when a measurement met a sample that is not a finite number (NaN or an
        infinity), or a K-weighted sample whose square lies beyond the float range,
        inside a bin that completed. The loudness values are then meaningless.
    */
    bool hadNonFiniteSamples() const noexcept     { return nonFiniteSamples; }

    /** Lowest rate the K-weighting can be derived for, in Hz (rounded up to whole hertz).

        The pre-filter's shelf is moved to another rate by K = tan (atan (Kw) * 48000 / rate),
        with Kw = 0.110532 from its 48 kHz coefficients. At 96000 * atan (Kw) / pi = 3363.95 Hz
        the shelf reaches half the rate and the tangent its pole: below that rate the derived
        coefficients are unstable (or, further down, belong to an aliased filter).
    */
    static constexpr double minSampleRate = 3364.0;

    /** Highest rate the meter's sample counters can hold a 3 s window of. */
    static constexpr double maxSampleRate = 700000000.0;

    /** True for a rate the meter can measure at: at least minSampleRate and at most maxSampleRate. */
    static bool isSampleRateUsable (double sampleRate) noexcept
    {
        return sampleRate >= minSampleRate && sampleRate <= maxSampleRate;
    }

private:
    //==============================================================================
    /*  A K-weighting stage as the meter runs it: the direct form II of KWeightingFilter on
        the same state (w[n-1], w[n-2]), in double from input to output, with the output
        divided by b0 (the product of both stages' b0 scales each bin sum once instead).
        The older state term is taken first, so that only one multiply and one subtraction
        stand between w[n-1] and w[n].
    */
    struct Stage
    {
        double c1 = 0.0, c2 = 0.0, a1 = 0.0, a2 = 0.0;

        inline double tick (double x, double& z1, double& z2) const noexcept
        {
            const double w = (x - a2 * z2) - a1 * z1;
            const double y = w + (c1 * z1 + c2 * z2);
            z2 = z1;
            z1 = w;
            return y;
        }
    };

    void measure (juce::AudioBuffer<float>& buffer);
    void feed (int numSamples);
    void addToBin (int offset, int numSamples);
    void completeBin();
    void advanceRing() noexcept;
    void gate();
    float loudnessOf (const std::vector<double>& meanSquares) const noexcept;

    //==============================================================================
    juce::AudioBuffer<float> workBuffer;
    KWeightingFilter preFilter, rlbFilter;
    Stage preStage, rlbStage;
    double binScale = 1.0;              // (b0 of both stages) squared
    double binLargestSquare = 0.0;      // of the current bin, before binScale

    int windowBins = 30;
    int binLength = 0;
    int windowLength = 0;
    int blockBins = (int) (0.4 * 10.0);
    int blockLength = 0;
    int hopBins = (int) (0.1 * 10.0);
    int hopCounter = 1;

    std::vector<std::vector<double>> binSums;
    int currentBin = 0;
    int samplesInBin = 0;
    std::vector<double> windowMeanSquare, blockMeanSquare, channelWeights;

    int gatedBlockCount = 0;
    double gatedPowerSum = 0.0;
    double relativeThreshold = -70.0;
    std::map<int, int> histogram;

    float integratedLoudness = AppConstants::nothingMeasuredLufs;
    float windowLoudness = AppConstants::nothingMeasuredLufs;
    float maxWindowLoudness = AppConstants::nothingMeasuredLufs;

    double sampleRate;
    int samplesProcessed = 0;
    int loudestWindowStart = 0;

    bool nonFiniteSamples = false;

    JUCE_DECLARE_NON_COPYABLE (LoudnessMeter)
};

} // namespace sysctl
