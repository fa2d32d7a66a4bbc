/*
  ==============================================================================

   AudioData.h
   A decoded track: its samples and what the decoder reported about it.

  ==============================================================================
*/

#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace sysctl
{

//==============================================================================
/**
    What AudioReader::read() returns.

    The empty AudioData (no channels, no samples, a rate of 0) stands for a file
    that was not read because its extension is not supported or it does not exist.
*/
struct AudioData
{
    /** The decoded samples, one channel per channel of the file, full length. */
    juce::AudioBuffer<float> buffer;

    /** Sample rate in Hz, as the decoder reports it. */
    double sampleRate = 0.0;

    /** Bit depth as the decoder reports it. */
    int bitsPerSample = 0;

    /** A copy of the decoder's metadata values (keys compare ignoring case). */
    juce::StringPairArray metadata;
};

} // namespace sysctl
