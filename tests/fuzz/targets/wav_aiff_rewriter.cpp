/*
  ==============================================================================

   wav_aiff_rewriter.cpp
   Fuzz target: the WAV and AIFF rewriters on a working copy, once with a plain
   gain and once through the limiter, each through the processor that a job
   makes for the track. The input is the file's content: one
   that starts with "FORM" is rewritten as ".aiff", anything else as ".wav".

   Whatever the input, the file keeps its length, and a file that is refused
   (any exception) is left exactly as it was.

  ==============================================================================
*/

#include "engine/batch/ProcessorFactory.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const bool isAiff = size >= 4 && std::memcmp (data, "FORM", 4) == 0;
    const std::string extension = isAiff ? ".aiff" : ".wav";

    for (const bool withLimiter : { false, true })
    {
        const auto file = pwfuzz::writeScratchFile ("working" + extension, data, size);
        auto processor = sysctl::ProcessorFactory().create (extension);
        bool refused = false;

        try
        {
            // +3 dB into the limiter, or -6 dB as a plain gain.
            processor->process (file, file, withLimiter ? 1.4125f : 0.5f, withLimiter);
        }
        catch (const std::exception& e)
        {
            pwfuzz::noteRefusal (e);
            refused = true;
        }

        pwfuzz::check (file.getSize() == (juce::int64) size, "the rewrite changed the file's length");

        if (refused)
            pwfuzz::check (pwfuzz::fileHolds (file, data, size), "a refused file was changed");
    }

    return 0;
}
