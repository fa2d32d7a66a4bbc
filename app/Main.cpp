/*
  ==============================================================================

   Main.cpp
   The program's entry: checks that there is a display, then hands control
   to JUCE's application start-up.

  ==============================================================================
*/

#include "app/PegelwerkApplication.h"
#include "app/system/DisplayCheck.h"

#include <cstdio>

int main (int argc, char* argv[])
{
    // Without a display there can be no window: say so once and end, before JUCE tries.
    if (const auto problem = sysctl::findDisplayProblem(); problem.isNotEmpty())
    {
        std::fprintf (stderr, "%s\n", problem.toRawUTF8());
        return 1;
    }

    juce::JUCEApplicationBase::createInstance = &sysctl::createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
