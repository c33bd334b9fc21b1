/*
 * Measures, simplifies, shades, colours, prunes and saves triangle meshes held as vertex and face
 * matrices. Functions that receive a face matrix check its indices before using them as row
 * numbers, while drop_small_parts takes a whole Mesh and relies on its indices being in range.
 * Simplification tries the closed-surface route first and falls back to an index-buffer
 * simplifier. Normals and colours are computed in parallel, with each task writing its own vertex
 * rows, so no locks are needed. Where vertices are dropped, the survivors are renumbered in their
 * old order.
 */
#include "platform/meshing/mesh.hpp"

#include <Eigen/Geometry>
#include <meshoptimizer.h>
#include <nanoflann.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"
#include "platform/meshing/simplify_closed.hpp"

namespace velmora::meshing {

namespace {

// Up to 8 threads, no more than the processors this process may run on.
int workers() { return std::min(8, usable_cpus()); }

// Lets nanoflann read the points in place. It holds a pointer, so the referenced matrix must
// outlive both this object and the tree built on it.
struct Cloud {
  const VertsRef* P;
  size_t kdtree_get_point_count() const { return (size_t)P->rows(); }
  double kdtree_get_pt(size_t i, size_t d) const { return (*P)((Eigen::Index)i, (Eigen::Index)d); }
  template <class B>
  bool kdtree_get_bbox(B&) const {
    // False tells nanoflann to compute the bounding box itself from the points.
    return false;
  }
};
using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>,
                                                 Cloud, 3, size_t>;

// Every directed edge once and its reverse present: a closed, consistently oriented surface.
bool closed(const FacesRef& F) {
  // Each directed edge is packed as start vertex in the high 32 bits and end vertex in the low 32.
  // Edge 2 to 5 becomes (2 << 32) | 5, and swapping the halves gives its reverse, 5 to 2.
  std::vector<std::uint64_t> e;
  e.reserve(3 * (size_t)F.rows());
  for (Eigen::Index f = 0; f < F.rows(); ++f)
    for (int j = 0; j < 3; ++j)
      e.push_back(((std::uint64_t)(std::uint32_t)F(f, j) << 32) | (std::uint32_t)F(f, (j + 1) % 3));
  std::sort(e.begin(), e.end());
  // A repeated directed edge means two triangles run along it the same way: either their windings
  // disagree or more than two triangles meet there.
  if (std::adjacent_find(e.begin(), e.end()) != e.end()) return false;
  for (std::uint64_t k : e)
    if (!std::binary_search(e.begin(), e.end(), (k << 32) | (k >> 32))) return false;
  return true;
}

}  // namespace

// Throws at the first bad index, negative ones included. Callers run it before any row access,
// because the loops that follow index V without further tests.
void check_faces(const FacesRef& F, long long n_vertices) {
  for (Eigen::Index f = 0; f < F.rows(); ++f)
    for (int j = 0; j < 3; ++j)
      if (F(f, j) < 0 || F(f, j) >= n_vertices)
        throw ValueError("triangle " + std::to_string(f) + " names vertex " +
                         std::to_string(F(f, j)) + " of a mesh of " + std::to_string(n_vertices) +
                         " vertices");
}

std::vector<double> edge_lengths(const VertsRef& V, const FacesRef& F) {
  check_faces(F, V.rows());
  std::vector<double> len;
  len.reserve(3 * (size_t)F.rows());
  for (Eigen::Index f = 0; f < F.rows(); ++f)
    for (int j = 0; j < 3; ++j) len.push_back((V.row(F(f, j)) - V.row(F(f, (j + 1) % 3))).norm());
  return len;
}

double longest_edge(const VertsRef& V, const FacesRef& F) {
  const std::vector<double> len = edge_lengths(V, F);
  return len.empty() ? 0.0 : *std::max_element(len.begin(), len.end());
}

Mesh simplify(const VertsRef& V, const FacesRef& F, long long target, double max_edge) {
  check_faces(F, V.rows());
  // The edge test cannot see a vertex where two separate fans touch. simplify_closed refuses such
  // a mesh by returning false, and the code below then handles it.
  if (F.rows() > 0 && closed(F)) {
    Mesh m;
    if (simplify_closed(V, F, target, m, max_edge)) return m;
  }
  const size_t nv = (size_t)V.rows(), nf = (size_t)F.rows();
  // Single precision about the centre: survey coordinates keep their millimetres.
  Eigen::RowVector3d c = nv ? Eigen::RowVector3d(V.colwise().mean()) : Eigen::RowVector3d::Zero();
  // The centre is subtracted in double before narrowing to float; narrowing first would already
  // have lost the small digits of large coordinates.
  std::vector<float> pos(3 * nv);
  for (size_t i = 0; i < nv; ++i)
    for (int d = 0; d < 3; ++d) pos[3 * i + d] = (float)(V((Eigen::Index)i, d) - c[d]);
  std::vector<unsigned> idx(3 * nf), out(3 * nf);
  for (size_t f = 0; f < nf; ++f)
    for (int j = 0; j < 3; ++j) idx[3 * f + j] = (unsigned)F((Eigen::Index)f, j);
  // The simplifier counts indices, not triangles, so the target is tripled; a negative target
  // becomes 0.
  const size_t want = (size_t)std::max<long long>(0, target) * 3;
  // The huge error limit leaves the index count as the stopping rule. The return value is the
  // number of indices written, and out needs room for the full input until it is trimmed.
  size_t n = meshopt_simplify(out.data(), idx.data(), idx.size(), pos.data(), nv,
                              3 * sizeof(float), want, std::numeric_limits<float>::max(), 0,
                              nullptr);
  out.resize(n);
  // -1 marks an unused vertex and 0 a used one, then the used ones are numbered in order. With
  // five vertices of which 1, 3 and 4 survive, remap ends as -1, 0, -1, 1, 2.
  std::vector<int> remap(nv, -1);
  for (unsigned v : out) remap[v] = 0;
  int k = 0;
  for (size_t i = 0; i < nv; ++i)
    if (remap[i] == 0) remap[i] = k++;
  Mesh m;
  m.V.resize(k, 3);
  // Positions come from the original doubles, so the float copy influences which triangles remain
  // but not the stored coordinates.
  for (size_t i = 0; i < nv; ++i)
    if (remap[i] >= 0) m.V.row(remap[i]) = V.row((Eigen::Index)i);
  m.F.resize((Eigen::Index)(n / 3), 3);
  for (size_t t = 0; t < n / 3; ++t)
    for (int j = 0; j < 3; ++j) m.F((Eigen::Index)t, j) = remap[out[3 * t + j]];
  return m;
}

Normals vertex_normals(const VertsRef& V, const FacesRef& F) {
  check_faces(F, V.rows());
  // The unnormalised cross product weighs each triangle by twice its area.
  // Each worker owns a range of vertices and adds the faces about them in face order, so
  // every sum is taken in the same order whatever the number of workers.
  const Eigen::Index nv = V.rows(), nf = F.rows();
  Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> acc(nv, 3);
  Normals N(nv, 3);
  // Every worker scans all the faces, so splitting is kept for meshes of at least 262144
  // triangles.
  const int w = nf >= (1 << 18) ? workers() : 1;
  parallel_for((size_t)w, w, [&](size_t t) {
    // Multiplying before dividing makes the ranges meet without gaps: 10 vertices over 4 workers
    // split at 0, 2, 5, 7 and 10.
    const Eigen::Index v0 = nv * (Eigen::Index)t / w, v1 = nv * (Eigen::Index)(t + 1) / w;
    acc.middleRows(v0, v1 - v0).setZero();
    for (Eigen::Index f = 0; f < nf; ++f) {
      const Eigen::Index i0 = F(f, 0), i1 = F(f, 1), i2 = F(f, 2);
      const bool h0 = i0 >= v0 && i0 < v1, h1 = i1 >= v0 && i1 < v1, h2 = i2 >= v0 && i2 < v1;
      // A triangle whose corners lie in several ranges is computed again by each worker concerned,
      // and each adds it only to the rows it owns.
      if (!(h0 || h1 || h2)) continue;
      const Eigen::RowVector3d a = V.row(i0), b = V.row(i1), c = V.row(i2);
      const Eigen::RowVector3d n = (b - a).cross(c - a);
      if (h0) acc.row(i0) += n;
      if (h1) acc.row(i1) += n;
      if (h2) acc.row(i2) += n;
    }
    for (Eigen::Index i = v0; i < v1; ++i) {
      const double l = acc.row(i).norm();
      // Unused vertices, cancelled sums and non-finite sums get a zero normal instead of a
      // division that would yield NaN.
      if (l > 0 && std::isfinite(l))
        N.row(i) = (acc.row(i) / l).cast<float>();
      else
        N.row(i).setZero();
    }
  });
  return N;
}

Colors vertex_colors(const VertsRef& V, const VertsRef& xyz, const ColorsRef& rgb, int k) {
  if (rgb.rows() != xyz.rows())
    throw ValueError("the cloud has " + std::to_string(xyz.rows()) + " points but " +
                     std::to_string(rgb.rows()) + " colours");
  Colors out(V.rows(), 3);
  if (xyz.rows() == 0) {
    out.setConstant(128);
    return out;
  }
  Cloud cloud{&xyz};
  Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  // At least one neighbour is asked for, even when k is zero or negative, and never more than the
  // cloud holds.
  const size_t kn = std::min<size_t>((size_t)std::max(1, k), (size_t)xyz.rows());
  // Rounding up covers the tail: 10000 vertices make 3 chunks, the last ending at 10000.
  const size_t nv = (size_t)V.rows(), chunk = 4096;
  parallel_for((nv + chunk - 1) / chunk, workers(), [&](size_t b) {
    std::vector<size_t> id(kn);
    std::vector<double> d2(kn);
    for (size_t i = b * chunk; i < std::min(nv, (b + 1) * chunk); ++i) {
      const double q[3] = {V((Eigen::Index)i, 0), V((Eigen::Index)i, 1), V((Eigen::Index)i, 2)};
      const size_t got = tree.knnSearch(q, kn, id.data(), d2.data());
      for (int d = 0; d < 3; ++d) {
        double s = 0;
        for (size_t j = 0; j < got; ++j) s += rgb((Eigen::Index)id[j], d);
        out((Eigen::Index)i, d) = got ? (std::uint8_t)std::lround(s / (double)got) : 128;
      }
    }
  });
  return out;
}

void drop_small_parts(Mesh& m, double min_area) {
  const Eigen::Index nv = m.V.rows(), nf = m.F.rows();
  // Written as a negation so that a NaN threshold also leaves the mesh alone.
  if (nf == 0 || !(min_area > 0)) return;
  // Union-find over vertices: up holds each vertex's parent, and a root is its own parent.
  std::vector<std::int32_t> up((size_t)nv);
  for (Eigen::Index i = 0; i < nv; ++i) up[(size_t)i] = (std::int32_t)i;
  auto root = [&](std::int32_t a) {
    while (up[(size_t)a] != a) a = up[(size_t)a] = up[(size_t)up[(size_t)a]];
    return a;
  };
  for (Eigen::Index f = 0; f < nf; ++f)
    for (int j = 1; j < 3; ++j) {
      const std::int32_t a = root(m.F(f, 0)), b = root(m.F(f, j));
      // The smaller root wins, so links always lead to lower numbers and cannot form a cycle.
      // Triangles (0,1,2) and (2,3,4) share vertex 2 and all end under root 0.
      if (a != b) up[(size_t)std::max(a, b)] = std::min(a, b);
    }
  // Areas are summed per root, which requires all unions to be finished; otherwise one part's area
  // could be spread over several roots.
  std::vector<double> area((size_t)nv, 0.0);
  for (Eigen::Index f = 0; f < nf; ++f) {
    const Eigen::RowVector3d a = m.V.row(m.F(f, 0)), b = m.V.row(m.F(f, 1)), c = m.V.row(m.F(f, 2));
    area[(size_t)root(m.F(f, 0))] += 0.5 * (b - a).cross(c - a).norm();
  }
  std::vector<std::int32_t> keep_f;
  keep_f.reserve((size_t)nf);
  for (Eigen::Index f = 0; f < nf; ++f)
    if (area[(size_t)root(m.F(f, 0))] >= min_area) keep_f.push_back((std::int32_t)f);
  if ((Eigen::Index)keep_f.size() == nf) return;
  std::vector<std::int32_t> id((size_t)nv, -1);
  for (std::int32_t f : keep_f)
    for (int j = 0; j < 3; ++j) id[(size_t)m.F(f, j)] = 0;
  std::int32_t n = 0;
  for (auto& v : id)
    if (v == 0) v = n++;
  Mesh out;
  out.V.resize(n, 3);
  for (Eigen::Index i = 0; i < nv; ++i)
    if (id[(size_t)i] >= 0) out.V.row(id[(size_t)i]) = m.V.row(i);
  out.F.resize((Eigen::Index)keep_f.size(), 3);
  for (size_t k = 0; k < keep_f.size(); ++k)
    for (int j = 0; j < 3; ++j) out.F((Eigen::Index)k, j) = id[(size_t)m.F(keep_f[k], j)];
  // Assigned last, since the loops above still read the old vertices and faces.
  m = std::move(out);
}

double boundary_length(const VertsRef& V, const FacesRef& F) {
  check_faces(F, V.rows());
  std::unordered_map<std::uint64_t, int> uses;
  uses.reserve((size_t)F.rows() * 2);
  // Ordering the ends gives both directions one key: 7 to 3 and 3 to 7 both count under (3 << 32)
  // | 7.
  auto key = [](std::uint32_t a, std::uint32_t b) {
    if (a > b) std::swap(a, b);
    return ((std::uint64_t)a << 32) | b;
  };
  for (Eigen::Index f = 0; f < F.rows(); ++f)
    for (int j = 0; j < 3; ++j) {
      const std::uint32_t a = (std::uint32_t)F(f, j), b = (std::uint32_t)F(f, (j + 1) % 3);
      // An edge from a vertex to itself has no length and is not counted.
      if (a != b) ++uses[key(a, b)];
    }
  double len = 0;
  for (const auto& [k, n] : uses)
    if (n == 1)
      len += (V.row((Eigen::Index)(k >> 32)) - V.row((Eigen::Index)(k & 0xffffffffu))).norm();
  return len;
}

long long write_ply(const std::string& path, const VertsRef& V, const FacesRef& F,
                    const ColorsRef& rgb, const NormalsRef& normals) {
  const Eigen::Index n = V.rows();
  check_faces(F, n);
  const bool col = rgb.rows() > 0, nor = normals.rows() > 0;
  if (col && rgb.rows() != n)
    throw ValueError("colours for " + std::to_string(rgb.rows()) + " of " + std::to_string(n) +
                     " vertices");
  if (nor && normals.rows() != n)
    throw ValueError("normals for " + std::to_string(normals.rows()) + " of " +
                     std::to_string(n) + " vertices");
  std::string head = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(n) +
                     "\nproperty double x\nproperty double y\nproperty double z\n";
  if (col) head += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  if (nor) head += "property float nx\nproperty float ny\nproperty float nz\n";
  head += "element face " + std::to_string(F.rows()) +
          "\nproperty list uchar int vertex_indices\nend_header\n";
  // Bytes per vertex: three doubles, then optionally three colour bytes and three floats. A face
  // takes 13, one count byte and three 4-byte indices. 100 coloured vertices without normals and
  // 200 faces give 2700 + 2600 = 5300 bytes.
  const size_t rec = 24 + (col ? 3 : 0) + (nor ? 12 : 0);
  std::vector<char> body((size_t)n * rec + (size_t)F.rows() * 13);
  char* p = body.data();
  for (Eigen::Index i = 0; i < n; ++i) {
    for (int d = 0; d < 3; ++d) {
      const double x = V(i, d);
      // memcpy because colour bytes leave later values unaligned. Bytes go out in the machine's
      // own order, so the header's little-endian claim needs a little-endian host.
      std::memcpy(p, &x, 8);
      p += 8;
    }
    if (col)
      for (int d = 0; d < 3; ++d) *p++ = (char)rgb(i, d);
    if (nor)
      for (int d = 0; d < 3; ++d) {
        const float x = normals(i, d);
        std::memcpy(p, &x, 4);
        p += 4;
      }
  }
  for (Eigen::Index f = 0; f < F.rows(); ++f) {
    *p++ = 3;
    for (int j = 0; j < 3; ++j) {
      const std::int32_t x = F(f, j);
      std::memcpy(p, &x, 4);
      p += 4;
    }
  }
  static std::atomic<unsigned> serial{0};
  // The process id separates processes and the counter separates calls within one. Staying in the
  // target's folder keeps the rename on one filesystem.
  const std::string tmp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  FILE* fp = std::fopen(tmp.c_str(), "wb");
  if (!fp) throw OSError(errno, path);
  bool ok = std::fwrite(head.data(), 1, head.size(), fp) == head.size() &&
            std::fwrite(body.data(), 1, body.size(), fp) == body.size();
  // errno is saved at once because fclose and remove may overwrite it.
  int err = ok ? 0 : errno;
  // fclose flushes buffered data, so a full disk may show up only here. It runs even after a
  // failed write, whose earlier error is then kept.
  if (std::fclose(fp) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    std::remove(tmp.c_str());
    // EIO stands in when the failed call left errno at zero.
    throw OSError(err ? err : EIO, path);
  }
  return (long long)(head.size() + body.size());
}

}  // namespace velmora::meshing
