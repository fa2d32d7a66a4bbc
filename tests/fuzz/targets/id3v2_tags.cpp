/*
  ==============================================================================

   id3v2_tags.cpp
   Fuzz target: the ID3v2 tag reader (Id3v2Tag) that every reader of MP3 and
   FLAC files asks where the tags in front of the audio end. The input's first
   byte is the position asked about; the rest is the data.

   Besides surviving, the answer has to be one the data backs: 0, or a run of
   whole tags one behind the other, each as long as its header says, that
   ends inside the data, with no further whole tag right behind it; and the
   data gives the same answer read from memory and from a stream.

  ==============================================================================
*/

#include "engine/tags/Id3v2Tag.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* input, size_t inputSize)
{
    if (inputSize == 0)
        return 0;

    using sysctl::Id3v2Tag;
    const auto position = (size_t) input[0];
    const auto* data = input + 1;
    const auto size = inputSize - 1;

    const auto length = Id3v2Tag::lengthAt (data, size, position);

    juce::MemoryInputStream stream (data, size, false);
    pwfuzz::check (Id3v2Tag::lengthAt (stream, (int64_t) position) == length,
                   "the stream and the memory disagree on the tags' length");

    pwfuzz::check (length == 0 || (length >= Id3v2Tag::headerSize && position + (size_t) length <= size),
                   "the tags do not lie inside the data");

    // The tags one behind the other, each as long as its header says.
    auto p = (int64_t) position;

    while (p < (int64_t) position + length)
    {
        const auto tag = Id3v2Tag::parse (data + p);
        pwfuzz::check (tag.has_value(), "a tag in the run has no header");
        p += tag->length();
    }

    pwfuzz::check (p == (int64_t) position + length, "the tags do not end where the length says");

    // No whole tag right behind them.
    if (p + Id3v2Tag::headerSize <= (int64_t) size)
        if (const auto next = Id3v2Tag::parse (data + p))
            pwfuzz::check (next->length() > (int64_t) size - p, "a whole tag behind the run was not counted");

    return 0;
}
