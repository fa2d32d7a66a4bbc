/*
  ==============================================================================

   flac_tags.cpp
   Fuzz target: the FLAC metadata carry-over. The input is a FLAC file (the
   track's working copy); its metadata is read as the FLAC rewriter reads it
   and, when it can be read, written with a little audio into a new file by the
   rewriter's encoder.

   A file whose metadata cannot be carried is refused with an exception. What
   is carried comes back from the new file block for block and byte for byte:
   carrying it a second time changes nothing.

  ==============================================================================
*/

#include "engine/formats/FlacEncoder.h"
#include "tests/fuzz/FuzzSupport.h"

namespace
{
    bool sameBlocks (const std::vector<sysctl::FlacMetadataBlock>& a, const std::vector<sysctl::FlacMetadataBlock>& b)
    {
        if (a.size() != b.size())
            return false;

        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].type != b[i].type || a[i].body.getSize() != b[i].body.getSize()
                || (! a[i].body.isEmpty() && ! a[i].body.matches (b[i].body.getData(), b[i].body.getSize())))
                return false;

        return true;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto source = pwfuzz::writeScratchFile ("source.flac", data, size);
    sysctl::FlacMetadataSnapshot snapshot;

    try
    {
        snapshot = sysctl::readFlacMetadata (source);
    }
    catch (const std::exception& e)
    {
        pwfuzz::noteRefusal (e);
        return 0;
    }

    const auto encoded = pwfuzz::writeScratchFile ("encoded.flac", nullptr, 0);
    bool written = false;
    {
        sysctl::FlacEncoder encoder (encoded, { 44100.0, 2, 16 }, snapshot.blocks, 64);

        if (encoder.getStatus() == sysctl::FlacEncoder::Status::ready)
        {
            float left[64] = {}, right[64] = {};
            left[1] = 0.5f;
            right[2] = -0.5f;
            const float* channels[] = { left, right };
            written = encoder.write (channels, 64) && encoder.finish();
        }
    }

    if (written)
    {
        sysctl::FlacMetadataSnapshot again;

        try
        {
            again = sysctl::readFlacMetadata (encoded);
        }
        catch (const std::exception&)
        {
            pwfuzz::check (false, "the metadata written into the new file cannot be read back");
        }

        pwfuzz::check (sameBlocks (snapshot.blocks, again.blocks), "the carried metadata came back different");
    }

    return 0;
}
