/*
  ==============================================================================

   AudioAnalyzer.cpp

  ==============================================================================
*/

#include "engine/analysis/AudioAnalyzer.h"

#include "engine/analysis/AudioReader.h"
#include "engine/analysis/LoudnessMeter.h"
#include "engine/formats/PcmLayout.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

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

    constexpr std::uint32_t infinityBits = 0x7f800000;

    std::string rateText (double rate)
    {
        return PcmLayout::rateText (rate).toStdString();
    }

    /** Throws for a track that cannot be measured: too many channels, a sample rate the meter
        cannot work at (too low for the K-weighting, too high for its counters, not a number).
    */
    void checkMeasurable (int numChannels, double sampleRate)
    {
        if (numChannels > maxChannels)
            throw channelLayoutError (numChannels);

        if (LoudnessMeter::isSampleRateUsable (sampleRate))
            return;

        const auto rate = "Unsupported sample rate: " + rateText (sampleRate) + " Hz";

        if (sampleRate < LoudnessMeter::minSampleRate)
            throw std::runtime_error (rate + " is below the lowest sample rate that can be measured ("
                                      + rateText (LoudnessMeter::minSampleRate) + " Hz)");

        if (sampleRate > LoudnessMeter::maxSampleRate)
            throw std::runtime_error (rate + " is above the highest sample rate that can be measured ("
                                      + rateText (LoudnessMeter::maxSampleRate) + " Hz)");

        throw std::runtime_error (rate + " (the loudness can be measured from " + rateText (LoudnessMeter::minSampleRate)
                                  + " Hz to " + rateText (LoudnessMeter::maxSampleRate) + " Hz)");
    }

    /** Throws when the samples held a NaN or an infinity (their largest magnitude says so). */
    void checkFinite (std::uint32_t peakBits)
    {
        if (peakBits >= infinityBits)
            throw std::runtime_error ("The audio data contains samples that are not finite numbers (NaN or infinity)");
    }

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
        result.peakDb = juce::Decibels::gainToDecibels (peak, -100.0f);
        return result;
    }

    /** Frames decoded and measured at a time. */
    constexpr int blockFrames = 32768;

    /*  Decodes and measures a track a block at a time: the peak and the meter see every
        sample in order, exactly as when the whole track is decoded first, without holding it.
        Returns nothing when the source fails to decode, so that the caller can turn to the
        second decoder.
    */
    std::optional<AnalysisResult> measureInBlocks (const juce::File& file, AudioBlockSource& source)
    {
        const auto numChannels = source.getNumChannels();
        checkMeasurable (numChannels, source.getSampleRate());

        LoudnessMeter meter (source.getSampleRate(), numChannels);
        juce::AudioBuffer<float> block (numChannels, blockFrames);
        std::uint32_t peakBits = 0;
        juce::int64 frames = 0;

        for (;;)
        {
            int count = 0;

            try
            {
                count = source.read (block.getArrayOfWritePointers(), blockFrames);
            }
            catch (const std::runtime_error&)
            {
                return std::nullopt;
            }

            if (count <= 0)
                break;

            // The meter counts frames in an int, as one buffer would hold them.
            frames += count;
            if (frames > AudioReader::maxFrames)
                throw AudioReader::tooLongError (file, frames);

            juce::AudioBuffer<float> view (block.getArrayOfWritePointers(), numChannels, count);

            for (int ch = 0; ch < numChannels; ++ch)
                peakBits = juce::jmax (peakBits, largestMagnitudeBits (view.getReadPointer (ch), count));

            meter.addBlock (view);
        }

        checkFinite (peakBits);
        return resultOf (meter, meter.getMaxShortTermLoudnessSoFar(), peakBits);
    }
}

AudioAnalyzer::AudioAnalyzer()
    : reader (std::make_unique<AudioReader>())
{
}

AudioAnalyzer::~AudioAnalyzer() = default;

AnalysisResult AudioAnalyzer::analyse (const juce::File& file)
{
    try
    {
        const auto checkChannels = [] (int numChannels)
        {
            if (numChannels > maxChannels)
                throw channelLayoutError (numChannels);
        };

        auto source = reader->openSource (file, checkChannels);

        // The empty result of the reader: the file went away after the caller's check.
        if (source == nullptr)
            throw AudioReader::readError (file);

        if (auto result = measureInBlocks (file, *source))
            return *result;

        source.reset();

        if (auto result = measureInBlocks (file, *reader->openFallbackSource (file, checkChannels)))
            return *result;

        throw AudioReader::readError (file);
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
