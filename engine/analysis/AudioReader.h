/*
  ==============================================================================

   AudioReader.h
   Decodes a whole track of any supported format into float samples.

  ==============================================================================
*/

#pragma once

#include "engine/analysis/AudioData.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>

namespace sysctl
{

class LameDecoder;

//==============================================================================
/**
    Reads a track through JUCE's audio format readers (WAV, AIFF, FLAC, MP3).

    read() decodes the whole file into memory. A file whose extension is not
    supported, or that does not exist, gives the empty AudioData without a word.
    A file that no reader can decode throws std::runtime_error
    "Error reading audio data from file: <full path>"; so does a track with more
    sample frames than one buffer can hold (2^31 - 1), whose message says so.
*/
class AudioReader
{
public:
    AudioReader();
    ~AudioReader();

    /** Called with a track's channel count before its samples are decoded; it may
        throw to refuse the track without paying for the decode.
    */
    using ChannelCheck = std::function<void (int numChannels)>;

    /** Decodes the whole file. */
    AudioData read (const juce::File& file);

    /** Decodes the whole file, asking checkChannels first (when given). */
    AudioData read (const juce::File& file, const ChannelCheck& checkChannels);

    /** Opens a WAV or AIFF file for decoding a block at a time, with the checks of read():
        checkChannels is asked first (when given), and a track too long for read() throws the
        same error. `numSamples` receives the number of frames read() would decode.

        Returns nullptr for any other file, one that does not exist or one that JUCE's
        readers cannot open as WAV or AIFF; read() is the way to decode those.
    */
    std::unique_ptr<juce::AudioFormatReader> openForBlocks (const juce::File& file, const ChannelCheck& checkChannels,
                                                            int& numSamples);

    /** The format manager the reader decodes with (basic formats registered). */
    juce::AudioFormatManager& getFormatManager() noexcept    { return *formatManager; }

private:
    std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file, const ChannelCheck& checkChannels,
                                                         int& numSamples, bool buffered);
    AudioData readWithFallbackDecoder (const juce::File& file);

    std::unique_ptr<juce::AudioFormatManager> formatManager;
    std::unique_ptr<LameDecoder> lameDecoder;  // MP3s that JUCE's reader cannot read

    JUCE_DECLARE_NON_COPYABLE (AudioReader)
};

} // namespace sysctl
