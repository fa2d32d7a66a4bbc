/*
  ==============================================================================

   LimiterSettings.h
   The parameter record of the look-ahead limiter.

  ==============================================================================
*/

#pragma once

#include <cstdint>

namespace sysctl
{

/** Filter design of the limiter's oversampler (stored as an int in LimiterSettings). */
enum OversamplingFilter : std::int32_t
{
    polyphaseIir  = 0,  ///< half-band polyphase IIR
    equirippleFir = 1   ///< half-band equiripple FIR
};

//==============================================================================
/**
    The thirteen parameters of a LimiterDsp.

    A default-constructed record holds the limiter's standard tuning. Callers normally
    change only driveDb (the gain before limiting) and ceilingDb (the gain after it, and
    so the highest output level): with thresholdDb at 0, a sample that the limiter leaves
    alone gets driveDb + ceilingDb, and no output sample exceeds ceilingDb.

    The values are read once, when a LimiterDsp is built from the record.
*/
struct LimiterSettings
{
    /** Sets the standard tuning. */
    LimiterSettings() noexcept = default;

    std::int32_t oversamplingFilter = equirippleFir; ///< an OversamplingFilter value
    std::int32_t oversamplingFactor = 4;             ///< 1 (none) or a power of two up to 16
    std::int32_t smoothingStages    = 3;             ///< gain smoothing mode (3, 2, other = 1); scales both slow half-lives
    float slowAttackMs   = 300.0f;                   ///< slow envelope's falling half-life per stage
    float fastReleaseMs  = 50.0f;                    ///< fast envelope's recovery half-life
    float slowReleaseMs  = 350.0f;                   ///< slow envelope's rising half-life per stage
    float holdMs         = 10.0f;                    ///< hold after a peak (at most 100 ms takes effect)
    float lookaheadMs    = 5.0f;                     ///< look-ahead delay
    float thresholdDb    = 0.0f;                     ///< limiting threshold and safety-clip level, dBFS
    float channelLink    = 1.0f;                     ///< 0 = channels independent, 1 = all follow the lowest gain
    bool  safetyClipEnabled = true;                  ///< hard-clip the down-sampled signal at the threshold
    float driveDb        = 0.0f;                     ///< gain before limiting
    float ceilingDb      = -0.2f;                    ///< gain after limiting
};

} // namespace sysctl
