// Rendering side of the fast 2D mosaic: prepared photographs, warping and the
// prepared-photo cache.
#include <nanobind/stl/string.h>

#include "glue/convert/arrays.hpp"
#include "glue/convert/mosaic.hpp"
#include "glue/convert/numpy.hpp"
#include "glue/convert/records.hpp"
#include "glue/glue.hpp"
#include "photo/brasken/bind.hpp"
#include "photo/brasken/mosaic/prepared.hpp"
#include "photo/brasken/mosaic/prepared_cache.hpp"

namespace velmora::brasken_py {
namespace {

namespace nb = nanobind;
namespace bk = velmora::brasken;
using namespace nb::literals;

// Borrowed pointer, set by bind_mosaic. prepare_options reads through it, so the table must
// outlive the module's functions.
const glue::Settings<bk::Settings>* g_settings = nullptr;

nb::object np() { return nb::module_::import_("numpy"); }

// The options of a preparation: brasken's constants and, when radius arrays are asked
// for, radiometry's PLANE switch, both as they stand now.
bk::PrepareOptions prepare_options(bool want_rr) {
  // The module is imported in either case, but PLANE is looked up only when radius arrays are
  // wanted; otherwise plane is false whatever the module says.
  nb::object rm = nb::module_::import_("velmora.photo.radiometry");
  bool plane = want_rr ? glue::py_truth(rm.attr("PLANE")) : false;
  return bk::PrepareOptions(g_settings->read(), plane);
}

// A read-only numpy array over the matrix (its buffer shared, not copied).
nb::object frozen(const cv::Mat& m) {
  nb::object a = glue::mat_to_numpy(m);
  // The buffer belongs to a cached photograph as well, so a write through numpy would change what
  // later callers get from the cache.
  a.attr("flags").attr("writeable") = false;
  return a;
}

// Builds the dictionary that prepared_from_py reads back. With share the arrays are read-only
// windows on the matrices; without it each matrix is cloned and the caller may write to the
// result.
nb::object prepared_to_py(const bk::PreparedImage& p, bool share) {
  nb::dict d;
  auto conv = [&](const cv::Mat& m) { return share ? frozen(m) : glue::mat_to_numpy(m.clone()); };
  d["img"] = conv(p.img);
  d["wm"] = conv(p.wm);
  // An empty matrix stands for no radius array and becomes None; prepared_from_py maps None back
  // to an empty matrix.
  d["rr"] = p.rr.empty() ? nb::none() : conv(p.rr);
  d["sx"] = nb::float_(p.sx);
  d["sy"] = nb::float_(p.sy);
  d["q"] = nb::int_(p.q);
  return d;
}

// A copy in engine storage of an array as the dtype (the cache's shared values are
// read-only arrays).
cv::Mat owned(nb::handle a, const char* dtype) {
  // Holds the array the matrix may point into. The clone is finished before keep is destroyed, so
  // the returned matrix has its own pixels.
  std::vector<nb::object> keep;
  return glue::held_mat(a, dtype, keep).clone();
}

// A prepared photograph from its dictionary; the arrays are copied into engine storage.
bk::PreparedImage prepared_from_py(nb::handle pr) {
  bk::PreparedImage p;
  p.img = owned(pr["img"], "uint8");
  p.wm = owned(pr["wm"], "float32");
  nb::object rr = pr["rr"];
  if (!rr.is_none()) p.rr = owned(rr, "float32");
  p.sx = glue::py_float(pr["sx"]);
  p.sy = glue::py_float(pr["sy"]);
  // Dictionaries without a "q" entry count as q = 1.
  nb::object q = nb::borrow(PyMapping_HasKeyString(pr.ptr(), "q") ? pr["q"] : nb::int_(1));
  p.q = (int)glue::py_index(q);
  // Tested on the converted matrix, so a grey image of shape (h, w) is refused here rather than
  // inside the warp.
  if (p.img.channels() != 3) throw nb::value_error("img must be (h, w, 3)");
  return p;
}

// Width comes first, as in cv::Size and opposite to numpy shapes: (640, 480) means 640 columns and
// 480 rows.
cv::Size size_of(nb::handle size) {
  nb::object s = nb::tuple(size);
  if (nb::len(s) != 2) throw nb::value_error("size must be (width, height)");
  return cv::Size((int)glue::py_index(s[0]), (int)glue::py_index(s[1]));
}

nb::object warped_to_py(const bk::Warped& w) {
  nb::object img = glue::mat_to_numpy(w.img), wt = glue::mat_to_numpy(w.weight);
  // The tuple has two or three elements depending on whether radius data was warped, so callers
  // must know which they asked for.
  if (w.rr.empty()) return nb::make_tuple(img, wt);
  return nb::make_tuple(img, wt, glue::mat_to_numpy(w.rr));
}

// ------------------------------------------------------------------ PreparedCache

struct PyCache {
  std::unique_ptr<bk::PreparedCache> cache;
  // The caller's own object, handed back by the metas property; the cache works on records
  // converted from it.
  nb::object metas;
};

// Makes a new dictionary on each call, so adding or removing keys leaves the cache alone, while
// the arrays inside share its buffers. An entry held as null shows as None.
nb::object cache_store(PyCache& c) {
  nb::dict d;
  for (auto& [i, pr] : c.cache->entries())
    d[nb::int_(i)] = pr ? prepared_to_py(*pr, true) : nb::none();
  return d;
}

}  // namespace

void bind_mosaic(nb::module_& m, const glue::Settings<bk::Settings>& settings) {
  // Has to be set before any bound function runs, since prepare_options dereferences it without a
  // check.
  g_settings = &settings;
  // A transform without inverse fails as numpy's own inverse does. Registered after the
  // glue's translator, so it is tried first.
  nb::register_exception_translator(
      [](const std::exception_ptr& p, void*) {
        // Only SingularMatrix is caught; any other exception leaves the rethrow and passes on to
        // the next translator.
        try {
          std::rethrow_exception(p);
        } catch (const bk::SingularMatrix& e) {
          nb::object err = np().attr("linalg").attr("LinAlgError");
          PyErr_SetString(err.ptr(), e.what());
        }
      },
      nullptr);

  m.def(
      "prepare_image",
      [](nb::handle meta, double res, bool want_rr) -> nb::object {
        bk::MetaRecord r = glue::meta_mosaic_from_py(meta);
        // Reads Python attributes, so it has to run before the lock is released below.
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
        // Copies the pixels first, so another Python thread that writes to the arrays during the
        // unlocked warp cannot disturb it.
        bk::PreparedImage p = prepared_from_py(pr);
        Eigen::Matrix2d Lm = glue::map_matrix(L);
        Eigen::Vector2d tv = glue::map_offset(t);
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
        bk::MetaRecord r = glue::meta_mosaic_from_py(meta);
        Eigen::Matrix2d Lm = glue::map_matrix(L);
        Eigen::Vector2d tv = glue::map_offset(t);
        cv::Size sz = size_of(size);
        bk::PrepareOptions o = prepare_options(want_rr);
        // Prepares and warps in one engine call; an empty result, turned into None below, means
        // there is no window to return.
        auto w = glue::nogil([&] {
          return bk::warp_window(o, r, Lm, tv, res, minE, maxN, grow, c0, sz, want_rr);
        });
        return w ? warped_to_py(*w) : nb::none();
      },
      "m"_a, "L"_a, "t"_a, "res"_a, "minE"_a, "maxN"_a, "grow"_a, "c0"_a, "size"_a,
      "want_rr"_a = false);

  nb::class_<PyCache>(m, "PreparedCache")
      .def(
          "__init__",
          [](PyCache* self, nb::handle metas, double res, bool want_rr, long long budget) {
            // The records are converted before the object is constructed, so a bad record raises
            // while self is still raw memory.
            std::vector<bk::MetaRecord> recs;
            for (nb::handle x : metas) recs.push_back(glue::meta_mosaic_from_py(x));
            // nanobind passes uninitialised storage to __init__, so the members must be
            // constructed in place before they can be assigned.
            new (self) PyCache();
            self->metas = nb::borrow(metas);
            // The preparation options are read once, here. Constants changed afterwards are not
            // read again for this cache.
            self->cache = std::make_unique<bk::PreparedCache>(std::move(recs), res, want_rr, budget,
                                                              prepare_options(want_rr));
          },
          "metas"_a, "res"_a, "want_rr"_a, "budget"_a)
      .def_prop_ro("metas", [](PyCache& c) { return c.metas; })
      .def_prop_ro("res", [](PyCache& c) { return c.cache->res(); })
      .def_prop_ro("want_rr", [](PyCache& c) { return c.cache->want_rr(); })
      .def_prop_ro("budget", [](PyCache& c) { return c.cache->budget(); })
      .def_prop_ro("store", [](PyCache& c) { return cache_store(c); })
      .def_prop_ro("bytes", [](PyCache& c) { return c.cache->bytes(); })
      .def_static(
          "_size",
          [](nb::handle pr) -> long long {
            // Counts the array bytes only. With img of 100 x 200 x 3 uint8 and wm of 100 x 200
            // float32 the sum is 60000 + 80000 = 140000; an rr like wm makes it 220000.
            if (pr.is_none()) return 0;
            nb::object img = pr["img"], wm = pr["wm"], rr = pr["rr"];
            long long n = glue::nbytes(img) + glue::nbytes(wm);
            if (!rr.is_none()) n += glue::nbytes(rr);
            return n;
          },
          "pr"_a.none())
      .def(
          "_put",
          [](PyCache& c, long long i, nb::handle pr) {
            bk::PreparedPtr p;
            // The arrays are copied in while the lock is held; None leaves p null, which is stored
            // as such for index i.
            if (!pr.is_none()) p = std::make_shared<const bk::PreparedImage>(prepared_from_py(pr));
            glue::nogil([&] { c.cache->put(i, std::move(p)); });
          },
          "i"_a, "pr"_a.none())
      .def(
          "get",
          [](PyCache& c, long long i) -> nb::object {
            // The local pointer keeps the photograph alive while its dictionary is built, even if
            // the cache drops the entry meanwhile.
            bk::PreparedPtr p = glue::nogil([&] { return c.cache->get(i); });
            if (!p) return nb::none();
            return prepared_to_py(*p, true);
          },
          "i"_a)
      .def(
          "prefetch",
          [](PyCache& c, nb::handle ids, int workers) {
            // The ids are turned into plain integers first, because no Python object may be
            // touched once the lock is released.
            std::vector<long long> v;
            for (nb::handle x : ids) v.push_back(glue::py_index(x));
            glue::nogil([&] { c.cache->prefetch(v, workers); });
          },
          "ids"_a, "workers"_a = 4);

  bind_mosaic_seams(m, settings);
}

}  // namespace velmora::brasken_py
