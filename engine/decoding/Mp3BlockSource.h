/*
  ==============================================================================

   Mp3BlockSource.h
   Decodes an MPEG audio file (Layers I to III, MPEG-1, 2 and 2.5) through
   libmpg123, a block at a time.

  ==============================================================================
*/

#pragma once

#include "engine/decoding/AudioBlockSource.h"

#include <juce_core/juce_core.h>

#include <memory>

struct mpg123_handle_struct;

namespace sysctl
{

//==============================================================================
/**
    An MP3 track decoded by libmpg123 as its blocks are asked for.

    The samples are every decoded frame from the first one on, exactly as the
    stream holds them: the encoder delay and padding are kept (no gapless
    trimming), and a Xing/Info frame is read as a header, never as audio. So a
    LAME file made from 220,500 samples decodes to 193 frames of 1152 samples,
    222,336 samples, and a position in the decoded track is the same position
    in every frame-accurate decoder that keeps the delay.

    The file is read through a 64 KB buffer; nothing is sized by what a
    header claims (an ID3v2 tag's size, a Xing frame count):
    the length hint is an estimate and the decode ends where the data ends.
    ID3v2 tags are skipped without being parsed; an ID3v1 or APE tag at the
    end is not decoded as audio.

    When libmpg123 refuses a file (and the caller turns to another decoder):
    - open() returns nullptr when it finds no stream of MPEG frames anywhere in
      the file (a lone frame that no second frame confirms counts as none), or
      when the file cannot be read;
    - read() throws std::runtime_error when libmpg123 reports an error part-way
      (the file could not be read), and when the stream changes its sample rate
      or channel count (two streams joined), which one track cannot hold.
    Damaged frames and garbage inside a stream are not errors: libmpg123 decodes
    what it can and resumes at the next good frame, as players do.
*/
class Mp3BlockSource  : public AudioBlockSource
{
public:
    /** Opens the file and decodes its first frame (which fixes the channel count and the
        rate), or returns nullptr when libmpg123 finds no MPEG audio in it.
    */
    static std::unique_ptr<Mp3BlockSource> open (const juce::File& file);

    ~Mp3BlockSource() override;

    int read (float* const* destination, int maxFrames) override;

private:
    struct Input;

    Mp3BlockSource (const juce::File& file, std::unique_ptr<Input> input, mpg123_handle_struct* handle);

    [[noreturn]] void fail (const juce::String& reason) const;

    juce::File file;
    std::unique_ptr<Input> input;
    mpg123_handle_struct* handle = nullptr;

    // The frame decoded last, interleaved, and how much of it has been handed out.
    const float* pending = nullptr;
    int pendingFrames = 0;

    JUCE_DECLARE_NON_COPYABLE (Mp3BlockSource)
};

} // namespace sysctl
