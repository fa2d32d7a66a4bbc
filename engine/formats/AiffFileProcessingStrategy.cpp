#include "engine/formats/AiffFileProcessingStrategy.h"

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
    const SampleDataFailures failures { "ERROR: Failed to read SSND chunk data",
                                        "ERROR: Failed to extract audio buffer from SSND chunk",
                                        "ERROR: Failed to write audio buffer to SSND chunk" };

    /** What the header of an AIFF file tells the rewriter: where its samples lie and how they
        are encoded, or why they cannot be rewritten (nothing is logged here).
    */
    struct AiffCheck : HeaderFindings
    {
        PcmLayout layout;
        std::streamoff dataStart = -1;      // the SSND chunk's samples; -1 when no usable chunk was found
        std::streamoff dataSize = -1;
        PcmSampleCodec::Encoding encoding = PcmSampleCodec::Encoding::int16;
        int numFrames = 0;
    };

    /** Notes what the walk over the chunks met, and finds the samples of the SSND chunk. */
    void findSsndChunk (AiffCheck& check)
    {
        const auto& layout = check.layout;

        if (! layout.headerComplete)
            check.lines.add ("Failed to read AIFF header");

        if (layout.overran)
            check.lines.add ("Chunk size (" + juce::String (layout.firstOverrun.size) + ") exceeds file size at offset: "
                             + juce::String (layout.firstOverrun.offset));

        const auto invalidSize = [&check] { return "ERROR: SSND chunk has invalid size: " + juce::String ((juce::int64) check.dataSize); };

        if (! layout.isAiff() || layout.dataChunkCount == 0)
            return check.refuse (invalidSize(), layout.isAiff() ? "AIFF without sound data" : "not an AIFF file");

        if (layout.dataChunk.size < 8)
        {
            check.note ("WARNING: Found SSND chunk but size (" + juce::String (layout.dataChunk.size) + ") is too small.");
            return check.refuse (invalidSize(), layout.dataChunk.size == 0 ? "AIFF written without its final size"
                                                                           : "AIFF whose sound data chunk is too small");
        }

        // Behind the chunk header and the two 32-bit fields offset and block size.
        check.dataStart = layout.dataChunk.offset + 16;
        check.dataSize = (std::streamoff) layout.dataChunk.size - 8;
    }

    /** Plain words for an AIFF-C compression type that is not big-endian integers. */
    juce::String compressionReason (uint32_t type)
    {
        const auto code = PcmLayout::codeText (type);

        if (type == PcmLayout::fourCC ("sowt"))
            return "AIFF-C with little-endian samples ('" + code + "')";

        if (type == PcmLayout::fourCC ("fl32") || type == PcmLayout::fourCC ("FL32")
            || type == PcmLayout::fourCC ("fl64") || type == PcmLayout::fourCC ("FL64"))
            return "AIFF-C with float samples ('" + code + "')";

        return "compressed AIFF-C ('" + code + "')";
    }

    /** Checks everything that decides how the samples are laid out; nothing with the problem
        noted and its reason when they cannot be rewritten as big-endian integers.
    */
    std::optional<PcmSampleCodec::Encoding> encodingFor (const PcmLayout& layout, AiffCheck& check, juce::String& reason)
    {
        // Without exactly one COMM chunk the format is not known for certain.
        if (layout.formatChunkCount != 1 || ! layout.formatChunkUsable)
        {
            check.note ("ERROR: Invalid AIFF header: " + layout.getProblem());
            reason = "damaged AIFF header: " + layout.getProblem();
            return {};
        }

        // Only uncompressed big-endian integers can be rewritten here: little-endian ('sowt'),
        // float ('fl32') or compressed AIFF-C data would be destroyed.
        if (layout.compressionType != 0
            && layout.compressionType != PcmLayout::fourCC ("NONE")
            && layout.compressionType != PcmLayout::fourCC ("twos"))
        {
            check.note ("ERROR: Unsupported AIFF-C compression type: " + PcmLayout::codeText (layout.compressionType));
            reason = compressionReason (layout.compressionType);
            return {};
        }

        if (layout.ssndOffset != 0)
        {
            check.note ("ERROR: Unsupported SSND data offset: " + juce::String (layout.ssndOffset));
            reason = "AIFF sound data with an offset";
            return {};
        }

        // (Only the integer encodings can be left here: the type was checked above.)
        const auto encoding = layout.getCodecEncoding();

        if (! encoding)
        {
            check.note ("ERROR: Unsupported bit depth: " + juce::String (layout.bitsPerSample));
            reason = juce::String (layout.bitsPerSample) + "-bit AIFF";
            return {};
        }

        if (layout.numChannels <= 0)
        {
            check.note ("ERROR: Invalid channel count: " + juce::String (layout.numChannels));
            reason = "AIFF without channels";
            return {};
        }

        // Whatever the reader would refuse (a second SSND chunk, an impossible rate) is not
        // rewritten either.
        if (const auto damage = layout.getProblem(); damage.isNotEmpty())
        {
            check.note ("ERROR: Invalid AIFF header: " + damage);
            reason = "damaged AIFF header: " + damage;
            return {};
        }

        return encoding;
    }

    /** Checks the SSND sample data and its encoding against the file, and counts the whole
        frames in it. */
    void countFrames (AiffCheck& check)
    {
        const auto& layout = check.layout;
        juce::String reason;
        const auto chosen = encodingFor (layout, check, reason);

        if (! chosen)
            return check.refuse (failures.extract, reason);

        check.encoding = *chosen;
        const auto frameSize = (std::streamoff) PcmSampleCodec::bytesPerSample (check.encoding) * layout.numChannels;
        const auto numFrames = check.dataSize / frameSize;

        if (numFrames > (std::streamoff) INT_MAX)
        {
            check.note ("ERROR: SSND chunk has too many frames: " + juce::String ((juce::int64) numFrames));
            return check.refuse (failures.extract, "AIFF too long to rewrite");
        }

        // A chunk that claims more than the file holds is refused before anything is read or written.
        if (check.dataStart + check.dataSize > layout.fileSize)
        {
            check.note (failures.read);
            return check.refuse (failures.extract, "AIFF sound data cut short, or written without its final size");
        }

        if (numFrames == 0)
            return check.refuse (failures.extract, "AIFF without a whole frame of sound data");

        check.numFrames = (int) numFrames;
    }

    AiffCheck checkRewrite (std::istream& stream)
    {
        AiffCheck check;
        check.layout = PcmLayout::read (stream);
        findSsndChunk (check);

        if (! check.refusal && check.dataSize <= 0)
            check.refuse ("ERROR: SSND chunk has invalid size: " + juce::String ((juce::int64) check.dataSize),
                          "AIFF without sound data");

        if (! check.refusal)
            countFrames (check);

        return check;
    }

} // namespace

std::optional<RewriteRefusal> AiffFileProcessingStrategy::refusalFor (const juce::File& track)
{
    std::ifstream stream (track.getFullPathName().toStdString(), std::ios::binary);

    if (! stream.is_open())
        return RewriteRefusal { {}, "AIFF that cannot be opened" };

    return checkRewrite (stream).refusal;
}

double AiffFileProcessingStrategy::decodeExtended (const uint8_t bytes[10]) noexcept
{
    return PcmLayout::decodeExtended (bytes);
}

float AiffFileProcessingStrategy::process (const juce::File& workingFile,
                                           float linearGain,
                                           std::unique_ptr<LimiterProcessor> limiter)
{
    const auto path = workingFile.getFullPathName();
    std::fstream stream (path.toStdString(), std::ios::in | std::ios::out | std::ios::binary);

    if (! stream.is_open())
        fail ("ERROR: Failed to open file for read/write: " + path);

    const auto check = checkRewrite (stream);
    check.logAndRefuse();

    if (limiter != nullptr)
    {
        // The limiter reads the samples a block at a time and writes them into a new file.
        stream.close();
        return limitIntoNewFile (workingFile, check.layout, check.numFrames, *limiter, failures);
    }

    // Plain gain: the samples are levelled a block at a time, straight in the file.
    applyGainInPlaceOrFail (stream, check.dataStart, check.numFrames, check.encoding, true,
                            check.layout.numChannels, linearGain, failures);

    stream.close();

    if (stream.fail())
        fail (failures.write);

    return 0.0f;
}

} // namespace sysctl
