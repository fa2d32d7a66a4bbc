/*
  ==============================================================================

   DisplayCheck.h
   Whether the X11 display that the program's window needs can be reached,
   asked before JUCE starts: JUCE itself cannot make a window without one and
   does not end cleanly when it tries.

  ==============================================================================
*/

#pragma once

#include <juce_core/juce_core.h>

namespace sysctl
{

/** Opens (and closes again) the display named by DISPLAY.

    @returns an empty text when the display can be opened; otherwise one line for
             the user that says the program needs an X11 display and names the
             DISPLAY that was tried, or that DISPLAY is not set. No display is
             guessed when DISPLAY is unset or empty.
*/
juce::String findDisplayProblem();

} // namespace sysctl
