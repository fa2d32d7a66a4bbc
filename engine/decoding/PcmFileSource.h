/*
  ==============================================================================

   PcmFileSource.h
   Decodes the samples of a WAV or AIFF file whose header PcmLayout has read
   and checked.

  ==============================================================================
*/

#pragma once

#include "engine/decoding/AudioBlockSource.h"
#include "engine/decoding/PcmLayout.h"

#include <istream>
#include <memory>

namespace sysctl
{

//==============================================================================
/**
    A block source over the samples of a WAV (RIFF, RIFX, RF64) or AIFF/AIFF-C file.

    It decodes exactly the frames that the layout found in the file (PcmLayout::getNumFrames),
    in the layout's encoding and byte order: 8, 16, 24 and 32-bit integers and 32 and
    64-bit floats. Integer samples come out as value * 2^-(bits - 1), float samples
    unchanged, exactly as JUCE's WAV and AIFF readers deliver them. It holds one block of
    raw bytes (about 256 KB) and nothing that a size field decides.
*/
class PcmFileSource  : public AudioBlockSource
{
public:
    /** Reads the samples of a layout that has no problem (PcmLayout::getProblem is empty),
        read from `stream`, which the source takes over: all the frames the layout found, or
        the first numFrames from its data offset when that is given (a rewriter's own count of
        the frames it rewrites, which it has checked against the file).
    */
    PcmFileSource (std::unique_ptr<std::istream> stream, const PcmLayout& layout, juce::int64 numFrames = -1);

    /** True for the files this source reads: ".wav", ".aif" and ".aiff", in any letter case. */
    static bool handles (const juce::File& file);

    /** Throws std::runtime_error when the sample bytes cannot be read (the file shrank). */
    int read (float* const* destination, int maxFrames) override;

    /** Moves to a frame within the source's frames (its length hint), by its offset in the file. */
    bool seek (juce::int64 frame) override;

private:
    std::unique_ptr<std::istream> stream;
    PcmLayout layout;
    juce::HeapBlock<uint8_t> bytes;
    int bufferFrames = 0;
    juce::int64 position = 0;

    JUCE_DECLARE_NON_COPYABLE (PcmFileSource)
};

} // namespace sysctl
