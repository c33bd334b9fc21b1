/*
 * Extracts an iso-surface using a triangle table computed at run time. The Tables constructor
 * numbers the edges, lists the faces and links each sign pattern's crossed edges into loops, which
 * it cuts into triangles; tables() holds the one instance that the accessors and marching_cubes
 * read. marching_cubes finds each cube's pattern, looks up its triangles and shares one vertex per
 * crossed grid edge through a map. A grid with a side below 2 has no cubes and gives an empty
 * mesh.
 */
#include "platform/meshing/marching_cubes.hpp"

#include <cmath>
#include <mutex>
#include <unordered_map>

namespace velmora::meshing {

namespace {

Eigen::Vector3i corner_offset(int c) { return {c & 1, (c >> 1) & 1, (c >> 2) & 1}; }

struct Tables {
  std::array<std::array<int, 2>, 12> edges;  // corner pairs, lower corner first
  std::array<int, 12> axis;
  std::array<std::vector<std::array<std::uint8_t, 3>>, 256> tris;

  // Accepts the corners in either order and gives -1 if no edge joins them. The constructor asks
  // only for consecutive corners of a face, which do share an edge.
  int edge_of(int a, int b) const {
    for (int e = 0; e < 12; ++e)
      if ((edges[e][0] == a && edges[e][1] == b) || (edges[e][0] == b && edges[e][1] == a))
        return e;
    return -1;
  }

  Tables() {
    int e = 0;
    for (int ax = 0; ax < 3; ++ax)
      for (int c = 0; c < 8; ++c)
        if (!(c >> ax & 1)) {
          // c has bit ax clear, so it is the lower end. Edges 0 to 3 run along x, 4 to 7 along y
          // and 8 to 11 along z; edge 4 joins corners 0 and 2.
          edges[e] = {c, c | (1 << ax)};
          axis[e] = ax;
          ++e;
        }
    // The six faces, each as its four corners counter-clockwise seen from outside.
    std::vector<std::array<int, 4>> faces;
    for (int ax = 0; ax < 3; ++ax)
      for (int side = 0; side < 2; ++side) {
        const int u = (ax + 1) % 3, v = (ax + 2) % 3;
        std::array<int, 4> f;
        const int base = side << ax;
        // For ax = 0, side 1 gives corners 1, 3, 7, 5. Side 0 starts as 0, 2, 6, 4 and is swapped
        // to 0, 4, 6, 2, because it is seen from the opposite direction.
        f = {base, base | 1 << u, base | 1 << u | 1 << v, base | 1 << v};
        // (u, v, ax) is right-handed: this order is counter-clockwise seen from +ax.
        if (side == 0) std::swap(f[1], f[3]);
        faces.push_back(f);
      }
    for (int config = 0; config < 256; ++config) {
      auto neg = [&](int c) { return (config >> c & 1) != 0; };
      std::array<int, 12> next;
      // The two faces at an edge walk it in opposite directions, so a crossing that enters on one
      // leaves on the other. Each crossed edge thus gets one successor, and the chains close into
      // loops.
      next.fill(-1);
      for (const auto& f : faces) {
        // Crossings in counter-clockwise order: entering (positive to negative) or leaving.
        std::vector<std::pair<int, bool>> cross;
        for (int k = 0; k < 4; ++k) {
          const int p = f[k], q = f[(k + 1) % 4];
          if (neg(p) != neg(q)) cross.push_back({edge_of(p, q), !neg(p)});
        }
        // Each entering crossing joins the leaving one that follows it: the segment runs
        // across the negative corner between them, with that corner on its right.
        const size_t n = cross.size();
        // With config 1 only corner 0 is negative: next[0] = 4, next[4] = 8 and next[8] = 0, which
        // becomes the single triangle 0, 4, 8.
        for (size_t k = 0; k < n; ++k)
          if (cross[k].second) next[cross[k].first] = cross[(k + 1) % n].first;
      }
      std::array<bool, 12> seen{};
      for (int s = 0; s < 12; ++s) {
        if (next[s] < 0 || seen[s]) continue;
        std::vector<int> loop;
        for (int x = s; x >= 0 && !seen[x]; x = next[x]) {
          seen[x] = true;
          loop.push_back(x);
        }
        // A loop of n edges gives n - 2 triangles, all sharing its lowest-numbered edge.
        for (size_t k = 1; k + 1 < loop.size(); ++k)
          tris[config].push_back(
              {(std::uint8_t)loop[0], (std::uint8_t)loop[k], (std::uint8_t)loop[k + 1]});
      }
    }
  }
};

const Tables& tables() {
  // Built on the first call, once even if several threads arrive together, and kept until the
  // program ends, so references into it stay valid.
  static const Tables t;
  return t;
}

}  // namespace

const std::vector<std::array<std::uint8_t, 3>>& cube_triangles(int config) {
  return tables().tris[(size_t)config & 255];
}
// edge must be from 0 to 11; it is not masked as config is above.
std::array<int, 2> edge_corners(int edge) { return tables().edges[(size_t)edge]; }
int edge_axis(int edge) { return tables().axis[(size_t)edge]; }

Mesh marching_cubes(const float* values, int nx, int ny, int nz, const Eigen::Vector3d& origin,
                    double step, float iso) {
  const Tables& T = tables();
  auto at = [&](long long i, long long j, long long k) {
    return values[(size_t)((k * ny + j) * nx + i)];
  };
  std::unordered_map<std::uint64_t, int> vid;
  std::vector<Eigen::Vector3d> pts;
  std::vector<std::array<int, 3>> faces;
  for (int k = 0; k + 1 < nz; ++k)
    for (int j = 0; j + 1 < ny; ++j)
      for (int i = 0; i + 1 < nx; ++i) {
        float v[8];
        int config = 0;
        bool ok = true;
        for (int c = 0; c < 8; ++c) {
          v[c] = at(i + (c & 1), j + (c >> 1 & 1), k + (c >> 2 & 1)) - iso;
          ok &= std::isfinite(v[c]);
          // A value exactly at iso counts as positive. NaN sets no bit but clears ok, so its cube
          // is skipped whatever the pattern.
          if (v[c] < 0) config |= 1 << c;
        }
        if (!ok || config == 0 || config == 255) continue;
        int ev[12];
        for (const auto& t : T.tris[(size_t)config]) {
          std::array<int, 3> f;
          for (int r = 0; r < 3; ++r) {
            const int e = t[r];
            const int a = T.edges[e][0], b = T.edges[e][1];
            const Eigen::Vector3i o = corner_offset(a);
            // Corner a is the edge's lower end, so every cube around the edge builds the same key.
            const std::uint64_t key =
                ((((std::uint64_t)(k + o[2]) * (std::uint64_t)ny + (std::uint64_t)(j + o[1])) *
                      (std::uint64_t)nx +
                  (std::uint64_t)(i + o[0])) *
                 3) +
                (std::uint64_t)T.axis[e];
            auto [it, fresh] = vid.try_emplace(key, (int)pts.size());
            if (fresh) {
              // The two values lie on opposite sides of iso, so s stays between 0 and 1: -1 and 3
              // give 0.25.
              const double s = v[a] / (double)(v[a] - v[b]);
              Eigen::Vector3d p(i + o[0], j + o[1], k + o[2]);
              p[T.axis[e]] += s;
              pts.push_back(origin + step * p);
            }
            ev[e] = it->second;
            f[r] = ev[e];
          }
          if (f[0] != f[1] && f[1] != f[2] && f[0] != f[2]) faces.push_back(f);
        }
      }
  Mesh m;
  m.V.resize((Eigen::Index)pts.size(), 3);
  for (size_t i = 0; i < pts.size(); ++i) m.V.row((Eigen::Index)i) = pts[i].transpose();
  m.F.resize((Eigen::Index)faces.size(), 3);
  for (size_t i = 0; i < faces.size(); ++i)
    m.F.row((Eigen::Index)i) << faces[i][0], faces[i][1], faces[i][2];
  return m;
}

}  // namespace velmora::meshing
