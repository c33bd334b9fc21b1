// velmora.photo.seams: seam lines between the photographs of a mosaic.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include "glue/convert/arrays.hpp"
#include "glue/convert/records.hpp"
#include "glue/glue.hpp"
#include "photo/seams/seams.hpp"
#include "photo/seams/settings_table.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace glue = velmora::glue;
namespace sm = velmora::seams;

namespace {

glue::Settings<sm::Settings>& settings() { return velmora::seams_py::settings_table(); }

// Check()ed by the table.
sm::Settings read_settings() { return settings().read(); }

nb::object np() { return nb::module_::import_("numpy"); }

// str(x) of any object.
std::string py_text(nb::handle h) { return nb::cast<std::string>(nb::str(h)); }

// A C-contiguous numpy array of the dtype (a copy only where the layout or type differs).
nb::object as_array(nb::handle v, const char* dtype) { return glue::contiguous(v, dtype); }

// A C-contiguous array of the dtype, its values in row-major order; `obj` owns them.
template <class T>
struct Flat {
  nb::object obj;
  const T* p = nullptr;
  size_t n = 0;
};
template <class T>
Flat<T> flat(nb::handle v, const char* dtype) {
  Flat<T> f;
  f.obj = as_array(v, dtype);
  auto a = nb::cast<nb::ndarray<const T, nb::c_contig>>(f.obj);
  f.p = a.data();
  f.n = a.size();
  return f;
}

std::vector<std::string> texts(nb::handle seq) {
  std::vector<std::string> out;
  for (nb::handle n : seq) out.push_back(py_text(n));
  return out;
}
// A layer's box in the mosaic grid.
sm::Box box_of(nb::handle L) {
  return {nb::cast<long long>(L.attr("r0")), nb::cast<long long>(L.attr("c0")), nb::cast<long long>(L.attr("h")),
          nb::cast<long long>(L.attr("wd"))};
}

// The layers as the engine sees them: views of their arrays, which `keep` holds alive.
std::vector<sm::Layer> read_layers(nb::handle layers, std::vector<nb::object>& keep) {
  std::vector<sm::Layer> out;
  for (nb::handle L : layers) {
    sm::Layer l;
    const sm::Box b = box_of(L);
    l.r0 = (int)b.r0, l.c0 = (int)b.c0, l.h = (int)b.h, l.wd = (int)b.wd;
    nb::object rgb = as_array(L.attr("rgb"), "float32");
    nb::object w = as_array(L.attr("w"), "float32");
    keep.push_back(rgb);
    keep.push_back(w);
    l.rgb = glue::mat_view(rgb);
    l.w = glue::mat_view(w);
    nb::object pen = L.attr("pen");
    if (!pen.is_none()) {
      nb::object p = as_array(pen, "float32");
      keep.push_back(p);
      l.pen = glue::mat_view(p);
    }
    auto fits = [&](const cv::Mat& a, int ch) {
      return a.dims == 2 && a.rows == l.h && a.cols == l.wd && a.channels() == ch;
    };
    if (!fits(l.w, 1) || !fits(l.rgb, 3) || (!l.pen.empty() && !fits(l.pen, 1)))
      throw nb::value_error("a layer's rgb, w and pen must cover its box (h, wd)");
    out.push_back(std::move(l));
  }
  return out;
}

cv::Mat opt_array(nb::handle v, const char* dtype, std::vector<nb::object>& keep) {
  if (!v.is_valid() || v.is_none()) return {};
  nb::object a = as_array(v, dtype);
  keep.push_back(a);
  return glue::mat_view(a);
}

// Extra seam costs keep their float32 precision; anything else is summed as float64.
cv::Mat hcost_array(nb::handle v, std::vector<nb::object>& keep) {
  if (!v.is_valid() || v.is_none()) return {};
  nb::object a = np().attr("asarray")(v);
  bool f32 = py_text(a.attr("dtype")) == "float32";
  return opt_array(a, f32 ? "float32" : "float64", keep);
}

cv::Mat grid_labels(nb::handle lab, std::vector<nb::object>& keep) {
  nb::object a = as_array(lab, "int32");
  if (nb::cast<int>(a.attr("ndim")) != 2) throw nb::value_error("the label grid must be 2-D");
  keep.push_back(a);
  return glue::mat_view(a);
}

void bind_layer(nb::module_& m) {
  nb::object cls = glue::make_record_class(m, "Layer");
  cls.attr("__init__") = nb::cpp_function(
      [](nb::handle self, nb::handle r0, nb::handle c0, nb::handle rgb, nb::handle w) {
        nb::object array = np().attr("array");
        nb::object rgb32 = array(rgb, "dtype"_a = "float32", "copy"_a = true);
        nb::object w32 = array(w, "dtype"_a = "float32", "copy"_a = true);
        nb::object shape = w32.attr("shape");
        if (nb::len(shape) != 2) throw nb::value_error("w must have exactly two extents");
        self.attr("r0") = r0;
        self.attr("c0") = c0;
        self.attr("rgb") = rgb32;
        self.attr("w") = w32;
        self.attr("h") = shape[0];
        self.attr("wd") = shape[1];
        self.attr("pen") = nb::none();
      },
      nb::is_method(), "r0"_a, "c0"_a, "rgb"_a, "w"_a);
}

nb::object lab_to_numpy(const cv::Mat& lab) { return glue::mat_to_numpy(lab); }

}  // namespace

VELMORA_MODULE(seams, m) {
  glue::init_module(m);
  sm::Settings defaults;
  defaults.CONS = glue::env_switch("VELMORA_SEAM_CONSENSUS", false);
  settings().define(m, defaults);
  bind_layer(m);

  m.def(
      "initial_labels",
      [](nb::handle layers, int H, int W) {
        std::vector<nb::object> keep;
        auto ls = read_layers(layers, keep);
        return lab_to_numpy(glue::nogil([&] { return sm::initial_labels(ls, H, W); }));
      },
      "layers"_a, "H"_a, "W"_a);

  m.def(
      "apply_fixed",
      [](nb::handle fixed, nb::handle layers) {
        std::vector<nb::object> keep;
        auto ls = read_layers(layers, keep);
        cv::Mat fx = grid_labels(fixed, keep);
        return lab_to_numpy(glue::nogil([&] { return sm::apply_fixed(fx, ls); }));
      },
      "fixed"_a, "layers"_a);

  m.def(
      "optimize",
      [](nb::handle layers, int H, int W, double lam, long long sweeps, nb::handle progress,
         nb::handle cancel, nb::handle hcost, nb::handle fixed) {
        sm::Settings s = read_settings();
        std::vector<nb::object> keep;
        auto ls = read_layers(layers, keep);
        cv::Mat hc = hcost_array(hcost, keep);
        cv::Mat fx = fixed.is_none() ? cv::Mat() : grid_labels(fixed, keep);
        sm::OptimizeHooks hooks;
        hooks.cancel = glue::cancel_fn(cancel);
        if (!progress.is_none()) {
          glue::PyRef ref(progress);
          hooks.progress = [ref](double f) {
            nb::gil_scoped_acquire gil;
            ref.get()(nb::float_(f));
          };
        }
        return lab_to_numpy(
            glue::nogil([&] { return sm::optimize(ls, H, W, lam, sweeps, hooks, hc, fx, s); }));
      },
      "layers"_a, "H"_a, "W"_a, "lam"_a = 24.0, "sweeps"_a = 2, "progress"_a.none() = nb::none(),
      "cancel"_a.none() = nb::none(), "hcost"_a.none() = nb::none(), "fixed"_a.none() = nb::none());

  m.def(
      "_expand",
      [](nb::handle layers, nb::handle lab, int alpha, double lam, nb::handle hc,
         nb::handle fixed) {
        sm::Settings s = read_settings();
        // The move writes into the caller's grid: no silent copy.
        auto truthy = [](nb::handle h) { return PyObject_IsTrue(h.ptr()) == 1; };
        if (PyObject_IsInstance(lab.ptr(), np().attr("ndarray").ptr()) != 1 ||
            py_text(lab.attr("dtype")) != "int32" ||
            !truthy(lab.attr("flags").attr("c_contiguous")) ||
            !truthy(lab.attr("flags").attr("writeable")) || nb::cast<int>(lab.attr("ndim")) != 2)
          throw nb::type_error("lab must be a writeable C-contiguous 2-D int32 array");
        std::vector<nb::object> keep;
        auto ls = read_layers(layers, keep);
        cv::Mat labv = glue::mat_view(lab);
        cv::Mat hcv = hcost_array(hc, keep);
        cv::Mat fx = fixed.is_none() ? cv::Mat() : grid_labels(fixed, keep);
        return glue::nogil([&] { return sm::expand(ls, labv, alpha, lam, hcv, fx, s); });
      },
      "layers"_a, "lab"_a, "alpha"_a, "lam"_a, "hc"_a.none() = nb::none(),
      "fixed"_a.none() = nb::none());

  m.def(
      "_gather",
      [](nb::handle layers, nb::handle lab, nb::handle ys, nb::handle xs) {
        std::vector<nb::object> keep;
        auto ls = read_layers(layers, keep);
        Flat<int32_t> l = flat<int32_t>(lab, "int32");
        Flat<int64_t> y = flat<int64_t>(ys, "int64"), x = flat<int64_t>(xs, "int64");
        const size_t n = l.n;
        if (y.n != n || x.n != n) throw nb::value_error("lab, ys and xs differ in length");
        std::vector<float> out(3 * n);
        std::vector<uint8_t> ok(n);
        sm::gather(ls, l.p, y.p, x.p, n, out.data(), ok.data());
        return nb::make_tuple(glue::vec_to_numpy(std::move(out), {n, 3}),
                              glue::mask_array(std::move(ok)));
      },
      "layers"_a, "lab"_a, "ys"_a, "xs"_a);

  m.def(
      "_cdiff",
      [](nb::handle a, nb::handle oka, nb::handle b, nb::handle okb) {
        sm::Settings s = read_settings();
        nb::object av = np().attr("reshape")(as_array(a, "float32"), nb::make_tuple(-1, 3));
        nb::object bv = np().attr("reshape")(as_array(b, "float32"), nb::make_tuple(-1, 3));
        Flat<uint8_t> oa = flat<uint8_t>(oka, "uint8"), ob = flat<uint8_t>(okb, "uint8");
        size_t n = nb::len(av);
        if (nb::len(bv) != n || oa.n != n || ob.n != n)
          throw nb::value_error("the samples differ in length");
        auto A = nb::cast<nb::ndarray<float, nb::c_contig>>(av);
        auto B = nb::cast<nb::ndarray<float, nb::c_contig>>(bv);
        std::vector<float> out(n);
        sm::cdiff(A.data(), oa.p, B.data(), ob.p, n, (float)s.CAP_DIFF, out.data());
        return glue::vec_to_numpy(std::move(out), {n});
      },
      "a"_a, "oka"_a, "b"_a, "okb"_a);

  m.def(
      "consensus_penalty",
      [](nb::handle layers, int H, int W, nb::handle scale, nb::handle min_views, long long block,
         nb::handle ground) {
        sm::Settings s = read_settings();
        double sc = scale.is_none() ? s.CONS_SCALE : nb::cast<double>(scale);
        long long mv = min_views.is_none() ? s.CONS_MIN_VIEWS : nb::cast<long long>(min_views);
        std::vector<nb::object> keep;
        auto ls = read_layers(layers, keep);
        cv::Mat gr;
        if (!ground.is_none()) {
          nb::object g = as_array(ground, "bool_");
          if (nb::cast<int>(g.attr("ndim")) != 2 || nb::cast<int>(g.attr("shape")[0]) != H ||
              nb::cast<int>(g.attr("shape")[1]) != W)
            throw nb::value_error("ground must cover the grid");
          gr = opt_array(g.attr("view")(np().attr("uint8")), "uint8", keep);
        }
        sm::ConsensusResult r =
            glue::nogil([&] { return sm::consensus_penalty(ls, H, W, sc, mv, block, gr, s); });
        size_t i = 0;
        for (nb::handle L : layers) {
          L.attr("pen") = r.pen[i].empty() ? nb::none() : glue::mat_to_numpy(r.pen[i]);
          ++i;
        }
        return r.share;
      },
      "layers"_a, "H"_a, "W"_a, "scale"_a.none() = nb::none(), "min_views"_a.none() = nb::none(),
      "block"_a = 192, "ground"_a.none() = nb::none());

  m.def(
      "label_weights",
      [](nb::handle lab, nb::handle layers, double sigma) {
        std::vector<nb::object> keep;
        cv::Mat l = grid_labels(lab, keep);
        std::vector<sm::Box> boxes;
        for (nb::handle L : layers) boxes.push_back(box_of(L));
        auto wins = glue::nogil([&] { return sm::label_weights(l, boxes, sigma); });
        nb::list out;
        for (auto& w : wins) out.append(nb::make_tuple(w.r0, w.c0, glue::mat_to_numpy(w.weights)));
        return out;
      },
      "lab"_a, "layers"_a, "sigma"_a);

  m.def(
      "export_geojson",
      [](nb::handle lab, nb::handle names, double x0, double y1, double cell, int epsg,
         nb::handle path) {
        std::vector<nb::object> keep;
        cv::Mat l = grid_labels(lab, keep);
        std::vector<std::string> ns = texts(names);
        std::string p = glue::fspath_text(path);
        return glue::nogil([&] { return sm::export_geojson(l, ns, x0, y1, cell, epsg, p); });
      },
      "lab"_a, "names"_a, "x0"_a, "y1"_a, "cell"_a, "epsg"_a, "path"_a);

  m.def(
      "read_edit",
      [](nb::handle path, nb::handle names, double x0, double y1, double cell, int H, int W,
         nb::handle epsg) {
        std::vector<std::string> ns = texts(names);
        long long code = nb::cast<long long>(nb::int_(epsg));
        std::string p = glue::fspath_text(path);
        sm::EditResult r =
            glue::nogil([&] { return sm::read_edit(p, ns, x0, y1, cell, H, W, code); });
        nb::list unknown;
        for (auto& u : r.unknown) unknown.append(nb::str(u.c_str(), u.size()));
        return nb::make_tuple(glue::mat_to_numpy(r.fixed), r.regions, unknown);
      },
      "path"_a, "names"_a, "x0"_a, "y1"_a, "cell"_a, "H"_a, "W"_a, "epsg"_a);

  m.def(
      "keep_edit",
      [](nb::handle edit, nb::handle out_geojson) -> nb::object {
        if (edit.is_none()) return nb::none();
        std::string e = glue::fspath_text(edit);
        if (e.empty()) return nb::none();
        std::optional<std::string> out;
        if (!out_geojson.is_none()) out = py_text(out_geojson);
        std::optional<std::string> r = glue::nogil([&] { return sm::keep_edit(e, out); });
        if (!r || *r == e) return nb::borrow(edit);
        return nb::str(r->c_str(), r->size());
      },
      "edit"_a.none(), "out_geojson"_a.none());
}
