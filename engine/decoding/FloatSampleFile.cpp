/*
  ==============================================================================

   FloatSampleFile.cpp

  ==============================================================================
*/

#include "engine/decoding/FloatSampleFile.h"
#include "engine/decoding/ReadErrors.h"

#include <stdexcept>

namespace sysctl
{

namespace
{
    /** Frames interleaved, written or read at a time. */
    constexpr int blockFrames = 16384;

    /** Bytes the output stream collects before it writes. */
    constexpr size_t streamBufferBytes = (size_t) 1 << 20;

    // Reads back the file that FloatSampleFile::append wrote, frames of numChannels floats side by
    // side, from the first frame on. Each block is split into the caller's channel arrays, and
    // then every gain is applied in turn.
    class FloatFileSource  : public AudioBlockSource
    {
    public:
        // The buffer has room for at least one channel, so a source with zero channels still gets
        // one. The length hint is the frame count the writer accepted, and reading stops there
        // even when the file holds more.
        FloatFileSource (const juce::File& f, int channels, juce::int64 frames, double rate, std::vector<float> g)
            : file (f), in (f), gains (std::move (g)), interleaved ((size_t) blockFrames * (size_t) juce::jmax (1, channels))
        {
            numChannels = channels;
            sampleRate = rate;
            bitsPerSample = 32;
            lengthHint = frames;
        }

        int read (float* const* destination, int maxFrames) override
        {
            // The block is the smallest of the caller's request, one buffer and the frames left.
            // For example, with a hint of 40000 frames, a position of 32768 and a request of 65536
            // frames, the block is min(16384, 7232) = 7232.
            const auto count = (int) juce::jmin ((juce::int64) juce::jmin (maxFrames, blockFrames), lengthHint - position);

            if (count <= 0)
                return 0;

            const auto bytes = (int) ((size_t) count * (size_t) numChannels * sizeof (float));

            // A file that could not be opened only shows up here, at the first read. A short read,
            // from a file shorter than the count recorded, also throws.
            if (in.failedToOpen() || in.read (interleaved.get(), bytes) != bytes)
                throw readError (file);

            for (int ch = 0; ch < numChannels; ++ch)
            {
                auto* d = destination[ch];

                for (int i = 0; i < count; ++i)
                    d[i] = interleaved[(size_t) i * (size_t) numChannels + (size_t) ch];
            }

            // The buffer refers to the caller's arrays. Gains {0.5, 0.5} multiply each sample
            // twice, just as two applyGain calls on one buffer would.
            juce::AudioBuffer<float> block (destination, numChannels, count);

            for (const auto gain : gains)
                block.applyGain (gain);

            position += count;
            return count;
        }

    private:
        juce::File file;
        juce::FileInputStream in;
        std::vector<float> gains;
        juce::HeapBlock<float> interleaved;
        juce::int64 position = 0;
    };
}

FloatSampleFile::FloatSampleFile (const juce::File& f, int channels)
    : file (f),
      numChannels (juce::jmax (0, channels)),
      out (std::make_unique<juce::FileOutputStream> (f, streamBufferBytes)),
      interleaved ((size_t) blockFrames * (size_t) juce::jmax (1, numChannels))
{
    // A stream that failed to open marks the file as failed from the start, so every append
    // returns false without writing.
    failed = ! out->openedOk();
}

FloatSampleFile::~FloatSampleFile() = default;

bool FloatSampleFile::writeInterleaved (int frames)
{
    const auto bytes = (size_t) frames * (size_t) numChannels * sizeof (float);
    // The failure flag is sticky. Once it is set, nothing more is written and numFrames stops
    // growing. Appending after finish() has reset the stream also fails here.
    failed = failed || out == nullptr || ! out->write (interleaved.get(), bytes);

    if (! failed)
        numFrames += frames;

    return ! failed;
}

bool FloatSampleFile::append (const float* const* channels, int frames)
{
    // The input is cut into buffer-sized blocks. For example, 40000 frames go out as 16384, 16384
    // and 7232.
    for (int done = 0; done < frames && ! failed;)
    {
        const auto count = juce::jmin (blockFrames, frames - done);

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto* s = channels[ch] + done;

            // Sample i of channel ch lands at i * numChannels + ch.
            for (int i = 0; i < count; ++i)
                interleaved[(size_t) i * (size_t) numChannels + (size_t) ch] = s[i];
        }

        writeInterleaved (count);
        done += count;
    }

    return ! failed;
}

bool FloatSampleFile::appendSilence (juce::int64 frames)
{
    // The whole buffer is zeroed once, and every block of silence then reuses it.
    if (frames > 0)
        juce::FloatVectorOperations::clear (interleaved.get(), blockFrames * juce::jmax (1, numChannels));

    for (juce::int64 done = 0; done < frames && ! failed;)
    {
        const auto count = (int) juce::jmin ((juce::int64) blockFrames, frames - done);
        writeInterleaved (count);
        done += count;
    }

    return ! failed;
}

bool FloatSampleFile::finish()
{
    if (out != nullptr)
    {
        out->flush();
        // Buffered writes reach the disk only at this flush, so a write failure may first appear
        // here.
        failed = failed || out->getStatus().failed();
        // Closing the stream also sets the condition that open() asserts: only a finished file may
        // be read back.
        out.reset();
    }

    return ! failed;
}

std::unique_ptr<AudioBlockSource> FloatSampleFile::open (double sampleRate, const std::vector<float>& gains) const
{
    jassert (out == nullptr);
    return std::make_unique<FloatFileSource> (file, numChannels, numFrames, sampleRate, gains);
}

} // namespace sysctl
