/*
  ==============================================================================

   LimiterProcessor.cpp

  ==============================================================================
*/

#include "engine/limiter/LimiterProcessor.h"
#include "engine/system/JobAbandon.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace sysctl
{

namespace
{
    /** Frames read from a block source at a time. */
    constexpr int sourceBlockFrames = 32768;
}

LimiterProcessor::LimiterProcessor (std::unique_ptr<LimiterDsp> limiterDsp)
    : dsp (std::move (limiterDsp))
{
}

std::string LimiterProcessor::excessiveGainReductionMessage (float gainReductionDb)
{
    return "Excessive gain reduction detected: " + std::to_string (gainReductionDb) + " dB";
}

//==============================================================================
void LimiterProcessor::begin (int channels, double sampleRate, Output outputToUse)
{
    if (dsp == nullptr)
        throw std::invalid_argument ("Limiter: no limiter to process with");

    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
        throw std::invalid_argument ("Limiter: invalid sample rate " + std::to_string (sampleRate));

    maxGainReductionDb = 0.0f;
    output = std::move (outputToUse);
    runSampleRate = sampleRate;
    numChannels = juce::jmax (0, channels);
    filled = 0;

    if (numChannels == 0)
        return; // nothing to limit

    dsp->prepare ({ sampleRate, (juce::uint32) blockSize, (juce::uint32) numChannels });
    latency = dsp->getLatencySamples();
    toDrop = latency;
    block.setSize (numChannels, blockSize);
}

void LimiterProcessor::push (const float* const* channels, int numFrames)
{
    if (numChannels == 0)
        return;

    for (int done = 0; done < numFrames;)
    {
        const auto count = std::min (blockSize - filled, numFrames - done);

        for (int c = 0; c < numChannels; ++c)
            block.copyFrom (c, filled, channels[c] + done, count);

        filled += count;
        done += count;

        if (filled == blockSize)
            processBlock();
    }
}

void LimiterProcessor::addSilence (int numFrames)
{
    for (int done = 0; done < numFrames;)
    {
        const auto count = std::min (blockSize - filled, numFrames - done);
        block.clear (filled, count);
        filled += count;
        done += count;

        if (filled == blockSize)
            processBlock();
    }
}

void LimiterProcessor::end()
{
    if (numChannels == 0)
        return;

    // The trailing silence pushes the last samples through the limiter's delay; the track
    // then ends with a block shorter than the others, as a whole track's working copy does.
    addSilence (latency);

    if (filled > 0)
        processBlock();

    numChannels = 0;
    output = nullptr;
}

void LimiterProcessor::processBlock()
{
    // The limiter's passes are the long part of a track's work: an abandoned job ends here.
    JobAbandon::throwIfRequested();

    {
        juce::ScopedNoDenormals noDenormals;
        juce::AudioBuffer<float> view (block.getArrayOfWritePointers(), numChannels, 0, filled);
        dsp->process (view);
    }

    const auto gr = dsp->getGainReductionDb();
    if (gr > maxAllowedGainReductionDb)
    {
        numChannels = 0;
        throw ExcessiveGainReductionException (excessiveGainReductionMessage (gr), gr);
    }

    maxGainReductionDb = std::max (maxGainReductionDb, gr);

    // The first `latency` limited frames are the delay's silence, not the track.
    const auto dropped = std::min (toDrop, filled);
    toDrop -= dropped;

    if (filled > dropped && (output || tap))
    {
        const juce::AudioBuffer<float> frames (block.getArrayOfWritePointers(), numChannels, dropped, filled - dropped);

        if (tap)
            tap (frames, runSampleRate);

        if (output)
            output (frames);
    }

    filled = 0;
}

//==============================================================================
void LimiterProcessor::process (juce::AudioBuffer<float>& buffer, double sampleRate)
{
    const auto n = buffer.getNumSamples();

    // The limited track is collected apart, so that a refused track leaves the caller's buffer as it was.
    juce::AudioBuffer<float> limited;
    int written = 0;

    begin (buffer.getNumChannels(), sampleRate, [&] (const juce::AudioBuffer<float>& frames)
    {
        for (int c = 0; c < frames.getNumChannels(); ++c)
            limited.copyFrom (c, written, frames, c, 0, frames.getNumSamples());

        written += frames.getNumSamples();
    });

    if (numChannels == 0)
        return;

    limited.setSize (numChannels, n);
    push (buffer.getArrayOfReadPointers(), n);
    end();

    jassert (written == n);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        buffer.copyFrom (c, 0, limited, c, 0, n);
}

float LimiterProcessor::process (AudioBlockSource& source, Output outputToUse)
{
    begin (source.getNumChannels(), source.getSampleRate(), std::move (outputToUse));

    juce::AudioBuffer<float> frames (source.getNumChannels(), sourceBlockFrames);

    for (;;)
    {
        const auto count = source.read (frames.getArrayOfWritePointers(), sourceBlockFrames);

        if (count <= 0)
            break;

        try
        {
            push (frames.getArrayOfReadPointers(), count);
        }
        catch (const ExcessiveGainReductionException&)
        {
            // A track read whole before it is limited shows its read errors first.
            while (source.read (frames.getArrayOfWritePointers(), sourceBlockFrames) > 0)
            {
            }

            throw;
        }
    }

    end();
    return maxGainReductionDb;
}

} // namespace sysctl
