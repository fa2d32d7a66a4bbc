/*
  ==============================================================================

   LameEncoder.h
   Encodes a decoded track into a constant-bitrate MP3 file through JUCE's
   LAMEEncoderAudioFormat, which runs the external LAME program.

  ==============================================================================
*/

#pragma once

#include "engine/mp3/LameProgram.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

namespace sysctl
{

/** What to encode: the audio's rate and channel count, and the wanted bitrate. */
struct LameEncoderSettings
{
    double sampleRate = 44100.0;
    int numChannels = 2;
    int bitrateKbps = 320;
};

/** The constant bitrates the encoder offers, kbit/s, in the order of
    LAMEEncoderAudioFormat's CBR quality options (which follow its ten VBR options). */
extern const std::vector<int> mp3Bitrates;

/**
    Turns a buffer into a CBR MP3 file.

    The program is chosen once, by the constructor: the given path when it names
    an existing file, otherwise LameProgram::defaultLocation(). Availability is
    asked anew at every call.
*/
class LameEncoder
{
public:
    /** @param encoderPath     the program to use when it names an existing file
        @param defaultProgram  what to use otherwise
    */
    explicit LameEncoder (const juce::File& encoderPath,
                          const juce::File& defaultProgram = LameProgram::defaultLocation());

    /** True when the program file exists. */
    bool isAvailable() const;

    /** The entry of mp3Bitrates nearest to `kbps` (the lower one on a tie). */
    static int nearestBitrate (int kbps);

    /** LAMEEncoderAudioFormat's quality option for nearestBitrate (kbps): 10 + its index. */
    static int qualityIndexFor (int kbps);

    /** Encodes the whole buffer into `outputFile` (which should not exist yet: the stream appends).
        Fails with "LAME encoder not available", "Failed to create output stream for: <path>",
        "Failed to create LAME writer", "Failed to write audio buffer to MP3",
        "Failed to write encoded MP3 to: <path>" when the program's MP3 could not be stored,
        or "LAME encoder produced no output" when the program left no MP3 behind.
    */
    juce::Result encode (const juce::AudioBuffer<float>& buffer, const juce::File& outputFile,
                         const LameEncoderSettings& settings);

    const juce::File& getProgram() const noexcept { return encoderPath; }

private:
    static size_t nearestIndex (int kbps);

    juce::File encoderPath;
};

} // namespace sysctl
