// velmora.photo.seams: seam lines between the photographs of a mosaic.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include "glue/convert/arrays.hpp"
#include "glue/convert/mosaic.hpp"
#include "glue/convert/numpy.hpp"
#include "glue/convert/records.hpp"
#include "glue/glue.hpp"
#include "photo/seams/seams.hpp"
#include "photo/seams/settings_table.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace glue = velmora::glue;
namespace sm = velmora::seams;

namespace {

// Lets Python drive the seam engine: layers and label grids come in as numpy arrays, are viewed as
// matrices without needless copies, and results go back as arrays, tuples or plain values. Most
// functions follow one path: read_layers and its helpers fill a local `keep` list with the arrays
// behind the views, the engine runs inside glue::nogil, and its answer is converted afterwards.
// The list has to outlive the engine call, because the matrices do not own their pixels. Two
// functions change what the caller passed: _expand writes into the label grid, and
// consensus_penalty sets pen on each layer, where later calls pick it up.
glue::Settings<sm::Settings>& settings() { return velmora::seams_py::settings_table(); }

// Check()ed by the table.
sm::Settings read_settings() { return settings().read(); }

// str(x) of any object.
std::string py_text(nb::handle h) { return nb::cast<std::string>(nb::str(h)); }

// A C-contiguous numpy array of the dtype (a copy only where the layout or type differs).
nb::object as_array(nb::handle v, const char* dtype) { return glue::contiguous(v, dtype); }

// A C-contiguous array of the dtype, its values in row-major order; `obj` owns them.
template <class T>
struct Flat {
  // The span points into this array's memory, so the two travel together; moving the struct leaves
  // that memory where it is.
  nb::object obj;
  std::span<const T> v;
};
template <class T>
Flat<T> flat(nb::handle v, const char* dtype) {
  Flat<T> f;
  f.obj = as_array(v, dtype);
  // No number of dimensions is demanded, so an array of shape (2, 3) becomes a span of 6 values.
  auto a = nb::cast<nb::ndarray<const T, nb::c_contig>>(f.obj);
  f.v = std::span<const T>(a.data(), a.size());
  return f;
}

std::vector<std::string> texts(nb::handle seq) {
  std::vector<std::string> out;
  for (nb::handle n : seq) out.push_back(py_text(n));
  return out;
}

// A Layer record's attributes, each read once, in this order: its box first.
constexpr const char* kLayerFields[] = {"r0", "c0", "h", "wd", "rgb", "w", "pen"};

// A layer's box in the mosaic grid.
sm::Box box_of(nb::handle L) {
  // Only the first four names are read, so asking for a box never touches or converts the pixel
  // arrays.
  long long b[4];
  for (int i = 0; i < 4; ++i) b[i] = nb::cast<long long>(L.attr(kLayerFields[i]));
  return {b[0], b[1], b[2], b[3]};
}

// The layers as the engine sees them: views of their arrays, which `keep` holds alive.
std::vector<sm::Layer> read_layers(nb::handle layers, std::vector<nb::object>& keep) {
  std::vector<sm::Layer> out;
  for (nb::handle L : layers) {
    nb::object f[7];
    // All seven attributes are fetched before any is converted, and the indices below follow the
    // order of kLayerFields: 0 to 3 the box, 4 rgb, 5 w, 6 pen. Reordering that table would send
    // values to the wrong members.
    for (int i = 0; i < 7; ++i) f[i] = L.attr(kLayerFields[i]);
    sm::Layer l;
    int* box[4] = {&l.r0, &l.c0, &l.h, &l.wd};
    for (int i = 0; i < 4; ++i) *box[i] = (int)nb::cast<long long>(f[i]);
    for (int i = 4; i < 7; ++i) {
      if (i == 6 && f[i].is_none()) continue;  // no consensus penalty
      // The converted array may be a temporary, so it goes into keep before the view is taken.
      // Growth of keep moves only the references, not the arrays, and earlier views stay valid.
      keep.push_back(as_array(f[i], "float32"));
      (i == 4 ? l.rgb : i == 5 ? l.w : l.pen) = glue::mat_view(keep.back());
    }
    // Each layer is checked here, before the engine starts on any of them.
    sm::check_layer(l);
    out.push_back(std::move(l));
  }
  return out;
}

// Gives an empty matrix for an absent or None value, which is how the engine receives an optional
// grid that was not supplied.
cv::Mat opt_array(nb::handle v, const char* dtype, std::vector<nb::object>& keep) {
  if (!v.is_valid() || v.is_none()) return {};
  nb::object a = as_array(v, dtype);
  keep.push_back(a);
  return glue::mat_view(a);
}

// Extra seam costs keep their float32 precision; anything else is summed as float64.
cv::Mat hcost_array(nb::handle v, std::vector<nb::object>& keep) {
  if (!v.is_valid() || v.is_none()) return {};
  // The type has to be known before the conversion: a float32 array stays as it is, while integers
  // or a plain list of numbers become float64.
  nb::object a = glue::asarray(v);
  return opt_array(a, glue::dtype_name(a) == "float32" ? "float32" : "float64", keep);
}

cv::Mat grid_labels(nb::handle lab, std::vector<nb::object>& keep) {
  // An array that is already int32 and contiguous is viewed in place; another layout or type is
  // converted, and keep then holds the copy.
  nb::object a = as_array(lab, "int32");
  if (glue::ndim(a) != 2) throw nb::value_error("the label grid must be 2-D");
  keep.push_back(a);
  return glue::mat_view(a);
}

void bind_layer(nb::module_& m) {
  nb::object cls = glue::make_record_class(m, "Layer");
  // The record is an ordinary Python class with its constructor attached afterwards. Its fields
  // are plain attributes, which is what lets consensus_penalty assign pen later.
  cls.attr("__init__") = nb::cpp_function(
      [](nb::handle self, nb::handle r0, nb::handle c0, nb::handle rgb, nb::handle w) {
        nb::object rgb32 = glue::array(rgb, "float32"), w32 = glue::array(w, "float32");
        nb::object shape = w32.attr("shape");
        if (nb::len(shape) != 2) throw nb::value_error("w must have exactly two extents");
        // The box size comes from w alone: a weight array of 40 rows and 60 columns gives h = 40
        // and wd = 60. pen starts as None, read later as no penalty.
        const std::pair<const char*, nb::object> fields[] = {
            {"r0", nb::borrow(r0)}, {"c0", nb::borrow(c0)}, {"rgb", rgb32}, {"w", w32},
            {"h", shape[0]},        {"wd", shape[1]},       {"pen", nb::none()}};
        for (const auto& [name, v] : fields) nb::setattr(self, name, v);
      },
      nb::is_method(), "r0"_a, "c0"_a, "rgb"_a, "w"_a);
}

nb::object lab_to_numpy(const cv::Mat& lab) { return glue::mat_to_numpy(lab); }

}  // namespace

VELMORA_MODULE(seams, m) {
  glue::init_module(m);
  sm::Settings defaults;
  // The environment is consulted once, while the module loads, and only supplies the default; a
  // later change goes through the module's CONS attribute.
  defaults.CONS = glue::env_switch("VELMORA_SEAM_CONSENSUS", false);
  settings().define(m, defaults);
  bind_layer(m);

  m.def(
      "initial_labels",
      [](nb::handle layers, int H, int W) {
        // Declared before the layers so that it is destroyed after them, and the views never
        // outlast their arrays.
        std::vector<nb::object> keep;
        auto ls = read_layers(layers, keep);
        // The matrix becomes a numpy array only after glue::nogil has returned, since creating
        // Python objects needs the interpreter lock.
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
        // An empty matrix stands for no fixed labels.
        cv::Mat fx = fixed.is_none() ? cv::Mat() : grid_labels(fixed, keep);
        sm::OptimizeHooks hooks;
        hooks.cancel = glue::cancel_fn(cancel);
        hooks.progress = glue::fraction_fn(progress);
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
        if (!glue::is_writable_grid(lab, "int32"))
          throw nb::type_error("lab must be a writeable C-contiguous 2-D int32 array");
        std::vector<nb::object> keep;
        auto ls = read_layers(layers, keep);
        // The view is taken straight from the caller's array, not through grid_labels, which could
        // convert to a copy and lose the moves. The caller's reference keeps the array alive
        // during the call.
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
        sm::Samples r = sm::gather(ls, l.v, y.v, x.v);
        // The count is taken before ok is moved out below; afterwards its size could no longer be
        // relied on. The colours hold three values per sample, hence the shape (n, 3).
        const size_t n = r.ok.size();
        return nb::make_tuple(glue::vec_to_numpy(std::move(r.rgb), {n, 3}),
                              glue::mask_array(std::move(r.ok)));
      },
      "layers"_a, "lab"_a, "ys"_a, "xs"_a);

  m.def(
      "_cdiff",
      [](nb::handle a, nb::handle oka, nb::handle b, nb::handle okb) {
        sm::Settings s = read_settings();
        Flat<float> av = flat<float>(a, "float32"), bv = flat<float>(b, "float32");
        Flat<uint8_t> oa = flat<uint8_t>(oka, "uint8"), ob = flat<uint8_t>(okb, "uint8");
        std::vector<float> out = sm::cdiff(av.v, oa.v, bv.v, ob.v, (float)s.CAP_DIFF);
        // Read before the move for the same reason as in _gather: the shape must not depend on an
        // emptied vector.
        const size_t n = out.size();
        return glue::vec_to_numpy(std::move(out), {n});
      },
      "a"_a, "oka"_a, "b"_a, "okb"_a);

  m.def(
      "consensus_penalty",
      [](nb::handle layers, int H, int W, nb::handle scale, nb::handle min_views, long long block,
         nb::handle ground) {
        sm::Settings s = read_settings();
        // An absent value stays distinct from a given 0, so the engine can tell that no scale or
        // view count was passed.
        auto sc = scale.is_none() ? std::nullopt : std::optional(nb::cast<double>(scale));
        auto mv = min_views.is_none() ? std::nullopt : std::optional(nb::cast<long long>(min_views));
        std::vector<nb::object> keep;
        auto ls = read_layers(layers, keep);
        cv::Mat gr;
        if (!ground.is_none()) {
          // Converting to bool first makes each nonzero value 1, so a mask value of 5 counts the
          // same as 1. The uint8 view then reinterprets those bytes without another copy.
          nb::object g = as_array(ground, "bool_");
          if (glue::ndim(g) != 2) throw nb::value_error(sm::kGroundMismatch);
          gr = opt_array(g.attr("view")("uint8"), "uint8", keep);
        }
        sm::ConsensusResult r =
            glue::nogil([&] { return sm::consensus_penalty(ls, H, W, sc, mv, block, gr, s); });
        size_t i = 0;
        // This is a second walk over layers, matched to the penalties by position. It therefore
        // has to be a sequence that yields the same records again, not a generator, which
        // read_layers would already have used up.
        for (nb::handle L : layers) {
          // An empty penalty becomes None, the value read_layers skips on the next call.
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
        // Boxes are enough here, so layers need no readable pixel arrays.
        for (nb::handle L : layers) boxes.push_back(box_of(L));
        auto wins = glue::nogil([&] { return sm::label_weights(l, boxes, sigma); });
        return glue::weight_windows_py(wins);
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
        // Python's int conversion comes first, so the text "32632" is accepted as well as the
        // number.
        long long code = nb::cast<long long>(nb::int_(epsg));
        std::string p = glue::fspath_text(path);
        sm::EditResult r =
            glue::nogil([&] { return sm::read_edit(p, ns, x0, y1, cell, H, W, code); });
        nb::list unknown;
        // The length is passed along so that a name containing a zero character is not cut short.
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
        // The output goes through str(), so any object with a text form is taken, whereas the edit
        // has to be a path.
        if (!out_geojson.is_none()) out = py_text(out_geojson);
        std::optional<std::string> r = glue::nogil([&] { return sm::keep_edit(e, out); });
        // With no new path, or the same one, the caller gets its own object back, so a Path stays
        // a Path; a different path comes back as a str.
        if (!r || *r == e) return nb::borrow(edit);
        return nb::str(r->c_str(), r->size());
      },
      "edit"_a.none(), "out_geojson"_a.none());
}
