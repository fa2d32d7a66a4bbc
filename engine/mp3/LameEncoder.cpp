/*
  ==============================================================================

   LameEncoder.cpp

  ==============================================================================
*/

#include "engine/mp3/LameEncoder.h"

#include <cstdlib>

namespace sysctl
{

namespace
{
    /** A file stream that remembers whether any write or flush failed, even after the
        writer that owns it has deleted it. */
    class CheckedFileOutputStream final : public juce::OutputStream
    {
    public:
        CheckedFileOutputStream (std::unique_ptr<juce::FileOutputStream> s, bool& failedFlag)
            : inner (std::move (s)), failed (failedFlag) {}

        ~CheckedFileOutputStream() override
        {
            inner->flush();

            if (inner->getStatus().failed())
                failed = true;
        }

        void flush() override
        {
            inner->flush();

            if (inner->getStatus().failed())
                failed = true;
        }

        bool setPosition (juce::int64 pos) override  { return inner->setPosition (pos); }
        juce::int64 getPosition() override            { return inner->getPosition(); }

        bool write (const void* data, size_t numBytes) override
        {
            if (! inner->write (data, numBytes))
                failed = true;

            return ! failed;
        }

    private:
        std::unique_ptr<juce::FileOutputStream> inner;
        bool& failed;
    };
}

const std::vector<int> mp3Bitrates { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };

LameEncoder::LameEncoder (const juce::File& path, const juce::File& defaultProgram)
    : encoderPath (path != juce::File() && path.existsAsFile() ? path : defaultProgram)
{
    if (! isAvailable())
        juce::Logger::writeToLog ("WARNING: LAME encoder not found. MP3 encoding will not be available.");
}

bool LameEncoder::isAvailable() const
{
    return encoderPath.existsAsFile();
}

size_t LameEncoder::nearestIndex (int kbps)
{
    size_t best = 0;

    for (size_t i = 1; i < mp3Bitrates.size(); ++i)
        if (std::abs ((long) mp3Bitrates[i] - kbps) < std::abs ((long) mp3Bitrates[best] - kbps))
            best = i;

    return best;
}

int LameEncoder::nearestBitrate (int kbps)
{
    return mp3Bitrates[nearestIndex (kbps)];
}

int LameEncoder::qualityIndexFor (int kbps)
{
    return 10 + (int) nearestIndex (kbps);
}

juce::Result LameEncoder::encode (const juce::AudioBuffer<float>& buffer, const juce::File& outputFile,
                                  const LameEncoderSettings& settings)
{
    if (! isAvailable())
        return juce::Result::fail ("LAME encoder not available");

    auto fileStream = outputFile.createOutputStream (32768);

    if (fileStream == nullptr)
        return juce::Result::fail ("Failed to create output stream for: " + outputFile.getFullPathName());

    bool streamFailed = false;
    auto stream = std::make_unique<CheckedFileOutputStream> (std::move (fileStream), streamFailed);

    const auto sizeBefore = outputFile.getSize();
    bool written = false;
    {
        juce::LAMEEncoderAudioFormat format (encoderPath);
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (stream.get(), settings.sampleRate, (unsigned int) settings.numChannels, 16,
                                    juce::StringPairArray(), qualityIndexFor (settings.bitrateKbps)));

        if (writer == nullptr)
            return juce::Result::fail ("Failed to create LAME writer");

        stream.release(); // the writer owns it now
        written = writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());

        // Destroying the writer runs the program and copies its MP3 into the stream.
    }

    if (! written)
        return juce::Result::fail ("Failed to write audio buffer to MP3");

    if (streamFailed)
        return juce::Result::fail ("Failed to write encoded MP3 to: " + outputFile.getFullPathName());

    if (outputFile.getSize() <= sizeBefore)
        return juce::Result::fail ("LAME encoder produced no output");

    return juce::Result::ok();
}

} // namespace sysctl
