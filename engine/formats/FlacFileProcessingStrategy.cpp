/*
  ==============================================================================

   FlacFileProcessingStrategy.cpp

  ==============================================================================
*/

#include "engine/formats/FlacFileProcessingStrategy.h"

#include "engine/decoding/AudioReader.h"
#include "engine/decoding/FlacDecoder.h"
#include "engine/formats/FlacEncoder.h"
#include "engine/formats/FlacMetadata.h"
#include "engine/limiter/LimiterProcessor.h"
#include "engine/system/FileReplace.h"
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

/** Starts the new file with the carried metadata; see checkStarted(). */
std::unique_ptr<FlacEncoder> startEncoder (const juce::File& tempFile, const FlacDecoder& decoder,
                                           const FlacMetadataSnapshot& snapshot, juce::int64 expectedLength)
{
    const FlacEncoder::Format format { decoder.getSampleRate(), decoder.getNumChannels(), decoder.getBitsPerSample() };
    return std::make_unique<FlacEncoder> (tempFile, format, snapshot.blocks, expectedLength);
}

/** Fails with the reason when the new file could not be started. */
void checkStarted (const FlacEncoder& encoder, const juce::File& tempFile)
{
    switch (encoder.getStatus())
    {
        case FlacEncoder::Status::ready:               return;
        case FlacEncoder::Status::metadataNotWritten:  fail ("Failed to save metadata for FLAC file: " + tempFile.getFullPathName());
        case FlacEncoder::Status::cannotEncode:        break;
    }

    fail ("Failed to create FLAC writer for: " + tempFile.getFullPathName());
}

/** The frames of a stream whose header does not say, counted by decoding it: the new file's
    seek table is laid out for its length before the first frame is written. Throws what the
    decoder throws, and the reader's too-long error for more frames than a track may have.
*/
juce::int64 countFrames (const juce::File& file)
{
    auto decoder = FlacDecoder::open (file, true);

    if (decoder == nullptr)
        throw std::runtime_error (("Failed to create reader for file: " + file.getFullPathName()).toStdString());

    juce::AudioBuffer<float> block (decoder->getNumChannels(), blockFrames);
    juce::int64 frames = 0;

    while (const auto count = decoder->read (block.getArrayOfWritePointers(), blockFrames))
        if ((frames += count) > AudioReader::maxFrames)
            throw tooLongError (file, AudioReader::maxFrames + 1);

    return frames;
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
        // The limiter goes through the track a block at a time too. It runs to the end even when
        // the new file cannot take its output: a track that the limiter refuses is refused
        // whatever else goes wrong, as when the whole track was limited before anything was written.
        bool written = false;

        try
        {
            encoder = startEncoder (tempFile, *decoder, snapshot, declaredLength > 0 ? declaredLength : countFrames (workingFile));
            written = encoder->getStatus() == FlacEncoder::Status::ready;

            result = limiter->process (*decoder, [&] (const juce::AudioBuffer<float>& frames)
            {
                written = written && encoder->write (frames.getArrayOfReadPointers(), frames.getNumSamples());
            });
        }
        catch (const ExcessiveGainReductionException&)
        {
            throw;
        }
        catch (const std::runtime_error& e)
        {
            fail (e);
        }

        limiter.reset();
        checkStarted (*encoder, tempFile);

        if (! written)
            fail ("Failed to write audio data to: " + tempFile.getFullPathName());
    }
    else
    {
        // A plain gain needs one block at a time: decoded, multiplied, encoded.
        encoder = startEncoder (tempFile, *decoder, snapshot, declaredLength);
        checkStarted (*encoder, tempFile);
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
