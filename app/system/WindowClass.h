/*
  ==============================================================================

   WindowClass.h
   The X11 window class (WM_CLASS) of a top-level window: desktops match a
   window to its launcher and group its windows by it. JUCE takes it from the
   application name, which is empty here (it is also the window title and the
   single-instance key), so the class is set afterwards.

  ==============================================================================
*/

#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace sysctl
{

/** The class that the program's windows carry: instance "pegelwerk", class "Pegelwerk". */
struct WindowClass
{
    static constexpr const char* instanceName = "pegelwerk";
    static constexpr const char* className = "Pegelwerk";

    /** Sets WM_CLASS on the native window of a component that is on the desktop; best
        set before the window is first shown, when window managers read it.

        @returns false when the component has no native window or the display cannot
                 be opened; the window is then left as it was.
    */
    static bool apply (juce::Component& topLevel);
};

} // namespace sysctl
