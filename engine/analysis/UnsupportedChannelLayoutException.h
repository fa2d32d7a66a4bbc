/*
  ==============================================================================

   UnsupportedChannelLayoutException.h

  ==============================================================================
*/

#pragma once

#include <stdexcept>
#include <string>

namespace sysctl
{

//==============================================================================
/**
    Thrown by the analyser for a track with more than two channels. Callers catch
    it to skip the track for its channel layout rather than to report an error.
*/
class UnsupportedChannelLayoutException : public std::runtime_error
{
public:
    explicit UnsupportedChannelLayoutException (const std::string& message)
        : std::runtime_error (message) {}

    UnsupportedChannelLayoutException (const UnsupportedChannelLayoutException&) = default;
};

} // namespace sysctl
