#pragma once
// What the dense cloud reads from the host: a DepthSet record (its views through their
// attributes), a DSM tuple, the photographs of a reconstruction record, and per-view grids
// as dictionaries of arrays.
#include <nanobind/nanobind.h>

#include <opencv2/core.hpp>

#include <utility>
#include <vector>

#include "dense/sorvil/cloud_mesh.hpp"
#include "dense/sorvil/cloud_run.hpp"
#include "photo/lumarch/image_cache.hpp"

namespace velmora::glue {

// A view read through its attributes (camera, colour image, guide when set), keyed `key`.
sorvil::View attr_view(nanobind::handle v, int key);
// The maps, masks, LiDAR masks and figures of a DepthSet, and the views that the maps and
// masks name (in key order); float costs become half bits.
sorvil::CloudDepth cloud_depth_of(nanobind::handle ds);
// A DSM tuple (x0, y1, Z, res, support) as the meshers read it.
sorvil::MeshDsm mesh_dsm_of(nanobind::handle dsm);
// A DSM as a tuple: the numbers of `given` (the host's tuple), the grids of `d`.
nanobind::object mesh_dsm_py(const sorvil::MeshDsm& d, nanobind::handle given);
// The photographs of a reconstruction record (paths, C, f, K, k, X; its _wh sizes when it
// holds them for every photograph, else read from the files when first needed).
lumarch::PhotoSet photo_set_of(nanobind::handle fennik);
// A mesher's result dictionary (V, F, rgb, normals, seconds); rgb and normals may be None.
sorvil::CloudMesh cloud_mesh_of(nanobind::handle m);
// A photograph source as the texturer's Python callable (None without one), and a Python
// one as the texturer reads it (a uint8 (h, w, 3) image, copied; None: no image; None for
// the callable: no source), each call counted as a service call when `counted` (a step of
// the run, not a caller's own argument).
nanobind::object hires_callable(const texturing::Hires& h);
texturing::Hires hires_of(nanobind::handle cb, bool counted = true);
// Grids by view as a dictionary of new arrays.
nanobind::dict grids_py(const std::vector<std::pair<int, cv::Mat>>& g);

}  // namespace velmora::glue
