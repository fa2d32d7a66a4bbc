/*
  ==============================================================================

   PageShellTest.cpp
   Runs the page's own tests in Node: its folder buttons, onTracksDiscovered and
   settings (PageShellTest.js), and what it shows of a job: the progress strip,
   the target field and the rows of the track table (PageJobsTest.js); how it
   guards a job (PageGuardsTest.js); and what the window tells around a job:
   outcome words, folders, refusals and Escape (PageWindowTest.js).

  ==============================================================================
*/

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{

/** Runs a page test script (a path below the source folder) in Node; it passes with exit status 0. */
void runPageTest (const juce::String& script)
{
    if (! pwtest::haveTool ("node"))
        GTEST_SKIP() << "node is not installed";

    const auto source = juce::SystemStats::getEnvironmentVariable ("PW_SOURCE_DIR", {});
    ASSERT_TRUE (source.isNotEmpty()) << "PW_SOURCE_DIR names the source folder (ctest sets it)";
    const auto result = pwtest::runTool ({ "node", source + "/" + script, source });
    EXPECT_EQ (result.exitCode, 0) << result.output;
}

} // namespace

TEST (PageShell, FoldersTracksAndSettings)
{
    runPageTest ("tests/app/system/PageShellTest.js");
}

TEST (PageShell, ProgressTargetFieldAndTrackRowsTellWhatHappened)
{
    runPageTest ("tests/app/system/PageJobsTest.js");
}

TEST (PageShell, GuardsBackupControlsConfirmationAndRunSummary)
{
    runPageTest ("tests/app/system/PageGuardsTest.js");
}

TEST (PageShell, OutcomeWordsFoldersRefusalsAndEscape)
{
    runPageTest ("tests/app/system/PageWindowTest.js");
}
