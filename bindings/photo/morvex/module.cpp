// velmora.photo.morvex: base-map alignment of a finished orthophoto. The engine measures,
// decides and corrects; this file converts values, picks the tile fetcher and the
// north-up warp (the built-in C++ ones, or a host's replacement wrapped to take the
// interpreter lock per call) and builds the result dictionary.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "geodata/pelsor/warp.hpp"
#include "geodata/tralmet/tralmet.hpp"
#include "glue/glue.hpp"
#include "photo/morvex/settings_table.hpp"
#include "photo/morvex/apply.hpp"
#include "photo/morvex/basemap.hpp"
#include "photo/morvex/estimate.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace mv = velmora::morvex;
namespace glue = velmora::glue;
using velmora::raster::Affine;

namespace {

// Exposes the alignment engine to Python. The long-running entry points convert their arguments
// and wrap their callbacks while holding the interpreter lock, then run the engine inside
// glue::nogil, so a wrapper that calls back into Python must take the lock itself. Settings are
// read from the module into a local copy at the start of the calls that use them, which keeps one
// run consistent. Engine results go back through to_dict, whose entries summary later reads to
// build its text lines.
const char* kDoc =
    "Can chinh anh truc giao theo ban do nen (anh ve tinh) khi KHONG co DRIMBLE.\n"
    "\n"
    "Cach lam:\n"
    "  1. Tai cac o ban do nen phu vung anh (qua tralmet: co cache, thu lai, bo o 'chua co du "
    "lieu'), nan ve cung "
    "luoi UTM voi anh truc giao.\n"
    "  2. Lay cac goc canh ro tren anh truc giao (mai nha, ngoc duong...), tim vi tri khop nhat "
    "tren ban do nen bang "
    "tuong quan chuan hoa.\n"
    "  3. Uoc luong phep dong dang (ty le + xoay + tinh tien) bang RANSAC; chi nhan khi du diem "
    "khop, phan bo rong, "
    "sai so du nho.\n"
    "  4. Sua geotransform cua anh truc giao / DSM (khong lay mau lai neu khong xoay); neu xoay "
    "dang ke thi dua ve "
    "luoi huong Bac.\n"
    "\n"
    "Gioi han (noi ro trong bao cao): do chinh xac TUYET DOI bang do chinh xac cua ban do nen "
    "(thuong vai met); chi "
    "sua toa do NGANG,\n"
    "khong sua do cao. Day KHONG thay the diem do thuc dia (DRIMBLE).\n";

// A reference to the function-local static in settings_table(), not a copy: define() at load and
// read() in the calls below work on the same table.
glue::Settings<mv::Settings>& kSettings = velmora::morvex_py::settings_table();

// os.fspath accepts str and path-like objects and raises TypeError for the rest; a bytes path
// passes it but then fails the cast to text.
std::string fspath(nb::handle p) {
  return nb::cast<std::string>(nb::module_::import_("os").attr("fspath")(p));
}

// Bytes of a tile result; TypeError (not a tile without data) for anything else that tests true.
std::optional<std::string> tile_bytes(nb::handle r) {
  // None and b"" test false and mean "no tile". The test itself can raise, as for a numpy array of
  // several elements, hence the check for a negative result.
  int t = PyObject_IsTrue(r.ptr());
  if (t < 0) throw nb::python_error();
  if (!t) return std::nullopt;
  Py_buffer view;
  // bytes, bytearray and memoryview offer a buffer; a str or a non-zero int does not, and that is
  // where the TypeError arises.
  if (PyObject_GetBuffer(r.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
  // Copied, because the view ends at the release below and the caller uses the bytes after the
  // Python object is gone.
  std::string out(static_cast<const char*>(view.buf), (size_t)view.len);
  PyBuffer_Release(&view);
  return out;
}

// The fetcher `tralmet.fetch_url_tile` names at this moment.
mv::TileFetcher resolve_fetcher(nb::module_ m, const std::string& url, const std::string& sid) {
  // Looked up once per binding call: a replacement set on the module takes effect at the next
  // call, while a run in progress keeps the fetcher it started with.
  nb::object fn = m.attr("tralmet").attr("fetch_url_tile");
  nb::object builtin =
      nb::module_::import_("velmora.geodata.tralmet").attr("_builtin_fetch_url_tile");
  // Identity decides. An unreplaced function is bypassed and the C++ fetcher called directly,
  // without touching the interpreter lock for each tile.
  if (fn.is(builtin))
    return [url, sid](long long z, long long x, long long y) {
      // 3 and 10 are the same values that a replacement gets below as attempts and timeout.
      return velmora::tralmet::fetch_url_tile(url, sid, z, x, y, 3, 10);
    };
  glue::PyRef ref(fn);
  return [ref, url, sid](long long z, long long x, long long y) -> std::optional<std::string> {
    // The engine calls this with the lock released. The guard is declared before r, so r is also
    // destroyed while the lock is held.
    nb::gil_scoped_acquire gil;
    nb::object r;
    try {
      r = ref.get()(nb::str(url.c_str(), url.size()), nb::str(sid.c_str(), sid.size()), z, x, y,
                    "attempts"_a = 3, "timeout"_a = 10);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests end the download
      throw velmora::RuntimeError(e.what());   // a failed fetch: a tile without data
    }
    // Outside the try on purpose of scope: a wrong result type stays a Python TypeError and is not
    // turned into the RuntimeError that marks a failed fetch.
    return tile_bytes(r);
  };
}

// `pelsor.warp_file` as it stands when a warp is needed.
mv::NorthUpWarp resolve_warp() {
  // Unlike the fetcher, the lookup sits inside the lambda and is repeated for each warp, so
  // nothing is imported when no warp is needed.
  return [](const std::string& src, const std::string& dst, const std::string& wkt) {
    nb::gil_scoped_acquire gil;
    nb::object pelsor = nb::module_::import_("velmora.geodata.pelsor");
    nb::object fn = pelsor.attr("warp_file");
    if (fn.is(pelsor.attr("_builtin_warp_file"))) {
      // The lock was needed only for the lookup. This inner guard ends before pelsor and fn are
      // destroyed, so their references are dropped with the lock held again.
      nb::gil_scoped_release nogil;
      velmora::pelsor::warp_file(src, dst, wkt);
      return;
    }
    // A replacement gets a pyproj CRS object instead of WKT text, or None when the text is empty;
    // pyproj is imported only in the first case.
    nb::object crs =
        wkt.empty() ? nb::none() : nb::module_::import_("pyproj").attr("CRS").attr("from_wkt")(wkt);
    fn(nb::str(src.c_str(), src.size()), nb::str(dst.c_str(), dst.size()), crs);
  };
}

// Coefficients go row by row, (a, b, c) then (d, e, f): 1, 0, 2.5, 0, 1, -1 moves x by 2.5 and y
// by -1.
nb::object to_py_affine(const Affine& a) {
  return nb::module_::import_("affine").attr("Affine")(a.a, a.b, a.c, a.d, a.e, a.f);
}

// An affine.Affine or any sequence starting with the six numbers a..f.
Affine to_affine(nb::handle h) {
  // An affine.Affine iterates over nine numbers; the loop stops after six, so its constant last
  // row 0, 0, 1 is not read.
  nb::object it = nb::iter(h);
  double v[6];
  for (int k = 0; k < 6; ++k) {
    nb::object x = nb::steal(PyIter_Next(it.ptr()));
    // PyIter_Next returns null both at the end and on failure. Only the error indicator tells a
    // short sequence from an iterator that raised.
    if (!x.is_valid()) {
      if (PyErr_Occurred()) throw nb::python_error();
      throw nb::type_error("the correction needs six numbers a, b, c, d, e, f");
    }
    // Goes through Python's float(), so ints and numpy scalars are accepted as well.
    v[k] = nb::cast<double>(nb::float_(x));
  }
  return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

// r.keys decides which entries appear and in what order. A listed key must have its optional field
// filled, since the field is dereferenced directly, and a key without a branch here is left out of
// the dictionary.
nb::dict to_dict(const mv::Result& r) {
  nb::dict d;
  for (const std::string& k : r.keys) {
    nb::str key(k.c_str());
    if (k == "ok")
      d[key] = nb::bool_(r.ok);
    else if (k == "matches")
      d[key] = *r.matches;
    else if (k == "inliers")
      d[key] = *r.inliers;
    else if (k == "rms_m")
      d[key] = *r.rms_m;
    else if (k == "scale")
      d[key] = *r.scale;
    else if (k == "rot_deg")
      d[key] = *r.rot_deg;
    else if (k == "spread")
      d[key] = *r.spread;
    else if (k == "zoom")
      d[key] = *r.zoom;
    else if (k == "cover")
      d[key] = *r.cover;
    else if (k == "reason")
      d[key] = nb::str(r.reason->c_str());
    else if (k == "A")
      d[key] = to_py_affine(*r.A);
    else if (k == "shift_center")
      d[key] = nb::make_tuple(r.shift_center->first, r.shift_center->second);
    else if (k == "applied")
      d[key] = nb::bool_(*r.applied);
  }
  return d;
}

// Takes an object with left, bottom, right and top attributes, or a sequence of exactly four
// numbers in that order.
mv::Bounds to_bounds(nb::handle b) {
  if (nb::hasattr(b, "left"))
    return {nb::cast<double>(nb::float_(b.attr("left"))),
            nb::cast<double>(nb::float_(b.attr("bottom"))),
            nb::cast<double>(nb::float_(b.attr("right"))),
            nb::cast<double>(nb::float_(b.attr("top")))};
  auto v = nb::cast<std::vector<double>>(b);
  if (v.size() != 4) throw nb::value_error("bounds need left, bottom, right, top");
  return {v[0], v[1], v[2], v[3]};
}

// CRS objects that offer to_wkt give their WKT; other values pass as str(), so "EPSG:4326" stays
// as written.
std::string crs_text(nb::handle crs) {
  if (nb::hasattr(crs, "to_wkt")) return nb::cast<std::string>(crs.attr("to_wkt")());
  return nb::cast<std::string>(nb::str(crs));
}

// A missing key and a None value both give empty text.
std::string text_of(nb::handle d, const char* key) {
  nb::object v = nb::borrow<nb::dict>(d).attr("get")(key);
  return v.is_none() ? std::string() : nb::cast<std::string>(nb::str(v));
}

}  // namespace

VELMORA_MODULE(morvex, m) {
  glue::init_module(m);
  // Must be bound here, because resolve_fetcher reads the tralmet attribute of this module on each
  // call.
  glue::bind_import(m, "tralmet", "velmora.geodata.tralmet");
  m.doc() = kDoc;
  const mv::Settings defaults{};
  kSettings.define(m, defaults);
  // Signature defaults are fixed at load: assigning DEFAULT_URL on the module later does not
  // change the url used when the argument is omitted.
  const std::string url0 = defaults.DEFAULT_URL, sid0 = defaults.DEFAULT_ID;

  m.def(
      "_tile_xy", [](double lon, double lat, long long z) { return mv::tile_xy(lon, lat, z); },
      "lon"_a, "lat"_a, "z"_a);

  m.def(
      "_fetch_basemap",
      [m](nb::handle bounds, nb::handle crs, const std::string& url, const std::string& sid,
          nb::handle progress) {
        mv::Settings s = kSettings.read();
        mv::Bounds b = to_bounds(bounds);
        std::string wkt = crs_text(crs);
        auto fetch = resolve_fetcher(m, url, sid);
        auto prog = glue::progress_fn(progress);
        // Only the engine runs unlocked; the numpy array and tuples are built after the lock is
        // back.
        mv::Mosaic mos = glue::nogil([&] { return mv::fetch_basemap(b, wkt, fetch, prog, s); });
        return nb::make_tuple(glue::mat_to_numpy(mos.mos), nb::make_tuple(mos.mx0, mos.my1),
                              mos.ext, mos.z, mos.cover);
      },
      "bounds"_a, "crs"_a, "url"_a, "sid"_a, "progress"_a.none(),
      "Tra ve (mosaic BGR, tile origin merc, ext, z, ty le o co du lieu) cho zoom cao nhat con du "
      "lieu (18 -> 17 -> 16).");

  m.def(
      "estimate",
      [m](nb::handle ortho_path, const std::string& url, const std::string& sid,
          nb::handle progress) {
        mv::Settings s = kSettings.read();
        std::string path = fspath(ortho_path);
        auto fetch = resolve_fetcher(m, url, sid);
        auto prog = glue::progress_fn(progress);
        mv::Result r = glue::nogil([&] { return mv::estimate(path, fetch, prog, s); });
        // Where the time of the last estimate went, for the benchmark.
        nb::dict t;
        // Replaced by each successful estimate; align does not update it.
        for (auto& [k, v] : r.timing) t[nb::str(k.c_str())] = v;
        m.attr("_LAST_TIMING") = t;
        return to_dict(r);
      },
      "ortho_path"_a, "url"_a = url0, "sid"_a = sid0, "progress"_a.none() = nb::none());

  m.def(
      "apply_affine",
      [](nb::handle path, nb::handle A, nb::handle progress) {
        std::string p = fspath(path);
        // Converted before the engine starts, so a malformed correction raises with the file
        // untouched.
        Affine a = to_affine(A);
        auto prog = glue::progress_fn(progress);
        auto warp = resolve_warp();
        glue::nogil([&] { mv::apply_affine(p, a, prog, warp); });
      },
      "path"_a, "A"_a, "progress"_a.none() = nb::none());

  m.def(
      "align",
      [m, sid0](nb::handle ortho_path, nb::handle other_paths, const std::string& url,
                nb::handle progress) {
        mv::Settings s = kSettings.read();
        std::string path = fspath(ortho_path);
        std::vector<std::optional<std::string>> others;
        for (nb::handle h : other_paths) {
          // None stays in the list as an empty entry, so positions still match the caller's.
          if (h.is_none())
            others.emplace_back();
          else
            others.emplace_back(fspath(h));
        }
        // align has no sid argument, so a custom url is still fetched under the default id.
        auto fetch = resolve_fetcher(m, url, sid0);
        auto prog = glue::progress_fn(progress);
        auto warp = resolve_warp();
        mv::Result r = glue::nogil([&] { return mv::align(path, others, fetch, warp, prog, s); });
        return to_dict(r);
      },
      "ortho_path"_a, "other_paths"_a = nb::tuple(), "url"_a = url0,
      "progress"_a.none() = nb::none());

  // The fit and acceptance of the estimate on given point pairs (for checking the tests).
  m.def(
      "_fit_pairs",
      [](const std::vector<std::pair<double, double>>& src,
         const std::vector<std::pair<double, double>>& dst, nb::handle bounds, int zoom,
         double cover) {
        // Pairs are matched by position, so unequal lengths are refused before the fit.
        if (src.size() != dst.size()) throw nb::value_error("src and dst differ in length");
        mv::Settings s = kSettings.read();
        // Runs with the lock held; no fetcher, warp or progress callback is involved.
        return to_dict(mv::fit_pairs(src, dst, to_bounds(bounds), zoom, cover, s));
      },
      "src"_a, "dst"_a, "bounds"_a, "zoom"_a = 18, "cover"_a = 1.0);

  m.def(
      "summary",
      [](nb::handle res) -> std::vector<std::string> {
        // None and an empty dictionary both give no lines at all.
        if (res.is_none() || nb::len(res) == 0) return {};
        nb::dict d = nb::borrow<nb::dict>(res);
        nb::object applied = d.attr("get")("applied");
        // A result without "applied" counts as not applied; its reason may be missing too and then
        // becomes empty text.
        if (applied.is_none() || !PyObject_IsTrue(applied.ptr()))
          return mv::summary_not_applied(text_of(d, "reason"));
        nb::object sc = d["shift_center"];
        // Direct indexing: a result marked applied must carry all these entries, or a KeyError is
        // raised.
        return mv::summary_applied(nb::cast<long long>(d["zoom"]), nb::cast<double>(d["scale"]),
                                   nb::cast<double>(d["rot_deg"]), nb::cast<double>(sc[0]),
                                   nb::cast<double>(sc[1]), nb::cast<long long>(d["inliers"]),
                                   nb::cast<long long>(d["matches"]), nb::cast<double>(d["rms_m"]));
      },
      "res"_a.none());
}
