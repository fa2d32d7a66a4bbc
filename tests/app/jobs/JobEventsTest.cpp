/*
  ==============================================================================

   JobEventsTest.cpp
   The JSON lines that pw_batch and pegelwerk-cli print, exactly as outside
   checks and the benchmarks read them.

  ==============================================================================
*/

#include "app/jobs/HeadlessJob.h"

#include <gtest/gtest.h>

using namespace sysctl;

TEST (JobEvents, LinesKeepTheirKeysAndOrder)
{
    // Renders an event as one JSON line with up to 15 decimal places, the same form as the
    // expected strings below.
    const auto line = [] (const juce::var& e) { return juce::JSON::toString (e, true, 15); };

    EXPECT_EQ (line (JobEvents::progress (3, 17)), R"({"event": "progress", "current": 3, "total": 17})");
    EXPECT_EQ (line (JobEvents::phase ("saving")), R"({"event": "phase", "phase": "saving"})");
    EXPECT_EQ (line (JobEvents::error ("ERROR \"x\"")), R"({"event": "error", "message": "ERROR \"x\""})");
    EXPECT_EQ (line (JobEvents::warning ("cache")), R"({"event": "warning", "message": "cache"})");

    const auto complete = line (JobEvents::complete (true, 1.5));
    // Only the start of the line is fixed: peakRssMb follows "seconds" as the last key, and its
    // value depends on the process running the test.
    EXPECT_TRUE (complete.startsWith (R"({"event": "complete", "cancelled": true, "seconds": 1.5, "peakRssMb": )")) << complete;

    AnalyticsDatapointBundle record;
    record.filename = "a.wav";
    record.originalLoudness = -20.5f;
    const auto result = line (JobEvents::result (record));
    const auto fields = line (toJsonObject (record));
    // A result line is the record's own JSON object with "event": "result" put in front. substring
    // (1) drops the object's opening brace. So {"filename": "a.wav", ...} must come back as
    // {"event": "result", "filename": "a.wav", ...}.
    EXPECT_EQ (result, R"({"event": "result", )" + fields.substring (1)) << result;
}

TEST (JobEvents, WholeNumbersAreReadWholeOrRefused)
{
    struct Case { const char* text; bool ok; long long value; };
    // The allowed range is -30 to 20 inclusive, so "20" is read but "21" and "-31" are refused.
    // Outer spaces are allowed, as in " 12 ". An inner space, a fraction, trailing letters, a lone
    // sign, a double sign and a number too long for long long are all refused.
    const Case cases[] = {
        { "-16", true, -16 }, { "+8", true, 8 }, { " 12 ", true, 12 }, { "0", true, 0 },
        { "+-14", false, 0 }, { "-", false, 0 }, { "+", false, 0 }, { "", false, 0 }, { "1 2", false, 0 },
        { "12abc", false, 0 }, { "-16.5", false, 0 }, { "-31", false, 0 }, { "21", false, 0 }, { "20", true, 20 },
        { "99999999999999999999", false, 0 },
    };

    for (const auto& c : cases)
    {
        long long value = 0;
        const auto ok = parseWholeNumber (c.text, -30, 20, value);
        EXPECT_EQ (ok, c.ok) << "'" << c.text << "'";
        // On refusal the output stays at the 0 it was given, so each refused case expects 0.
        EXPECT_EQ (value, c.value) << "'" << c.text << "'";   // left alone when refused
    }
}
