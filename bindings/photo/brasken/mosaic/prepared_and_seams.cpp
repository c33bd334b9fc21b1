// Rendering side of the fast 2D mosaic: prepared photographs, warping, the prepared-photo
// cache, colour balance and seam building.
#include <nanobind/stl/string.h>

#include "glue/convert/arrays.hpp"
#include "glue/convert/numpy.hpp"
#include "glue/convert/records.hpp"
#include "glue/glue.hpp"
#include "photo/brasken/bind.hpp"
#include "photo/brasken/mosaic/mosaic_seams.hpp"
#include "photo/brasken/mosaic/prepared.hpp"
#include "photo/brasken/mosaic/prepared_cache.hpp"
#include "photo/radiometry/settings_table.hpp"
#include "photo/seams/settings_table.hpp"

namespace velmora::brasken_py {
namespace {

namespace nb = nanobind;
namespace bk = velmora::brasken;
namespace rm = velmora::radiometry;
namespace sm = velmora::seams;
using namespace nb::literals;

// Borrowed pointer, set by bind_mosaic and read by prepare_options and build_seams; the table must
// outlive the bound functions.
const glue::Settings<bk::Settings>* g_settings = nullptr;

nb::object np() { return nb::module_::import_("numpy"); }
// os.fspath(p) as it stands now.
nb::object fspath(nb::handle p) { return nb::getattr(nb::module_::import_("os"), "fspath")(p); }

nb::object radiometry_module() { return nb::module_::import_("velmora.photo.radiometry"); }

// The options of a preparation: brasken's constants and, when radius arrays are asked
// for, radiometry's PLANE switch, both as they stand now.
bk::PrepareOptions prepare_options(bool want_rr) {
  // The radiometry module is imported only when want_rr is true, so a plain preparation does not
  // need it.
  bool plane = want_rr ? glue::py_truth(radiometry_module().attr("PLANE")) : false;
  return bk::PrepareOptions(g_settings->read(), plane);
}

// What preparing and seam building read of a record: path, w, h, dewarp and gsd.
bk::MetaRecord mosaic_meta(nb::handle m) {
  // The camera conversion supplies the other fields; gsd is added here as a separate attribute of
  // the record.
  bk::MetaRecord r = glue::meta_camera_from_py(m);
  r.gsd = glue::py_float(m.attr("gsd"));
  return r;
}

// A read-only numpy array over the matrix (its buffer shared, not copied).
nb::object frozen(const cv::Mat& m) {
  nb::object a = glue::mat_to_numpy(m);
  a.attr("flags").attr("writeable") = false;
  return a;
}

nb::object prepared_to_py(const bk::PreparedImage& p, bool share) {
  nb::dict d;
  // Shared matrices go out read-only because the cache still uses them; unshared ones are cloned,
  // so the caller may write to its arrays.
  auto conv = [&](const cv::Mat& m) { return share ? frozen(m) : glue::mat_to_numpy(m.clone()); };
  d["img"] = conv(p.img);
  d["wm"] = conv(p.wm);
  d["rr"] = p.rr.empty() ? nb::none() : conv(p.rr);
  d["sx"] = nb::float_(p.sx);
  d["sy"] = nb::float_(p.sy);
  d["q"] = nb::int_(p.q);
  return d;
}

// A C-contiguous array of the dtype; read-only arrays (the cache's shared values) are
// copied, since array views need writable buffers.
nb::object contiguous(nb::handle a, const char* dtype) {
  // numpy returns the array itself when dtype and layout already fit, so the result may alias the
  // caller's data. A float64 input asked for as float32 gives a new array instead.
  nb::object r = np().attr("ascontiguousarray")(a, "dtype"_a = np().attr(dtype));
  if (!glue::py_truth(r.attr("flags").attr("writeable"))) r = r.attr("copy")();
  return r;
}

// A prepared photograph from its dictionary; the arrays are copied into engine storage.
bk::PreparedImage prepared_from_py(nb::handle pr) {
  bk::PreparedImage p;
  // The temporary array lives until the end of this statement, so clone copies the pixels before
  // the view loses its buffer. The same holds for wm and rr.
  p.img = glue::mat_view(contiguous(pr["img"], "uint8")).clone();
  p.wm = glue::mat_view(contiguous(pr["wm"], "float32")).clone();
  nb::object rr = pr["rr"];
  if (!rr.is_none()) p.rr = glue::mat_view(contiguous(rr, "float32")).clone();
  p.sx = glue::py_float(pr["sx"]);
  p.sy = glue::py_float(pr["sy"]);
  // A dictionary without "q" is read as q = 1.
  nb::object q = nb::borrow(PyMapping_HasKeyString(pr.ptr(), "q") ? pr["q"] : nb::int_(1));
  p.q = (int)glue::py_index(q);
  if (p.img.channels() != 3) throw nb::value_error("img must be (h, w, 3)");
  return p;
}

Eigen::Matrix2d mat2(nb::handle L) {
  nb::object a = contiguous(L, "float64");
  if (glue::ndim(a) != 2 || glue::size(a) != 4)
    throw nb::value_error("L must be a 2 x 2 array");
  Eigen::Matrix2d M;
  // Elements are fetched by (row, column), so numpy's row order and Eigen's column order cannot
  // transpose the matrix.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) M(r, c) = glue::py_float(a[nb::make_tuple(r, c)]);
  return M;
}

Eigen::Vector2d vec2(nb::handle t) {
  // Raveling first lets a row, a column or a flat pair through; only the count of two matters.
  nb::object a = glue::ravel(contiguous(t, "float64"));
  if (nb::len(a) != 2) throw nb::value_error("t must hold two numbers");
  return {glue::py_float(a[0]), glue::py_float(a[1])};
}

// numpy's own error for a singular transform.
void require_invertible(const Eigen::Matrix2d& L) {
  // Compares the determinant with exact zero: rows (1, 2) and (2, 4) give 1 * 4 - 2 * 2 = 0 and
  // raise, while a tiny non-zero value passes.
  if (L(0, 0) * L(1, 1) - L(0, 1) * L(1, 0) == 0.0) {
    nb::object err = np().attr("linalg").attr("LinAlgError");
    // The error must be set before python_error is thrown, since that exception picks up the
    // pending Python error.
    PyErr_SetString(err.ptr(), "Singular matrix");
    throw nb::python_error();
  }
}

// Takes any iterable of two integers, width first: (640, 480) is 640 columns by 480 rows, the
// reverse of a numpy shape.
cv::Size size_of(nb::handle size) {
  nb::object s = nb::tuple(size);
  if (nb::len(s) != 2) throw nb::value_error("size must be (width, height)");
  return cv::Size((int)glue::py_index(s[0]), (int)glue::py_index(s[1]));
}

nb::object warped_to_py(const bk::Warped& w) {
  nb::object img = glue::mat_to_numpy(w.img), wt = glue::mat_to_numpy(w.weight);
  // An empty radius matrix shortens the tuple to two elements instead of adding a None.
  if (w.rr.empty()) return nb::make_tuple(img, wt);
  return nb::make_tuple(img, wt, glue::mat_to_numpy(w.rr));
}

// ------------------------------------------------------------------ PreparedCache

struct PyCache {
  std::unique_ptr<bk::PreparedCache> cache;
  nb::object metas;
  // This and the next two fields repeat the constructor's arguments so that the read-only
  // properties need not ask the cache.
  double res = 0;
  bool want_rr = false;
  long long budget = 0;
};

// A snapshot: the dictionary is new on each call, but its arrays share the cached buffers. Null
// entries appear as None.
nb::object cache_store(PyCache& c) {
  nb::dict d;
  for (auto& [i, pr] : c.cache->entries())
    d[nb::int_(i)] = pr ? prepared_to_py(*pr, true) : nb::none();
  return d;
}

// ------------------------------------------------------------------ colour and seams

nb::object color_fit_to_py(const bk::ColorFit& f) {
  // The gains lie flat with three per row, so 12 values give n = 4 and an array of shape (4, 3).
  // The plane has the same n rows with two values each.
  size_t n = f.gain3.size() / 3;
  nb::object g = glue::vec_to_numpy(std::vector<double>(f.gain3), {n, 3});
  nb::object plane =
      f.plane ? glue::vec_to_numpy(std::vector<double>(*f.plane), {n, 2}) : nb::none();
  // Gamma is shaped by its own length, not by n; None means that no gamma was fitted.
  nb::object gamma =
      f.gamma ? glue::vec_to_numpy(std::vector<double>(*f.gamma), {f.gamma->size()}) : nb::none();
  return nb::make_tuple(g, nb::make_tuple(f.a, f.b), plane, gamma);
}

// Turns one engine fact into its Python form by trying the variant's types in turn. EditFacts is
// taken last without a test, so a new alternative needs its own branch above, or std::get throws.
nb::object info_value(const bk::InfoValue& v) {
  if (auto* d = std::get_if<double>(&v)) return nb::float_(*d);
  if (auto* s = std::get_if<std::string>(&v)) return nb::str(s->c_str(), s->size());
  if (auto* c = std::get_if<bk::ColorFacts>(&v)) {
    nb::dict d;
    d["pairs"] = c->pairs;
    d["images"] = c->images;
    d["max_gain_dev"] = c->max_gain_dev;
    d["a"] = c->a;
    d["b"] = c->b;
    d["diff_before"] = c->diff_before;
    d["diff_after"] = c->diff_after;
    if (c->gamma) {
      nb::list g;
      for (double x : *c->gamma) g.append(x);
      d["gamma"] = g;
    } else {
      d["gamma"] = nb::none();
    }
    return d;
  }
  const auto& e = std::get<bk::EditFacts>(v);
  nb::dict d;
  d["regions"] = e.regions;
  d["cells"] = e.cells;
  nb::list u;
  for (const auto& s : e.unknown) u.append(nb::str(s.c_str(), s.size()));
  d["unknown"] = u;
  return d;
}

// Replays the engine's recorded changes onto the module's INFO dictionary, in order, so a later
// entry for the same key wins. This touches Python objects and needs the interpreter lock.
void apply_info(nb::module_& m, const bk::InfoOps& ops) {
  nb::object info = m.attr("INFO");
  for (const auto& [k, v] : ops) {
    nb::str key(k.c_str(), k.size());
    // An entry without a value means removal; pop gets a default, so removing a key that is not
    // there raises nothing.
    if (v)
      info[key] = info_value(*v);
    else
      info.attr("pop")(key, nb::none());
  }
}

// An empty function stands for no logging, so a log of None need not be callable.
Progress log_fn(nb::handle log) {
  if (!log.is_valid() || log.is_none()) return {};
  return glue::progress_fn(log);
}

// Builds matrices that view numpy buffers, with the arrays parked in keep. The caller must hold
// keep for as long as it uses the items.
rm::Items items_from_py(nb::handle items, std::vector<nb::object>& keep) {
  rm::Items out;
  for (nb::handle it : items) {
    if (it.is_none()) {
      // A None still takes a slot, because balance_colors matches items to layers by position.
      out.emplace_back();
      continue;
    }
    rm::Item x;
    x.r0 = glue::py_index(it["r0"]);
    x.c0 = glue::py_index(it["c0"]);
    nb::object rgb = contiguous(it["rgb"], "float32");
    // The mask is viewed as uint8, with False as 0 and True as 1, because OpenCV matrices have no
    // boolean element type. The view shares the bool array's memory.
    nb::object ok = contiguous(it["ok"], "bool").attr("view")("uint8");
    nb::object rr = contiguous(it["rr"], "float32");
    // These locals end with the loop pass, so without keep the three matrices would point at freed
    // arrays.
    keep.push_back(rgb), keep.push_back(ok), keep.push_back(rr);
    x.rgb = glue::mat_view(rgb);
    x.ok = glue::mat_view(ok);
    x.rr = glue::mat_view(rr);
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace

void bind_mosaic(nb::module_& m, const glue::Settings<bk::Settings>& settings) {
  g_settings = &settings;

  m.def(
      "prepare_image",
      [](nb::handle meta, double res, bool want_rr) -> nb::object {
        bk::MetaRecord r = mosaic_meta(meta);
        bk::PrepareOptions o = prepare_options(want_rr);
        auto p = glue::nogil([&] { return bk::prepare_image(o, r, res, want_rr); });
        if (!p) return nb::none();
        return prepared_to_py(*p, false);
      },
      "m"_a, "res"_a, "want_rr"_a = false);

  m.def(
      "warp_prepared",
      [](nb::handle pr, nb::handle L, nb::handle t, double res, double minE, double maxN,
         long long grow, long long c0, nb::handle size) {
        // The copy is made under the lock, so the warp does not read Python's buffers while other
        // threads run.
        bk::PreparedImage p = prepared_from_py(pr);
        Eigen::Matrix2d Lm = mat2(L);
        // Raises numpy's LinAlgError before any warping is done.
        require_invertible(Lm);
        Eigen::Vector2d tv = vec2(t);
        cv::Size sz = size_of(size);
        bk::Warped w = glue::nogil(
            [&] { return bk::warp_prepared(p, Lm, tv, res, minE, maxN, grow, c0, sz); });
        return warped_to_py(w);
      },
      "pr"_a, "L"_a, "t"_a, "res"_a, "minE"_a, "maxN"_a, "grow"_a, "c0"_a, "size"_a);

  m.def(
      "warp_window",
      [](nb::handle meta, nb::handle L, nb::handle t, double res, double minE, double maxN,
         long long grow, long long c0, nb::handle size, bool want_rr) -> nb::object {
        bk::MetaRecord r = mosaic_meta(meta);
        Eigen::Matrix2d Lm = mat2(L);
        Eigen::Vector2d tv = vec2(t);
        cv::Size sz = size_of(size);
        bk::PrepareOptions o = prepare_options(want_rr);
        auto p = glue::nogil([&] { return bk::prepare_image(o, r, res, want_rr); });
        // An image that cannot be prepared gives None before the transform is tested, so None wins
        // over the singular matrix error when both apply.
        if (!p) return nb::none();
        require_invertible(Lm);
        bk::Warped w = glue::nogil(
            [&] { return bk::warp_prepared(*p, Lm, tv, res, minE, maxN, grow, c0, sz); });
        return warped_to_py(w);
      },
      "m"_a, "L"_a, "t"_a, "res"_a, "minE"_a, "maxN"_a, "grow"_a, "c0"_a, "size"_a,
      "want_rr"_a = false);

  nb::class_<PyCache>(m, "PreparedCache")
      .def(
          "__init__",
          [](PyCache* self, nb::handle metas, double res, bool want_rr, long long budget) {
            std::vector<bk::MetaRecord> recs;
            // Conversion comes before the placement new below, so a bad record raises with nothing
            // constructed yet.
            for (nb::handle x : metas) recs.push_back(mosaic_meta(x));
            // nanobind hands over raw storage; the object has to be constructed in it before its
            // members are assigned.
            new (self) PyCache();
            self->metas = nb::borrow(metas);
            self->res = res;
            self->want_rr = want_rr;
            self->budget = budget;
            // Takes over the records and reads the preparation options once, at construction.
            self->cache = std::make_unique<bk::PreparedCache>(std::move(recs), res, want_rr, budget,
                                                              prepare_options(want_rr));
          },
          "metas"_a, "res"_a, "want_rr"_a, "budget"_a)
      .def_prop_ro("metas", [](PyCache& c) { return c.metas; })
      .def_ro("res", &PyCache::res)
      .def_ro("want_rr", &PyCache::want_rr)
      .def_ro("budget", &PyCache::budget)
      .def_prop_ro("store", [](PyCache& c) { return cache_store(c); })
      .def_prop_ro("bytes", [](PyCache& c) { return c.cache->bytes(); })
      .def_static(
          "_size",
          [](nb::handle pr) -> long long {
            if (pr.is_none()) return 0;
            nb::object img = pr["img"], wm = pr["wm"], rr = pr["rr"];
            // Sums array bytes, not dictionary overhead: a 10 x 10 x 3 uint8 image with a 10 x 10
            // float32 weight counts 300 + 400 = 700.
            long long n = glue::nbytes(img) + glue::nbytes(wm);
            if (!rr.is_none()) n += glue::nbytes(rr);
            return n;
          },
          "pr"_a.none())
      .def(
          "_put",
          [](PyCache& c, long long i, nb::handle pr) {
            // Stays null when pr is None, so the index is stored without a photograph and get
            // returns None for it.
            bk::PreparedPtr p;
            if (!pr.is_none()) p = std::make_shared<const bk::PreparedImage>(prepared_from_py(pr));
            glue::nogil([&] { c.cache->put(i, std::move(p)); });
          },
          "i"_a, "pr"_a.none())
      .def(
          "get",
          [](PyCache& c, long long i) -> nb::object {
            // The lock is released only for the lookup; the dictionary is made after it is held
            // again, with p keeping the photograph alive.
            bk::PreparedPtr p = glue::nogil([&] { return c.cache->get(i); });
            if (!p) return nb::none();
            return prepared_to_py(*p, true);
          },
          "i"_a)
      .def(
          "prefetch",
          [](PyCache& c, nb::handle ids, int workers) {
            // All ids are read from Python before the lock is released.
            std::vector<long long> v;
            for (nb::handle x : ids) v.push_back(glue::py_index(x));
            glue::nogil([&] { c.cache->prefetch(v, workers); });
          },
          "ids"_a, "workers"_a = 4);

  m.def(
      "balance_colors",
      [m](nb::handle layers, nb::handle items, nb::handle gains, nb::handle means,
          nb::handle log) -> nb::object {
        (void)gains;
        // Keeps every numpy array alive that a matrix below views; it has to outlast both the
        // engine call and publish.
        std::vector<nb::object> keep;
        // Owned references in input order, so publish can set rgb on the right layer even if
        // layers was a one-pass iterable.
        std::vector<nb::object> pylayers;
        for (nb::handle L : layers) pylayers.push_back(nb::borrow(L));
        rm::Items it = items_from_py(items, keep);
        std::vector<sm::Layer> ls(pylayers.size());
        // The pixel address of each layer before the engine runs; null marks a layer that was
        // skipped.
        std::vector<const uchar*> before(pylayers.size(), nullptr);
        for (size_t k = 0; k < pylayers.size(); ++k) {
          // Skipped layers keep an empty matrix in ls, so positions still agree with items. A
          // shorter items list simply leaves the remaining layers out.
          if (k >= it.size() || !it[k] || pylayers[k].is_none()) continue;
          nb::object rgb = contiguous(pylayers[k].attr("rgb"), "float32");
          keep.push_back(rgb);
          ls[k].rgb = glue::mat_view(rgb);
          before[k] = ls[k].rgb.data;
        }
        std::vector<double> mv;
        for (nb::handle x : means) mv.push_back(glue::py_float(x));
        rm::Settings rs = velmora::radiometry_py::settings_from_py();
        Progress lg = log_fn(log);
        bk::InfoOps info;
        std::optional<bk::ColorFit> fit;
        // Carries the engine's results back to Python. A layer gets a new rgb array only if its
        // matrix now has another buffer than before; the recorded INFO changes follow. It runs on
        // success and on failure alike.
        auto publish = [&] {
          for (size_t k = 0; k < ls.size(); ++k)
            if (before[k] && ls[k].rgb.data != before[k])
              pylayers[k].attr("rgb") = glue::mat_to_numpy(ls[k].rgb);
          // The captured module is const inside this lambda, while apply_info takes a plain
          // reference, hence the cast; it changes the INFO dictionary and not the handle.
          apply_info(const_cast<nb::module_&>(m), info);
        };
        try {
          fit = glue::nogil([&] { return bk::balance_colors(ls, it, mv, lg, rs, info); });
        } catch (...) {
          // Publishes what was done up to the exception, such as a cancelled or failed step, and
          // then passes the same exception on.
          publish();
          throw;
        }
        publish();
        // Comes after publish, so INFO and the layers are up to date even when there is no fit to
        // return.
        if (!fit) return nb::none();
        return color_fit_to_py(*fit);
      },
      "layers"_a, "items"_a, "gains"_a, "means"_a, "log"_a.none() = nb::none());

  m.def(
      "build_seams",
      [m](nb::handle metas, nb::handle Ls, nb::handle ts, nb::handle corners, nb::handle gains,
          nb::handle means, double res, double minE, double maxN, long long W, long long H,
          nb::handle progress, nb::handle cancel, bool color_balance, nb::handle log,
          bool find_seams, nb::handle geojson, nb::handle epsg, nb::handle edit) {
        // Everything the engine needs is gathered here as plain C++ values, because the build runs
        // with the interpreter lock released.
        bk::SeamInputs in;
        for (nb::handle x : metas) in.metas.push_back(mosaic_meta(x));
        std::vector<nb::object> Lv, tv;
        for (nb::handle x : Ls) Lv.push_back(nb::borrow(x));
        for (nb::handle x : ts) tv.push_back(nb::borrow(x));
        // Must come before the loop below, which indexes Lv and tv with one counter.
        if (Lv.size() != in.metas.size() || tv.size() != in.metas.size())
          throw nb::value_error("metas, Ls and ts differ in length");
        for (size_t i = 0; i < Lv.size(); ++i) in.T.push_back({mat2(Lv[i]), vec2(tv[i])});
        for (nb::handle c : corners) {
          const glue::F64Rows a = glue::f64_rows(c, 2);
          std::vector<Eigen::Vector2d> pts;
          // The rows lie flat, two values each: row j = 3 is read from a.p[6] and a.p[7].
          for (Eigen::Index j = 0; j < a.rows; ++j) pts.emplace_back(a.p[2 * j], a.p[2 * j + 1]);
          in.corners.push_back(std::move(pts));
        }
        in.gains = glue::doubles(gains);
        in.means = glue::doubles(means);
        in.res = res, in.minE = minE, in.maxN = maxN, in.W = W, in.H = H;
        // All transforms are tested up front, so one singular matrix stops the build before any
        // photograph is processed.
        for (size_t i = 0; i < in.T.size(); ++i) require_invertible(in.T[i].L);

        bk::SeamOptions o;
        o.color_balance = color_balance;
        o.find_seams = find_seams;
        // None becomes an empty optional; anything else goes through os.fspath, so strings and
        // pathlib paths both work.
        auto text = [](nb::handle p) -> std::optional<std::string> {
          if (p.is_none()) return std::nullopt;
          return nb::cast<std::string>(nb::str(fspath(p)));
        };
        o.geojson = text(geojson);
        o.edit = text(edit);
        // The value is converted as Python's int() does, so the text "4326" is accepted as well as
        // the number.
        if (!epsg.is_none()) o.epsg = glue::py_index(nb::int_(epsg));
        nb::object seams_mod = nb::module_::import_("velmora.photo.seams");
        sm::Settings ss = velmora::seams_py::settings_table().read_from(seams_mod);
        // Read at this moment, compared exactly.
        o.consensus = bk::seam_consensus_on(ss, glue::env_text("VELMORA_SEAM_CONSENSUS_2D"));
        bk::Settings s = g_settings->read();
        // The colour balance flag takes the place of want_rr, so radiometry's PLANE is read only
        // when colours are balanced.
        bk::PrepareOptions po = prepare_options(color_balance);
        rm::Settings rs = velmora::radiometry_py::settings_from_py();
        glue::PyRef pref(progress);
        std::function<void(double)> pg = [pref](double fr) {
          // The engine calls this without the lock, so it is taken for the call into Python. An
          // exception raised by progress travels back through the engine to the catch below.
          nb::gil_scoped_acquire gil;
          pref.get()(nb::float_(fr));
        };
        Cancel cc = glue::cancel_fn(cancel);
        Progress lg = log_fn(log);
        // Collects the INFO changes as plain data during the build, since the dictionary itself
        // cannot be touched without the lock.
        bk::InfoOps info;
        bk::SeamBuildResult r;
        try {
          r = glue::nogil([&] { return bk::build_seams(s, po, rs, ss, in, o, pg, cc, lg, info); });
        } catch (...) {
          // Records the changes made before the failure or cancellation, then rethrows, so INFO
          // tells how far the build came.
          apply_info(const_cast<nb::module_&>(m), info);
          throw;
        }
        apply_info(const_cast<nb::module_&>(m), info);
        // Stays None when the engine returns no seam weights; weights that are present but empty
        // give an empty list instead.
        nb::object sw = nb::none();
        if (r.seam_w) {
          nb::list l;
          for (auto& w : *r.seam_w)
            l.append(nb::make_tuple(w.r0, w.c0, glue::mat_to_numpy(w.weights)));
          sw = l;
        }
        return nb::make_tuple(r.f, sw, r.color ? color_fit_to_py(*r.color) : nb::none());
      },
      "metas"_a, "Ls"_a, "ts"_a, "corners"_a, "gains"_a, "means"_a, "res"_a, "minE"_a, "maxN"_a,
      "W"_a, "H"_a, "progress"_a, "cancel"_a.none(), "color_balance"_a = true,
      "log"_a.none() = nb::none(), "find_seams"_a = true, "geojson"_a.none() = nb::none(),
      "epsg"_a.none() = nb::none(), "edit"_a.none() = nb::none());
}

}  // namespace velmora::brasken_py
