#pragma once
// Between the cloud driver and its host steps: the Python objects of one call and the
// host's replacements of the cloud's mesh and texture steps.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "binding.hpp"
#include "dense/sorvil/cloud_mesh.hpp"
#include "dense/sorvil/cloud_run.hpp"
#include "glue/convert/cloud.hpp"
#include "glue/convert/mesh.hpp"
#include "glue/host.hpp"
#include "platform/gpu/device.hpp"

namespace velmora::sorvil_py {

// The Python objects of one call, handed to the steps a host replaced: the very objects
// the host gave or an earlier replaced step returned, else the engine's values converted
// when first needed.
struct CloudPy {
  nb::object fennik, depth, water, dsm_given, tris, prog, canc;
  const sv::DepthResult* computed = nullptr;
  const sv::CloudResult* cloud = nullptr;
  bool own_gpu = true;
  const std::vector<gpu::Device>* own_devs = nullptr;
  nb::object py_devs;
  std::string mesh_path;
  // Set as the stages go.
  nb::object views, xyz, rgb, dmaps, wmaps, dsm, mesh, Vt, Ft, hires, tex;
  std::vector<nb::object> keep;

  nb::object views_py() {
    if (!views.is_valid()) {
      if (computed) {
        std::vector<std::pair<int, sv::View>> v = computed->views;
        views = publish_views(v, nb::none());
      } else {
        views = depth.attr("views");
      }
    }
    return views;
  }
  nb::object xyz_py() {
    if (!xyz.is_valid()) {
      const size_t n = cloud->xyz.size() / 3;
      xyz = glue::vec_to_numpy(std::vector<double>(cloud->xyz), {n, 3});
    }
    return xyz;
  }
  nb::object rgb_py() {
    if (!rgb.is_valid()) {
      const size_t n = cloud->rgb.size() / 3;
      rgb = glue::vec_to_numpy(std::vector<std::uint8_t>(cloud->rgb), {n, 3});
    }
    return rgb;
  }
  nb::object dmaps_py(const sv::Grids& g) {
    if (!dmaps.is_valid()) dmaps = glue::grids_py(g);
    return dmaps;
  }
  nb::object wmaps_py(const std::optional<sv::Grids>& g) {
    if (!wmaps.is_valid()) wmaps = g ? nb::object(glue::grids_py(*g)) : nb::none();
    return wmaps;
  }
  // The DSM the meshers get: the host's, a replaced water step's, or the engine's.
  nb::object dsm_py(const sv::MeshDsm& d) {
    if (dsm.is_valid()) return dsm;
    if (water.is_none()) return dsm_given;
    dsm = glue::mesh_dsm_py(d, dsm_given);
    return dsm;
  }
  nb::object devs_py() {
    if (!own_gpu) return py_devs;
    nb::list l;
    for (const gpu::Device& d : *own_devs) l.append(nb::cast(d));
    return l;
  }
  // The mesh's arrays: a Python mesher's own, else the engine's converted.
  nb::object mesh_part(const char* key, const sv::CloudMesh& m) {
    if (mesh.is_valid()) return mesh[key];
    const std::string k = key;
    if (k == "V") return glue::verts_py(m.V);
    if (k == "F") return glue::faces_py(m.F);
    if (k == "rgb") return glue::colours_py(m.rgb);
    return glue::normals_py(m.normals);
  }
};

// The current call's objects (set with Call::In around the engine's run).
using Call = glue::Current<CloudPy>;

// Which modules' steps a call uses: the mesh module's (and sorvil's own) always, pendrake's
// and texturing's ranking for the 2.5D mesh, texturing's for the texture, lumarch's cache
// for the photographs, the memory figures for the atlas.
struct StepUse {
  bool mesh = false, mesh_25d = false, texture = false, photos = false, memory = false;
};
// Puts the host's replacements into `sv`; ImportError for a module the call uses that
// cannot be imported. Needs the interpreter lock.
void host_steps(sv::MeshServices& sv, const StepUse& use);

}  // namespace velmora::sorvil_py
