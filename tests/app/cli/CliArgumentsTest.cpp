/*
  ==============================================================================

   CliArgumentsTest.cpp
   pegelwerk-cli's reading of its command line, and what its table says about
   each record, without running a job.

  ==============================================================================
*/

#include "app/cli/CliOptions.h"
#include "app/cli/CliProgress.h"
#include "app/cli/CliReport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace sysctl;

namespace
{
    // A fixed working folder, so every relative path in a command line resolves to a known file:
    // "out" becomes /home/u/music/out.
    const juce::File cwd ("/home/u/music");

    CliParseResult parse (const juce::String& line)
    {
        // The line is split at spaces with no quote characters, so no argument in these tests can
        // hold a space, and the empty line stands for no arguments at all.
        return parseCliArguments (juce::StringArray::fromTokens (line, " ", ""), cwd);
    }
}

TEST (CliArguments, RefusesBadArgumentsNamingThem)
{
    // A command line and a piece of text the error must contain, which names the argument or the
    // value at fault.
    struct Case { const char* line; const char* named; };
    // The targets show the accepted range: -8 (in another test) and -30 are read, while -7, -31,
    // fractions and "+-14" are refused. "-yr" shows that an unknown letter in a cluster is named
    // by itself. In "level --target -16" the -16 is taken as the value, so the error is the
    // missing PATH and not an unknown option.
    const Case cases[] = {
        { "",                                       "missing command" },
        { "normalise A",                            "'normalise'" },
        { "level --target abc A",                   "--target 'abc'" },
        { "level --target -7 A",                    "--target '-7'" },
        { "level --target -31 A",                   "--target '-31'" },
        { "level --target -16.5 A",                 "--target '-16.5'" },
        { "level --target=+-14 A",                  "--target '+-14'" },
        { "level --target",                         "--target needs a value" },
        { "level --threads 0 A",                    "--threads '0'" },
        { "level --threads 99999999999 A",          "--threads '99999999999'" },
        { "level --output",                         "--output needs a value" },
        { "level --backup= A",                      "--backup needs a folder" },
        { "analyse --output out A",                 "--output is for level" },
        { "analyse --backup out A",                 "--backup is for level" },
        { "level --json=yes A",                     "--json takes no value" },
        { "level --frobnicate A",                   "unknown option '--frobnicate'" },
        { "level -r A",                             "unknown option '-r'" },
        { "level -n A",                             "unknown option '-n'" },
        { "level -yr A",                            "unknown option '-r'" },
        { "level A -x",                             "unknown option '-x'" },
        { "level --format xml A",                   "--format 'xml': use table or json" },
        { "level --quiet=1 A",                      "--quiet takes no value" },
        { "level -t",                               "--target needs a value" },
        { "level -t abc A",                         "--target 'abc'" },
        { "level -j0 A",                            "--threads '0'" },
        { "analyse -o out A",                       "--output is for level" },
        { "level --target -16",                     "missing PATH" },
        { "analyse --json",                         "missing PATH" },
    };

    // Every bad line must give no options at all, and an error of a single line that quotes the
    // culprit.
    for (const auto& c : cases)
    {
        const auto result = parse (c.line);
        EXPECT_FALSE (result.options.has_value()) << c.line;
        EXPECT_TRUE (result.error.contains (c.named)) << c.line << " -> " << result.error;
        EXPECT_FALSE (result.error.containsChar ('\n')) << c.line;
    }
}

TEST (CliArguments, ReadsTheJobTheWayThePageSendsIt)
{
    // With nothing but a command and a path, each option takes its default: target -12, both
    // limiter switches on, threads 0 and no output or backup folder.
    const auto defaults = parse ("level A");
    ASSERT_TRUE (defaults.options.has_value()) << defaults.error;
    EXPECT_EQ (defaults.options->command, CliOptions::Command::level);
    EXPECT_EQ (defaults.options->targetLoudness, -12);
    EXPECT_TRUE (defaults.options->useLimiter);
    EXPECT_TRUE (defaults.options->limiterForMp3);
    EXPECT_EQ (defaults.options->threads, 0);
    EXPECT_EQ (defaults.options->outputFolder, juce::File());
    EXPECT_EQ (defaults.options->backupFolder, juce::File());
    EXPECT_FALSE (defaults.options->json);
    EXPECT_FALSE (defaults.options->assumeYes);

    // A relative --output resolves against the working folder, while --backup=/b stays absolute.
    // Everything after "--" is a path, even when it looks like an option.
    const auto all = parse ("level --target -30 --output out --backup=/b --no-limiter --no-limiter-mp3 "
                            "--threads 3 --json --yes A /abs/B -- --odd");
    ASSERT_TRUE (all.options.has_value()) << all.error;
    EXPECT_EQ (all.options->targetLoudness, -30);
    EXPECT_EQ (all.options->outputFolder, cwd.getChildFile ("out"));
    EXPECT_EQ (all.options->backupFolder, juce::File ("/b"));
    EXPECT_FALSE (all.options->useLimiter);
    EXPECT_FALSE (all.options->limiterForMp3);
    EXPECT_EQ (all.options->threads, 3);
    EXPECT_TRUE (all.options->json);
    EXPECT_TRUE (all.options->assumeYes);
    // The paths keep the order they had on the command line.
    const juce::Array<juce::File> paths { cwd.getChildFile ("A"), juce::File ("/abs/B"), cwd.getChildFile ("--odd") };
    EXPECT_EQ (all.options->paths, paths);

    // The short forms read as the long ones, with their value apart, joined, or after flags.
    struct Same { const char* shortForm; const char* longForm; };
    // Pairs that must read the same: a short option's value can follow it apart or joined
    // ("-t-16", "-j4"), and in a cluster like "-yqt" only the last letter takes the next argument.
    // "--format json" counts as --json. The last pair compares a line with itself, so it only
    // checks that it parses; its paths are checked further down.
    const Same same[] = {
        { "level -t -16 -o out -b /b -j 3 -y -q A", "level --target -16 --output out --backup /b --threads 3 --yes --quiet A" },
        { "level -t-16 -j4 -yq A",                  "level --target=-16 --threads=4 --yes --quiet A" },
        { "level -yqt -20 A",                       "level --yes --quiet --target -20 A" },
        { "level --format table A",                 "level --format=table A" },
        { "level --format json A",                  "level --json A" },
        { "level -- -q -",                          "level -- -q -" },
    };

    for (const auto& c : same)
    {
        // Both forms must parse; the message shows both errors when either does not.
        const auto a = parse (c.shortForm), b = parse (c.longForm);
        ASSERT_TRUE (a.options.has_value() && b.options.has_value()) << c.shortForm << ": " << a.error << b.error;
        EXPECT_EQ (a.options->targetLoudness, b.options->targetLoudness) << c.shortForm;
        EXPECT_EQ (a.options->outputFolder, b.options->outputFolder) << c.shortForm;
        EXPECT_EQ (a.options->backupFolder, b.options->backupFolder) << c.shortForm;
        EXPECT_EQ (a.options->threads, b.options->threads) << c.shortForm;
        EXPECT_EQ (a.options->assumeYes, b.options->assumeYes) << c.shortForm;
        EXPECT_EQ (a.options->quiet, b.options->quiet) << c.shortForm;
        EXPECT_EQ (a.options->format, b.options->format) << c.shortForm;
        EXPECT_EQ (a.options->json, b.options->json) << c.shortForm;
        EXPECT_EQ (a.options->paths, b.options->paths) << c.shortForm;
    }

    // The pairs above would pass if both forms were misread the same way, so this pins the value
    // the short form gives.
    EXPECT_EQ (parse ("level -t -16 -o out -b /b -j 3 -y -q A").options->targetLoudness, -16);
    // After "--" a lone "-" is a path named "-", resolved under the working folder like any other.
    EXPECT_EQ (parse ("level -- -q -").options->paths, (juce::Array<juce::File> { cwd.getChildFile ("-q"), cwd.getChildFile ("-") }));
    EXPECT_EQ (parse ("level --format table A").options->format, CliOptions::Format::table);
    // "--format table" leaves json off, while --json alone switches it on.
    EXPECT_FALSE (parse ("level --format table A").options->json);
    EXPECT_TRUE (parse ("level --json A").options->json);
    EXPECT_TRUE (parse ("level --verbose A").options->verbose);
    // -q does not switch verbose on.
    EXPECT_FALSE (parse ("level -q A").options->verbose);

    // The spelling "analyze" reads as the analyse command, and -8, the loudest target accepted, is
    // still in range.
    const auto edge = parse ("analyze --target=-8 A");
    ASSERT_TRUE (edge.options.has_value()) << edge.error;
    EXPECT_EQ (edge.options->command, CliOptions::Command::analyse);
    EXPECT_EQ (edge.options->targetLoudness, -8);
}

TEST (CliArguments, HelpAndVersionWinOverEverythingBeforeTheEndOfOptions)
{
    EXPECT_EQ (parse ("--help").options->command, CliOptions::Command::help);
    // Help wins even over a value that would otherwise be refused.
    EXPECT_EQ (parse ("level --target abc --help").options->command, CliOptions::Command::help);
    // Version wins over an unknown command, and over an unknown option in front of it (next line).
    EXPECT_EQ (parse ("bogus --version").options->command, CliOptions::Command::version);
    EXPECT_EQ (parse ("level -r -V").options->command, CliOptions::Command::version);
    EXPECT_EQ (parse ("level -h").options->command, CliOptions::Command::help);
    // After "--" the word "--help" is only a path, so the command stays level.
    EXPECT_EQ (parse ("level -- --help").options->command, CliOptions::Command::level);
    EXPECT_TRUE (cliUsageText().contains ("--no-limiter-mp3"));
}

//==============================================================================
namespace
{
    const auto nan = std::numeric_limits<double>::quiet_NaN();

    // A record of a track that was levelled and written: loudness -20.04 to -16.0, which matches
    // the -16 target of levelJob(), and peak -6.0 to -2.0. Each test gives only the fields it
    // changes.
    juce::var record (std::initializer_list<std::pair<const char*, juce::var>> fields)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("filename", "a.wav");
        object->setProperty ("filePath", "/m/Album/a.wav");
        object->setProperty ("inputPath", "/m");
        object->setProperty ("fileExtension", ".wav");
        object->setProperty ("originalLoudness", -20.04);
        object->setProperty ("adjustedLoudness", -16.0);
        object->setProperty ("originalPeak", -6.0);
        object->setProperty ("adjustedPeak", -2.0);
        object->setProperty ("limiterGainReductionDb", 0.0);
        object->setProperty ("actualOutputPeakDb", juce::var());
        object->setProperty ("errorDuringProcessing", "");
        object->setProperty ("outputPath", "/m/Album/a.wav");
        // The given fields go in after the defaults, so each one replaces its default.
        for (const auto& [name, value] : fields)
            object->setProperty (name, value);
        // The var takes over the reference-counted object, so nothing deletes it by hand.
        return juce::var (object);
    }

    // Level and analyse jobs, both with a -16 target. The "would clip" case below shows that the
    // third flag, when false, makes an analysed track that "needs the limiter" one that "would
    // clip".
    CliReport::Job levelJob()   { return { true, -16, true, true }; }
    CliReport::Job analyseJob() { return { false, -16, true, true }; }
}

TEST (CliReport, SaysWhatBecameOfEachTrackInThePagesWords)
{
    struct Case { const char* what; CliReport::Job job; juce::var record; const char* status; TrackOutcome outcome; };
    // Worked numbers: a reduction of 2.34 dB shows as "-2.3 dB"; -17.5 against the -16 target is
    // 1.5 LU below; ".MP3" counts as an MP3 whatever its case. A reduction of 5.95 rounds to 6.0
    // and gets the limiter's reason, while 4.0 on an MP3 gets no reason at all. -300 stands for
    // nothing measured; a void loudness with no output is still waiting; errorReason is appended
    // in parentheses.
    const Case cases[] = {
        { "levelled", levelJob(), record ({}), "Levelled", TrackOutcome::levelled },
        { "limited", levelJob(), record ({ { "limiterGainReductionDb", 2.34 }, { "actualOutputPeakDb", -0.2 } }),
          "Levelled (limiter -2.3 dB)", TrackOutcome::levelled },
        { "missed", levelJob(), record ({ { "adjustedLoudness", -17.5 }, { "fileExtension", ".MP3" } }),
          "Levelled, 1.5 LU below the target: MP3 gain goes in steps of 1.5 dB", TrackOutcome::levelled },
        // Only a track limited up to the limit was held back by it; a limited MP3 got no gain steps.
        { "held back", levelJob(), record ({ { "adjustedLoudness", -17.5 }, { "limiterGainReductionDb", 5.95 } }),
          "Levelled (limiter -6.0 dB), 1.5 LU below the target: held back by the limiter's limit", TrackOutcome::levelled },
        { "short with room", levelJob(), record ({ { "adjustedLoudness", -17.5 }, { "limiterGainReductionDb", 4.0 },
                                                   { "fileExtension", ".mp3" } }),
          "Levelled (limiter -4.0 dB), 1.5 LU below the target", TrackOutcome::levelled },
        { "unchanged", levelJob(), record ({ { "originalLoudness", -16.0 }, { "originalPeak", -2.0 } }),
          "Already at the target", TrackOutcome::alreadyLevelled },
        { "cached", levelJob(), record ({ { "skippedDueToCaching", true } }), "Skipped: already levelled", TrackOutcome::alreadyLevelled },
        { "changed", levelJob(), record ({ { "skippedDueToChangeDuringRun", true }, { "outputPath", "" },
                                           { "errorDuringProcessing", "Changed during the run: left as it is now" } }),
          "Changed during the run: left as it is now", TrackOutcome::skipped },
        { "silent", levelJob(), record ({ { "originalLoudness", -300.0 }, { "adjustedPeak", 288.0 }, { "outputPath", "" },
                                          { "skippedDueToExcessiveGainReduction", true } }),
          "No audio measured (silent or unreadable)", TrackOutcome::skipped },
        { "silent, analysed", analyseJob(), record ({ { "originalLoudness", -300.0 }, { "outputPath", "" } }),
          "No audio measured (silent or unreadable)", TrackOutcome::skipped },
        { "clips", levelJob(), record ({ { "skippedDueToClipping", true }, { "outputPath", "" } }),
          "Skipped: would clip", TrackOutcome::skipped },
        { "unsupported", levelJob(), record ({ { "skippedDueToUnsupportedFormat", true }, { "originalLoudness", juce::var() } }),
          "Skipped: unsupported format", TrackOutcome::skipped },
        { "conflict", levelJob(), record ({ { "skippedDueToConflict", true }, { "errorDuringProcessing", "Skipped: a link to a track already in the job" } }),
          "Skipped: a link to a track already in the job", TrackOutcome::skipped },
        { "failed", levelJob(), record ({ { "errorDuringProcessing", "Error reading audio data from file: /m/Album/a.wav" } }),
          "Error reading audio data from file: /m/Album/a.wav", TrackOutcome::failed },
        { "refused", analyseJob(), record ({ { "outputPath", "" }, { "errorDuringProcessing", "Could not analyze 'a.wav'." },
                                             { "errorReason", "8-bit WAV" } }),
          "Could not analyze 'a.wav'. (8-bit WAV)", TrackOutcome::failed },
        { "waiting", levelJob(), record ({ { "originalLoudness", juce::var() }, { "outputPath", "" } }), "Waiting", TrackOutcome::notDone },
        { "measured", analyseJob(), record ({ { "outputPath", "" } }), "Measured", TrackOutcome::measured },
        { "needs limiter", analyseJob(), record ({ { "outputPath", "" }, { "adjustedPeak", 3.0 } }),
          "Measured, needs the limiter", TrackOutcome::measured },
        { "an estimate", analyseJob(), record ({ { "outputPath", "" }, { "adjustedPeak", 3.0 }, { "predictionIsEstimate", true } }),
          "Measured, needs the limiter; an estimate: encoding the MP3 again moves its levels", TrackOutcome::measured },
        { "too much", analyseJob(), record ({ { "outputPath", "" }, { "adjustedPeak", 7.0 } }),
          "Measured, needs too much limiting", TrackOutcome::measured },
        { "would clip", CliReport::Job { false, -16, false, true }, record ({ { "outputPath", "" }, { "adjustedPeak", 3.0 } }),
          "Measured, would clip", TrackOutcome::measured },
    };

    for (const auto& c : cases)
    {
        // The name is the path relative to inputPath: "/m/Album/a.wav" under "/m" gives
        // "Album/a.wav".
        const auto row = CliReport (c.job).describe (c.record);
        EXPECT_EQ (row.status, c.status) << c.what;
        EXPECT_EQ (row.outcome, c.outcome) << c.what;
        EXPECT_EQ (row.name, "Album/a.wav") << c.what;
    }

    // The peak after levelling comes from actualOutputPeakDb (-1.04 shown as -1.0) rather than
    // adjustedPeak (-2.0), and -20.04 shows as -20.0.
    const auto row = CliReport (levelJob()).describe (record ({ { "actualOutputPeakDb", -1.04 } }));
    EXPECT_EQ (row.loudness, "-20.0 -> -16.0 LUFS");
    EXPECT_EQ (row.peak, "-6.0 -> -1.0 dB");

    // A track that was not levelled shows its own levels, not the target's.
    for (const auto& notLevelled : { record ({ { "skippedDueToClipping", true }, { "outputPath", "" }, { "adjustedPeak", 2.0 } }),
                                     record ({ { "errorDuringProcessing", "Could not replace the file" } }),
                                     record ({ { "skippedDueToChangeDuringRun", true } }) })
    {
        // A clipped, failed or changed track shows one value per column, -20.0 and -6.0, with no
        // arrow and no value after levelling.
        const auto skipped = CliReport (levelJob()).describe (notLevelled);
        EXPECT_EQ (skipped.loudness, "-20.0 LUFS") << skipped.status;
        EXPECT_EQ (skipped.peak, "-6.0 dB") << skipped.status;
    }

    // Nothing measured: no -300, and no peak lifted by 288 dB.
    const auto silent = CliReport (levelJob()).describe (record ({ { "originalLoudness", -300.0 }, { "originalPeak", -300.0 },
                                                                   { "adjustedLoudness", -16.0 }, { "adjustedPeak", 288.0 },
                                                                   { "outputPath", "" }, { "skippedDueToExcessiveGainReduction", true } }));
    // With nothing measured, both level columns stay empty instead of showing the -300 or the peak
    // of 288.
    EXPECT_TRUE (silent.loudness.isEmpty() && silent.peak.isEmpty()) << silent.loudness << silent.peak;

    // Rounded before the sign: never "-0.0".
    EXPECT_EQ (formatLevel (-0.04), "0.0");
    // -0.04 rounds to 0.0 and loses its sign; -0.06 rounds to -0.1 and keeps it; 0.04 also gives
    // "0.0".
    EXPECT_EQ (formatLevel (-0.06), "-0.1");
    EXPECT_EQ (formatLevel (0.04), "0.0");
    // Both ends of the arrow round to zero: -0.03 and -0.01 each show as "0.0".
    EXPECT_EQ (CliReport (levelJob()).describe (record ({ { "originalPeak", -0.03 }, { "actualOutputPeakDb", -0.01 } })).peak,
               "0.0 -> 0.0 dB");
    // An analysed track that needs the limiter shows the peak it would get with the limiter (-0.2
    // dB) rather than the predicted +3.0, marked "(limiter)".
    EXPECT_EQ (CliReport (analyseJob()).describe (record ({ { "outputPath", "" }, { "adjustedPeak", 3.0 } })).peak,
               "-6.0 -> -0.2 dB (limiter)");
    // An estimate shows its loudness after levelling with "about": -16.14 becomes "about -16.1".
    EXPECT_EQ (CliReport (analyseJob()).describe (record ({ { "outputPath", "" }, { "adjustedPeak", 3.0 }, { "adjustedLoudness", -16.14 },
                                                           { "predictionIsEstimate", true } })).loudness,
               "-20.0 -> about -16.1 LUFS");
}

TEST (CliReport, ExitCodeAndSummaryFollowTheLastRecordOfEachTrack)
{
    {
        CliReport report (levelJob());
        // The same file comes first as waiting and then as levelled; only the last record for a
        // path counts, so two files give two rows.
        report.addRecord (record ({ { "originalLoudness", juce::var() }, { "outputPath", "" } }));
        report.addRecord (record ({}));
        report.addRecord (record ({ { "filePath", "/m/Album/b.wav" }, { "filename", "b.wav" }, { "skippedDueToConflict", true },
                                    { "errorDuringProcessing", "Skipped: conflict" } }));
        // The first flag of noteEnd marks a cancelled run (exit code 130 below) and the second a
        // failed job. Here neither is set, and a skipped track is no failure, so the exit code is
        // 0 and both tracks count as finished.
        report.noteEnd (false, false);
        EXPECT_EQ (report.rows().size(), 2u);
        EXPECT_EQ (report.exitCode(), 0);
        EXPECT_EQ (report.summary(), "Done: 1 levelled, 1 skipped");
        EXPECT_EQ (report.finishedTracks(), 2);
    }
    {
        // A rewritten track that could not be committed comes a third time with its error.
        CliReport report (levelJob());
        report.addRecord (record ({}));
        // A later record with an error turns the levelled track into a failed one, and any failure
        // makes the exit code 1.
        report.addRecord (record ({ { "errorDuringProcessing", "Could not replace the file" } }));
        report.noteEnd (false, false);
        EXPECT_EQ (report.exitCode(), 1);
        EXPECT_EQ (report.summary(), "Done: 1 failed");
    }
    {
        // Cancelled before saving: what was ready was never written; nor was what the run sent
        // again without its output, nor the track it never reached.
        CliReport report (levelJob());
        report.addRecord (record ({}));
        report.addRecord (record ({ { "filePath", "/m/Album/b.wav" }, { "outputPath", "" } }));
        report.addRecord (record ({ { "filePath", "/m/Album/c.wav" }, { "outputPath", "" }, { "originalLoudness", juce::var() } }));
        // Cancelled before saving began, so every row, even the levelled one, is reported as not
        // written and shows only the levels from before the run.
        report.noteEnd (true, false);
        EXPECT_EQ (report.exitCode(), 130);
        for (const auto& row : report.rows())
        {
            EXPECT_EQ (row.status, "Not written: the run did not finish") << row.name;
            EXPECT_FALSE (row.loudness.contains ("->")) << row.name << ": " << row.loudness;
        }
        EXPECT_EQ (report.rows()[0].loudness, "-20.0 LUFS");
        EXPECT_EQ (report.summary(), "Cancelled: 3 not written");
    }
    {
        // Cancelled while saving: the saving was finished.
        CliReport report (levelJob());
        report.addRecord (record ({}));
        // Once saving has started, a cancel no longer undoes what was levelled.
        report.noteSavingStarted();
        report.noteEnd (true, false);
        EXPECT_EQ (report.rows()[0].status, "Levelled");
    }
    {
        CliReport report (analyseJob());
        // A failed job with no records still exits with 1 and has a summary of its own.
        report.noteEnd (false, true);
        EXPECT_EQ (report.exitCode(), 1);
        EXPECT_EQ (report.summary(), "The job failed");
    }
    {
        // Every count that is not zero, in one order, whatever the order of the tracks.
        CliReport report (levelJob());
        int n = 0;
        const auto add = [&] (int count, std::initializer_list<std::pair<const char*, juce::var>> fields)
        {
            for (int i = 0; i < count; ++i)
            {
                auto r = record (fields);
                // Each record gets its own path (1.wav to 15.wav), so all fifteen count as
                // separate tracks instead of replacing each other.
                r.getDynamicObject()->setProperty ("filePath", "/m/Album/" + juce::String (++n) + ".wav");
                report.addRecord (r);
            }
        };
        add (1, { { "errorDuringProcessing", "Could not analyze" } });
        add (2, { { "skippedDueToClipping", true }, { "outputPath", "" } });
        add (3, { { "skippedDueToCaching", true } });
        add (9, {});
        report.noteEnd (false, false);
        // The counts are added failed, skipped, already levelled, levelled, but the summary lists
        // them in its fixed order, and the single failure is enough for exit code 1.
        EXPECT_EQ (report.summary(), "Done: 9 levelled, 3 already levelled, 2 skipped, 1 failed");
        EXPECT_EQ (report.exitCode(), 1);
    }
    {
        // An analysis that was cancelled did not measure what it never reached.
        CliReport report (analyseJob());
        report.addRecord (record ({ { "outputPath", "" } }));
        report.addRecord (record ({ { "filePath", "/m/Album/b.wav" }, { "outputPath", "" }, { "originalLoudness", juce::var() } }));
        // The measured track keeps its status; the one with no loudness was never reached, so it
        // is reported as not measured.
        report.noteEnd (true, false);
        EXPECT_EQ (report.rows()[1].status, "Not measured: the run did not finish");
        EXPECT_EQ (report.summary(), "Cancelled: 1 measured, 1 not measured");
    }
}

TEST (CliReport, TableAlignsItsColumns)
{
    CliReport report (levelJob());
    report.addRecord (record ({}));
    // Its original loudness of -8.0 is wider than the default's, which tests the column widths.
    report.addRecord (record ({ { "filePath", "/m/Album/CD 2/long name.flac" }, { "originalLoudness", -8.0 } }));
    report.noteEnd (false, false);

    // trimEnd drops the final line break, which leaves one header line and one line per track.
    const auto lines = juce::StringArray::fromLines (report.table().trimEnd());
    ASSERT_EQ (lines.size(), 3);
    EXPECT_TRUE (lines[0].startsWith ("Track"));
    // Each column starts at the same character in every line: a space just before it, and the
    // first character of the value at the header's position.
    for (const auto& column : { "Loudness", "Peak", "Status" })
    {
        const auto at = lines[0].indexOf (column);
        EXPECT_GT (at, 0);
        EXPECT_EQ (lines[1][at - 1], ' ');
        EXPECT_NE (lines[1][at], ' ') << column;
        EXPECT_NE (lines[2][at], ' ') << column;
    }
    // The track column is exactly as wide as its longest name, followed by two spaces; the space
    // in "CD 2" is kept.
    EXPECT_TRUE (lines[2].startsWith ("Album/CD 2/long name.flac  -8.0 -> -16.0 LUFS"));
}

TEST (CliReport, TableFitsTheTerminalWithoutWrappingARow)
{
    CliReport report (levelJob());
    report.addRecord (record ({ { "filePath", "/m/music/Artist/Some Album (Deluxe Edition)/CD 1/03 - Title.wav" },
                                { "actualOutputPeakDb", -1.04 } }));
    report.addRecord (record ({ { "filePath", "/m/music/b.wav" }, { "skippedDueToClipping", true }, { "outputPath", "" } }));
    report.noteEnd (false, false);

    // Without a width the table is not shortened, so the long name stays whole.
    const auto full = juce::StringArray::fromLines (report.table().trimEnd());
    ASSERT_EQ (full.size(), 3);
    EXPECT_TRUE (full[1].startsWith ("music/Artist/Some Album (Deluxe Edition)/CD 1/03 - Title.wav  -20.0 -> -16.0 LUFS  -6.0 -> -1.0 dB"))
        << full[1];

    // Each width shows what goes first: the middle of long paths, then the Peak column, then
    // the loudness after levelling; at the narrowest the ends of the rows are cut.
    struct Case { int width; const char* name; bool peak; bool after; };
    // Each width shows what the table gives up first: at 90 the middle folders become the ellipsis
    // (the UTF-8 character U+2026); at 70 the Peak column goes; at 58 the loudness after levelling
    // goes too; at 40 the first folder is cut as well.
    const Case cases[] = {
        { 200, "music/Artist/Some Album (Deluxe Edition)/CD 1/03 - Title.wav", true, true },
        { 90,  "music/\xe2\x80\xa6/03 - Title.wav", true, true },
        { 70,  "music/\xe2\x80\xa6/03 - Title.wav", false, true },
        { 58,  "music/\xe2\x80\xa6/03 - Title.wav", false, false },
        { 40,  "\xe2\x80\xa6/03 - Title.wav", false, false },
    };

    for (const auto& c : cases)
    {
        const auto lines = juce::StringArray::fromLines (report.table (c.width).trimEnd());
        ASSERT_EQ (lines.size(), 3) << c.width;

        // Every line must be shorter than the width, never equal to it, so no line fills the
        // terminal's last column. length() counts characters, so the ellipsis counts as one.
        for (const auto& line : lines)
            EXPECT_LT (line.length(), c.width) << c.width << ": " << line;

        EXPECT_TRUE (lines[1].startsWith (juce::String::fromUTF8 (c.name))) << c.width << ": " << lines[1];
        EXPECT_EQ (lines[0].contains ("Peak"), c.peak) << c.width << ": " << lines[0];
        EXPECT_EQ (lines[1].contains ("-1.0 dB"), c.peak) << c.width << ": " << lines[1];
        EXPECT_EQ (lines[1].contains ("-> -16.0 LUFS"), c.after) << c.width << ": " << lines[1];
        // The loudness before levelling stays at every width.
        EXPECT_TRUE (lines[1].contains ("-20.0")) << c.width << ": " << lines[1];
        // A name that already fits is never shortened.
        EXPECT_TRUE (lines[2].startsWith ("music/b.wav")) << c.width;
    }

    // When even the file name does not fit, its start and end are kept around the ellipsis: "a
    // very" + ellipsis + "e.wav" is 6 + 1 + 5 = 12 characters.
    EXPECT_EQ (shortenedPath ("a/b/c/a very long file name.wav", 12), juce::String::fromUTF8 ("a very\xe2\x80\xa6" "e.wav"));
    // "a/b.wav" is 7 characters and stays whole at width 7: unlike a table line, a shortened path
    // may take the full width.
    EXPECT_EQ (shortenedPath ("a/b.wav", 7), "a/b.wav");
}

TEST (CliProgress, LineFitsTheTerminalAndCountsDown)
{
    CliProgress progress (true, 40);
    // 20 of 80 is 25%, shown as 5 of the bar's 20 marks, and the track is number 10 of 40.
    progress.setProgress (20, 80);
    progress.setTrack ("a very long track name that will not fit on a narrow terminal.flac", 10);

    // 30 seconds for the first 25% leave 30 × 75 / 25 = 90 seconds, which shows as "1:30 left".
    const auto wide = progress.line (160, 30.0);
    EXPECT_TRUE (wide.startsWith ("Levelling  [#####---------------]  25%  10/40  a very long")) << wide;
    EXPECT_TRUE (wide.endsWith ("1:30 left")) << wide;

    // At width 80 the line has at most 79 characters; the track name is cut at its start, behind
    // three dots, while the count and the time left are kept.
    const auto narrow = progress.line (80, 30.0);
    EXPECT_LE (narrow.length(), 79);
    EXPECT_TRUE (narrow.endsWith ("10/40  ...rrow terminal.flac  1:30 left")) << narrow;

    progress.setPhase ("saving");
    EXPECT_TRUE (progress.line (120, 1.0).startsWith ("Saving")) << progress.line (120, 1.0);
    progress.setCancelling (8);
    // While cancelling, the whole line is replaced by the count of tracks still being finished.
    EXPECT_EQ (progress.line (120, 1.0), "Cancelling: finishing 8 tracks in progress");
    // Even a very narrow terminal gets a line shorter than its width.
    EXPECT_LE (progress.line (10, 1.0).length(), 9);
    progress.setTrack ("last.flac", 39);
    // At track 39 of 40 only one track can still be going, so the count falls from 8 to 1 and is
    // singular. No time left is shown, however long the run has taken.
    EXPECT_EQ (progress.line (120, 500.0), "Cancelling: finishing 1 track in progress") << "no time left, rising or not";

    // Durations round up, so 0.2 seconds shows as 0:01. Hours appear only from 3600 seconds on:
    // 3723 is 1:02:03.
    EXPECT_EQ (CliProgress::formatDuration (0.2), "0:01");
    EXPECT_EQ (CliProgress::formatDuration (65.0), "1:05");
    EXPECT_EQ (CliProgress::formatDuration (3723.0), "1:02:03");
}
