/*
  ==============================================================================

   Mp3InfoFrame.cpp

  ==============================================================================
*/

#include "engine/mp3/Mp3InfoFrame.h"
#include "engine/decoding/Mp3FrameHeader.h"

#include <cstring>
#include <optional>

namespace sysctl
{

namespace
{
    // Stores the value most significant byte first in b[0..3]; the caller supplies four writable
    // bytes.
    void writeBigEndian32 (uint8_t* b, uint32_t value) noexcept
    {
        b[0] = (uint8_t) (value >> 24);
        b[1] = (uint8_t) (value >> 16);
        b[2] = (uint8_t) (value >> 8);
        b[3] = (uint8_t) value;
    }

    void writeBigEndian16 (uint8_t* b, uint16_t value) noexcept
    {
        b[0] = (uint8_t) (value >> 8);
        b[1] = (uint8_t) value;
    }
}

juce::MemoryBlock Mp3InfoFrame::make (const uint8_t* frames, size_t size, int numFrames,
                                      int encoderDelay, int encoderPadding)
{
    if (frames == nullptr || size < 4)
        return {};

    // The checksum runs over all `size` bytes, so this overload needs the whole stream in memory;
    // the other overload takes it ready-made.
    return make (frames, size, crc16Arc (frames, size), numFrames, encoderDelay, encoderPadding);
}

juce::MemoryBlock Mp3InfoFrame::make (const uint8_t* frames, size_t size, uint16_t framesCrc, int numFrames,
                                      int encoderDelay, int encoderPadding)
{
    // Delay and padding must each fit 12 bits (0 to 4095), and the byte count must fit the tag's
    // 32-bit fields.
    if (frames == nullptr || size < 4 || numFrames <= 0 || encoderDelay < 0 || encoderDelay > 0xFFF
        || encoderPadding < 0 || encoderPadding > 0xFFF || size + 2881 > 0xFFFFFFFFu)
        return {};

    const auto stream = Mp3FrameHeader::parse (frames);

    if (! stream || stream->layer != 3)
        return {};

    const int xingOffset = 4 + stream->sideInfoLength();
    // With an identifier offset of 36, for instance, the frame needs 36 + 120 + 36 = 192 bytes.
    const int needed = xingOffset + infoFieldsLength + lameTagLength;

    // The stream's header without CRC and padding, with the smallest bitrate index that holds the tag.
    uint8_t header[4] = { 0xFF, (uint8_t) (frames[1] | 0x01), (uint8_t) (frames[2] & 0x0D), frames[3] };
    std::optional<Mp3FrameHeader> chosen;

    // Ascending indexes 1 to 14 give growing frame lengths, so the first that holds the tag is the
    // smallest; free format (index 0) is never tried.
    for (int index = 1; index < 15 && ! chosen; ++index)
    {
        // The mask keeps the sample-rate and private bits and clears the padding bit, so the frame
        // length depends only on the index.
        header[2] = (uint8_t) ((index << 4) | (frames[2] & 0x0D));

        if (const auto candidate = Mp3FrameHeader::parse (header); candidate && candidate->frameLength >= needed)
            chosen = candidate;
    }

    if (! chosen)
        return {};

    // Zero-filled, so the quality field and the tag's unset bytes stay zero.
    juce::MemoryBlock block ((size_t) chosen->frameLength, true);
    auto* b = static_cast<uint8_t*> (block.getData());
    std::memcpy (b, header, 4);

    const auto totalBytes = (uint32_t) (block.getSize() + size);
    auto* info = b + xingOffset;
    std::memcpy (info, "Info", 4);
    writeBigEndian32 (info + 4, 0x0F);                     // frames, bytes, seek table, quality
    writeBigEndian32 (info + 8, (uint32_t) numFrames);
    writeBigEndian32 (info + 12, totalBytes);

    // Entry i is i * 256 / 100, e.g. 50 gives 128.
    for (int i = 0; i < 100; ++i)                          // constant bitrate: position grows with time
        info[16 + i] = (uint8_t) (i * 256 / 100);

    auto* tag = info + infoFieldsLength;
    std::memcpy (tag, encoderString, 9);
    tag[9] = 0x01;                                         // tag revision 0, constant bitrate
    tag[20] = (uint8_t) juce::jmin (255, stream->bitrateKbps);
    // Delay 576 and padding 1000 pack into the bytes 0x24, 0x03, 0xE8.
    tag[21] = (uint8_t) (encoderDelay >> 4);
    tag[22] = (uint8_t) (((encoderDelay & 0x0F) << 4) | (encoderPadding >> 8));
    tag[23] = (uint8_t) (encoderPadding & 0xFF);
    writeBigEndian32 (tag + 28, totalBytes);
    writeBigEndian16 (tag + 32, framesCrc);
    // This CRC covers every byte before its own field, so it must be written last.
    writeBigEndian16 (tag + 34, crc16Arc (b, (size_t) (tag + 34 - b)));

    return block;
}

} // namespace sysctl
