/*
  ==============================================================================

   PcmLayout.cpp

  ==============================================================================
*/

#include "engine/decoding/PcmLayout.h"

#include "engine/decoding/StreamIo.h"

#include <cmath>
#include <cstring>

namespace sysctl
{

using namespace StreamIo;

namespace
{
    constexpr auto formatPcm = PcmLayout::formatPcm;
    constexpr auto formatIeeeFloat = PcmLayout::formatIeeeFloat;
    constexpr auto formatExtensible = PcmLayout::formatExtensible;

    /*  The sub-format identifiers of WAVE_FORMAT_EXTENSIBLE for PCM and IEEE float are
        { code, 0x0000, 0x0010, 80 00 00 AA 00 38 9B 71 }: a 32-bit and two 16-bit fields, then
        eight bytes. A RIFF file stores the fields little-endian. RIFX writers differ: sox stores
        the format code as a big-endian 16-bit number in front of the little-endian rest, others
        swap every field; a RIFX file may also carry the RIFF form. Returns the format code of
        the sub-format, or 0 when it is none of these.
    */
    uint16_t subFormatCode (const uint8_t (&subFormat)[16], bool bigEndian) noexcept
    {
        constexpr uint8_t tail[8]           = { 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
        constexpr uint8_t littleEndian[8]   = { 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00 };
        constexpr uint8_t sixteenBitCode[8] = { 0x00, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00 };
        constexpr uint8_t allSwapped[8]     = { 0x00, 0x00, 0x00, 0xCC, 0x00, 0x00, 0x00, 0x10 };

        if (std::memcmp (subFormat + 8, tail, 8) != 0)
            return 0;

        for (const auto* head : { littleEndian, sixteenBitCode, allSwapped })
        {
            if (head != littleEndian && ! bigEndian)
                continue;

            uint16_t code = 0;
            bool matches = true;

            for (int i = 0; i < 8 && matches; ++i)
            {
                if (head[i] == 0xCC)
                    code = subFormat[i];
                else
                    matches = subFormat[i] == head[i];
            }

            if (matches && (code == formatPcm || code == formatIeeeFloat))
                return code;
        }

        return 0;
    }

    constexpr auto fourCC = PcmLayout::fourCC;

    bool isKnownCompression (uint32_t c) noexcept
    {
        for (auto known : { fourCC ("NONE"), fourCC ("twos"), fourCC ("sowt"), fourCC ("fl32"),
                            fourCC ("FL32"), fourCC ("fl64"), fourCC ("FL64") })
            if (c == known)
                return true;

        return c == 0;
    }

    /** Reads the fmt chunk's fields (the stream is at its contents). */
    void readFmtChunk (std::istream& stream, bool bigEndian, PcmLayout& layout)
    {
        uint16_t code = 0, channels = 0, align = 0, bits = 0;
        uint32_t rate = 0, byteRate = 0;

        if (layout.formatChunk.size < 16
            || ! (readUnsigned (stream, bigEndian, code) && readUnsigned (stream, bigEndian, channels)
                  && readUnsigned (stream, bigEndian, rate) && readUnsigned (stream, bigEndian, byteRate)
                  && readUnsigned (stream, bigEndian, align) && readUnsigned (stream, bigEndian, bits)))
            return;

        if (code == formatExtensible)
        {
            // The extension: its size, the valid bits, the channel mask and the 16-byte
            // sub-format. Samples are always walked at the container width of the bits per
            // sample, whatever the valid bits say.
            uint16_t extensionSize = 0, validBits = 0;
            uint32_t channelMask = 0;
            uint8_t subFormat[16] = {};

            if (layout.formatChunk.size >= 40
                && readUnsigned (stream, bigEndian, extensionSize)
                && readUnsigned (stream, bigEndian, validBits)
                && readUnsigned (stream, bigEndian, channelMask)
                && readExact (stream, subFormat, 16))
            {
                if (const auto subCode = subFormatCode (subFormat, bigEndian))
                    code = subCode;
            }
            else
            {
                layout.extensibleWithoutSubFormat = true;
            }
        }

        layout.formatCode = code;
        layout.numChannels = channels;
        layout.sampleRate = rate;
        layout.blockAlign = align;
        layout.bitsPerSample = bits;
        layout.formatChunkUsable = true;
    }

    /** Reads the COMM chunk's fields (the stream is at its contents). */
    void readCommChunk (std::istream& stream, PcmLayout& layout)
    {
        uint16_t channels = 0, bits = 0;
        uint32_t frames = 0;
        uint8_t rate[10];

        if (layout.formatChunk.size < 18
            || ! (readUnsigned (stream, true, channels) && readUnsigned (stream, true, frames)
                  && readUnsigned (stream, true, bits) && readExact (stream, rate, 10)))
            return;

        // Both counts are signed 16-bit fields.
        layout.numChannels = (int16_t) channels;
        layout.bitsPerSample = (int16_t) bits;
        layout.commFrames = frames;
        layout.sampleRate = PcmLayout::decodeExtended (rate);

        // AIFF-C adds the compression type; a shorter chunk means plain big-endian PCM.
        uint32_t compression = 0;
        layout.compressionType = (layout.formatChunk.size >= 22 && readUnsigned (stream, true, compression)) ? compression : 0;
        layout.formatChunkUsable = true;
    }

    /** True when a WAV form's size was never filled in: a streaming writer's placeholder, or a
        size that ends the form before the samples begin.
    */
    bool formSizeIsPlaceholder (const PcmLayout& layout, juce::int64 samplesStart) noexcept
    {
        return layout.formSize == 0 || layout.formSize == 0xFFFFFFFF || 8 + (juce::int64) layout.formSize <= samplesStart;
    }
}

//==============================================================================
juce::String PcmLayout::ChunkHeader::idText() const
{
    return codeText (((uint32_t) (uint8_t) id[0] << 24) | ((uint32_t) (uint8_t) id[1] << 16)
                     | ((uint32_t) (uint8_t) id[2] << 8) | (uint32_t) (uint8_t) id[3]);
}

juce::String PcmLayout::codeText (uint32_t code)
{
    juce::String text;

    for (int shift = 24; shift >= 0; shift -= 8)
    {
        const auto c = (char) ((code >> shift) & 0xFF);
        text << ((c >= 0x20 && c < 0x7F) ? juce::String::charToString ((juce::juce_wchar) c) : juce::String ("?"));
    }

    return text;
}

double PcmLayout::decodeExtended (const uint8_t bytes[10]) noexcept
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

//==============================================================================
PcmLayout PcmLayout::read (std::istream& stream)
{
    PcmLayout layout;

    layout.fileSize = juce::jmax ((juce::int64) 0, (juce::int64) StreamIo::fileSize (stream));
    stream.clear();
    stream.seekg (0);

    char magic[4] = {}, formType[4] = {};
    uint32_t formSize = 0;

    if (! readExact (stream, magic, 4))
        return layout;

    const bool isForm = isChunkId (magic, "FORM");
    const bool bigEndian = isForm || isChunkId (magic, "RIFX");

    if (! (readUnsigned (stream, bigEndian, formSize) && readExact (stream, formType, 4)))
        return layout;

    layout.headerComplete = true;
    layout.formSize = formSize;

    if (isChunkId (formType, "WAVE"))
    {
        if (isChunkId (magic, "RIFF"))      layout.container = Container::riff;
        else if (isChunkId (magic, "RIFX")) layout.container = Container::rifx;
        else if (isChunkId (magic, "RF64")) layout.container = Container::rf64;
    }
    else if (isForm && isChunkId (formType, "AIFF"))
    {
        layout.container = Container::aiff;
    }
    else if (isForm && isChunkId (formType, "AIFC"))
    {
        layout.container = Container::aifc;
    }

    if (layout.container == Container::unknown)
        return layout;

    const bool wav = layout.isWav();
    const char* formatId = wav ? "fmt " : "COMM";
    const char* samplesId = wav ? "data" : "SSND";

    // The walk ends where the form says it does, unless that is beyond the file (or the
    // size was never filled in): chunks behind the form are not part of it.
    const auto walkEnd = formSize >= 4 ? juce::jmin (layout.fileSize, 8 + (juce::int64) formSize) : layout.fileSize;
    juce::int64 ds64DataSize = -1;
    juce::int64 position = 12;
    int walked = 0;

    while (position + 8 <= walkEnd)
    {
        if (++walked > maxChunks)
        {
            layout.tooManyChunks = true;
            break;
        }

        ChunkHeader chunk;
        chunk.offset = position;
        stream.clear();
        stream.seekg (position);

        if (! readExact (stream, chunk.id, 4) || ! readUnsigned (stream, bigEndian, chunk.size))
            break;

        // A size is checked against what the file holds behind the chunk header before it is
        // added to an offset: a ds64 size may be as large as an int64 gets. Every chunk that the
        // walk passes over fits in the file. (contents <= fileSize here.)
        const auto contents = position + 8;
        const auto roomInFile = layout.fileSize - contents;
        auto contentSize = (juce::int64) chunk.size;
        const bool fits = contentSize <= roomInFile;

        if (! fits && ! layout.overran)
        {
            layout.overran = true;
            layout.firstOverrun = chunk;
        }

        if (isChunkId (chunk.id, samplesId))
        {
            if (++layout.dataChunkCount > 1)
                break;

            layout.dataChunk = chunk;
            bool runsToEnd = ! fits;

            if (wav)
            {
                layout.dataOffset = contents;

                if (chunk.size == 0xFFFFFFFF)
                {
                    // RF64 keeps the real size in ds64; elsewhere it is a stream's "unknown".
                    layout.dataSize = ds64DataSize;
                    runsToEnd = ds64DataSize < 0 || ds64DataSize > roomInFile;
                    contentSize = ds64DataSize;
                }
                else if (chunk.size == 0 && contents < layout.fileSize && formSizeIsPlaceholder (layout, contents))
                {
                    runsToEnd = true;
                }
                else
                {
                    layout.dataSize = chunk.size;
                }
            }
            else
            {
                // SSND: a 32-bit offset and a 32-bit block size, then the samples. A size of
                // 0 (never filled in) leaves the samples running to the end of the file.
                const bool sizeKnown = chunk.size != 0;
                runsToEnd = runsToEnd || ! sizeKnown;
                uint32_t offsetField = 0;

                if ((! sizeKnown || chunk.size >= 8) && readUnsigned (stream, true, offsetField))
                {
                    layout.ssndOffset = offsetField;
                    layout.dataOffset = contents + 8 + (juce::int64) offsetField;

                    if (sizeKnown)
                        layout.dataSize = juce::jmax ((juce::int64) 0, (juce::int64) chunk.size - 8 - (juce::int64) offsetField);
                }
            }

            if (runsToEnd)
                break;
        }
        else
        {
            if (! fits)
                break;

            if (isChunkId (chunk.id, formatId))
            {
                if (++layout.formatChunkCount == 1)
                {
                    layout.formatChunk = chunk;

                    if (wav)
                        readFmtChunk (stream, bigEndian, layout);
                    else
                        readCommChunk (stream, layout);
                }
            }
            else if (layout.container == Container::rf64 && position == 12 && isChunkId (chunk.id, "ds64") && chunk.size >= 28)
            {
                uint64_t riffSize = 0, dataSize = 0;

                if (readUnsigned (stream, false, riffSize) && readUnsigned (stream, false, dataSize)
                    && dataSize <= (uint64_t) std::numeric_limits<juce::int64>::max())
                    ds64DataSize = (juce::int64) dataSize;
            }
        }

        position = contents + contentSize + (contentSize & 1);
    }

    stream.clear();
    return layout;
}

//==============================================================================
std::optional<PcmSampleCodec::Encoding> PcmLayout::getCodecEncoding() const noexcept
{
    switch (getSampleType())
    {
        case SampleType::int16:     return PcmSampleCodec::Encoding::int16;
        case SampleType::int24:     return PcmSampleCodec::Encoding::int24;
        case SampleType::int32:     return PcmSampleCodec::Encoding::int32;
        case SampleType::float32:   return PcmSampleCodec::Encoding::float32;
        case SampleType::uint8:
        case SampleType::int8:
        case SampleType::float64:
        case SampleType::unsupported:
        default:                    return std::nullopt;
    }
}

juce::String PcmLayout::rateText (double rate)
{
    if (std::isfinite (rate) && rate == std::floor (rate) && std::abs (rate) < 1.0e15)
        return juce::String ((juce::int64) rate);

    return juce::String (rate);
}

PcmLayout::SampleType PcmLayout::getSampleType() const noexcept
{
    const auto integer = [this] (bool signedBytes)
    {
        switch (bitsPerSample)
        {
            case 8:  return signedBytes ? SampleType::int8 : SampleType::uint8;
            case 16: return SampleType::int16;
            case 24: return SampleType::int24;
            case 32: return SampleType::int32;
            default: return SampleType::unsupported;
        }
    };

    if (isWav())
    {
        if (formatCode == formatPcm)
            return integer (false);

        // An IEEE float code with 16 or 24 bits can only be integer samples.
        if (formatCode == formatIeeeFloat)
        {
            if (bitsPerSample == 32) return SampleType::float32;
            if (bitsPerSample == 64) return SampleType::float64;
            if (bitsPerSample == 16 || bitsPerSample == 24) return integer (false);
        }

        return SampleType::unsupported;
    }

    if (isAiff())
    {
        const auto c = compressionType;

        if (c == 0 || c == fourCC ("NONE") || c == fourCC ("twos") || c == fourCC ("sowt"))
            return integer (true);

        if ((c == fourCC ("fl32") || c == fourCC ("FL32")) && bitsPerSample == 32)
            return SampleType::float32;

        if ((c == fourCC ("fl64") || c == fourCC ("FL64")) && bitsPerSample == 64)
            return SampleType::float64;
    }

    return SampleType::unsupported;
}

bool PcmLayout::samplesAreBigEndian() const noexcept
{
    if (isAiff())
        return compressionType != fourCC ("sowt");

    return container == Container::rifx;
}

int PcmLayout::getBytesPerSample() const noexcept
{
    switch (getSampleType())
    {
        case SampleType::uint8:
        case SampleType::int8:      return 1;
        case SampleType::int16:     return 2;
        case SampleType::int24:     return 3;
        case SampleType::int32:
        case SampleType::float32:   return 4;
        case SampleType::float64:   return 8;
        case SampleType::unsupported:
        default:                    return 0;
    }
}

juce::int64 PcmLayout::getFrameBytes() const noexcept
{
    return numChannels > 0 ? (juce::int64) numChannels * getBytesPerSample() : 0;
}

juce::int64 PcmLayout::getAvailableDataBytes() const noexcept
{
    if (dataOffset < 0 || dataOffset >= fileSize)
        return 0;

    const auto inFile = fileSize - dataOffset;
    return dataSize >= 0 ? juce::jmin (dataSize, inFile) : inFile;
}

juce::int64 PcmLayout::getNumFrames() const noexcept
{
    const auto frameBytes = getFrameBytes();

    if (frameBytes <= 0)
        return 0;

    const auto frames = getAvailableDataBytes() / frameBytes;

    // COMM's count bounds the frames, unless it was never filled in along with the SSND size.
    if (isAiff() && (commFrames != 0 || dataSize >= 0))
        return juce::jmin (frames, (juce::int64) commFrames);

    return frames;
}

juce::String PcmLayout::getProblem() const
{
    if (! isWav() && ! isAiff())
        return "neither a WAV nor an AIFF file";

    const juce::String formatName = isWav() ? "'fmt '" : "COMM";
    const juce::String samplesName = isWav() ? "data" : "SSND";
    const bool hasEssentials = formatChunkCount > 0 && dataChunkCount > 0;

    // A chunk running past the end hides whatever should have come behind it (a samples chunk
    // that runs to the end is read as far as it goes, and hides nothing that belongs before it).
    if (! hasEssentials && overran && firstOverrun.offset != dataChunk.offset)
        return "the '" + firstOverrun.idText() + "' chunk at byte " + juce::String (firstOverrun.offset) + " claims "
               + juce::String (firstOverrun.size) + " bytes, more than the file holds";

    if (! hasEssentials && tooManyChunks)
        return "the file has more than " + juce::String (maxChunks) + " chunks";

    if (formatChunkCount > 1)
        return "the file has more than one " + formatName + " chunk";

    if (dataChunkCount > 1)
        return "the file has more than one " + samplesName + " chunk";

    if (formatChunkCount == 0)
        return "the file has no " + formatName + " chunk";

    if (dataChunkCount == 0)
        return "the file has no " + samplesName + " chunk";

    if (! formatChunkUsable)
        return "the " + formatName + " chunk is too short (" + juce::String (formatChunk.size) + " bytes)";

    if (isAiff() && dataChunk.size != 0 && dataChunk.size < 8)
        return "the SSND chunk is too short (" + juce::String (dataChunk.size) + " bytes)";

    if (isAiff() && dataChunk.size != 0 && (juce::int64) dataChunk.size < 8 + (juce::int64) ssndOffset)
        return "the SSND chunk's data offset (" + juce::String (ssndOffset) + " bytes) lies beyond its end";

    if (numChannels < 1)
        return "the header gives " + juce::String (numChannels) + " channels";

    if (getSampleType() == SampleType::unsupported)
    {
        if (isWav() && formatCode == formatExtensible)
            return "the samples are of an extensible sub-format that is neither PCM nor IEEE float";

        if (isWav() && formatCode != formatPcm && formatCode != formatIeeeFloat)
            return "the samples are of format code " + juce::String (formatCode) + ", neither PCM nor IEEE float";

        if (isAiff() && ! isKnownCompression (compressionType))
            return "the samples are of compression type '" + codeText (compressionType) + "'";

        return "the samples have " + juce::String (bitsPerSample) + " bits, which cannot be read";
    }

    if (isWav() && (juce::int64) blockAlign != getFrameBytes())
        return "the block size of " + juce::String (blockAlign) + " bytes does not fit " + juce::String (numChannels)
               + " channels of " + juce::String (bitsPerSample) + " bits";

    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
        return "the sample rate of " + rateText (sampleRate) + " Hz is not valid";

    if (sampleRate > maxSampleRate)
        return "the sample rate of " + rateText (sampleRate) + " Hz is above " + rateText (maxSampleRate)
               + " Hz, the highest that is read";

    return {};
}

} // namespace sysctl
