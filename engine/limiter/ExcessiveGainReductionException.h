/*
  ==============================================================================

   ExcessiveGainReductionException.h
   Thrown when a track would need more gain reduction than the limiter allows.

  ==============================================================================
*/

#pragma once

#include <limits>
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
    explicit ExcessiveGainReductionException (const std::string& message,
                                              float gainReductionDb = std::numeric_limits<float>::quiet_NaN())
        : std::runtime_error (message), reductionDb (gainReductionDb) {}

    /** The gain reduction of the block that was refused, in dB; NaN when not known. Later
        blocks of the track may have needed more.
    */
    float getGainReductionDb() const noexcept    { return reductionDb; }

private:
    float reductionDb;
};

} // namespace sysctl
