// The host's side of the dense sweep: the grey images through the module's metadata,
// lens and radial functions, and the sweep's host over the record, a grey set handed in
// and the OpenCL tile engines: the engine's own over the machine's devices while
// velmora.core.gpu's device list and engine class are the ones it was loaded with, those
// of the module as the host holds it otherwise.
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>

#include "glue/convert/mat.hpp"
#include "glue/convert/numpy.hpp"
#include "core/gpu_settings.hpp"
#include "glue/host.hpp"
#include "glue/outside.hpp"
#include "photo/lumarch/dense/gray.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/lumarch/dense_host.hpp"
#include "photo/lumarch/ortho_services.hpp"
#include "platform/gpu/dense_gpu.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

namespace {

// A call into a host's engine object: its Python error reaches the sweep as a
// RuntimeError with the error's text. Needs the interpreter lock.
template <class F>
decltype(auto) engine_call(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const nb::python_error& x) {
    throw RuntimeError(str_text(x.value()));
  }
}

// The photograph-metadata, lens and radial steps of the grey images through the
// module's functions as they stand, so that a host's replacements are used.
class GrayHostPy : public lm::GrayHost {
 public:
  explicit GrayHostPy(nb::handle fennik) : fennik_(fennik) {
    for (nb::handle p : nb::getattr(fennik, "paths")) paths_.push_back(nb::borrow(p));
    metas_.resize(paths_.size());
  }
  bool has_dewarp(size_t i) override {
    nb::gil_scoped_acquire gil;
    metas_[i] = glue::py_call(module_attr("g.read_meta"), paths_[i]);
    if (metas_[i].is_none()) return false;
    nb::object d = nb::getattr(metas_[i], "dewarp", nb::none());
    return !d.is_none() && glue::py_truth(d);
  }
  std::pair<cv::Mat, cv::Mat> dewarp_maps(size_t i, int ww, int hh) override {
    nb::gil_scoped_acquire gil;
    nb::object maps = glue::py_call(module_attr("g.undist_maps"), metas_[i], ww, hh);
    return {glue::owned_mat(maps[0], nullptr), glue::owned_mat(maps[1], nullptr)};
  }
  cv::Mat radial(size_t i, const cv::Mat& img) override {
    nb::gil_scoped_acquire gil;
    nb::object r =
        glue::py_call(module_attr("radial_undistort"), glue::mat_to_numpy(img.clone()), fennik_, i);
    return glue::owned_mat(r, nullptr);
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

}  // namespace

glue::Originals* g_gray_steps = nullptr;
glue::Originals* g_prepare_step = nullptr;

namespace {

// The parts of velmora.core.gpu the sweep reaches by name that the host replaced.
struct GpuHosted {
  bool list = false;    // available
  bool engine = false;  // DenseGPU
};
glue::Outside<GpuHosted>* g_gpu_steps = nullptr;

}  // namespace

void keep_gray_steps(nb::handle m) {
  g_gray_steps = new glue::Originals(m, {"g.read_meta", "g.undist_maps", "radial_undistort", "ground_z"});
  g_prepare_step = new glue::Originals(m, {"prepare_gray"});
  g_gpu_steps = new glue::Outside<GpuHosted>(
      "velmora.core.gpu", {{"available", [](GpuHosted& h, nb::handle) { h.list = true; }},
                           {"DenseGPU", [](GpuHosted& h, nb::handle) { h.engine = true; }}});
}

namespace {

// What the engine's grey images read of the record: cameras, paths, points, radial terms
// and the sizes it holds already.
lm::OrthoRecord gray_record(nb::handle fennik, std::vector<std::string> paths) {
  lm::OrthoRecord rec;
  rec.cams = glue::cameras_from_record(fennik);
  rec.paths = std::move(paths);
  nb::object X = nb::getattr(fennik, "X");
  if (nb::len(X) > 0) rec.X = points3(X);
  nb::object k = nb::getattr(fennik, "k", nb::none());
  if (!k.is_none()) rec.k = std::array<double, 2>{py_float(k[0]), py_float(k[1])};
  nb::object wh = nb::getattr(fennik, "_wh", nb::none());
  if (!wh.is_none() && nb::len(wh) == rec.paths.size()) rec.wh = record_sizes(fennik);
  return rec;
}

lm::GraySet hosted_gray(nb::handle fennik, const std::vector<std::string>& paths, double target) {
  const std::vector<double> C = doubles(nb::getattr(fennik, "C")),
                            f = doubles(nb::getattr(fennik, "f"));
  GrayHostPy host(fennik);
  auto ground = [&] {
    nb::gil_scoped_acquire gil;
    return py_float(glue::py_call(module_attr("ground_z"), fennik));
  };
  return glue::nogil([&] { return lm::prepare_gray(paths, C, f, ground, target, host); });
}

}  // namespace

nb::tuple prepare_gray_py(nb::handle fennik, double target) {
  std::vector<std::string> paths = record_paths(fennik);
  lm::GraySet gs;
  if (g_gray_steps && g_gray_steps->kept(module())) {
    // Nothing the photographs are decoded with is replaced: the engine's own.
    const lm::OrthoRecord rec = gray_record(fennik, paths);
    const brasken::Settings meta = brasken_py::feature_settings();
    gs = glue::nogil([&] { return lm::record_gray(rec, meta, target); });
  } else {
    gs = hosted_gray(fennik, paths, target);
  }
  nb::dict d;
  for (size_t i = 0; i < gs.gray.size(); ++i)
    d[nb::int_(i)] = gs.gray[i] ? nb::object(nb::make_tuple(glue::mat_to_numpy(gs.gray[i]->g),
                                                             nb::float_(gs.gray[i]->sc)))
                                : nb::none();
  return nb::make_tuple(d, glue::vec_to_numpy(std::move(gs.means), {paths.size()}));
}

namespace {

// The grey set {camera: None or (image, scale)} of `n` cameras, each image held as it is
// handed (float32, C-contiguous).
std::vector<std::optional<lm::GrayEntry>> gray_entries(nb::handle gray, size_t n) {
  std::vector<std::optional<lm::GrayEntry>> out(n);
  for (size_t i = 0; i < n; ++i) {
    nb::object e = gray[nb::int_(i)];
    if (e.is_none()) continue;
    nb::object g = contiguous(e[0], "float32");
    if (glue::ndim(g) != 2) throw ValueError("a grey image must be 2-D");
    out[i] = lm::GrayEntry{glue::held_view(g), py_float(e[1])};
  }
  return out;
}

// ------------------------------------------------------------------ outside engines

class EnginePy : public lm::TileEngine {
 public:
  EnginePy(nb::handle e, size_t nl) : e_(e), nl_(nl) {}
  bool paged() override {
    nb::gil_scoped_acquire gil;
    return engine_call([&] { return glue::py_truth(nb::getattr(e_.get(), "paged", nb::bool_(false))); });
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

// The engine object: of exactly velmora.core.gpu's DenseGPU type it is called directly,
// without the interpreter (a subclass may override its methods, so it goes through Python).
std::unique_ptr<lm::TileEngine> tile_engine(nb::handle e, size_t nl) {
  nb::handle t = nb::type<gpu::DenseGPU>();
  gpu::DenseGPU* p = nullptr;
  if (t.is_valid() && (PyObject*)Py_TYPE(e.ptr()) == t.ptr() && nb::try_cast(e, p) && p)
    return lm::gpu_tiles(std::shared_ptr<gpu::DenseGPU>(p, [ref = glue::PyRef(e)](auto*) {}));
  return std::make_unique<EnginePy>(e, nl);
}

class DevicePy : public lm::GpuDevice {
 public:
  DevicePy(nb::handle gpu, nb::handle dev, nb::handle fennik, nb::handle gray, nb::handle levels,
           size_t nl)
      : gpu_(gpu), dev_(dev), fennik_(fennik), gray_(gray), levels_(levels), nl_(nl) {}
  std::string name() override {
    nb::gil_scoped_acquire gil;
    return str_text(dev_.get().attr("name"));
  }
  std::unique_ptr<lm::TileEngine> open() override {
    nb::gil_scoped_acquire gil;
    // The engine class (or a host's subclass) is made through the GPU module: building
    // it is not a step of the run, only its tile calls through a subclass are.
    return engine_call([&] {
      return tile_engine(gpu_.get().attr("DenseGPU")(dev_.get(), fennik_.get(), gray_.get(),
                                                     levels_.get()),
                         nl_);
    });
  }

 private:
  glue::PyRef gpu_, dev_, fennik_, gray_, levels_;
  size_t nl_;
};

// velmora.core.gpu's devices over the grey set the host handed in (or prepared), for a
// host that replaced its device list or its engine class: the list is the host's
// (called as a service) or the machine's, each engine made by the module's class.
class GpuPy : public lm::GpuProvider {
 public:
  GpuPy(nb::handle gpu, nb::handle fennik, nb::handle gray, const std::vector<double>& levels,
        bool hosted_list)
      : gpu_(gpu), fennik_(fennik), gray_(gray), nl_(levels.size()), hosted_list_(hosted_list) {
    levels_ = glue::PyRef(glue::vec_to_numpy(std::vector<double>(levels), {levels.size()}));
  }
  std::vector<std::unique_ptr<lm::GpuDevice>> available() override {
    std::vector<gpu::Device> own;
    if (!hosted_list_) own = gpu::available();
    nb::gil_scoped_acquire gil;
    std::vector<std::unique_ptr<lm::GpuDevice>> out;
    auto add = [&](nb::handle d) {
      out.push_back(std::make_unique<DevicePy>(gpu_.get(), d, fennik_.get(), gray_.get(),
                                               levels_.get(), nl_));
    };
    engine_call([&] {
      if (!hosted_list_) {
        for (gpu::Device& d : own) add(nb::cast(std::move(d)));
        return;
      }
      for (nb::handle d : glue::py_call(gpu_.get().attr("available"))) add(d);
    });
    return out;
  }

 private:
  glue::PyRef gpu_, fennik_, gray_, levels_;
  size_t nl_;
  bool hosted_list_;
};

// The engine settings as velmora.core.gpu holds them now (checked when an engine is
// made); none when one cannot be read, and the module's own class then reports it.
std::optional<gpu::Settings> gpu_settings(nb::handle m) {
  try {
    return gpu_py::settings_table().read_from(m, false);
  } catch (const nb::python_error&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// ------------------------------------------------------------------ the sweep's host

DenseHostPy::DenseHostPy(nb::handle fennik, nb::handle gray)
    : gray_(std::make_shared<glue::PyRef>(gray)),
      info_(module(), "INFO"),
      host_(nb::len(nb::getattr(fennik, "C")), parts(fennik)) {}

lm::DenseParts DenseHostPy::parts(nb::handle fennik) {
  lm::DenseParts p;
  const size_t n = nb::len(nb::getattr(fennik, "C"));
  p.gray = [fennik, n, held = gray_](double target) {
    nb::gil_scoped_acquire gil;
    if (held->get().is_none()) {
      // The module's own prepare_gray is run here; a host's is called.
      nb::object two = g_prepare_step && g_prepare_step->kept(module())
                           ? nb::object(prepare_gray_py(fennik, target))
                           : glue::py_call(module_attr("prepare_gray"), fennik, nb::float_(target));
      *held = glue::PyRef(two[0]);
    }
    return gray_entries(held->get(), n);
  };
  p.image_sizes = [fennik] {
    nb::gil_scoped_acquire gil;
    return record_sizes(fennik);
  };
  p.footprint = [] {
    nb::gil_scoped_acquire gil;
    return footprint_switches();
  };
  p.gpu = [fennik, held = gray_](const std::vector<double>& levels,
                                 const std::vector<const lm::GrayEntry*>& gray)
      -> std::unique_ptr<lm::GpuProvider> {
    nb::gil_scoped_acquire gil;
    try {
      GpuHosted hosted;
      g_gpu_steps->apply(hosted);
      nb::object m = nb::module_::import_("velmora.core.gpu");
      if (!hosted.list && !hosted.engine) {
        if (std::optional<gpu::Settings> s = gpu_settings(m))
          return lm::machine_gpus(glue::cameras_from_record(fennik), gray, levels, *s);
      }
      return std::make_unique<GpuPy>(m, fennik, held->get(), levels, hosted.list);
    } catch (const nb::python_error&) {
      return nullptr;
    }
  };
  p.facts = &info_;
  return p;
}

}  // namespace velmora::lumarch_py
