/*
 * Checks the analytics record and the reporter that fills it. A fresh record must serialise with
 * null levels, false flags and empty texts. createResult takes the record's names from the file
 * and the root. setLevels derives the adjusted peak as the original peak plus the gain. A
 * ResultReporter is built around a callback that receives every record it sends; the tests collect
 * those records in a vector and capture log lines with pwtest::LogCapture, so each report method
 * can be checked for its field, its one log line and its one send.
 */
#include "engine/batch/ResultReporter.h"
#include "tests/support/JobTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace sysctl;

namespace
{
    // Serialises on one line with up to 15 decimal places, so tests can compare whole strings and
    // parse the float values back without losing them to rounding.
    juce::String json (const AnalyticsDatapointBundle& record)
    {
        return juce::JSON::toString (toJsonObject (record), true, 15);
    }
}

TEST (AnalyticsDatapointBundle, FreshRecordHasNullLevelsFalseFlagsAndEmptyTexts)
{
    const AnalyticsDatapointBundle record;
    // The exact string fixes the key order as well as the defaults: unset levels print as null,
    // while limiterGainReductionDb prints 0.0, not null.
    EXPECT_EQ (json (record),
               "{\"filename\": \"\", \"filePath\": \"\", \"inputPath\": \"\", \"fileExtension\": \"\", "
               "\"originalLoudness\": null, \"adjustedLoudness\": null, \"originalPeak\": null, \"adjustedPeak\": null, "
               "\"skippedDueToClipping\": false, \"skippedDueToCaching\": false, \"skippedDueToUnsupportedFormat\": false, "
               "\"skippedDueToUnsupportedChannelLayout\": false, \"skippedDueToExcessiveGainReduction\": false, "
               "\"skippedDueToLimiterCounterproductive\": false, \"skippedDueToConflict\": false, \"skippedDueToChangeDuringRun\": false, \"limiterGainReductionDb\": 0.0, "
               "\"actualOutputPeakDb\": null, \"errorDuringProcessing\": \"\", \"outputPath\": \"\"}");
}

TEST (AnalyticsDatapointBundle, JsonCarriesLevelsAndUtf8Texts)
{
    auto record = ResultReporter::createResult (juce::File (juce::CharPointer_UTF8 ("/music/S\xc3\xa9t/\xc3\x9c" "n\xc3\xaf" "code 'q'.WAV")), "/music");
    // The fourth argument is the gain in dB, so the adjusted peak is -6.25 + 6.5 = 0.25, which the
    // check on adjustedPeak below expects.
    ResultReporter::setLevels (record, -20.5f, -6.25f, -14.0f, 6.5f);
    record.actualOutputPeakDb = -0.2f;

    const auto parsed = juce::JSON::parse (json (record));
    EXPECT_EQ (parsed["filename"].toString(), juce::String (juce::CharPointer_UTF8 ("\xc3\x9c" "n\xc3\xaf" "code 'q'.WAV")));
    EXPECT_EQ (parsed["fileExtension"].toString(), ".WAV");
    EXPECT_DOUBLE_EQ ((double) parsed["originalLoudness"], -20.5);
    EXPECT_DOUBLE_EQ ((double) parsed["adjustedPeak"], 0.25);
    // -0.2f is not exact in binary, so the widened double is compared with a tolerance rather than
    // exactly.
    EXPECT_NEAR ((double) parsed["actualOutputPeakDb"], -0.2, 1e-6);
}

TEST (ResultReporter, CreateResultKeepsNamesAsGivenAndEveryOtherFieldDefault)
{
    const juce::File track ("/Music/Set/01 Intro.WAV");
    const auto record = ResultReporter::createResult (track, "/Music");

    EXPECT_EQ (record.filename, "01 Intro.WAV");
    EXPECT_EQ (record.filePath, "/Music/Set/01 Intro.WAV");
    EXPECT_EQ (record.inputPath, "/Music");
    EXPECT_EQ (record.fileExtension, ".WAV");
    // Every key from originalLoudness on follows the four name fields, so comparing both tails
    // with a default record's checks all the other fields at once.
    EXPECT_EQ (json (record).fromFirstOccurrenceOf ("originalLoudness", true, false),
               json (AnalyticsDatapointBundle()).fromFirstOccurrenceOf ("originalLoudness", true, false));

    // Non-ASCII names reach the record as UTF-8 bytes.
    const auto utf8 = ResultReporter::createResult (juce::File (juce::CharPointer_UTF8 ("/M/\xc3\xa9t\xc3\xa9.flac")), "/M");
    EXPECT_EQ (utf8.filename, "\xc3\xa9t\xc3\xa9.flac");
}

TEST (ResultReporter, SetLevelsComputesAdjustedPeakFromGain)
{
    AnalyticsDatapointBundle record;
    ResultReporter::setLevels (record, -20.0f, -8.0f, -14.0f, 6.0f);
    EXPECT_FLOAT_EQ (record.originalLoudness, -20.0f);
    EXPECT_FLOAT_EQ (record.originalPeak, -8.0f);
    EXPECT_FLOAT_EQ (record.adjustedLoudness, -14.0f);
    // The adjusted peak is the original peak plus the gain: -8 + 6 = -2.
    EXPECT_FLOAT_EQ (record.adjustedPeak, -2.0f);
}

TEST (ResultReporter, EachReportSetsItsFieldLogsItsLineAndSendsOnce)
{
    const juce::File track ("/Music/Set/a b.wav");

    struct Case
    {
        const char* name;
        std::function<void (ResultReporter&, AnalyticsDatapointBundle&)> report;
        juce::String logLine;
        std::function<bool (const AnalyticsDatapointBundle&)> fieldSet;
    };

    // The cached and would-clip cases expect their flags to stay false, because those report
    // methods only log and send and leave the flag to the caller. The would-clip line prints the
    // adjustedPeak set just before the call, 2.5, with six decimals.
    const Case cases[] = {
        { "unsupported", [&] (ResultReporter& r, AnalyticsDatapointBundle& b) { r.reportUnsupported (b, track); },
          "Skipping file: '/Music/Set/a b.wav: Unsupported format or does not exist.",
          [] (const AnalyticsDatapointBundle& b) { return b.skippedDueToUnsupportedFormat; } },
        { "channel layout", [] (ResultReporter& r, AnalyticsDatapointBundle& b) { r.reportChannelLayout (b, "six channels"); },
          "Skipping file 'a b.wav': six channels",
          [] (const AnalyticsDatapointBundle& b) { return b.skippedDueToUnsupportedChannelLayout; } },
        { "error", [] (ResultReporter& r, AnalyticsDatapointBundle& b) { r.reportError (b, "it broke"); },
          "ERROR: it broke",
          [] (const AnalyticsDatapointBundle& b) { return b.errorDuringProcessing == "it broke"; } },
        { "cached", [&] (ResultReporter& r, AnalyticsDatapointBundle& b) { r.reportCached (b, track); },
          "Skipping cached file: '/Music/Set/a b.wav",
          [] (const AnalyticsDatapointBundle& b) { return ! b.skippedDueToCaching; } }, // the caller sets the flag
        { "would clip", [&] (ResultReporter& r, AnalyticsDatapointBundle& b) { b.adjustedPeak = 2.5f; r.reportWouldClip (b, track); },
          "WARNING: a b.wav would be clipped by 2.500000dB, skipping processing",
          [] (const AnalyticsDatapointBundle& b) { return ! b.skippedDueToClipping; } },
    };

    // Each case gets its own log capture, sent list, reporter and record, so the counts of one
    // send and one log line belong to that case alone.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        pwtest::LogCapture log;
        std::vector<AnalyticsDatapointBundle> sent;
        ResultReporter reporter ([&] (const AnalyticsDatapointBundle& b) { sent.push_back (b); });

        auto record = ResultReporter::createResult (track, "/Music");
        c.report (reporter, record);

        ASSERT_EQ (sent.size(), 1u);
        EXPECT_TRUE (c.fieldSet (sent[0]));
        ASSERT_EQ (log.lines.size(), 1);
        EXPECT_EQ (log.lines[0], c.logLine);
    }
}

// Errors are not appended: each reportError overwrites errorDuringProcessing and sends the record
// again, so the callback sees both texts in order while the record keeps only the last.
TEST (ResultReporter, SecondErrorReplacesTheFirstAndIsSentAgain)
{
    std::vector<std::string> sentErrors;
    ResultReporter reporter ([&] (const AnalyticsDatapointBundle& b) { sentErrors.push_back (b.errorDuringProcessing); });
    pwtest::LogCapture log;

    AnalyticsDatapointBundle record;
    reporter.reportError (record, "first");
    reporter.reportError (record, "second");

    EXPECT_EQ (sentErrors, (std::vector<std::string> { "first", "second" }));
    EXPECT_EQ (record.errorDuringProcessing, "second");
}
