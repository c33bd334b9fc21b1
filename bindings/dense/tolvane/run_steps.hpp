#pragma once
// The Python objects of a run of tolvane.run and the host's replacements of its steps,
// which hand those objects on.
#include "binding.hpp"
#include "glue/outside.hpp"

namespace velmora::tolvane_py {

using ViewList = std::vector<std::pair<int, sorvil::View>>;
using MapList = std::vector<std::pair<int, cv::Mat>>;

// The class of the record handed to a replaced step (made when the module loads).
extern nb::handle run_record_class;

// The Python objects of one run, so that a replaced step gets the very objects the host's
// other replaced steps returned, and engine values are converted once. The finishing's
// objects (mesh, views, dmaps, the record as `fennik`, the cloud) are the run's own.
struct RunPy : FinishPy {
  nb::object files;   // the photo list as the host's list or the converter gave it
  nb::object recon;   // the reconstruction dictionary of a replaced reconstruct
  const tv::ObjectRecord* rec = nullptr;
  nb::object region;  // the region object of a replaced region step
  nb::object devs;    // the device list of a replaced velmora.core.gpu.available
  nb::object result;  // what a replaced _finish returned

  nb::object record_py() {
    if (!fennik.is_valid()) fennik = tolvane_py::record_py(*rec, run_record_class, true);
    return fennik;
  }
  // The depth set's views: the host's depth set's own, else the engine's converted once.
  nb::object views_py(const ViewList& v) {
    if (!views.is_valid()) views = tolvane_py::views_py(v);
    return views;
  }
  nb::object views_py(const texturing::ViewSet* v) {
    if (!views.is_valid()) {
      nb::dict d;
      if (v)
        for (const auto& [id, x] : *v) d[nb::int_(id)] = view_py(*x);
      views = d;
    }
    return views;
  }
  nb::object files_py(const std::vector<std::string>& f) { return files.is_valid() ? files : nb::object(paths_py(f)); }
  nb::object region_py(const tv::KeepRegion& g) {
    if (!region.is_valid()) region = tolvane_py::region_py(g);
    return region;
  }
  // A region a replaced step returned: its object kept for the later replaced steps.
  std::optional<tv::KeepRegion> region_back(nb::handle r) {
    if (r.is_none()) return std::nullopt;
    region = nb::borrow(r);
    return region_of(r);
  }
  nb::object dmaps_py(const MapList& m) {
    if (!dmaps.is_valid()) dmaps = maps_py(m);
    return dmaps;
  }
  void cloud_py(const tv::Points3& x, const meshing::Colors& c) {
    if (!xyz.is_valid()) {
      xyz = glue::verts_py(x);
      rgb = glue::colours_py(c);
    }
  }
  tv::ObjectMesh mesh_back(nb::handle d) {
    tv::ObjectMesh m = mesher_mesh_of(d);
    mesh = nb::borrow(d);
    return m;
  }
};

// The current run's objects, which the wrappers read (set with Run::In around tv::run).
using Run = glue::Current<RunPy>;

// The run's replaceable steps on the module and the other modules, as they stood at import
// (made when first asked for, once every step is defined).
glue::Services<tv::RunServices>& run_services();
// velmora.core.gpu's device list and kelvash's closed mesher as they stood at import (made
// when first asked for).
glue::Outside<tv::RunServices>& gpu_services();
glue::Outside<tv::RunServices>& kelvash_services();
// Those two steps: the host's when replaced, else the engine's (kelvash's constants read
// when the run reaches the mesher); `kelvash` is the module as the run finds it loaded
// (None: not loaded, the engine's mesher).
void outside_steps(tv::RunServices& svc, nb::handle kelvash);

}  // namespace velmora::tolvane_py
