/*
  ==============================================================================

   HalfBandKernelsAvx2.h
   Entry points of the AVX2 half-band loops (see HalfBandKernels.h). Only to be
   called when the processor supports AVX2.

  ==============================================================================
*/

#pragma once

namespace sysctl
{

void upsampleRunAvx2 (const float* h, const float* c, int taps, int M,
                      float centre, int centreOffset, float* out, int n) noexcept;

void downsampleRunAvx2 (const float* he, const float* ho, const float* c, int taps, int M,
                        float centre, float* out, int n) noexcept;

} // namespace sysctl
