#include "engine/formats/AiffFileProcessingStrategy.h"

#include "engine/formats/PcmSampleCodec.h"
#include "engine/formats/StreamIo.h"

#include <climits>
#include <cmath>
#include <optional>

namespace sysctl
{

using namespace StreamIo;

namespace
{
    constexpr uint32_t fourCC (const char (&code)[5]) noexcept
    {
        return ((uint32_t) (uint8_t) code[0] << 24) | ((uint32_t) (uint8_t) code[1] << 16)
             | ((uint32_t) (uint8_t) code[2] << 8) | (uint32_t) (uint8_t) code[3];
    }

    juce::String fourCCToString (uint32_t code)
    {
        juce::String text;

        for (int shift = 24; shift >= 0; shift -= 8)
        {
            const auto c = (char) ((code >> shift) & 0xFF);
            text << ((c >= 0x20 && c < 0x7F) ? juce::String::charToString ((juce::juce_wchar) c) : juce::String ("?"));
        }

        return text;
    }

    /** Where the sample data of the SSND chunk lies; -1 when no usable chunk was found. */
    struct SsndLocation
    {
        std::streamoff dataStart = -1;
        std::streamoff dataSize = -1;
        uint32_t offsetField = 0; ///< bytes of alignment before the first sample
    };

    /** Reads the COMM chunk (wherever it is) into `format`; fields that no COMM chunk sets keep
        their defaults. Problems are only logged: the SSND search decides whether the file
        can be processed. The stream's position is kept.
    */
    void parseCommChunk (std::fstream& stream, AiffFormatInfo& format)
    {
        if (! stream.is_open())
        {
            juce::Logger::writeToLog ("ERROR: File stream is not open in parseCommChunk.");
            return;
        }

        const auto remembered = stream.tellg();
        stream.seekg (0, std::ios::end);
        const auto fileSize = (std::streamoff) stream.tellg();
        stream.seekg (0);

        auto restore = [&]
        {
            stream.clear();
            stream.seekg (remembered);
        };

        if (fileSize < 0)
        {
            juce::Logger::writeToLog ("ERROR: Could not determine file size.");
            restore();
            return;
        }

        char header[12];

        if (! readExact (stream, header, 12))
        {
            juce::Logger::writeToLog ("Failed to read AIFF header");
            restore();
            return;
        }

        std::streamoff offset = 12;

        while (offset + 8 <= fileSize)
        {
            stream.clear();
            stream.seekg (offset);
            char id[4];
            uint32_t chunkSize = 0;

            if (! readExact (stream, id, 4) || ! readUnsigned (stream, true, chunkSize))
            {
                juce::Logger::writeToLog ("Failed to read chunk at offset: " + juce::String ((juce::int64) offset));
                break;
            }

            if (offset + (std::streamoff) chunkSize + 8 > fileSize)
            {
                juce::Logger::writeToLog ("Chunk size (" + juce::String (chunkSize) + ") exceeds file size at offset: "
                                          + juce::String ((juce::int64) offset));
                break;
            }

            if (isChunkId (id, "COMM"))
            {
                uint16_t channels = 0, bits = 0;
                uint32_t frames = 0;
                uint8_t rate[10];

                if (! readUnsigned (stream, true, channels))
                {
                    juce::Logger::writeToLog ("Failed to read numChannels in COMM chunk");
                    break;
                }

                format.numChannels = (int16_t) channels;

                if (! readUnsigned (stream, true, frames))
                {
                    juce::Logger::writeToLog ("Failed to read sampleFrames in COMM chunk");
                    break;
                }

                format.numSampleFrames = frames;

                if (! readUnsigned (stream, true, bits))
                {
                    juce::Logger::writeToLog ("Failed to read bitDepth in COMM chunk");
                    break;
                }

                format.bitDepth = (int16_t) bits;

                if (! readExact (stream, rate, 10))
                {
                    juce::Logger::writeToLog ("Failed to read sampleRate in COMM chunk");
                    break;
                }

                format.sampleRate = AiffFileProcessingStrategy::decodeExtended (rate);

                // AIFF-C adds the compression type; a shorter chunk means plain big-endian PCM.
                uint32_t compression = 0;
                format.compressionType = (chunkSize >= 22 && readUnsigned (stream, true, compression)) ? compression : 0;
            }

            offset += (std::streamoff) chunkSize + (std::streamoff) (chunkSize & 1) + 8;
        }

        restore();
    }

    /** Finds the first SSND chunk. When it is unusable, `cause` holds the line that was logged. */
    SsndLocation findSsndChunk (std::fstream& stream, juce::String& cause)
    {
        SsndLocation location;

        auto note = [&cause] (const juce::String& line)
        {
            juce::Logger::writeToLog (line);
            cause = line;
        };

        if (! stream.good())
        {
            note ("ERROR: Input file stream state not good in findSSNDChunk.");
            stream.clear();
            return location;
        }

        const auto remembered = stream.tellg();
        stream.seekg (12);

        while (stream.good())
        {
            const auto position = (std::streamoff) stream.tellg();

            if (position < 0)
                break;

            char id[4];
            uint32_t chunkSize = 0;

            if (! readExact (stream, id, 4) || ! readUnsigned (stream, true, chunkSize))
                break;

            if (isChunkId (id, "SSND"))
            {
                if (chunkSize < 8)
                {
                    note ("WARNING: Found SSND chunk but size (" + juce::String (chunkSize) + ") is too small.");
                    break;
                }

                uint32_t offsetField = 0;
                location.offsetField = readUnsigned (stream, true, offsetField) ? offsetField : 0;
                location.dataStart = position + 16;
                location.dataSize = (std::streamoff) chunkSize - 8;
                break;
            }

            const auto next = position + 8 + (std::streamoff) chunkSize + (std::streamoff) (chunkSize & 1);

            if (next <= position)
            {
                note ("ERROR: Invalid chunk size/padding, stopping search.");
                break;
            }

            stream.seekg (next);
        }

        stream.clear();
        stream.seekg (remembered);
        return location;
    }

    /** Checks everything that decides how the samples are laid out; logs and returns the
        problem's line when they cannot be rewritten as big-endian integers.
    */
    std::optional<PcmSampleCodec::Encoding> encodingFor (const AiffFormatInfo& format, const SsndLocation& ssnd,
                                                         juce::String& problem)
    {
        auto refuse = [&problem] (const juce::String& line)
        {
            juce::Logger::writeToLog (line);
            problem = line;
            return std::optional<PcmSampleCodec::Encoding>();
        };

        // Only uncompressed big-endian integers can be rewritten here: little-endian ('sowt'),
        // float ('fl32') or compressed AIFF-C data would be destroyed.
        if (format.compressionType != 0
            && format.compressionType != fourCC ("NONE")
            && format.compressionType != fourCC ("twos"))
            return refuse ("ERROR: Unsupported AIFF-C compression type: " + fourCCToString (format.compressionType));

        if (ssnd.offsetField != 0)
            return refuse ("ERROR: Unsupported SSND data offset: " + juce::String (ssnd.offsetField));

        std::optional<PcmSampleCodec::Encoding> encoding;

        switch (format.bitDepth)
        {
            case 16: encoding = PcmSampleCodec::Encoding::int16; break;
            case 24: encoding = PcmSampleCodec::Encoding::int24; break;
            case 32: encoding = PcmSampleCodec::Encoding::int32; break;
            default: return refuse ("ERROR: Unsupported bit depth: " + juce::String (format.bitDepth));
        }

        if (format.numChannels <= 0)
            return refuse ("ERROR: Invalid channel count: " + juce::String (format.numChannels));

        return encoding;
    }

    const SampleDataFailures failures { "ERROR: Failed to read SSND chunk data",
                                        "ERROR: Failed to extract audio buffer from SSND chunk",
                                        "ERROR: Failed to write audio buffer to SSND chunk" };

    /** Checks the SSND sample data and its encoding against the file; returns the number of
        whole frames in it. 0 means failure, with the logged line in `problem` (or none, when
        the data is shorter than one frame).
    */
    int countFrames (std::fstream& stream, const AiffFormatInfo& format, const SsndLocation& ssnd,
                     PcmSampleCodec::Encoding& encoding, juce::String& problem)
    {
        auto refuse = [&problem] (const juce::String& line)
        {
            juce::Logger::writeToLog (line);
            problem = line;
            return 0;
        };

        if (ssnd.dataSize <= 0 || ssnd.dataStart < 0)
            return refuse ("ERROR: Invalid SSND chunk parameters");

        const auto chosen = encodingFor (format, ssnd, problem);

        if (! chosen)
            return 0;

        encoding = *chosen;
        const auto frameSize = (std::streamoff) PcmSampleCodec::bytesPerSample (encoding) * format.numChannels;
        const auto numFrames = ssnd.dataSize / frameSize;

        if (numFrames > (std::streamoff) INT_MAX)
            return refuse ("ERROR: SSND chunk has too many frames: " + juce::String ((juce::int64) numFrames));

        // A chunk that claims more than the file holds is refused before anything is read or written.
        const auto size = fileSize (stream);

        if (size < 0 || ssnd.dataStart + ssnd.dataSize > size)
            return refuse (failures.read);

        return (int) numFrames;
    }

} // namespace

double AiffFileProcessingStrategy::decodeExtended (const uint8_t bytes[10]) noexcept
{
    const bool negative = (bytes[0] & 0x80) != 0;
    const int exponent = ((bytes[0] & 0x7F) << 8) | bytes[1];
    uint64_t mantissa = 0;

    for (int i = 2; i < 10; ++i)
        mantissa = (mantissa << 8) | bytes[i];

    if (exponent == 0 && mantissa == 0)
        return 0.0;

    // mantissa / 2^63 * 2^(exponent - 16383), in one scaling step
    const auto value = std::ldexp ((double) mantissa, exponent - 16383 - 63);
    return negative ? -value : value;
}

float AiffFileProcessingStrategy::process (const juce::File& workingFile,
                                           float linearGain,
                                           std::unique_ptr<LimiterProcessor> limiter)
{
    const auto path = workingFile.getFullPathName();
    std::fstream stream (path.toStdString(), std::ios::in | std::ios::out | std::ios::binary);

    if (! stream.is_open())
        fail ("ERROR: Failed to open file for read/write: " + path);

    AiffFormatInfo format;
    parseCommChunk (stream, format);

    juce::String cause;
    const auto ssnd = findSsndChunk (stream, cause);

    if (ssnd.dataSize <= 0)
        fail ("ERROR: SSND chunk has invalid size: " + juce::String ((juce::int64) ssnd.dataSize), cause);

    auto encoding = PcmSampleCodec::Encoding::int16;
    const auto numFrames = countFrames (stream, format, ssnd, encoding, cause);

    if (numFrames == 0)
        fail (failures.extract, cause);

    float gainReductionDb = 0.0f;

    if (limiter == nullptr)
    {
        // Plain gain: the samples are levelled a block at a time, straight in the file.
        applyGainInPlaceOrFail (stream, ssnd.dataStart, numFrames, encoding, true,
                                format.numChannels, linearGain, failures);
    }
    else
    {
        // The limiter looks ahead across the whole track, so it gets all of it at once.
        juce::HeapBlock<uint8_t> bytes;

        if (! readSampleData (stream, ssnd.dataStart, (size_t) ssnd.dataSize, bytes, failures.read, cause))
            fail (failures.extract, cause);

        if (! (format.sampleRate > 0.0 && std::isfinite (format.sampleRate)))
            fail ("ERROR: Invalid sample rate: " + juce::String (format.sampleRate));

        gainReductionDb = PcmSampleCodec::level (bytes, encoding, true, format.numChannels, numFrames,
                                                 format.sampleRate, linearGain, limiter.get());
        const auto length = (size_t) numFrames * (size_t) format.numChannels * (size_t) PcmSampleCodec::bytesPerSample (encoding);

        if (! writeAt (stream, ssnd.dataStart, bytes, length))
            fail (failures.write);
    }

    stream.close();

    if (stream.fail())
        fail (failures.write);

    return gainReductionDb;
}

} // namespace sysctl
