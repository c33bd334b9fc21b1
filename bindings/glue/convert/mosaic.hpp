#pragma once
// Values of the mosaics between Python and the engine, each written once: a photograph's
// map transform (L, t), colour-balance items (the radiometry module's and the 2D
// mosaic's colour balance take the same list) and seam weight windows (the seam module's
// and the 2D seam building's results).
#include <nanobind/nanobind.h>

#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "photo/brasken/camera.hpp"
#include "photo/radiometry/settings.hpp"
#include "photo/seams/seams.hpp"

namespace velmora::glue {

// L as any array-like of shape (2, 2) ("L must be a 2 x 2 array" otherwise) and t as any
// array-like of two numbers ("t must hold two numbers"), both as float64.
Eigen::Matrix2d map_matrix(nanobind::handle L);
Eigen::Vector2d map_offset(nanobind::handle t);
// (L, t) as new float64 arrays of shapes (2, 2) and (2,).
nanobind::object map_transform_py(const brasken::MapTransform& T);

// A C-contiguous array of the dtype ("float32", "bool" ...) as a cv::Mat view, converted
// only when needed; bool arrays are viewed as uint8, and a read-only array is copied,
// since a view needs a writable buffer. `keep` holds the array while the view is used.
cv::Mat held_mat(nanobind::handle obj, const char* dtype, std::vector<nanobind::object>& keep);

// Items (dictionaries r0, c0, rgb (h, w, 3), ok (h, w), rr (h, w) or (h, w, 3)) or None, as
// engine items viewing the arrays. Every key of an item is looked up before any is
// converted, so a missing one is a KeyError; ValueError for arrays that do not fit.
radiometry::Items items_from_py(nanobind::handle items, std::vector<nanobind::object>& keep);

// A list of (r0, c0, weights) tuples.
nanobind::object weight_windows_py(const std::vector<seams::WeightWindow>& wins);

}  // namespace velmora::glue
