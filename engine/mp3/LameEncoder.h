/*
  ==============================================================================

   LameEncoder.h
   Encodes a decoded track into a constant-bitrate MP3 file with the external
   LAME program.

  ==============================================================================
*/

#pragma once

#include "engine/decoding/AudioBlockSource.h"
#include "engine/decoding/LameProgram.h"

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
    Turns a track (a block source, read to its end, or a buffer) into a CBR MP3 file by
    running the external LAME program on a 16-bit WAV copy of it
    (LameProgram::encodeArguments), with a time limit. The copy is written a block at
    a time: only one block of the track is held.

    The program is chosen once, by the constructor: the given path when it names
    an existing file, otherwise LameProgram::defaultLocation(). Availability is
    asked anew at every call.
*/
class LameEncoder
{
public:
    /** @param encoderPath     the program to use when it names an existing file
        @param defaultProgram  what to use otherwise
        @param timeoutMs       how long one run of the program may take before it is killed
    */
    explicit LameEncoder (const juce::File& encoderPath,
                          const juce::File& defaultProgram = LameProgram::defaultLocation(),
                          int timeoutMs = LameProgram::timeoutMs);

    /** True when the program file exists. */
    bool isAvailable() const;

    /** The entry of mp3Bitrates nearest to `kbps` (the lower one on a tie). */
    static int nearestBitrate (int kbps);

    /** LAMEEncoderAudioFormat's quality option for nearestBitrate (kbps): 10 + its index. */
    static int qualityIndexFor (int kbps);

    /** Encodes the whole buffer at nearestBitrate (settings.bitrateKbps) and appends the MP3 to
        `outputFile` (which should be empty or not exist yet). The program's input and output are
        temporary files beside `outputFile` (TemporaryFile), deleted whatever happens; a run that
        leaves no MP3 is tried once more. The program ends with this process (LameProgram::run).

        Fails with "LAME encoder not available", "Failed to create output stream for: <path>",
        "Failed to write audio buffer to MP3" (the program's input could not be written),
        "LAME encoder did not finish within <n> ms" (the program was killed; `timedOut` is then
        set), "LAME encoder failed (exit code <n>)", "LAME encoder produced no output", or
        "Failed to write encoded MP3 to: <path>". On failure the output file may hold a part
        of the MP3: the caller deletes it.
    */
    juce::Result encode (const juce::AudioBuffer<float>& buffer, const juce::File& outputFile,
                         const LameEncoderSettings& settings, bool* timedOut = nullptr);

    /** Encodes every frame of the source, as encode() of a buffer holding them does, byte for
        byte. A read error of the source (std::runtime_error) fails with "Failed to write audio
        buffer to MP3".
    */
    juce::Result encode (AudioBlockSource& samples, const juce::File& outputFile,
                         const LameEncoderSettings& settings, bool* timedOut = nullptr);

    const juce::File& getProgram() const noexcept { return encoderPath; }

private:
    static size_t nearestIndex (int kbps);

    juce::File encoderPath;
    int timeoutMs;
};

} // namespace sysctl
