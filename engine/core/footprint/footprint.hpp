#pragma once
// Ground footprint of a camera along its true viewing direction, clipped by slant range
// and ground resolution; nadir test; angle between viewing rays. Rcw maps camera
// directions to world (columns: image right, image down, viewing axis); world z is up.
#include <array>
#include <optional>

#include <Eigen/Core>

namespace velmora::footprint {

struct Settings {
  bool TRUE_FOOTPRINT = true;
  double FAR_RANGE = 4.0;
  long long EDGE_SAMPLES = 8;
};

struct Intrinsics {
  double fx, fy, cx, cy, w, h;
};

using Rays = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using Outline = Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>;

// 4n unit world directions through the frame border, clockwise from the top-left corner.
Rays rays(const Eigen::Matrix3d& Rcw, const Intrinsics& k, long long n);

// Largest usable slant distance: far * H, capped at sqrt(max_gsd f H) for max_gsd > 0.
// Throws ValueError (math domain) when the cap's product is negative.
double slant_limit(double H, double f, std::optional<double> max_gsd, double far);

// Ground positions of the 4n boundary rays on the plane z, each ray stopped at the slant
// limit; nothing when the camera is not above the plane.
std::optional<Outline> ground_points(const Eigen::Matrix3d& Rcw, const Eigen::Vector3d& C,
                                     const Intrinsics& k, double z, double far,
                                     std::optional<double> max_gsd, long long n = 8);

// (x0, x1, y0, y1) over the planes zlo and min(zhi, C_z - 1), widened by pad.
std::optional<std::array<double, 4>> bbox(const Eigen::Matrix3d& Rcw, const Eigen::Vector3d& C,
                                          const Intrinsics& k, double zlo, double zhi, double far,
                                          double pad, std::optional<double> max_gsd,
                                          long long n = 8);

// Whether straight down projects into the frame (bounds included).
bool sees_nadir(const Eigen::Matrix3d& Rcw, const Intrinsics& k);

// Angle at P between the rays from Ca and Cb, degrees in [0, 180].
double ray_angle_deg(const Eigen::Vector3d& Ca, const Eigen::Vector3d& Cb,
                     const Eigen::Vector3d& P);

}  // namespace velmora::footprint
