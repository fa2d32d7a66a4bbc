/*
  ==============================================================================

   LameDecoder.cpp

  ==============================================================================
*/

#include "engine/mp3/LameDecoder.h"
#include "engine/mp3/Mp3StreamParser.h"
#include "engine/staging/FileReplace.h"
#include "engine/system/TemporaryFile.h"

#include <limits>
#include <stdexcept>

namespace sysctl
{

namespace
{
    // Every failure after the program is found gives this one message; only a missing program has
    // its own.
    std::runtime_error decodeError (const juce::File& mp3File)
    {
        return std::runtime_error ("Error reading audio data from file: " + mp3File.getFullPathName().toStdString());
    }
}

LameDecoder::LameDecoder (juce::AudioFormatManager* manager, const juce::File& program, int timeout,
                          const juce::File& folder)
    : formatManager (manager), lameExecutable (program), timeoutMs (timeout), temporaryFolder (folder)
{
}

// searchFrom is clamped to the block first, so 5000 on a 4000-byte block searches from 4000. When
// no frame is found (a negative result), the clamped start is returned and the bytes from there
// are passed on as they are.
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

    // Stays 0 when the parser reports an error. An offset past the loaded bytes is cut to their
    // size, so the start can never lie beyond the data.
    juce::int64 tagEnd = 0;
    {
        Mp3StreamParser parser (mp3File);
        uint64_t offset = 0;

        if (parser.getAudioDataOffset (offset).wasOk())
            tagEnd = (juce::int64) juce::jmin (offset, (uint64_t) bytes.getSize());
    }

    const auto audioStart = findAudioStart (bytes, tagEnd);

    // Both deleted when the decode ends, however it ends. The program takes a name ending in
    // ".mpg" for MPEG audio of any layer (and honours the LAME tag's delay and padding), as it
    // does one ending in ".mp3".
    const TemporaryFile trimmed (temporaryFolder, mp3File.getFileName(), ".mpg");
    // No extension is given here, so the program's WAV output carries a name that tells nothing of
    // its format.
    const TemporaryFile decoded (temporaryFolder, mp3File.getFileName());

    if (! trimmed.wasCreated() || ! decoded.wasCreated())
        throw decodeError (mp3File);

    const auto* data = static_cast<const char*> (bytes.getData()) + audioStart;

    if (! writeFileChecked (trimmed.getFile(), data, bytes.getSize() - (size_t) audioStart))
        throw decodeError (mp3File);

    // The loaded file is freed before the program runs, so it is not held in memory during the
    // decode; `data` is not used after this.
    bytes.reset();

    const auto run = LameProgram::run (LameProgram::decodeArguments (lameExecutable, trimmed.getFile(), decoded.getFile()),
                                       timeoutMs);

    // An empty output counts as a failure even when the program reports success.
    if (! run.succeeded() || decoded.getFile().getSize() == 0)
        throw decodeError (mp3File);

    // The reader and its stream close at the end of this block, before the temporary files are
    // deleted on return.
    AudioData result;
    {
        // The output's name tells no format: it is read as the WAV it is.
        auto* wav = formatManager->findFormatForFileExtension (".wav");
        auto stream = decoded.getFile().createInputStream();
        // The stream is released to the reader, which owns it from then on. A missing WAV format
        // or an unopened stream leaves the reader null, and the check below throws.
        std::unique_ptr<juce::AudioFormatReader> reader (wav != nullptr && stream != nullptr
                                                             ? wav->createReaderFor (stream.release(), true)
                                                             : nullptr);

        // The length must fit in an int, because the buffer and read() take int sample counts.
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
