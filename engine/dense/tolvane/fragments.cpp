// Fragment removal: one labelling pass over the faces' sides, one counting pass, one
// lookup table for the new vertex numbers.
#include <cmath>
#include <numeric>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "core/adaptive/adaptive.hpp"
#include "dense/tolvane/finish.hpp"

namespace velmora::tolvane {

namespace {

// Follows parents up to the root, the entry that is its own parent. On the way each visited vertex
// is linked to its grandparent, which keeps later searches short without changing any root.
std::int64_t find(std::vector<std::int64_t>& p, std::int64_t x) {
  while (p[(size_t)x] != x) {
    p[(size_t)x] = p[(size_t)p[(size_t)x]];
    x = p[(size_t)x];
  }
  return x;
}

}  // namespace

std::optional<FragmentCut> fragment_cut(long long n, std::span<const std::int64_t> F,
                                        const Progress& progress) {
  const size_t m = F.size() / 3;
  if (m == 0) return std::nullopt;
  // Checked up front because these values are used as subscripts from here on.
  for (std::int64_t v : F)
    if (v < 0 || v >= n) throw ValueError("face vertex index " + std::to_string(v) + " outside the " +
                                          std::to_string(n) + " vertices");
  std::vector<std::int64_t> parent((size_t)n);
  std::iota(parent.begin(), parent.end(), 0);
  for (size_t f = 0; f < m; ++f)
    for (int k = 0; k < 3; ++k) {
      const std::int64_t a = find(parent, F[3 * f + k]), b = find(parent, F[3 * f + (k + 1) % 3]);
      // Linking the larger root under the smaller one keeps every root the lowest vertex of its
      // fragment.
      if (a != b) parent[(size_t)std::max(a, b)] = std::min(a, b);
    }
  // Labels in the order of each fragment's lowest vertex.
  std::vector<std::int64_t> label((size_t)n, -1), root_label((size_t)n, -1);
  std::int64_t nc = 0;
  // Vertices that no face uses become labels of their own, with a face count of zero.
  for (std::int64_t v = 0; v < n; ++v) {
    const std::int64_t r = find(parent, v);
    if (root_label[(size_t)r] < 0) root_label[(size_t)r] = nc++;
    label[(size_t)v] = root_label[(size_t)r];
  }
  std::vector<long long> count((size_t)nc, 0);
  for (size_t f = 0; f < m; ++f) ++count[(size_t)label[(size_t)F[3 * f]]];
  // Only labels with faces compete. A strip of 200 faces, one of 2 and two unused vertices make
  // four labels but two entries here.
  std::vector<std::int64_t> with;
  for (std::int64_t l = 0; l < nc; ++l)
    if (count[(size_t)l] > 0) with.push_back(l);
  if (with.size() <= 1) return std::nullopt;

  std::vector<double> lc;
  // Each count in the list is at least 1, so the logarithm is finite.
  for (std::int64_t l : with) lc.push_back(std::log((double)count[(size_t)l]));
  const double thr = adaptive::otsu(lc, 256).threshold;
  const double least = std::exp(thr);
  std::int64_t big = 0;
  // The strict comparison leaves a tie with the lowest label.
  for (std::int64_t l = 1; l < nc; ++l)
    if (count[(size_t)l] > count[(size_t)big]) big = l;
  std::vector<std::uint8_t> keep_label((size_t)nc, 0);
  long long gone = 0;
  for (std::int64_t l : with) {
    const double c = (double)count[(size_t)l];
    // With 200 and 2 faces the 5 % bar is 10.1, so the small fragment can stay only if 2 reaches
    // e^thr or thr is not finite.
    const bool keep = !std::isfinite(thr) || c >= least || c >= 0.05 * (double)m || l == big;
    keep_label[(size_t)l] = keep;
    gone += !keep;
  }
  if (gone == 0) return std::nullopt;

  FragmentCut cut;
  cut.keep.resize(m);
  cut.new_index.assign((size_t)n, -1);
  long long kept = 0;
  for (size_t f = 0; f < m; ++f) {
    cut.keep[f] = keep_label[(size_t)label[(size_t)F[3 * f]]];
    if (!cut.keep[f]) continue;
    ++kept;
    // Zero is just a mark for "in use"; the real numbers follow in the next loop.
    for (int k = 0; k < 3; ++k) cut.new_index[(size_t)F[3 * f + k]] = 0;
  }
  // Ascending order keeps the survivors in their old sequence: if only vertices 2 and 5 remain,
  // they become 0 and 1. Each slot is read before it is numbered, so the first new index 0 is not
  // mistaken for a mark.
  for (std::int64_t v = 0; v < n; ++v)
    if (cut.new_index[(size_t)v] == 0) {
      cut.new_index[(size_t)v] = (std::int64_t)cut.vertices.size();
      cut.vertices.push_back(v);
    }
  cut.fragments = gone;
  cut.faces = (long long)m - kept;
  report(progress, "  Bỏ " + std::to_string(gone) + " mảnh lưới rời nhỏ (" + py_format(cut.faces, ",") +
                       " tam giác, " + py_format(100.0 * (double)cut.faces / (double)m, ".1f") + "%)");
  return cut;
}

std::optional<ObjectMesh> drop_fragments(const ObjectMesh& mesh, const Progress& progress) {
  const long long n = mesh.V.rows();
  // Widens the indices into a flat list; fragment_cut reads three neighbouring values as one face,
  // so this relies on Faces storing its rows contiguously.
  std::vector<std::int64_t> F(mesh.F.data(), mesh.F.data() + mesh.F.size());
  std::optional<FragmentCut> cut = fragment_cut(n, F, progress);
  if (!cut) return std::nullopt;
  ObjectMesh out;
  const Eigen::Index k = (Eigen::Index)cut->vertices.size();
  long long kept = 0;
  for (std::uint8_t b : cut->keep) kept += b;
  out.F.resize((Eigen::Index)kept, 3);
  Eigen::Index r = 0;
  for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
    if (!cut->keep[(size_t)f]) continue;
    // Never -1 here, since all three vertices of a kept face were marked and numbered.
    for (int j = 0; j < 3; ++j) out.F(r, j) = (std::int32_t)cut->new_index[(size_t)mesh.F(f, j)];
    ++r;
  }
  // The row count alone decides whether an array is per vertex: 5 normals beside 208 vertices are
  // copied unchanged.
  auto take = [&](const auto& a, auto& b) {
    if (a.rows() != n) {
      b = a;
      return;
    }
    b.resize(k, 3);
    for (Eigen::Index i = 0; i < k; ++i) b.row(i) = a.row((Eigen::Index)cut->vertices[(size_t)i]);
  };
  take(mesh.V, out.V);
  take(mesh.rgb, out.rgb);
  take(mesh.normals, out.normals);
  return out;
}

}  // namespace velmora::tolvane
