/*
  ==============================================================================

   ExcessiveGainReductionException.h
   Thrown when a track would need more gain reduction than the limiter allows.

  ==============================================================================
*/

#pragma once

#include <stdexcept>
#include <string>

namespace sysctl
{

/**
    Thrown by LimiterProcessor::process when the gain reduction at the end of a block
    exceeds 6 dB. The message reads "Excessive gain reduction detected: 6.500000 dB".
*/
class ExcessiveGainReductionException : public std::runtime_error
{
public:
    explicit ExcessiveGainReductionException (const std::string& message)
        : std::runtime_error (message) {}
};

} // namespace sysctl
