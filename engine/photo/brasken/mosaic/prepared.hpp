#pragma once
// Photographs prepared for the 2D mosaic: decoded at the reduction the map resolution
// allows, undistorted, given a centre-weighted edge-ramped weight map (and on request the
// squared radius ratio), and warped into windows of the north-up map grid.
#include <memory>
#include <optional>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "base/errors.hpp"
#include "photo/brasken/camera.hpp"
#include "photo/brasken/meta.hpp"
#include "photo/brasken/settings.hpp"

namespace velmora::brasken {

// The process's one cache of undistortion maps, keyed by (lens data, w, h, decoded w, h);
// emptied when it holds four entries. The maps are computed outside its lock, so two
// threads missing the same key may both compute; the first insertion is kept.
std::shared_ptr<const UndistMaps> undist_maps(const Dewarp& d, long long w, long long h, int ww,
                                              int hh);
size_t undist_cache_size();
// Empties it and the cache of weight and radius grids (one per frame geometry, shared by
// the photographs prepared with it).
void clear_undist_cache();

// What preparing reads of the module constants, taken once per call.
struct PrepareOptions {
  double EDGE_TRIM = 0.035;
  double EDGE_RAMP = 0.04;
  long long WEIGHT_DOWN = 4;
  bool plane = false;  // radiometry's PLANE switch: rr gets normalised x and y channels
  explicit PrepareOptions(const Settings& s = {}, bool plane_ = false)
      : EDGE_TRIM(s.EDGE_TRIM), EDGE_RAMP(s.EDGE_RAMP), WEIGHT_DOWN(s.WEIGHT_DOWN), plane(plane_) {}
};

struct PreparedImage {
  cv::Mat img;  // CV_8UC3, B G R, working size
  cv::Mat wm;   // CV_32F, ceil(size / q)
  cv::Mat rr;   // CV_32F or CV_32FC3 (rr, xn, yn) like wm, or empty when not asked for
  double sx = 1.0, sy = 1.0;
  int q = 1;
  // Array bytes of img, wm and rr.
  long long bytes() const;
};

// Decode reduction k (1, 2, 4 or 8) for a ground sampling distance and a map cell size.
int decode_reduction(double gsd, double res);

// Nothing when the photograph cannot be decoded (no undistortion map is touched then).
std::optional<PreparedImage> prepare_image(const PrepareOptions& o, const MetaRecord& m, double res,
                                           bool want_rr);

// A map transform whose 2 x 2 part has determinant exactly 0 (numpy's LinAlgError at the
// module boundary, as numpy's own inverse would fail).
struct SingularMatrix : ValueError {
  SingularMatrix() : ValueError("Singular matrix") {}
};
// SingularMatrix when the determinant of L is exactly 0.
void check_invertible(const Eigen::Matrix2d& L);

// The 2 x 3 sampling matrix from window pixels to pixels of `img` (M), and the one to
// the reduced weight grid (Mq). SingularMatrix when L has determinant 0, ValueError
// "Singular matrix" when it is not finite.
cv::Matx23d sampling_matrix(const Eigen::Matrix2d& L, const Eigen::Vector2d& t, double sx,
                            double sy, double res, double minE, double maxN, long long grow,
                            long long c0);
cv::Matx23d weight_matrix(const cv::Matx23d& M, int q);

struct Warped {
  cv::Mat img;     // CV_8UC3 (height, width)
  cv::Mat weight;  // CV_32F
  cv::Mat rr;      // like the prepared rr, or empty
};
// `size` is (width, height).
Warped warp_prepared(const PreparedImage& pr, const Eigen::Matrix2d& L, const Eigen::Vector2d& t,
                     double res, double minE, double maxN, long long grow, long long c0,
                     cv::Size size);
// `warp_prepared` into `out`: a matrix of out already of the window's size and type
// (as the photograph's arrays give it) is written in place, the others are made.
void warp_prepared_into(const PreparedImage& pr, const Eigen::Matrix2d& L,
                        const Eigen::Vector2d& t, double res, double minE, double maxN,
                        long long grow, long long c0, cv::Size size, Warped& out);
// Prepares, then warps; nothing when the photograph cannot be decoded.
std::optional<Warped> warp_window(const PrepareOptions& o, const MetaRecord& m,
                                  const Eigen::Matrix2d& L, const Eigen::Vector2d& t, double res,
                                  double minE, double maxN, long long grow, long long c0,
                                  cv::Size size, bool want_rr);

}  // namespace velmora::brasken
