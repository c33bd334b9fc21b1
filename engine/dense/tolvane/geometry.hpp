#pragma once
// Camera poses and multi-view triangulation of the object reconstruction. Poses here
// are world-to-camera: camera coordinates R X + t, centre -R^T t; K is the 3 x 3
// intrinsic matrix of a photograph.
#include <Eigen/Core>

#include <cstdint>
#include <set>
#include <vector>

#include "photo/fennik/camera_model.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::tolvane {

using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;
using Points2d = fennik::Points2d;
using Points3 = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using Track = fennik::Track;
using RegSet = std::set<int>;

// -R^T t.
Vec3 cam_center(const Mat3& R, const Vec3& t);
// The rotation vector (axis times angle) of R, OpenCV's convention.
Vec3 rvec_of(const Mat3& R);

struct TriResult {
  Points3 X;                  // NaN rows where rejected
  std::vector<std::uint8_t> ok;
};

// Linear (DLT) triangulation of the tracks `ids` from their observations in registered
// photographs, each accepted only when it lies in front of every such camera (depth
// above 1e-9), reprojects within `thr` pixels in each, and two of its rays meet at
// `min_ang` degrees or more. `U[i]` holds photograph i's key points as pinhole pixels.
// IndexError for a track or key point that does not exist.
TriResult triangulate(const std::vector<std::int64_t>& ids, const std::vector<Track>& tracks,
                      const std::vector<Points2d>& U, const RegSet& reg,
                      const std::vector<Mat3>& R, const std::vector<Vec3>& t,
                      const std::vector<Mat3>& K, double min_ang = 1.5, double thr = 4.0);

struct TrackStats {
  std::vector<std::int32_t> nobs;  // registered photographs seeing each point
  std::vector<float> ang;          // widest angle between their rays, degrees
};

// Per point of X (row k for track k): how many registered photographs observe it and the
// widest angle between its rays to their centres C (0 for fewer than two). A point at a
// camera centre keeps a zero ray, whose cosine with every ray is 0. IndexError for more
// tracks than points or a registered image without a centre.
TrackStats track_stats(const Eigen::Ref<const Points3>& X, const std::vector<Track>& trks,
                       const Eigen::Ref<const Points3>& C, const RegSet& reg);

// The widest angle (degrees) between unit rays (rows of D), by the smallest entry of
// D D^T with the diagonal included, clipped to [-1, 1].
double widest_angle(const Points3& D);

}  // namespace velmora::tolvane
