/*
  ==============================================================================

   AnalysisResult.h
   The levels measured for one track.

  ==============================================================================
*/

#pragma once

namespace sysctl
{

/** Loudness of a track's loudest three-second window, its sample peak, and where
    that window starts. A loudness of -300 LUFS means nothing could be measured;
    -100 dB is the floor of every peak.
*/
struct AnalysisResult
{
    float loudnessLufs;          // LUFS of the loudest 3 s window
    float peakDb;                // sample peak in dBFS
    int loudestWindowStart = 0;  // first sample (per channel) of that window
};

} // namespace sysctl
