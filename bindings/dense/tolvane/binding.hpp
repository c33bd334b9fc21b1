#pragma once
// Between the files of velmora.dense.tolvane: the settings table and the conversions of
// matrices, key points and index sets.
#include <nanobind/nanobind.h>

#include <set>
#include <string>
#include <vector>

#include "dense/tolvane/geometry.hpp"
#include "dense/tolvane/settings.hpp"
#include "glue/glue.hpp"

namespace velmora::tolvane_py {

namespace nb = nanobind;
namespace tv = velmora::tolvane;

glue::Settings<tv::Settings>& settings();
nb::handle module();
void set_module(nb::handle m);
nb::object np();
nb::object print_fn();

// A float64 C-contiguous copy (or view) of any array-like, with its shape.
struct Arr {
  nb::object keep;
  const double* p = nullptr;
  std::vector<size_t> shape;
  size_t size() const {
    size_t s = 1;
    for (size_t d : shape) s *= d;
    return s;
  }
};
Arr arr_of(nb::handle x);

tv::Mat3 mat3_of(nb::handle x);
tv::Vec3 vec3_of(nb::handle x);
std::vector<tv::Mat3> mat3_list(nb::handle seq);
std::vector<tv::Vec3> vec3_list(nb::handle seq);
tv::Points3 points3_of(nb::handle x);
// An (n, 2) array, or no rows for None.
tv::Points2d points2_of(nb::handle x);
std::vector<int> int_list(nb::handle seq);
tv::RegSet reg_of(nb::handle seq);
// The first members of a features list (None entries allowed) as float64 key points.
std::vector<tv::Points2d> keys_of_feats(nb::handle feats);

nb::object mat3_py(const tv::Mat3& m);
nb::object vec3_py(const tv::Vec3& v);
nb::object mats_py(const std::vector<tv::Mat3>& ms);  // (n, 3, 3)
nb::object points_py(const tv::Points3& X);           // (m, 3)
nb::object doubles_py(const std::vector<double>& v);

void bind_photos(nb::module_& m);
void bind_geometry(nb::module_& m);
void bind_bundle(nb::module_& m);
void bind_driver(nb::module_& m);
void bind_frame(nb::module_& m);
void bind_hull(nb::module_& m);
void bind_run(nb::module_& m);

}  // namespace velmora::tolvane_py
