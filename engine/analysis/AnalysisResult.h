/*
  ==============================================================================

   AnalysisResult.h
   The numbers that every decision about a track starts from.

  ==============================================================================
*/

#pragma once

#include "engine/AppConstants.h"

namespace sysctl
{

//==============================================================================
/**
    The result of analysing one track (see AudioAnalyzer).

    -300.0 LUFS means that no window could be measured; -100.0 dB is the floor of
    every peak. The levels start at these values so that a result that was never
    filled in reads as "nothing measured".
*/
struct AnalysisResult
{
    /** Loudness in LUFS of the loudest 3 s window of the track. */
    float loudnessLufs = AppConstants::nothingMeasuredLufs;

    /** Sample peak in dBFS over all channels, not below -100.0. */
    float peakDb = AppConstants::decibelFloor;

    /** First sample (per channel) of the loudest window. */
    int loudestWindowStart = 0;
};

} // namespace sysctl
