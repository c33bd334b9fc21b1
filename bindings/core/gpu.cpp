// velmora.core.gpu (stand-in): the OpenCL devices and the dense sweep's tile engine on
// them. The settings are module attributes, read when an engine is made.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "base/errors.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/scene.hpp"
#include "core/gpu_settings.hpp"
#include "glue/glue.hpp"
#include "platform/gpu/dense_gpu.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace gp = velmora::gpu;
using namespace nb::literals;

namespace {

// Exposes the OpenCL devices and the dense sweep's tile engine to Python. Making a DenseGPU reads
// the settings and converts the cameras, grey images and levels while the interpreter lock is
// held, then builds the engine without it. Each tile_volume call on that engine converts its view
// indices and base heights first, computes without the lock, and returns the costs as a (levels,
// h, w) float array. Arrays lent to the engine as bare pointers are held by an owner for as long
// as they are read.
glue::Settings<gp::Settings>& kSettings = velmora::gpu_py::settings_table();

// The grey set: per camera None or (image, scale); a camera the mapping lacks counts
// as None.
std::vector<gp::GrayImage> gray_images(nb::handle gray, size_t n) {
  // One entry per camera, so index i stays camera i; a skipped camera keeps its default entry.
  std::vector<gp::GrayImage> out(n);
  // A mapping is read through its get, which gives None for a missing key. A list or tuple has no
  // get and is indexed instead, so one shorter than n raises.
  nb::object get = nb::getattr(gray, "get", nb::none());
  for (size_t i = 0; i < n; ++i) {
    nb::object e = get.is_none() ? nb::object(gray[nb::int_(i)]) : get(nb::int_(i));
    if (e.is_none()) continue;
    nb::object g = glue::contiguous(e[0], "float32");
    if (nb::cast<size_t>(g.attr("ndim")) != 2)
      throw velmora::ValueError("a grey image must be 2-D");
    auto a = nb::cast<nb::ndarray<const float, nb::ndim<2>, nb::c_contig>>(g);
    gp::GrayImage& gi = out[i];
    gi.data = a.data();
    gi.rows = (int)a.shape(0);
    gi.cols = (int)a.shape(1);
    // The rows are packed, so the stride equals the column count, in floats and not in bytes.
    gi.stride = a.shape(1);
    gi.sc = nb::cast<double>(nb::float_(e[1]));
    // data points into g, which may be a fresh conversion owned by nobody else; without this
    // reference the pointer would dangle once the loop moves on.
    gi.keep = std::make_shared<glue::PyRef>(g);
  }
  return out;
}

}  // namespace

VELMORA_MODULE(gpu, m) {
  glue::init_module(m);
  m.attr("__doc__") =
      "Thiet bi OpenCL va bo may tinh khoi chi phi cua DSM day tren tung o (thay cho module "
      "cua nen tang).";
  kSettings.define(m, kSettings.from_env());

  nb::class_<gp::Device>(m, "Device")
      .def_ro("name", &gp::Device::name)
      .def_ro("global_mem_size", &gp::Device::global_mem_size)
      .def_ro("max_mem_alloc_size", &gp::Device::max_mem_alloc_size)
      .def("__repr__", [](const gp::Device& d) { return "<OpenCL device " + d.name + ">"; });

  m.def("available", [] { return glue::nogil([] { return gp::available(); }); });

  nb::class_<gp::DenseGPU>(m, "DenseGPU")
      .def(
          "__init__",
          [](gp::DenseGPU* self, const gp::Device& dev, nb::handle fennik, nb::handle gray,
             nb::handle levels) {
            // Everything that touches Python objects comes before the lock is released. The camera
            // count is also taken for the grey images before cams is moved into the engine.
            const gp::Settings s = kSettings.read();
            velmora::scene::Cameras cams = glue::cameras_from_record(fennik);
            std::vector<gp::GrayImage> imgs = gray_images(gray, cams.size());
            std::vector<double> lv = glue::doubles(levels);
            glue::nogil([&] {
              // nanobind passes __init__ raw memory, so the engine is constructed in place rather
              // than assigned.
              new (self) gp::DenseGPU(dev, std::move(cams), std::move(imgs), std::move(lv), s);
            });
          },
          "device"_a, "fennik"_a, "gray"_a, "levels"_a)
      .def_prop_ro("paged", &gp::DenseGPU::paged)
      .def_prop_ro("nslots", &gp::DenseGPU::nslots)
      .def_prop_ro("name", &gp::DenseGPU::name)
      .def_prop_ro("last_bytes",
                   [](const gp::DenseGPU& e) {
                     const gp::Traffic t = e.last_traffic();
                     return nb::make_tuple(t.to_device, t.from_device);
                   })
      .def(
          "tile_volume",
          [](gp::DenseGPU& e, nb::handle views, double x0c, double y0c, double res, nb::handle pz,
             int h, int w, double p1, double p2, long long win, bool sgm, bool var, bool eight) {
            std::vector<int> vs;
            for (nb::handle v : views) vs.push_back(nb::cast<int>(nb::int_(v)));
            // pa owns the buffer that p points into and must live until the engine returns.
            nb::object pa = glue::contiguous(pz, "float64");
            auto a = nb::cast<nb::ndarray<const double, nb::c_contig>>(pa);
            // A negative h or w becomes a huge size_t here, so it fails the match as well.
            if (a.ndim() != 2 || a.shape(0) != (size_t)h || a.shape(1) != (size_t)w)
              throw velmora::ValueError("pz must be an (h, w) array of base heights");
            const double* p = a.data();
            std::vector<float> vol = glue::nogil([&] {
              return e.tile_volume(vs, x0c, y0c, res, p, h, w, p1, p2, win, sgm, var, eight);
            });
            // The level count comes from the volume's size: 1,280,000 values on a 100 x 200 tile
            // give 64 levels. The max keeps an empty tile from dividing by zero.
            const size_t nl = vol.size() / std::max<size_t>((size_t)h * (size_t)w, 1);
            return glue::vec_to_numpy(std::move(vol), {nl, (size_t)h, (size_t)w});
          },
          "views"_a, "x0c"_a, "y0c"_a, "res"_a, "pz"_a, "h"_a, "w"_a, "p1"_a, "p2"_a, "win"_a,
          nb::kw_only(), "sgm"_a = true, "var"_a = false, "eight"_a = false);
}
