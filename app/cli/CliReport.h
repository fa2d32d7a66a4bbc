/*
  ==============================================================================

   CliReport.h
   What pegelwerk-cli says about a job on a terminal: one line per track
   (loudness before -> after, peak, and what was done or why not, in the
   words of the program's page), a summary line, and the exit status.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <vector>

namespace sysctl
{

//==============================================================================
/** How a track ended, as the summary counts it. */
enum class TrackOutcome
{
    levelled,          ///< written in this run
    alreadyLevelled,   ///< from the cache, or already at the target: nothing to write
    measured,          ///< analysed
    skipped,           ///< skipped with a reason, or changed during the run
    failed,            ///< the record's error text
    notWritten,        ///< reached (or not) but not written: the run did not finish
    notDone            ///< no outcome yet, or not measured before an analysis ended
};

/** One row of the table. */
struct TrackRow
{
    juce::String name;       ///< the path below the track's root folder
    juce::String loudness;   ///< "-20.5 -> -16.0 LUFS", or whichever half is known
    juce::String loudnessBefore;   ///< the same without its "-> after" part: "-20.5 LUFS"
    juce::String peak;       ///< "-6.3 -> -1.8 dB"
    juce::String status;     ///< "Levelled", "Skipped: would clip", an error text...
    TrackOutcome outcome = TrackOutcome::notDone;
    juce::String systemReason;   ///< why a failed track's file cannot be read, if it cannot
};

//==============================================================================
/**
    Collects the records of one job (the JSON objects of toJsonObject, so fields
    that a newer engine adds are read when present) and describes them.

    A later record for a path replaces the earlier one, as on the page. A skip
    flag, "skippedDueToConflict" included, makes the track skipped with the
    reason the record gives; an error text with no skip flag makes it failed.
*/
class CliReport
{
public:
    struct Job
    {
        bool levelling = false;      ///< a level job (else analyse)
        int targetLoudness = -12;
        bool useLimiter = true;
        bool limiterForMp3 = true;
    };

    explicit CliReport (Job job);

    /** Where the system's reason why a failed track's file cannot be read comes from
        ("Permission denied"; nothing when it can be read): the row puts it before the
        record's own text, and the summary after its count of failed tracks. Not set:
        nothing is added.
    */
    void setUnreadableReason (std::function<juce::String (const juce::String& path)> reasonForPath);

    /** Takes one record (any thread may call; the caller serialises). */
    void addRecord (const juce::var& record);

    /** A level job that reached its saving phase has written what it made ready. */
    void noteSavingStarted()                      { savingStarted = true; }

    /** How the job ended: cancelled, and/or with an error that ended the run. */
    void noteEnd (bool cancelled, bool failed);

    /** The rows in the order the tracks first appeared. */
    std::vector<TrackRow> rows() const;

    /** The table with aligned columns and a header, one line per track. */
    juce::String table() const;

    /** The same, each line shorter than `width` (a terminal's columns), so that no row wraps:
        first the paths are shortened in the middle ("music/…/03 - Title.wav"), then the Peak
        column goes, then the "-> after" part of the Loudness column; what is still too long
        then is cut at its end ("…").
    */
    juce::String table (int width) const;

    /** Every count that is not zero, in the order of TrackOutcome: "Done: 9 levelled, 3 already
        levelled, 2 skipped, 1 failed"; "Cancelled: ..." or "The job failed: ..." when it did not finish. */
    juce::String summary() const;

    /** 0, 1 or 130 (cancelled). */
    int exitCode() const;

    /** The number of tracks whose last record tells how they ended (kept as records come). */
    int finishedTracks() const;

    /** A record's status text and outcome, as its row shows them. */
    TrackRow describe (const juce::var& record) const;

private:
    Job job;
    std::map<juce::String, int> indexOfPath;
    std::vector<juce::var> records;
    std::vector<bool> finished;
    int finishedCount = 0;
    bool savingStarted = false;
    bool ended = false;
    bool cancelled = false;
    bool failed = false;
    std::function<juce::String (const juce::String&)> unreadableReason;
};

/** A level in the table's form: one decimal ("-16.0"). */
juce::String formatLevel (double value);

/** A path of at most `room` characters: folders in the middle, and then the middle of the
    name, are replaced by "…" ("music/…/03 - Title.wav").
*/
juce::String shortenedPath (const juce::String& path, int room);

} // namespace sysctl
