// fennik's geometric core as Python functions: triangulation, point and observation
// filters, the ground-plane start, the two-view test and the exact Schur solver.
// bind_solver(m) runs after the module constants are defined (SANE_FAR is read then, as
// the load-time default of `far`).
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "binding.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/features.hpp"
#include "glue/convert/scene.hpp"
#include "glue/convert/solve.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "photo/fennik/filters.hpp"
#include "photo/fennik/lm_schur.hpp"
#include "photo/fennik/plane.hpp"
#include "photo/fennik/triangulation.hpp"
#include "photo/fennik/two_view.hpp"

namespace nb = nanobind;

namespace velmora::fennik_py {
namespace {

namespace fk = velmora::fennik;
namespace glue = velmora::glue;
using i64 = std::int64_t;
using namespace nb::literals;
using glue::F64Rows;

using glue::Observed;

F64Rows rows3(nb::handle a) { return glue::f64_rows(a, 3); }
std::vector<i64> i64s(nb::handle a) { return glue::int64s(a); }

// The starting cameras of the records: K, R0 and C0 only.
velmora::scene::Cameras start_cams(nb::handle cams) {
  return glue::initial_poses_from_py(cams, false, true);
}

}  // namespace

void bind_solver(nb::module_& m) {
  // The load-time value of SANE_FAR is the default of `far` (later assignments to the
  // constant do not move it).
  const double far_default = read_settings().SANE_FAR;
  const fk::LmOptions lm;  // the defaults of lm_schur's options

  m.def(
      "sane_points",
      [](nb::handle X, nb::handle C, nb::handle valid, double far) {
        F64Rows x = rows3(X), c = rows3(C);
        std::optional<fk::Mask> v;
        if (!valid.is_none()) v = glue::truths(valid);
        return glue::mask_array(fk::sane_points(x.map<3>(), c.map<3>(), v, far));
      },
      "X"_a, "C"_a, "valid"_a = nb::none(), "far"_a = far_default);

  m.def(
      "triangulate_tracks",
      [far_default](nb::handle tracks, nb::handle feats, nb::handle cams, nb::handle pose,
                    double sf) {
        Observed o(tracks, feats);
        auto K = glue::camera_K_from_py(cams);
        fk::PoseList P = glue::pose_list_from_py(pose);
        return glue::points_and_mask(glue::nogil(
            [&] { return fk::triangulate_tracks(o.tracks, o.feats, K, P, sf, far_default); }));
      },
      "tracks"_a, "feats"_a, "cams"_a, "pose"_a, "sf"_a = 0.0);

  m.def(
      "obs_errors",
      [](nb::handle tracks, nb::handle X, nb::handle feats, nb::handle cams, nb::handle pose,
         double sf) {
        auto tr = glue::tracks_from_py(tracks);
        F64Rows x = rows3(X);
        std::vector<nb::object> keep;
        fk::Keypoints kv = glue::keypoint_views(feats, keep);
        auto K = glue::camera_K_from_py(cams);
        fk::PoseList P = glue::pose_list_from_py(pose);
        fk::ObsErrors e = glue::nogil([&] { return fk::obs_errors(tr, x.map<3>(), kv, K, P, sf); });
        return nb::make_tuple(glue::f64_array(std::move(e.err)), glue::i64_array(std::move(e.oi)),
                              glue::i64_array(std::move(e.ot)));
      },
      "tracks"_a, "X"_a, "feats"_a, "cams"_a, "pose"_a, "sf"_a = 0.0);

  m.def(
      "filter_tracks",
      [](nb::handle tracks, nb::handle X, nb::handle ok, nb::handle err, nb::handle ot,
         nb::handle oi, double thr) {
        auto tr = glue::tracks_from_py(tracks);
        F64Rows x = rows3(X);
        fk::Mask okm = glue::truths(ok);
        fk::ObsErrors obs{glue::doubles(err), i64s(oi), i64s(ot)};
        fk::FilterPlan plan = fk::filter_plan(tr, okm, obs, thr);
        fk::Filtered f = fk::apply_plan(tr, x.map<3>(), plan);
        // The new tracks hold the caller's own observation objects.
        return nb::make_tuple(glue::planned_tracks_to_py(tracks, plan), glue::rows_array(f.X));
      },
      "tracks"_a, "X"_a, "ok"_a, "err"_a, "ot"_a, "oi"_a, "thr"_a);

  m.def(
      "plane_rays",
      [](nb::handle tracks, nb::handle feats, nb::handle cams, double zg, nb::handle sample) {
        Observed o(tracks, feats);
        const velmora::scene::Cameras sc = start_cams(cams);
        std::optional<std::vector<i64>> samp;
        if (!sample.is_none()) samp = i64s(sample);
        fk::RayHits h = glue::nogil(
            [&] { return fk::plane_rays(o.tracks, o.feats, sc, zg, samp ? &*samp : nullptr); });
        return nb::make_tuple(glue::rows_array(h.xy), glue::i64_array(std::move(h.ot)));
      },
      "tracks"_a, "feats"_a, "cams"_a, "zg"_a, "sample"_a = nb::none());

  m.def(
      "estimate_plane_height",
      [](nb::handle tracks, nb::handle feats, nb::handle cams, nb::handle rng,
         nb::handle progress) {
        Observed o(tracks, feats);
        const velmora::scene::Cameras sc = start_cams(cams);
        const fk::Choice choice = glue::choice_fn(rng);
        const velmora::Progress pr = glue::progress_fn(progress);
        return glue::nogil(
            [&] { return fk::drawn_plane_height(o.tracks, o.feats, sc, choice, pr).zg; });
      },
      "tracks"_a, "feats"_a, "cams"_a, "rng"_a, "progress"_a = nb::none());

  m.def(
      "plane_init",
      [](nb::handle tracks, nb::handle feats, nb::handle cams, double zg) {
        Observed o(tracks, feats);
        const velmora::scene::Cameras sc = start_cams(cams);
        return glue::points_and_mask(
            glue::nogil([&] { return fk::plane_init(o.tracks, o.feats, sc, zg); }));
      },
      "tracks"_a, "feats"_a, "cams"_a, "zg"_a);

  m.def(
      "ray_angles",
      [](nb::handle tracks, nb::handle X, nb::handle C) {
        auto tr = glue::tracks_from_py(tracks);
        F64Rows x = rows3(X), c = rows3(C);
        return glue::f64_array(fk::ray_angles(tr, x.map<3>(), c.map<3>()));
      },
      "tracks"_a, "X"_a, "C"_a);

  m.def(
      "depth_uncert",
      [](nb::handle tracks, nb::handle X, nb::handle C, nb::handle f) {
        auto tr = glue::tracks_from_py(tracks);
        F64Rows x = rows3(X), c = rows3(C);
        return glue::f64_array(fk::depth_uncert(tr, x.map<3>(), c.map<3>(), glue::doubles(f)));
      },
      "tracks"_a, "X"_a, "C"_a, "f"_a);

  m.def(
      "two_view_keep",
      [](nb::handle tr2, nb::handle X2, nb::handle tracks_ba, nb::handle pts_ba, nb::handle C,
         nb::handle f, nb::handle rng) {
        auto t2 = glue::tracks_from_py(tr2);
        auto tb = glue::tracks_from_py(tracks_ba);
        F64Rows x2 = rows3(X2), pb = rows3(pts_ba), c = rows3(C);
        std::vector<double> fv = glue::doubles(f);
        const fk::Choice choice = glue::choice_fn(rng);
        return glue::mask_array(glue::nogil([&] {
          return fk::judge_two_view(t2, x2.map<3>(), tb, pb.map<3>(), c.map<3>(), fv, choice);
        }));
      },
      "tr2"_a, "X2"_a, "tracks_ba"_a, "pts_ba"_a, "C"_a, "f"_a, "rng"_a);

  m.def(
      "lm_schur",
      [](nb::handle fun, nb::handle x0, nb::handle S, i64 nb_, i64 npts, int max_iter, double ftol,
         double xtol, double lam0, nb::handle nfev_box) {
        std::vector<double> x = glue::doubles(x0);
        fk::JacobianPattern pat = glue::jacobian_pattern(S);
        const fk::LmOptions opt{max_iter, ftol, xtol, lam0};
        glue::PyResidual pr(fun, (i64)x.size(), pat.rows);
        Eigen::Map<const Eigen::VectorXd> xm(x.data(), (Eigen::Index)x.size());
        fk::LmResult r = glue::nogil([&] { return fk::lm_schur(pr, xm, pat, nb_, npts, opt); });
        return nb::make_tuple(glue::flat_array(r.x), nb::int_(r.nfev));
      },
      "fun"_a, "x0"_a, "S"_a, "nb"_a, "npts"_a, "max_iter"_a = lm.max_iter, "ftol"_a = lm.ftol,
      "xtol"_a = lm.xtol, "lam0"_a = lm.lam0, "nfev_box"_a = nb::none());
}

}  // namespace velmora::fennik_py
