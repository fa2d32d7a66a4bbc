/*
  ==============================================================================

   flac_tags.cpp
   Fuzz target: the FLAC tag carry-over. The input is a FLAC file (the track's
   working copy); its snapshot is taken as the FLAC rewriter takes it and then
   written into a freshly made FLAC file, the way the rewriter carries the tags
   over into the file it has just encoded.

   A picture that was carried over must come back byte for byte.

  ==============================================================================
*/

#include "engine/formats/FlacMetadata.h"
#include "tests/fuzz/FuzzSupport.h"

namespace
{
    /** The smallest FLAC file: the marker and a STREAMINFO block (44.1 kHz, stereo,
        16 bits, no samples), as the rewriter's encoder leaves it before the tags. */
    const uint8_t emptyFlac[] = {
        'f', 'L', 'a', 'C',
        0x80, 0x00, 0x00, 0x22,                         // last block, STREAMINFO, 34 bytes
        0x10, 0x00, 0x10, 0x00,                         // block size 4096 .. 4096
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00,             // frame sizes unknown
        0x0A, 0xC4, 0x42, 0xF0, 0x00, 0x00, 0x00, 0x00, // 44100 Hz, 2 channels, 16 bits, 0 samples
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0  // MD5 unknown
    };
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto source = pwfuzz::writeScratchFile ("source.flac", data, size);
    const auto snapshot = sysctl::readFlacMetadata (source);

    const auto target = pwfuzz::writeScratchFile ("encoded.flac", emptyFlac, sizeof (emptyFlac));

    if (sysctl::writeFlacMetadata (target, snapshot) && ! snapshot.pictureData.empty())
        pwfuzz::check (sysctl::readFlacMetadata (target).pictureData == snapshot.pictureData,
                       "the carried picture came back different");

    return 0;
}
