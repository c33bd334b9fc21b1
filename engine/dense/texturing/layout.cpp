/*
 * Carries labelled faces towards an atlas. project_faces finds where each corner falls in its
 * face's photograph, chart_ids joins neighbouring faces of equal label and cell through a
 * union-find, and pack_shelf places rectangles on pages. atlas_max_px separately turns free memory
 * into a pixel budget. The functions pass plain arrays and keep no state between calls.
 */
#include "dense/texturing/layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "base/errors.hpp"
#include "dense/texturing/scoring.hpp"

namespace velmora::texturing {

std::vector<float> project_faces(const VerticesRef& V, const FacesRef& F, const ViewSet& views,
                                 const std::vector<int32_t>& lab) {
  const long long nf = F.rows();
  std::vector<float> uv((size_t)(nf * 6), std::numeric_limits<float>::quiet_NaN());
  std::vector<int32_t> ids;
  for (int32_t l : lab)
    if (l >= 0) ids.push_back(l);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const long long nv = V.rows();
  // Every label's view first (the lowest missing one fails), then one pass over the faces.
  std::unordered_map<int32_t, const sorvil::View*> by_id;
  // Looking up all views before the loop makes a missing one fail before any face is projected,
  // and spares a lookup in `views` per face.
  for (int32_t i : ids) by_id[i] = views.at(i);
  for (long long f = 0; f < nf; ++f) {
    if (lab[(size_t)f] < 0) continue;
    const sorvil::View& v = *by_id[lab[(size_t)f]];
    const Eigen::Matrix3d& R = v.Rcw();
    const Eigen::Vector3d& C = v.C();
    const double fx = v.fx(), fy = v.fy(), cx = v.cx(), cy = v.cy();
    for (int k = 0; k < 3; ++k) {
      const long long p = vertex_index(F(f, k), nv);
      const double d0 = V(p, 0) - C[0], d1 = V(p, 1) - C[1], d2 = V(p, 2) - C[2];
      // The offset is multiplied by the columns of R, that is by its transpose, written out term
      // by term.
      const double x = d0 * R(0, 0) + d1 * R(1, 0) + d2 * R(2, 0);
      const double y = d0 * R(0, 1) + d1 * R(1, 1) + d2 * R(2, 1);
      const double z = std::max(d0 * R(0, 2) + d1 * R(1, 2) + d2 * R(2, 2), 0.1);
      uv[(size_t)(f * 6 + 2 * k)] = (float)(fx * x / z + cx);
      uv[(size_t)(f * 6 + 2 * k + 1)] = (float)(fy * y / z + cy);
    }
  }
  return uv;
}

namespace {

// Disjoint sets whose root is the smallest member, because join hangs the larger root under the
// smaller. find shortens the path as it walks by pointing each visited node at its grandparent.
struct UnionFind {
  std::vector<int64_t> p;
  explicit UnionFind(size_t n) : p(n) { std::iota(p.begin(), p.end(), 0); }
  int64_t find(int64_t x) {
    while (p[(size_t)x] != x) {
      p[(size_t)x] = p[(size_t)p[(size_t)x]];
      x = p[(size_t)x];
    }
    return x;
  }
  void join(int64_t a, int64_t b) {
    a = find(a);
    b = find(b);
    if (a != b) p[(size_t)std::max(a, b)] = std::min(a, b);
  }
};

}  // namespace

std::vector<int64_t> chart_ids(const std::vector<int32_t>& nb, const std::vector<int32_t>& lab,
                               const std::vector<int64_t>& cq) {
  const size_t nf = lab.size();
  if (nb.size() != 3 * nf || cq.size() != 3 * nf)
    throw ValueError("the adjacency and the cells must have three entries per face");
  UnionFind uf(nf);
  for (size_t f = 0; f < nf; ++f) {
    if (lab[f] < 0) continue;
    for (int s = 0; s < 3; ++s) {
      const int32_t g = nb[3 * f + s];
      if (g < 0) continue;
      if ((size_t)g >= nf) throw IndexError("index " + std::to_string(g) + " is out of bounds");
      if (lab[(size_t)g] != lab[f]) continue;
      // Only the first three of a face's entries are its cell; faces in different cells stay apart
      // even under one label, which bounds how far a chart can spread.
      if (cq[3 * (size_t)g] != cq[3 * f] || cq[3 * (size_t)g + 1] != cq[3 * f + 1] ||
          cq[3 * (size_t)g + 2] != cq[3 * f + 2])
        continue;
      uf.join((int64_t)f, g);
    }
  }
  // Unlabelled faces use up a number as well, though they report -1. Three unconnected faces with
  // labels 3, -1, 3 give 0, -1, 2, so callers must not take the ids as dense.
  std::vector<int64_t> number(nf, -1), out(nf, -1);
  int64_t next = 0;
  for (size_t f = 0; f < nf; ++f) {
    const int64_t r = uf.find((int64_t)f);
    if (number[(size_t)r] < 0) number[(size_t)r] = next++;
    if (lab[f] >= 0) out[f] = number[(size_t)r];
  }
  return out;
}

// On a page of side 10, boxes 6x5, 5x4 and 4x3 go to (0, 0), (0, 5) and (5, 5): the second does
// not fit beside the first and opens a shelf at y = 5, the third fits next to it. The page then
// uses 9 rows.
Packing pack_shelf(const std::vector<long long>& sizes, long long page) {
  const size_t n = sizes.size() / 2;
  Packing out;
  out.pos.assign(3 * n, 0);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return -sizes[2 * a + 1] < -sizes[2 * b + 1]; });
  long long pg = 0, x = 0, y = 0, shelf_h = 0;
  out.used = {0};
  for (size_t i : order) {
    const long long w = sizes[2 * i], h = sizes[2 * i + 1];
    if (w > page || h > page) throw ValueError("Mot mieng ket cau lon hon trang atlas.");
    if (x + w > page) {
      x = 0;
      y += shelf_h;
      shelf_h = 0;
    }
    // Tested after the shelf change, since moving down may be what pushes the box over the bottom
    // edge. Earlier pages are not revisited for smaller boxes.
    if (y + h > page) {
      ++pg;
      out.used.push_back(0);
      x = y = shelf_h = 0;
    }
    out.pos[3 * i] = (int32_t)pg;
    out.pos[3 * i + 1] = (int32_t)x;
    out.pos[3 * i + 2] = (int32_t)y;
    x += w;
    shelf_h = std::max(shelf_h, h);
    out.used[(size_t)pg] = std::max(out.used[(size_t)pg], y + h);
  }
  out.npages = pg + 1;
  return out;
}

double atlas_max_px(double avail_bytes, const Settings& s) {
  // 1.2e9 free bytes give 0.25 * 1.2e9 / 3 = 1e8 pixels before the limits. Should the lower limit
  // exceed the upper, the upper one wins.
  const double v = 0.25 * avail_bytes / 3.0;
  // numpy's clip: the lower bound first, then the upper.
  return std::min(std::max(v, s.ATLAS_MIN_PX), s.ATLAS_MAX_PX);
}

}  // namespace velmora::texturing
