/*
  ==============================================================================

   DisplayCheckTest.cpp
   Starting without a display: the check itself, and the program, which says
   once that it needs an X11 display and ends with status 1.

  ==============================================================================
*/

#include "app/system/DisplayCheck.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

TEST (DisplayCheck, NamesTheDisplayItTriedOrThatThereIsNone)
{
    struct Case { const char* display; juce::String message; };
    const std::vector<Case> cases = {
        { nullptr,  "pegelwerk needs an X11 display, but DISPLAY is not set." },
        { "",       "pegelwerk needs an X11 display, but DISPLAY is not set." },
        { ":65535", "pegelwerk needs an X11 display, but the display DISPLAY=\":65535\" cannot be opened." },
    };

    for (const auto& c : cases)
    {
        const pwtest::ScopedEnvironmentVariable display ("DISPLAY", c.display != nullptr ? std::optional<juce::String> (c.display)
                                                                                        : std::nullopt);
        EXPECT_EQ (sysctl::findDisplayProblem(), c.message) << (c.display != nullptr ? c.display : "(unset)");
    }
}

TEST (DisplayCheck, TheProgramStartedWithoutADisplaySaysSoOnceAndEnds)
{
    const auto program = juce::File (juce::SystemStats::getEnvironmentVariable ("PW_BINARY_DIR", {})).getChildFile ("bin/pegelwerk");
    ASSERT_TRUE (program.existsAsFile()) << program.getFullPathName();

    struct Case { juce::StringArray environment; juce::String message; };
    const std::vector<Case> cases = {
        { { "-u", "DISPLAY" },   "pegelwerk needs an X11 display, but DISPLAY is not set.\n" },
        { { "DISPLAY=:65535" },  "pegelwerk needs an X11 display, but the display DISPLAY=\":65535\" cannot be opened.\n" },
    };

    for (const auto& c : cases)
    {
        // (A generous limit: it only tells an ending program from one that hangs or retries.)
        juce::StringArray command ("timeout", "20", "env");
        command.addArray (c.environment);
        command.add (program.getFullPathName());

        // The message once, as the last line. (A debug build of JUCE writes its version first.)
        const auto result = pwtest::runTool (command);
        EXPECT_EQ (result.exitCode, 1) << c.environment.joinIntoString (" ");
        EXPECT_TRUE (result.output.endsWith (c.message)) << result.output;
        EXPECT_EQ (result.output.indexOf (c.message), result.output.lastIndexOf (c.message)) << result.output;
    }
}
