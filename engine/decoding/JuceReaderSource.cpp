/*
  ==============================================================================

   JuceReaderSource.cpp

  ==============================================================================
*/

#include "engine/decoding/JuceReaderSource.h"
#include "engine/decoding/ReadErrors.h"

#include <stdexcept>

namespace sysctl
{

JuceReaderSource::JuceReaderSource (std::unique_ptr<juce::AudioFormatReader> readerToUse, juce::int64 frames, const juce::File& f)
    : reader (std::move (readerToUse)), file (f)
{
    numChannels = (int) reader->numChannels;
    sampleRate = reader->sampleRate;
    bitsPerSample = (int) reader->bitsPerSample;
    lengthHint = frames;
    metadata = reader->metadataValues;
}

int JuceReaderSource::read (float* const* destination, int maxFrames)
{
    // The block is clipped to the frames left before the length hint, so count is 0 once they are
    // all read or when maxFrames is 0 or less.
    const auto count = (int) juce::jmin ((juce::int64) maxFrames, lengthHint - position);

    if (count <= 0)
        return 0;

    // The view wraps the caller's arrays, so the reader writes straight into them.
    juce::AudioBuffer<float> view (destination, numChannels, count);

    // The read starts at the running position and uses both of the reader's first two channels.
    if (! reader->read (&view, 0, count, position, true, true))
        throw readError (file);

    position += count;
    return count;
}

} // namespace sysctl
