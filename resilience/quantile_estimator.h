#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rova {

/// Follows the distribution of a stream of values without keeping them: the P-square algorithm of Jain and
/// Chlamtac. Of m markers, marker i estimates the i / (m - 1) quantile. Not thread-safe.
class CQuantileEstimator {
public:
    /// One marker for every 5 %.
    static constexpr size_t kDefaultMarkerCount = 21;

    /// With fewer than two markers every sample is ignored.
    explicit CQuantileEstimator(size_t markerCount = kDefaultMarkerCount) { Init(markerCount); }

    void AddSample(double sample);
    /// The markers' heights, ascending. Until there is a sample for each marker, the samples so far.
    const std::vector<double>& Heights() const { return m_heights; }

private:
    struct Marker {
        double increment; ///< How far the desired position moves with each sample.
        double desiredPosition;
        int64_t position;
    };

    void Init(size_t markerCount);
    size_t FirstMarkerAbove(double sample);
    void Adjust(size_t i);

    std::vector<double> m_heights;
    std::vector<Marker> m_markers;
};

} // namespace rova
