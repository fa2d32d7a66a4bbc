/*
  ==============================================================================

   FlacFileProcessingStrategy.cpp

  ==============================================================================
*/

#include "engine/formats/FlacFileProcessingStrategy.h"

#include "engine/formats/FlacMetadata.h"
#include "engine/limiter/LimiterProcessor.h"
#include "engine/staging/FileReplace.h"

#include <juce_cryptography/juce_cryptography.h>

#include <taglib/flacfile.h>
#include <taglib/flacproperties.h>

#include <limits>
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

//==============================================================================
/** What the STREAMINFO block of a FLAC file promises about its audio. */
struct StreamInfo
{
    bool valid = false;
    juce::int64 sampleFrames = 0;   // 0 = unknown
    juce::MemoryBlock md5;          // all zeros = not set
};

StreamInfo readStreamInfo (const juce::File& file)
{
    StreamInfo info;
    TagLib::FLAC::File flac (file.getFullPathName().toRawUTF8(), true, TagLib::AudioProperties::Average);

    if (! flac.isValid())
        return info;

    if (auto* properties = flac.audioProperties())
    {
        const auto signature = properties->signature();
        info.valid = true;
        info.sampleFrames = (juce::int64) properties->sampleFrames();
        info.md5 = juce::MemoryBlock (signature.data(), signature.size());
    }

    return info;
}

bool isSet (const juce::MemoryBlock& md5)
{
    for (size_t i = 0; i < md5.getSize(); ++i)
        if (md5[i] != 0)
            return true;

    return false;
}

//==============================================================================
/**
    The decoded samples laid out as FLAC computes its MD5 signature over them:
    interleaved, each sample a little-endian signed integer of (bits + 7) / 8 bytes.

    Only for depths up to 24 bits, where every decoded float is exactly the
    integer sample divided by 2^(bits - 1).
*/
class PcmSignatureStream  : public juce::InputStream
{
public:
    PcmSignatureStream (const juce::AudioBuffer<float>& source, int bitsPerSample)
        : buffer (source),
          bytesPerSample ((bitsPerSample + 7) / 8),
          scale ((float) (1 << (bitsPerSample - 1))),
          frameBytes (buffer.getNumChannels() * bytesPerSample),
          chunk ((size_t) (framesPerChunk * frameBytes))
    {
        jassert (bitsPerSample >= 4 && bitsPerSample <= 24);
    }

    juce::int64 getTotalLength() override   { return (juce::int64) buffer.getNumSamples() * frameBytes; }
    bool isExhausted() override             { return position >= getTotalLength(); }
    juce::int64 getPosition() override      { return position; }
    bool setPosition (juce::int64 newPosition) override { return newPosition == position; }

    int read (void* destBuffer, int maxBytesToRead) override
    {
        auto* dest = static_cast<juce::uint8*> (destBuffer);
        int done = 0;

        while (done < maxBytesToRead)
        {
            if (chunkPosition == chunkSize && ! fillChunk())
                break;

            const auto count = juce::jmin (maxBytesToRead - done, chunkSize - chunkPosition);
            std::memcpy (dest + done, chunk.get() + chunkPosition, (size_t) count);
            chunkPosition += count;
            done += count;
        }

        position += done;
        return done;
    }

private:
    bool fillChunk()
    {
        const auto numFrames = juce::jmin (framesPerChunk, buffer.getNumSamples() - nextFrame);

        if (numFrames <= 0)
            return false;

        auto* out = chunk.get();
        const auto numChannels = buffer.getNumChannels();

        for (int i = nextFrame; i < nextFrame + numFrames; ++i)
        {
            for (int ch = 0; ch < numChannels; ++ch)
            {
                auto value = (juce::uint32) juce::roundToInt (buffer.getReadPointer (ch)[i] * scale);

                for (int b = 0; b < bytesPerSample; ++b)
                {
                    *out++ = (juce::uint8) (value & 0xff);
                    value >>= 8;
                }
            }
        }

        nextFrame += numFrames;
        chunkSize = numFrames * frameBytes;
        chunkPosition = 0;
        return true;
    }

    static constexpr int framesPerChunk = 4096;

    const juce::AudioBuffer<float>& buffer;
    const int bytesPerSample;
    const float scale;
    const int frameBytes;
    juce::HeapBlock<juce::uint8> chunk;
    int chunkSize = 0, chunkPosition = 0, nextFrame = 0;
    juce::int64 position = 0;
};

/** True when the decoded audio has the length and, where it can be checked (depths
    up to 24 bits, signature set), the MD5 signature that the header gives. */
bool matchesStreamInfo (const juce::AudioBuffer<float>& buffer, int bitsPerSample, const StreamInfo& info)
{
    if (info.sampleFrames > 0 && info.sampleFrames != buffer.getNumSamples())
        return false;

    if (! isSet (info.md5) || bitsPerSample < 4 || bitsPerSample > 24)
        return true;

    PcmSignatureStream samples (buffer, bitsPerSample);
    return juce::MD5 (samples).getRawChecksumData() == info.md5;
}

//==============================================================================
/** Size and MD5 of the audio frames of a FLAC file, i.e. of everything after "fLaC"
    and the metadata blocks; size -1 when the file does not have that shape. */
struct AudioFramesDigest
{
    juce::int64 size = -1;
    juce::MemoryBlock md5;

    bool operator== (const AudioFramesDigest& other) const  { return size == other.size && md5 == other.md5; }
};

AudioFramesDigest digestAudioFrames (const juce::File& file)
{
    AudioFramesDigest digest;
    juce::FileInputStream fileStream (file);

    if (! fileStream.openedOk())
        return digest;

    juce::BufferedInputStream in (fileStream, 1 << 16);
    const auto total = in.getTotalLength();
    char magic[4] = {};

    if (in.read (magic, 4) != 4 || std::memcmp (magic, "fLaC", 4) != 0)
        return digest;

    for (;;)
    {
        juce::uint8 header[4] = {};

        if (in.read (header, 4) != 4)
            return digest;

        const auto isLast = (header[0] & 0x80) != 0;
        const auto blockEnd = in.getPosition() + ((header[1] << 16) | (header[2] << 8) | header[3]);

        if (blockEnd > total || ! in.setPosition (blockEnd))
            return digest;

        if (isLast)
            break;
    }

    digest.size = total - in.getPosition();
    digest.md5 = juce::MD5 (in, digest.size).getRawChecksumData();
    return digest;
}

//==============================================================================
/**
    Forwards to a file stream and remembers whether anything failed on the way.

    The FLAC writer owns its stream and finishes the file only when it is
    destroyed, so failures of its last writes cannot be reported by it; this
    stream records them, and the size the file should end up with, in a
    WriteCheck that outlives the writer.
*/
struct WriteCheck
{
    bool failed = false;
    juce::int64 expectedSize = 0;
};

class CheckedFileOutputStream  : public juce::OutputStream
{
public:
    CheckedFileOutputStream (std::unique_ptr<juce::FileOutputStream> streamToUse, WriteCheck& checkToUpdate)
        : stream (std::move (streamToUse)), check (checkToUpdate)
    {
    }

    ~CheckedFileOutputStream() override
    {
        flush();
    }

    void flush() override
    {
        stream->flush();
        noteStatus();
    }

    bool setPosition (juce::int64 newPosition) override
    {
        return note (stream->setPosition (newPosition));
    }

    juce::int64 getPosition() override
    {
        return stream->getPosition();
    }

    bool write (const void* data, size_t numBytes) override
    {
        const auto ok = note (stream->write (data, numBytes));
        check.expectedSize = juce::jmax (check.expectedSize, stream->getPosition());
        return ok;
    }

private:
    bool note (bool ok)
    {
        if (! ok)
            check.failed = true;

        noteStatus();
        return ok;
    }

    void noteStatus()
    {
        if (stream->getStatus().failed())
            check.failed = true;
    }

    std::unique_ptr<juce::FileOutputStream> stream;
    WriteCheck& check;
};

//==============================================================================
/** Deletes the temporary file on every way out of process() except the successful one. */
struct TemporaryFileRemover
{
    explicit TemporaryFileRemover (const juce::File& f) : file (f) {}
    ~TemporaryFileRemover()   { if (armed && file.existsAsFile()) file.deleteFile(); }

    const juce::File& file;
    bool armed = true;
};

} // namespace

//==============================================================================
FlacFileProcessingStrategy::FlacFileProcessingStrategy()
    : flacFormat (std::make_unique<juce::FlacAudioFormat>()),
      formatManager (std::make_unique<juce::AudioFormatManager>())
{
    formatManager->registerBasicFormats();
}

FlacFileProcessingStrategy::~FlacFileProcessingStrategy() = default;

juce::File FlacFileProcessingStrategy::getTemporaryFileFor (const juce::File& workingFile)
{
    return workingFile.getSiblingFile (workingFile.getFileNameWithoutExtension() + "_temp.flac");
}

float FlacFileProcessingStrategy::process (const juce::File& workingFile,
                                           float linearGain,
                                           std::unique_ptr<LimiterProcessor> limiter)
{
    const auto tempFile = getTemporaryFileFor (workingFile);

    // A file stream opened on an existing file appends to it, so a leftover from an
    // earlier run must really be gone before anything is written.
    if (tempFile.existsAsFile() && ! tempFile.deleteFile())
        fail ("Failed to remove stale temporary file: " + tempFile.getFullPathName());

    auto snapshot = readFlacMetadata (workingFile);
    float result = 0.0f;

    std::unique_ptr<juce::AudioFormatReader> reader (formatManager->createReaderFor (workingFile));

    if (reader == nullptr)
        fail ("Failed to create reader for file: " + workingFile.getFullPathName());

    // JUCE's reader keeps only the low 32 bits of the header's length, so the
    // header is asked as well.
    const auto streamInfo = readStreamInfo (workingFile);
    const auto length = reader->lengthInSamples;

    if (juce::jmax (length, streamInfo.sampleFrames) > std::numeric_limits<int>::max())
        fail ("Track is too long to be processed: " + workingFile.getFullPathName() + " ("
              + juce::String (juce::jmax (length, streamInfo.sampleFrames)) + " samples per channel, at most "
              + juce::String (std::numeric_limits<int>::max()) + ")");

    const auto sampleRate = reader->sampleRate;
    const auto numChannels = (int) reader->numChannels;
    const auto bitsPerSample = (int) reader->bitsPerSample;
    juce::AudioBuffer<float> buffer (numChannels, (int) length);

    if (! reader->read (&buffer, 0, (int) length, 0, true, true))
        fail ("Failed to read audio data from: " + workingFile.getFullPathName());

    reader.reset();

    // The decoder skips damaged frames without telling, and the reader fills what is
    // missing with silence; the length and MD5 signature in the stream's header show it.
    if (streamInfo.valid && ! matchesStreamInfo (buffer, bitsPerSample, streamInfo))
        fail ("FLAC stream is damaged (the decoded audio does not match its header's signature): "
              + workingFile.getFullPathName());

    if (limiter != nullptr)
    {
        limiter->process (buffer, sampleRate);
        result = limiter->getMaxGainReductionDb();
        limiter.reset();
    }
    else
    {
        buffer.applyGain (linearGain);
    }

    TemporaryFileRemover remover (tempFile);
    WriteCheck writeCheck;

    {
        auto fileStream = std::make_unique<juce::FileOutputStream> (tempFile, (size_t) 0x8000);

        if (! fileStream->openedOk())
            fail ("Failed to create FLAC writer for: " + tempFile.getFullPathName()
                  + " (" + fileStream->getStatus().getErrorMessage() + ")");

        auto outputStream = std::make_unique<CheckedFileOutputStream> (std::move (fileStream), writeCheck);

        std::unique_ptr<juce::AudioFormatWriter> writer (flacFormat->createWriterFor (outputStream.get(),
                                                                                     sampleRate,
                                                                                     (unsigned int) numChannels,
                                                                                     bitsPerSample,
                                                                                     {},
                                                                                     0));

        if (writer == nullptr)
            fail ("Failed to create FLAC writer for: " + tempFile.getFullPathName());

        outputStream.release(); // the writer owns it now

        if (! writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()))
            fail ("Failed to write audio data to: " + tempFile.getFullPathName());

        // Destroying the writer finishes the stream and closes the file.
    }

    if (writeCheck.failed || tempFile.getSize() != writeCheck.expectedSize)
        fail ("Failed to write audio data to: " + tempFile.getFullPathName());

    // Saving the tags rewrites the file; TagLib does not report every failed write, so
    // the audio frames are compared before and after.
    const auto framesBefore = digestAudioFrames (tempFile);

    if (framesBefore.size < 0)
        fail ("Failed to write audio data to: " + tempFile.getFullPathName());

    // Without its tags the new file would lose what the track had, so it is given up.
    bool tagsWritten = false;

    try
    {
        tagsWritten = writeFlacMetadata (tempFile, std::move (snapshot));
    }
    catch (const std::exception& e)
    {
        fail ("Error in file processing: " + juce::String (juce::CharPointer_UTF8 (e.what())));
    }

    if (! tagsWritten || ! (digestAudioFrames (tempFile) == framesBefore))
        fail ("Failed to save metadata for FLAC file: " + tempFile.getFullPathName());

    if (! moveFileIntoPlace (tempFile, workingFile))
        throw std::runtime_error ("Failed to replace original file: " + workingFile.getFileName().toStdString());

    remover.armed = false;
    return result;
}

} // namespace sysctl
