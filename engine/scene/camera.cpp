/*
 * Converts between flat row-major arrays and camera records. The batch function checks all array
 * lengths once, and the matrix reader then indexes without checks of its own.
 */
#include "scene/camera.hpp"

#include "base/errors.hpp"

namespace velmora::scene {

// The caller guarantees 9 (i + 1) values. Row 2, column 0 of matrix 1 is read from 9 + 6 = 15.
Eigen::Matrix3d matrix_at(std::span<const double> flat, size_t i) {
  Eigen::Matrix3d M;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) M(r, c) = flat[i * 9 + (size_t)(r * 3 + c)];
  return M;
}

void append_matrix(std::vector<double>& out, const Eigen::Matrix3d& M) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out.push_back(M(r, c));
}

Cameras cameras_from_arrays(std::span<const double> R, std::span<const double> C,
                            std::span<const double> f, std::span<const double> K,
                            const std::vector<std::string>& paths, const std::string& what) {
  const size_t n = paths.size();
  // Longer arrays pass and their excess is ignored.
  if (R.size() < 9 * n || K.size() < 9 * n || C.size() < 3 * n || f.size() < n)
    throw ValueError(what + ": R, C, f and K do not cover its " + std::to_string(n) +
                     " cameras");
  // Image size, distortion and sigma keep their defaults.
  Cameras cams(n);
  for (size_t i = 0; i < n; ++i) {
    Camera& c = cams[i];
    c.path = paths[i];
    c.R = matrix_at(R, i);
    c.K = matrix_at(K, i);
    c.C = Eigen::Vector3d(C[3 * i], C[3 * i + 1], C[3 * i + 2]);
    c.f = f[i];
  }
  return cams;
}

}  // namespace velmora::scene
