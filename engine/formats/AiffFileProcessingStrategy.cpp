#include "engine/formats/AiffFileProcessingStrategy.h"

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
    /** Where the sample data of the SSND chunk lies; -1 when no usable chunk was found. */
    struct SsndLocation
    {
        std::streamoff dataStart = -1;
        std::streamoff dataSize = -1;
    };

    /** Logs what the walk over the chunks met, and finds the samples of the SSND chunk. When
        it is unusable, `cause` holds the line that was logged.
    */
    SsndLocation findSsndChunk (const PcmLayout& layout, juce::String& cause)
    {
        if (! layout.headerComplete)
            juce::Logger::writeToLog ("Failed to read AIFF header");

        if (layout.overran)
            juce::Logger::writeToLog ("Chunk size (" + juce::String (layout.firstOverrun.size) + ") exceeds file size at offset: "
                                      + juce::String (layout.firstOverrun.offset));

        SsndLocation location;

        if (! layout.isAiff() || layout.dataChunkCount == 0)
            return location;

        if (layout.dataChunk.size < 8)
            return note (cause, "WARNING: Found SSND chunk but size (" + juce::String (layout.dataChunk.size) + ") is too small.",
                         location);

        // Behind the chunk header and the two 32-bit fields offset and block size.
        location.dataStart = layout.dataChunk.offset + 16;
        location.dataSize = (std::streamoff) layout.dataChunk.size - 8;
        return location;
    }

    /** Checks everything that decides how the samples are laid out; logs and returns the
        problem's line when they cannot be rewritten as big-endian integers.
    */
    std::optional<PcmSampleCodec::Encoding> encodingFor (const PcmLayout& layout, juce::String& problem)
    {
        const auto none = std::optional<PcmSampleCodec::Encoding>();

        // Without exactly one COMM chunk the format is not known for certain.
        if (layout.formatChunkCount != 1 || ! layout.formatChunkUsable)
            return note (problem, "ERROR: Invalid AIFF header: " + layout.getProblem(), none);

        // Only uncompressed big-endian integers can be rewritten here: little-endian ('sowt'),
        // float ('fl32') or compressed AIFF-C data would be destroyed.
        if (layout.compressionType != 0
            && layout.compressionType != PcmLayout::fourCC ("NONE")
            && layout.compressionType != PcmLayout::fourCC ("twos"))
            return note (problem, "ERROR: Unsupported AIFF-C compression type: " + PcmLayout::codeText (layout.compressionType), none);

        if (layout.ssndOffset != 0)
            return note (problem, "ERROR: Unsupported SSND data offset: " + juce::String (layout.ssndOffset), none);

        // (Only the integer encodings can be left here: the type was checked above.)
        const auto encoding = layout.getCodecEncoding();

        if (! encoding)
            return note (problem, "ERROR: Unsupported bit depth: " + juce::String (layout.bitsPerSample), none);

        if (layout.numChannels <= 0)
            return note (problem, "ERROR: Invalid channel count: " + juce::String (layout.numChannels), none);

        // Whatever the reader would refuse (a second SSND chunk, an impossible rate) is not
        // rewritten either.
        if (const auto damage = layout.getProblem(); damage.isNotEmpty())
            return note (problem, "ERROR: Invalid AIFF header: " + damage, none);

        return encoding;
    }

    const SampleDataFailures failures { "ERROR: Failed to read SSND chunk data",
                                        "ERROR: Failed to extract audio buffer from SSND chunk",
                                        "ERROR: Failed to write audio buffer to SSND chunk" };

    /** Checks the SSND sample data and its encoding against the file; returns the number of
        whole frames in it. 0 means failure, with the logged line in `problem` (or none, when
        the data is shorter than one frame).
    */
    int countFrames (const PcmLayout& layout, const SsndLocation& ssnd, PcmSampleCodec::Encoding& encoding,
                     juce::String& problem)
    {
        const auto chosen = encodingFor (layout, problem);

        if (! chosen)
            return 0;

        encoding = *chosen;
        const auto frameSize = (std::streamoff) PcmSampleCodec::bytesPerSample (encoding) * layout.numChannels;
        const auto numFrames = ssnd.dataSize / frameSize;

        if (numFrames > (std::streamoff) INT_MAX)
            return note (problem, "ERROR: SSND chunk has too many frames: " + juce::String ((juce::int64) numFrames), 0);

        // A chunk that claims more than the file holds is refused before anything is read or written.
        if (ssnd.dataStart + ssnd.dataSize > layout.fileSize)
            return note (problem, failures.read, 0);

        return (int) numFrames;
    }

} // namespace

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

    const auto layout = PcmLayout::read (stream);

    juce::String cause;
    const auto ssnd = findSsndChunk (layout, cause);

    if (ssnd.dataSize <= 0)
        fail ("ERROR: SSND chunk has invalid size: " + juce::String ((juce::int64) ssnd.dataSize), cause);

    auto encoding = PcmSampleCodec::Encoding::int16;
    const auto numFrames = countFrames (layout, ssnd, encoding, cause);

    if (numFrames == 0)
        fail (failures.extract, cause);

    if (limiter != nullptr)
    {
        // The limiter reads the samples a block at a time and writes them into a new file.
        stream.close();
        return limitIntoNewFile (workingFile, layout, numFrames, *limiter, failures);
    }

    // Plain gain: the samples are levelled a block at a time, straight in the file.
    applyGainInPlaceOrFail (stream, ssnd.dataStart, numFrames, encoding, true,
                            layout.numChannels, linearGain, failures);

    stream.close();

    if (stream.fail())
        fail (failures.write);

    return 0.0f;
}

} // namespace sysctl
