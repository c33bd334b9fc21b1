#pragma once
// The Python-side accumulator: its geometry, and the totals as the host's own arrays
// (public and replaceable; later adds keep adding to whatever arrays they hold).
#include <vector>

#include "glue/glue.hpp"
#include "base/raster.hpp"
#include "photo/cressin/coverage.hpp"

namespace velmora::cressin_py {
namespace nb = nanobind;

struct PyCoverage {
  cressin::BlockGrid g;
  nb::object sum;  // {3: array, 2: array, 1: array}
  nb::object n;
  // Views of the current arrays (kept alive by `keep` while the views are used).
  cressin::Totals views(std::vector<nb::object>& keep) const;
};

nb::object affine(const raster::Affine& a);  // an affine.Affine
raster::Affine to_affine(nb::handle t);      // from any (a, b, c, d, e, f, ...) sequence
cressin::Shares shares_from(nb::handle frac, std::vector<nb::object>& keep);

}  // namespace velmora::cressin_py
