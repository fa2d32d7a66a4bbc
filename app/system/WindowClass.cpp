/*
  ==============================================================================

   WindowClass.cpp

  ==============================================================================
*/

#include "app/system/WindowClass.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace sysctl
{

bool WindowClass::apply (juce::Component& topLevel)
{
    auto* peer = topLevel.getPeer();

    if (peer == nullptr || peer->getNativeHandle() == nullptr)
        return false;

    // A connection of our own: JUCE loads Xlib at run time and keeps its display to itself.
    // The property lives on the server, so it does not matter which connection sets it.
    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return false;

    const auto window = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();
    std::string instance (instanceName), name (className);
    XClassHint hint { instance.data(), name.data() };
    XSetClassHint (display, window, &hint);
    XCloseDisplay (display); // flushes the request
    return true;
}

} // namespace sysctl
