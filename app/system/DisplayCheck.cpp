/*
  ==============================================================================

   DisplayCheck.cpp

  ==============================================================================
*/

#include "app/system/DisplayCheck.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace sysctl
{

// XOpenDisplay with the exact value of DISPLAY is the test; a connection that opens is closed at
// once, and a failure, whatever its cause, gives the same second message naming the value.
juce::String findDisplayProblem()
{
    const char* name = std::getenv ("DISPLAY");

    if (name == nullptr || *name == 0)
        return "pegelwerk needs an X11 display, but DISPLAY is not set.";

    if (auto* display = XOpenDisplay (name))
    {
        XCloseDisplay (display);
        return {};
    }

    return "pegelwerk needs an X11 display, but the display DISPLAY=" + juce::String (name).quoted()
           + " cannot be opened.";
}

} // namespace sysctl
