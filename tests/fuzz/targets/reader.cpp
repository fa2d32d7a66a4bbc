/*
  ==============================================================================

   reader.cpp
   Fuzz target: a track of any supported format, measured by the analyser as
   a job measures it (AudioAnalyzer::analyse on a file). The input is the
   file's content; its first bytes pick the extension (see audioExtensionFor),
   so the committed corpus holds plain audio files.

   A refused track (any exception) is the expected answer to most inputs; a
   crash, a hang, an allocation of gigabytes or a result that is not a number
   is a finding. MP3s that the built-in decoder refuses would go to the
   external LAME program: the file "lame" beside this target is not
   executable, so that second decoder fails at once instead of costing a
   process per input (the external program is not ours to fuzz).

  ==============================================================================
*/

#include "engine/analysis/AudioAnalyzer.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto file = pwfuzz::writeScratchFile ("track" + pwfuzz::audioExtensionFor (data, size), data, size);
    sysctl::AudioAnalyzer analyser;

    try
    {
        const auto result = analyser.analyse (file);

        pwfuzz::check (std::isfinite (result.loudnessLufs), "the loudness is not a number");
        pwfuzz::check (std::isfinite (result.peakDb) && result.peakDb >= -100.0f, "the peak is not a number of at least -100 dB");
        pwfuzz::check (result.loudestWindowStart >= 0, "the loudest window starts before the track");
    }
    catch (const std::exception& e)
    {
        pwfuzz::noteRefusal (e);
    }

    return 0;
}
