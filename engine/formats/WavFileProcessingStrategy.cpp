#include "engine/formats/WavFileProcessingStrategy.h"

#include "engine/decoding/PcmLayout.h"
#include "engine/formats/PcmLimiting.h"
#include "engine/formats/RewriteRefusal.h"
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

    /** What the header of a WAV file tells the rewriter: where its samples lie and how they
        are encoded, or why they cannot be rewritten (nothing is logged here).
    */
    struct WavCheck : HeaderFindings
    {
        std::optional<PcmLayout> layout;
        PcmSampleCodec::Encoding encoding = PcmSampleCodec::Encoding::int16;
        int numFrames = 0;
    };

    /** Plain words for a WAV whose sample encoding the rewriter has no layout for. */
    juce::String encodingReason (const PcmLayout& layout)
    {
        switch (layout.getSampleType())
        {
            case PcmLayout::SampleType::uint8:    return "8-bit WAV";
            case PcmLayout::SampleType::float64:  return "64-bit float WAV";
            default:                              return juce::String (layout.bitsPerSample) + "-bit WAV";
        }
    }

    /** The header of a RIFF or RIFX WAVE file, when it has the chunks a rewrite needs; RF64
        files are not rewritten. */
    void readWavStructure (std::istream& stream, WavCheck& check)
    {
        const auto layout = PcmLayout::read (stream);
        const auto ending = "ERROR: WAV data chunk has invalid size: 0";

        if (layout.container != PcmLayout::Container::riff && layout.container != PcmLayout::Container::rifx)
        {
            // The magic decides between the two warnings; the form type only when it is RIFF/RIFX.
            stream.clear();
            stream.seekg (0);
            char magic[4] = {};
            const bool riffMagic = readExact (stream, magic, 4) && (isChunkId (magic, "RIFF") || isChunkId (magic, "RIFX"));

            check.note (riffMagic ? "WARNING: Not a valid WAVE file." : "WARNING: Not a valid RIFF/RIFX file.");
            check.refuse (ending, layout.container == PcmLayout::Container::rf64 ? "RF64 WAV" : "not a RIFF or RIFX WAVE file");
            return;
        }

        if (layout.extensibleWithoutSubFormat)
            check.lines.add ("Warning: Extensible WAV format indicated but fmt chunk size seems too small.");

        if (layout.formatChunkUsable && layout.dataChunkCount > 0 && layout.dataChunk.size != 0
            && layout.numChannels != 0 && layout.bitsPerSample != 0)
        {
            check.layout = layout;
            return;
        }

        check.note ("WARNING: Failed to parse essential WAV metadata (fmt/data chunks).");
        check.refuse (ending, layout.dataChunkCount > 0 && layout.dataChunk.size == 0 ? "WAV written without its final size"
                                                                                     : "WAV without usable fmt and data chunks");
    }

    /** The sample encoding of a parsed file, or nothing with the problem noted and its reason. */
    std::optional<PcmSampleCodec::Encoding> encodingFor (const PcmLayout& layout, WavCheck& check, juce::String& reason)
    {
        // Anything but integer PCM or IEEE float would be damaged by rewriting it as either.
        if (layout.formatCode == PcmLayout::formatExtensible)
        {
            check.note ("ERROR: Unsupported WAV sub-format (neither PCM nor IEEE float)");
            reason = "WAV whose samples are neither PCM nor float";
            return {};
        }

        if (layout.formatCode != PcmLayout::formatPcm && layout.formatCode != PcmLayout::formatIeeeFloat)
        {
            check.note ("ERROR: Unsupported WAV format code: " + juce::String (layout.formatCode));
            reason = "WAV of format code " + juce::String (layout.formatCode) + ", neither PCM nor float";
            return {};
        }

        if (const auto encoding = layout.getCodecEncoding())
            return encoding;

        check.note ("ERROR: Unsupported bit depth: " + juce::String (layout.bitsPerSample));
        reason = encodingReason (layout);
        return {};
    }

    /** Checks the data chunk and its sample encoding against the file, and counts the whole
        frames in the chunk. */
    void countFrames (const PcmLayout& layout, WavCheck& check)
    {
        juce::String reason;
        const auto chosen = encodingFor (layout, check, reason);

        if (! chosen)
            return check.refuse (failures.extract, reason);

        // Whatever the reader would refuse (a second fmt or data chunk, a block size that does
        // not fit, an impossible rate) is not rewritten either.
        if (const auto damage = layout.getProblem(); damage.isNotEmpty())
        {
            check.note ("ERROR: Invalid WAV header: " + damage);
            return check.refuse (failures.extract, "damaged WAV header: " + damage);
        }

        check.encoding = *chosen;
        const auto dataSize = (uint64_t) layout.dataChunk.size;
        const auto numFrames = dataSize / (uint64_t) layout.getFrameBytes();

        if (numFrames > (uint64_t) INT_MAX)
        {
            check.note ("ERROR: WAV data chunk has too many frames: " + juce::String ((juce::int64) numFrames));
            return check.refuse (failures.extract, "WAV too long to rewrite");
        }

        // A data chunk that claims more bytes than the file holds (a truncated file, or a
        // stream written without its final size) is refused before anything is read or written.
        if (layout.dataOffset + (juce::int64) dataSize > layout.fileSize)
        {
            check.note (failures.read);
            return check.refuse (failures.extract, layout.dataChunk.size == 0xFFFFFFFFu
                                                       ? "WAV written without its final size"
                                                       : "WAV sound data cut short, or written without its final size");
        }

        if (numFrames == 0)
            return check.refuse (failures.extract, "WAV without a whole frame of sound data");

        check.numFrames = (int) numFrames;
    }

    WavCheck checkRewrite (std::istream& stream)
    {
        WavCheck check;
        readWavStructure (stream, check);

        if (check.layout)
            countFrames (*check.layout, check);

        return check;
    }

} // namespace

std::optional<RewriteRefusal> WavFileProcessingStrategy::refusalFor (const juce::File& track)
{
    std::ifstream stream (track.getFullPathName().toStdString(), std::ios::binary);

    if (! stream.is_open())
        return RewriteRefusal { {}, "WAV that cannot be opened" };

    return checkRewrite (stream).refusal;
}

float WavFileProcessingStrategy::process (const juce::File& workingFile,
                                          float linearGain,
                                          std::unique_ptr<LimiterProcessor> limiter)
{
    const auto path = workingFile.getFullPathName();
    std::fstream stream (path.toStdString(), std::ios::in | std::ios::out | std::ios::binary);

    if (! stream.is_open())
        fail ("ERROR: Failed to open file for read/write: " + path);

    const auto check = checkRewrite (stream);
    check.logAndRefuse();

    const auto& layout = check.layout;
    const auto numFrames = check.numFrames;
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
    applyGainInPlaceOrFail (stream, dataOffset, numFrames, check.encoding, bigEndian,
                            numChannels, linearGain, failures);

    stream.close();

    if (stream.fail())
        fail (failures.write);

    return 0.0f;
}

} // namespace sysctl
