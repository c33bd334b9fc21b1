#pragma once
// The region kept around the photographed object: a sphere about the frame origin, an
// ellipsoid fitted to the shape of the sparse points, or an upright box around the points
// that many photographs see under wide angles; the inside test of every kind and the short
// text of a region.
#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "dense/tolvane/geometry.hpp"
#include "dense/tolvane/settings.hpp"

namespace velmora::tolvane {

inline constexpr const char* kSphere = "cầu";
inline constexpr const char* kEllipsoid = "elip";
inline constexpr const char* kBox = "hộp";

// q = (P - c) U^T / half. A box holds the points with every |q_i| < 1, any other kind the
// points with |q|^2 < 1; both strict, non-finite points outside.
struct KeepRegion {
  std::string kind;
  Eigen::Vector3d c = Eigen::Vector3d::Zero();
  Eigen::Matrix3d U = Eigen::Matrix3d::Identity();  // axes as rows
  Eigen::Vector3d half = Eigen::Vector3d::Zero();
  double rho = 0.0;  // radius of a ball about the origin holding the region
};

// A sphere of radius `rho` about the origin (no check of the radius).
KeepRegion sphere_region(double rho);

// The radius factor (in UNIT_DIST) of a sphere about the origin holding the object: the
// Otsu split of the log radii, grown by ROI_MARGIN and clipped to ROI_LIMITS. Nothing
// (the caller's default stands) for fewer than 50 radii above 1e-9 or no finite split;
// one line to `progress` otherwise.
std::optional<double> auto_roi(const Eigen::Ref<const Points3>& X, const Settings& s,
                               const Progress& progress);

// An ellipsoid following the shape of the points: a spherical Otsu split, then up to
// ELLIPSE_ITERS splits in the metric of the core's principal axes, the half-axes grown,
// capped at ELLIPSE_MAX and floored. Nothing for fewer than 50 points or core points, a
// split that is not finite, or no iteration allowed; one line to `progress` otherwise.
std::optional<KeepRegion> auto_region(const Eigen::Ref<const Points3>& X, const Settings& s,
                                      const Progress& progress);

// An upright box around the points seen by at least VIS_MIN_OBS photographs under a ray
// angle of at least VIS_MIN_ANGLE: turned to their horizontal principal direction, their
// VIS_TRIM-trimmed extent grown by ROI_MARGIN and kept within [ROI_LIMITS[0], ELLIPSE_MAX]
// x UNIT_DIST. Nothing for fewer than 50 such points; one line to `progress` otherwise.
// ValueError unless nobs and ang hold one entry per point.
std::optional<KeepRegion> vis_region(const Eigen::Ref<const Points3>& X,
                                     std::span<const double> nobs, std::span<const double> ang,
                                     const Settings& s, const Progress& progress);

// The record's per-point counts and float32 angles: the angle limit is taken to float32
// first, so that a limit without an exact float32 value selects as numpy's comparison of
// a float32 array does.
std::optional<KeepRegion> vis_region(const Eigen::Ref<const Points3>& X,
                                     std::span<const std::int32_t> nobs, std::span<const float> ang,
                                     const Settings& s, const Progress& progress);

// One entry per row of P: 1 inside the region, 0 outside.
std::vector<std::uint8_t> in_region(const Eigen::Ref<const Points3>& P, const KeepRegion& reg);
// The same into `out` (P.rows() entries), for callers that test many point sets.
void in_region(const Eigen::Ref<const Points3>& P, const KeepRegion& reg, std::uint8_t* out);

// "bán kính r", "hộp a × b × c" (full sides) or "elip a × b × c" (half-axes), one decimal.
std::string roi_text(const KeepRegion& reg);

}  // namespace velmora::tolvane
