/*
  ==============================================================================

   Mp3LosslessGain.h
   Changes the loudness of an MP3 file without decoding it, by adding whole
   steps of 1.50515 dB to the global_gain field of every Layer III granule.

  ==============================================================================
*/

#pragma once

namespace sysctl
{

/**
    Lossless gain for MPEG-1, MPEG-2 and MPEG-2.5 Layer III files.

    The gain is rounded to whole steps of 2^(1/4) (1.50515 dB). Every audio
    frame's global_gain fields move by that many steps (a field of 0 stays 0,
    the others are clamped to 0..255), a frame CRC is recomputed where the
    frame has one, and only those bytes are written back into the file, in
    place. A Xing/Info frame is left as it is. Messages go to standard output.
*/
class Mp3LosslessGain
{
public:
    /** Results of applyGain(). */
    enum
    {
        success          = 0,
        nullPath         = 1,
        cannotOpenOrModify = -1,  // the file could not be opened, read or written
        noLayer3Frames   = -2     // nothing that is a Layer III stream: the file is left unchanged
    };

    /** Rewrites the file at `utf8Path` in place. A gain of exactly 0 dB does not open the file. */
    static int applyGain (const char* utf8Path, float gainDb);

    /** One global_gain step in dB: the amplitude factor 2^(1/4). */
    static constexpr float stepDb = 1.50515f;

    /** What applyGain() finds in a file, found by the same walk up to the first Layer III
        frame, read only and without a message. */
    enum class Probe
    {
        layer3,       // applyGain levels the file
        otherLayer,   // MPEG Layer I or II frames come first: noLayer3Frames
        noLayer3,     // no Layer III frame that the walk can follow (free format, say): noLayer3Frames
        unreadable    // cannotOpenOrModify
    };

    static Probe probe (const char* utf8Path);

    /** The step count that a gain in dB is rounded to. */
    static int stepsForGain (float gainDb);

    /** A global_gain value after adding `steps`: 0 stays 0, others are clamped to 0..255. */
    static int adjustGlobalGain (int value, int steps);

    Mp3LosslessGain() = delete;
};

} // namespace sysctl
