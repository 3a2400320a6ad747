#include "resilience/quantile_estimator.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace rova {
namespace {

std::vector<double> Counting(double first, size_t count)
{
    std::vector<double> values;
    for (size_t i = 0; i < count; ++i)
        values.push_back(first + static_cast<double>(i));
    return values;
}

TEST(QuantileEstimator, WarmsUpOnSortedSamplesThenStretchesTheOuterMarker)
{
    CQuantileEstimator estimator;
    for (int sample = 21; sample >= 1; --sample) {
        estimator.AddSample(sample);
        if (sample == 11) { // 11 samples so far, and that many heights
            EXPECT_EQ(estimator.Heights(), Counting(11, 11));
        }
    }
    EXPECT_EQ(estimator.Heights(), Counting(1, 21));

    // Below every marker: the lowest takes it, and no inner marker lags a whole position behind.
    estimator.AddSample(0.5);
    std::vector<double> expected = Counting(1, 21);
    expected.front() = 0.5;
    EXPECT_EQ(estimator.Heights(), expected);
}

TEST(QuantileEstimator, AnInnerMarkerMovesByTheParabolaOrElseInAStraightLine)
{
    struct Case {
        const char* name;
        std::vector<double> samples;
        std::vector<double> heights;
    };
    // Three markers: after two samples above the top, the middle one lags a position and moves. Worked out by hand:
    // 2 + (2 * 8 / 3 + 2 * 1 / 1) / 4 = 23 / 6 for the parabola; when that leaves the neighbours' range,
    // 1 + (1.1 - 1) / 3 along the line.
    const std::vector<Case> cases = {
        {"parabolic", {1, 2, 3, 10, 10}, {1, 23.0 / 6, 10}},
        {"linear", {0, 1, 1.1, 1.1, 1.1}, {0, 1 + 0.1 / 3, 1.1}},
    };
    for (const Case& c : cases) {
        CQuantileEstimator estimator(3);
        for (const double sample : c.samples)
            estimator.AddSample(sample);
        ASSERT_EQ(estimator.Heights().size(), 3U) << c.name;
        for (size_t i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(estimator.Heights()[i], c.heights[i]) << c.name << " marker " << i;
    }
}

TEST(QuantileEstimator, EqualSamplesKeepEveryMarkerAtTheirValue)
{
    CQuantileEstimator estimator;
    for (int i = 0; i < 1000; ++i)
        estimator.AddSample(42.5);
    EXPECT_EQ(estimator.Heights(), std::vector<double>(21, 42.5));
}

TEST(QuantileEstimator, UniformSamplesPlaceEachMarkerAtItsQuantile)
{
    CQuantileEstimator estimator;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(0, 1);
    for (int i = 0; i < 20000; ++i)
        estimator.AddSample(uniform(random));
    const std::vector<double>& heights = estimator.Heights();
    ASSERT_EQ(heights.size(), 21U);
    for (size_t i = 0; i < heights.size(); ++i)
        EXPECT_NEAR(heights[i], static_cast<double>(i) / 20, 0.02) << "marker " << i;
}

TEST(QuantileEstimator, FewerThanTwoMarkersIgnoreEverySample)
{
    for (const size_t markers : {size_t{0}, size_t{1}}) {
        CQuantileEstimator estimator(markers);
        estimator.AddSample(1);
        estimator.AddSample(2);
        EXPECT_TRUE(estimator.Heights().empty()) << markers;
    }
}

} // namespace
} // namespace rova
