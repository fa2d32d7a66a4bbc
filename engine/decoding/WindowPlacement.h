/*
  ==============================================================================

   WindowPlacement.h
   Where a window of a track lies: the one rule for the calibration's three
   seconds, whether they are cut from decoded audio or read from a file.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

namespace sysctl
{

/** The frames of a track that a window covers. */
struct WindowPlacement
{
    juce::int64 start = 0;    ///< first frame
    juce::int64 length = 0;   ///< frames, 0 for an empty track

    /** A window of windowLength frames wanted from wantedStart in a track of trackLength frames:
        moved back to end with the track when it would run past its end, from the first frame
        when wantedStart is negative, and the whole track when the track is shorter.
    */
    static WindowPlacement place (juce::int64 wantedStart, juce::int64 windowLength, juce::int64 trackLength) noexcept
    {
        WindowPlacement window;
        window.start = juce::jmax ((juce::int64) 0, juce::jmin (wantedStart, trackLength - windowLength));
        window.length = juce::jmax ((juce::int64) 0, juce::jmin (windowLength, trackLength - window.start));
        return window;
    }
};

} // namespace sysctl
