/*
  ==============================================================================

   LimiterChannelEnvelope.cpp

  ==============================================================================
*/

#include "engine/limiter/LimiterChannelEnvelope.h"

namespace sysctl
{

void LimiterChannelEnvelope::configure (int maxDelay)
{
    peakHold.resize (maxDelay);
    smoother1.resize (maxDelay);
    smoother2.resize (maxDelay / 2 + 1);
    smoother3.resize (maxDelay / 2 + 1);
    reset (1.0f);
}

void LimiterChannelEnvelope::reset (float v)
{
    peakHold.reset (-v);
    smoother1.reset (v);
    smoother2.reset (v);
    smoother3.reset (v);
    fastGain = slowGain = v;
    squareMix = 0.0f;
}

void LimiterChannelEnvelope::configureSmoothing (int lookahead, int mode)
{
    smoothingMode = mode;
    const auto L = lookahead;

    if (mode == 3)
    {
        const auto a = (int) std::roundf ((float) L * 0.40407857f);
        const auto b = (int) std::roundf ((float) L * 0.33485147f);
        const auto c = L - a - b;
        smoother1.setWindow (std::max (1, a));
        smoother2.setWindow (std::max (1, b));
        smoother3.setWindow (std::max (1, c));
    }
    else if (mode == 2)
    {
        const auto a = (int) std::roundf ((float) L * 0.5822419f);
        smoother1.setWindow (a + 1);
        smoother2.setWindow (L - a + 1);
        smoother3.setWindow (1);
    }
    else
    {
        smoother1.setWindow (L + 1);
        smoother2.setWindow (1);
        smoother3.setWindow (1);
    }

    squareMixRate = 1.0f / (2.0f * (float) L + 1.0f);
}

void LimiterChannelEnvelope::setCoefficients (int fastRelease, float slowAttack, float slowRelease)
{
    const auto ln2 = 0.6931472f;
    fastReleaseCoef = ln2 / ((float) fastRelease + ln2);
    slowAttackCoef  = ln2 / (slowAttack + ln2);
    slowReleaseCoef = ln2 / (slowRelease + ln2);
}

} // namespace sysctl
