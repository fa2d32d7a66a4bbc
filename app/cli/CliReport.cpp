/*
  ==============================================================================

   CliReport.cpp

  ==============================================================================
*/

#include "app/cli/CliReport.h"

#include "engine/AppConstants.h"

#include <cmath>
#include <limits>

namespace sysctl
{

namespace
{
    // The limiter's ceilings (lower for MP3, which is encoded again after limiting), and the
    // highest peak above full scale it takes off, as the page assumes them for a prediction.
    constexpr double limiterCeilingDb = -0.2;
    using AppConstants::mp3LimiterCeilingDb;
    constexpr double limiterLimitDb = 6.0;
    constexpr double heldBackReductionDb = 5.9;   // where the engine's gain search stops at the limit

    // The skip flags of a record, first match first, and what its row says for each.
    const std::pair<const char*, const char*> skipReasons[] = {
        { "skippedDueToUnsupportedFormat",        "Skipped: unsupported format" },
        { "skippedDueToUnsupportedChannelLayout", "Skipped: more than two channels" },
        { "skippedDueToCaching",                  "Skipped: already levelled" },
        { "skippedDueToClipping",                 "Skipped: would clip" },
        { "skippedDueToExcessiveGainReduction",   "Skipped: needs too much limiting" },
        { "skippedDueToLimiterCounterproductive", "Skipped: the limiter would not help" },
    };

    /** Flag of a track skipped with its reason in the error text (a conflict with another
        track of the job); records of an engine without it simply lack the field. */
    constexpr const char* conflictFlag = "skippedDueToConflict";

    /** Flag of a track that changed on disk while the run worked on it, and was left alone. */
    constexpr const char* changedFlag = "skippedDueToChangeDuringRun";

    /** The loudness the engine reports when it measured nothing (silence, or no audio read). */
    using AppConstants::nothingMeasuredLufs;

    // A value counts as a level only if it is numeric and finite; strings, missing fields and NaN
    // or infinite numbers fail, so they give empty text rather than a printed number.
    bool isLevel (const juce::var& value)
    {
        return (value.isDouble() || value.isInt() || value.isInt64()) && std::isfinite ((double) value);
    }

    /** "before -> after unit", or whichever half is known. */
    juce::String levelChange (const juce::var& before, const juce::var& after, const juce::String& unit)
    {
        // Example: before -20.46 and after -16 give "-20.5 -> -16.0 LUFS". If only the after value
        // is known, nothing is shown.
        if (isLevel (before) && isLevel (after))
            return formatLevel (before) + " -> " + formatLevel (after) + " " + unit;
        if (isLevel (before))
            return formatLevel (before) + " " + unit;
        return {};
    }

    // The fileExtension field is preferred. Otherwise the text from the last dot of filePath, or
    // of filename when there is no path, is used with the dot included; isMp3 relies on that dot.
    juce::String extensionOf (const juce::var& record)
    {
        const auto extension = record["fileExtension"].toString();
        if (extension.isNotEmpty())
            return extension;

        const auto path = record["filePath"].toString().isNotEmpty() ? record["filePath"].toString()
                                                                     : record["filename"].toString();
        return path.contains (".") ? path.fromLastOccurrenceOf (".", true, false) : juce::String();
    }

    bool isMp3 (const juce::var& record)
    {
        // Lower-cased first, so ".MP3" also counts.
        return extensionOf (record).toLowerCase().endsWith (".mp3");
    }

    // Unchanged means loudness and peak are each equal within 1e-4 and there is no limiter
    // reduction above 0.
    bool isUnchanged (const juce::var& record)
    {
        const auto same = [] (const juce::var& a, const juce::var& b)
        {
            return isLevel (a) && isLevel (b) && std::abs ((double) a - (double) b) < 1e-4;
        };

        return same (record["originalLoudness"], record["adjustedLoudness"])
               && same (record["originalPeak"], record["adjustedPeak"])
               && ! ((double) record["limiterGainReductionDb"] > 0.0);
    }

    // The track's root folder is stripped with a slash added. Example: root "/music" and path
    // "/music/a/b.flac" show "a/b.flac". A root of "/" alone is not stripped. Without a match,
    // filename is used, or else the full path.
    juce::String shownName (const juce::var& record)
    {
        const auto path = record["filePath"].toString();
        auto root = record["inputPath"].toString();

        if (root.isNotEmpty() && ! root.endsWithChar ('/'))
            root += "/";

        if (root.length() > 1 && path.length() > root.length() && path.startsWith (root))
            return path.substring (root.length());

        return record["filename"].toString().isNotEmpty() ? record["filename"].toString() : path;
    }
}

juce::String formatLevel (double value)
{
    // Rounded before the sign is chosen: -0.04 is "0.0", never "-0.0".
    auto rounded = std::round (value * 10.0) / 10.0;

    // -0.0 compares equal to 0.0, so this assignment replaces a negative zero with a positive one
    // before it is printed.
    if (rounded == 0.0)
        rounded = 0.0;

    return juce::String (rounded, 1);
}

//==============================================================================
CliReport::CliReport (Job jobToDescribe)
    : job (jobToDescribe)
{
}

void CliReport::setUnreadableReason (std::function<juce::String (const juce::String&)> reasonForPath)
{
    unreadableReason = std::move (reasonForPath);
}

// Records are keyed by filePath. A repeated path replaces its record in place, keeping the first
// position, and adjusts finishedCount by the difference: a finished record replaced by an
// unfinished one subtracts 1.
void CliReport::addRecord (const juce::var& record)
{
    const auto key = record["filePath"].toString();
    // Finished-ness is judged by describe() with the report's state at arrival, so it reflects
    // whether noteEnd or noteSavingStarted had been called by then.
    const bool isFinished = describe (record).outcome != TrackOutcome::notDone;
    const auto found = indexOfPath.find (key);

    if (found != indexOfPath.end())
    {
        const auto index = (size_t) found->second;
        finishedCount += (isFinished ? 1 : 0) - (finished[index] ? 1 : 0);
        records[index] = record;
        finished[index] = isFinished;
        return;
    }

    indexOfPath[key] = (int) records.size();
    records.push_back (record);
    finished.push_back (isFinished);
    finishedCount += isFinished ? 1 : 0;
}

void CliReport::noteEnd (bool wasCancelled, bool hasFailed)
{
    ended = true;
    cancelled = wasCancelled;
    failed = hasFailed;
}

// The branches below are tried in order and the first match decides: nothing measured, changed
// during the run, conflict, error, cache, other skip flags, an output path, a stopped or pending
// level job, and measured only.
TrackRow CliReport::describe (const juce::var& record) const
{
    TrackRow row;
    row.name = shownName (record);

    const auto peakAfter = isLevel (record["actualOutputPeakDb"]) ? record["actualOutputPeakDb"] : record["adjustedPeak"];
    row.loudness = levelChange (record["originalLoudness"], record["adjustedLoudness"], "LUFS");
    row.loudnessBefore = levelChange (record["originalLoudness"], {}, "LUFS");
    row.peak = levelChange (record["originalPeak"], peakAfter, "dB");

    // A track that was not written shows its own levels, without an arrow to the target.
    const auto ownLevelsOnly = [&row, &record]
    {
        row.loudness = row.loudnessBefore;
        row.peak = levelChange (record["originalPeak"], {}, "dB");
    };

    const auto error = record["errorDuringProcessing"].toString();
    // Only true after noteEnd reported a cancel or a failure; until then no row says the run did
    // not finish.
    const bool runStopped = ended && (cancelled || failed);
    const char* skipText = nullptr;

    for (const auto& [flag, text] : skipReasons)
    {
        if ((bool) record[flag])
        {
            skipText = text;
            break;
        }
    }

    // At or below the engine's nothing-measured loudness, all levels are blanked. The track counts
    // as failed only when it also has an error text.
    if (isLevel (record["originalLoudness"]) && (double) record["originalLoudness"] <= nothingMeasuredLufs)
    {
        // Nothing to show: no -300 LUFS, and no peak lifted by the gain to the target.
        row.loudness = row.loudnessBefore = row.peak = {};
        row.status = "No audio measured (silent or unreadable)";
        row.outcome = error.isNotEmpty() ? TrackOutcome::failed : TrackOutcome::skipped;
    }
    else if ((bool) record[changedFlag])
    {
        ownLevelsOnly();
        row.status = "Changed during the run: left as it is now";
        row.outcome = TrackOutcome::skipped;
    }
    else if ((bool) record[conflictFlag])
    {
        ownLevelsOnly();
        row.status = error.isNotEmpty() ? error : juce::String ("Skipped");
        row.outcome = TrackOutcome::skipped;
    }
    else if (error.isNotEmpty())
    {
        ownLevelsOnly();

        // The reason in plain words, where the engine knows it (a file its rewriter cannot take).
        const auto reason = record["errorReason"].toString();
        row.status = reason.isNotEmpty() ? error + " (" + reason + ")" : error;
        row.outcome = TrackOutcome::failed;

        // The system's reason leads the status. Example: "Permission denied: <error>
        // (<errorReason>)". It is also kept for summary().
        if (unreadableReason != nullptr)
            row.systemReason = unreadableReason (record["filePath"].toString());

        if (row.systemReason.isNotEmpty())
            row.status = row.systemReason + ": " + row.status;
    }
    else if ((bool) record["skippedDueToCaching"])
    {
        // skippedDueToCaching is also in skipReasons, but this earlier branch makes it
        // alreadyLevelled rather than skipped.
        ownLevelsOnly();
        row.status = "Skipped: already levelled";
        row.outcome = TrackOutcome::alreadyLevelled;
    }
    else if (skipText != nullptr)
    {
        ownLevelsOnly();
        row.status = skipText;
        row.outcome = TrackOutcome::skipped;
    }
    else if (record["outputPath"].toString().isNotEmpty())
    {
        // Files are written at the end of a run: a run that stopped before saving wrote none.
        const bool written = ! runStopped || savingStarted;
        const auto reduction = record["limiterGainReductionDb"];
        juce::String missed;

        if (isLevel (record["adjustedLoudness"]))
        {
            // Example: target -12 and adjusted -14.3 give off = -2.3, so ", 2.3 LU below the
            // target". Differences up to 0.5 LU add nothing.
            const auto off = (double) record["adjustedLoudness"] - job.targetLoudness;

            if (std::abs (off) > 0.5)
            {
                missed = ", " + juce::String (std::abs (off), 1) + " LU " + (off < 0 ? "below" : "above") + " the target";

                if (off < 0 && (double) reduction >= heldBackReductionDb)
                    missed += ": held back by the limiter's limit";
                else if (isMp3 (record) && ! ((double) reduction > 0.0))
                    missed += ": MP3 gain goes in steps of 1.5 dB";
            }
        }

        // Checked before written, so a file the gain left untouched counts as already levelled
        // even when the run stopped.
        if (isUnchanged (record))
        {
            row.status = missed.isNotEmpty() ? "Unchanged" + missed : juce::String ("Already at the target");
            row.outcome = TrackOutcome::alreadyLevelled;
        }
        else if (! written)
        {
            ownLevelsOnly();
            row.status = "Not written: the run did not finish";
            row.outcome = TrackOutcome::notWritten;
        }
        else
        {
            // The reduction is shown negated: 1.25 dB gives formatLevel(-1.25), which rounds half
            // away from zero to "-1.3", hence "Levelled (limiter -1.3 dB)".
            row.status = (isLevel (reduction) && (double) reduction > 0.0
                              ? "Levelled (limiter " + formatLevel (-(double) reduction) + " dB)"
                              : juce::String ("Levelled"))
                         + missed;
            row.outcome = TrackOutcome::levelled;
        }
    }
    else if (job.levelling && (runStopped || ! isLevel (record["originalLoudness"])))
    {
        // Measured and then dropped by a run that stopped, or never reached by it.
        ownLevelsOnly();
        row.status = runStopped ? "Not written: the run did not finish" : "Waiting";
        row.outcome = runStopped ? TrackOutcome::notWritten : TrackOutcome::notDone;
    }
    else if (isLevel (record["originalLoudness"]))
    {
        // Measured only: what levelling at the job's target and limiter switches would give.
        row.status = "Measured";
        row.outcome = TrackOutcome::measured;

        // adjustedPeak is the peak after the gain to the target; above 0 dB it is over full scale.
        // The limiter counts only when enabled and, for MP3, when limiterForMp3 is set.
        const auto peak = record["adjustedPeak"];

        if (isLevel (peak) && (double) peak > 0.0)
        {
            const bool limiter = job.useLimiter && (! isMp3 (record) || job.limiterForMp3);

            if (limiter && (double) peak <= limiterLimitDb)
            {
                // Example: a WAV at -6.0 dB whose gain would take its peak to +3.2 shows "-6.0 ->
                // -0.2 dB (limiter)"; above limiterLimitDb it falls to the else branch.
                row.peak = levelChange (record["originalPeak"], isMp3 (record) ? mp3LimiterCeilingDb : limiterCeilingDb, "dB")
                           + " (limiter)";
                row.status += ", needs the limiter";

                // An MP3 through the limiter is encoded again, which the prediction does not do.
                if ((bool) record["predictionIsEstimate"])
                {
                    row.loudness = levelChange (record["originalLoudness"], record["adjustedLoudness"], "LUFS")
                                       .replace (" -> ", " -> about ");
                    row.status += "; an estimate: encoding the MP3 again moves its levels";
                }
            }
            else
            {
                const auto before = isLevel (record["originalPeak"]) ? formatLevel (record["originalPeak"]) + " -> "
                                                                     : juce::String();
                // Example: "-4.0 -> +7.1 dB (clips)"; the leading arrow part is left out when the
                // original peak is unknown.
                row.peak = before + "+" + formatLevel (peak) + " dB (clips)";
                row.status += limiter ? ", needs too much limiting" : ", would clip";
            }
        }
    }
    else
    {
        // The outcome keeps its default, notDone, which exitCode() and summary() count as
        // unfinished.
        row.status = runStopped ? "Not measured: the run did not finish" : "Waiting";
    }

    return row;
}

// Rows are rebuilt from the records on each call, so they follow noteEnd and noteSavingStarted
// even for records added earlier.
std::vector<TrackRow> CliReport::rows() const
{
    std::vector<TrackRow> out;
    for (const auto& record : records)
        out.push_back (describe (record));
    return out;
}

int CliReport::finishedTracks() const
{
    return finishedCount;
}

// Three forms are tried in order: "first/…/name", then "…/name", then the middle of the name cut
// out. Example: "03 - Title.wav" in room 12 gives end 5, so its first 6 characters, the ellipsis
// and "e.wav".
juce::String shortenedPath (const juce::String& path, int room)
{
    if (path.length() <= room)
        return path;

    const juce::String ellipsis (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
    const auto parts = juce::StringArray::fromTokens (path, "/", "");
    const auto name = parts[parts.size() - 1];

    for (const auto& candidate : { parts.size() > 2 ? parts[0] + "/" + ellipsis + "/" + name : juce::String(),
                                   parts.size() > 1 ? ellipsis + "/" + name : juce::String() })
        if (candidate.isNotEmpty() && candidate.length() <= room)
            return candidate;

    // Even the name is too long: its beginning and its end (with the extension) stay.
    if (room <= 1)
        return ellipsis.substring (0, juce::jmax (0, room));

    // The end gets the smaller half of the room left after the ellipsis, so the extension survives
    // as long as possible.
    const auto end = (room - 1) / 2;
    return name.substring (0, room - 1 - end) + ellipsis + name.getLastCharacters (end);
}

juce::String CliReport::table() const
{
    return table (0);
}

juce::String CliReport::table (int width) const
{
    auto all = rows();
    TrackRow header;
    header.name = "Track";
    header.loudness = header.loudnessBefore = "Loudness";
    header.peak = "Peak";
    header.status = "Status";
    // A width of 0 means no limit. Otherwise lines must stay below width, as with the progress
    // line.
    const int limit = width > 0 ? width - 1 : std::numeric_limits<int>::max();
    constexpr int shortestName = 20;
    constexpr int gap = 2;

    bool withPeak = true, withAfter = true;

    const auto widest = [&all, &header] (auto field)
    {
        int widestText = (header.*field).length();
        for (const auto& row : all)
            widestText = juce::jmax (widestText, (row.*field).length());
        return widestText;
    };

    // What the widest line needs beside the Track column.
    const auto besideNames = [&]
    {
        return gap + widest (withAfter ? &TrackRow::loudness : &TrackRow::loudnessBefore)
               + (withPeak ? gap + widest (&TrackRow::peak) : 0) + gap + widest (&TrackRow::status);
    };

    int nameWidth = widest (&TrackRow::name);

    // Paths shortened in the middle keep their file names whole, as long as there is room.
    const juce::String ellipsis (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
    // shortNames is the narrowest Track column that still shows every file name whole after "…/",
    // and never less than 20.
    int shortNames = shortestName;

    for (const auto& row : all)
        shortNames = juce::jmax (shortNames, juce::jmin (row.name.length(),
                                                         ellipsis.length() + 1 + row.name.fromLastOccurrenceOf ("/", false, false).length()));

    // Shorter paths first, then no Peak column, then no "-> after".
    for (int step = 0; nameWidth + besideNames() > limit; ++step)
    {
        if (limit - besideNames() >= shortNames || step == 2)
        {
            nameWidth = juce::jmin (nameWidth, juce::jmax (shortestName, limit - besideNames()));
            break;
        }

        if (step == 0)
            withPeak = false;
        else
            withAfter = false;
    }

    const auto loudnessWidth = widest (withAfter ? &TrackRow::loudness : &TrackRow::loudnessBefore);
    const auto peakWidth = widest (&TrackRow::peak);

    const auto line = [&] (const TrackRow& row)
    {
        auto text = shortenedPath (row.name, nameWidth).paddedRight (' ', nameWidth) + "  "
                    + (withAfter ? row.loudness : row.loudnessBefore).paddedRight (' ', loudnessWidth) + "  "
                    + (withPeak ? row.peak.paddedRight (' ', peakWidth) + "  " : juce::String())
                    + row.status;

        // An over-long line is cut to limit - 1 characters plus the ellipsis, so it is exactly
        // limit characters long.
        if (text.length() > limit)
            text = text.substring (0, juce::jmax (0, limit - 1)) + ellipsis;

        // trimEnd removes the padding left when the last printed column is short.
        return text.trimEnd() + "\n";
    };

    auto text = line (header);
    for (const auto& row : all)
        text += line (row);
    return text;
}

// Counts appear in the order of the names table, and zeros are omitted. Distinct system reasons
// follow the failed count: "Done: 3 levelled, 1 failed (Permission denied)".
juce::String CliReport::summary() const
{
    std::map<TrackOutcome, int> counts;
    juce::StringArray reasons;   // why failed tracks could not be read, each once

    for (const auto& row : rows())
    {
        ++counts[row.outcome];

        if (row.systemReason.isNotEmpty())
            reasons.addIfNotAlreadyThere (row.systemReason);
    }

    const std::pair<TrackOutcome, const char*> names[] = {
        { TrackOutcome::levelled, "levelled" },     { TrackOutcome::alreadyLevelled, "already levelled" },
        { TrackOutcome::measured, "measured" },     { TrackOutcome::skipped, "skipped" },
        { TrackOutcome::failed, "failed" },         { TrackOutcome::notWritten, "not written" },
        { TrackOutcome::notDone, job.levelling ? "not done" : "not measured" },
    };

    juce::StringArray parts;
    for (const auto& [outcome, name] : names)
        if (counts[outcome] > 0)
            parts.add (juce::String (counts[outcome]) + " " + name
                       + (outcome == TrackOutcome::failed && ! reasons.isEmpty() ? " (" + reasons.joinIntoString (", ") + ")"
                                                                                 : juce::String()));

    const juce::String head = cancelled ? "Cancelled" : failed ? "The job failed" : "Done";
    return parts.isEmpty() ? head : head + ": " + parts.joinIntoString (", ");
}

int CliReport::exitCode() const
{
    // A cancel wins over a failure. Otherwise any failed, not written or not done row gives 1;
    // skipped, measured and already levelled rows still allow 0.
    if (cancelled)
        return 130;

    if (failed)
        return 1;

    for (const auto& row : rows())
        if (row.outcome == TrackOutcome::failed || row.outcome == TrackOutcome::notWritten || row.outcome == TrackOutcome::notDone)
            return 1;

    return 0;
}

} // namespace sysctl
