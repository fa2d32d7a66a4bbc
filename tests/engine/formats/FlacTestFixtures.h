/*
  ==============================================================================

   FlacTestFixtures.h
   FLAC fixtures for the tests of the FLAC rewriter and the tag carry-over:
   files made with the flac and metaflac programs, and what metaflac reports
   about a file afterwards.

  ==============================================================================
*/

#pragma once

#include "engine/system/LogRouter.h"
#include "tests/support/TestSupport.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace pwtest::flac
{

/** True when the flac and metaflac programs are there; tests skip themselves otherwise. */
inline bool haveFlacTools()
{
    return haveTool ("flac") && haveTool ("metaflac");
}

/** Runs metaflac with raw UTF-8 texts (no conversion to or from the locale's charset). */
inline ToolResult metaflac (juce::StringArray arguments, const juce::File& file)
{
    arguments.insert (0, "--no-utf8-convert");
    arguments.insert (0, "metaflac");
    arguments.add (file.getFullPathName());
    return runTool (arguments);
}

/** Encodes a buffer as FLAC with the flac program (default compression) through a WAV of `bits` bits. */
inline juce::File makeFlac (const juce::File& flacFile, const juce::AudioBuffer<float>& buffer,
                            double sampleRate = 44100.0, int bits = 16)
{
    const auto wav = flacFile.getSiblingFile (flacFile.getFileNameWithoutExtension() + "_source.wav");
    writeWav (wav, buffer, sampleRate, bits);
    const auto result = runTool ({ "flac", "-s", "-f", "-o", flacFile.getFullPathName(), wav.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0) << result.output;
    wav.deleteFile();
    return flacFile;
}

/** A one-second stereo 16-bit 44.1 kHz FLAC sine at -6 dBFS. */
inline juce::File makeShortFlac (const juce::File& flacFile)
{
    return makeFlac (flacFile, makeSine (440.0, -6.0, 1.0, 44100.0, 2));
}

/** Adds Vorbis comment fields ("KEY=value") with metaflac. */
inline void setTags (const juce::File& file, const juce::StringArray& fields)
{
    juce::StringArray arguments;
    for (auto& field : fields)
        arguments.add ("--set-tag=" + field);
    const auto result = metaflac (arguments, file);
    ASSERT_EQ (result.exitCode, 0) << result.output;
}

/** Adds a PICTURE block with metaflac; the picture bytes come from `data`. */
inline void importPicture (const juce::File& file, int type, const juce::String& mimeType,
                           const juce::String& description, const juce::MemoryBlock& data)
{
    const auto picture = file.getSiblingFile ("picture_" + juce::String (type) + "_"
                                              + juce::String (juce::Random::getSystemRandom().nextInt()) + ".bin");
    ASSERT_TRUE (picture.replaceWithData (data.getData(), data.getSize()));
    const auto result = metaflac ({ "--import-picture-from=" + juce::String (type) + "|" + mimeType + "|"
                                    + description + "|16x9x24|" + picture.getFullPathName() },
                                  file);
    picture.deleteFile();
    ASSERT_EQ (result.exitCode, 0) << result.output;
}

/** Bytes that stand for a picture: TagLib and metaflac never look inside them. */
inline juce::MemoryBlock pictureBytes (int seed, size_t size = 300)
{
    juce::MemoryBlock block (size);
    juce::Random random (seed);
    for (size_t i = 0; i < size; ++i)
        static_cast<char*> (block.getData())[i] = (char) random.nextInt (256);
    return block;
}

/** The Vorbis comment fields as metaflac exports them, one "KEY=value" per line. */
inline juce::StringArray exportedTags (const juce::File& file)
{
    const auto result = metaflac ({ "--export-tags-to=-" }, file);
    EXPECT_EQ (result.exitCode, 0) << result.output;
    return juce::StringArray::fromLines (result.output.trimEnd());
}

/** One metadata block as `metaflac --list` shows it: its fields by name ("type", "MIME type", ...). */
struct Block
{
    int type = -1;
    std::map<juce::String, juce::String> fields;

    juce::String operator[] (const juce::String& name) const
    {
        auto it = fields.find (name);
        return it == fields.end() ? juce::String() : it->second;
    }
};

/** Every metadata block of the file, in file order. */
inline std::vector<Block> listBlocks (const juce::File& file)
{
    const auto result = metaflac ({ "--list", "--application-data-format=hexdump" }, file);
    EXPECT_EQ (result.exitCode, 0) << result.output;

    std::vector<Block> blocks;
    for (auto& line : juce::StringArray::fromLines (result.output))
    {
        if (line.startsWith ("METADATA block #"))
        {
            blocks.emplace_back();
            continue;
        }

        if (blocks.empty() || ! line.startsWith ("  ") || line.startsWith ("    "))
            continue;

        const auto name = line.upToFirstOccurrenceOf (":", false, false).trim();
        const auto value = line.fromFirstOccurrenceOf (": ", false, false);

        if (name == "type" && blocks.back().type < 0)
            blocks.back().type = value.getIntValue();
        else if (! blocks.back().fields.count (name))
            blocks.back().fields[name] = value;
    }
    return blocks;
}

/** The blocks of one type (6 = PICTURE, 4 = VORBIS_COMMENT, 0 = STREAMINFO). */
inline std::vector<Block> blocksOfType (const juce::File& file, int type)
{
    std::vector<Block> result;
    for (auto& block : listBlocks (file))
        if (block.type == type)
            result.push_back (block);
    return result;
}

/** The bytes of the file's first picture, as metaflac exports them. */
inline juce::MemoryBlock exportedPicture (const juce::File& file)
{
    const auto out = file.getSiblingFile ("exported_picture.bin");
    out.deleteFile();
    const auto result = metaflac ({ "--export-picture-to=" + out.getFullPathName() }, file);
    EXPECT_EQ (result.exitCode, 0) << result.output;
    auto bytes = readBytes (out);
    out.deleteFile();
    return bytes;
}

/** `flac -t`: decodes the whole stream and checks its MD5 signature. */
inline ToolResult testStream (const juce::File& file)
{
    return runTool ({ "flac", "-t", "-s", file.getFullPathName() });
}

/** Encodes a buffer as FLAC with ffmpeg writing to a pipe, as a stream is written that
    cannot seek back: no MD5 signature and no total-sample count in its STREAMINFO. */
inline juce::File makePipeFlac (const juce::File& flacFile, const juce::AudioBuffer<float>& buffer,
                                double sampleRate = 44100.0)
{
    const auto wav = flacFile.getSiblingFile (flacFile.getFileNameWithoutExtension() + "_source.wav");
    writeWav (wav, buffer, sampleRate, 16);
    juce::ChildProcess ffmpeg;
    juce::MemoryBlock encoded;

    if (ffmpeg.start (juce::StringArray { "ffmpeg", "-loglevel", "error", "-i", wav.getFullPathName(), "-f", "flac", "pipe:1" },
                      juce::ChildProcess::wantStdOut))
    {
        char chunk[65536];
        for (int n; (n = ffmpeg.readProcessOutput (chunk, (int) sizeof (chunk))) > 0;)
            encoded.append (chunk, (size_t) n);
        ffmpeg.waitForProcessToFinish (60000);
        EXPECT_EQ (ffmpeg.getExitCode(), 0u);
    }

    EXPECT_TRUE (flacFile.replaceWithData (encoded.getData(), encoded.getSize()));
    wav.deleteFile();
    return flacFile;
}

/** Overwrites `count` bytes at `fraction` of the file with other bytes. */
inline void damageBytes (const juce::File& file, double fraction, int count)
{
    auto bytes = readBytes (file);
    const auto start = (size_t) ((double) bytes.getSize() * fraction);
    for (size_t i = start; i < start + (size_t) count && i < bytes.getSize(); ++i)
        bytes[i] = (char) (bytes[i] ^ 0x5a);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

/** Inserts a metadata block right after STREAMINFO (which is never the last block afterwards). */
inline void insertBlock (const juce::File& file, int type, const juce::MemoryBlock& body)
{
    auto bytes = readBytes (file);
    auto* data = static_cast<juce::uint8*> (bytes.getData());
    ASSERT_EQ (std::memcmp (data, "fLaC", 4), 0);
    const auto wasLast = (data[4] & 0x80) != 0;
    data[4] &= 0x7f;

    const auto size = body.getSize();
    juce::MemoryBlock block;
    const juce::uint8 header[4] = { (juce::uint8) (type | (wasLast ? 0x80 : 0)), (juce::uint8) (size >> 16),
                                    (juce::uint8) (size >> 8), (juce::uint8) size };
    block.append (header, 4);
    block.append (body.getData(), size);
    bytes.insert (block.getData(), block.getSize(), 4 + 4 + 34);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

//==============================================================================
/** Writes bit fields most significant bit first, as FLAC frames hold them. */
class BitWriter
{
public:
    void put (juce::uint64 value, int bits)
    {
        for (int i = bits; --i >= 0;)
        {
            if (used == 0)
                bytes.push_back (0);
            bytes.back() |= (juce::uint8) (((value >> i) & 1) << (7 - used));
            used = (used + 1) % 8;
        }
    }

    void align()        { used = 0; }

    std::vector<juce::uint8> bytes;

private:
    int used = 0;
};

inline juce::uint8 crc8 (const std::vector<juce::uint8>& data)
{
    juce::uint8 crc = 0;
    for (auto byte : data)
    {
        crc ^= byte;
        for (int i = 0; i < 8; ++i)
            crc = (juce::uint8) ((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

inline juce::uint16 crc16 (const std::vector<juce::uint8>& data)
{
    juce::uint16 crc = 0;
    for (auto byte : data)
    {
        crc ^= (juce::uint16) (byte << 8);
        for (int i = 0; i < 8; ++i)
            crc = (juce::uint16) ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

/** The "UTF-8" coding of a frame or sample number in a frame header. */
inline void putCodedNumber (BitWriter& out, juce::uint64 value)
{
    if (value < 0x80)
        return out.put (value, 8);

    int extra = 1;
    while (value >= (1ull << (6 + 5 * extra)) && extra < 6)
        ++extra;

    out.put ((1u << (extra + 1)) - 1, extra + 1);   // as many ones as bytes, then a zero
    out.put (0, 1);
    out.put (value >> (6 * extra), 6 - extra);
    for (int i = extra; --i >= 0;)
        out.put (0x80 | ((value >> (6 * i)) & 0x3f), 8);
}

/** What a hand-made FLAC stream holds and how it is laid out. */
struct HandMadeStream
{
    std::vector<std::vector<int>> channels;   // integer samples of `bits` bits, per channel
    int sampleRate = 44100;
    int bits = 16;
    std::vector<int> blockSizes;              // repeated until the samples are used up
    bool variableBlocks = false;              // frames numbered by sample (variable blocking strategy)
    bool withTotalSamples = true;
    juce::int64 claimedTotal = -1;            // when not -1, the total-sample count STREAMINFO gives
    juce::MemoryBlock md5;                    // 16 bytes, or empty for "not set"
    int frameChannelsOverride = 0;            // when not 0, every frame claims this many channels
};

/**
    A FLAC stream written by hand, frame by frame, with verbatim subframes: any depth
    from 4 to 32 bits, any rate (given in STREAMINFO only), fixed or variable block
    sizes. It shows the decoder what the flac program never writes.
*/
inline juce::MemoryBlock handMadeFlac (const HandMadeStream& stream)
{
    const auto numChannels = (int) stream.channels.size();
    const auto total = (int) stream.channels[0].size();
    const auto maxBlock = *std::max_element (stream.blockSizes.begin(), stream.blockSizes.end());
    const auto minBlock = *std::min_element (stream.blockSizes.begin(), stream.blockSizes.end());

    BitWriter out;
    for (auto c : std::string ("fLaC"))
        out.put ((juce::uint8) c, 8);
    out.put (0x80 | 0, 8);   // STREAMINFO, last
    out.put (34, 24);
    out.put ((juce::uint64) minBlock, 16);
    out.put ((juce::uint64) maxBlock, 16);
    out.put (0, 24);
    out.put (0, 24);
    out.put ((juce::uint64) stream.sampleRate, 20);
    out.put ((juce::uint64) numChannels - 1, 3);
    out.put ((juce::uint64) stream.bits - 1, 5);
    out.put (stream.claimedTotal >= 0 ? (juce::uint64) stream.claimedTotal
                                      : stream.withTotalSamples ? (juce::uint64) total : 0, 36);
    for (int i = 0; i < 16; ++i)
        out.put (stream.md5.getSize() == 16 ? (juce::uint8) stream.md5[i] : 0, 8);

    juce::MemoryBlock result (out.bytes.data(), out.bytes.size());
    int position = 0;

    for (size_t frame = 0; position < total; ++frame)
    {
        const auto count = std::min (stream.blockSizes[frame % stream.blockSizes.size()], total - position);
        const auto claimedChannels = stream.frameChannelsOverride > 0 ? stream.frameChannelsOverride : numChannels;

        BitWriter f;
        f.put (0x3ffe, 14);
        f.put (0, 1);
        f.put (stream.variableBlocks ? 1 : 0, 1);
        f.put (0x7, 4);                                // 16-bit block size - 1 at the end of the header
        f.put (0x0, 4);                                // rate from STREAMINFO
        f.put ((juce::uint64) claimedChannels - 1, 4); // independent channels
        f.put (0x0, 3);                                // depth from STREAMINFO
        f.put (0, 1);
        putCodedNumber (f, stream.variableBlocks ? (juce::uint64) position : (juce::uint64) frame);
        f.put ((juce::uint64) count - 1, 16);
        f.put (crc8 (f.bytes), 8);

        for (int ch = 0; ch < claimedChannels; ++ch)
        {
            f.put (0x02, 8);                           // verbatim, no wasted bits
            for (int i = 0; i < count; ++i)
                f.put ((juce::uint64) (juce::uint32) stream.channels[(size_t) (ch % numChannels)][(size_t) (position + i)]
                         & ((stream.bits == 32 ? 0ull : (1ull << stream.bits)) - 1), stream.bits);
        }

        f.align();
        const auto crc = crc16 (f.bytes);
        f.bytes.push_back ((juce::uint8) (crc >> 8));
        f.bytes.push_back ((juce::uint8) crc);
        result.append (f.bytes.data(), f.bytes.size());
        position += count;
    }

    return result;
}

/** `count` integer samples of `bits` bits: a loud sine with both extremes of the range in it. */
inline std::vector<int> fullRangeSamples (int count, int bits, double frequency, int seed)
{
    const auto largest = (juce::int64) ((1ull << (bits - 1)) - 1);
    std::vector<int> samples ((size_t) count);
    juce::Random random (seed);

    for (int i = 0; i < count; ++i)
        samples[(size_t) i] = (int) juce::jlimit (-largest - 1, largest,
                                                  (juce::int64) std::llround (0.9 * (double) largest * std::sin (frequency * i))
                                                    + random.nextInt (3) - 1);

    samples[1] = (int) largest;
    samples[2] = (int) (-largest - 1);
    return samples;
}

/** Puts an ID3v2 tag in front of the FLAC stream, as some taggers do. */
inline void prependId3v2 (const juce::File& file, const juce::String& title,
                   const std::vector<std::pair<TagLib::ID3v2::AttachedPictureFrame::Type, int>>& pictures)
{
    TagLib::ID3v2::Tag tag;

    if (title.isNotEmpty())
        tag.setTitle (TagLib::String (title.toRawUTF8(), TagLib::String::UTF8));

    for (auto& [type, seed] : pictures)
    {
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
        frame->setType (type);
        frame->setMimeType ("image/png");
        frame->setDescription (TagLib::String ("APIC " + std::to_string (seed)));
        const auto bytes = pictureBytes (seed);
        frame->setPicture (TagLib::ByteVector ((const char*) bytes.getData(), (unsigned int) bytes.getSize()));
        tag.addFrame (frame);
    }

    const auto rendered = tag.render();
    juce::MemoryBlock data (rendered.data(), rendered.size());
    data.append (readBytes (file).getData(), readBytes (file).getSize());
    ASSERT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
}

/** Puts an ID3v2.4 tag with a footer in front of the FLAC stream: a title frame, no padding (a
    tag with a footer has none), and "3DI" with the header's fields behind it. libFLAC alone
    does not find the stream behind such a tag.
*/
inline void prependId3v24WithFooter (const juce::File& file, const juce::String& title)
{
    const auto syncsafe = [] (juce::MemoryBlock& out, size_t n)
    {
        const char bytes[] = { (char) ((n >> 21) & 0x7f), (char) ((n >> 14) & 0x7f), (char) ((n >> 7) & 0x7f), (char) (n & 0x7f) };
        out.append (bytes, 4);
    };

    juce::MemoryBlock frame ("TIT2", 4);
    const auto text = title.toStdString();
    syncsafe (frame, 1 + text.size());
    frame.append ("\0\0\3", 3);   // no flags; UTF-8
    frame.append (text.data(), text.size());

    juce::MemoryBlock data ("ID3\4\0\x10", 6);
    syncsafe (data, frame.getSize());
    data.append (frame.getData(), frame.getSize());
    data.append ("3DI\4\0\x10", 6);
    syncsafe (data, frame.getSize());

    const auto stream = readBytes (file);
    data.append (stream.getData(), stream.getSize());
    ASSERT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
}

/** Collects every line written to the JUCE logger while it exists. */
class LogCapture : public juce::Logger
{
public:
    LogCapture()            { previous = sysctl::LogRouter::getDestination(); sysctl::LogRouter::setDestination (this); }
    ~LogCapture() override  { sysctl::LogRouter::setDestination (previous); }

    void logMessage (const juce::String& message) override
    {
        const juce::ScopedLock sl (lock);
        lines.add (message);
    }

    juce::StringArray getLines() const
    {
        const juce::ScopedLock sl (lock);
        return lines;
    }

    bool contains (const juce::String& line) const { return getLines().contains (line); }

private:
    juce::Logger* previous = nullptr;
    juce::CriticalSection lock;
    juce::StringArray lines;
};

} // namespace pwtest::flac
