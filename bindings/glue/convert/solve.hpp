#pragma once
// The arguments of the sparse solve's functions between Python and the engine: tracks with
// views of their keypoints, the nominal K of camera records, poses as (R, C) pairs, a
// generator as the engine's draws, triangulated points, and a Python residual function
// with the pattern of its Jacobian for the Schur solver.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "glue/convert/args.hpp"
#include "photo/fennik/camera_model.hpp"
#include "photo/fennik/filters.hpp"
#include "photo/fennik/lm_schur.hpp"
#include "photo/fennik/sampling.hpp"
#include "photo/fennik/triangulation.hpp"

namespace velmora::glue {
namespace nb = nanobind;

// The matrix K of each camera record.
std::vector<Eigen::Matrix3d> camera_K_from_py(nb::handle cams);
// A sequence of (R, C) pairs as the triangulation takes them (errors name a "matrix" and
// a "vector"), and as the resection takes them (errors name R and C).
fennik::PoseList pose_list_from_py(nb::handle pose);
std::vector<fennik::Pose> poses_from_py(nb::handle pose);

// The caller's numpy Generator as the engine's draws (it lives as long as the function).
fennik::Choice choice_fn(nb::handle rng);

// The tracks a filter plan keeps, made of the caller's own observation objects of `tracks`.
nb::list planned_tracks_to_py(nb::handle tracks, const fennik::FilterPlan& plan);

// (points as (n, 3) float64, mask as bools).
nb::object points_and_mask(fennik::Triangulated&& t);

// A Python residual callable: called with a fresh float64 array of the parameters, its
// result read as a one-dimensional float64 array of the pattern's row count
// (RuntimeError for more dimensions, ValueError for another length).
class PyResidual : public fennik::LmProblem {
 public:
  PyResidual(nb::handle fn, std::int64_t n, std::int64_t m) : fn_(nb::borrow(fn)), n_(n), m_(m) {}
  void residuals(const double* x, double* f) override;

 private:
  nb::object fn_;
  std::int64_t n_, m_;
};

// The pattern of a SciPy sparse matrix: its stored entries other than zero.
fennik::JacobianPattern jacobian_pattern(nb::handle S);

// As arguments (glue/convert/args.hpp): the K of camera records, poses, draws, patterns.
struct CameraKs : std::vector<Eigen::Matrix3d> {};
template <>
inline constexpr auto arg_from<CameraKs> =
    [](nb::handle a) { return CameraKs{camera_K_from_py(a)}; };
template <>
inline constexpr auto arg_from<fennik::PoseList> = &pose_list_from_py;
template <>
inline constexpr auto arg_from<std::vector<fennik::Pose>> = &poses_from_py;
template <>
inline constexpr auto arg_from<fennik::Choice> = &choice_fn;
template <>
inline constexpr auto arg_from<fennik::JacobianPattern> = &jacobian_pattern;

}  // namespace velmora::glue
