// Bundle adjustment, control and resection for velmora.photo.fennik: converts the host's
// records, dictionaries and arrays into engine types and back. The module's settings are
// read at call time (REG_MIN_OBS once, for the default of resect_weak's min_obs).
#include <nanobind/stl/vector.h>

#include "binding.hpp"
#include "photo/fennik/bundle.hpp"
#include "photo/fennik/control.hpp"
#include "photo/fennik/resection.hpp"

namespace velmora::fennik_py {
namespace {

using glue::cameras_from_py;
using glue::converted;
using glue::flat_array;
using glue::keypoints_from_py;
using glue::tracks_from_py;

// The wrapped bundle_adjust function object, which carries last_drimble / last_hctl.
nb::handle g_ba_function;

}  // namespace

// Only the summaries the solve made are left; an absent one keeps the previous value.
void publish_summaries(const std::optional<fk::ControlFitSummary>& drimble,
                       const std::optional<fk::HeightControlSummary>& hctl) {
  if (!g_ba_function) return;
  if (hctl) g_ba_function.attr("last_hctl") = glue::height_summary_to_py(*hctl);
  if (drimble) g_ba_function.attr("last_drimble") = glue::control_fit_to_py(*drimble);
}

// Defines bundle_adjust (with its last_drimble / last_hctl attributes), pnp_one and
// resect_weak on `m`.
void bind_ba(nb::module_& m) {
  const fk::BundleOptions ba;  // the defaults of bundle_adjust's options
  auto bundle_adjust = [](fk::BaSettings s, Cameras c, glue::KeypointList f, Tracks t,
                          fk::Points3 X, int max_nfev, double loss_scale, Progress progress,
                          std::optional<std::vector<double>> params0, double sf0, std::string loss,
                          bool est_k, nb::handle k0, nb::handle sig_f, bool exact,
                          nb::handle drimble, nb::handle cancel, nb::handle hctl) {
    fk::BundleOptions opt;
    opt.max_nfev = max_nfev;
    opt.loss_scale = loss_scale;
    opt.sf0 = sf0;
    opt.loss = loss;
    opt.est_k = est_k;
    opt.exact = exact;
    opt.progress = progress;
    if (params0)
      opt.params0 =
          Eigen::Map<const Eigen::VectorXd>(params0->data(), (Eigen::Index)params0->size());
    if (est_k) opt.k0 = glue::doubles(k0);
    if (!sig_f.is_none()) opt.sig_f = glue::np_float64(sig_f);
    fk::ControlConstraints cc;
    fk::HeightControl hc;
    if (!drimble.is_none()) {
      cc = glue::control_constraints_from_py(drimble);
      opt.drimble = &cc;
    }
    if (!hctl.is_none()) {
      hc = glue::height_control_from_py(hctl);
      opt.hctl = &hc;
    }
    if (!cancel.is_none()) opt.cancel = glue::cancel_fn(cancel);
    fk::BundleResult r = glue::nogil([&] { return fk::bundle_adjust(s, c, f.list, t, X, opt); });

    publish_summaries(r.drimble, r.hctl);
    return nb::make_tuple(glue::rows_array(r.cam), r.sf, glue::rows_array(r.pts), flat_array(r.err),
                          nb::make_tuple(glue::i64_array({r.obs_c.begin(), r.obs_c.end()}),
                                         glue::i64_array({r.obs_p.begin(), r.obs_p.end()})),
                          nb::make_tuple(r.kk[0], r.kk[1], r.kk[2], r.kk[3]));
  };
  m.def("bundle_adjust", converted(read_settings, bundle_adjust), "cams"_a, "feats"_a, "tracks"_a,
        "X0"_a, "max_nfev"_a = ba.max_nfev, "loss_scale"_a = ba.loss_scale,
        "progress"_a = nb::none(), "params0"_a = nb::none(), "sf0"_a = ba.sf0, "loss"_a = ba.loss,
        "est_k"_a = ba.est_k, "k0"_a = nb::make_tuple(ba.k0[0], ba.k0[1]), "sig_f"_a = nb::none(),
        "exact"_a = ba.exact, "drimble"_a = nb::none(), "cancel"_a = nb::none(),
        "hctl"_a = nb::none());
  g_ba_function = glue::attr_function(m, "bundle_adjust").release();  // lives with the process

  auto pnp_one = [](fk::ResectSettings s, Cameras c, std::vector<fk::Pose> p, double sf,
                    glue::KeypointList f, Tracks t, std::vector<std::uint8_t> good, long long w) {
    const std::vector<char> g(good.begin(), good.end());
    fk::PnpResult r = glue::nogil([&] { return fk::pnp_one(s, c, p, sf, f.list, t, g, (int)w); });
    if (!r.ok) return nb::make_tuple(nb::none(), nb::none(), r.n_in, nb::none(), r.n_c);
    return nb::make_tuple(flat_array(r.rv, {3, 1}), flat_array(r.tv, {3, 1}), r.n_in,
                          flat_array(r.e), r.n_c);
  };
  m.def("pnp_one", converted(read_settings, pnp_one), "cams"_a, "pose"_a, "sf"_a, "feats"_a,
        "tracks_all"_a, "good"_a, "w"_a);

  const long long min_obs_default = read_settings().REG_MIN_OBS;
  m.def(
      "resect_weak",
      [](nb::object cams, nb::object cam, double sf, nb::object feats, nb::object tracks_all,
         nb::object nobs, nb::object progress, long long min_obs, nb::object stats) {
        const fk::ResectSettings s(read_settings());
        Cameras c = cameras_from_py(cams);
        fk::CamParams params = fk::cam_params(glue::doubles(cam), c.size());
        std::vector<fk::ImageFeatures> f = keypoints_from_py(feats);
        std::vector<fk::Track> t = tracks_from_py(tracks_all);
        const std::vector<std::int64_t> nv = glue::int64s(nobs);
        const std::vector<long long> n(nv.begin(), nv.end());
        velmora::Progress pr = glue::progress_fn(progress);
        // Rows and error vectors reach the caller's objects as each camera is fixed, so
        // whatever was fixed before an error stays written.
        fk::OnFixed on_fixed = [&](int w, const Eigen::VectorXd& e) {
          nb::gil_scoped_acquire gil;
          cam[nb::int_(w)] = flat_array(Eigen::VectorXd(params.row(w).transpose()));
          if (!stats.is_none()) stats[nb::int_(w)] = flat_array(e);
        };
        return nb::cast(glue::nogil(
            [&] { return fk::resect_weak(s, c, params, sf, f, t, n, pr, min_obs, on_fixed); }));
      },
      "cams"_a, "cam"_a, "sf"_a, "feats"_a, "tracks_all"_a, "nobs"_a, "progress"_a = nb::none(),
      "min_obs"_a = min_obs_default, "stats"_a = nb::none());
}

}  // namespace velmora::fennik_py
