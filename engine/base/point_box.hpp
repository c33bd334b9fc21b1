#pragma once
// The plausibility box of reconstructed points around the cameras that saw them.
#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace velmora {

// One byte per point (0 or 1), so masks cross to numpy as bool without packing.
using PointMask = std::vector<std::uint8_t>;
using PointRows = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

// True for a point inside the cameras' horizontal box widened by far * H, above
// zg - far * H and below the highest camera + H, where zg is the median height of the
// finite valid points and H = max(median camera height - zg, 1). With fewer than 10
// finite valid points only finiteness and `valid` count. `valid` may be null (all valid)
// or point at X.rows() entries. ValueError without cameras when the box is needed.
PointMask sane_points(const Eigen::Ref<const PointRows>& X, const Eigen::Ref<const PointRows>& C,
                      const std::uint8_t* valid, double far);

}  // namespace velmora
