/*
  ==============================================================================

   Id3v2TagTest.cpp
   The one reader of ID3v2 tag lengths: masked size bytes, the footer of
   version 4 tags only, stacked tags, and tags the data cuts short, read the
   same from memory and from a stream.

  ==============================================================================
*/

#include "engine/tags/Id3v2Tag.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <vector>

using sysctl::Id3v2Tag;

namespace
{
    using Bytes = std::vector<uint8_t>;

    /** A tag with these header bytes and a body of `size` bytes (and a footer when the header
        is version 4 with flag 0x10), the body filled with 0x55. */
    Bytes tag (uint8_t version, uint8_t flags, std::array<uint8_t, 4> sizeBytes, size_t size)
    {
        // The header as the test lays it out: "ID3", the version byte, a zero revision byte, the
        // flags and the four size bytes exactly as given, so the size bytes may carry set top bits
        // or claim a length the body does not have.
        Bytes t { 'I', 'D', '3', version, 0, flags, sizeBytes[0], sizeBytes[1], sizeBytes[2], sizeBytes[3] };
        // The body is always `size` bytes, whatever the size bytes say; longTag below uses that to
        // claim 2048 body bytes over a body of 100.
        t.resize (t.size() + size, 0x55);

        // The footer mirrors the header with "3DI" in front and is added only for version 4 with
        // flag 0x10, so v3FooterFlag gets none, just as the reader must ignore its flag.
        if (version == 4 && (flags & 0x10) != 0)
            for (uint8_t b : { (uint8_t) '3', (uint8_t) 'D', (uint8_t) 'I', version, (uint8_t) 0, flags,
                               sizeBytes[0], sizeBytes[1], sizeBytes[2], sizeBytes[3] })
                t.push_back (b);

        return t;
    }

    Bytes join (std::initializer_list<Bytes> parts)
    {
        Bytes all;
        for (const auto& p : parts)
            all.insert (all.end(), p.begin(), p.end());
        return all;
    }

    // Bytes that follow the tags; they start with 0xFF rather than "I", so a read that reaches
    // them finds no further tag and stops there.
    const Bytes frames { 0xFF, 0xFB, 0x90, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };
}

TEST (Id3v2Tag, LengthOfTheTagsAtAPosition)
{
    // Size bytes count seven bits each: 0x02 * 128 + 0x2C = 256 + 44 = 300 body bytes, plus the
    // 10-byte header.
    const auto clean = tag (3, 0, { 0, 0, 0x02, 0x2C }, 300);                        // 310 bytes
    const auto maskedLow = tag (3, 0, { 0, 0, 0x02, 0xAC }, 300);                    // 0xAC counts as 0x2C
    // With each top bit dropped these are 0, 0, 0x02, 0x2C again, so the body is 300 bytes here
    // too.
    const auto maskedAll = tag (3, 0, { 0x80, 0x80, 0x82, 0xAC }, 300);
    const auto v4Footer = tag (4, 0x10, { 0, 0, 0, 20 }, 20);                        // 10 + 20 + 10
    const auto v4NoFooter = tag (4, 0, { 0, 0, 0, 20 }, 20);
    const auto v3FooterFlag = tag (3, 0x10, { 0, 0, 0, 20 }, 20);                          // the flag means nothing in v2.3
    const auto empty = tag (3, 0, { 0, 0, 0, 0 }, 0);
    auto badVersion = clean;
    badVersion[3] = 0xFF;
    const auto longTag = tag (3, 0, { 0, 0, 0x10, 0 }, 100);                         // claims 2048 + 10

    struct Case
    {
        const char* what;
        Bytes data;
        size_t position;
        int64_t expected;
    };

    // Stacked tags add up while one complete tag follows another. A cut-short or missing first tag
    // gives 0. A later cut-short tag ends the sum at the tags before it, as in the last stacked
    // case, which gives 310 and none of the 35 bytes that follow.
    const Case cases[] = {
        { "clean size bytes",                 join ({ clean, frames }), 0, 310 },
        { "top bit of one size byte masked",  join ({ maskedLow, frames }), 0, 310 },
        { "top bits of all size bytes masked", join ({ maskedAll, frames }), 0, 310 },
        { "v2.4 footer flagged",              join ({ v4Footer, frames }), 0, 40 },
        { "v2.4 without the footer flag",     join ({ v4NoFooter, frames }), 0, 30 },
        { "footer flag of a v2.3 tag ignored", join ({ v3FooterFlag, frames }), 0, 30 },
        { "header only, size 0",              join ({ empty, frames }), 0, 10 },
        { "stacked tags",                     join ({ clean, v4Footer, maskedAll, frames }), 0, 310 + 40 + 310 },
        { "stacked from a later position",    join ({ frames, v4NoFooter, clean, frames }), frames.size(), 30 + 310 },
        { "tag ending exactly at the end",    clean, 0, 310 },
        { "no tag",                           frames, 0, 0 },
        { "version 0xFF is no header",        join ({ badVersion, frames }), 0, 0 },
        { "header cut short",                 Bytes (clean.begin(), clean.begin() + 9), 0, 0 },
        { "tag cut short by the end",         Bytes (clean.begin(), clean.begin() + 309), 0, 0 },
        { "size past the end",                join ({ longTag, frames }), 0, 0 },
        { "stacked tag cut short",            join ({ clean, Bytes (v4Footer.begin(), v4Footer.begin() + 35) }), 0, 310 },
        { "position past the end",            clean, 400, 0 },
        { "empty data",                       {}, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case must give the same length from the pointer overload and from a stream; the
        // stream keeps no copy, so it reads c.data, which outlives it.
        EXPECT_EQ (Id3v2Tag::lengthAt (c.data.data(), c.data.size(), c.position), c.expected);

        juce::MemoryInputStream stream (c.data.data(), c.data.size(), false);
        EXPECT_EQ (Id3v2Tag::lengthAt (stream, (int64_t) c.position), c.expected);
    }
}

TEST (Id3v2Tag, HeaderFields)
{
    // The four size bytes mask to 0, 0, 2, 1: 2 * 128 + 1 = 257.
    const auto masked = Id3v2Tag::parse (tag (3, 0, { 0x80, 0x80, 0x82, 0x81 }, 0).data());
    ASSERT_TRUE (masked.has_value());
    EXPECT_EQ (masked->size, 257u);
    EXPECT_FALSE (masked->hasFooter);

    // Four 0x7F bytes are 28 set bits, the largest size, 0x0FFFFFFF; length() adds the 10-byte
    // header and, with the v4 footer flag, 10 more.
    const auto largest = Id3v2Tag::parse (tag (4, 0x10, { 0x7F, 0x7F, 0x7F, 0x7F }, 0).data());
    ASSERT_TRUE (largest.has_value());
    EXPECT_EQ (largest->size, 0x0FFFFFFFu);
    EXPECT_EQ (largest->length(), 0x0FFFFFFF + 20);

    // Each buffer handed to parse here holds at least ten bytes: a header with an empty body, or
    // the twelve bytes of frames.
    EXPECT_FALSE (Id3v2Tag::parse (frames.data()).has_value());
}
