// The dense height sweep: grey set, view boxes, aggregation, filling, the coarse pass
// and the sweep driver, with the host's photograph-metadata and engine modules wrapped.
#include <nanobind/stl/string.h>

#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "glue/convert/numpy.hpp"
#include "glue/host.hpp"
#include "photo/lumarch/common.hpp"
#include "photo/lumarch/dense/fill.hpp"
#include "photo/lumarch/dense/gray.hpp"
#include "photo/lumarch/dense/sgm.hpp"
#include "photo/lumarch/dense/sweep.hpp"
#include "photo/lumarch/dense/views.hpp"
#include "platform/gpu/dense_gpu.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

lm::FootprintSwitches footprint_switches() {
  // A switch the module lacks keeps its default.
  nb::object fp = nb::module_::import_("velmora.core.footprint");
  auto get = [&](const char* name, nb::handle dflt) { return nb::getattr(fp, name, dflt); };
  lm::FootprintSwitches s;
  s.true_footprint = PyObject_IsTrue(get("TRUE_FOOTPRINT", nb::bool_(true)).ptr()) == 1;
  s.far_range = py_float(get("FAR_RANGE", nb::float_(4.0)));
  s.edge_samples = py_int(get("EDGE_SAMPLES", nb::int_(8)));
  return s;
}

namespace {

// A call into a host's engine object: its Python error reaches the sweep as a
// RuntimeError with the error's text. Needs the interpreter lock.
template <class F>
decltype(auto) engine_call(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const nb::python_error& x) {
    throw RuntimeError(py_str(x.value()));
  }
}

std::vector<std::array<double, 2>> sizes_of(nb::handle fennik) { return record_sizes(fennik); }

std::vector<double> point_heights(nb::handle fennik) {
  nb::object X = nb::getattr(fennik, "X");
  std::vector<double> z;
  if (X.is_none()) return z;
  return lm::point_heights(points3(X));
}

// A 3-D array as a C-contiguous float32 or float64 array.
nb::object volume(nb::handle vol, bool& f64) {
  nb::object a = glue::asarray(vol);
  if (glue::ndim(a) != 3) throw ValueError("the cost volume must be 3-D (levels, rows, columns)");
  f64 = glue::dtype_name(a) == "float64";
  return contiguous(a, f64 ? "float64" : "float32");
}

template <class T>
nb::object run_volume(nb::object a,
                      const std::function<std::vector<T>(const T*, size_t, size_t, size_t)>& f) {
  nb::tuple sh = nb::borrow<nb::tuple>(nb::getattr(a, "shape"));
  const size_t nl = nb::cast<size_t>(sh[0]), h = nb::cast<size_t>(sh[1]),
               w = nb::cast<size_t>(sh[2]);
  auto v = nb::cast<nb::ndarray<const T, nb::c_contig>>(a);
  const T* p = v.data();
  std::vector<T> out = glue::nogil([&] { return f(p, nl, h, w); });
  return glue::vec_to_numpy(std::move(out), {nl, h, w});
}

nb::object sgm_call(
    nb::handle vol,
    const std::function<std::vector<float>(const float*, size_t, size_t, size_t)>& f32,
    const std::function<std::vector<double>(const double*, size_t, size_t, size_t)>& f64) {
  bool is64 = false;
  nb::object a = volume(vol, is64);
  return is64 ? run_volume<double>(a, f64) : run_volume<float>(a, f32);
}

class GrayHostPy : public lm::GrayHost {
 public:
  explicit GrayHostPy(nb::handle fennik) : fennik_(fennik) {
    for (nb::handle p : nb::getattr(fennik, "paths")) paths_.push_back(nb::borrow(p));
    metas_.resize(paths_.size());
  }
  bool has_dewarp(size_t i) override {
    nb::gil_scoped_acquire gil;
    nb::object m = glue::py_call(module_attr("g.read_meta"), paths_[i]);
    metas_[i] = m;
    if (m.is_none()) return false;
    nb::object d = nb::getattr(m, "dewarp", nb::none());
    if (d.is_none()) return false;
    const int t = PyObject_IsTrue(d.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
  }
  std::pair<cv::Mat, cv::Mat> dewarp_maps(size_t i, int ww, int hh) override {
    nb::gil_scoped_acquire gil;
    nb::object maps = glue::py_call(module_attr("g.undist_maps"), metas_[i], ww, hh);
    nb::object m1 = glue::ascontiguous(maps[0]), m2 = glue::ascontiguous(maps[1]);
    return {glue::mat_view(m1).clone(), glue::mat_view(m2).clone()};
  }
  cv::Mat radial(size_t i, const cv::Mat& img) override {
    nb::gil_scoped_acquire gil;
    nb::object r =
        glue::py_call(module_attr("radial_undistort"), glue::mat_to_numpy(img.clone()), fennik_, i);
    nb::object c = glue::ascontiguous(r);
    return glue::mat_view(c).clone();
  }
  double full_width(size_t i) override {
    nb::gil_scoped_acquire gil;
    return py_float(image_sizes(fennik_)[i][0]);
  }

 private:
  nb::handle fennik_;
  std::vector<nb::object> paths_;
  std::vector<nb::object> metas_;
};

nb::tuple prepare_gray_py(nb::handle fennik, double target) {
  const std::vector<std::string> paths = record_paths(fennik);
  const std::vector<double> C = doubles(nb::getattr(fennik, "C")),
                            f = doubles(nb::getattr(fennik, "f"));
  GrayHostPy host(fennik);
  // The ground height through the module's function, so that a host's replacement is used.
  auto ground = [&] {
    nb::gil_scoped_acquire gil;
    return py_float(glue::py_call(module_attr("ground_z"), fennik));
  };
  lm::GraySet gs = glue::nogil([&] { return lm::prepare_gray(paths, C, f, ground, target, host); });
  nb::dict d;
  for (size_t i = 0; i < gs.gray.size(); ++i) {
    if (!gs.gray[i])
      d[nb::int_(i)] = nb::none();
    else
      d[nb::int_(i)] =
          nb::make_tuple(glue::mat_to_numpy(gs.gray[i]->g), nb::float_(gs.gray[i]->sc));
  }
  return nb::make_tuple(d, glue::vec_to_numpy(std::move(gs.means), {paths.size()}));
}

// ------------------------------------------------------------------ outside engines

class EnginePy : public lm::TileEngine {
 public:
  EnginePy(nb::handle e, size_t nl) : e_(e), nl_(nl) {}
  bool paged() override {
    nb::gil_scoped_acquire gil;
    return engine_call([&] {
      const int t = PyObject_IsTrue(nb::getattr(e_.get(), "paged", nb::bool_(false)).ptr());
      if (t < 0) throw nb::python_error();
      return t == 1;
    });
  }
  long long nslots() override {
    nb::gil_scoped_acquire gil;
    return engine_call([&] { return py_int(e_.get().attr("nslots")); });
  }
  std::optional<std::vector<float>> tile_volume(const std::vector<int>& views, double x, double y,
                                                double res, const std::vector<double>& pz, int h,
                                                int w, double p1, double p2, long long win,
                                                bool sgm, bool var, bool eight) override {
    return glue::hosted([&] {
      return engine_call([&]() -> std::optional<std::vector<float>> {
        nb::list vs;
        for (int v : views) vs.append(v);
        nb::object pza = glue::vec_to_numpy(std::vector<double>(pz), {(size_t)h, (size_t)w});
        nb::object r = e_.get().attr("tile_volume")(vs, nb::float_(x), nb::float_(y), nb::float_(res),
                                                    pza, h, w, nb::float_(p1), nb::float_(p2), win,
                                                    "sgm"_a = sgm, "var"_a = var, "eight"_a = eight);
        if (r.is_none()) return std::nullopt;
        nb::object a = contiguous(r, "float32");
        const size_t n = nb::cast<size_t>(a.attr("size"));
        if (n != nl_ * (size_t)h * (size_t)w) throw RuntimeError("cost volume of the wrong shape");
        auto v = nb::cast<nb::ndarray<const float, nb::c_contig>>(a);
        return std::vector<float>(v.data(), v.data() + n);
      });
    });
  }

 private:
  glue::PyRef e_;
  size_t nl_;
};

// An engine of velmora.core.gpu's own type: called directly, without the interpreter.
class NativeEngine : public lm::TileEngine {
 public:
  NativeEngine(nb::handle obj, gpu::DenseGPU* e) : obj_(obj), e_(e) {}
  bool paged() override { return e_->paged(); }
  long long nslots() override { return e_->nslots(); }
  std::optional<std::vector<float>> tile_volume(const std::vector<int>& views, double x, double y,
                                                double res, const std::vector<double>& pz, int h,
                                                int w, double p1, double p2, long long win,
                                                bool sgm, bool var, bool eight) override {
    if (pz.size() != (size_t)h * (size_t)w) throw ValueError("pz must hold h x w base heights");
    return e_->tile_volume(views, x, y, res, pz.data(), h, w, p1, p2, win, sgm, var, eight);
  }

 private:
  glue::PyRef obj_;  // owns e_
  gpu::DenseGPU* e_;
};

// The engine object as a native engine when its type is exactly velmora.core.gpu's
// DenseGPU (a subclass may override its methods, so it is called through Python).
std::unique_ptr<lm::TileEngine> native_engine(nb::handle e) {
  nb::handle t = nb::type<gpu::DenseGPU>();
  if (!t.is_valid() || (PyObject*)Py_TYPE(e.ptr()) != t.ptr()) return nullptr;
  gpu::DenseGPU* p = nullptr;
  if (!nb::try_cast<gpu::DenseGPU*>(e, p) || !p) return nullptr;
  return std::make_unique<NativeEngine>(e, p);
}

class DevicePy : public lm::GpuDevice {
 public:
  DevicePy(nb::handle gpu, nb::handle dev, nb::handle fennik, nb::handle gray, nb::handle levels,
           size_t nl)
      : gpu_(gpu), dev_(dev), fennik_(fennik), gray_(gray), levels_(levels), nl_(nl) {}
  std::string name() override {
    nb::gil_scoped_acquire gil;
    return py_str(dev_.get().attr("name"));
  }
  std::unique_ptr<lm::TileEngine> open() override {
    nb::gil_scoped_acquire gil;
    return engine_call([&]() -> std::unique_ptr<lm::TileEngine> {
      // The engine class (or a host's subclass) is made through the GPU module: building
      // it is not a step of the run, only its tile calls through a subclass are.
      nb::object e = gpu_.get().attr("DenseGPU")(dev_.get(), fennik_.get(), gray_.get(),
                                                 levels_.get());
      if (auto native = native_engine(e)) return native;
      return std::make_unique<EnginePy>(e, nl_);
    });
  }

 private:
  glue::PyRef gpu_, dev_, fennik_, gray_, levels_;
  size_t nl_;
};

class GpuPy : public lm::GpuProvider {
 public:
  GpuPy(nb::handle gpu, nb::handle fennik, nb::handle gray, const std::vector<double>& levels)
      : gpu_(gpu), fennik_(fennik), gray_(gray), nl_(levels.size()) {
    levels_ = glue::vec_to_numpy(std::vector<double>(levels), {levels.size()});
  }
  std::vector<std::unique_ptr<lm::GpuDevice>> available() override {
    nb::gil_scoped_acquire gil;
    std::vector<std::unique_ptr<lm::GpuDevice>> out;
    engine_call([&] {
      for (nb::handle d : gpu_.get().attr("available")())
        out.push_back(
            std::make_unique<DevicePy>(gpu_.get(), d, fennik_.get(), gray_.get(), levels_, nl_));
    });
    return out;
  }
  ~GpuPy() override {
    nb::gil_scoped_acquire gil;
    levels_.reset();
  }

 private:
  glue::PyRef gpu_, fennik_, gray_;
  nb::object levels_;
  size_t nl_;
};

// ------------------------------------------------------------------ the sweep's host

class DenseHostPy : public lm::DenseHost {
 public:
  DenseHostPy(nb::handle fennik, nb::handle gray) : fennik_(fennik), gray_(nb::borrow(gray)) {
    n_ = nb::len(nb::getattr(fennik, "C"));
  }
  ~DenseHostPy() override {
    nb::gil_scoped_acquire gil;
    arrays_.clear();
    gray_.reset();
    gpu_.reset();
  }
  const std::vector<const lm::GrayEntry*>& gray(double target) override {
    if (ready_) return ptrs_;
    nb::gil_scoped_acquire gil;
    if (gray_.is_none())
      gray_ = nb::borrow(glue::py_call(module_attr("prepare_gray"), fennik_, nb::float_(target))[0]);
    entries_.resize(n_);
    ptrs_.assign(n_, nullptr);
    for (size_t i = 0; i < n_; ++i) {
      nb::object e = gray_[nb::int_(i)];
      if (e.is_none()) continue;
      nb::object g = contiguous(e[0], "float32");
      if (glue::ndim(g) != 2) throw ValueError("a grey image must be 2-D");
      entries_[i].g = glue::mat_view(g);
      entries_[i].sc = py_float(e[1]);
      arrays_.push_back(g);
      ptrs_[i] = &entries_[i];
    }
    ready_ = true;
    return ptrs_;
  }
  bool has_gray() override { return ready_; }
  std::vector<std::array<double, 2>> image_sizes() override {
    nb::gil_scoped_acquire gil;
    return sizes_of(fennik_);
  }
  lm::FootprintSwitches footprint() override {
    nb::gil_scoped_acquire gil;
    return footprint_switches();
  }
  lm::GpuProvider* gpu(const std::vector<double>& levels) override {
    nb::gil_scoped_acquire gil;
    gpu_.reset();
    try {
      nb::object m = nb::module_::import_("velmora.core.gpu");
      gpu_ = std::make_unique<GpuPy>(m, fennik_, gray_, levels);
    } catch (const nb::python_error&) {
      return nullptr;
    }
    return gpu_.get();
  }
  void record_c2f(double out_frac, bool used) override {
    nb::gil_scoped_acquire gil;
    nb::dict d;
    d["out_frac"] = nb::float_(out_frac);
    d["used"] = nb::bool_(used);
    module_attr("INFO")["dsm_c2f"] = d;
  }
  nb::object gray_object() const { return gray_; }

 private:
  nb::handle fennik_;
  nb::object gray_;
  size_t n_ = 0;
  bool ready_ = false;
  std::deque<lm::GrayEntry> entries_;
  std::vector<const lm::GrayEntry*> ptrs_;
  std::vector<nb::object> arrays_;
  std::unique_ptr<GpuPy> gpu_;
};

lm::DenseInput dense_input(nb::handle fennik) {
  lm::DenseInput in;
  in.cams = glue::cameras_from_record(fennik);
  const lm::Points P = points3(nb::getattr(fennik, "X"));
  in.X.assign(P.data(), P.data() + P.size());
  return in;
}

Progress progress_or_print(nb::handle progress) { return glue::progress_fn(progress); }

}  // namespace

void bind_dense(nb::module_& m) {
  m.def(
      "sgm_aggregate",
      [](nb::handle vol, double p1, double p2, bool eight) {
        return sgm_call(
            vol,
            [&](const float* p, size_t nl, size_t h, size_t w) {
              return lm::sgm_aggregate<float>(p, nl, h, w, p1, p2, eight);
            },
            [&](const double* p, size_t nl, size_t h, size_t w) {
              return lm::sgm_aggregate<double>(p, nl, h, w, p1, p2, eight);
            });
      },
      "vol"_a, "p1"_a, "p2"_a, "eight"_a = false,
      "Tong hop chi phi 4 huong (hoac 8 huong neu eight); tra ve chi phi trung binh (cung thang do "
      "voi chi phi goc).");
  m.def(
      "_sgm_path",
      [](nb::handle vol, double p1, double p2, int axis, bool rev) {
        auto f32 = [&](const float* p, size_t nl, size_t h, size_t w) {
          std::vector<float> o(nl * h * w);
          lm::sgm_path<float>(p, nl, h, w, (float)p1, (float)p2, axis, rev, o.data());
          return o;
        };
        auto f64 = [&](const double* p, size_t nl, size_t h, size_t w) {
          std::vector<double> o(nl * h * w);
          lm::sgm_path<double>(p, nl, h, w, p1, p2, axis, rev, o.data());
          return o;
        };
        return sgm_call(vol, f32, f64);
      },
      "vol"_a, "p1"_a, "p2"_a, "axis"_a, "rev"_a,
      "Mot huong cua SGM tren khoi chi phi (nl, h, w); axis=2: quet theo cot, axis=1: theo hang.");
  m.def(
      "_sgm_diag",
      [](nb::handle vol, double p1, double p2, long long dx, bool rev) {
        auto f32 = [&](const float* p, size_t nl, size_t h, size_t w) {
          std::vector<float> o(nl * h * w);
          lm::sgm_diag<float>(p, nl, h, w, (float)p1, (float)p2, dx, rev, o.data());
          return o;
        };
        auto f64 = [&](const double* p, size_t nl, size_t h, size_t w) {
          std::vector<double> o(nl * h * w);
          lm::sgm_diag<double>(p, nl, h, w, p1, p2, dx, rev, o.data());
          return o;
        };
        return sgm_call(vol, f32, f64);
      },
      "vol"_a, "p1"_a, "p2"_a, "dx"_a, "rev"_a,
      "Mot huong cheo cua SGM: moi buoc di 1 hang (xuoi hoac nguoc) va 1 cot (dx = +1 / -1).");

  m.def(
      "fill_unconfident",
      [](nb::handle Z, nb::handle conf, double res, nb::handle mode) {
        const lm::Settings s = settings();
        const std::string md = mode.is_none() ? std::string() : py_str(mode);
        nb::object za = glue::asarray(Z);
        nb::object zc = contiguous(za, glue::dtype_name(za) == "float64" ? "float64" : "float32");
        nb::object cc = contiguous(glue::astype(glue::asarray(conf), "bool"), "uint8");
        if (glue::ndim(zc) != 2 || !glue::same_shape(zc, cc))
          throw ValueError("Z and conf must be 2-D grids of one shape");
        cv::Mat zm = glue::mat_view(zc), cm = glue::mat_view(cc);
        cv::Mat out = glue::nogil([&] { return lm::fill_unconfident(zm, cm, res, md, s); });
        return glue::mat_to_numpy(out);
      },
      "Z"_a, "conf"_a, "res"_a, "mode"_a.none() = nb::none(),
      "Thay o kem tin cay (mat nhua it ket cau, xe chay, nuoc...) bang noi suy tu cac o tin cay "
      "xung quanh; "
      "o xa moi o tin cay giu nguyen (DSM thua).\n"
      "    Gauss rong 6 m (mac dinh) pha loang o tin cay nhung sai; IDW / trung vi bam sat o ke "
      "ben hon nhung "
      "kem ben khi co o tin cay sai (xem DSM_FILL).");

  m.def(
      "oblique_info",
      [](nb::handle fennik) -> nb::tuple {
        const lm::FootprintSwitches fp = footprint_switches();
        const scene::Cameras cams = glue::cameras_from_record(fennik);
        const std::vector<double> z = point_heights(fennik);
        lm::ObliqueInfo info = lm::oblique_info(
            cams, [&] { return sizes_of(fennik); }, z, fp);
        std::vector<uint8_t> flags(info.oblique.begin(), info.oblique.end());
        nb::object arr = glue::astype(glue::vec_to_numpy(std::move(flags), {cams.size()}), "bool");
        return nb::make_tuple(arr,
                              info.max_gsd ? nb::object(nb::float_(*info.max_gsd)) : nb::none());
      },
      "fennik"_a);

  m.def(
      "_view_boxes",
      [](nb::handle fennik, nb::handle radius, double zlo, double zhi) {
        const lm::FootprintSwitches fp = footprint_switches();
        const scene::Cameras cams = glue::cameras_from_record(fennik);
        const std::vector<double> r = doubles(radius);
        std::vector<double> z;
        if (fp.true_footprint) z = point_heights(fennik);
        auto boxes = lm::view_boxes(
            cams, r, [&] { return sizes_of(fennik); }, z, zlo, zhi, fp);
        std::vector<double> flat;
        for (const auto& b : boxes) flat.insert(flat.end(), b.begin(), b.end());
        return glue::vec_to_numpy(std::move(flat), {boxes.size(), 4});
      },
      "fennik"_a, "radius"_a, "zlo"_a, "zhi"_a);

  m.def(
      "prepare_gray",
      [](nb::handle fennik, double target) { return prepare_gray_py(fennik, target); }, "fennik"_a,
      "target"_a);
  m.def(
      "image_means",
      [](nb::handle fennik) {
        const std::vector<std::string> paths = record_paths(fennik);
        std::vector<double> m = glue::nogil([&] { return lm::image_means(paths); });
        const size_t n = m.size();
        return glue::vec_to_numpy(std::move(m), {n});
      },
      "fennik"_a);

  m.def(
      "dense_dsm",
      [](nb::handle fennik, nb::handle dsm0, nb::handle progress, nb::handle gray, bool coarse) {
        DsmParts p = dsm_parts(dsm0);
        lm::Settings s = settings();
        const lm::DenseInput in = dense_input(fennik);
        DenseHostPy host(fennik, gray);
        const Progress say = progress_or_print(progress);
        lm::DenseResult r =
            glue::nogil([&] { return lm::dense_dsm(in, p.dsm, host, s, say, coarse); });
        nb::object conf = glue::astype(glue::mat_to_numpy(r.conf), "bool");
        return nb::make_tuple(
            nb::make_tuple(nb::float_(r.dsm.x0), nb::float_(r.dsm.y1), glue::mat_to_numpy(r.dsm.Z),
                           p.res, glue::mat_to_numpy(r.dsm.support)),
            conf);
      },
      "fennik"_a, "dsm0"_a, "progress"_a.none() = nb::none(), "gray"_a.none() = nb::none(),
      "_coarse"_a = false);

  m.def(
      "_coarse_prior",
      [](nb::handle fennik, nb::handle dsm0, nb::handle progress, nb::handle gray) {
        DsmParts p = dsm_parts(dsm0, true);
        lm::Settings s = settings();
        const lm::DenseInput in = dense_input(fennik);
        DenseHostPy host(fennik, gray);
        const Progress say = progress_or_print(progress);
        lm::Dsm r = glue::nogil([&] { return lm::coarse_prior(in, p.dsm, host, s, say); });
        return nb::make_tuple(p.x0, p.y1, glue::mat_to_numpy(r.Z), p.res, p.support);
      },
      "fennik"_a, "dsm0"_a, "progress"_a.none(), "gray"_a.none());
}

}  // namespace velmora::lumarch_py
