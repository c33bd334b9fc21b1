// Engine: one OpenCL device bound to the working views, and its depth_map.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <string>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/sorvil/engine.hpp"
#include "glue/convert/arrays.hpp"
#include "platform/gpu/device.hpp"

namespace velmora::sorvil_py {

using namespace nb::literals;

namespace {

// The OpenCL objects of an engine as the host sees them: names, nothing to call.
struct Handle {
  std::string kind;
};

// The device and the mapping are held as the caller's own Python objects, not copies. depth_map
// looks up its views in that mapping again at each call, so an entry the caller replaces after
// construction takes effect.
struct PyEngine {
  std::unique_ptr<sv::Engine> e;
  nb::object dev, views;
  // Builds a new Handle at each read, so two reads of the same property give two distinct Python
  // objects. The cast needs the Handle class registered, which bind_engine does before it binds
  // Engine.
  nb::object handle(const char* kind) const { return nb::cast(Handle{kind}); }
};

// Copies the mapping into index and object pairs, in the mapping's own order. The pairs own their
// references, so the list does not depend on the mapping staying unchanged while it is walked.
std::vector<std::pair<long long, nb::object>> items(nb::handle views) {
  std::vector<std::pair<long long, nb::object>> out;
  for (nb::handle kv : views.attr("items")()) {
    nb::tuple t = nb::borrow<nb::tuple>(kv);
    out.emplace_back(glue::py_index(t[0]), nb::borrow(t[1]));
  }
  return out;
}

constexpr const char* kEngineDoc =
    "Mot thiet bi OpenCL: giu moi anh tren GPU, tinh ban do do sau cho tung anh tham chieu.";
constexpr const char* kDepthDoc =
    "Tra ve (depth (h,w), normal (h,w,3) he anh tham chieu, cost (h,w)). init: (depth (h,w), "
    "normal (h,w,3)) khoi tao san (tu muc ti le tho hon) hoac None.";

// A float32 C-contiguous copy (or view) of an array-like with the wanted shape.
nb::object float_map(nb::handle a, std::vector<size_t> shape, const char* what) {
  nb::object c = glue::contiguous(a, "float32");
  nb::tuple got = nb::cast<nb::tuple>(c.attr("shape"));
  // The number of dimensions is compared first and ok guards the loop, so got[k] is never read
  // past its end: an array of shape (480, 640) checked against (480, 640, 3) fails before any
  // index is tried.
  bool ok = got.size() == shape.size();
  for (size_t k = 0; ok && k < shape.size(); ++k) ok = glue::py_index(got[k]) == (long long)shape[k];
  if (!ok) {
    std::string want = "(";
    for (size_t k = 0; k < shape.size(); ++k) want += (k ? ", " : "") + std::to_string(shape[k]);
    throw ValueError(std::string("init ") + what + " must have shape " + want + "), not " +
                     nb::cast<std::string>(nb::repr(got)));
  }
  return c;
}

}  // namespace

void bind_engine(nb::module_& m) {
  nb::class_<Handle>(m, "_Handle").def("__repr__", [](const Handle& h) { return "<OpenCL " + h.kind + ">"; });

  nb::class_<PyEngine>(m, "Engine", kEngineDoc)
      .def(
          "__init__",
          [](PyEngine* self, nb::object device, nb::object views, nb::handle stream_obj,
             nb::handle wstep) {
            const bool stream = glue::py_truth(stream_obj);
            // Settings are read once, here. depth_map does not read them again, so a later change
            // needs a new Engine.
            const sv::Settings s = settings().read();
            const gpu::Device& dev = nb::cast<const gpu::Device&>(device);
            // int() is applied first, so 2.7 becomes 2, whereas iters and seed in depth_map go
            // straight to py_index.
            const long long ws = glue::py_index(nb::int_(wstep));
            std::vector<std::pair<int, sv::View>> vs;
            // Must outlive the construction below, because the views in vs may point into arrays
            // that engine_view leaves here.
            std::vector<nb::object> keep;
            for (auto& [k, v] : items(views)) vs.emplace_back((int)k, engine_view(v, k, keep));
            std::unique_ptr<sv::Engine> e = glue::nogil(
                [&] { return std::make_unique<sv::Engine>(dev, std::move(vs), s, stream, ws); });
            // nanobind hands over raw storage, so the object is built in place. This comes last:
            // if a conversion or the engine's constructor throws, self has not been half built.
            new (self) PyEngine{std::move(e), device, views};
          },
          "device"_a, "views"_a, "stream"_a.none() = false, "wstep"_a = 2)
      .def_prop_ro("cl", [](const PyEngine& p) { return p.handle("interface"); })
      .def_prop_ro("dev", [](const PyEngine& p) { return p.dev; })
      .def_prop_ro("ctx", [](const PyEngine& p) { return p.handle("context"); })
      .def_prop_ro("q", [](const PyEngine& p) { return p.handle("command queue"); })
      .def_prop_ro("prg", [](const PyEngine& p) { return p.handle("program"); })
      .def_prop_ro("k_init", [](const PyEngine& p) { return p.handle("kernel sorvil_init"); })
      .def_prop_ro("k_init_from", [](const PyEngine& p) { return p.handle("kernel sorvil_init_from"); })
      .def_prop_ro("k_iter", [](const PyEngine& p) { return p.handle("kernel sorvil_iter"); })
      .def_prop_ro("imgs", [](const PyEngine& p) -> nb::object {
        // A windowed engine answers None here, so callers must be ready for both results.
        if (p.e->windowed()) return nb::none();
        return p.handle("buffer");
      })
      .def_prop_ro("views", [](const PyEngine& p) { return p.views; })
      .def_prop_ro("windowed", [](const PyEngine& p) { return p.e->windowed(); })
      .def_prop_ro("stream", [](const PyEngine& p) { return p.e->stream(); })
      .def_prop_ro("wstep", [](const PyEngine& p) { return p.e->wstep(); })
      .def_prop_ro("off",
                   [](const PyEngine& p) {
                     // A fresh dict at each read; editing it does not change the engine.
                     nb::dict d;
                     for (const auto& [k, o] : p.e->off()) d[nb::int_(k)] = nb::int_(o);
                     return d;
                   })
      .def(
          "depth_map",
          [](PyEngine& p, nb::handle ref, nb::handle srcs, double dmin, double dmax,
             nb::handle iters, nb::handle seed, nb::handle init) {
            const long long r = glue::py_index(ref);
            std::vector<int> ss;
            for (nb::handle x : srcs) ss.push_back((int)glue::py_index(x));
            const long long it = glue::py_index(iters);
            const long long sd = glue::py_index(seed);
            // Checked while still 64 bits wide. The cast to unsigned further down would otherwise
            // turn -1 into 4294967295 without a word.
            if (sd < 0 || sd > 0xFFFFFFFFll)
              throw ValueError("seed must be an unsigned 32-bit integer, got " + std::to_string(sd));
            // The views as they stand now: a missing index is the mapping's own KeyError.
            std::vector<nb::object> keep;
            std::vector<std::pair<int, sv::View>> now;
            auto take = [&](long long k) {
              nb::object v = p.views[nb::int_(k)];
              now.emplace_back((int)k, p.e->windowed() ? engine_view(v, k, keep) : camera_of(v));
            };
            // The reference must go first, because now[0] supplies w and h below. With ref 4 and
            // srcs [3, 5], now holds 4, 3, 5.
            take(r);
            for (int j : ss) take(j);
            sv::DepthInit di;
            // Declared outside the if because di keeps raw pointers into these two arrays, which
            // have to live until the engine call returns. The ndarray wrappers a and b may go
            // earlier.
            nb::object d0, n0;
            const int w = now[0].second.w, h = now[0].second.h;
            if (!init.is_none()) {
              if (nb::len(init) != 2) throw ValueError("init must be a pair (depth, normal)");
              d0 = float_map(init[0], {(size_t)h, (size_t)w}, "depth");
              n0 = float_map(init[1], {(size_t)h, (size_t)w, 3}, "normal");
              auto a = nb::cast<nb::ndarray<const float, nb::c_contig>>(d0);
              auto b = nb::cast<nb::ndarray<const float, nb::c_contig>>(n0);
              di = {a.data(), a.size(), b.data(), b.size()};
            }
            // Every Python argument has been converted by now. The body works on C++ values only,
            // and init.is_none() merely compares a pointer, so no reference count is touched here.
            sv::DepthMap dm = glue::nogil([&] {
              // The cameras (and a windowed engine's greys) are read afresh at each call.
              for (auto& [k, v] : now) p.e->set_view(k, v);
              return p.e->depth_map((int)r, ss, dmin, dmax, it, (unsigned)sd,
                                    init.is_none() ? nullptr : &di);
            });
            // The vectors are moved out, so dm must not be read afterwards. For a 640 by 480
            // reference, depth and cost have 307200 values each and normal has 921600.
            nb::object depth = glue::vec_to_numpy(std::move(dm.depth), {(size_t)h, (size_t)w});
            nb::object normal = glue::vec_to_numpy(std::move(dm.normal), {(size_t)h, (size_t)w, 3});
            nb::object cost = glue::vec_to_numpy(std::move(dm.cost), {(size_t)h, (size_t)w});
            return nb::make_tuple(depth, normal, cost);
          },
          "ref"_a, "srcs"_a, "dmin"_a, "dmax"_a, "iters"_a = 6, "seed"_a = 1,
          "init"_a.none() = nb::none(), kDepthDoc);
}

}  // namespace velmora::sorvil_py
