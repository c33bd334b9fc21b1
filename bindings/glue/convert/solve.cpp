/*
 * Carries a solver's inputs and results across the Python boundary: camera matrices, poses, random
 * draws, tracks, points and least-squares residuals. Most functions convert once and return, but
 * the closure from choice_fn and PyResidual call back into Python whenever the engine asks.
 * Residual vectors are held to m_ values, the row count of the sparsity structure.
 */
#include "glue/convert/solve.hpp"

#include <nanobind/ndarray.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/features.hpp"
#include "glue/host.hpp"

namespace velmora::glue {
using namespace nb::literals;
using i64 = std::int64_t;

std::vector<Eigen::Matrix3d> camera_K_from_py(nb::handle cams) {
  std::vector<Eigen::Matrix3d> K;
  for (nb::handle c : cams) K.push_back(mat3(c.attr("K")));
  return K;
}

fennik::PoseList pose_list_from_py(nb::handle pose) {
  fennik::PoseList p;
  for (nb::handle e : pose) {
    p.R.push_back(mat3(e[0]));
    p.C.push_back(vec3(e[1]));
  }
  return p;
}

std::vector<fennik::Pose> poses_from_py(nb::handle pose) {
  std::vector<fennik::Pose> p;
  for (nb::handle e : pose) p.push_back({mat3(e[0], "R"), vec3(e[1], "C")});
  return p;
}

fennik::Choice choice_fn(nb::handle rng) {
  // Copies of the closure share one PyRandom through the shared_ptr, which keeps it alive until
  // the last copy is gone.
  return [r = std::make_shared<PyRandom>(rng)](i64 n, i64 size) { return r->choice(n, size); };
}

nb::list planned_tracks_to_py(nb::handle tracks, const fennik::FilterPlan& plan) {
  FastSeq ts(tracks.ptr(), "tracks must be a sequence of tracks");
  nb::list out;
  // track[r] names a source track and keep[r] the observations to take from it. With track {4} and
  // keep {{0, 2}} the result is one new list holding the first and third observations of
  // tracks[4], as the same Python objects.
  for (size_t r = 0; r < plan.track.size(); ++r) {
    FastSeq obs_of(ts[(Py_ssize_t)plan.track[r]], "a track must be a sequence");
    nb::list nt;
    for (std::int32_t j : plan.keep[r]) nt.append(nb::handle(obs_of[j]));
    out.append(nt);
  }
  return out;
}

nb::object points_and_mask(fennik::Triangulated&& t) {
  return nb::make_tuple(rows_array(t.X), mask_array(std::move(t.ok)));
}

void PyResidual::residuals(const double* x, double* f) {
  // Everything below touches Python objects, so the lock is taken first and, being destroyed last,
  // outlives them. Taking it on a thread that already holds it is allowed.
  nb::gil_scoped_acquire gil;
  nb::object np = nb::module_::import_("numpy");
  // x is copied, so the Python function never gets hold of the solver's own buffer.
  nb::object r = fn_(f64_array(std::vector<double>(x, x + n_)));
  // A scalar return becomes an array of one residual, and the result is made contiguous float64
  // for the memcpy.
  nb::object a = np.attr("ascontiguousarray")(
      np.attr("atleast_1d")(np.attr("asarray")(r, "dtype"_a = np.attr("float64"))));
  if (nb::cast<int>(a.attr("ndim")) != 1)
    throw RuntimeError("`fun` return value has more than 1 dimension.");
  auto arr = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(a);
  // The copy below reads m_ doubles, so a shorter return has to be stopped here.
  if ((i64)arr.shape(0) != m_)
    throw ValueError("fun returned " + std::to_string(arr.shape(0)) +
                     " residuals, the sparsity structure has " + std::to_string(m_) + " rows");
  std::memcpy(f, arr.data(), sizeof(double) * (size_t)m_);
}

fennik::JacobianPattern jacobian_pattern(nb::handle S) {
  // eliminate_zeros works in place and tocsr may otherwise return S itself, so without the copy
  // the caller's matrix would lose its stored zeros. Left in, those zeros would count as entries
  // of the pattern.
  nb::object sp = S.attr("tocsr")("copy"_a = true);
  sp.attr("eliminate_zeros")();
  fennik::JacobianPattern p;
  nb::object shape = sp.attr("shape");
  p.rows = nb::cast<i64>(shape[0]);
  p.cols = nb::cast<i64>(shape[1]);
  // The columns of row r are indices[indptr[r]] up to, but not including, indices[indptr[r + 1]].
  // For [[5, 0], [0, 7]] indptr is 0, 1, 2 and indices 0, 1; the values 5 and 7 are not kept.
  p.indptr = int64s(sp.attr("indptr"));
  p.indices = int64s(sp.attr("indices"));
  return p;
}

}  // namespace velmora::glue
