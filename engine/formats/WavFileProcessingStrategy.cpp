#include "engine/formats/WavFileProcessingStrategy.h"

#include "engine/formats/PcmSampleCodec.h"
#include "engine/formats/StreamIo.h"

#include <climits>
#include <cstring>
#include <optional>

namespace sysctl
{

using namespace StreamIo;

namespace
{
    constexpr uint16_t formatPcm = 1;
    constexpr uint16_t formatIeeeFloat = 3;
    constexpr uint16_t formatExtensible = 0xFFFE;

    // The sub-format identifiers of WAVE_FORMAT_EXTENSIBLE, as they are stored.
    constexpr uint8_t subFormatPcm[16]   = { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
    constexpr uint8_t subFormatFloat[16] = { 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };

    /** Reads a fmt chunk's contents (the stream is at their start) into `info`. */
    void readFmtChunk (std::fstream& stream, uint32_t chunkSize, bool bigEndian, WavFormatInfo& info)
    {
        // A chunk shorter than the basic 16 bytes would make us read the next chunk's bytes as
        // format fields; it is ignored, so that the file ends up without a usable format.
        if (chunkSize < 16)
            return;

        uint16_t audioFormat = 0, numChannels = 0, bitsPerSample = 0;
        uint32_t sampleRate = 0;
        uint8_t skipped[6];

        if (! (readUnsigned (stream, bigEndian, audioFormat)
               && readUnsigned (stream, bigEndian, numChannels)
               && readUnsigned (stream, bigEndian, sampleRate)
               && readExact (stream, skipped, 6)
               && readUnsigned (stream, bigEndian, bitsPerSample)))
            return;

        if (audioFormat == formatExtensible)
        {
            // The extension: its size, the valid bits, the channel mask and the 16-byte
            // sub-format. Samples are always walked at the container width of bitsPerSample,
            // whatever the valid bits say.
            uint16_t extensionSize = 0, validBits = 0;
            uint32_t channelMask = 0;
            uint8_t subFormat[16] = {};

            if (chunkSize >= 40
                && readUnsigned (stream, bigEndian, extensionSize)
                && readUnsigned (stream, bigEndian, validBits)
                && readUnsigned (stream, bigEndian, channelMask)
                && readExact (stream, subFormat, 16))
            {
                if (std::memcmp (subFormat, subFormatPcm, 16) == 0)
                    audioFormat = formatPcm;
                else if (std::memcmp (subFormat, subFormatFloat, 16) == 0)
                    audioFormat = formatIeeeFloat;
            }
            else
            {
                juce::Logger::writeToLog ("Warning: Extensible WAV format indicated but fmt chunk size seems too small.");
            }
        }

        info.audioFormat = audioFormat;
        info.numChannels = numChannels;
        info.sampleRate = sampleRate;
        info.bitsPerSample = bitsPerSample;
    }

    const SampleDataFailures failures { "ERROR: Failed to read WAV data chunk",
                                        "ERROR: Failed to extract audio buffer from WAV data chunk",
                                        "ERROR: Failed to write WAV audio buffer to data chunk" };

    /** Walks the RIFF/RIFX chunks. On failure returns the all-zero record and sets `cause`
        to the warning that was logged.
    */
    WavFormatInfo parseWavStructure (std::fstream& stream, juce::String& cause)
    {
        auto reject = [&cause] (const char* warning)
        {
            juce::Logger::writeToLog (warning);
            cause = warning;
            return WavFormatInfo {};
        };

        WavFormatInfo info;
        char id[4] = {};

        stream.clear();
        stream.seekg (0);

        if (readExact (stream, id, 4) && isChunkId (id, "RIFF"))
            info.bigEndian = 0;
        else if (isChunkId (id, "RIFX"))
            info.bigEndian = 1;
        else
            return reject ("WARNING: Not a valid RIFF/RIFX file.");

        const bool bigEndian = info.bigEndian != 0;
        uint32_t riffSize = 0;
        readUnsigned (stream, bigEndian, riffSize);

        if (! (readExact (stream, id, 4) && isChunkId (id, "WAVE")))
            return reject ("WARNING: Not a valid WAVE file.");

        std::streamoff position = 12;

        while (stream.good())
        {
            stream.seekg (position);
            uint32_t chunkSize = 0;

            if (! readExact (stream, id, 4) || ! readUnsigned (stream, bigEndian, chunkSize))
                break;

            const std::streamoff contents = position + 8;

            if (isChunkId (id, "fmt "))
            {
                readFmtChunk (stream, chunkSize, bigEndian, info);
            }
            else if (isChunkId (id, "data"))
            {
                info.dataSize = chunkSize;
                info.dataOffset = contents;
            }

            position = contents + (std::streamoff) chunkSize + (std::streamoff) (chunkSize & 1);
        }

        stream.clear();

        if (info.dataOffset != 0 && info.dataSize != 0 && info.numChannels != 0 && info.bitsPerSample != 0)
            return info;

        return reject ("WARNING: Failed to parse essential WAV metadata (fmt/data chunks).");
    }

    /** The sample encoding of a parsed file, or an empty optional with `problem` logged. */
    std::optional<PcmSampleCodec::Encoding> encodingFor (const WavFormatInfo& info, juce::String& problem)
    {
        auto refuse = [&problem] (const juce::String& line)
        {
            juce::Logger::writeToLog (line);
            problem = line;
            return std::optional<PcmSampleCodec::Encoding>();
        };

        // Anything but integer PCM or IEEE float would be damaged by rewriting it as either.
        if (info.audioFormat == formatExtensible)
            return refuse ("ERROR: Unsupported WAV sub-format (neither PCM nor IEEE float)");

        if (info.audioFormat != formatPcm && info.audioFormat != formatIeeeFloat)
            return refuse ("ERROR: Unsupported WAV format code: " + juce::String (info.audioFormat));

        if (info.audioFormat == formatIeeeFloat && info.bitsPerSample == 32)
            return PcmSampleCodec::Encoding::float32;

        switch (info.bitsPerSample)
        {
            case 16: return PcmSampleCodec::Encoding::int16;
            case 24: return PcmSampleCodec::Encoding::int24;
            case 32: return PcmSampleCodec::Encoding::int32;
            default: break;
        }

        return refuse ("ERROR: Unsupported bit depth: " + juce::String (info.bitsPerSample));
    }

    /** Checks the data chunk and its sample encoding against the file; returns the number of
        whole frames in the chunk. 0 means failure, with the logged line in `problem` (or none,
        when the chunk is shorter than one frame).
    */
    int countFrames (std::fstream& stream, const WavFormatInfo& info, PcmSampleCodec::Encoding& encoding,
                     juce::String& problem)
    {
        auto refuse = [&problem] (const juce::String& line)
        {
            juce::Logger::writeToLog (line);
            problem = line;
            return 0;
        };

        if (info.dataSize == 0 || info.dataOffset == 0)
            return refuse ("ERROR: Invalid WAV data chunk parameters");

        const auto chosen = encodingFor (info, problem);

        if (! chosen)
            return 0;

        encoding = *chosen;
        const auto frameSize = (uint64_t) PcmSampleCodec::bytesPerSample (encoding) * info.numChannels;
        const auto numFrames = info.dataSize / frameSize;

        if (numFrames > (uint64_t) INT_MAX)
            return refuse ("ERROR: WAV data chunk has too many frames: " + juce::String ((juce::int64) numFrames));

        // A data chunk that claims more bytes than the file holds (a truncated file, or a
        // stream written without its final size) is refused before anything is read or written.
        const auto size = fileSize (stream);

        if (size < 0 || info.dataOffset + (std::streamoff) info.dataSize > size)
            return refuse (failures.read);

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
    const auto info = parseWavStructure (stream, cause);

    if (info.dataSize == 0)
        fail ("ERROR: WAV data chunk has invalid size: " + juce::String (info.dataSize), cause);

    auto encoding = PcmSampleCodec::Encoding::int16;
    const auto numFrames = countFrames (stream, info, encoding, cause);

    if (numFrames == 0)
        fail (failures.extract, cause);

    const bool bigEndian = info.bigEndian != 0;
    float gainReductionDb = 0.0f;

    if (limiter == nullptr)
    {
        // Plain gain: the samples are levelled a block at a time, straight in the file.
        applyGainInPlaceOrFail (stream, info.dataOffset, numFrames, encoding, bigEndian,
                                info.numChannels, linearGain, failures);
    }
    else
    {
        // The limiter looks ahead across the whole track, so it gets all of it at once.
        juce::HeapBlock<uint8_t> bytes;

        if (! readSampleData (stream, info.dataOffset, (size_t) info.dataSize, bytes, failures.read, cause))
            fail (failures.extract, cause);

        if (info.sampleRate == 0)
            fail ("ERROR: Invalid sample rate: 0");

        gainReductionDb = PcmSampleCodec::level (bytes, encoding, bigEndian, info.numChannels, numFrames,
                                                 (double) info.sampleRate, linearGain, limiter.get());
        const auto length = (size_t) numFrames * info.numChannels * (size_t) PcmSampleCodec::bytesPerSample (encoding);

        if (! writeAt (stream, info.dataOffset, bytes, length))
            fail (failures.write);
    }

    stream.close();

    if (stream.fail())
        fail (failures.write);

    return gainReductionDb;
}

} // namespace sysctl
