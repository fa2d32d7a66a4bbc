/*
 * Declares LimiterSettings, LimiterDsp and LimiterProcessor itself only when
 * engine/limiter/LimiterProcessor.h cannot be included. Its LimiterProcessor scales the buffer by
 * one fixed gain and reports no gain reduction.
 */
#pragma once
// TEMPORARY until the limiter branch is merged: gives the strategies a complete type.
#if __has_include("engine/limiter/LimiterProcessor.h")
 #include "engine/limiter/LimiterProcessor.h"
#else
 #include <juce_audio_basics/juce_audio_basics.h>
namespace sysctl
{
struct LimiterSettings
{
    float driveDb = 0.0f;
    float ceilingDb = -0.2f;
};
class LimiterDsp
{
public:
    explicit LimiterDsp (const LimiterSettings& s) : settings (s) {}
    LimiterSettings settings;
};
class LimiterProcessor
{
public:
    explicit LimiterProcessor (std::unique_ptr<LimiterDsp> d) : dsp (std::move (d)) {}
    // The gain is driveDb plus ceilingDb: with the defaults, 0 + -0.2 dB scales every sample by
    // about 0.977 and clips nothing.
    void process (juce::AudioBuffer<float>& b, double) { b.applyGain (juce::Decibels::decibelsToGain (dsp->settings.driveDb + dsp->settings.ceilingDb)); }
    float getMaxGainReductionDb() const { return 0.0f; }
    std::unique_ptr<LimiterDsp> dsp;
};
} // namespace sysctl
#endif
