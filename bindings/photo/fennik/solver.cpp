// fennik's geometric core as Python functions: triangulation, point and observation
// filters, the ground-plane start, the two-view test and the exact Schur solver.
// bind_solver(m) runs after the module constants are defined (SANE_FAR is read then, as
// the load-time default of `far`).
#include <Python.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binding.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/features.hpp"
#include "glue/convert/scene.hpp"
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

inline nb::object numpy() { return nb::module_::import_("numpy"); }

using glue::FastSeq;
using glue::mat3;
using glue::vec3;
using glue::F64Rows;

F64Rows f64(nb::handle a, i64 cols) { return glue::f64_rows(a, cols); }
Eigen::Map<const fk::Points3> points3(const F64Rows& a) { return a.map<3>(); }
std::vector<double> vec_f64(nb::handle a) { return glue::doubles(a); }
std::vector<i64> vec_i64(nb::handle a) { return glue::int64s(a); }
nb::object bool_array(fk::Mask&& v) { return glue::mask_array(std::move(v)); }
nb::object points_array(const Eigen::Ref<const fk::Points3>& X) { return glue::rows_array(X); }
nb::object f64_array(std::vector<double>&& v) { return glue::f64_array(std::move(v)); }
nb::object i64_array(std::vector<i64>&& v) { return glue::i64_array(std::move(v)); }

// Keypoint views into the caller's arrays, which `keep` holds.
struct Feats {
  std::vector<nb::object> keep;
  fk::Keypoints views;
};
Feats to_feats(nb::handle feats) {
  Feats out;
  out.views = glue::keypoint_views(feats, out.keep);
  return out;
}

inline std::vector<Eigen::Matrix3d> cam_K(nb::handle cams) {
  std::vector<Eigen::Matrix3d> K;
  for (nb::handle c : cams) K.push_back(mat3(c.attr("K")));
  return K;
}

// The starting cameras of the records: K, R0 and C0 only.
inline velmora::scene::Cameras start_cams(nb::handle cams) {
  return glue::initial_poses_from_py(cams, false, true);
}

inline fk::PoseList to_poses(nb::handle pose) {
  fk::PoseList p;
  for (nb::handle e : pose) {
    p.R.push_back(mat3(e[0]));
    p.C.push_back(vec3(e[1]));
  }
  return p;
}

// The caller's generator as the engine's draws.
fk::Choice choice_of(nb::handle rng) {
  return
      [r = std::make_shared<glue::PyRandom>(rng)](i64 n, i64 size) { return r->choice(n, size); };
}

// A Python residual callable: called with a fresh float64 array, its result read as a
// one-dimensional float64 array of the pattern's row count.
class PyResidual : public fk::LmProblem {
 public:
  PyResidual(nb::handle fn, i64 n, i64 m) : fn_(nb::borrow(fn)), n_(n), m_(m) {}
  void residuals(const double* x, double* f) override {
    nb::gil_scoped_acquire gil;
    nb::object np = numpy();
    nb::object xa = glue::vec_to_numpy<double>(std::vector<double>(x, x + n_), {(size_t)n_});
    nb::object r = fn_(xa);
    nb::object a = np.attr("ascontiguousarray")(
        np.attr("atleast_1d")(np.attr("asarray")(r, "dtype"_a = np.attr("float64"))));
    if (nb::cast<int>(a.attr("ndim")) != 1)
      throw velmora::RuntimeError("`fun` return value has more than 1 dimension.");
    auto arr = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(a);
    if ((i64)arr.shape(0) != m_)
      throw velmora::ValueError("fun returned " + std::to_string(arr.shape(0)) +
                                " residuals, the sparsity structure has " + std::to_string(m_) +
                                " rows");
    std::memcpy(f, arr.data(), sizeof(double) * (size_t)m_);
  }

 private:
  nb::object fn_;
  i64 n_, m_;
};

// The pattern of a SciPy sparse matrix (stored non-zero entries).
inline fk::JacobianPattern to_pattern(nb::handle S) {
  nb::object sp = S.attr("tocsr")("copy"_a = true);
  sp.attr("eliminate_zeros")();
  fk::JacobianPattern p;
  nb::object shape = sp.attr("shape");
  p.rows = nb::cast<i64>(shape[0]);
  p.cols = nb::cast<i64>(shape[1]);
  p.indptr = vec_i64(sp.attr("indptr"));
  p.indices = vec_i64(sp.attr("indices"));
  return p;
}

}  // namespace

void bind_solver(nb::module_& m) {
  using namespace nb::literals;
  // The load-time value of SANE_FAR is the default of `far` (later assignments to the
  // constant do not move it).
  const double far_default = read_settings().SANE_FAR;

  m.def(
      "sane_points",
      [](nb::handle X, nb::handle C, nb::handle valid, double far) {
        F64Rows x = f64(X, 3), c = f64(C, 3);
        fk::Mask v;
        const bool has_valid = !valid.is_none();
        if (has_valid) {
          v = glue::truths(valid);
          if ((i64)v.size() != x.rows)
            throw velmora::ValueError("valid has " + std::to_string(v.size()) + " entries for " +
                                      std::to_string(x.rows) + " points");
        }
        fk::Mask ok = fk::sane_points(points3(x), points3(c), has_valid ? v.data() : nullptr, far);
        return bool_array(std::move(ok));
      },
      "X"_a, "C"_a, "valid"_a = nb::none(), "far"_a = far_default);

  m.def(
      "triangulate_tracks",
      [far_default](nb::handle tracks, nb::handle feats, nb::handle cams, nb::handle pose,
                    double sf) {
        auto tr = glue::tracks_from_py(tracks);
        Feats fs = to_feats(feats);
        auto K = cam_K(cams);
        fk::PoseList P = to_poses(pose);
        fk::Triangulated t = glue::nogil(
            [&] { return fk::triangulate_tracks(tr, fs.views, K, P, sf, far_default); });
        return nb::make_tuple(points_array(t.X), bool_array(std::move(t.ok)));
      },
      "tracks"_a, "feats"_a, "cams"_a, "pose"_a, "sf"_a = 0.0);

  m.def(
      "obs_errors",
      [](nb::handle tracks, nb::handle X, nb::handle feats, nb::handle cams, nb::handle pose,
         double sf) {
        auto tr = glue::tracks_from_py(tracks);
        F64Rows x = f64(X, 3);
        Feats fs = to_feats(feats);
        auto K = cam_K(cams);
        fk::PoseList P = to_poses(pose);
        fk::ObsErrors e =
            glue::nogil([&] { return fk::obs_errors(tr, points3(x), fs.views, K, P, sf); });
        return nb::make_tuple(f64_array(std::move(e.err)), i64_array(std::move(e.oi)),
                              i64_array(std::move(e.ot)));
      },
      "tracks"_a, "X"_a, "feats"_a, "cams"_a, "pose"_a, "sf"_a = 0.0);

  m.def(
      "filter_tracks",
      [](nb::handle tracks, nb::handle X, nb::handle ok, nb::handle err, nb::handle ot,
         nb::handle oi, double thr) {
        auto tr = glue::tracks_from_py(tracks);
        F64Rows x = f64(X, 3);
        fk::Mask okm = glue::truths(ok);
        std::vector<double> e = vec_f64(err);
        std::vector<i64> t = vec_i64(ot), i = vec_i64(oi);
        if (t.size() != e.size() || i.size() != e.size())
          throw velmora::IndexError("err, ot and oi differ in length");
        fk::FilterPlan plan = fk::filter_plan(tr, okm.data(), okm.size(), e.data(), t.data(),
                                              i.data(), e.size(), thr);
        fk::Filtered f = fk::apply_plan(tr, points3(x), plan);
        // The new tracks hold the caller's own observation objects.
        FastSeq ts(tracks.ptr(), "tracks must be a sequence of tracks");
        nb::list out;
        for (size_t r = 0; r < plan.track.size(); ++r) {
          FastSeq obs(ts[(Py_ssize_t)plan.track[r]], "a track must be a sequence");
          nb::list nt;
          for (std::int32_t o : plan.keep[r]) nt.append(nb::handle(obs[o]));
          out.append(nt);
        }
        return nb::make_tuple(out, points_array(f.X));
      },
      "tracks"_a, "X"_a, "ok"_a, "err"_a, "ot"_a, "oi"_a, "thr"_a);

  m.def(
      "plane_rays",
      [](nb::handle tracks, nb::handle feats, nb::handle cams, double zg, nb::handle sample) {
        auto tr = glue::tracks_from_py(tracks);
        Feats fs = to_feats(feats);
        const velmora::scene::Cameras sc = start_cams(cams);
        std::vector<i64> samp;
        if (!sample.is_none()) samp = vec_i64(sample);
        fk::RayHits h = glue::nogil([&] {
          return fk::plane_rays(tr, fs.views, sc, zg, sample.is_none() ? nullptr : &samp);
        });
        std::vector<double> xy(h.xy.data(), h.xy.data() + h.xy.size());
        const size_t n = (size_t)h.xy.rows();
        return nb::make_tuple(glue::vec_to_numpy<double>(std::move(xy), {n, 2}),
                              i64_array(std::move(h.ot)));
      },
      "tracks"_a, "feats"_a, "cams"_a, "zg"_a, "sample"_a = nb::none());

  m.def(
      "estimate_plane_height",
      [](nb::handle tracks, nb::handle feats, nb::handle cams, nb::handle rng,
         nb::handle progress) {
        auto tr = glue::tracks_from_py(tracks);
        Feats fs = to_feats(feats);
        const velmora::scene::Cameras sc = start_cams(cams);
        std::vector<i64> samp = fk::draw_sample(choice_of(rng), (i64)tr.size(), 3000);
        velmora::Progress pr = glue::progress_fn(progress);
        fk::PlaneHeight ph =
            glue::nogil([&] { return fk::estimate_plane_height(tr, fs.views, sc, samp, pr); });
        return ph.zg;
      },
      "tracks"_a, "feats"_a, "cams"_a, "rng"_a, "progress"_a = nb::none());

  m.def(
      "plane_init",
      [](nb::handle tracks, nb::handle feats, nb::handle cams, double zg) {
        auto tr = glue::tracks_from_py(tracks);
        Feats fs = to_feats(feats);
        const velmora::scene::Cameras sc = start_cams(cams);
        fk::Triangulated t = glue::nogil([&] { return fk::plane_init(tr, fs.views, sc, zg); });
        return nb::make_tuple(points_array(t.X), bool_array(std::move(t.ok)));
      },
      "tracks"_a, "feats"_a, "cams"_a, "zg"_a);

  m.def(
      "ray_angles",
      [](nb::handle tracks, nb::handle X, nb::handle C) {
        auto tr = glue::tracks_from_py(tracks);
        F64Rows x = f64(X, 3), c = f64(C, 3);
        return f64_array(fk::ray_angles(tr, points3(x), points3(c)));
      },
      "tracks"_a, "X"_a, "C"_a);

  m.def(
      "depth_uncert",
      [](nb::handle tracks, nb::handle X, nb::handle C, nb::handle f) {
        auto tr = glue::tracks_from_py(tracks);
        F64Rows x = f64(X, 3), c = f64(C, 3);
        std::vector<double> fv = vec_f64(f);
        return f64_array(fk::depth_uncert(tr, points3(x), points3(c), fv));
      },
      "tracks"_a, "X"_a, "C"_a, "f"_a);

  m.def(
      "two_view_keep",
      [](nb::handle tr2, nb::handle X2, nb::handle tracks_ba, nb::handle pts_ba, nb::handle C,
         nb::handle f, nb::handle rng) {
        auto t2 = glue::tracks_from_py(tr2);
        auto tb = glue::tracks_from_py(tracks_ba);
        F64Rows x2 = f64(X2, 3), pb = f64(pts_ba, 3), c = f64(C, 3);
        std::vector<double> fv = vec_f64(f);
        const fk::Choice choice = choice_of(rng);
        fk::Mask keep = glue::nogil([&] {
          return fk::judge_two_view(t2, points3(x2), tb, points3(pb), points3(c), fv, choice);
        });
        return bool_array(std::move(keep));
      },
      "tr2"_a, "X2"_a, "tracks_ba"_a, "pts_ba"_a, "C"_a, "f"_a, "rng"_a);

  m.def(
      "lm_schur",
      [](nb::handle fun, nb::handle x0, nb::handle S, i64 nb_, i64 npts, int max_iter, double ftol,
         double xtol, double lam0, nb::handle nfev_box) {
        std::vector<double> x = vec_f64(x0);
        fk::JacobianPattern pat = to_pattern(S);
        fk::LmOptions opt;
        opt.max_iter = max_iter;
        opt.ftol = ftol;
        opt.xtol = xtol;
        opt.lam0 = lam0;
        PyResidual pr(fun, (i64)x.size(), pat.rows);
        Eigen::Map<const Eigen::VectorXd> xm(x.data(), (Eigen::Index)x.size());
        fk::LmResult r = glue::nogil([&] { return fk::lm_schur(pr, xm, pat, nb_, npts, opt); });
        std::vector<double> xv(r.x.data(), r.x.data() + r.x.size());
        return nb::make_tuple(f64_array(std::move(xv)), nb::int_(r.nfev));
      },
      "fun"_a, "x0"_a, "S"_a, "nb"_a, "npts"_a, "max_iter"_a = 25, "ftol"_a = 1e-10,
      "xtol"_a = 1e-10, "lam0"_a = 0.0001, "nfev_box"_a = nb::none());
}

}  // namespace velmora::fennik_py
