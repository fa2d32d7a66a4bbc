#include "engine/analysis/KWeightingFilter.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace sysctl;

namespace
{
    void expectCoefficientsNear (const KWeightingFilter::Coefficients& actual,
                                 const KWeightingFilter::Coefficients& expected, double tolerance)
    {
        for (size_t i = 0; i < actual.size(); ++i)
            EXPECT_NEAR (actual[i], expected[i], tolerance) << "coefficient " << i;
    }
}

TEST (KWeightingFilter, ExactTableRateKeepsTheTabledCoefficients)
{
    for (const auto& table : { KWeightingFilter::preFilterCoefficients, KWeightingFilter::rlbFilterCoefficients })
    {
        KWeightingFilter filter (table);
        filter.prepare (48000.0, 2);
        EXPECT_EQ (filter.getCoefficients(), table);
        EXPECT_EQ (filter.getNumChannels(), 2);
    }
}

TEST (KWeightingFilter, OtherRatesRecomputeTheCoefficients)
{
    // A rate a hair off 48 kHz goes through the derivation and must land back on the table.
    const double almost48k = std::nextafter (48000.0, 0.0);
    for (const auto& table : { KWeightingFilter::preFilterCoefficients, KWeightingFilter::rlbFilterCoefficients })
    {
        KWeightingFilter filter (table);
        filter.prepare (almost48k, 1);
        EXPECT_NE (filter.getCoefficients(), table);
        expectCoefficientsNear (filter.getCoefficients(), table, 1e-12);
    }

    // Published 44.1 kHz K-weighting coefficients.
    KWeightingFilter pre (KWeightingFilter::preFilterCoefficients);
    pre.prepare (44100.0, 1);
    expectCoefficientsNear (pre.getCoefficients(),
                            { 1.53084123005035, -2.65097999515473, 1.16907907992159, -1.66365511325602, 0.71259542807323 },
                            1e-7);

    KWeightingFilter rlb (KWeightingFilter::rlbFilterCoefficients);
    rlb.prepare (44100.0, 1);
    const auto c = rlb.getCoefficients();
    EXPECT_NEAR (c[3], -1.98916967362980, 1e-7);
    EXPECT_NEAR (c[4], 0.98919903578704, 1e-7);
    // The high-pass keeps its double zero at DC: b0 + b1 + b2 == 0 up to rounding.
    EXPECT_NEAR (c[0] + c[1] + c[2], 0.0, 1e-12);
}

TEST (KWeightingFilter, ProcessFiltersPreparedChannelsAndCarriesStateAcrossCalls)
{
    // An impulse through the RLB high-pass, fed in one call and again split over two calls.
    juce::AudioBuffer<float> whole (3, 64);
    whole.clear();
    for (int ch = 0; ch < 3; ++ch)
        whole.setSample (ch, 0, 1.0f);

    juce::AudioBuffer<float> split (whole);

    KWeightingFilter one (KWeightingFilter::rlbFilterCoefficients);
    one.prepare (48000.0, 2);
    one.process (whole);

    KWeightingFilter two (KWeightingFilter::rlbFilterCoefficients);
    two.prepare (48000.0, 2);
    juce::AudioBuffer<float> first (split.getArrayOfWritePointers(), 3, 0, 20);
    juce::AudioBuffer<float> second (split.getArrayOfWritePointers(), 3, 20, 44);
    two.process (first);
    two.process (second);

    // Direct form II impulse response: y0 = b0, y1 = b1 - a1 * b0.
    EXPECT_FLOAT_EQ (whole.getSample (0, 0), 1.0f);
    EXPECT_FLOAT_EQ (whole.getSample (0, 1), (float) (-2.0 + 1.99004745483398));

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (whole.getSample (ch, i), split.getSample (ch, i)) << ch << " " << i;

    // The channel that was not prepared is left alone.
    EXPECT_EQ (whole.getSample (2, 0), 1.0f);
    EXPECT_EQ (whole.getSample (2, 1), 0.0f);
}
