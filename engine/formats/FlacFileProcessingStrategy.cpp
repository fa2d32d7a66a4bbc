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
#include "engine/formats/RewriteRefusal.h"
#include "engine/limiter/LimiterProcessor.h"
#include "engine/system/FileReplace.h"
#include "engine/system/TemporaryFile.h"

#include <optional>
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

/** Why the track cannot be encoded again: a depth that the encoder does not write. */
std::optional<RewriteRefusal> refusalOf (const FlacDecoder& decoder)
{
    const auto bits = decoder.getBitsPerSample();

    if (FlacEncoder::canEncode (bits))
        return std::nullopt;

    return RewriteRefusal { {}, "FLAC of " + juce::String (bits) + " bits (only 16 and 24-bit FLAC is rewritten)" };
}

/** Fails with the reason when the new file could not be started; a depth that the encoder
    does not write is refused (RewriteRefusedException). */
void checkStarted (const FlacEncoder& encoder, const juce::File& tempFile, const FlacDecoder& decoder)
{
    switch (encoder.getStatus())
    {
        case FlacEncoder::Status::ready:               return;
        case FlacEncoder::Status::metadataNotWritten:  fail ("Failed to save metadata for FLAC file: " + tempFile.getFullPathName());
        case FlacEncoder::Status::cannotEncode:        break;
    }

    if (auto refusal = refusalOf (decoder))
    {
        refusal->cause = "Failed to create FLAC writer for: " + tempFile.getFullPathName();
        juce::Logger::writeToLog (refusal->cause);
        throw RewriteRefusedException (*refusal);
    }

    fail ("Failed to create FLAC writer for: " + tempFile.getFullPathName());
}

/** Starts the new file with the carried metadata; see checkStarted(). */
std::unique_ptr<FlacEncoder> startEncoder (const juce::File& tempFile, const FlacDecoder& decoder,
                                           const FlacMetadataSnapshot& snapshot, juce::int64 expectedLength)
{
    const FlacEncoder::Format format { decoder.getSampleRate(), decoder.getNumChannels(), decoder.getBitsPerSample() };
    return std::make_unique<FlacEncoder> (tempFile, format, snapshot.blocks, expectedLength);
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

//==============================================================================
/** What the rewrite of one track carries from step to step. */
struct Rewrite
{
    const juce::File& workingFile;
    const juce::File& tempFile;
    FlacDecoder& decoder;
    const FlacMetadataSnapshot& snapshot;
    std::unique_ptr<FlacEncoder> encoder {};
};

/** The working copy's decoder; fails when there is none or when its header gives more frames
    than a track may have.
*/
std::unique_ptr<FlacDecoder> openWorkingCopy (const juce::File& workingFile)
{
    auto decoder = FlacDecoder::open (workingFile, true);

    if (decoder == nullptr)
        fail ("Failed to create reader for file: " + workingFile.getFullPathName());

    const auto declaredLength = decoder->getDeclaredLength();

    if (declaredLength > AudioReader::maxFrames)
        fail ("Track is too long to be processed: " + workingFile.getFullPathName() + " ("
              + juce::String (declaredLength) + " samples per channel, at most "
              + juce::String (AudioReader::maxFrames) + ")");

    return decoder;
}

/** The working copy's metadata, which the new file is started with. */
FlacMetadataSnapshot takeMetadataSnapshot (const juce::File& workingFile)
{
    try
    {
        return readFlacMetadata (workingFile);
    }
    catch (const std::runtime_error& e)
    {
        fail (e);
    }
}

/** Fails when the new file could not be made beside the working copy. */
void checkCreated (const TemporaryFile& temporary, const juce::File& workingFile)
{
    if (! temporary.wasCreated())
        fail ("Failed to create FLAC writer for: " + workingFile.getFullPathName() + " (" + temporary.getError() + ")");
}

/** Limits the track into the new file and returns the limiter's largest gain reduction.

    The limiter goes through the track a block at a time too. It runs to the end even when
    the new file cannot take its output: a track that the limiter refuses is refused
    whatever else goes wrong, as when the whole track was limited before anything was written.
*/
float limitIntoNewFile (Rewrite& rewrite, std::unique_ptr<LimiterProcessor> limiter)
{
    const auto declaredLength = rewrite.decoder.getDeclaredLength();
    bool written = false;
    float result = 0.0f;

    try
    {
        rewrite.encoder = startEncoder (rewrite.tempFile, rewrite.decoder, rewrite.snapshot,
                                        declaredLength > 0 ? declaredLength : countFrames (rewrite.workingFile));
        written = rewrite.encoder->getStatus() == FlacEncoder::Status::ready;

        result = limiter->process (rewrite.decoder, [&] (const juce::AudioBuffer<float>& frames)
        {
            written = written && rewrite.encoder->write (frames.getArrayOfReadPointers(), frames.getNumSamples());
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
    checkStarted (*rewrite.encoder, rewrite.tempFile, rewrite.decoder);

    if (! written)
        fail ("Failed to write audio data to: " + rewrite.tempFile.getFullPathName());

    return result;
}

/** Decodes the next block into the buffer and returns its frame count, 0 at the end. */
int readBlock (FlacDecoder& decoder, juce::AudioBuffer<float>& block)
{
    try
    {
        return decoder.read (block.getArrayOfWritePointers(), block.getNumSamples());
    }
    catch (const std::runtime_error& e)
    {
        fail (e);
    }
}

/** Multiplies the track by the gain into the new file: one block at a time, decoded,
    multiplied, encoded.
*/
void applyGainIntoNewFile (Rewrite& rewrite, float linearGain)
{
    rewrite.encoder = startEncoder (rewrite.tempFile, rewrite.decoder, rewrite.snapshot, rewrite.decoder.getDeclaredLength());
    checkStarted (*rewrite.encoder, rewrite.tempFile, rewrite.decoder);
    juce::AudioBuffer<float> block (rewrite.decoder.getNumChannels(), blockFrames);

    while (const auto count = readBlock (rewrite.decoder, block))
    {
        juce::AudioBuffer<float> levelled (block.getArrayOfWritePointers(), block.getNumChannels(), count);
        levelled.applyGain (linearGain);

        if (! rewrite.encoder->write (levelled.getArrayOfReadPointers(), count))
            fail ("Failed to write audio data to: " + rewrite.tempFile.getFullPathName());
    }
}

/** Finishes and closes the new file; fails when its last frames or its seek table could
    not be written.
*/
void finishNewFile (Rewrite& rewrite)
{
    if (! rewrite.encoder->finish())
        fail ("Failed to write audio data to: " + rewrite.tempFile.getFullPathName());

    rewrite.encoder.reset();
}

/** Puts the new file in place of the working copy and keeps it from being deleted. */
void putInPlace (TemporaryFile& temporary, const juce::File& workingFile)
{
    if (! moveFileIntoPlace (temporary.getFile(), workingFile))
        throw std::runtime_error ("Failed to replace original file: " + workingFile.getFileName().toStdString());

    temporary.release();
}

} // namespace

//==============================================================================
std::optional<RewriteRefusal> FlacFileProcessingStrategy::refusalFor (const juce::File& track)
{
    const auto decoder = FlacDecoder::open (track);

    if (decoder == nullptr)
        return RewriteRefusal { "Failed to create reader for file: " + track.getFullPathName(), "FLAC that cannot be decoded" };

    return refusalOf (*decoder);
}

FlacFileProcessingStrategy::FlacFileProcessingStrategy() = default;
FlacFileProcessingStrategy::~FlacFileProcessingStrategy() = default;

float FlacFileProcessingStrategy::process (const juce::File& workingFile,
                                           float linearGain,
                                           std::unique_ptr<LimiterProcessor> limiter)
{
    auto decoder = openWorkingCopy (workingFile);
    const auto snapshot = takeMetadataSnapshot (workingFile);

    // The new file, deleted on every way out of here but the successful one.
    TemporaryFile temporary (workingFile);
    checkCreated (temporary, workingFile);

    Rewrite rewrite { workingFile, temporary.getFile(), *decoder, snapshot };
    float result = 0.0f;

    if (limiter != nullptr)
        result = limitIntoNewFile (rewrite, std::move (limiter));
    else
        applyGainIntoNewFile (rewrite, linearGain);

    finishNewFile (rewrite);
    decoder.reset();

    putInPlace (temporary, workingFile);
    return result;
}

} // namespace sysctl
