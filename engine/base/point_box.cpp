/*
 * Builds the mask in two passes: the first marks finite, valid points and collects their heights,
 * the second clears marked points outside a box sized from the cameras.
 */
#include "base/point_box.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "base/stats.hpp"

namespace velmora {

PointMask sane_points(const Eigen::Ref<const PointRows>& X, const Eigen::Ref<const PointRows>& C,
                      const std::uint8_t* valid, double far) {
  const Eigen::Index m = X.rows();
  PointMask ok((size_t)m, 0);
  std::vector<double> zs;
  for (Eigen::Index i = 0; i < m; ++i) {
    bool f = std::isfinite(X(i, 0)) && std::isfinite(X(i, 1)) && std::isfinite(X(i, 2));
    if (valid && !valid[i]) f = false;
    ok[(size_t)i] = f ? 1 : 0;
    if (f) zs.push_back(X(i, 2));
  }
  // Returns before the cameras are looked at, so few points need none.
  if (zs.size() < 10) return ok;
  if (C.rows() == 0) throw ValueError("sane_points needs at least one camera centre");
  const double zg = median_in_place(zs);
  std::vector<double> cz;
  cz.reserve((size_t)C.rows());
  for (Eigen::Index i = 0; i < C.rows(); ++i) cz.push_back(C(i, 2));
  // With zg 100, median camera height 120, highest 125, camera x from 0 to 40 and far 3: H is 20,
  // x runs from -60 to 100, z from 40 to 145.
  const double H = std::max(median_in_place(cz) - zg, 1.0);
  const double lox = C.col(0).minCoeff() - far * H, hix = C.col(0).maxCoeff() + far * H;
  const double loy = C.col(1).minCoeff() - far * H, hiy = C.col(1).maxCoeff() + far * H;
  const double floor_z = zg - far * H, ceil_z = C.col(2).maxCoeff() + H;
  for (Eigen::Index i = 0; i < m; ++i) {
    if (!ok[(size_t)i]) continue;
    const double x = X(i, 0), y = X(i, 1), z = X(i, 2);
    const bool keep = lox <= x && x <= hix && loy <= y && y <= hiy && z >= floor_z && z <= ceil_z;
    ok[(size_t)i] = keep ? 1 : 0;
  }
  return ok;
}

}  // namespace velmora
