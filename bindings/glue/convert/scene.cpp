#include "glue/convert/scene.hpp"

#include <nanobind/stl/string.h>

#include "base/errors.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/records.hpp"

namespace velmora::glue {
namespace {
double as_float(nb::handle v) {
  return nb::cast<double>(nb::module_::import_("builtins").attr("float")(v));
}
}  // namespace

scene::Cameras cameras_from_record(nb::handle rec) {
  const std::vector<double> R = doubles(rec.attr("R")), C = doubles(rec.attr("C")),
                            K = doubles(rec.attr("K")), f = doubles(rec.attr("f"));
  const size_t n = C.size() / 3;
  if (R.size() < n * 9 || K.size() < n * 9 || f.size() < n)
    throw ValueError("the record's R, K and f do not cover its cameras");
  scene::Cameras cams(n);
  for (size_t i = 0; i < n; ++i) {
    scene::Camera& c = cams[i];
    c.R = scene::matrix_at(R, i);
    c.K = scene::matrix_at(K, i);
    c.C = Eigen::Vector3d(C[i * 3], C[i * 3 + 1], C[i * 3 + 2]);
    c.f = f[i];
  }
  return cams;
}

scene::Camera camera_from_py(nb::handle c) {
  scene::Camera cam;
  cam.K = mat3(c.attr("K"), "K");
  cam.f = cam.K(0, 0);
  cam.R = mat3(c.attr("R0"), "R0");
  cam.C = vec3(c.attr("C0"), "C0");
  if (nb::hasattr(c, "sig")) cam.sigma = as_float(c.attr("sig"));
  if (nb::hasattr(c, "path")) cam.path = nb::cast<std::string>(nb::str(c.attr("path")));
  if (nb::hasattr(c, "w")) cam.width = nb::cast<int>(nb::int_(c.attr("w")));
  if (nb::hasattr(c, "h")) cam.height = nb::cast<int>(nb::int_(c.attr("h")));
  return cam;
}

scene::Cameras cameras_from_py(nb::handle seq) {
  scene::Cameras out;
  for (nb::handle c : seq) out.push_back(camera_from_py(c));
  return out;
}

nb::object camera_to_py(const scene::Camera& c, nb::handle cam_class, nb::handle meta) {
  nb::object rec = cam_class();
  rec.attr("meta") = meta;
  rec.attr("path") =
      meta.is_none() ? nb::object(nb::str(c.path.c_str(), c.path.size())) : meta.attr("path");
  rec.attr("w") = meta.is_none() ? nb::object(nb::int_(c.width)) : meta.attr("w");
  rec.attr("h") = meta.is_none() ? nb::object(nb::int_(c.height)) : meta.attr("h");
  rec.attr("K") = mat3_to_numpy(c.K);
  rec.attr("R0") = mat3_to_numpy(c.R);
  rec.attr("C0") = vec3_to_numpy(c.C);
  rec.attr("sig") = meta.is_none() ? nb::object(nb::float_(c.sigma)) : meta.attr("pos_sigma");
  return rec;
}

}  // namespace velmora::glue
