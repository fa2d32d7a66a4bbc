/*
  ==============================================================================

   AudioBlockSource.h
   A track's decoded samples, handed out a block at a time from its first frame.

  ==============================================================================
*/

#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace sysctl
{

//==============================================================================
/**
    One opened track, decoded in order as its blocks are asked for.

    The measurement, the limiter (LimiterProcessor::process of a source) and the
    calibration's window (AudioReader::readWindow) read a track through one of
    these without ever holding it whole; AudioReader::read() collects the blocks
    when a caller does need the whole track. A source is made by AudioReader::openSource() for one file and
    read once, from the start to its end; only the calibration's window seeks first.

    The channel count, rate and bit depth are known once the source exists. The
    length is only a hint: a header may not give it, or may claim more than the
    file holds, so no caller sizes anything by it without a bound of its own.
*/
class AudioBlockSource
{
public:
    virtual ~AudioBlockSource() = default;

    /** Channels of every block, at least 1. */
    int getNumChannels() const noexcept             { return numChannels; }

    /** Sample rate in Hz, as the file gives it. */
    double getSampleRate() const noexcept           { return sampleRate; }

    /** Bit depth as the decoder reports it. */
    int getBitsPerSample() const noexcept           { return bitsPerSample; }

    /** Frames the file announces, or -1 when it does not say. Never more than read() will
        deliver for a file whose header can be checked against its size (WAV, AIFF).
    */
    juce::int64 getLengthHint() const noexcept      { return lengthHint; }

    /** Metadata values the decoder found (keys compare ignoring case); often none. */
    const juce::StringPairArray& getMetadata() const noexcept    { return metadata; }

    /** Decodes the next frames into destination[0 .. getNumChannels() - 1], at most
        maxFrames of them, and returns how many it wrote; 0 means the track has ended.

        Throws std::runtime_error when the data cannot be decoded (a damaged stream, a
        read that fails): the frames already delivered are then not to be trusted either.
    */
    virtual int read (float* const* destination, int maxFrames) = 0;

    /** Moves to the given frame (counted from the track's first), so that the next read()
        starts there, and returns true; or returns false when this source cannot seek, or not
        there. After false, read on only from a source opened afresh. Seeking gives the frames
        that decoding from the start would give there. Sources that cannot seek at all (the
        default) always return false.
    */
    virtual bool seek (juce::int64 frame)           { juce::ignoreUnused (frame); return false; }

protected:
    /** Takes the channels, rate, bit depth, length hint and metadata of a source that this
        one passes on. */
    void describeAs (const AudioBlockSource& other)
    {
        numChannels = other.numChannels;
        sampleRate = other.sampleRate;
        bitsPerSample = other.bitsPerSample;
        lengthHint = other.lengthHint;
        metadata = other.metadata;
    }

    int numChannels = 0;
    double sampleRate = 0.0;
    int bitsPerSample = 0;
    juce::int64 lengthHint = -1;
    juce::StringPairArray metadata;
};

//==============================================================================
/** A source over samples already in memory (a short buffer handed to the encoder); the
    buffer is not copied and must outlive the source. */
class BufferBlockSource  : public AudioBlockSource
{
public:
    BufferBlockSource (const juce::AudioBuffer<float>& samples, double rate, int bits)
        : buffer (samples)
    {
        numChannels = buffer.getNumChannels();
        sampleRate = rate;
        bitsPerSample = bits;
        lengthHint = buffer.getNumSamples();
    }

    int read (float* const* destination, int maxFrames) override
    {
        const auto count = juce::jmin (maxFrames, buffer.getNumSamples() - position);

        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::copy (destination[ch], buffer.getReadPointer (ch, position), count);

        position += count;
        return count;
    }

private:
    const juce::AudioBuffer<float>& buffer;
    int position = 0;
};

} // namespace sysctl
