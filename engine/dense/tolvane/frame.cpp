/*
 * Moves a reconstruction into a frame centred on the object. The cameras listed in reg alone fix
 * its origin, scale and up axis; the resulting similarity is then applied to every rotation,
 * centre and point passed in. normalize_frame turns each EXIF orientation, such as
 * exif_orientations returns, into a camera-frame vector through displayed_down before averaging.
 */
#include "dense/tolvane/frame.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "base/errors.hpp"
#include "base/stats.hpp"
#include "photo/brasken/meta.hpp"

namespace velmora::tolvane {

Vec3 displayed_down(int o) {
  switch (o) {
    case 3:
    case 4:
      return {0.0, -1.0, 0.0};
    case 5:
    case 6:
      return {1.0, 0.0, 0.0};
    case 7:
    case 8:
      return {-1.0, 0.0, 0.0};
    default:
      return {0.0, 1.0, 0.0};
  }
}

ObjectFrame normalize_frame(const std::vector<int>& reg, const std::vector<Mat3>& Rwc,
                            const Points3& C, const Points3& X,
                            const std::vector<int>& orientation, double unit_dist) {
  if (reg.empty()) throw RuntimeError(kBadFrame);
  const Eigen::Index n = (Eigen::Index)Rwc.size();
  if (C.rows() != n) throw ValueError("Rwc and C differ in length");
  for (int i : reg)
    if (i < 0 || i >= n) throw IndexError("registered index out of range");
  Mat3 M = Mat3::Zero();
  Vec3 b = Vec3::Zero();
  for (int i : reg) {
    const Vec3 d = Rwc[(size_t)i].col(2);
    // P removes the part of a vector along the optical axis, so summing P p = P c over the cameras
    // gives the normal equations of the point closest to all axes in the least-squares sense.
    const Mat3 P = Mat3::Identity() - d * d.transpose();
    M += P;
    b += P * C.row(i).transpose();
  }
  // A single camera or parallel axes leave M singular; the tiny diagonal term keeps the system
  // solvable.
  const Vec3 p = (M + 1e-9 * Mat3::Identity()).partialPivLu().solve(b);
  std::vector<double> dist;
  for (int i : reg) dist.push_back((C.row(i).transpose() - p).norm());
  const double dm = median(dist);
  if (dm == 0.0) throw ZeroDivisionError("float division by zero");
  const double s = unit_dist / dm;
  Vec3 down = Vec3::Zero();
  for (int i : reg) {
    const int o = (size_t)i < orientation.size() ? orientation[(size_t)i] : 1;
    down += Rwc[(size_t)i] * displayed_down(o);
  }
  down /= (double)reg.size();
  Vec3 up = -down;
  up /= up.norm();
  // The helper axis must not be parallel to up, or the cross product would vanish: up = (1, 0, 0)
  // takes the y axis.
  const Vec3 e = std::abs(up.x()) < 0.9 ? Vec3(1.0, 0.0, 0.0) : Vec3(0.0, 1.0, 0.0);
  Vec3 ex = up.cross(e);
  ex /= ex.norm();
  const Vec3 ey = up.cross(ex);
  Mat3 Q;
  Q.row(0) = ex.transpose();
  Q.row(1) = ey.transpose();
  Q.row(2) = up.transpose();
  // Down vectors that cancel out give a zero mean, whose normalisation yields NaN and is caught
  // here.
  if (!Q.allFinite() || !p.allFinite() || !std::isfinite(s)) throw RuntimeError(kBadFrame);
  ObjectFrame out;
  out.s = s;
  out.Rn.resize(Rwc.size());
  for (size_t k = 0; k < Rwc.size(); ++k) out.Rn[k] = Q * Rwc[k];
  out.Cn = ((s * (C.rowwise() - p.transpose())) * Q.transpose()).eval();
  out.Xn = ((s * (X.rowwise() - p.transpose())) * Q.transpose()).eval();
  return out;
}

std::vector<int> exif_orientations(const std::vector<std::string>& paths, size_t n) {
  std::vector<int> orient(n, 1);
  for (size_t i = 0; i < n && i < paths.size(); ++i) {
    try {
      orient[i] = brasken::read_header(paths[i]).orientation;
    } catch (const std::exception&) {
      orient[i] = 1;
    }
  }
  return orient;
}

}  // namespace velmora::tolvane
