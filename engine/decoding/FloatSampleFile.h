/*
  ==============================================================================

   FloatSampleFile.h
   A track's samples kept on disk as 32-bit floats, exactly as they were, to be
   read back from the start as often as needed.

  ==============================================================================
*/

#pragma once

#include "engine/decoding/AudioBlockSource.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace sysctl
{

//==============================================================================
/**
    Frames of a fixed channel count, appended in order and stored interleaved as
    raw 32-bit floats in the machine's byte order: every bit of every sample
    comes back as it went in. The MP3 limiter path keeps its limited track here,
    so that it can be encoded again lower without limiting it again or holding it.

    The file is given (a TemporaryFile, which the caller deletes); it should be
    empty. Appending goes through a buffer, so a failed write may show only at a
    later append or at finish(); once one has failed, every later call says so.
*/
class FloatSampleFile
{
public:
    FloatSampleFile (const juce::File& file, int numChannels);
    ~FloatSampleFile();

    /** Appends numFrames frames of channels[0 .. numChannels - 1]; false when writing failed. */
    bool append (const float* const* channels, int numFrames);

    /** Appends numFrames frames of zeros; false when writing failed. */
    bool appendSilence (juce::int64 numFrames);

    /** Writes out what is buffered and closes the file for writing; false when any write failed.
        Only a finished file can be opened. */
    bool finish();

    int getNumChannels() const noexcept          { return numChannels; }
    juce::int64 getNumFrames() const noexcept    { return numFrames; }

    /** A source over every frame from the first, at the given rate, each block multiplied by
        the gains in turn as juce::AudioBuffer::applyGain multiplies (so a sample scaled by two
        gains one after the other comes back as it would from a buffer scaled twice). Its
        read() throws std::runtime_error when the file cannot be read; its length hint is exact.
    */
    std::unique_ptr<AudioBlockSource> open (double sampleRate, const std::vector<float>& gains = {}) const;

private:
    bool writeInterleaved (int frames);

    juce::File file;
    int numChannels;
    juce::int64 numFrames = 0;
    std::unique_ptr<juce::FileOutputStream> out;
    juce::HeapBlock<float> interleaved;
    bool failed = false;

    JUCE_DECLARE_NON_COPYABLE (FloatSampleFile)
};

} // namespace sysctl
