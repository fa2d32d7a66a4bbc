/*
  ==============================================================================

   AudioAnalyzer.cpp

  ==============================================================================
*/

#include "engine/analysis/AudioAnalyzer.h"

#include "engine/analysis/LoudnessMeter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace sysctl
{

namespace
{
    constexpr int maxChannels = 2;

    UnsupportedChannelLayoutException channelLayoutError (int numChannels)
    {
        return UnsupportedChannelLayoutException ("Surround/multichannel audio is not supported ("
                                                  + std::to_string (numChannels)
                                                  + " channels); only mono and stereo files can be processed.");
    }

    /*  The largest absolute value of the samples, as the bit pattern of a float.

        With the sign bit cleared, the bit patterns of floats order like their values,
        and infinities and NaNs lie above every finite value, so one integer maximum
        yields the peak and tells whether any sample is not a finite number.
    */
    std::uint32_t largestMagnitudeBits (const float* samples, int numSamples) noexcept
    {
        std::int32_t largest = 0;

        for (int i = 0; i < numSamples; ++i)
        {
            std::int32_t bits;
            std::memcpy (&bits, samples + i, sizeof (bits));
            bits &= 0x7fffffff;
            largest = bits > largest ? bits : largest;
        }

        return (std::uint32_t) largest;
    }

    constexpr std::uint32_t infinityBits = 0x7f800000;
}

AudioAnalyzer::AudioAnalyzer()
    : reader (std::make_unique<AudioReader>())
{
}

AudioAnalyzer::~AudioAnalyzer() = default;

AnalysisResult AudioAnalyzer::analyse (const juce::File& file)
{
    if (reader == nullptr)
        throw std::runtime_error ("Error reading audio data from file: " + file.getFullPathName().toStdString());

    try
    {
        auto data = reader->read (file, [] (int numChannels)
        {
            if (numChannels > maxChannels)
                throw channelLayoutError (numChannels);
        });

        const int numChannels = data.buffer.getNumChannels();
        const int numSamples = data.buffer.getNumSamples();

        // The fallback decoder only reports its channel count after decoding.
        if (numChannels > maxChannels)
            throw channelLayoutError (numChannels);

        // The empty result of the reader: the file went away after the caller's check.
        if (numChannels == 0 && numSamples == 0 && data.sampleRate == 0.0)
            throw std::runtime_error ("Error reading audio data from file: " + file.getFullPathName().toStdString());

        if (! LoudnessMeter::isSampleRateUsable (data.sampleRate))
            throw std::runtime_error ("Unsupported sample rate: " + juce::String (data.sampleRate).toStdString()
                                      + " Hz (the loudness can only be measured from 10 Hz up)");

        std::uint32_t peakBits = 0;
        for (int ch = 0; ch < numChannels; ++ch)
            peakBits = juce::jmax (peakBits, largestMagnitudeBits (data.buffer.getReadPointer (ch), numSamples));

        if (peakBits >= infinityBits)
            throw std::runtime_error ("The audio data contains samples that are not finite numbers (NaN or infinity)");

        float peak;
        std::memcpy (&peak, &peakBits, sizeof (peak));

        AnalysisResult result;

        {
            LoudnessMeter meter (data.sampleRate, numChannels);

            // The decoded buffer is not needed any more, so the meter takes it over
            // instead of getting a copy.
            result.loudnessLufs = meter.getMaxShortTermLoudness (std::move (data.buffer));
            result.loudestWindowStart = meter.getLoudestWindowStart();

            if (meter.hadNonFiniteSamples() || ! std::isfinite (result.loudnessLufs))
                throw std::runtime_error ("The loudness cannot be measured: the samples are too large "
                                          "for it to be a finite number");
        }

        result.peakDb = juce::Decibels::gainToDecibels (peak, -100.0f);
        return result;
    }
    catch (const UnsupportedChannelLayoutException&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error ("Failed to analyze file '" + file.getFileName().toStdString() + "': " + e.what());
    }
}

} // namespace sysctl
