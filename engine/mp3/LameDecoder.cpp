/*
  ==============================================================================

   LameDecoder.cpp

  ==============================================================================
*/

#include "engine/mp3/LameDecoder.h"
#include "engine/mp3/Mp3StreamParser.h"

#include <limits>
#include <stdexcept>

namespace sysctl
{

namespace
{
    /** Deletes a temporary file when the decode ends, however it ends. */
    struct TemporaryFileGuard
    {
        explicit TemporaryFileGuard (juce::File f) : file (std::move (f)) {}
        ~TemporaryFileGuard() { if (file.existsAsFile()) file.deleteFile(); }

        juce::File file;
        JUCE_DECLARE_NON_COPYABLE (TemporaryFileGuard)
    };

    std::runtime_error decodeError (const juce::File& mp3File)
    {
        return std::runtime_error ("Error reading audio data from file: " + mp3File.getFullPathName().toStdString());
    }
}

LameDecoder::LameDecoder (juce::AudioFormatManager* manager, const juce::File& program, int timeout)
    : formatManager (manager), lameExecutable (program), timeoutMs (timeout)
{
}

juce::int64 LameDecoder::findAudioStart (const juce::MemoryBlock& block, juce::int64 searchFrom)
{
    juce::MemoryInputStream in (block, false);
    const auto start = juce::jlimit ((juce::int64) 0, (juce::int64) block.getSize(), searchFrom);
    const auto first = Mp3StreamParser::findFirstFrame (in, start);
    return first >= 0 ? first : start;
}

AudioData LameDecoder::decode (const juce::File& mp3File)
{
    if (! lameExecutable.existsAsFile())
        throw std::runtime_error ("Error reading audio data from file (LAME decoder not found): "
                                  + mp3File.getFullPathName().toStdString());

    juce::MemoryBlock bytes;

    if (! mp3File.loadFileAsData (bytes))
        throw decodeError (mp3File);

    juce::int64 tagEnd = 0;
    {
        Mp3StreamParser parser (mp3File);
        uint64_t offset = 0;

        if (parser.getAudioDataOffset (offset).wasOk())
            tagEnd = (juce::int64) juce::jmin (offset, (uint64_t) bytes.getSize());
    }

    const auto audioStart = findAudioStart (bytes, tagEnd);

    TemporaryFileGuard trimmed (juce::File::createTempFile (".mp3"));
    TemporaryFileGuard decoded (juce::File::createTempFile (".wav"));

    const auto* data = static_cast<const char*> (bytes.getData()) + audioStart;

    if (! trimmed.file.replaceWithData (data, bytes.getSize() - (size_t) audioStart))
        throw decodeError (mp3File);

    bytes.reset();

    const auto run = LameProgram::run (LameProgram::decodeArguments (lameExecutable, trimmed.file, decoded.file),
                                       timeoutMs);

    if (! run.succeeded() || ! decoded.file.existsAsFile() || decoded.file.getSize() == 0)
        throw decodeError (mp3File);

    AudioData result;
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formatManager->createReaderFor (decoded.file));

        if (reader == nullptr || reader->lengthInSamples <= 0
            || reader->lengthInSamples > (juce::int64) std::numeric_limits<int>::max())
            throw decodeError (mp3File);

        const int length = (int) reader->lengthInSamples;
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, length);

        if (! reader->read (&buffer, 0, length, 0, true, true))
            throw decodeError (mp3File);

        result.buffer = std::move (buffer);
        result.sampleRate = reader->sampleRate;
        result.bitsPerSample = (int) reader->bitsPerSample;
        result.metadata = reader->metadataValues;
    }

    return result;
}

} // namespace sysctl
