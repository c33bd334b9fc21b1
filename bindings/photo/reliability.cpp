// velmora.photo.reliability: cross-strip reliability of the surface and its regularisation.
#include <nanobind/nanobind.h>

#include <cstring>

#include "glue/convert/arrays.hpp"
#include "glue/convert/scene.hpp"
#include "glue/glue.hpp"
#include "photo/reliability_settings.hpp"
#include "photo/reliability/reliability.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace glue = velmora::glue;
namespace rl = velmora::reliability;
using velmora::ValueError;

namespace {

// Rates a surface on a coarse cell grid and uses that rating to summarise or smooth it. compute
// lays out the cells, calls back into Python to sample the surface at them, collects the cameras,
// image sizes and point heights, and runs the rating inside glue::nogil. Its dictionary feeds the
// other two functions: stats reads r, sup and cell, and regularize reads r to produce a new
// surface tuple. compute and regularize take the constants from the settings table at each call,
// while stats relies on the cell size stored with the rating.
glue::Settings<rl::Settings>& table() { return velmora::reliability_py::settings_table(); }

nb::object np() { return nb::module_::import_("numpy"); }

// PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so only a pending Python
// error tells them apart.
double to_float(nb::handle x) {
  const double d = PyFloat_AsDouble(x.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

using glue::contiguous;
using glue::doubles;

// The five items of a surface tuple, unpacked as the interpreter does.
nb::list unpack5(nb::handle dsm) {
  // PySequence_List accepts any iterable and returns a new reference, which steal takes over
  // without raising the count again.
  PyObject* l = PySequence_List(dsm.ptr());
  if (!l) throw nb::python_error();
  nb::list items = nb::steal<nb::list>(l);
  const size_t n = nb::len(items);
  if (n > 5) throw ValueError("too many values to unpack (expected 5)");
  if (n < 5)
    throw ValueError("not enough values to unpack (expected 5, got " + std::to_string(n) + ")");
  return items;
}

// (H, W) of a 2-D height grid.
std::pair<int, int> shape2(nb::handle Z) {
  // Rows come first: a grid of 200 rows and 300 columns gives {200, 300}. Going through numpy's
  // shape also lets nested lists in.
  nb::tuple shp = nb::borrow<nb::tuple>(np().attr("shape")(Z));
  if (nb::len(shp) != 2)
    throw ValueError((nb::len(shp) > 2 ? std::string("too many values to unpack (expected 2)")
                                       : "not enough values to unpack (expected 2, got " +
                                             std::to_string(nb::len(shp)) + ")"));
  return {nb::cast<int>(shp[0]), nb::cast<int>(shp[1])};
}

// Each photograph's full-size width and height, as image_sizes gives them.
std::vector<std::array<double, 2>> sizes(nb::handle wh, size_t n) {
  const std::vector<double> WH = doubles(wh);
  // The sizes lie flat as width, height, width, height, so 3 cameras need at least 6 values; the
  // check keeps the loop below inside the vector.
  if (WH.size() < n * 2)
    throw ValueError("the record's R, K, f and image sizes do not cover its cameras");
  std::vector<std::array<double, 2>> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = {WH[i * 2], WH[i * 2 + 1]};
  return out;
}

// Copies a row-major vector into a new (ny, nx) numpy array. The dtype has to name the same type
// as T, or the cast fails, and v has to hold ny * nx values, since numpy's empty leaves the memory
// unset.
template <class T>
nb::object grid_array(const std::vector<T>& v, int ny, int nx, const char* dtype) {
  nb::object a = np().attr("empty")(nb::make_tuple(ny, nx), "dtype"_a = dtype);
  auto arr = nb::cast<nb::ndarray<T, nb::c_contig>>(a);
  std::memcpy(arr.data(), v.data(), v.size() * sizeof(T));
  return a;
}

}  // namespace

VELMORA_MODULE(reliability, m) {
  glue::init_module(m);
  m.attr("__doc__") =
      "Cross-strip reliability: how far apart, across the flight strips, the cameras that see\n"
      "each part of the surface stand; its statistics; and the pull of weakly seen surface\n"
      "towards a smooth surface.\n";
  table().define(m, rl::Settings{});

  m.def(
      "compute",
      [](nb::handle fennik, nb::handle dsm, nb::handle sample_dsm, nb::handle progress) {
        (void)progress;  // the rating reports nothing
        rl::Settings s = table().read();
        s.Check();
        nb::list items = unpack5(dsm);
        const double x0 = to_float(items[0]), y1 = to_float(items[1]), res = to_float(items[3]);
        const auto [H, W] = shape2(items[2]);
        // cell_grid takes the width before the height, the reverse of the order shape2 returns.
        const rl::CellGrid g = rl::cell_grid(x0, y1, W, H, res, s.CELL_M);
        nb::object XX = grid_array(g.xx, g.ny, g.nx, "float32");
        nb::object YY = grid_array(g.yy, g.ny, g.nx, "float32");
        // The sampler is a Python callable, so it runs here, before glue::nogil. Its result is
        // indexed for heights first and support second.
        nb::object got = sample_dsm(dsm, XX, YY);
        nb::object ZZ = got[0], SUP = got[1];
        const std::vector<double> zz = doubles(ZZ);
        // Going through bool first turns each nonzero value into 1; a direct change to uint8 would
        // cut 0.5 down to 0. ravel gives the one dimension the cast below demands.
        nb::object supb = np().attr("ravel")(
            contiguous(np().attr("asarray")(SUP).attr("astype")("bool"), "uint8"));
        auto sv = nb::cast<nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig>>(supb);
        std::vector<std::uint8_t> sup(sv.data(), sv.data() + sv.shape(0));
        nb::object lumarch = nb::module_::import_("velmora.photo.lumarch");
        nb::object wh = lumarch.attr("image_sizes")(fennik);
        const velmora::scene::Cameras cams = glue::cameras_from_record(fennik);
        const std::vector<std::array<double, 2>> whs = sizes(wh, cams.size());
        nb::object X = np().attr("asarray")(fennik.attr("X"), "dtype"_a = "float64");
        // This is X[:, 2], the third coordinate of each point.
        const std::vector<double> pz = doubles(X.attr("__getitem__")(
            nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 2)));
        rl::Grid out = glue::nogil([&] { return rl::compute(s, g, zz, sup, cams, whs, pz); });
        nb::dict d;
        d["r"] = glue::mat_to_numpy(out.r);
        d["cell"] = nb::float_(s.CELL_M);
        // The corner and the support go back as the very objects received, not as converted
        // copies.
        d["x0"] = items[0];
        d["y1"] = items[1];
        d["footprint"] = nb::float_(out.footprint);
        d["sup"] = SUP;
        return d;
      },
      "fennik"_a, "dsm"_a, "sample_dsm"_a,
      "progress"_a = nb::module_::import_("builtins").attr("print"));

  m.def(
      "stats",
      [](nb::handle rel) {
        nb::object r = contiguous(rel["r"], "float64");
        nb::object ok =
            contiguous(np().attr("asarray")(rel["sup"]).attr("astype")("bool"), "uint8");
        const double cell = to_float(rel["cell"]);
        // The matrices are views, so r and ok have to stay in scope until the statistics are done.
        cv::Mat rm = glue::mat_view(r), om = glue::mat_view(ok);
        const rl::Stats st = rl::stats(rm, om, cell);
        nb::dict d;
        d["low"] = nb::float_(st.low);
        d["area_ha"] = nb::float_(st.area_ha);
        return d;
      },
      "rel"_a);

  m.def(
      "regularize",
      [](nb::handle dsm, nb::handle rel) {
        rl::Settings s = table().read();
        nb::list items = unpack5(dsm);
        // Called only for its check: a height grid that is not two-dimensional raises before any
        // conversion.
        shape2(items[2]);
        nb::object r = contiguous(rel["r"], "float32");
        nb::object Z = contiguous(items[2], "float32");
        const double res = to_float(items[3]);
        cv::Mat zm = glue::mat_view(Z), rm = glue::mat_view(r);
        cv::Mat out = glue::nogil([&] { return rl::regularize(s, zm, rm, res); });
        // Only the heights are replaced; the other four items are the caller's own objects, so the
        // result unpacks like the input tuple.
        return nb::make_tuple(items[0], items[1], glue::mat_to_numpy(out), items[3], items[4]);
      },
      "dsm"_a, "rel"_a);
}
