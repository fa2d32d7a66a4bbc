/*
  ==============================================================================

   FlacFileProcessingStrategy.cpp

  ==============================================================================
*/

#include "engine/formats/FlacFileProcessingStrategy.h"

#include "engine/analysis/AudioReader.h"
#include "engine/formats/FlacDecoder.h"
#include "engine/formats/FlacEncoder.h"
#include "engine/formats/FlacMetadata.h"
#include "engine/limiter/LimiterProcessor.h"
#include "engine/staging/FileReplace.h"
#include "engine/system/TemporaryFile.h"

#include <stdexcept>

namespace sysctl
{

namespace
{

[[noreturn]] void fail (const juce::String& message)
{
    juce::Logger::writeToLog (message);
    throw std::runtime_error (message.toStdString());
}

[[noreturn]] void fail (const std::exception& e)
{
    fail (juce::String (juce::CharPointer_UTF8 (e.what())));
}

/** Frames decoded, levelled and encoded at a time on the plain-gain path. */
constexpr int blockFrames = 32768;

/** Starts the new file with the carried metadata, or fails with the reason. */
std::unique_ptr<FlacEncoder> startEncoder (const juce::File& tempFile, const FlacDecoder& decoder,
                                           const FlacMetadataSnapshot& snapshot, juce::int64 expectedLength)
{
    const FlacEncoder::Format format { decoder.getSampleRate(), decoder.getNumChannels(), decoder.getBitsPerSample() };
    auto encoder = std::make_unique<FlacEncoder> (tempFile, format, snapshot.blocks, expectedLength);

    switch (encoder->getStatus())
    {
        case FlacEncoder::Status::ready:               return encoder;
        case FlacEncoder::Status::metadataNotWritten:  fail ("Failed to save metadata for FLAC file: " + tempFile.getFullPathName());
        case FlacEncoder::Status::cannotEncode:        break;
    }

    fail ("Failed to create FLAC writer for: " + tempFile.getFullPathName());
}

} // namespace

//==============================================================================
FlacFileProcessingStrategy::FlacFileProcessingStrategy() = default;
FlacFileProcessingStrategy::~FlacFileProcessingStrategy() = default;

float FlacFileProcessingStrategy::process (const juce::File& workingFile,
                                           float linearGain,
                                           std::unique_ptr<LimiterProcessor> limiter)
{
    auto decoder = FlacDecoder::open (workingFile, true);

    if (decoder == nullptr)
        fail ("Failed to create reader for file: " + workingFile.getFullPathName());

    const auto declaredLength = decoder->getDeclaredLength();

    if (declaredLength > AudioReader::maxFrames)
        fail ("Track is too long to be processed: " + workingFile.getFullPathName() + " ("
              + juce::String (declaredLength) + " samples per channel, at most "
              + juce::String (AudioReader::maxFrames) + ")");

    FlacMetadataSnapshot snapshot;

    try
    {
        snapshot = readFlacMetadata (workingFile);
    }
    catch (const std::runtime_error& e)
    {
        fail (e);
    }

    // The new file, deleted on every way out of here but the successful one.
    TemporaryFile temporary (workingFile);
    const auto& tempFile = temporary.getFile();

    if (! temporary.wasCreated())
        fail ("Failed to create FLAC writer for: " + workingFile.getFullPathName() + " (" + temporary.getError() + ")");

    std::unique_ptr<FlacEncoder> encoder;
    float result = 0.0f;

    if (limiter != nullptr)
    {
        // The limiter looks ahead and is calibrated on the whole track: it gets it whole.
        AudioData track;

        try
        {
            track = AudioReader::readAll (*decoder, workingFile);
        }
        catch (const std::runtime_error& e)
        {
            fail (e);
        }

        limiter->process (track.buffer, track.sampleRate);
        result = limiter->getMaxGainReductionDb();
        limiter.reset();

        encoder = startEncoder (tempFile, *decoder, snapshot, track.buffer.getNumSamples());

        if (! encoder->write (track.buffer.getArrayOfReadPointers(), track.buffer.getNumSamples()))
            fail ("Failed to write audio data to: " + tempFile.getFullPathName());
    }
    else
    {
        // A plain gain needs one block at a time: decoded, multiplied, encoded.
        encoder = startEncoder (tempFile, *decoder, snapshot, declaredLength);
        juce::AudioBuffer<float> block (decoder->getNumChannels(), blockFrames);

        for (;;)
        {
            int count = 0;

            try
            {
                count = decoder->read (block.getArrayOfWritePointers(), blockFrames);
            }
            catch (const std::runtime_error& e)
            {
                fail (e);
            }

            if (count == 0)
                break;

            juce::AudioBuffer<float> levelled (block.getArrayOfWritePointers(), block.getNumChannels(), count);
            levelled.applyGain (linearGain);

            if (! encoder->write (levelled.getArrayOfReadPointers(), count))
                fail ("Failed to write audio data to: " + tempFile.getFullPathName());
        }
    }

    if (! encoder->finish())
        fail ("Failed to write audio data to: " + tempFile.getFullPathName());

    encoder.reset();
    decoder.reset();

    if (! moveFileIntoPlace (tempFile, workingFile))
        throw std::runtime_error ("Failed to replace original file: " + workingFile.getFileName().toStdString());

    temporary.release();
    return result;
}

} // namespace sysctl
