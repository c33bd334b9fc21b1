/*
 * Moves cameras and reconstructions between Python records and the scene types by copying, so no
 * engine result views numpy memory. A reconstruction record is read in one of two ways:
 * cameras_from_record flattens the arrays and takes the camera count from C, while
 * reconstruction_from_record takes it from the paths and leaves indexing and broadcasting to
 * numpy. Camera records have a full reader, which built_cams_from_py also relies on, and a
 * narrower one for initial poses.
 */
#include "glue/convert/scene.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "base/errors.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/records.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {
using namespace nb::literals;
namespace {
double as_float(nb::handle v) {
  return nb::cast<double>(nb::module_::import_("builtins").attr("float")(v));
}
}  // namespace

scene::Cameras cameras_from_record(nb::handle rec) {
  const std::vector<double> R = doubles(rec.attr("R")), C = doubles(rec.attr("C")),
                            K = doubles(rec.attr("K")), f = doubles(rec.attr("f"));
  const size_t n = C.size() / 3;
  // Six values in C mean two cameras, which need at least 18 values in R and in K and two in f.
  // Longer arrays pass and their surplus is not read. The test comes before the loop because f[i]
  // is not bounds-checked.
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

namespace {

Eigen::Matrix3d matrix9(nb::handle a) {
  nb::object arr = numpy().attr("ascontiguousarray")(a, "dtype"_a = "float64");
  auto v = nb::cast<nb::ndarray<const double, nb::c_contig>>(arr);
  // Only the count matters, so a flat run of nine values passes like a 3 x 3 array. The span below
  // covers exactly nine, and the matrix is returned by value before `arr` is released.
  if (v.size() != 9) throw nb::value_error("expected a 3 x 3 matrix");
  return scene::matrix_at(std::span<const double>(v.data(), 9), 0);
}

scene::Points rows_of_three(nb::handle a) {
  nb::object arr = numpy().attr("ascontiguousarray")(a, "dtype"_a = "float64");
  // A flat array is accepted too: six values become two rows, an empty array none, and seven
  // values raise numpy's ValueError.
  arr = arr.attr("reshape")(-1, 3);
  auto v = nb::cast<nb::ndarray<const double, nb::c_contig>>(arr);
  scene::Points X((Eigen::Index)v.shape(0), 3);
  // The straight copy relies on Points storing its rows one after another, as the C-contiguous
  // array does.
  std::copy(v.data(), v.data() + v.size(), X.data());
  return X;
}

nb::object rows_to_numpy(const scene::Points& X) {
  std::vector<double> v(X.data(), X.data() + X.size());
  return vec_to_numpy(std::move(v), {(size_t)X.rows(), 3});
}
}  // namespace

scene::Reconstruction reconstruction_from_record(nb::handle rec, bool with_points) {
  scene::Reconstruction r;
  // The cameras are made here, one per path, before any array is read; their count then sets how
  // many entries of R, K, f and C are needed.
  for (nb::handle p : rec.attr("paths")) {
    r.cameras.emplace_back();
    r.cameras.back().path = nb::cast<std::string>(nb::str(p));
  }
  const size_t n = r.cameras.size();
  const scene::Points C = rows_of_three(rec.attr("C"));
  nb::object R = numpy().attr("asarray")(rec.attr("R"), "dtype"_a = "float64");
  nb::object K = numpy().attr("asarray")(rec.attr("K"), "dtype"_a = "float64");
  // Broadcasting lets one focal length serve all cameras: a scalar 3000 with four paths reads as
  // 3000 four times. An array of four passes as it is, and one of three raises numpy's ValueError.
  nb::object f = numpy().attr("broadcast_to")(
      numpy().attr("asarray")(rec.attr("f"), "dtype"_a = "float64"), nb::make_tuple(nb::int_(n)));
  for (size_t i = 0; i < n; ++i) {
    scene::Camera& c = r.cameras[i];
    c.R = matrix9(R[nb::int_(i)]);
    c.K = matrix9(K[nb::int_(i)]);
    c.f = nb::cast<double>(nb::float_(f[nb::int_(i)]));
  }
  // An R or K that is too short has already raised IndexError in the loop above. Eigen's row() has
  // at most an assertion against a bad index, so the rows of C are counted before the first is
  // read.
  if ((size_t)C.rows() != n) throw nb::value_error("record: C, R and paths differ in length");
  for (size_t i = 0; i < n; ++i) r.cameras[i].C = C.row((Eigen::Index)i).transpose();
  // X is looked up only on request, so a record without points serves when `with_points` is false.
  if (with_points) r.points = rows_of_three(rec.attr("X"));
  return r;
}

void reconstruction_to_record(const scene::Reconstruction& r, nb::handle rec) {
  rec.attr("C") = rows_to_numpy(r.centres());
  // The matrices are gathered in one flat run, nine values per camera, and then shaped: two
  // cameras give 18 values and the shape (2, 3, 3). The record's K, f and paths are left as they
  // were.
  std::vector<double> R;
  for (const scene::Camera& c : r.cameras) scene::append_matrix(R, c.R);
  rec.attr("R") = vec_to_numpy(std::move(R), {r.size(), 3, 3});
  rec.attr("X") = rows_to_numpy(r.points);
}

scene::Camera camera_from_py(nb::handle c) {
  scene::Camera cam;
  cam.K = mat3(c.attr("K"), "K");
  cam.f = cam.K(0, 0);
  cam.R = mat3(c.attr("R0"), "R0");
  cam.C = vec3(c.attr("C0"), "C0");
  // An absent attribute leaves the Camera's own default in place, while one that is present but
  // cannot be converted raises.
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
  // Without metadata the engine camera's own path, size and sigma are used. The nb::object around
  // each new value gives both arms of the conditional a common type.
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

nb::list cameras_to_py(const scene::Cameras& cams, nb::handle cam_class, nb::handle metas) {
  nb::list out;
  // `metas` is indexed for every camera, so it needs at least as many entries as `cams`; an entry
  // may be None.
  for (size_t i = 0; i < cams.size(); ++i) out.append(camera_to_py(cams[i], cam_class, metas[i]));
  return out;
}

scene::Reconstruction built_cams_from_py(nb::handle built) {
  scene::Reconstruction set;
  set.cameras = cameras_from_py(built[0]);
  std::vector<double> org = doubles_or_none(built[1]);
  // The length is tested before org[0] and org[1] are read, since vector indexing has no check of
  // its own.
  if (org.size() != 2) throw ValueError("build_cams gave an origin without two values");
  set.origin = {org[0], org[1]};
  set.epsg = (int)nb::cast<long long>(nb::int_(built[2]));
  return set;
}

scene::Cameras initial_poses_from_py(nb::handle seq, bool with_path, bool with_K) {
  scene::Cameras out;
  for (nb::handle c : seq) {
    scene::Camera& x = out.emplace_back();
    // An attribute whose flag is off is not looked up, so a record lacking it is accepted;
    // StartCameras, for one, needs no path.
    if (with_path) x.path = nb::cast<std::string>(nb::str(c.attr("path")));
    if (with_K) {
      x.K = mat3(c.attr("K"));
      x.f = x.K(0, 0);
    }
    x.R = mat3(c.attr("R0"));
    x.C = vec3(c.attr("C0"));
  }
  return out;
}

}  // namespace velmora::glue
