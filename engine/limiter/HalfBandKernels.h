/*
  ==============================================================================

   HalfBandKernels.h
   The inner loops of the two-times half-band FIR stages, written once for any
   vector width. Included by the translation units that instantiate them for a
   particular instruction set; not part of the public interface.

  ==============================================================================
*/

#pragma once

#include <immintrin.h>

namespace sysctl
{
namespace
{

/*  Every output is the sum, from 0 and with t rising, of (h[i + t] + h[i + M - t]) * c[t]:
    the symmetric half-band convolution over a run of history h in which the newest input of
    output i sits at h[i + M]. Each lane of a vector carries one output through exactly that
    sequence of additions and multiplications, so a vector of outputs is bit for bit what one
    output at a time gives; only independent outputs run side by side. The sources that
    include this are built without floating-point contraction.
*/
template <typename V>
inline typename V::Type symmetricSum (const float* h, const float* c, int taps, int M) noexcept
{
    auto sum = V::zero();
    for (int t = 0; t < taps; ++t)
        sum = V::add (sum, V::mul (V::add (V::load (h + t), V::load (h + M - t)), V::broadcast (c + t)));
    return sum;
}

// Four vectors of outputs at once, so that four chains of additions overlap.
template <typename V>
inline void symmetricSum4 (const float* h, const float* c, int taps, int M, typename V::Type (&sums)[4]) noexcept
{
    constexpr int W = V::width;
    auto s0 = V::zero(), s1 = V::zero(), s2 = V::zero(), s3 = V::zero();

    for (int t = 0; t < taps; ++t)
    {
        const auto k = V::broadcast (c + t);
        const auto* lo = h + t;
        const auto* hi = h + M - t;
        s0 = V::add (s0, V::mul (V::add (V::load (lo),         V::load (hi)),         k));
        s1 = V::add (s1, V::mul (V::add (V::load (lo + W),     V::load (hi + W)),     k));
        s2 = V::add (s2, V::mul (V::add (V::load (lo + 2 * W), V::load (hi + 2 * W)), k));
        s3 = V::add (s3, V::mul (V::add (V::load (lo + 3 * W), V::load (hi + 3 * W)), k));
    }

    sums[0] = s0; sums[1] = s1; sums[2] = s2; sums[3] = s3;
}

inline float symmetricSumScalar (const float* h, const float* c, int taps, int M) noexcept
{
    auto sum = 0.0f;
    for (int t = 0; t < taps; ++t)
        sum += (h[t] + h[M - t]) * c[t];
    return sum;
}

/*  Calls emit (i, sums) for each vector of outputs from i on, and emitOne (i, sum) for each
    output left over at the end: the symmetric sums of n outputs.
*/
template <typename V, typename Emit, typename EmitOne>
inline void forEachSymmetricSum (const float* h, const float* c, int taps, int M, int n,
                                 Emit&& emit, EmitOne&& emitOne) noexcept
{
    constexpr int W = V::width;
    int i = 0;

    for (; i + 4 * W <= n; i += 4 * W)
    {
        typename V::Type sums[4];
        symmetricSum4<V> (h + i, c, taps, M, sums);
        for (int g = 0; g < 4; ++g)
            emit (i + g * W, sums[g]);
    }

    for (; i + W <= n; i += W)
        emit (i, symmetricSum<V> (h + i, c, taps, M));

    for (; i < n; ++i)
        emitOne (i, symmetricSumScalar (h + i, c, taps, M));
}

/*  Up-sampling: for each of n inputs, out[2i] is the symmetric sum and out[2i + 1] is
    h[i + centreOffset] * centre.
*/
template <typename V>
inline void upsampleRun (const float* h, const float* c, int taps, int M,
                         float centre, int centreOffset, float* out, int n) noexcept
{
    const auto centreV = V::broadcast (&centre);

    forEachSymmetricSum<V> (h, c, taps, M, n,
        [&] (int i, typename V::Type sum)
        {
            V::storeInterleaved (out + 2 * i, sum, V::mul (V::load (h + i + centreOffset), centreV));
        },
        [&] (int i, float sum)
        {
            out[2 * i] = sum;
            out[2 * i + 1] = h[i + centreOffset] * centre;
        });
}

/*  Down-sampling: out[i] is the symmetric sum over the even inputs he, plus ho[i] * centre
    (the odd inputs, already delayed).
*/
template <typename V>
inline void downsampleRun (const float* he, const float* ho, const float* c, int taps, int M,
                           float centre, float* out, int n) noexcept
{
    const auto centreV = V::broadcast (&centre);

    forEachSymmetricSum<V> (he, c, taps, M, n,
        [&] (int i, typename V::Type sum)
        {
            V::store (out + i, V::add (sum, V::mul (V::load (ho + i), centreV)));
        },
        [&] (int i, float sum)
        {
            out[i] = sum + ho[i] * centre;
        });
}

} // namespace
} // namespace sysctl
