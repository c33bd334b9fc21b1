/*
 * Converts what goes in and out of the depth engine: devices, filter settings, views, depth sets
 * and water grids in, and a finished DepthResult out as a DepthSet. view_fields and
 * depth_set_fields only collect Python objects, chosen by bit flags, and leave conversion to a
 * later step such as ViewFields::camera. Matrices from mat_of borrow numpy memory and live only as
 * long as the caller's keep list, while cost_bits and owned_u8 return matrices of their own. Costs
 * travel as 16-bit half patterns and are reinterpreted, not converted, at the numpy border.
 */
#include "glue/convert/depth.hpp"

#include <nanobind/stl/string.h>

#include "base/errors.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "platform/gpu/device.hpp"

namespace velmora::glue {

namespace nb = nanobind;

bool is_own_function(nb::handle fn, const char* module, const char* name) {
  nb::handle t = (PyObject*)Py_TYPE(fn.ptr());
  // The type is tested before the names because a Python wrapper made with functools.wraps copies
  // __module__ and __name__ and would pass on those alone.
  if (nb::cast<std::string>(t.attr("__name__")) != "nb_func") return false;
  if (!nb::hasattr(fn, "__module__") || !nb::hasattr(fn, "__name__")) return false;
  return nb::cast<std::string>(nb::str(fn.attr("__module__"))) == module &&
         nb::cast<std::string>(nb::str(fn.attr("__name__"))) == name;
}

std::optional<std::string> host_error_text(const std::exception& e) {
  if (auto pe = dynamic_cast<const nb::python_error*>(&e)) {
    // The exception may be handled on a thread without the interpreter lock, and str() of a Python
    // object runs Python code.
    nb::gil_scoped_acquire gil;
    nb::python_error& err = const_cast<nb::python_error&>(*pe);
    return nb::cast<std::string>(nb::str(err.value()));
  }
  if (auto he = dynamic_cast<const HostCancelled*>(&e)) {
    nb::gil_scoped_acquire gil;
    HostCancelled& h = const_cast<HostCancelled&>(*he);
    return nb::cast<std::string>(nb::str(h.error.value()));
  }
  return std::nullopt;
}

nb::object float16_array(const cv::Mat& bits) {
  // Rows with gaps between them are packed by the clone; the view then only relabels the 16-bit
  // values, so no cost is rounded.
  return mat_to_numpy(bits.isContinuous() ? bits : bits.clone()).attr("view")("float16");
}

nb::object bool_array(const cv::Mat& m) {
  // The comparison gives 0 or 255, and numpy's bool wants bytes of 0 or 1, hence the division
  // before the view.
  cv::Mat b = (m != 0) / 255;
  return mat_to_numpy(b).attr("view")("bool");
}

sorvil::GeoFilter geo_filter_of(nb::handle filt) {
  sorvil::GeoFilter p;
  if (filt.is_none()) return p;
  for (nb::handle kv : filt.attr("items")()) {
    const std::string k = nb::cast<std::string>(nb::str(kv[0]));
    nb::object v = nb::borrow(kv[1]);
    if (k == "max_cost") {
      // None and an absent key mean different things: {"max_cost": None} removes the limit, while
      // leaving the key out keeps the default one.
      p.max_cost.reset();
      if (!v.is_none()) p.max_cost = py_float(v);
    } else if (k == "depth_tol") {
      p.depth_tol = py_float(v);
    } else if (k == "reproj_px") {
      p.reproj_px = py_float(v);
    } else if (k == "min_consistent") {
      p.min_consistent = py_index(v);
    } else {
      throw TypeError("geometric_filter() got an unexpected keyword argument '" + k + "'");
    }
  }
  return p;
}

nb::object depth_set_py(const sorvil::DepthResult& r, nb::object views, nb::handle given_srcs) {
  nb::object ds = nb::module_::import_("velmora.dense.sorvil").attr("DepthSet")();
  nb::dict lidar;
  for (const auto& [k, mk] : r.lidar) lidar[nb::int_(k)] = bool_array(mk);
  ds.attr("lidar") = r.lidar.empty() ? nb::none() : nb::object(lidar);
  ds.attr("lidar_info") = r.has_lidar ? fact_py(r.lidar_info) : nb::none();
  ds.attr("views") = views;
  // The engine's lists are published when it chose the sources or the caller gave none; otherwise
  // the caller's own mapping object is attached unchanged.
  if (r.srcs_chosen || given_srcs.is_none()) {
    nb::dict so;
    for (const auto& [k, l] : r.srcs_of) {
      nb::list li;
      for (int j : l) li.append(nb::int_(j));
      so[nb::int_(k)] = li;
    }
    ds.attr("srcs_of") = so;
  } else {
    ds.attr("srcs_of") = given_srcs;
  }
  nb::list refs;
  for (int k : r.refs) refs.append(nb::int_(k));
  ds.attr("refs") = refs;
  // Each entry is (depth, normal or None, cost), the order cloud_depth_of unpacks.
  nb::dict maps;
  for (const auto& [k, e] : r.maps)
    maps[nb::int_(k)] = nb::make_tuple(mat_to_numpy(e.depth),
                                       e.normal.empty() ? nb::none() : mat_to_numpy(e.normal),
                                       float16_array(e.cost));
  ds.attr("maps") = maps;
  nb::dict masks;
  for (const auto& [k, mk] : r.masks) masks[nb::int_(k)] = bool_array(mk);
  ds.attr("masks") = masks;
  nb::list devs;
  for (const std::string& d : r.devices) devs.append(nb::str(d.c_str()));
  ds.attr("devices") = devs;
  ds.attr("seconds") = r.seconds;
  ds.attr("res_m") = r.res_m;
  ds.attr("fennik_zg") = r.fennik_zg;
  return ds;
}

std::vector<sorvil::DepthDevice> depth_devices_of(nb::handle devices, const sorvil::Settings& s) {
  std::vector<sorvil::DepthDevice> out;
  for (nb::handle o : devices) {
    gpu::Device* dev = nullptr;
    // A cast that fails is no error here. The object becomes a named placeholder whose build
    // throws, so the TypeError appears only if a mapper is asked of that device.
    if (nb::try_cast(o, dev) && dev) {
      out.push_back(sorvil::engine_device(*dev, s));
      continue;
    }
    sorvil::DepthDevice dd;
    dd.name = nb::hasattr(o, "name") ? nb::cast<std::string>(nb::str(o.attr("name"))) : "?";
    // The type name is taken as a plain string now, so that the build function below holds no
    // Python object and needs no interpreter lock to throw.
    const std::string t =
        nb::cast<std::string>(nb::str(nb::handle((PyObject*)Py_TYPE(o.ptr())).attr("__name__")));
    dd.build = [t](const std::vector<std::pair<int, sorvil::View>>&,
                   long long) -> std::unique_ptr<sorvil::DepthMapper> {
      throw TypeError("not an OpenCL device: " + t);
    };
    out.push_back(std::move(dd));
  }
  return out;
}

cv::Mat mat_of(nb::handle a, const char* dtype, std::vector<nb::object>& keep) {
  nb::object c = contiguous(a, dtype);
  // The returned matrix points into this array's memory, so the array must be kept even when it is
  // a converted temporary.
  keep.push_back(c);
  return mat_view(c);
}

cv::Mat cost_bits(nb::handle c) {
  nb::object np = nb::module_::import_("numpy");
  nb::object a = np.attr("asarray")(c);
  // Float16 input keeps its bit patterns through a uint16 view, while other types are rounded by
  // to_half. A cost of 1.0 ends as 15360 (hex 3C00) either way.
  if (a.attr("dtype").equal(np.attr("dtype")("float16")))
    return owned_mat(contiguous(a, "float16").attr("view")("uint16"), "uint16");
  return sorvil::to_half(owned_mat(a, "float32"));
}

cv::Mat owned_u8(nb::handle a) {
  return owned_mat(nb::module_::import_("numpy").attr("asarray")(a).attr("astype")("uint8"), "uint8");
}

nb::object attr_or_none(nb::handle o, const char* name) {
  return nb::hasattr(o, name) ? nb::object(o.attr(name)) : nb::none();
}

// Parts is a sum of ViewPart flags: kViewCamera | kViewBgr is 3 | 8 = 11 and fills the camera
// fields and bgr, leaving the others as null objects, which differ from None.
ViewFields view_fields(nb::handle v, unsigned parts) {
  ViewFields f;
  if (parts & kViewSize) f.w = v.attr("w"), f.h = v.attr("h");
  if (parts & kViewLens) {
    f.fx = v.attr("fx"), f.fy = v.attr("fy"), f.cx = v.attr("cx"), f.cy = v.attr("cy");
    f.Rcw = v.attr("Rcw"), f.C = v.attr("C");
  }
  if (parts & kViewIndex) f.i = v.attr("i");
  if (parts & kViewBgr) f.bgr = v.attr("bgr");
  if (parts & kViewGray) f.gray = v.attr("gray");
  if (parts & kViewTex) f.tex_mask = attr_or_none(v, "tex_mask");
  if (parts & kViewGuide) f.guide = attr_or_none(v, "guide");
  return f;
}

sorvil::View ViewFields::camera() const {
  sorvil::View c;
  // A null w or h means kViewSize was not asked for and counts as 0. The lens fields have no such
  // fallback, so kViewLens must have been among the parts read.
  const int cw = w.is_valid() ? (int)py_index(w) : 0, ch = h.is_valid() ? (int)py_index(h) : 0;
  c.set_camera(cw, ch, py_float(fx), py_float(fy), py_float(cx), py_float(cy), mat3(Rcw, "Rcw"), vec3(C, "C"));
  return c;
}

sorvil::View attr_camera(nb::handle v) { return view_fields(v, kViewCamera).camera(); }

DepthSetFields depth_set_fields(nb::handle ds, unsigned parts) {
  DepthSetFields f;
  if (parts & kDepthRefs) f.refs = ds.attr("refs");
  if (parts & kDepthRes) f.res_m = ds.attr("res_m");
  if (parts & kDepthZg) f.fennik_zg = ds.attr("fennik_zg");
  if (parts & kDepthDevices) f.devices = ds.attr("devices");
  if (parts & kDepthSources) f.srcs_of = ds.attr("srcs_of");
  if (parts & kDepthMaps) f.maps = ds.attr("maps");
  if (parts & kDepthMasks) f.masks = ds.attr("masks");
  if (parts & kDepthViews) f.views = ds.attr("views");
  // One flag covers both attributes, and each may be absent on its own.
  if (parts & kDepthLidar) f.lidar = attr_or_none(ds, "lidar"), f.lidar_info = attr_or_none(ds, "lidar_info");
  return f;
}

sorvil::WaterGrid water_grid_of(nb::handle water, std::vector<nb::object>& keep) {
  // The order here is x0, y1, res, L; a DSM tuple has its grid before the resolution, so the two
  // cannot be unpacked alike.
  std::vector<nb::object> w = unpack_n(water, 4);
  sorvil::WaterGrid g;
  g.x0 = py_float(w[0]);
  g.y1 = py_float(w[1]);
  g.res = py_float(w[2]);
  g.L = mat_of(w[3], "float32", keep);
  return g;
}

}  // namespace velmora::glue
