/*
  ==============================================================================

   PageShellTest.cpp
   Runs the page's own test of its folder buttons, onTracksDiscovered and
   settings (PageShellTest.js) in Node.

  ==============================================================================
*/

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

TEST (PageShell, FoldersTracksAndSettings)
{
    if (! pwtest::haveTool ("node"))
        GTEST_SKIP() << "node is not installed";

    const auto source = juce::SystemStats::getEnvironmentVariable ("PW_SOURCE_DIR", {});
    ASSERT_TRUE (source.isNotEmpty()) << "PW_SOURCE_DIR names the source folder (ctest sets it)";
    const auto result = pwtest::runTool ({ "node", source + "/tests/app/system/PageShellTest.js", source });
    EXPECT_EQ (result.exitCode, 0) << result.output;
}
