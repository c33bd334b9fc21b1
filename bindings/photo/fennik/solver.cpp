// fennik's geometric core as Python functions: triangulation, point and observation
// filters, the ground-plane start, the two-view test and the exact Schur solver.
// bind_solver(m) runs after the module constants are defined (SANE_FAR is read then, as
// the load-time default of `far`).
#include "binding.hpp"
#include "photo/fennik/filters.hpp"
#include "photo/fennik/lm_schur.hpp"
#include "photo/fennik/plane.hpp"
#include "photo/fennik/triangulation.hpp"
#include "photo/fennik/two_view.hpp"

namespace velmora::fennik_py {
using glue::converted;
using Rows3 = glue::Rows<3>;
using i64 = std::int64_t;

// The bindings share one shape: arguments are turned into engine values, the fk function runs, and
// its result is packed as NumPy arrays, a tuple or a number. Where glue::nogil is used, the
// packing stays outside it, because creating Python objects needs the interpreter lock.
void bind_solver(nb::module_& m) {
  // The load-time value of SANE_FAR is the default of `far` (later assignments to the
  // constant do not move it).
  const double far_default = read_settings().SANE_FAR;
  // The keyword defaults of lm_schur below are taken from this object, so the Python signature
  // follows the engine's defaults and no number is repeated here.
  const fk::LmOptions lm;  // the defaults of lm_schur's options

  m.def("sane_points", converted([](Rows3 x, Rows3 c, std::optional<fk::Mask> v, double far) {
          return glue::mask_array(fk::sane_points(x.map<3>(), c.map<3>(), v, far));
        }),
        "X"_a, "C"_a, "valid"_a = nb::none(), "far"_a = far_default);

  // Unlike sane_points this has no `far` argument. The limit is captured by value, since the
  // closure lives on after bind_solver returns.
  m.def("triangulate_tracks",
        converted([far_default](Tracks t, glue::KeypointsArg kp, glue::CameraKs K, fk::PoseList P,
                                double sf) {
          return glue::points_and_mask(glue::nogil(
              [&] { return fk::triangulate_tracks(t, kp.views, K, P, sf, far_default); }));
        }),
        "tracks"_a, "feats"_a, "cams"_a, "pose"_a, "sf"_a = 0.0);

  m.def("obs_errors",
        converted([](Tracks t, Rows3 x, glue::KeypointsArg kp, glue::CameraKs K, fk::PoseList P,
                     double sf) {
          fk::ObsErrors e =
              glue::nogil([&] { return fk::obs_errors(t, x.map<3>(), kp.views, K, P, sf); });
          // The order here is err, oi, ot, while filter_tracks takes err, ot, oi. Passing the
          // tuple on by position would swap the two index arrays.
          return nb::make_tuple(glue::f64_array(std::move(e.err)), glue::i64_array(std::move(e.oi)),
                                glue::i64_array(std::move(e.ot)));
        }),
        "tracks"_a, "X"_a, "feats"_a, "cams"_a, "pose"_a, "sf"_a = 0.0);

  m.def("filter_tracks",
        converted([](glue::With<Tracks> t, Rows3 x, fk::Mask ok, std::vector<double> err,
                     nb::handle ot, nb::handle oi, double thr) {
          // The braces take the indices as oi then ot, the reverse of the argument order above.
          fk::ObsErrors obs{std::move(err), glue::int64s(oi), glue::int64s(ot)};
          // One plan drives both the engine's filtering of the points and the rebuilding of the
          // Python tracks, which keeps the returned rows and tracks in step.
          fk::FilterPlan plan = fk::filter_plan(t.value, ok, obs, thr);
          fk::Filtered f = fk::apply_plan(t.value, x.map<3>(), plan);
          // The new tracks hold the caller's own observation objects.
          return nb::make_tuple(glue::planned_tracks_to_py(t.object, plan), glue::rows_array(f.X));
        }),
        "tracks"_a, "X"_a, "ok"_a, "err"_a, "ot"_a, "oi"_a, "thr"_a);

  m.def("plane_rays",
        converted([](Tracks t, glue::KeypointsArg kp, glue::StartCameras sc, double zg,
                     std::optional<std::vector<i64>> samp) {
          // A sample of None becomes a null pointer; otherwise the pointer refers to the parameter
          // itself, which outlives the call.
          fk::RayHits h = glue::nogil(
              [&] { return fk::plane_rays(t, kp.views, sc, zg, samp ? &*samp : nullptr); });
          return nb::make_tuple(glue::rows_array(h.xy), glue::i64_array(std::move(h.ot)));
        }),
        "tracks"_a, "feats"_a, "cams"_a, "zg"_a, "sample"_a = nb::none());

  // The result is the height alone, in the form that plane_rays and plane_init take as `zg`. The
  // choice and progress objects are handed into the unlocked call, so Python code reached through
  // them must run under the interpreter lock again.
  m.def(
      "estimate_plane_height",
      converted([](Tracks t, glue::KeypointsArg kp, glue::StartCameras sc, fk::Choice choice,
                   velmora::Progress pr) {
        return glue::nogil([&] { return fk::drawn_plane_height(t, kp.views, sc, choice, pr).zg; });
      }),
      "tracks"_a, "feats"_a, "cams"_a, "rng"_a, "progress"_a = nb::none());

  m.def("plane_init",
        converted([](Tracks t, glue::KeypointsArg kp, glue::StartCameras sc, double zg) {
          return glue::points_and_mask(
              glue::nogil([&] { return fk::plane_init(t, kp.views, sc, zg); }));
        }),
        "tracks"_a, "feats"_a, "cams"_a, "zg"_a);

  m.def("ray_angles", converted([](Tracks t, Rows3 x, Rows3 c) {
          return glue::f64_array(fk::ray_angles(t, x.map<3>(), c.map<3>()));
        }),
        "tracks"_a, "X"_a, "C"_a);

  m.def("depth_uncert", converted([](Tracks t, Rows3 x, Rows3 c, std::vector<double> f) {
          return glue::f64_array(fk::depth_uncert(t, x.map<3>(), c.map<3>(), f));
        }),
        "tracks"_a, "X"_a, "C"_a, "f"_a);

  // The arguments arrive as plain handles and are converted one statement at a time: both track
  // lists, the three coordinate arrays, f, then rng. With several bad arguments, the first in that
  // order is the one that raises.
  m.def(
      "two_view_keep",
      [](nb::handle tr2, nb::handle X2, nb::handle tracks_ba, nb::handle pts_ba, nb::handle C,
         nb::handle f, nb::handle rng) {
        auto t2 = glue::tracks_from_py(tr2);
        auto tb = glue::tracks_from_py(tracks_ba);
        // These stay named locals because the maps passed to judge_two_view look into their
        // storage.
        glue::F64Rows x2 = glue::f64_rows(X2, 3), pb = glue::f64_rows(pts_ba, 3),
                      c = glue::f64_rows(C, 3);
        std::vector<double> fv = glue::doubles(f);
        const fk::Choice choice = glue::choice_fn(rng);
        return glue::mask_array(glue::nogil([&] {
          return fk::judge_two_view(t2, x2.map<3>(), tb, pb.map<3>(), c.map<3>(), fv, choice);
        }));
      },
      "tr2"_a, "X2"_a, "tracks_ba"_a, "pts_ba"_a, "C"_a, "f"_a, "rng"_a);

  m.def("lm_schur",
        converted([](nb::handle fun, std::vector<double> x, fk::JacobianPattern pat, i64 nb_,
                     i64 npts, int max_iter, double ftol, double xtol, double lam0, nb::handle) {
          // The values are positional, so their order must match the fields of LmOptions.
          const fk::LmOptions opt{max_iter, ftol, xtol, lam0};
          // The residual wrapper is sized from x0 and from the row count of the pattern, so `fun`
          // has to agree with the pattern `S` it is solved with.
          glue::PyResidual pr(fun, (i64)x.size(), pat.rows);
          // The map views x without copying it; x is a parameter and stays alive for the whole
          // solve.
          Eigen::Map<const Eigen::VectorXd> xm(x.data(), (Eigen::Index)x.size());
          fk::LmResult r = glue::nogil([&] { return fk::lm_schur(pr, xm, pat, nb_, npts, opt); });
          return nb::make_tuple(glue::flat_array(r.x), nb::int_(r.nfev));
        }),
        "fun"_a, "x0"_a, "S"_a, "nb"_a, "npts"_a, "max_iter"_a = lm.max_iter, "ftol"_a = lm.ftol,
        "xtol"_a = lm.xtol, "lam0"_a = lm.lam0, "nfev_box"_a = nb::none());
}

}  // namespace velmora::fennik_py
