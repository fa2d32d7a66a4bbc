/*
  ==============================================================================

   Id3v2Tag.h
   The length of an ID3v2 tag, or of tags stacked one behind the other, from
   their 10-byte headers. Every reader that steps over ID3v2 tags in front of
   audio (MP3 and FLAC alike) asks here, so that they all agree where the
   audio begins.

  ==============================================================================
*/

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace juce { class InputStream; }

namespace sysctl
{

/**
    What the 10-byte header of an ID3v2 tag says about the tag's length.

    A header is "ID3", two version bytes below 0xFF, a flags byte and four size
    bytes of 7 bits each. A size byte with its top bit set breaks the format but
    is common in the wild: the top bit is masked off before the bytes are
    combined, as most players do. A version 4 tag whose flags have 0x10 set
    carries a 10-byte footer behind its body; in older versions that flag means
    nothing and adds no bytes.

    lengthAt() follows tags stacked directly behind each other and counts only
    tags that end inside the data, so a header whose size runs past the end is
    no tag to it. It reads nothing itself: the caller hands it the headers.
*/
struct Id3v2Tag
{
    static constexpr int headerSize = 10;
    static constexpr int footerSize = 10;

    uint32_t size = 0;          // the header's size field: the bytes between header and footer
    bool hasFooter = false;     // a version 4 tag with flag 0x10

    /** The whole tag: header, body and footer. */
    int64_t length() const noexcept { return headerSize + (int64_t) size + (hasFooter ? footerSize : 0); }

    /** Reads the 10 bytes at `header`, or returns nothing when they are not an ID3v2 header. */
    static std::optional<Id3v2Tag> parse (const uint8_t* header) noexcept;

    /** The length of the tag at `position` together with every tag stacked right behind it,
        each ending at or before `end`; 0 when no such tag begins at `position`.
        `headerAt (p)` gives the 10 bytes at p, or nullptr when the data does not hold them.
    */
    template <typename HeaderAt>
    static int64_t lengthAt (HeaderAt&& headerAt, int64_t position, int64_t end)
    {
        auto p = position;

        while (p >= 0 && p <= end - headerSize)
        {
            const uint8_t* header = headerAt (p);
            const auto tag = header != nullptr ? parse (header) : std::nullopt;

            if (! tag || tag->length() > end - p)
                break;

            p += tag->length();
        }

        return p - position;
    }

    /** lengthAt() over `size` bytes in memory. */
    static int64_t lengthAt (const uint8_t* data, size_t size, size_t position) noexcept;

    /** lengthAt() over a stream, up to its end; the stream's position is left anywhere. */
    static int64_t lengthAt (juce::InputStream& stream, int64_t position);
};

} // namespace sysctl
