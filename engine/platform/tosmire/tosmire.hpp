#pragma once
// Hole filling of triangle meshes: the soup oriented and made manifold, every boundary
// loop up to a size triangulated, refined and faired, new vertices coloured harmonically
// from the rim, normals recomputed.
#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "base/callbacks.hpp"

namespace velmora::tosmire {

struct Settings {
  // Longest boundary loop filled, in edges; longer ones are left open with a line.
  long long MAX_HOLE_EDGES = 2000;
  // Fairing continuity of the patches (0, 1 or 2).
  long long FAIRING_CONTINUITY = 1;
  // Density of the refined patches (larger: denser), as CGAL's refinement takes it.
  double DENSITY = 1.4142135623730951;
  void Check() const;
};

using Points = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using Faces = Eigen::Matrix<int64_t, Eigen::Dynamic, 3, Eigen::RowMajor>;
using Colours = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

struct Result {
  bool filled = false;
  Points V;
  Eigen::Matrix<int32_t, Eigen::Dynamic, 3, Eigen::RowMajor> F;
  Colours rgb;  // in the input's units; the binding casts back to the input's type
  Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor> normals;
  std::vector<uint8_t> patched;  // per face of F: made by the filling
  long long holes = 0, skipped = 0;
};

// ValueError for an index outside the vertices, a non-finite vertex or mismatched sizes.
// Faces with a repeated vertex are left out. Nothing to fill (no face, no boundary, or only
// loops too long) gives `filled` false.
Result fill_holes(const Points& V, const Faces& F, const Colours& rgb, const Settings& s,
                  const Progress& progress);

}  // namespace velmora::tosmire
