/*
  ==============================================================================

   CliProgress.h
   The progress bar of pegelwerk-cli on a terminal: one line on standard
   error with the phase, the bar, the count of tracks, the current track and
   the time left, drawn over itself.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

namespace sysctl
{

//==============================================================================
/**
    Holds what the job last reported and draws it. The caller serialises the
    calls (the job's callbacks come from its threads, the drawing from the
    message thread).
*/
class CliProgress
{
public:
    CliProgress (bool levelling, int trackCount);

    void setProgress (int current, int total);
    void setPhase (const juce::String& phase);
    void setTrack (const juce::String& name, int finishedTracks);
    /** The job was cancelled; `workers` tracks at most were under way (the job's threads). */
    void setCancelling (int workers);

    /** The line for a terminal of the given width, without control characters:
        "Levelling [#####-----]  12/40  track.flac  0:32 left"; once cancelled,
        "Cancelling: finishing 3 tracks in progress", with no time left. */
    juce::String line (int width, double elapsedSeconds) const;

    /** Draws the line over the last one on standard error. */
    void draw();

    /** Wipes the line, so that other text can follow. */
    void clear();

    /** "1:05", "1:02:03". */
    static juce::String formatDuration (double seconds);

private:
    bool levelling;
    int trackCount;
    int current = 0, total = 0, finished = 0;
    juce::String phase, track;
    bool cancelling = false;
    int cancelWorkers = 1;
    bool drawn = false;
    double startedMs;
};

} // namespace sysctl
