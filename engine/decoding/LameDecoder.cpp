/*
  ==============================================================================

   LameDecoder.cpp

  ==============================================================================
*/

#include "engine/decoding/LameDecoder.h"
#include "engine/decoding/ReadErrors.h"
#include "engine/decoding/JuceReaderSource.h"
#include "engine/decoding/Mp3StreamParser.h"
#include "engine/system/TemporaryFile.h"

#include <limits>
#include <stdexcept>
#include <vector>

namespace sysctl
{

namespace
{
    /*  The WAV that the program wrote, read in order a block at a time (JuceReaderSource),
        deleted when the source goes, after its reader has closed it.
    */
    class DecodedWavSource  : public AudioBlockSource
    {
    public:
        DecodedWavSource (std::unique_ptr<TemporaryFile> wavFile, std::unique_ptr<juce::AudioFormatReader> reader,
                          juce::int64 frames, const juce::File& mp3File)
            : wav (std::move (wavFile)), samples (std::move (reader), frames, mp3File)
        {
            describeAs (samples);
        }

        int read (float* const* destination, int maxFrames) override
        {
            return samples.read (destination, maxFrames);
        }

    private:
        std::unique_ptr<TemporaryFile> wav;   // declared first: deleted after the reader has closed it
        JuceReaderSource samples;
    };

    /** Copies the bytes of `file` from `start` to its end into `target`; false when any of it failed. */
    bool copyTail (const juce::File& file, juce::int64 start, const juce::File& target)
    {
        juce::FileInputStream in (file);
        juce::FileOutputStream out (target);

        if (! in.openedOk() || ! out.openedOk() || ! in.setPosition (start))
            return false;

        const auto length = in.getTotalLength() - start;
        const bool copied = out.writeFromInputStream (in, length) == length;
        out.flush();
        return copied && out.getStatus().wasOk();
    }
}

LameDecoder::LameDecoder (juce::AudioFormatManager* manager, const juce::File& program, int timeout,
                          const juce::File& folder)
    : formatManager (manager), lameExecutable (program), timeoutMs (timeout), temporaryFolder (folder)
{
}

juce::int64 LameDecoder::findAudioStart (juce::InputStream& in, juce::int64 searchFrom)
{
    const auto start = juce::jlimit ((juce::int64) 0, in.getTotalLength(), searchFrom);
    const auto first = Mp3StreamParser::findFirstFrame (in, start);
    return first >= 0 ? first : start;
}

std::unique_ptr<AudioBlockSource> LameDecoder::open (const juce::File& mp3File)
{
    if (! lameExecutable.existsAsFile())
        throw std::runtime_error ("Error reading audio data from file (LAME decoder not found): "
                                  + mp3File.getFullPathName().toStdString());

    // Where the copy for the program begins, found in the file itself.
    juce::int64 audioStart = 0;
    {
        juce::FileInputStream in (mp3File);

        if (! in.openedOk())
            throw readError (mp3File);

        uint64_t tagEnd = 0;

        if (Mp3StreamParser (mp3File).getAudioDataOffset (tagEnd).failed())
            tagEnd = 0;

        audioStart = findAudioStart (in, (juce::int64) juce::jmin (tagEnd, (uint64_t) in.getTotalLength()));

        // The program knows no VBRI header and would play its frame as silence.
        audioStart += Mp3StreamParser::vbriFrameLengthAt (in, audioStart);
    }

    // The copy is deleted when this call ends, the WAV with the source that reads it, and both
    // whenever the call fails. The program takes a name ending in ".mpg" for MPEG audio of any
    // layer (and honours the LAME tag's delay and padding), as it does one ending in ".mp3".
    const TemporaryFile trimmed (temporaryFolder, mp3File.getFileName(), ".mpg");
    auto decoded = std::make_unique<TemporaryFile> (temporaryFolder, mp3File.getFileName());

    if (! trimmed.wasCreated() || ! decoded->wasCreated() || ! copyTail (mp3File, audioStart, trimmed.getFile()))
        throw readError (mp3File);

    const auto run = LameProgram::run (LameProgram::decodeArguments (lameExecutable, trimmed.getFile(), decoded->getFile()),
                                       timeoutMs);

    if (! run.succeeded() || decoded->getFile().getSize() == 0)
        throw readError (mp3File);

    // The output's name tells no format: it is read as the WAV it is.
    auto* wav = formatManager->findFormatForFileExtension (".wav");
    auto stream = decoded->getFile().createInputStream();
    std::unique_ptr<juce::AudioFormatReader> reader (wav != nullptr && stream != nullptr
                                                         ? wav->createReaderFor (stream.release(), true)
                                                         : nullptr);

    if (reader == nullptr || reader->lengthInSamples <= 0
        || reader->lengthInSamples > (juce::int64) std::numeric_limits<int>::max())
        throw readError (mp3File);

    const auto frames = reader->lengthInSamples;
    return std::make_unique<DecodedWavSource> (std::move (decoded), std::move (reader), frames, mp3File);
}

} // namespace sysctl
