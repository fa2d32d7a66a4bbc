/*
  ==============================================================================

   AudioAnalyzer.h
   Reads a track and measures its loudness and sample peak.

  ==============================================================================
*/

#pragma once

#include "engine/analysis/AnalysisResult.h"
#include "engine/decoding/AudioReader.h"
#include "engine/analysis/UnsupportedChannelLayoutException.h"

#include <memory>

namespace sysctl
{

//==============================================================================
/**
    Analyses tracks one after the other, each read with the analyser's own
    AudioReader and measured with a fresh LoudnessMeter while it is decoded, a
    block at a time: no track is ever held whole. The results are those of
    measuring the whole decoded track at once.

    analyse() throws
    - UnsupportedChannelLayoutException for a track of more than two channels
      (checked before the samples are decoded);
    - std::runtime_error "Failed to analyze file '<name>': <reason>" for every
      other failure: a file that cannot be read (a WAV or AIFF header that does not
      fit its file says what is wrong), a sample rate the meter cannot work at
      (named in the message), samples that are not finite numbers or so large that
      the loudness overflows.
*/
class AudioAnalyzer
{
public:
    AudioAnalyzer();
    ~AudioAnalyzer();

    /** Reads and measures the file. */
    AnalysisResult analyse (const juce::File& file);

private:
    std::unique_ptr<AudioReader> reader;

    JUCE_DECLARE_NON_COPYABLE (AudioAnalyzer)
};

} // namespace sysctl
