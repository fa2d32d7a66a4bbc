/*
  ==============================================================================

   TrackLevelMeter.h
   The analyser's measure of a track (loudest three-second window and sample
   peak), taken from blocks of samples as they pass by.

  ==============================================================================
*/

#pragma once

#include "engine/analysis/AnalysisResult.h"
#include "engine/analysis/LoudnessMeter.h"

#include <cstdint>

namespace sysctl
{

//==============================================================================
/**
    Measures a track handed over a block at a time, in order and without gaps,
    exactly as AudioAnalyzer measures a whole file: the loudness of the loudest 3 s
    window (LoudnessMeter) and the largest sample magnitude. So a writer can measure
    what it writes while it writes it, and the figures are those the analyser would
    read from the written samples.

    A meter serves one track at one sample rate and channel count; the rate must be
    one LoudnessMeter can work at (LoudnessMeter::isSampleRateUsable).
*/
class TrackLevelMeter
{
public:
    TrackLevelMeter (double sampleRate, int numChannels);

    /** Measures the next block; the meter keeps no reference to it. */
    void addBlock (const juce::AudioBuffer<float>& block);

    /** The levels of the blocks added so far.

        Throws std::runtime_error when a sample was not a finite number (NaN or an
        infinity), or when the loudness overflowed.
    */
    AnalysisResult getResult() const;

    /** Throws std::runtime_error, with getResult()'s text, when a sample added so far was
        not a finite number; so a writer can refuse such samples before its file is in place.
    */
    void checkFinite() const;

private:
    LoudnessMeter meter;
    std::uint32_t peakBits = 0;

    JUCE_DECLARE_NON_COPYABLE (TrackLevelMeter)
};

} // namespace sysctl
