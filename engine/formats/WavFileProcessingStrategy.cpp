#include "engine/formats/WavFileProcessingStrategy.h"

#include "engine/decoding/PcmLayout.h"
#include "engine/formats/PcmLimiting.h"
#include "engine/decoding/PcmSampleCodec.h"
#include "engine/decoding/StreamIo.h"

#include <climits>
#include <optional>

namespace sysctl
{

using namespace StreamIo;

namespace
{
    const SampleDataFailures failures { "ERROR: Failed to read WAV data chunk",
                                        "ERROR: Failed to extract audio buffer from WAV data chunk",
                                        "ERROR: Failed to write WAV audio buffer to data chunk" };

    /** The header of a RIFF or RIFX WAVE file, when it has the chunks a rewrite needs; otherwise
        nothing, with the warning logged and in `cause`. RF64 files are not rewritten.
    */
    std::optional<PcmLayout> readWavStructure (std::fstream& stream, juce::String& cause)
    {
        const auto layout = PcmLayout::read (stream);
        const auto none = std::optional<PcmLayout>();

        if (layout.container != PcmLayout::Container::riff && layout.container != PcmLayout::Container::rifx)
        {
            // The magic decides between the two warnings; the form type only when it is RIFF/RIFX.
            stream.clear();
            stream.seekg (0);
            char magic[4] = {};
            const bool riffMagic = readExact (stream, magic, 4) && (isChunkId (magic, "RIFF") || isChunkId (magic, "RIFX"));

            return note (cause, riffMagic ? "WARNING: Not a valid WAVE file." : "WARNING: Not a valid RIFF/RIFX file.", none);
        }

        if (layout.extensibleWithoutSubFormat)
            juce::Logger::writeToLog ("Warning: Extensible WAV format indicated but fmt chunk size seems too small.");

        if (layout.formatChunkUsable && layout.dataChunkCount > 0 && layout.dataChunk.size != 0
            && layout.numChannels != 0 && layout.bitsPerSample != 0)
            return layout;

        return note (cause, "WARNING: Failed to parse essential WAV metadata (fmt/data chunks).", none);
    }

    /** The sample encoding of a parsed file, or an empty optional with `problem` logged. */
    std::optional<PcmSampleCodec::Encoding> encodingFor (const PcmLayout& layout, juce::String& problem)
    {
        const auto none = std::optional<PcmSampleCodec::Encoding>();

        // Anything but integer PCM or IEEE float would be damaged by rewriting it as either.
        if (layout.formatCode == PcmLayout::formatExtensible)
            return note (problem, "ERROR: Unsupported WAV sub-format (neither PCM nor IEEE float)", none);

        if (layout.formatCode != PcmLayout::formatPcm && layout.formatCode != PcmLayout::formatIeeeFloat)
            return note (problem, "ERROR: Unsupported WAV format code: " + juce::String (layout.formatCode), none);

        if (const auto encoding = layout.getCodecEncoding())
            return encoding;

        return note (problem, "ERROR: Unsupported bit depth: " + juce::String (layout.bitsPerSample), none);
    }

    /** Checks the data chunk and its sample encoding against the file; returns the number of
        whole frames in the chunk. 0 means failure, with the logged line in `problem` (or none,
        when the chunk is shorter than one frame).
    */
    int countFrames (const PcmLayout& layout, PcmSampleCodec::Encoding& encoding,
                     juce::String& problem)
    {
        const auto chosen = encodingFor (layout, problem);

        if (! chosen)
            return 0;

        // Whatever the reader would refuse (a second fmt or data chunk, a block size that does
        // not fit, an impossible rate) is not rewritten either.
        if (const auto damage = layout.getProblem(); damage.isNotEmpty())
            return note (problem, "ERROR: Invalid WAV header: " + damage, 0);

        encoding = *chosen;
        const auto dataSize = (uint64_t) layout.dataChunk.size;
        const auto numFrames = dataSize / (uint64_t) layout.getFrameBytes();

        if (numFrames > (uint64_t) INT_MAX)
            return note (problem, "ERROR: WAV data chunk has too many frames: " + juce::String ((juce::int64) numFrames), 0);

        // A data chunk that claims more bytes than the file holds (a truncated file, or a
        // stream written without its final size) is refused before anything is read or written.
        if (layout.dataOffset + (juce::int64) dataSize > layout.fileSize)
            return note (problem, failures.read, 0);

        return (int) numFrames;
    }

} // namespace

float WavFileProcessingStrategy::process (const juce::File& workingFile,
                                          float linearGain,
                                          std::unique_ptr<LimiterProcessor> limiter)
{
    const auto path = workingFile.getFullPathName();
    std::fstream stream (path.toStdString(), std::ios::in | std::ios::out | std::ios::binary);

    if (! stream.is_open())
        fail ("ERROR: Failed to open file for read/write: " + path);

    juce::String cause;
    const auto layout = readWavStructure (stream, cause);

    if (! layout)
        fail ("ERROR: WAV data chunk has invalid size: 0", cause);

    auto encoding = PcmSampleCodec::Encoding::int16;
    const auto numFrames = countFrames (*layout, encoding, cause);

    if (numFrames == 0)
        fail (failures.extract, cause);

    const bool bigEndian = layout->samplesAreBigEndian();
    const auto dataOffset = (std::streamoff) layout->dataOffset;
    const auto numChannels = layout->numChannels;

    if (limiter != nullptr)
    {
        // The limiter reads the samples a block at a time and writes them into a new file.
        stream.close();
        return limitIntoNewFile (workingFile, *layout, numFrames, *limiter, failures);
    }

    // Plain gain: the samples are levelled a block at a time, straight in the file.
    applyGainInPlaceOrFail (stream, dataOffset, numFrames, encoding, bigEndian,
                            numChannels, linearGain, failures);

    stream.close();

    if (stream.fail())
        fail (failures.write);

    return 0.0f;
}

} // namespace sysctl
