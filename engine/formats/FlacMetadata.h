/*
  ==============================================================================

   FlacMetadata.h
   Carries the metadata of a FLAC file over to a re-encoded copy.

   The FLAC rewriter encodes a new file from the decoded audio. Before it does,
   readFlacMetadata() takes the metadata blocks that the new file is to carry;
   the encoder (FlacEncoder) writes them after the new STREAMINFO.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace sysctl
{

//==============================================================================
/** The metadata block types of a FLAC stream that are told apart here. */
namespace FlacBlockType
{
    constexpr int streamInfo    = 0;
    constexpr int padding       = 1;
    constexpr int application   = 2;
    constexpr int seekTable     = 3;
    constexpr int vorbisComment = 4;
    constexpr int cueSheet      = 5;
    constexpr int picture       = 6;
}

/** One metadata block: its type and the bytes that follow its four-byte header. */
struct FlacMetadataBlock
{
    int type = 0;
    juce::MemoryBlock body;
};

//==============================================================================
/**
    The metadata that a re-encoded copy of a FLAC file carries: every block of
    the source except STREAMINFO, SEEKTABLE and PADDING (they describe the old
    encoding and are made anew), in the source's order and byte for byte, with
    these changes:

    - an empty block (which no block type but PADDING may be) is left out, with a
      line in the log: it holds nothing, and it keeps tag libraries from reading
      a file;
    - every Vorbis comment loses its REPLAYGAIN_* fields (in any letter case):
      they describe the loudness of the audio before it was levelled. The other
      fields and the vendor string stay byte for byte;
    - a source without a Vorbis comment gets one made from the texts of its
      ID3v2 tag (or, without one, its ID3v1 tag) where it has such a tag, else an
      empty one, so that the new file always has a Vorbis comment;
    - a source without a picture block whose ID3v2 tag holds pictures (APIC) gets
      one of them as a picture block: the first front cover, else the first
      picture; it is typed front cover, with the description "Cover" and the MIME
      type "image/jpeg" where the frame has none, and no dimensions.

    An ID3v2 tag in front of the stream is not carried as such.
*/
struct FlacMetadataSnapshot
{
    std::vector<FlacMetadataBlock> blocks;
};

/** Reads the metadata that a re-encoded copy of the file carries (see FlacMetadataSnapshot).

    Blocks are read by their headers alone, as a decoder skips them, so a block that
    a tag library cannot parse does not cost the others.

    Throws std::runtime_error "Failed to read the metadata of FLAC file: <full path>
    (<reason>)" when the file cannot be opened, does not start with a FLAC stream
    (after ID3v2 tags), has a block that runs past the end of the file or is of the
    invalid type 127, or has a Vorbis comment whose lengths do not add up: a copy
    made without that metadata would lose it silently.
*/
FlacMetadataSnapshot readFlacMetadata (const juce::File& file);

} // namespace sysctl
