/*
  ==============================================================================

   Mp3FrameHeader.cpp

  ==============================================================================
*/

#include "engine/decoding/Mp3FrameHeader.h"

namespace sysctl
{

namespace
{
    // Bitrates in kbit/s by bitrate index 0-15 (ISO/IEC 11172-3 and 13818-3); 0 marks the unusable entries.
    constexpr int mpeg1Bitrates[3][16] = {
        { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0 }, // Layer I
        { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0 },    // Layer II
        { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 },     // Layer III
    };

    // Rows are indexed by layer minus one, the same as for the MPEG-1 table; MPEG-2.5 headers also
    // read their bitrates from this table.
    constexpr int mpeg2Bitrates[3][16] = {
        { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0 },    // Layer I
        { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0 },         // Layer II
        { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0 },         // Layer III
    };

    constexpr int sampleRates[3][3] = {
        { 44100, 48000, 32000 }, // MPEG-1
        { 22050, 24000, 16000 }, // MPEG-2
        { 11025, 12000, 8000 },  // MPEG-2.5
    };
}

std::optional<Mp3FrameHeader> Mp3FrameHeader::parse (const uint8_t* b) noexcept
{
    if (! hasSync (b))
        return std::nullopt;

    const int versionBits = (b[1] >> 3) & 3;
    const int layerBits = (b[1] >> 1) & 3;
    const int bitrateIndex = (b[2] >> 4) & 0x0F;
    const int rateIndex = (b[2] >> 2) & 3;

    // These are the values the header documentation lists as unusable: version bits 01, layer bits
    // 00, free-format or reserved bitrate, and sample-rate index 3. Rejecting them here means the
    // table lookups below never read a 0 bitrate or go past a row.
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return std::nullopt;

    Mp3FrameHeader h;
    h.version = versionBits == 3 ? Version::mpeg1 : (versionBits == 2 ? Version::mpeg2 : Version::mpeg25);
    h.layer = 4 - layerBits;
    h.hasCrc = (b[1] & 0x01) == 0;
    h.padding = (b[2] & 0x02) != 0;
    h.channels = (b[3] & 0xC0) == 0xC0 ? 1 : 2;

    const bool isMpeg1 = h.version == Version::mpeg1;
    h.bitrateKbps = (isMpeg1 ? mpeg1Bitrates : mpeg2Bitrates)[h.layer - 1][bitrateIndex];
    h.sampleRate = sampleRates[isMpeg1 ? 0 : (h.version == Version::mpeg2 ? 1 : 2)][rateIndex];

    const int bitsPerSecond = h.bitrateKbps * 1000;
    const int pad = h.padding ? 1 : 0;

    if (h.layer == 1)
    {
        h.samplesPerFrame = 384;
        h.frameLength = (12 * bitsPerSecond / h.sampleRate + pad) * 4;
    }
    else if (h.layer == 2 || isMpeg1)
    {
        h.samplesPerFrame = 1152;
        // Integer division truncates the result. MPEG-1 Layer III at 128 kbit/s and 44100 Hz gives
        // 144 * 128000 / 44100 = 417 bytes, or 418 with padding.
        h.frameLength = 144 * bitsPerSecond / h.sampleRate + pad;
    }
    else
    {
        // MPEG-2 and MPEG-2.5 Layer III frames carry half as many samples, so the multiplier is
        // halved. For example, 64 kbit/s at 22050 Hz gives 72 * 64000 / 22050 = 208 bytes.
        h.samplesPerFrame = 576;
        h.frameLength = 72 * bitsPerSecond / h.sampleRate + pad;
    }

    return h;
}

int Mp3FrameHeader::sideInfoLength() const noexcept
{
    if (version == Version::mpeg1)
        return channels == 1 ? 17 : 32;

    return channels == 1 ? 9 : 17;
}

uint16_t mpegCrc16 (uint16_t crc, const uint8_t* data, size_t size) noexcept
{
    for (size_t i = 0; i < size; ++i)
    {
        // The loop works MSB first: each byte enters the top of the register, and the top bit
        // decides whether the polynomial is applied after the shift.
        crc = (uint16_t) (crc ^ (data[i] << 8));

        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? (uint16_t) ((crc << 1) ^ 0x8005) : (uint16_t) (crc << 1);
    }

    return crc;
}

uint16_t crc16Arc (const uint8_t* data, size_t size, uint16_t crc) noexcept
{
    for (size_t i = 0; i < size; ++i)
    {
        // The loop works in reflected form: each byte enters the low end, and the low bit decides
        // whether the reversed polynomial is applied after the right shift.
        crc = (uint16_t) (crc ^ data[i]);

        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? (uint16_t) ((crc >> 1) ^ 0xA001) : (uint16_t) (crc >> 1);
    }

    return crc;
}

} // namespace sysctl
