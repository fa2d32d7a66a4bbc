/*
  ==============================================================================

   AudioAnalyzer.cpp

  ==============================================================================
*/

#include "engine/analysis/AudioAnalyzer.h"

#include "engine/decoding/AudioReader.h"
#include "engine/analysis/LoudnessMeter.h"
#include "engine/analysis/TrackLevelMeter.h"
#include "engine/decoding/PcmLayout.h"
#include "engine/system/JobAbandon.h"

#include <optional>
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

        TrackLevelMeter meter (source.getSampleRate(), numChannels);
        juce::AudioBuffer<float> block (numChannels, blockFrames);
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
                throw tooLongError (file, frames);

            meter.addBlock (juce::AudioBuffer<float> (block.getArrayOfWritePointers(), numChannels, count));
            JobAbandon::throwIfRequested();
        }

        return meter.getResult();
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
            throw readError (file);

        if (auto result = measureInBlocks (file, *source))
            return *result;

        source.reset();

        if (auto result = measureInBlocks (file, *reader->openFallbackSource (file, checkChannels)))
            return *result;

        throw readError (file);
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
