/*
  ==============================================================================

   mp3_gain.cpp
   Fuzz target: the lossless MP3 gain on a working copy, raised by 3 steps and
   then lowered by 5 (so that the clamping at both ends of global_gain is
   reached). The input is the file.

   The gain only ever rewrites bytes in place: the file keeps its length, the
   only answers are "done" and "no Layer III frames", and a file without
   frames is left exactly as it was.

  ==============================================================================
*/

#include "engine/mp3/Mp3LosslessGain.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto file = pwfuzz::writeScratchFile ("working.mp3", data, size);
    const auto path = file.getFullPathName().toStdString();

    for (const float gainDb : { 4.5f, -7.5f })
    {
        const auto before = pwfuzz::readWholeFile (file);
        const auto* beforeBytes = static_cast<const uint8_t*> (before.getData());
        const int result = sysctl::Mp3LosslessGain::applyGain (path.c_str(), gainDb);

        pwfuzz::check (result == sysctl::Mp3LosslessGain::success || result == sysctl::Mp3LosslessGain::noLayer3Frames,
                       "the gain failed on a file that could be read and written");
        pwfuzz::check (file.getSize() == (juce::int64) size, "the gain changed the file's length");

        if (result == sysctl::Mp3LosslessGain::noLayer3Frames)
            pwfuzz::check (pwfuzz::fileHolds (file, beforeBytes, before.getSize()), "a file without Layer III frames was changed");
    }

    return 0;
}
