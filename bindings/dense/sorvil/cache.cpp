// depth_key, save_depth and load_depth: the fingerprint and the depth cache archive, in
// the engine; the binding only reads the depth set's fields and builds the objects back.
#include <nanobind/stl/string.h>

#include <string>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/sorvil/depth_cache.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/records.hpp"
#include "glue/host.hpp"

namespace velmora::sorvil_py {

using namespace nb::literals;

namespace {

// save_depth and load_depth mirror each other around the engine's archive, and depth_key makes the
// fingerprint text that a caller can pass to both as the key. On saving, the small helpers bring
// host arrays to fixed types and collect them as matrix views in one DepthCacheData, which the
// engine writes without the interpreter lock. On loading, the engine returns plain C++ data or
// nothing, and the binding rebuilds the views, dicts and DepthSet from it. Device and LiDAR facts
// travel as JSON, built from Python values by plain_of.
nb::object np() { return nb::module_::import_("numpy"); }

// This is Python's str(), so None would become the text "None". Where None has a meaning of its
// own, as for extra, the caller tests for it first.
std::string text(nb::handle x) { return nb::cast<std::string>(nb::str(x)); }

// The save reads the host's grids in place (converted first only when their type or layout
// differs): each array joins `keep`, which holds it until the save returns.
using Keep = std::vector<nb::object>;

// The array behind the matrix may be a temporary made by the conversion, so it joins keep before
// the view is returned. Without that its memory could be released while the engine still reads it.
// Anything but two dimensions is refused, including a grid of shape (h, w, 1).
cv::Mat view(nb::handle a, const char* dtype, Keep& keep) {
  nb::object c = glue::contiguous(np().attr("asarray")(a), dtype);
  if (nb::cast<size_t>(c.attr("ndim")) != 2) throw ValueError("expected a 2-D array");
  keep.push_back(c);
  return glue::mat_view(c);
}

// Costs: the half bits themselves when the host holds float16 (as compute_depth and
// load_depth give them), float32 otherwise.
cv::Mat cost_view(nb::handle a, Keep& keep) {
  nb::object arr = np().attr("asarray")(a);
  const nb::object kind = arr.attr("dtype").attr("str");
  // "<f2" is numpy's name for little-endian float16. Viewing it as uint16 changes the type but not
  // the bits, so a cost of 1.0 is passed as 15360 (0x3C00). Big-endian halves do not match and
  // take the float32 path.
  if (nb::cast<std::string>(kind) == "<f2")
    return view(glue::contiguous(arr, "float16").attr("view")("uint16"), "uint16", keep);
  return view(arr, "float32", keep);
}

// Masks as bytes whose "not zero" is the pixel: bool and 8-bit masks as they are (packing
// reads only "not zero"), any other type through bool.
cv::Mat mask_view(nb::handle a, Keep& keep) {
  // An int8 value of -1 viewed as uint8 is 255, still not zero. Other types must pass through bool
  // before uint8, because a direct cast would turn 0.5 into 0 and drop the pixel.
  nb::object arr = np().attr("asarray")(a);
  const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("str"));
  if (kind == "|b1") return view(glue::contiguous(arr, "bool").attr("view")("uint8"), "uint8", keep);
  if (kind == "|u1" || kind == "|i1") return view(arr.attr("view")("uint8"), "uint8", keep);
  return view(arr.attr("astype")("bool").attr("astype")("uint8"), "uint8", keep);
}

// A host value as the cache's JSON writer reads it.
sv::PlainValue plain_of(nb::handle v) {
  using K = sv::PlainValue::Kind;
  sv::PlainValue p;
  PyObject* o = v.ptr();
  const bool list = PyList_Check(o) || PyTuple_Check(o), dict = PyDict_Check(o);
  if (v.is_none() || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o)) {
    // Bool is tested before int because Python's bool is a subclass of int, and True would
    // otherwise be stored as a number.
    p.kind = v.is_none() ? K::None : PyBool_Check(o) ? K::Bool : PyLong_Check(o) ? K::Int
             : PyFloat_Check(o) ? K::Float : K::Text;
    p.leaf = glue::py_fact(v);
    return p;
  }
  // Only values that are not leaves record their type name. A numpy float32 scalar, for instance,
  // ends as Other with the type "float32", while a numpy float64 is a Python float and was already
  // returned as a leaf.
  p.type = text(nb::handle((PyObject*)Py_TYPE(o)).attr("__name__"));
  if (list) {
    p.kind = K::List;
    for (nb::handle x : v) p.items.push_back(plain_of(x));
  } else if (dict) {
    p.kind = K::Dict;
    // Keys are converted like values, so a dict with integer keys keeps their kind, and the
    // entries stay in the dict's order.
    for (nb::handle kv : v.attr("items")()) p.entries.emplace_back(plain_of(kv[0]), plain_of(kv[1]));
  } else {
    p.kind = K::Other;
  }
  return p;
}

nb::object py_of(const Fact& f) { return glue::fact_py(f); }

}  // namespace

void bind_cache(nb::module_& m) {
  m.def(
      "depth_key",
      [](nb::handle fennik, nb::handle res_m, nb::handle iters, nb::handle extra) {
        // The constants are read at each call and enter the fingerprint along with the record's
        // data.
        const sv::Settings s = settings().read();
        std::vector<std::vector<double>> numbers;
        for (const char* name : {"R", "C", "f", "K", "k", "X"}) {
          nb::object v = fennik.attr(name);
          // A field that is None still adds an empty list, so the later fields keep their
          // positions: with K unset, k is still the fifth list.
          numbers.push_back(v.is_none() ? std::vector<double>{} : glue::doubles(v));
        }
        std::vector<std::string> paths;
        for (nb::handle p : fennik.attr("paths")) paths.push_back(text(p));
        const double r = glue::py_float(res_m);
        // PyNumber_Long converts as int() does, so 6.9 gives 6 and the text "6" is accepted. A
        // null result means a Python error is pending, and it is rethrown.
        nb::object it = nb::steal(PyNumber_Long(iters.ptr()));
        if (!it.is_valid()) throw nb::python_error();
        const long long n = nb::cast<long long>(it);
        // None and the empty string give the same fingerprint.
        const std::string ex = extra.is_none() ? std::string() : text(extra);
        return sv::depth_key(numbers, paths, r, n, ex, s);
      },
      "fennik"_a, "res_m"_a, "iters"_a = 6, "extra"_a.none() = "",
      "Van tay cua lan tinh do sau (camera, diem, ten anh, do phan giai, thiet lap): SHA-1.");

  m.def(
      "save_depth",
      [](nb::handle ds, nb::handle path, nb::handle key, nb::handle dsm, nb::handle water) {
        const glue::DepthSetFields f = glue::depth_set_fields(
            ds, glue::kDepthRefs | glue::kDepthRes | glue::kDepthZg | glue::kDepthDevices | glue::kDepthSources |
                    glue::kDepthMaps | glue::kDepthMasks | glue::kDepthLidar);
        sv::DepthCacheData d;
        // Declared outside the nogil call, so the arrays outlive the write and are released only
        // when the lock is held again.
        Keep keep;
        d.key = text(key);
        for (nb::handle r : f.refs) d.refs.push_back((int)glue::py_index(r));
        d.res_m = glue::py_float(f.res_m);
        d.zg = glue::py_float(f.fennik_zg);
        nb::list devs = nb::steal<nb::list>(PySequence_List(f.devices.ptr()));
        d.devices = sv::cache_json(plain_of(devs));
        for (nb::handle kv : f.srcs_of.attr("items")()) {
          std::vector<int> l;
          for (nb::handle j : kv[1]) l.push_back((int)glue::py_index(j));
          d.srcs.emplace_back((int)glue::py_index(kv[0]), std::move(l));
        }
        for (nb::handle kv : f.maps.attr("items")()) {
          sv::CacheMap cm;
          cm.r = (int)glue::py_index(kv[0]);
          // Element 1 of the map tuple is not stored. load_depth puts None in that place, so the
          // tuple keeps its three elements.
          nb::object t = nb::borrow(kv[1]);
          cm.depth = view(t[nb::int_(0)], "float32", keep);
          cm.cost = cost_view(t[nb::int_(2)], keep);
          cm.mask = mask_view(f.masks[kv[0]], keep);
          d.maps.push_back(std::move(cm));
        }
        // An empty dict counts as no LiDAR: its info is not saved either, and both fields come
        // back as None on loading.
        if (!f.lidar.is_none() && glue::py_truth(f.lidar)) {
          for (nb::handle kv : f.lidar.attr("items")()) d.lidar.emplace_back((int)glue::py_index(kv[0]), mask_view(kv[1], keep));
          if (!f.lidar_info.is_none()) d.lidar_info = sv::cache_json(plain_of(f.lidar_info));
        }
        if (!dsm.is_none()) {
          // The length is checked before unpacking so that the error can name the expected items
          // and the count received. An object without a length gives -1 and its own Python error
          // is raised.
          const Py_ssize_t n = PyObject_Length(dsm.ptr());
          if (n < 0) throw nb::python_error();
          if (n != 5) throw ValueError("dsm must be (x0, y1, Z, res, support), got " + std::to_string(n) + " items");
          std::vector<nb::object> t = unpack_n(dsm, 5);
          sv::CacheDsm g;
          g.x0 = glue::py_float(t[0]);
          g.y1 = glue::py_float(t[1]);
          g.Z = view(t[2], "float32", keep);
          g.res = glue::py_float(t[3]);
          g.support = view(np().attr("asarray")(t[4]).attr("astype")("uint8"), "uint8", keep);
          d.dsm = std::move(g);
        }
        if (!water.is_none()) {
          sv::CacheWater w;
          // The order here differs from the DSM's: res comes before the grid in the water tuple
          // and after it in the DSM tuple.
          w.x0 = glue::py_float(water[nb::int_(0)]);
          w.y1 = glue::py_float(water[nb::int_(1)]);
          w.res = glue::py_float(water[nb::int_(2)]);
          w.L = view(water[nb::int_(3)], "float32", keep);
          d.water = std::move(w);
        }
        const std::string p = glue::fs_path(path);
        return glue::nogil([&] { return sv::save_depth(d, p); });
      },
      "ds"_a, "path"_a, "key"_a, "dsm"_a.none() = nb::none(), "water"_a.none() = nb::none(),
      "Ghi DepthSet (+ DSM, mat nuoc) vao mot tep .npz (ten tam roi doi ten); tra ve so byte.");

  m.def(
      "load_depth",
      [](nb::handle fennik, nb::handle path, nb::handle key, nb::handle progress) -> nb::object {
        const sv::Settings s = settings().read();
        // A path of None reaches the engine as an empty string instead of raising here.
        const std::string p = path.is_none() ? std::string() : glue::fs_path(path);
        const std::string k = text(key);
        const long long n = (long long)nb::len(nb::object(fennik.attr("C")));
        ViewLoader load = view_loader(fennik);
        const Progress prog = glue::progress_fn(progress);
        std::optional<sv::LoadedDepth> r =
            glue::nogil([&] { return sv::load_depth(p, k, n, load, s, prog); });
        // Nothing usable gives a bare None instead of a tuple, so callers must test the result
        // before unpacking it.
        if (!r) return nb::none();
        nb::dict views;
        for (auto& [i, v] : r->views) {
          // to_py does not carry the guide over, so it is set by hand afterwards. An empty guide
          // leaves the field unset, and PyView::get then raises AttributeError for it.
          cv::Mat guide = v.guide;
          nb::object pv = to_py(v);
          if (!guide.empty()) nb::cast<PyView&>(pv).f[GUIDE] = glue::mat_to_numpy(guide);
          views[nb::int_(i)] = pv;
        }
        nb::list refs;
        for (int i : r->refs) refs.append(nb::int_(i));
        nb::dict maps, masks;
        for (auto& mp : r->maps) {
          maps[nb::int_(mp.r)] = nb::make_tuple(glue::mat_to_numpy(mp.depth), nb::none(), glue::float16_array(mp.cost));
          masks[nb::int_(mp.r)] = glue::bool_array(mp.mask);
        }
        nb::dict srcs;
        // The cached source keys are text, so "12" is parsed back to the integer 12 to match the
        // photo numbers used as keys in the other dicts.
        for (auto& [k, l] : sv::cached_sources(r->srcs)) srcs[nb::int_(nb::str(k.c_str()))] = nb::cast(l);
        nb::object lidar = nb::none(), lidar_info = nb::none();
        if (!r->lidar.empty()) {
          nb::dict l;
          for (const auto& [i, mk] : r->lidar) l[nb::int_(i)] = glue::bool_array(mk);
          lidar = l;
          lidar_info = r->lidar_info.is_null() ? nb::none() : py_of(r->lidar_info);
        }
        // The depth set's fields, in their published order.
        const std::pair<const char*, nb::object> fields[] = {
            {"views", views},          {"refs", refs},   {"maps", maps},
            {"masks", masks},          {"srcs_of", srcs}, {"devices", py_of(r->devices)},
            {"seconds", nb::float_(0.0)}, {"res_m", nb::float_(r->res_m)}, {"fennik_zg", nb::float_(r->zg)},
            {"lidar", lidar},          {"lidar_info", lidar_info}};
        // DepthSet is looked up on the module at each call and created without arguments, so the
        // class must allow that and accept the attributes set below.
        nb::object ds = settings().module().attr("DepthSet")();
        for (const auto& [name, value] : fields) nb::setattr(ds, name, value);
        nb::object dsm = nb::none(), water = nb::none();
        // Both tuples have the layout save_depth expects, so they can be passed straight back to
        // it. Either stays None when the archive held no such grid.
        if (r->dsm)
          dsm = nb::make_tuple(r->dsm->x0, r->dsm->y1, glue::mat_to_numpy(r->dsm->Z), r->dsm->res,
                               glue::mat_to_numpy(r->dsm->support));
        if (r->water)
          water = nb::make_tuple(r->water->x0, r->water->y1, r->water->res, glue::mat_to_numpy(r->water->L));
        return nb::make_tuple(ds, dsm, water);
      },
      "fennik"_a, "path"_a, "key"_a, "progress"_a.none() = nb::none(),
      "Doc lai DepthSet tu tep cache neu dung khoa (anh duoc nap lai); None neu khong dung duoc.");
}

}  // namespace velmora::sorvil_py
