/*
  ==============================================================================

   JuceReaderSource.h
   A block source over one of JUCE's audio format readers.

  ==============================================================================
*/

#pragma once

#include "engine/decoding/AudioBlockSource.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace sysctl
{

//==============================================================================
/**
    The first `numFrames` frames of a JUCE reader, read in order, each block with
    the reader's own conversion: exactly the samples that one read of them all
    gives. The rate, bit depth and metadata are the reader's; the length hint is
    `numFrames`. A read that the reader reports as failed throws std::runtime_error
    "Error reading audio data from file: " and the full path of `file` (the file
    the samples stand for).
*/
class JuceReaderSource  : public AudioBlockSource
{
public:
    JuceReaderSource (std::unique_ptr<juce::AudioFormatReader> reader, juce::int64 numFrames, const juce::File& file);

    int read (float* const* destination, int maxFrames) override;

private:
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::File file;
    juce::int64 position = 0;

    JUCE_DECLARE_NON_COPYABLE (JuceReaderSource)
};

} // namespace sysctl
