/*
  ==============================================================================

   Mp3FrameHeader.h
   Decodes the 4-byte header of an MPEG audio frame (Layers I to III, MPEG-1,
   MPEG-2 and MPEG-2.5), and the CRC-16 variants that MP3 files use.

  ==============================================================================
*/

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sysctl
{

/**
    The fields of one MPEG audio frame header that the MP3 code needs.

    parse() accepts only headers that describe a frame a decoder could play:
    a frame sync, a known version and layer, a bitrate index other than free
    format (0) or reserved (15), and a sample-rate index other than 3.
*/
struct Mp3FrameHeader
{
    enum class Version { mpeg1, mpeg2, mpeg25 };

    Version version = Version::mpeg1;
    int layer = 3;                // 1, 2 or 3
    bool hasCrc = false;          // protection bit 0: a 16-bit CRC follows the header
    int bitrateKbps = 0;
    int sampleRate = 0;           // Hz
    bool padding = false;
    int channels = 2;             // 1 for single-channel mode, else 2
    int frameLength = 0;          // bytes, header and padding included
    int samplesPerFrame = 0;

    /** Decodes the 4 bytes at `bytes`, or returns nothing when they are not a usable header. */
    static std::optional<Mp3FrameHeader> parse (const uint8_t* bytes) noexcept;

    /** True when the two bytes carry a frame sync (0xFF, then the top three bits set). */
    static bool hasSync (const uint8_t* bytes) noexcept
    {
        return bytes[0] == 0xFF && (bytes[1] & 0xE0) == 0xE0;
    }

    /** Layer III side-information length in bytes (17 or 32 for MPEG-1, 9 or 17 otherwise). */
    int sideInfoLength() const noexcept;

    /** Where a VBRI header lies in its frame (the frame's first byte is 0), whatever the
        frame's version, channels and CRC. */
    static constexpr int vbriHeaderOffset = 36;

    /** True when `other` belongs to the same stream: same version, layer and sample rate. */
    bool sameStreamAs (const Mp3FrameHeader& other) const noexcept
    {
        return version == other.version && layer == other.layer && sampleRate == other.sampleRate;
    }
};

/** CRC-16 of MPEG audio frames: polynomial 0x8005, MSB first, continuing from `crc` (start 0xFFFF). */
uint16_t mpegCrc16 (uint16_t crc, const uint8_t* data, size_t size) noexcept;

/** CRC-16/ARC (reflected polynomial 0xA001, start 0), as used by the LAME tag's own checksums;
    continuing from `crc`, the checksum of the bytes before these, when given. */
uint16_t crc16Arc (const uint8_t* data, size_t size, uint16_t crc = 0) noexcept;

} // namespace sysctl
