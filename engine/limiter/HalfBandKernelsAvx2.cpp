/*
  ==============================================================================

   HalfBandKernelsAvx2.cpp
   The half-band FIR loops with eight outputs per vector, for processors with
   AVX2. Called only after a run-time check of the processor.

  ==============================================================================
*/

#include "engine/limiter/HalfBandKernelsAvx2.h"

#include <immintrin.h>

// This file alone is compiled for AVX2 (-mavx2, engine/CMakeLists.txt), without FMA and with
// -ffp-contract=off: no multiply and add may fuse. Everything it defines is either called
// through the two entry points below or local to this file, so no AVX2 code reaches a
// processor without it.
#if ! defined (__AVX2__)
 #error "HalfBandKernelsAvx2.cpp must be compiled with -mavx2"
#endif
#if defined (__FMA__)
 #error "HalfBandKernelsAvx2.cpp must be compiled without FMA"
#endif

#include "engine/limiter/HalfBandKernels.h"

namespace sysctl
{
namespace
{

struct Avx2
{
    using Type = __m256;
    static constexpr int width = 8;

    static Type zero() noexcept                          { return _mm256_setzero_ps(); }
    static Type load (const float* p) noexcept           { return _mm256_loadu_ps (p); }
    static Type broadcast (const float* p) noexcept      { return _mm256_broadcast_ss (p); }
    static Type add (Type a, Type b) noexcept            { return _mm256_add_ps (a, b); }
    static Type mul (Type a, Type b) noexcept            { return _mm256_mul_ps (a, b); }
    static void store (float* p, Type v) noexcept        { _mm256_storeu_ps (p, v); }

    static void storeInterleaved (float* p, Type even, Type odd) noexcept
    {
        const auto low = _mm256_unpacklo_ps (even, odd);   // e0 o0 e1 o1 | e4 o4 e5 o5
        const auto high = _mm256_unpackhi_ps (even, odd);  // e2 o2 e3 o3 | e6 o6 e7 o7
        _mm256_storeu_ps (p, _mm256_permute2f128_ps (low, high, 0x20));
        _mm256_storeu_ps (p + 8, _mm256_permute2f128_ps (low, high, 0x31));
    }
};

} // namespace

void upsampleRunAvx2 (const float* h, const float* c, int taps, int M,
                      float centre, int centreOffset, float* out, int n) noexcept
{
    upsampleRun<Avx2> (h, c, taps, M, centre, centreOffset, out, n);
}

void downsampleRunAvx2 (const float* he, const float* ho, const float* c, int taps, int M,
                        float centre, float* out, int n) noexcept
{
    downsampleRun<Avx2> (he, ho, c, taps, M, centre, out, n);
}

} // namespace sysctl
