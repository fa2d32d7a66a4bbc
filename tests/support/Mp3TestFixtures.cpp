/*
 * Builds MP3 test material: a fixed-seed test signal, files encoded and decoded through the lame,
 * ffmpeg and mpg123 command-line tools, hand-made ID3v2, ID3v1, APE and Lyrics3 tags, a VBRI
 * header frame, junk bytes and a frame walker. Encoders write the source to a temporary WAV beside
 * the target first; decoders write a temporary WAV, read it back and delete it. Tool failures are
 * reported with non-fatal EXPECT checks, so the functions still return their file or buffer.
 * bestLag and rms compare decoded audio on channel 0 only.
 */
#include "tests/support/Mp3TestFixtures.h"
#include "engine/decoding/Mp3FrameHeader.h"

#include <gtest/gtest.h>

namespace pwtest::mp3
{

juce::AudioBuffer<float> makeProgramme (double seconds, double sampleRate, int channels, float level)
{
    const auto length = (int) std::llround (seconds * sampleRate);
    juce::AudioBuffer<float> buffer (channels, length);
    // A fixed seed gives the same buffer on every call; the generator is shared across channels,
    // so each channel gets different noise.
    juce::Random random (1234);

    for (int ch = 0; ch < channels; ++ch)
    {
        float smooth = 0.0f;

        for (int i = 0; i < length; ++i)
        {
            // One-pole low-passed noise: rich enough for a clear cross-correlation peak,
            // smooth enough that the encoder keeps it.
            smooth = 0.7f * smooth + 0.3f * (random.nextFloat() * 2.0f - 1.0f);
            buffer.setSample (ch, i, level * smooth * 2.0f);
        }

        // Five clicks evenly spaced at 4 × level; for a length of 6000 they land at samples 1000,
        // 2000, 3000, 4000 and 5000.
        for (int click = 1; click < 6; ++click)
        {
            const int at = (int) (click * length / 6);
            buffer.setSample (ch, at, level * 4.0f);
        }
    }

    return buffer;
}

static juce::File writeSourceWav (const TempDir& dir, const juce::String& name,
                                  const juce::AudioBuffer<float>& source, double sampleRate)
{
    auto wav = dir.file (name + ".src.wav");
    writeWav (wav, source, sampleRate, 16);
    return wav;
}

juce::File encodeWithLame (const TempDir& dir, const juce::String& name, const juce::AudioBuffer<float>& source,
                           double sampleRate, const juce::StringArray& lameArguments)
{
    auto wav = writeSourceWav (dir, name, source, sampleRate);
    auto mp3 = dir.file (name);
    juce::StringArray args { "lame", "--quiet" };
    args.addArray (lameArguments);
    args.add (wav.getFullPathName());
    args.add (mp3.getFullPathName());
    const auto result = runTool (args);
    // Non-fatal check: on failure the test records the tool's output and the path is still
    // returned.
    EXPECT_EQ (result.exitCode, 0) << result.output;
    return mp3;
}

juce::File encodeWithFfmpeg (const TempDir& dir, const juce::String& name, const juce::AudioBuffer<float>& source,
                             double sampleRate, const juce::String& bitrate)
{
    auto wav = writeSourceWav (dir, name, source, sampleRate);
    auto mp3 = dir.file (name);
    const auto result = runTool ({ "ffmpeg", "-v", "error", "-y", "-i", wav.getFullPathName(),
                                   "-c:a", "libmp3lame", "-b:a", bitrate, mp3.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0) << result.output;
    return mp3;
}

juce::AudioBuffer<float> decodeWithMpg123 (const juce::File& mp3, double* sampleRate)
{
    auto wav = mp3.getSiblingFile (mp3.getFileNameWithoutExtension() + ".mpg123.wav");
    const auto result = runTool ({ "mpg123", "-q", "-e", "f32", "-w", wav.getFullPathName(), mp3.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0) << result.output;
    auto buffer = readAudio (wav, sampleRate);
    wav.deleteFile();
    return buffer;
}

juce::AudioBuffer<float> decodeGaplessWithMpg123 (const juce::File& mp3)
{
    auto wav = mp3.getSiblingFile (mp3.getFileNameWithoutExtension() + ".gapless.wav");
    const auto result = runTool ({ "mpg123", "-q", "--gapless", "-e", "f32", "-w", wav.getFullPathName(), mp3.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0) << result.output;
    auto buffer = readAudio (wav);
    wav.deleteFile();
    return buffer;
}

juce::AudioBuffer<float> decodeWithFfmpeg (const juce::File& mp3, double* sampleRate)
{
    auto wav = mp3.getSiblingFile (mp3.getFileNameWithoutExtension() + ".ffmpeg.wav");
    const auto result = runTool ({ "ffmpeg", "-v", "error", "-y", "-i", mp3.getFullPathName(),
                                   "-c:a", "pcm_f32le", wav.getFullPathName() });
    EXPECT_EQ (result.exitCode, 0) << result.output;
    auto buffer = readAudio (wav, sampleRate);
    wav.deleteFile();
    return buffer;
}

juce::MemoryBlock makeId3v2Tag (int totalLength)
{
    jassert (totalLength >= 32);
    juce::MemoryBlock tag ((size_t) totalLength, true);
    auto* b = static_cast<uint8_t*> (tag.getData());
    // The size excludes the 10-byte header and is spread over four bytes of 7 bits each;
    // totalLength 1034 gives size 1024, written as 0, 0, 8, 0.
    const int size = totalLength - 10;
    std::memcpy (b, "ID3\x03\x00\x00", 6);
    b[6] = (uint8_t) ((size >> 21) & 0x7F);
    b[7] = (uint8_t) ((size >> 14) & 0x7F);
    b[8] = (uint8_t) ((size >> 7) & 0x7F);
    b[9] = (uint8_t) (size & 0x7F);

    // One TXXX frame filling the body; its text holds header-shaped bytes that must never
    // be mistaken for audio.
    const int frameSize = size - 10;
    std::memcpy (b + 10, "TXXX", 4);
    // Unlike the tag size, the frame size is a plain 32-bit big-endian value; the two flag bytes
    // after it stay zero.
    b[14] = (uint8_t) (frameSize >> 24);
    b[15] = (uint8_t) (frameSize >> 16);
    b[16] = (uint8_t) (frameSize >> 8);
    b[17] = (uint8_t) frameSize;

    // The pattern starts after the 10-byte frame header; when totalLength − 20 is not a multiple
    // of 4, the last one to three bytes stay zero.
    for (int i = 20; i + 4 <= totalLength; i += 4)
    {
        b[i] = 0xFF;
        b[i + 1] = 0xFB;
        b[i + 2] = 0x90;
        b[i + 3] = 0x44;
    }

    return tag;
}

juce::MemoryBlock makeId3v1Tag (const char* title)
{
    juce::MemoryBlock tag (128, true);
    auto* b = static_cast<char*> (tag.getData());
    std::memcpy (b, "TAG", 3);
    // At most 30 title bytes are copied; shorter titles leave the rest zero because the block was
    // cleared.
    std::strncpy (b + 3, title, 30);
    b[127] = (char) 12;
    return tag;
}

juce::MemoryBlock makeApeTag (bool withHeader)
{
    juce::MemoryOutputStream items;
    int count = 0;

    for (const auto& [key, value] : { std::pair<const char*, const char*> { "Artist", "Someone" },
                                      { "Title", "A Song" }, { "REPLAYGAIN_TRACK_GAIN", "-3.21 dB" } })
    {
        // Each item is its value length, a zero flags word, the key with its terminating NUL and
        // the value without one; JUCE's writeInt writes little-endian.
        items.writeInt ((int) std::strlen (value));
        items.writeInt (0);
        items.write (key, std::strlen (key) + 1);
        items.write (value, std::strlen (value));
        ++count;
    }

    const auto headerOrFooter = [&] (bool isHeader) {
        juce::MemoryOutputStream out;
        out.write ("APETAGEX", 8);
        out.writeInt (2000);
        // The size covers the items plus the 32-byte footer but not the optional header.
        out.writeInt ((int) items.getDataSize() + 32);
        out.writeInt (count);
        // One bit is set on both copies when a header exists, another only on the header copy
        // itself.
        out.writeInt ((int) ((withHeader ? 0x80000000u : 0u) | (isHeader ? 0x20000000u : 0u)));
        out.writeInt64 (0);
        return out.getMemoryBlock();
    };

    juce::MemoryBlock tag;

    if (withHeader)
        tag.append (headerOrFooter (true).getData(), 32);

    tag.append (items.getData(), items.getDataSize());
    tag.append (headerOrFooter (false).getData(), 32);
    return tag;
}

juce::MemoryBlock makeLyrics3Tag (const char* lyrics)
{
    // Field lengths come from byte counts of ASCII text: lyrics "la" give "LYR00002la", and a body
    // of 31 characters gives the size field "000031".
    const auto body = juce::String ("LYRICSBEGIN") + "IND0000210" + "LYR" + juce::String (std::strlen (lyrics)).paddedLeft ('0', 5)
                      + lyrics;
    const auto text = body + juce::String (body.length()).paddedLeft ('0', 6) + "LYRICS200";
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::MemoryBlock withVbriHeaderFrame (const juce::MemoryBlock& stream, int audioFrames, uint8_t sideInfoByte)
{
    juce::MemoryBlock result (stream);
    auto* b = static_cast<uint8_t*> (result.getData());
    const auto header = sysctl::Mp3FrameHeader::parse (b);
    // The frame must be long enough to reach past byte 50, where the frame count ends.
    jassert (header && header->frameLength > 60);

    const auto put32 = [] (uint8_t* at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            at[i] = (uint8_t) (v >> (24 - 8 * i));
    };

    // Side information follows the 4-byte header and, when present, the 2-byte CRC.
    const int sideStart = header->hasCrc ? 6 : 4;
    // Clears everything after the frame header, so nothing of the original first frame's contents
    // survives.
    std::fill (b + 4, b + header->frameLength, (uint8_t) 0);
    std::fill (b + sideStart, b + sideStart + header->sideInfoLength(), sideInfoByte);
    std::memcpy (b + 36, "VBRI\x00\x01\x00\x00\x00\x4B", 10);   // identifier, version, delay, quality
    // put32 writes big-endian: 0x00012345 becomes 00 01 23 45.
    put32 (b + 46, (uint32_t) result.getSize());
    put32 (b + 50, (uint32_t) audioFrames);
    return result;
}

juce::MemoryBlock junkBytes (int length)
{
    juce::MemoryBlock b ((size_t) length, true);
    auto* bytes = static_cast<uint8_t*> (b.getData());

    // A repeating ramp: bytes 0 and 1 are 3 and 10, so the block never starts with a sync byte.
    for (int i = 0; i < length; ++i)
        bytes[i] = (uint8_t) ((i * 7 + 3) % 251);

    // Header-shaped runs at offsets 13, 110, 207 and so on, 97 bytes apart.
    for (int i = 13; i + 4 <= length; i += 97)
        std::memcpy (bytes + i, "\xFF\xFB\x90\x00", 4);

    return b;
}

juce::MemoryBlock join (const std::vector<juce::MemoryBlock>& parts)
{
    juce::MemoryBlock all;

    for (const auto& part : parts)
        all.append (part.getData(), part.getSize());

    return all;
}

juce::File concatenate (const juce::File& target, const std::vector<juce::MemoryBlock>& parts)
{
    const auto all = join (parts);
    EXPECT_TRUE (target.replaceWithData (all.getData(), all.getSize()));
    return target;
}

std::vector<FrameSpan> walkFrames (const juce::MemoryBlock& block, int64_t firstFrame)
{
    std::vector<FrameSpan> frames;
    const auto* bytes = static_cast<const uint8_t*> (block.getData());
    const auto size = (int64_t) block.getSize();

    for (auto pos = firstFrame; pos + 4 <= size;)
    {
        const auto header = sysctl::Mp3FrameHeader::parse (bytes + pos);

        // Stops at the first position without a parseable header or whose frame would run past the
        // block, so trailing tags or a truncated frame end the list.
        if (! header || pos + header->frameLength > size)
            break;

        frames.push_back ({ pos, header->frameLength, 4 + (header->hasCrc ? 2 : 0) + header->sideInfoLength() });
        pos += header->frameLength;
    }

    return frames;
}

int bestLag (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int maxLag, int length)
{
    int best = 0;
    double bestScore = -1.0e300;

    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        double score = 0.0;

        // Only indices at least maxLag from both ends are summed, so each lag is scored over the
        // same range; a strict > keeps the most negative lag on ties.
        for (int i = maxLag; i < length - maxLag; ++i)
        {
            const int j = i + lag;

            // If b equals a delayed by d samples, b[i + d] matches a[i] and the peak falls at lag
            // +d.
            if (j >= 0 && j < b.getNumSamples() && i < a.getNumSamples())
                score += (double) a.getSample (0, i) * b.getSample (0, j);
        }

        if (score > bestScore)
        {
            bestScore = score;
            best = lag;
        }
    }

    return best;
}

double rms (const juce::AudioBuffer<float>& buffer, int start, int length)
{
    double sum = 0.0;
    // The range is clipped to the buffer; an empty range returns 0. Samples 1, −1, 1, −1 give 1.
    const int end = std::min (start + length, buffer.getNumSamples());

    for (int i = start; i < end; ++i)
        sum += (double) buffer.getSample (0, i) * buffer.getSample (0, i);

    return end > start ? std::sqrt (sum / (end - start)) : 0.0;
}

} // namespace pwtest::mp3
