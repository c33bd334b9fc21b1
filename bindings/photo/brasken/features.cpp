// SIFT features of one photograph: `compute_features`.
#include <nanobind/stl/optional.h>

#include "glue/glue.hpp"
#include "photo/brasken/bind.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/brasken/features.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace bk = velmora::brasken;
using velmora::brasken::Settings;

namespace {

// Turns a photo's metadata record and a detector argument into keypoint and descriptor arrays for
// Python. Both arguments are converted and the settings read while the interpreter lock is held;
// the engine then works without it. bind_features stores the table's address here before it
// registers the function, so the table must outlive the module's functions.
const glue::Settings<Settings>* g_settings = nullptr;

// The features' cap on the number of keypoints from the host's detector argument: None
// (no cap), an integer, or an object exposing `nfeatures` or `getNFeatures()`.
int sift_nfeatures(nb::handle sift) {
  if (sift.is_none()) return 0;
  // bool is a subclass of int in Python, so True would otherwise pass as a cap of 1. It falls
  // through to the attribute checks and ends in the TypeError.
  if (PyLong_Check(sift.ptr()) && !PyBool_Check(sift.ptr())) return nb::cast<int>(sift);
  if (nb::hasattr(sift, "getNFeatures")) return nb::cast<int>(sift.attr("getNFeatures")());
  if (nb::hasattr(sift, "nfeatures")) return nb::cast<int>(sift.attr("nfeatures"));
  throw nb::type_error("sift must be None, a feature count or a detector with nfeatures");
}

}  // namespace

namespace velmora::brasken_py {

void bind_features(nb::module_& m, const glue::Settings<Settings>& settings) {
  g_settings = &settings;
  namespace bp = velmora::brasken_py;
  m.def(
      "compute_features",
      [](nb::handle m, nb::handle sift) {
        bk::MetaRecord r = bp::camera_from_py(m);
        int nfeat = sift_nfeatures(sift);
        Settings s = g_settings->read();
        double mean = 0.0;
        auto f = glue::nogil([&] { return bk::compute_features(s, r, nullptr, nfeat, &mean); });
        if (!f) return nb::make_tuple(nb::none(), nb::none(), mean);
        size_t n = f->pts.size();
        std::vector<float> pts(2 * n);
        // Points are interleaved, so point i fills slots 2i and 2i + 1 and the flat vector reads
        // as n rows of 2.
        for (size_t i = 0; i < n; ++i) pts[2 * i] = f->pts[i].x, pts[2 * i + 1] = f->pts[i].y;
        return nb::make_tuple(glue::vec_to_numpy(std::move(pts), {n, 2}),
                              glue::mat_to_numpy(f->des), f->mean);
      },
      nb::arg("m"), nb::arg("sift").none());

}

}  // namespace velmora::brasken_py
