/*
  ==============================================================================

   LameEncoder.cpp

  ==============================================================================
*/

#include "engine/mp3/LameEncoder.h"

#include "engine/system/TemporaryFile.h"

#include <cstdlib>

namespace sysctl
{

namespace
{
    /** Frames read from the source and written at a time. */
    constexpr int writeBlockFrames = 32768;

    /** Writes the source's frames as a 16-bit WAV file for the program, a block at a time,
        converted as JUCE's writers convert floats (clipped at full scale, no dither). */
    bool writeProgramInput (AudioBlockSource& samples, const juce::File& wav, const LameEncoderSettings& settings)
    {
        auto out = wav.createOutputStream();

        if (out == nullptr)
            return false;

        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (out.get(), settings.sampleRate,
                                                                                 (unsigned int) settings.numChannels, 16,
                                                                                 juce::StringPairArray(), 0));
        if (writer == nullptr)
            return false;

        out.release(); // the writer owns it now

        juce::AudioBuffer<float> block (samples.getNumChannels(), writeBlockFrames);

        try
        {
            while (const auto count = samples.read (block.getArrayOfWritePointers(), writeBlockFrames))
                if (! writer->writeFromAudioSampleBuffer (block, 0, count))
                    return false;
        }
        catch (const std::runtime_error&)
        {
            return false;
        }

        return true;
    }
}

const std::vector<int> mp3Bitrates { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };

LameEncoder::LameEncoder (const juce::File& path, const juce::File& defaultProgram, int timeout)
    : encoderPath (path != juce::File() && path.existsAsFile() ? path : defaultProgram), timeoutMs (timeout)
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
                                  const LameEncoderSettings& settings, bool* timedOut)
{
    BufferBlockSource samples (buffer, settings.sampleRate, 32);
    return encode (samples, outputFile, settings, timedOut);
}

juce::Result LameEncoder::encode (AudioBlockSource& samples, const juce::File& outputFile,
                                  const LameEncoderSettings& settings, bool* timedOut)
{
    if (timedOut != nullptr)
        *timedOut = false;

    if (! isAvailable())
        return juce::Result::fail ("LAME encoder not available");

    juce::FileOutputStream out (outputFile, 32768);

    if (! out.openedOk())
        return juce::Result::fail ("Failed to create output stream for: " + outputFile.getFullPathName());

    const auto sizeBefore = out.getPosition();

    // Both beside the output (in the processing folder), deleted when the encode ends, however
    // it ends. The program reads its input as the WAV it is, whatever the name.
    const TemporaryFile wav (outputFile), mp3 (outputFile);

    if (! wav.wasCreated() || ! mp3.wasCreated() || ! writeProgramInput (samples, wav.getFile(), settings))
        return juce::Result::fail ("Failed to write audio buffer to MP3");

    const auto arguments = LameProgram::encodeArguments (encoderPath, nearestBitrate (settings.bitrateKbps),
                                                         wav.getFile(), mp3.getFile());

    // A run that leaves no MP3 gets a second chance; one that hangs does not.
    LameProgram::RunResult run;

    for (int attempt = 0; attempt < 2; ++attempt)
    {
        mp3.clear();
        run = LameProgram::run (arguments, timeoutMs);

        if (run.started && ! run.finished)
        {
            if (timedOut != nullptr)
                *timedOut = true;

            return juce::Result::fail ("LAME encoder did not finish within " + juce::String (timeoutMs) + " ms");
        }

        if (run.succeeded() && mp3.getFile().getSize() > 0)
            break;
    }

    // A program that failed may have left a part of the MP3: never take it for the whole.
    if (run.started && ! run.succeeded())
        return juce::Result::fail ("LAME encoder failed (exit code " + juce::String (run.exitCode) + ")");

    if (mp3.getFile().getSize() <= 0)
        return juce::Result::fail ("LAME encoder produced no output");

    juce::FileInputStream encoded (mp3.getFile());

    if (! encoded.openedOk() || out.writeFromInputStream (encoded, -1) != encoded.getTotalLength()
        || ! out.getStatus().wasOk())
        return juce::Result::fail ("Failed to write encoded MP3 to: " + outputFile.getFullPathName());

    out.flush();

    if (! out.getStatus().wasOk() || out.getPosition() <= sizeBefore)
        return juce::Result::fail ("Failed to write encoded MP3 to: " + outputFile.getFullPathName());

    return juce::Result::ok();
}

} // namespace sysctl
