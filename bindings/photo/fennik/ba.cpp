// Bundle adjustment, control and resection for velmora.photo.fennik: converts the host's
// records, dictionaries and arrays into engine types and back. bind_ba(m) runs after the
// module's settings are defined (FOCAL_SIGMA, LSMR_TOL,
// RESCUE_PASSES, SANE_FAR are read at call time, REG_MIN_OBS once for the default of
// resect_weak's min_obs).
#include <nanobind/stl/optional.h>

#include <string>
#include <vector>

#include "binding.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/features.hpp"
#include "glue/convert/records.hpp"
#include "glue/convert/scene.hpp"
#include "glue/glue.hpp"
#include "photo/fennik/bundle.hpp"
#include "photo/fennik/control.hpp"
#include "photo/fennik/resection.hpp"

namespace velmora::fennik_py {
namespace {

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace fk = velmora::fennik;
using namespace nanobind::literals;

using F64 = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using I64 = nb::ndarray<const long long, nb::c_contig, nb::device::cpu>;

inline nb::object numpy() { return nb::module_::import_("numpy"); }

// A C-contiguous float64 (or int64) copy or view of any array-like.
inline F64 as_f64(nb::handle a) { return nb::cast<F64>(glue::contiguous(a, "float64")); }
inline I64 as_i64(nb::handle a) { return nb::cast<I64>(glue::contiguous(a, "int64")); }

using glue::cameras_from_py;
using glue::keypoints_from_py;
using glue::mat3;
using glue::tracks_from_py;
using glue::vec3;

inline fk::Points3 points_from_py(nb::handle a) {
  F64 v = as_f64(a);
  if (v.size() % 3) throw velmora::ValueError("points must be rows of three coordinates");
  return Eigen::Map<const fk::Points3>(v.data(), (Eigen::Index)(v.size() / 3), 3);
}

inline std::vector<fk::Pose> poses_from_py(nb::handle seq) {
  std::vector<fk::Pose> out;
  for (nb::handle p : seq) out.push_back({mat3(p[0], "R"), vec3(p[1], "C")});
  return out;
}

template <class T>
nb::object to_numpy(const T* data, std::initializer_list<size_t> shape) {
  size_t n = 1;
  for (size_t s : shape) n *= s;
  return glue::vec_to_numpy(std::vector<T>(data, data + n), shape);
}

inline double dict_float(nb::handle d, const char* key, double dflt) {
  nb::object v = d.attr("get")(key, nb::none());
  return v.is_none() ? dflt : nb::cast<double>(numpy().attr("float64")(v));
}

// ControlConstraints dictionary -> struct. An empty X gives no rows (ignored later).
inline fk::ControlConstraints control_from_py(nb::handle d) {
  fk::ControlConstraints c;
  nb::object X = d["X"];
  fk::Points3 P = points_from_py(X);
  c.X = P;
  for (nb::handle o : d["obs"]) {
    nb::object i = o[0], u = o[1], v = o[2], g = o[3];
    c.obs.push_back({(int)nb::cast<long long>(nb::int_(i)), nb::cast<double>(nb::float_(u)),
                     nb::cast<double>(nb::float_(v)), (int)nb::cast<long long>(nb::int_(g))});
  }
  c.sxy = dict_float(d, "sxy", 0.05);
  c.sz = dict_float(d, "sz", 0.08);
  c.smark = dict_float(d, "smark", 1.5);
  c.sdz = dict_float(d, "sdz", 10.0);
  return c;
}

inline fk::HeightControl height_from_py(nb::handle d) {
  fk::HeightControl h;
  I64 idx = as_i64(d["idx"]);
  h.idx.assign(idx.data(), idx.data() + idx.size());
  F64 z = as_f64(d["z"]);
  h.z.assign(z.data(), z.data() + z.size());
  h.sig = dict_float(d, "sig", 0.15);
  h.sdz = dict_float(d, "sdz", 10.0);
  return h;
}

}  // namespace

// VELMORA_BA_SUB, read once at import: a bad or short list raises the interpreter's
// ValueError, so the import fails the way every other bad numeral makes it fail.
std::vector<long long> env_ba_sub() {
  try {
    return fk::parse_ba_sub(glue::env_text("VELMORA_BA_SUB"));
  } catch (const velmora::ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    throw nb::python_error();
  }
}

namespace {

// The wrapped bundle_adjust function object, which carries last_drimble / last_hctl.
inline nb::handle& ba_function() {
  static nb::handle h;
  return h;
}

inline nb::dict hctl_dict(const fk::HeightControlSummary& s) {
  nb::dict h;
  h["dz"] = s.dz;
  h["n"] = s.n;
  h["median"] = s.median;
  h["nmad"] = s.nmad;
  h["rmse"] = s.rmse;
  return h;
}

inline nb::dict drimble_dict(const fk::ControlFitSummary& d) {
  nb::dict g;
  g["X"] = to_numpy(d.X.data(), {(size_t)d.X.rows(), 3});
  g["err_mark"] = to_numpy(d.err_mark.data(), {(size_t)d.err_mark.size()});
  nb::list obs;
  for (const auto& o : d.obs) obs.append(nb::make_tuple(o.first, o.second));
  g["obs"] = obs;
  g["shift"] = to_numpy(d.shift.data(), {(size_t)d.shift.size()});
  g["dz"] = d.dz;
  return g;
}

}  // namespace

// Only the summaries the solve made are left; an absent one keeps the previous value.
void publish_summaries(const std::optional<fk::ControlFitSummary>& drimble,
                       const std::optional<fk::HeightControlSummary>& hctl) {
  nb::handle fn = ba_function();
  if (!fn) return;
  if (hctl) fn.attr("last_hctl") = hctl_dict(*hctl);
  if (drimble) fn.attr("last_drimble") = drimble_dict(*drimble);
}

// Defines bundle_adjust (with its last_drimble / last_hctl attributes), pnp_one and
// resect_weak on `m`.
void bind_ba(nb::module_& m) {
  m.def(
      "bundle_adjust",
      [](nb::object cams, nb::object feats, nb::object tracks, nb::object X0, int max_nfev,
         double loss_scale, nb::object progress, nb::object params0, double sf0, std::string loss,
         bool est_k, nb::object k0, nb::object sig_f, bool exact, nb::object drimble,
         nb::object cancel, nb::object hctl) {
        const fk::BaSettings s(read_settings());
        std::vector<velmora::scene::Camera> c = cameras_from_py(cams);
        std::vector<fk::ImageFeatures> f = keypoints_from_py(feats);
        std::vector<fk::Track> t = tracks_from_py(tracks);
        fk::Points3 X = points_from_py(X0);
        fk::BundleOptions opt;
        opt.max_nfev = max_nfev;
        opt.loss_scale = loss_scale;
        opt.progress = glue::progress_fn(progress);
        if (!params0.is_none()) {
          F64 p = as_f64(params0);
          opt.params0 = Eigen::Map<const Eigen::VectorXd>(p.data(), (Eigen::Index)p.size());
        }
        opt.sf0 = sf0;
        opt.loss = loss;
        opt.est_k = est_k;
        if (est_k) {
          F64 k = as_f64(k0);
          opt.k0.assign(k.data(), k.data() + k.size());
        }
        if (!sig_f.is_none()) opt.sig_f = nb::cast<double>(numpy().attr("float64")(sig_f));
        opt.exact = exact;
        fk::ControlConstraints cc;
        if (!drimble.is_none()) {
          cc = control_from_py(drimble);
          opt.drimble = &cc;
        }
        fk::HeightControl hc;
        if (!hctl.is_none()) {
          hc = height_from_py(hctl);
          opt.hctl = &hc;
        }
        if (!cancel.is_none()) opt.cancel = glue::cancel_fn(cancel);
        fk::BundleResult r = glue::nogil([&] { return fk::bundle_adjust(s, c, f, t, X, opt); });

        publish_summaries(r.drimble, r.hctl);
        const size_t nc = (size_t)r.cam.rows(), np = (size_t)r.pts.rows(), no = r.obs_c.size();
        std::vector<long long> oc(r.obs_c.begin(), r.obs_c.end()),
            op(r.obs_p.begin(), r.obs_p.end());
        return nb::make_tuple(to_numpy(r.cam.data(), {nc, 6}), r.sf,
                              to_numpy(r.pts.data(), {np, 3}),
                              to_numpy(r.err.data(), {(size_t)r.err.size()}),
                              nb::make_tuple(glue::vec_to_numpy(std::move(oc), {no}),
                                             glue::vec_to_numpy(std::move(op), {no})),
                              nb::make_tuple(r.kk[0], r.kk[1], r.kk[2], r.kk[3]));
      },
      nb::arg("cams"), nb::arg("feats"), nb::arg("tracks"), nb::arg("X0"), nb::arg("max_nfev") = 60,
      nb::arg("loss_scale") = 1.5, nb::arg("progress") = nb::none(),
      nb::arg("params0") = nb::none(), nb::arg("sf0") = 0.0, nb::arg("loss") = "huber",
      nb::arg("est_k") = false, nb::arg("k0") = nb::make_tuple(0.0, 0.0),
      nb::arg("sig_f") = nb::none(), nb::arg("exact") = false, nb::arg("drimble") = nb::none(),
      nb::arg("cancel") = nb::none(), nb::arg("hctl") = nb::none());
  nb::object fn = glue::attr_function(m, "bundle_adjust");
  ba_function() = fn.inc_ref();  // lives as long as the process

  m.def(
      "pnp_one",
      [](nb::object cams, nb::object pose, double sf, nb::object feats, nb::object tracks_all,
         nb::object good, long long w) {
        const fk::ResectSettings s(read_settings());
        std::vector<velmora::scene::Camera> c = cameras_from_py(cams);
        std::vector<fk::Pose> p = poses_from_py(pose);
        std::vector<fk::ImageFeatures> f = keypoints_from_py(feats);
        std::vector<fk::Track> t = tracks_from_py(tracks_all);
        nb::object gb = numpy().attr("asarray")(good, "dtype"_a = "bool");
        std::vector<char> g;
        for (nb::handle v : gb) g.push_back(nb::cast<bool>(nb::bool_(v)) ? 1 : 0);
        fk::PnpResult r = glue::nogil([&] { return fk::pnp_one(s, c, p, sf, f, t, g, (int)w); });
        if (!r.ok) return nb::make_tuple(nb::none(), nb::none(), r.n_in, nb::none(), r.n_c);
        return nb::make_tuple(to_numpy(r.rv.data(), {3, 1}), to_numpy(r.tv.data(), {3, 1}), r.n_in,
                              to_numpy(r.e.data(), {(size_t)r.e.size()}), r.n_c);
      },
      nb::arg("cams"), nb::arg("pose"), nb::arg("sf"), nb::arg("feats"), nb::arg("tracks_all"),
      nb::arg("good"), nb::arg("w"));

  const long long min_obs_default = read_settings().REG_MIN_OBS;
  m.def(
      "resect_weak",
      [](nb::object cams, nb::object cam, double sf, nb::object feats, nb::object tracks_all,
         nb::object nobs, nb::object progress, long long min_obs, nb::object stats) {
        const fk::ResectSettings s(read_settings());
        std::vector<velmora::scene::Camera> c = cameras_from_py(cams);
        F64 cv = as_f64(cam);
        if (cv.size() != 6 * c.size())
          throw velmora::ValueError("cam must hold one row of six values per camera");
        fk::CamParams params =
            Eigen::Map<const fk::CamParams>(cv.data(), (Eigen::Index)c.size(), 6);
        std::vector<fk::ImageFeatures> f = keypoints_from_py(feats);
        std::vector<fk::Track> t = tracks_from_py(tracks_all);
        I64 nv = as_i64(nobs);
        std::vector<long long> n(nv.data(), nv.data() + nv.size());
        velmora::Progress pr = glue::progress_fn(progress);
        // Rows and error vectors reach the caller's objects as each camera is fixed, so
        // whatever was fixed before an error stays written.
        fk::OnFixed on_fixed = [&](int w, const Eigen::VectorXd& e) {
          nb::gil_scoped_acquire gil;
          nb::object row = to_numpy(params.row(w).data(), {6});
          cam[nb::int_(w)] = row;
          if (!stats.is_none()) stats[nb::int_(w)] = to_numpy(e.data(), {(size_t)e.size()});
        };
        std::vector<int> fixed = glue::nogil(
            [&] { return fk::resect_weak(s, c, params, sf, f, t, n, pr, min_obs, on_fixed); });
        nb::list out;
        for (int w : fixed) out.append(w);
        return out;
      },
      nb::arg("cams"), nb::arg("cam"), nb::arg("sf"), nb::arg("feats"), nb::arg("tracks_all"),
      nb::arg("nobs"), nb::arg("progress") = nb::none(), nb::arg("min_obs") = min_obs_default,
      nb::arg("stats") = nb::none());
}

}  // namespace velmora::fennik_py
