/*
  ==============================================================================

   CliProgress.cpp

  ==============================================================================
*/

#include "app/cli/CliProgress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <string>

namespace sysctl
{

// The start time comes from the high-resolution millisecond counter; draw() measures elapsed
// seconds from it, so the time-left estimate covers everything since construction.
CliProgress::CliProgress (bool isLevelling, int numTracks)
    : levelling (isLevelling), trackCount (numTracks),
      startedMs (juce::Time::getMillisecondCounterHiRes())
{
}

// Only the raw counts are stored; line() clamps current/total to 0..1 and treats a total of 0 or
// less as no progress.
void CliProgress::setProgress (int currentCount, int totalCount)
{
    current = currentCount;
    total = totalCount;
}

void CliProgress::setPhase (const juce::String& newPhase)   { phase = newPhase; }
// Clamped to at least 1, so a worker count of 0 still reports one track in progress, as long as
// trackCount - finished allows it.
void CliProgress::setCancelling (int workers)
{
    cancelling = true;
    cancelWorkers = juce::jmax (1, workers);
}

void CliProgress::setTrack (const juce::String& name, int finishedTracks)
{
    track = name;
    finished = finishedTracks;
}

// Rounds up and turns negative times into 0. Example: 65.2 s becomes 66, giving "1:06"; 3723 s
// gives "1:02:03", with minutes taken modulo 60 once hours appear.
juce::String CliProgress::formatDuration (double seconds)
{
    const auto whole = (int) std::ceil (juce::jmax (0.0, seconds));
    const auto twoDigits = [] (int n) { return juce::String (n).paddedLeft ('0', 2); };

    if (whole >= 3600)
        return juce::String (whole / 3600) + ":" + twoDigits (whole / 60 % 60) + ":" + twoDigits (whole % 60);

    return juce::String (whole / 60) + ":" + twoDigits (whole % 60);
}

juce::String CliProgress::line (int width, double elapsedSeconds) const
{
    if (cancelling)
    {
        // The tracks under way are finished (and thrown away): how long that takes is unknown.
        const auto inProgress = juce::jmin (cancelWorkers, trackCount - finished);
        const auto text = inProgress > 0 ? "Cancelling: finishing " + juce::String (inProgress)
                                               + (inProgress == 1 ? " track" : " tracks") + " in progress"
                                         : juce::String ("Cancelling");
        // Cut to width - 1 characters, the same limit as the normal line below.
        return text.substring (0, juce::jmax (0, width - 1));
    }

    const auto fraction = total > 0 ? juce::jlimit (0.0, 1.0, (double) current / total) : 0.0;

    juce::String name = ! levelling ? "Analysing"
                      : phase == "saving" ? "Saving" : "Levelling";

    constexpr int barWidth = 20;
    // The bar has 20 cells; 47% gives 9.4, rounded to 9 '#' and 11 '-'.
    const auto filled = (int) std::round (fraction * barWidth);
    const auto bar = "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", barWidth - filled) + "]";

    // Linear extrapolation: 30 s elapsed at 25% gives 30 * 0.75 / 0.25 = 90 s, "1:30 left". Below
    // 1% or at 100% a placeholder is shown instead of dividing by a tiny fraction.
    const auto timeLeft = fraction > 0.01 && fraction < 1.0 ? formatDuration (elapsedSeconds * (1.0 - fraction) / fraction) + " left"
                                                           : juce::String ("--:-- left");

    // The percentage is floored, so 99.9% shows as 99 and 100 appears only when current reaches
    // total.
    const auto head = name.paddedRight (' ', 10) + " " + bar + " " + juce::String ((int) std::floor (fraction * 100)).paddedLeft (' ', 3)
                      + "%  " + juce::String (finished) + "/" + juce::String (trackCount) + "  ";
    const auto tail = "  " + timeLeft;

    // The track's name takes what is left of the line; a long one keeps its end.
    const auto room = width - 1 - head.length() - tail.length();
    auto shownTrack = track;

    // Under 4 columns the name is dropped, since "..." plus one character needs 4. With room 10
    // and a 25-character name, "..." and its last 7 characters are shown.
    if (room < 4)
        shownTrack = {};
    else if (shownTrack.length() > room)
        shownTrack = "..." + shownTrack.getLastCharacters (room - 3);

    return (head + shownTrack + tail).substring (0, juce::jmax (0, width - 1));
}

void CliProgress::draw()
{
    winsize size {};
    // The width is asked of standard error's terminal; 80 is used when the call fails or reports 0
    // columns.
    const int width = ::ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    // The carriage return and the trailing escape redraw from the start of the line and erase
    // whatever a longer earlier line left behind.
    const auto text = "\r" + line (width, (juce::Time::getMillisecondCounterHiRes() - startedMs) / 1000.0).toStdString() + "\x1b[K";

    // drawn is set only after a successful write, so clear() wipes only when something is on
    // screen.
    if (::write (STDERR_FILENO, text.data(), text.size()) > 0)
        drawn = true;
}

void CliProgress::clear()
{
    if (! drawn)
        return;

    static const std::string wipe = "\r\x1b[K";
    // drawn stays true if the wipe could not be written, so a later clear() tries again.
    if (::write (STDERR_FILENO, wipe.data(), wipe.size()) > 0)
        drawn = false;
}

} // namespace sysctl
