/*
  ==============================================================================

   FlacMetadata.h
   Carries the tags and one picture of a FLAC file over to a re-encoded copy.

   The FLAC rewriter encodes a new file that holds audio only. Before it decodes
   the track it takes a snapshot of the track's text tags and of one picture
   with readFlacMetadata(); once the new file is written, writeFlacMetadata()
   puts that snapshot into it.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <taglib/tpropertymap.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sysctl
{

//==============================================================================
/**
    The tags and the one picture of a FLAC file, as read by readFlacMetadata().

    Texts are UTF-8. A default-constructed snapshot has empty texts, an empty
    property map, no picture and every number 0; that is also what a file that
    cannot be opened yields.
*/
struct FlacMetadataSnapshot
{
    std::string title;
    std::string artist;
    std::string album;
    uint32_t year = 0;              // 0 = none
    std::string comment;
    uint32_t track = 0;             // 0 = none
    std::string genre;

    /** Every tag field, key to list of values. */
    TagLib::PropertyMap properties;

    /** Bytes of the chosen picture; empty = no picture. */
    std::vector<char> pictureData;
    std::string pictureMimeType;
    std::string pictureDescription;

    /** FLAC picture type of the chosen picture (3 = front cover); 0 when there
        is none or it came from an ID3v2 tag. */
    int32_t pictureType = 0;
};

//==============================================================================
/** Takes a snapshot of the Xiph comment (or, without one, of the other tags'
    properties) and of one picture: the first front cover among the FLAC picture
    blocks, else the first block, else a picture from an ID3v2 APIC frame.

    When the file cannot be opened, logs a warning and returns an empty snapshot.
*/
FlacMetadataSnapshot readFlacMetadata (const juce::File& file);

/** Replaces the Xiph comment and the picture blocks of a FLAC file with those of
    a snapshot, and saves the file.

    Returns false (after logging a warning) when the file cannot be opened or the
    tags cannot be saved; the file then lacks the snapshot's tags, so a caller
    that must not lose them should give the file up.
*/
[[nodiscard]] bool writeFlacMetadata (const juce::File& file, FlacMetadataSnapshot snapshot);

} // namespace sysctl
