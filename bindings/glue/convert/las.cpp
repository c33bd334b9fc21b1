/*
 * Carries LAS data across the Python boundary in both directions. Attributes of a host file object
 * become engine records, settings and a CRS, while headers, record blocks, chunks and survey
 * results become attributes, arrays and dictionaries. set_las_attrs writes the attributes that
 * las_attrs, las_records and las_crs read back, so names and the meaning of None must agree
 * between them. survey_py and summary_from_py share the keys of one dictionary in the same way.
 * These functions call into Python, so the caller must hold the interpreter lock.
 */
#include "glue/convert/las.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstring>

#include "base/errors.hpp"
#include "geodata/lidar/settings.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/crs.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {
namespace {

nb::object builtins() { return nb::module_::import_("builtins"); }
nb::object item(nb::handle seq, int i) { return seq[nb::int_(i)]; }

// PyNumber_Long returns a new reference, which steal takes over, or null with a Python error set.
// It converts as int() does, so 3.9 becomes 3.
nb::object int_of(nb::handle x) {
  nb::object v = nb::steal(PyNumber_Long(x.ptr()));
  if (!v.is_valid()) throw nb::python_error();
  return v;
}
// A negative value or one beyond 64 bits makes the cast throw instead of wrapping.
uint64_t py_u64(nb::handle x) { return nb::cast<unsigned long long>(int_of(x)); }

nb::object optional_float(const std::optional<double>& v) {
  return v ? nb::object(nb::float_(*v)) : nb::none();
}

// A summary's number as the host gave it: integers and floats print differently.
lidar::Number number(nb::handle v) {
  // The float test comes first and also takes subclasses such as numpy's float64. The index test
  // keeps integers exact, and what passes neither is read as a float.
  if (PyFloat_Check(v.ptr())) return PyFloat_AsDouble(v.ptr());
  if (PyIndex_Check(v.ptr())) return py_int(v);
  return py_float(v);
}

}  // namespace

long long py_int(nb::handle x) { return nb::cast<long long>(int_of(x)); }

lidar::FileRecords las_records(nb::handle lf) {
  lidar::FileRecords f;
  f.n = py_u64(lf.attr("n"));
  f.compressed = py_truth(lf.attr("compressed"));
  f.path = str_text(lf.attr("path"));
  f.offset = py_u64(lf.attr("offset"));
  f.rec = py_int(lf.attr("rec"));
  return f;
}

lidar::FileAttrs las_attrs(nb::handle lf) {
  lidar::FileAttrs a;
  a.fmt = (int)py_int(lf.attr("fmt"));
  a.rec = py_int(lf.attr("rec"));
  nb::object sc = lf.attr("scale"), of = lf.attr("off_xyz");
  for (int k = 0; k < 3; ++k) {
    a.scale[k] = py_float(item(sc, k));
    a.off[k] = py_float(item(of, k));
  }
  a.records = las_records(lf);
  a.has_rgb = py_truth(lf.attr("has_rgb"));
  nb::object known = lf.attr("_rgb16");
  // None leaves rgb16 as FileAttrs starts it, meaning the colour depth is not known yet.
  if (!known.is_none()) a.rgb16 = py_truth(known);
  return a;
}

LasCrs las_crs(nb::handle lf) {
  LasCrs c;
  if (std::optional<std::string> wkt = crs_wkt(lf.attr("crs"))) c.crs = lidar::Crs::from_wkt(*wkt);
  nb::object zunit = lf.attr("zunit");
  if (!zunit.is_none()) c.zunit = py_float(zunit);
  c.source = str_text(lf.attr("crs_source"));
  return c;
}

nb::tuple crs_choice_py(const lidar::CrsChoice& c) {
  std::optional<std::string> wkt;
  if (c.crs) wkt = c.crs->wkt();
  return nb::make_tuple(pyproj_crs(wkt), optional_float(c.zunit), str_py(c.source));
}

void set_las_attrs(nb::handle lf, const std::string& path, const lidar::Header& h,
                   const lidar::CrsChoice& crs) {
  nb::list vlrs;
  for (const lidar::Vlr& v : h.vlrs)
    vlrs.append(nb::make_tuple(str_py(v.user), nb::int_(v.id),
                               nb::bytes(v.payload.data(), v.payload.size())));
  // The records and the CRS choice are converted before the first assignment, so a failure there
  // leaves lf as it was.
  nb::tuple choice = crs_choice_py(crs);
  nb::object np = numpy();
  auto arr3 = [&](const double* v) {
    return np.attr("array")(nb::make_tuple(v[0], v[1], v[2]), "float64");
  };
  const double* b = h.bounds;
  lf.attr("path") = str_py(path);
  lf.attr("encoding") = nb::int_(h.encoding);
  lf.attr("version") = nb::make_tuple(h.major, h.minor);
  lf.attr("offset") = nb::int_(h.offset);
  lf.attr("compressed") = nb::bool_(h.compressed);
  lf.attr("fmt") = nb::int_(h.fmt);
  lf.attr("rec") = nb::int_(h.rec);
  lf.attr("n") = nb::int_(h.n);
  lf.attr("scale") = arr3(h.scale);
  lf.attr("off_xyz") = arr3(h.off_xyz);
  lf.attr("bounds") = nb::make_tuple(b[0], b[1], b[2], b[3], b[4], b[5]);
  lf.attr("crs") = choice[0];
  lf.attr("zunit") = choice[1];
  lf.attr("crs_source") = choice[2];
  lf.attr("vlrs") = vlrs;
  lf.attr("has_rgb") = nb::bool_(lidar::rgb_offset(h.fmt) >= 0);
  // las_attrs takes None as undecided, so a depth remembered from an earlier header cannot linger.
  lf.attr("_rgb16") = nb::none();
}

std::vector<lidar::Vlr> vlrs_from_py(nb::handle vlrs) {
  std::vector<lidar::Vlr> out;
  for (nb::handle e : vlrs) {
    lidar::Vlr v;
    v.user = str_text(item(e, 0));
    const long long id = py_int(item(e, 1));
    // Tested before the narrowing, since 65536 would otherwise become id 0. The record is skipped
    // silently, but an id that int() refuses still raises.
    if (id < 0 || id > 65535) continue;
    v.id = (uint16_t)id;
    nb::object p = item(e, 2);
    if (!p.is_none()) {
      if (!PyBytes_Check(p.ptr())) p = builtins().attr("bytes")(p);
      nb::bytes raw(p);
      v.payload.assign(raw.c_str(), raw.size());
    }
    out.push_back(std::move(v));
  }
  return out;
}

HeldRows las_rows(nb::handle block) {
  nb::object np = numpy();
  nb::object arr = np.attr("asarray")(block, "uint8");
  nb::ndarray<const uint8_t, nb::ndim<2>, nb::device::cpu> a;
  // Rows may lie apart, but the bytes within a row must be adjacent. block[:, :20] of 30-byte
  // records is used in place with a row stride of 30, while block[:, ::2] and block[::-1] are
  // copied, the latter because a negative stride would wrap in size_t.
  if (!nb::try_cast(arr, a) || a.stride(1) != 1 || a.stride(0) < 0) {
    arr = np.attr("ascontiguousarray")(arr, "uint8");
    if (!nb::try_cast(arr, a)) throw ValueError("expected a 2-D uint8 block of point records");
  }
  return {arr, {a.data(), a.shape(0), a.shape(1), (size_t)a.stride(0)}};
}

nb::object raw_block_py(lidar::RawBlock&& b, size_t rec) {
  if (!b.map) return vec_to_numpy(std::move(b.bytes), {(size_t)b.rows, rec});
  // The capsule owns a heap-held shared_ptr, so the mapping lives as long as an array refers to
  // it. b.map is empty after the move, hence the data pointer is taken through owner.
  auto* owner = new std::shared_ptr<lidar::Mapping>(std::move(b.map));
  nb::capsule cap(
      owner, [](void* p) noexcept { delete static_cast<std::shared_ptr<lidar::Mapping>*>(p); });
  size_t shape[2] = {(size_t)b.rows, rec};
  return nb::cast(nb::ndarray<nb::numpy, const uint8_t>((*owner)->data(), 2, shape, cap));
}

// chunk_keys decides which arrays appear and in what order. Their buffers are moved out, so c is
// spent afterwards. A key without a branch of its own ends up as cls.
nb::dict chunk_py(lidar::Chunk&& c, int fmt) {
  const size_t m = c.m;
  nb::dict d;
  for (const char* k : lidar::chunk_keys(fmt, c.has_rgb)) {
    const std::string key = k;
    if (key == "xyz")
      d[k] = vec_to_numpy(std::move(c.xyz), {m, 3});
    else if (key == "intensity")
      d[k] = vec_to_numpy(std::move(c.intensity), {m});
    else if (key == "withheld")
      d[k] = mask_array(std::move(c.withheld));
    else if (key == "overlap")
      d[k] = mask_array(std::move(c.overlap));
    else if (key == "rgb")
      d[k] = vec_to_numpy(std::move(c.rgb), {m, 3});
    else
      d[k] = vec_to_numpy(std::move(key == "ret" ? c.ret : key == "nret" ? c.nret : c.cls), {m});
  }
  return d;
}

std::optional<nb::object> next_item(nb::handle it) {
  try {
    return builtins().attr("next")(it);
  } catch (nb::python_error& e) {
    // Only StopIteration means the end; other Python errors go on to the caller. An item that is
    // None still counts as an item.
    if (e.matches(PyExc_StopIteration)) return std::nullopt;
    throw;
  }
}

void close_iter(nb::handle it) {
  // A generator has close, which runs its pending finally blocks; a list iterator has none and is
  // left alone.
  if (it.is_valid() && !it.is_none() && nb::hasattr(it, "close")) it.attr("close")();
}

nb::dict survey_py(nb::handle lf, const lidar::SurveyReport& r, const lidar::Layout& lay,
                   uint64_t n, bool compressed, nb::handle epsg) {
  const lidar::SurveyCounts& c = r.counts;
  nb::object fcrs = lf.attr("crs");
  nb::tuple ver = nb::tuple(lf.attr("version"));
  nb::dict d;
  d["path"] = lf.attr("path");
  d["version"] = str_py(str_text(ver[0]) + "." + str_text(ver[1]));
  d["fmt"] = nb::int_(lay.fmt);
  d["compressed"] = nb::bool_(compressed);
  d["points"] = nb::int_(n);
  d["kept"] = nb::int_(c.kept);
  d["withheld"] = nb::int_(c.withheld);
  d["crs"] = fcrs.is_none() ? nb::none() : fcrs.attr("name");
  d["crs_source"] = lf.attr("crs_source");
  d["vertical"] = str_py(r.vertical);
  d["vertical_name"] = str_py(r.vertical_name);
  d["epsg"] = nb::borrow(epsg);
  // Low and high alternate by axis, so z (axis 2) lands at 2 * 2 = 4 and at 5, where
  // summary_from_py looks for zmin and zmax. With no kept points the entry is None.
  nb::list b;
  for (int a = 0; a < 3; ++a) {
    b.append(nb::float_(c.lo[a]));
    b.append(nb::float_(c.hi[a]));
  }
  d["bounds"] = c.kept == 0 ? nb::object(nb::none()) : nb::object(b);
  d["area_m2"] = nb::float_(c.area);
  d["grid_cell"] = nb::float_(c.grid.cell);
  d["density"] = nb::float_(c.dens);
  d["pulse_density"] = nb::float_(c.pdens);
  d["spacing"] = optional_float(r.spacing);
  d["multi_return"] = nb::float_(r.multi_return);
  d["classified"] = nb::bool_(r.classified);
  nb::dict classes;
  // Codes without points are left out, and the rest are inserted in ascending order.
  for (int k = 0; k < 256; ++k)
    if (c.classes[k] > 0) classes[nb::int_(k)] = nb::int_(c.classes[k]);
  d["classes"] = classes;
  d["rgb"] = nb::bool_(py_truth(lf.attr("has_rgb")));
  return d;
}

lidar::Summary summary_from_py(nb::handle s) {
  // A missing key raises KeyError, so a host's own dictionary needs the keys read here.
  auto get = [&](const char* k) { return nb::object(s[k]); };
  lidar::Summary d;
  d.version = str_text(get("version"));
  d.fmt = str_text(get("fmt"));
  d.compressed = py_truth(get("compressed"));
  d.points = number(get("points"));
  d.withheld = number(get("withheld"));
  nb::object crs = get("crs");
  if (!crs.is_none() && py_truth(crs)) d.crs = str_text(crs);
  d.crs_source = str_text(get("crs_source"));
  d.vertical = str_text(get("vertical"));
  nb::object vname = get("vertical_name");
  if (py_truth(vname)) d.vertical_name = str_text(vname);
  d.kept = number(get("kept"));
  // With nothing kept, survey_py stores None for the bounds and indexing that would raise, so the
  // figures below are read only for a nonzero count.
  if (std::visit([](auto x) { return x != 0; }, d.kept)) {
    nb::object b = get("bounds");
    d.area_m2 = number(get("area_m2"));
    d.zmin = number(item(b, 4));
    d.zmax = number(item(b, 5));
    nb::object spacing = get("spacing");
    if (!spacing.is_none()) d.spacing = number(spacing);
    d.density = number(get("density"));
    d.pulse_density = number(get("pulse_density"));
    d.multi_return = number(get("multi_return"));
    d.classified = py_truth(get("classified"));
    if (d.classified)
      for (nb::handle it : get("classes").attr("items")())
        d.classes.emplace_back(py_int(item(it, 0)), number(item(it, 1)));
    d.rgb = py_truth(get("rgb"));
  }
  return d;
}

}  // namespace velmora::glue
