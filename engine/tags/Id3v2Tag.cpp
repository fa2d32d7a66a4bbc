/*
  ==============================================================================

   Id3v2Tag.cpp

  ==============================================================================
*/

#include "engine/tags/Id3v2Tag.h"

#include <juce_core/juce_core.h>

#include <cstring>

namespace sysctl
{

std::optional<Id3v2Tag> Id3v2Tag::parse (const uint8_t* h) noexcept
{
    // A version or revision byte of 0xFF marks the data as no ID3v2 header.
    if (std::memcmp (h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF)
        return std::nullopt;

    Id3v2Tag tag;
    // Each size byte gives 7 bits, the top one masked off: bytes 00 00 02 01 give (2 << 7) | 1 =
    // 257, so length() is 10 + 257 = 267 without a footer.
    tag.size = ((uint32_t) (h[6] & 0x7F) << 21) | ((uint32_t) (h[7] & 0x7F) << 14)
             | ((uint32_t) (h[8] & 0x7F) << 7) | (uint32_t) (h[9] & 0x7F);
    tag.hasFooter = h[3] == 4 && (h[5] & 0x10) != 0;
    return tag;
}

int64_t Id3v2Tag::lengthAt (const uint8_t* data, size_t size, size_t position) noexcept
{
    // The loop in lengthAt keeps p + 10 within `size`, so every pointer handed out lies inside
    // `data`.
    return lengthAt ([data] (int64_t p) { return data + p; }, (int64_t) position, (int64_t) size);
}

int64_t Id3v2Tag::lengthAt (juce::InputStream& stream, int64_t position)
{
    uint8_t header[headerSize];

    return lengthAt ([&] (int64_t p) -> const uint8_t*
                     {
                         // A failed seek or short read gives nullptr, which ends the walk. Each
                         // call overwrites the same local buffer.
                         return stream.setPosition (p) && stream.read (header, headerSize) == headerSize ? header : nullptr;
                     },
                     position, stream.getTotalLength());
}

} // namespace sysctl
