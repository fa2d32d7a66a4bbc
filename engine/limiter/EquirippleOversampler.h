/*
  ==============================================================================

   EquirippleOversampler.h
   Two-times half-band FIR stages in a chain, with integer latency: the limiter's
   oversampler, bit for bit what juce::dsp::Oversampling gives with
   filterHalfBandFIREquiripple, several outputs at a time.

  ==============================================================================
*/

#pragma once

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <vector>

namespace sysctl
{

/**
    Up- and down-samples by 2^numStages with the same stages as juce::dsp::Oversampling<float>
    built with filterHalfBandFIREquiripple and integer latency: the same equiripple half-band
    filters (from juce::dsp::FilterDesign, for the same parameters), the same chaining, the
    same Thiran delay after the last down-sampling stage to round the latency up to a whole
    number of samples, and the same latency reported.

    Each output is summed in the same order as there, so every sample comes out the same;
    what differs is that consecutive outputs are computed side by side in SSE2 vectors (AVX2
    when the processor has it) and that the filters' history lives in linear runs instead of
    being shifted by one sample at a time.

    Usage is that of juce::dsp::Oversampling: initProcessing() once, then for each block
    processSamplesUp(), work on the oversampled block it returns, processSamplesDown().
*/
class EquirippleOversampler
{
public:
    /** numStages two-times stages (1 to 4); the maximum-quality filters when isMaximumQuality. */
    EquirippleOversampler (size_t numChannels, size_t numStages, bool isMaximumQuality = true);

    /** Sizes the buffers for blocks of up to the given length and resets the state. */
    void initProcessing (size_t maximumNumberOfSamplesBeforeOversampling);

    /** Clears the filters' history and the delay. */
    void reset() noexcept;

    /** Up-samples the block; the result lives in the oversampler until the next call. */
    juce::dsp::AudioBlock<float> processSamplesUp (const juce::dsp::AudioBlock<const float>& inputBlock) noexcept;

    /** Down-samples the oversampled block (as processSamplesUp returned it, processed in place)
        into outputBlock, which has the length of the block that was up-sampled.
    */
    void processSamplesDown (juce::dsp::AudioBlock<float>& outputBlock) noexcept;

    /** Latency in samples of the base rate, a whole number (filters plus the delay). */
    float getLatencyInSamples() const noexcept;

    size_t getOversamplingFactor() const noexcept   { return (size_t) 1 << stages.size(); }

    /** True when the processor has AVX2, so that eight outputs go in one vector. */
    static bool hasAvx2() noexcept;

    /** Computes with SSE2 only (false) or with AVX2 where the processor has it (true, the
        default). Both give the same samples.
    */
    void setUsingAvx2 (bool shouldUseAvx2) noexcept   { useAvx2 = shouldUseAvx2 && hasAvx2(); }

private:
    // One half-band filter: the even-indexed coefficients fir[0], fir[2], ... before the
    // centre, the centre coefficient, and half the length (the centre's index).
    struct HalfBandFilter
    {
        std::vector<float> taps;
        float centre = 0.0f;
        int half = 0;
        size_t order = 0;

        void design (float normalisedTransitionWidth, float stopbandAmplitudeDb);
    };

    struct Stage
    {
        HalfBandFilter up, down;
        int oddDelay = 0;                            // the odd phase's delay when down-sampling
        juce::AudioBuffer<float> buffer;             // the stage's oversampled output
        std::vector<std::vector<float>> upHistory;   // per channel: twice the inputs, after their history
        std::vector<std::vector<float>> evenHistory, oddHistory;

        float getLatency() const noexcept;
        void prepare (size_t numChannels, size_t maxInput);
        void reset() noexcept;
        void processUp (size_t channel, const float* input, int n, bool avx2) noexcept;
        void processDown (size_t channel, const float* input, float* output, int n, bool avx2) noexcept;
    };

    // The Thiran all-pass delay that rounds the latency up, one state per channel.
    struct FractionalDelay
    {
        float alpha = 0.0f, fraction = 0.0f;
        int whole = 0;
        std::vector<float> previousOutput;
        std::vector<std::array<float, 3>> inputs;   // the latest inputs, newest first

        void setDelay (float delay) noexcept;
        void prepare (size_t numChannels);
        void reset() noexcept;
        void process (size_t channel, float* samples, size_t n) noexcept;

        /** process() on two channels in one loop, so that their recursions run side by side. */
        void processPair (size_t channel, float* first, float* second, size_t n) noexcept;
    };

    float getUncompensatedLatency() const noexcept;

    size_t numChannels;
    std::vector<Stage> stages;
    FractionalDelay delay;
    float fractionalDelay = 0.0f;
    bool useAvx2 = hasAvx2();
    bool isReady = false;

    JUCE_DECLARE_NON_COPYABLE (EquirippleOversampler)
};

} // namespace sysctl
