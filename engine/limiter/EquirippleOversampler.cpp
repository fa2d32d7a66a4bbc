/*
  ==============================================================================

   EquirippleOversampler.cpp

  ==============================================================================
*/

#include "engine/limiter/EquirippleOversampler.h"

#include "engine/limiter/HalfBandKernels.h"
#include "engine/limiter/HalfBandKernelsAvx2.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sysctl
{

namespace
{

// SIMD policy for the shared half-band kernels: four floats per vector, with unaligned loads and
// stores, because history runs and buffer pointers are offset by arbitrary sample counts.
struct Sse2
{
    using Type = __m128;
    static constexpr int width = 4;

    static Type zero() noexcept                          { return _mm_setzero_ps(); }
    static Type load (const float* p) noexcept           { return _mm_loadu_ps (p); }
    static Type broadcast (const float* p) noexcept      { return _mm_set1_ps (*p); }
    static Type add (Type a, Type b) noexcept            { return _mm_add_ps (a, b); }
    static Type mul (Type a, Type b) noexcept            { return _mm_mul_ps (a, b); }
    static void store (float* p, Type v) noexcept        { _mm_storeu_ps (p, v); }

    // Interleaves even and odd outputs into output order: unpacklo gives e0 o0 e1 o1 and unpackhi
    // gives e2 o2 e3 o3, which fill out[2i] and out[2i + 1] for four inputs.
    static void storeInterleaved (float* p, Type even, Type odd) noexcept
    {
        _mm_storeu_ps (p, _mm_unpacklo_ps (even, odd));
        _mm_storeu_ps (p + 4, _mm_unpackhi_ps (even, odd));
    }
};

// Keeps the last `keep` values of a run of keep + n at its front, for the next block.
void keepHistory (std::vector<float>& run, int keep, int n) noexcept
{
    // Uses memmove because source and destination overlap when n < keep. For example, with keep 5
    // and n 3, entries 3..7 move to 0..4.
    std::memmove (run.data(), run.data() + n, (size_t) keep * sizeof (float));
}

} // namespace

//==============================================================================
bool EquirippleOversampler::hasAvx2() noexcept
{
    // The function-local static runs the processor query once. Later calls return the cached
    // answer.
    static const bool supported = __builtin_cpu_supports ("avx2") != 0;
    return supported;
}

void EquirippleOversampler::HalfBandFilter::design (float normalisedTransitionWidth, float stopbandAmplitudeDb)
{
    // For a half-band design the length is odd, so half is the centre's index. Coefficients after
    // the centre mirror those before it, and the kernels fold them by adding h[i + t] and h[i + M
    // - t].
    const auto coefficients = juce::dsp::FilterDesign<float>::designFIRLowpassHalfBandEquirippleMethod (
        normalisedTransitionWidth, stopbandAmplitudeDb);

    const auto* fir = coefficients->getRawCoefficients();
    order = coefficients->getFilterOrder();
    const auto length = (int) order + 1;
    half = length / 2;

    // Only the even-indexed coefficients before the centre take part, and the centre itself.
    taps.clear();
    for (int k = 0; k < half; k += 2)
        taps.push_back (fir[k]);
    centre = fir[half];
}

float EquirippleOversampler::Stage::getLatency() const noexcept
{
    // Each linear-phase filter of order N delays by N / 2 samples at the rate it runs at. The
    // caller scales this to the base rate.
    return static_cast<float> (up.order + down.order) * 0.5f;
}

void EquirippleOversampler::Stage::prepare (size_t numChannels, size_t maxInput)
{
    buffer.setSize ((int) numChannels, (int) (maxInput * 2), false, false, true);
    // Each run holds M samples of history followed by up to maxInput new samples. processUp and
    // processDown assert that a block fits this size.
    upHistory.assign (numChannels, std::vector<float> ((size_t) up.half + maxInput, 0.0f));
    evenHistory.assign (numChannels, std::vector<float> ((size_t) down.half + maxInput, 0.0f));
    oddHistory.assign (numChannels, std::vector<float> ((size_t) oddDelay + maxInput, 0.0f));
}

void EquirippleOversampler::Stage::reset() noexcept
{
    buffer.clear();
    for (auto* runs : { &upHistory, &evenHistory, &oddHistory })
        for (auto& run : *runs)
            std::fill (run.begin(), run.end(), 0.0f);
}

void EquirippleOversampler::Stage::processUp (size_t channel, const float* input, int n, bool avx2) noexcept
{
    auto& run = upHistory[channel];
    auto* h = run.data();
    const auto M = up.half;
    jassert ((size_t) (M + n) <= run.size()); // no more than initProcessing() was told

    // Doubling restores the level lost when zeros are inserted between the samples.
    for (int i = 0; i < n; ++i)
        h[M + i] = 2 * input[i];

    // The odd outputs are the input from (M - 1) / 2 samples back, scaled by the centre.
    const auto centreOffset = M - (M - 1) / 2;
    auto* out = buffer.getWritePointer ((int) channel);

    if (avx2)
        upsampleRunAvx2 (h, up.taps.data(), (int) up.taps.size(), M, up.centre, centreOffset, out, n);
    else
        upsampleRun<Sse2> (h, up.taps.data(), (int) up.taps.size(), M, up.centre, centreOffset, out, n);

    // The last M inputs move to the front, so the next block's outputs see them as history.
    keepHistory (run, M, n);
}

void EquirippleOversampler::Stage::processDown (size_t channel, const float* input, float* output, int n, bool avx2) noexcept
{
    auto& evenRun = evenHistory[channel];
    auto& oddRun = oddHistory[channel];
    auto* he = evenRun.data();
    auto* ho = oddRun.data();
    const auto M = down.half;
    jassert ((size_t) (M + n) <= evenRun.size() && (size_t) (oddDelay + n) <= oddRun.size());

    // Splits the oversampled input into even and odd phases. Writing the odd phase after oddDelay
    // history entries delays it by that many samples relative to ho[i].
    for (int i = 0; i < n; ++i)
    {
        he[M + i] = input[2 * i];
        ho[oddDelay + i] = input[2 * i + 1];
    }

    if (avx2)
        downsampleRunAvx2 (he, ho, down.taps.data(), (int) down.taps.size(), M, down.centre, output, n);
    else
        downsampleRun<Sse2> (he, ho, down.taps.data(), (int) down.taps.size(), M, down.centre, output, n);

    keepHistory (evenRun, M, n);
    keepHistory (oddRun, oddDelay, n);
}

//==============================================================================
void EquirippleOversampler::FractionalDelay::setDelay (float newDelay) noexcept
{
    // As juce::dsp::DelayLine<float, Thiran> with its maximum of 8 samples sets it.
    const auto d = juce::jlimit (0.0f, 8.0f, newDelay);
    // For example, d = 1.3 gives whole 1 and fraction 0.3. Because 0.3 < 0.618, this becomes whole
    // 0 and fraction 1.3, so alpha = (1 - 1.3) / 2.3 ≈ -0.130. The jassert holds because whole
    // ends at 1 only when fraction is already at least 0.618.
    whole = static_cast<int> (std::floor (d));
    fraction = d - (float) whole;

    if (fraction < 0.618f && whole >= 1)
    {
        fraction++;
        whole--;
    }

    alpha = (1 - fraction) / (1 + fraction);
    jassert (whole <= 1);
}

void EquirippleOversampler::FractionalDelay::prepare (size_t numChannels)
{
    previousOutput.assign (numChannels, 0.0f);
    inputs.assign (numChannels, { 0.0f, 0.0f, 0.0f });
}

void EquirippleOversampler::FractionalDelay::reset() noexcept
{
    std::fill (previousOutput.begin(), previousOutput.end(), 0.0f);
    for (auto& latest : inputs)
        latest = { 0.0f, 0.0f, 0.0f };
}

void EquirippleOversampler::FractionalDelay::process (size_t channel, float* samples, size_t n) noexcept
{
    auto& x = inputs[channel];
    auto v = previousOutput[channel];
    // Capping w at 1 keeps x[w + 1] inside the three-entry input array.
    const auto w = (size_t) std::min (whole, 1);

    for (size_t i = 0; i < n; ++i)
    {
        x[2] = x[1];
        x[1] = x[0];
        x[0] = samples[i];

        const auto value1 = x[w];
        const auto value2 = x[w + 1];
        // Applies the first-order all-pass recursion. A zero fraction passes the input at index w
        // straight through.
        v = fraction == 0.0f ? value1 : value2 + alpha * (value1 - v);
        samples[i] = v;
    }

    previousOutput[channel] = v;
}

void EquirippleOversampler::FractionalDelay::processPair (size_t channel, float* first, float* second, size_t n) noexcept
{
    // With a zero fraction, the single-channel path already handles the direct copy.
    if (fraction == 0.0f)
    {
        process (channel, first, n);
        process (channel + 1, second, n);
        return;
    }

    // Works on local copies of both channels' state and writes them back after the loop.
    auto x = inputs[channel];
    auto y = inputs[channel + 1];
    auto v = previousOutput[channel];
    auto u = previousOutput[channel + 1];
    const auto w = (size_t) std::min (whole, 1);

    for (size_t i = 0; i < n; ++i)
    {
        x[2] = x[1];
        x[1] = x[0];
        x[0] = first[i];
        y[2] = y[1];
        y[1] = y[0];
        y[0] = second[i];

        v = x[w + 1] + alpha * (x[w] - v);
        u = y[w + 1] + alpha * (y[w] - u);
        first[i] = v;
        second[i] = u;
    }

    inputs[channel] = x;
    inputs[channel + 1] = y;
    previousOutput[channel] = v;
    previousOutput[channel + 1] = u;
}

//==============================================================================
EquirippleOversampler::EquirippleOversampler (size_t channels, size_t numStages, bool isMaximumQuality)
    : numChannels (channels)
{
    // numChannels must be positive and numStages between 1 and 4.
    jassert (numChannels > 0 && numStages >= 1 && numStages <= 4);

    stages.resize (numStages);

    for (size_t n = 0; n < numStages; ++n)
    {
        // The parameters juce::dsp::Oversampling gives its equiripple stages.
        auto twUp   = (isMaximumQuality ? 0.10f : 0.12f) * (n == 0 ? 0.5f : 1.0f);
        auto twDown = (isMaximumQuality ? 0.12f : 0.15f) * (n == 0 ? 0.5f : 1.0f);

        auto gaindBStartUp    = (isMaximumQuality ? -90.0f : -70.0f);
        auto gaindBStartDown  = (isMaximumQuality ? -75.0f : -60.0f);
        auto gaindBFactorUp   = (isMaximumQuality ? 10.0f  : 8.0f);
        auto gaindBFactorDown = (isMaximumQuality ? 10.0f  : 8.0f);

        auto& stage = stages[n];
        // Later stages need less stopband attenuation. With maximum quality, stage 2 up-samples
        // with -90 + 10 * 2 = -70 dB.
        stage.up.design (twUp, gaindBStartUp + gaindBFactorUp * (float) n);
        stage.down.design (twDown, gaindBStartDown + gaindBFactorDown * (float) n);
        stage.oddDelay = stage.down.half / 2 + 1;
    }
}

float EquirippleOversampler::getUncompensatedLatency() const noexcept
{
    auto latency = 0.0f;
    size_t order = 1;

    for (auto& stage : stages)
    {
        // Stage s runs at 2^(s+1) times the base rate. With two stages the total is L0 / 2 + L1 /
        // 4.
        order *= 2;
        latency += stage.getLatency() / static_cast<float> (order);
    }

    return latency;
}

float EquirippleOversampler::getLatencyInSamples() const noexcept
{
    return getUncompensatedLatency() + fractionalDelay;
}

void EquirippleOversampler::initProcessing (size_t maximumNumberOfSamplesBeforeOversampling)
{
    auto length = maximumNumberOfSamplesBeforeOversampling;
    for (auto& stage : stages)
    {
        // Each stage's input is twice the previous stage's, so its buffers are sized for the
        // doubled length.
        stage.prepare (numChannels, length);
        length *= 2;
    }

    delay.prepare (numChannels);

    // The delay that brings the latency up to the next whole sample, as juce::dsp::Oversampling
    // sets it: at least 0.618 samples (the Thiran filter's useful range), so 1 more when less.
    const auto latency = getUncompensatedLatency();
    // For example, latency 10.25 gives 0.75, which is kept. Latency 10.5 gives 0.5, raised to 1.5.
    // A whole latency gives 1.0, reset to 0 so that no delay runs.
    fractionalDelay = 1.0f - (latency - std::floor (latency));

    if (fractionalDelay == 1.0f)
        fractionalDelay = 0.0f;
    else if (fractionalDelay < 0.618f)
        fractionalDelay += 1.0f;

    delay.setDelay (fractionalDelay);

    isReady = true;
    // Zeroes the filters' history and the delay state so the first block starts from silence.
    reset();
}

void EquirippleOversampler::reset() noexcept
{
    for (auto& stage : stages)
        stage.reset();
    delay.reset();
}

juce::dsp::AudioBlock<float> EquirippleOversampler::processSamplesUp (const juce::dsp::AudioBlock<const float>& inputBlock) noexcept
{
    jassert (isReady);

    // Channels beyond those given at construction are ignored.
    const auto channels = std::min (inputBlock.getNumChannels(), numChannels);
    auto n = inputBlock.getNumSamples();

    for (size_t s = 0; s < stages.size(); ++s)
    {
        for (size_t c = 0; c < channels; ++c)
        {
            // Stage 0 reads the caller's block. Each later stage reads the previous stage's
            // buffer, and the length doubles after every stage.
            const auto* input = s == 0 ? inputBlock.getChannelPointer (c)
                                       : stages[s - 1].buffer.getReadPointer ((int) c);
            stages[s].processUp (c, input, (int) n, useAvx2);
        }
        n *= 2;
    }

    // The returned block views the last stage's buffer, so its contents change on the next call.
    return juce::dsp::AudioBlock<float> (stages.back().buffer).getSubBlock (0, n).getSubsetChannelBlock (0, channels);
}

void EquirippleOversampler::processSamplesDown (juce::dsp::AudioBlock<float>& outputBlock) noexcept
{
    jassert (isReady);

    const auto channels = std::min (outputBlock.getNumChannels(), numChannels);
    const auto n = outputBlock.getNumSamples();

    // From the last stage back to the first: each one reads its own buffer and writes into the
    // buffer of the stage before it, the first one into the output block.
    for (auto s = stages.size(); s-- > 0;)
    {
        // Stage s writes length = n * 2^s samples and reads twice that from its own buffer. For
        // example, with n 64 and two stages, stage 1 reads 256 and writes 128, then stage 0 reads
        // 128 and writes 64.
        const auto length = n << s;
        for (size_t c = 0; c < channels; ++c)
        {
            auto* output = s == 0 ? outputBlock.getChannelPointer (c)
                                  : stages[s - 1].buffer.getWritePointer ((int) c);
            stages[s].processDown (c, stages[s].buffer.getReadPointer ((int) c), output, (int) length, useAvx2);
        }
    }

    // The delay runs only when initProcessing chose a non-zero delay. Channels go in pairs, with
    // any odd one left over processed alone.
    if (fractionalDelay > 0.0f)
    {
        size_t c = 0;
        for (; c + 1 < channels; c += 2)
            delay.processPair (c, outputBlock.getChannelPointer (c), outputBlock.getChannelPointer (c + 1), n);
        if (c < channels)
            delay.process (c, outputBlock.getChannelPointer (c), n);
    }
}

} // namespace sysctl
