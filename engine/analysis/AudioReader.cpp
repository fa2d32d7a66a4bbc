/*
  ==============================================================================

   AudioReader.cpp

  ==============================================================================
*/

#include "engine/analysis/AudioReader.h"

#include "engine/AppConstants.h"
#include "engine/mp3/LameDecoder.h"

#include <limits>
#include <stdexcept>

namespace sysctl
{

namespace
{
    std::runtime_error readError (const juce::File& file)
    {
        return std::runtime_error ("Error reading audio data from file: " + file.getFullPathName().toStdString());
    }
}

AudioReader::AudioReader()
    : formatManager (std::make_unique<juce::AudioFormatManager>())
{
    formatManager->registerBasicFormats();
    lameDecoder = std::make_unique<LameDecoder> (formatManager.get());
}

AudioReader::~AudioReader() = default;

AudioData AudioReader::read (const juce::File& file)
{
    return read (file, {});
}

AudioData AudioReader::read (const juce::File& file, const ChannelCheck& checkChannels)
{
    if (! AppConstants::supportedExtensions.contains (file.getFileExtension().toLowerCase()) || ! file.exists())
        return {};

    std::unique_ptr<juce::AudioFormatReader> reader (formatManager->createReaderFor (file));

    if (reader != nullptr)
    {
        // One buffer holds at most 2^31 - 1 samples per channel; a longer track is refused
        // rather than measured in part.
        const auto length = reader->lengthInSamples;

        if (length > (juce::int64) std::numeric_limits<int>::max())
            throw std::runtime_error ("Error reading audio data from file: " + file.getFullPathName().toStdString()
                                      + " (the track is too long: " + std::to_string (length)
                                      + " sample frames, at most "
                                      + std::to_string (std::numeric_limits<int>::max()) + " can be read)");

        if (checkChannels)
            checkChannels ((int) reader->numChannels);

        const int numSamples = (int) juce::jmax ((juce::int64) 0, length);
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, numSamples);

        if (reader->read (&buffer, 0, numSamples, 0, true, true))
        {
            AudioData data;
            data.buffer = std::move (buffer);
            data.sampleRate = reader->sampleRate;
            data.bitsPerSample = (int) reader->bitsPerSample;
            data.metadata = reader->metadataValues;
            return data;
        }

        reader.reset();
        juce::Logger::writeToLog ("fallback audio reader invoked " + file.getFullPathName());
    }

    return readWithFallbackDecoder (file);
}

AudioData AudioReader::readWithFallbackDecoder (const juce::File& file)
{
    // MP3 files that JUCE's own reader cannot handle go to the external decoder, which
    // throws its own error when it cannot read them either.
    if (file.hasFileExtension ("mp3"))
        return lameDecoder->decode (file);

    throw readError (file);
}

} // namespace sysctl
