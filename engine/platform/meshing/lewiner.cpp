/*
 * Turns a dense float grid into a triangle mesh by looking up each cube's sign pattern in case
 * tables and settling ambiguous patterns with face and interior tests. marching_cubes_lewiner
 * checks the input, marks the samples above the level and walks the cubes, loading each crossed
 * one into a single Walker before calling process. process picks a tiling and hands it to add,
 * which asks vertex_of for the vertices. The vertices and the edge map last for the whole walk, so
 * neighbouring cubes share vertices, while the cube fields must be refilled before each call.
 */
#include "platform/meshing/lewiner.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/errors.hpp"

namespace velmora::meshing {

namespace {

#include "platform/meshing/lewiner_tables.inc"

// Corner c of a cube as (x, y, z) offsets, x along the grid's last axis.
constexpr int kCx[8] = {0, 1, 1, 0, 0, 1, 1, 0};
constexpr int kCy[8] = {0, 0, 1, 1, 0, 0, 1, 1};
constexpr int kCz[8] = {0, 0, 0, 0, 1, 1, 1, 1};
// The two corners of every edge.
constexpr int kEdge[12][2] = {{0, 1}, {1, 2}, {3, 2}, {0, 3}, {4, 5}, {5, 6},
                              {7, 6}, {4, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

struct Walker {
  const float* vol;
  int nz, ny, nx;  // array axes 0, 1, 2
  double level;

  // The cube being meshed.
  int x = 0, y = 0, z = 0;
  // Corner values minus the level, in the corner order of kCx, kCy and kCz. The caller keeps each
  // at least FLT_EPSILON away from zero, so the difference across a crossed edge is never zero
  // when it is divided by.
  double v[8] = {};
  // config holds the eight-bit sign pattern when process starts and a row of the case's tables
  // afterwards. test_interior reads these fields, so they must be set before it is called.
  int kase = 0, config = 0, subconfig = 0;
  // Index of this cube's centre vertex, or -1 until a triangle asks for it.
  long long centre = -1;

  std::vector<float> verts;  // x, y, z per vertex (flipped to array order at the end)
  std::vector<int32_t> tris;
  // Maps a crossed grid edge to its vertex index. Centre vertices stay out of it because no other
  // cube can use them.
  std::unordered_map<long long, int32_t> edge_vertex;

  // Flat grid index of a corner. The cast comes before the first product, so a large grid does not
  // overflow int. With nx = ny = 10, corner 0 of the cube at x = 3, y = 2, z = 1 gives (1 * 10 +
  // 2) * 10 + 3 = 123.
  long long corner_id(int c) const {
    return (((long long)(z + kCz[c]) * ny) + (y + kCy[c])) * nx + (x + kCx[c]);
  }

  // Returns the vertex for table entry e, making it on first use: 0 to 11 are cube edges, 12 is
  // the centre. The numbering therefore follows the order in which the tilings name the edges.
  int32_t vertex_of(int e) {
    if (e == 12) {
      if (centre < 0) {
        // The corners weighted by the inverse of their distance from the level.
        double w[8], ff = 0, fx = 0, fy = 0, fz = 0;
        for (int c = 0; c < 8; ++c) {
          // DBL_EPSILON keeps the divisor above zero. A corner 0.1 from the level weighs about ten
          // times as much as one at distance 1.
          w[c] = 1.0 / (DBL_EPSILON + std::fabs(v[c]));
          ff += w[c];
        }
        for (int c = 0; c < 8; ++c) {
          fx += kCx[c] * w[c];
          fy += kCy[c] * w[c];
          fz += kCz[c] * w[c];
        }
        centre = (long long)(verts.size() / 3);
        verts.push_back((float)(x + fx / ff));
        verts.push_back((float)(y + fy / ff));
        verts.push_back((float)(z + fz / ff));
      }
      return (int32_t)centre;
    }
    const int a = kEdge[e][0], b = kEdge[e][1];
    const int axis = kCx[a] != kCx[b] ? 0 : (kCy[a] != kCy[b] ? 1 : 2);
    // kEdge lists the corner with the lower coordinate first, so all cubes around a grid edge
    // arrive at the same corner and axis, and so at the same key. Three slots per corner keep its
    // x, y and z edges apart: corner 123 along y gives 123 * 3 + 1 = 370.
    const long long key = corner_id(a) * 3 + axis;
    auto it = edge_vertex.find(key);
    if (it != edge_vertex.end()) return it->second;
    // Linear interpolation from the edge's first corner.
    const double t = v[a] / (v[a] - v[b]);
    const int32_t id = (int32_t)(verts.size() / 3);
    // With v[a] = 1 and v[b] = -3, t is 0.25, a quarter of the way from a to b. Only the axis on
    // which the two corners differ moves, as the other two differences are zero.
    verts.push_back((float)(x + kCx[a] + t * (kCx[b] - kCx[a])));
    verts.push_back((float)(y + kCy[a] + t * (kCy[b] - kCy[a])));
    verts.push_back((float)(z + kCz[a] + t * (kCz[b] - kCz[a])));
    edge_vertex.emplace(key, id);
    return id;
  }

  // Appends n triangles from a row of 3 * n edge entries. n has to fit the tiling's table, because
  // the row's length is not checked here.
  void add(const signed char* t, int n) {
    for (int k = 0; k < 3 * n; ++k) tris.push_back(vertex_of(t[k]));
  }

  // The asymptotic decider on one face: whether the face's positive corners are joined.
  bool test_face(int face) const {
    // A, B, C, D run around the face, so A with C and B with D are its diagonals.
    double A, B, C, D;
    switch (face) {
      case -1: case 1: A = v[0]; B = v[4]; C = v[5]; D = v[1]; break;
      case -2: case 2: A = v[1]; B = v[5]; C = v[6]; D = v[2]; break;
      case -3: case 3: A = v[2]; B = v[6]; C = v[7]; D = v[3]; break;
      case -4: case 4: A = v[3]; B = v[7]; C = v[4]; D = v[0]; break;
      case -5: case 5: A = v[0]; B = v[3]; C = v[2]; D = v[1]; break;
      case -6: case 6: A = v[4]; B = v[7]; C = v[6]; D = v[5]; break;
      default: A = B = C = D = 0;
    }
    // A near tie is answered by the sign of the table entry alone.
    if (std::fabs(A * C - B * D) < FLT_EPSILON) return face >= 0;
    // The factor A makes the answer the same whichever diagonal is positive. With face = 1, A = C
    // = 2 and B = D = -1, the difference is 3 and 2 * 3 gives true; with A = C = -1 and B = D = 2
    // it is -3, and -1 * -3 gives true as well. A negative face inverts the result.
    return face * A * (A * C - B * D) >= 0;
  }

  // Whether the cube's interior joins the positive corners (the bilinear section through
  // the reference edge or the saddle height).
  bool test_interior(int s) const {
    // Only the sign of s matters; it comes from the case's test table and sets the sense of the
    // answer.
    double t, At = 0, Bt = 0, Ct = 0, Dt = 0, a, b;
    int edge = -1;
    switch (kase) {
      case 4:
      case 10:
        // At height t, At * Ct - Bt * Dt is a quadratic with leading coefficient a and linear
        // coefficient b, so its extremum lies at -b / (2 * a).
        a = (v[4] - v[0]) * (v[6] - v[2]) - (v[7] - v[3]) * (v[5] - v[1]);
        b = v[2] * (v[4] - v[0]) + v[0] * (v[6] - v[2]) - v[1] * (v[7] - v[3]) -
            v[3] * (v[5] - v[1]);
        t = -b / (2 * a);
        // An extremum outside the cube offers no section to examine. If a is zero, t is infinite
        // and ends here, or NaN when b is zero too; the NaN then fails the sign tests below and
        // reaches the same s > 0.
        if (t < 0 || t > 1) return s > 0;
        At = v[0] + (v[4] - v[0]) * t;
        Bt = v[3] + (v[7] - v[3]) * t;
        Ct = v[2] + (v[6] - v[2]) * t;
        Dt = v[1] + (v[5] - v[1]) * t;
        break;
      case 6:
      case 7:
      case 12:
      case 13:
        switch (kase) {
          // The column differs because the edge follows that case's face and sign entries. Case 13
          // takes the first entry of its tiling instead, so subconfig must already be the tiling's
          // index.
          case 6: edge = test6[config][2]; break;
          case 7: edge = test7[config][4]; break;
          case 12: edge = test12[config][3]; break;
          case 13: edge = tiling13_5_1[config][subconfig][0]; break;
        }
        switch (edge) {
          // The section is taken where the surface crosses the reference edge, so At is zero, and
          // the other three corners are interpolated at the same fraction along the parallel
          // edges. For edge 0 with v[0] = 1 and v[1] = -1, t is 0.5 and Bt is the mean of v[3] and
          // v[2].
          case 0: t = v[0] / (v[0] - v[1]); At = 0; Bt = v[3] + (v[2] - v[3]) * t;
            Ct = v[7] + (v[6] - v[7]) * t; Dt = v[4] + (v[5] - v[4]) * t; break;
          case 1: t = v[1] / (v[1] - v[2]); At = 0; Bt = v[0] + (v[3] - v[0]) * t;
            Ct = v[4] + (v[7] - v[4]) * t; Dt = v[5] + (v[6] - v[5]) * t; break;
          case 2: t = v[2] / (v[2] - v[3]); At = 0; Bt = v[1] + (v[0] - v[1]) * t;
            Ct = v[5] + (v[4] - v[5]) * t; Dt = v[6] + (v[7] - v[6]) * t; break;
          case 3: t = v[3] / (v[3] - v[0]); At = 0; Bt = v[2] + (v[1] - v[2]) * t;
            Ct = v[6] + (v[5] - v[6]) * t; Dt = v[7] + (v[4] - v[7]) * t; break;
          case 4: t = v[4] / (v[4] - v[5]); At = 0; Bt = v[7] + (v[6] - v[7]) * t;
            Ct = v[3] + (v[2] - v[3]) * t; Dt = v[0] + (v[1] - v[0]) * t; break;
          case 5: t = v[5] / (v[5] - v[6]); At = 0; Bt = v[4] + (v[7] - v[4]) * t;
            Ct = v[0] + (v[3] - v[0]) * t; Dt = v[1] + (v[2] - v[1]) * t; break;
          case 6: t = v[6] / (v[6] - v[7]); At = 0; Bt = v[5] + (v[4] - v[5]) * t;
            Ct = v[1] + (v[0] - v[1]) * t; Dt = v[2] + (v[3] - v[2]) * t; break;
          case 7: t = v[7] / (v[7] - v[4]); At = 0; Bt = v[6] + (v[5] - v[6]) * t;
            Ct = v[2] + (v[1] - v[2]) * t; Dt = v[3] + (v[0] - v[3]) * t; break;
          case 8: t = v[0] / (v[0] - v[4]); At = 0; Bt = v[3] + (v[7] - v[3]) * t;
            Ct = v[2] + (v[6] - v[2]) * t; Dt = v[1] + (v[5] - v[1]) * t; break;
          case 9: t = v[1] / (v[1] - v[5]); At = 0; Bt = v[0] + (v[4] - v[0]) * t;
            Ct = v[3] + (v[7] - v[3]) * t; Dt = v[2] + (v[6] - v[2]) * t; break;
          case 10: t = v[2] / (v[2] - v[6]); At = 0; Bt = v[1] + (v[5] - v[1]) * t;
            Ct = v[0] + (v[4] - v[0]) * t; Dt = v[3] + (v[7] - v[3]) * t; break;
          case 11: t = v[3] / (v[3] - v[7]); At = 0; Bt = v[2] + (v[6] - v[2]) * t;
            Ct = v[1] + (v[5] - v[1]) * t; Dt = v[0] + (v[4] - v[0]) * t; break;
          default: break;
        }
        break;
      default: break;
    }
    int test = 0;
    // One bit per corner, in order around the section, so 5 and 10 are the diagonal pairs. Zero
    // counts as positive, so a section through a reference edge has bit 0 set.
    if (At >= 0) test += 1;
    if (Bt >= 0) test += 2;
    if (Ct >= 0) test += 4;
    if (Dt >= 0) test += 8;
    switch (test) {
      // No positive corner, a single one, or two side by side; the default below takes three or
      // four.
      case 0: case 1: case 2: case 3: case 4: case 6: case 8: case 9: case 12:
        return s > 0;
      // Two opposite corners of the section positive: decided by its saddle. A saddle
      // that joins the other pair answers false whatever the sign, as scikit-image's
      // walk does, so that the two give the same tiling.
      case 5:
        return At * Ct - Bt * Dt < FLT_EPSILON && s > 0;
      case 10:
        return At * Ct - Bt * Dt >= FLT_EPSILON && s > 0;
      default:
        return s < 0;
    }
  }

  void process() {
    // kase has to be read first, since the next line overwrites the sign pattern that config still
    // holds.
    kase = cases[config][0];
    config = cases[config][1];
    subconfig = 0;
    switch (kase) {
      case 0: break;
      case 1: add(tiling1[config], 1); break;
      case 2: add(tiling2[config], 2); break;
      case 3:
        if (test_face(test3[config])) add(tiling3_2[config], 4);
        else add(tiling3_1[config], 2);
        break;
      case 4:
        if (test_interior(test4[config])) add(tiling4_1[config], 2);
        else add(tiling4_2[config], 6);
        break;
      case 5: add(tiling5[config], 3); break;
      case 6:
        // A true face test settles the case; otherwise the interior chooses between three
        // triangles and nine.
        if (test_face(test6[config][0])) add(tiling6_2[config], 5);
        else if (test_interior(test6[config][1])) add(tiling6_1_1[config], 3);
        else add(tiling6_1_2[config], 9);
        break;
      case 7:
        // Three face answers packed as bits. One true face (1, 2, 4) picks an entry of tiling7_2,
        // two (3, 5, 6) pick one of tiling7_3, and only all three together leave the choice to the
        // interior.
        if (test_face(test7[config][0])) subconfig += 1;
        if (test_face(test7[config][1])) subconfig += 2;
        if (test_face(test7[config][2])) subconfig += 4;
        switch (subconfig) {
          case 0: add(tiling7_1[config], 3); break;
          case 1: add(tiling7_2[config][0], 5); break;
          case 2: add(tiling7_2[config][1], 5); break;
          case 3: add(tiling7_3[config][0], 9); break;
          case 4: add(tiling7_2[config][2], 5); break;
          case 5: add(tiling7_3[config][1], 9); break;
          case 6: add(tiling7_3[config][2], 9); break;
          case 7:
            if (test_interior(test7[config][3])) add(tiling7_4_2[config], 9);
            else add(tiling7_4_1[config], 5);
            break;
        }
        break;
      case 8: add(tiling8[config], 2); break;
      case 9: add(tiling9[config], 4); break;
      case 10:
        // The interior is asked only when both face tests fail; two that succeed or disagree
        // already fix the tiling. Case 12 follows the same pattern.
        if (test_face(test10[config][0])) {
          if (test_face(test10[config][1])) add(tiling10_1_1_[config], 4);
          else add(tiling10_2[config], 8);
        } else {
          if (test_face(test10[config][1])) add(tiling10_2_[config], 8);
          else if (test_interior(test10[config][2])) add(tiling10_1_1[config], 4);
          else add(tiling10_1_2[config], 8);
        }
        break;
      case 11: add(tiling11[config], 4); break;
      case 12:
        if (test_face(test12[config][0])) {
          if (test_face(test12[config][1])) add(tiling12_1_1_[config], 4);
          else add(tiling12_2[config], 8);
        } else {
          if (test_face(test12[config][1])) add(tiling12_2_[config], 8);
          else if (test_interior(test12[config][2])) add(tiling12_1_1[config], 4);
          else add(tiling12_1_2[config], 8);
        }
        break;
      case 13: {
        for (int f = 0; f < 6; ++f)
          if (test_face(test13[config][f])) subconfig += 1 << f;
        // Six face answers give an index from 0 to 63, which the table maps to a number naming
        // both a tiling group and an entry in it: 20 falls in 19 to 22 and picks
        // tiling13_4[config][1], with 12 triangles.
        const int sc = subconfig13[subconfig];
        if (sc == 0) add(tiling13_1[config], 4);
        else if (sc <= 6) add(tiling13_2[config][sc - 1], 6);
        else if (sc <= 18) add(tiling13_3[config][sc - 7], 10);
        else if (sc <= 22) add(tiling13_4[config][sc - 19], 12);
        else if (sc <= 26) {
          // test_interior finds its reference edge through subconfig, so the entry number must
          // replace the face bits before the call.
          subconfig = sc - 23;
          if (test_interior(test13[config][6])) add(tiling13_5_1[config][subconfig], 6);
          else add(tiling13_5_2[config][subconfig], 10);
        } else if (sc <= 38) add(tiling13_3_[config][sc - 27], 10);
        else if (sc <= 44) add(tiling13_2_[config][sc - 39], 6);
        else if (sc == 45) add(tiling13_1_[config], 4);
        break;
      }
      case 14: add(tiling14[config], 4); break;
      default: break;
    }
  }
};

}  // namespace

Mesh marching_cubes_lewiner(const float* values, int n0, int n1, int n2, double level) {
  if (n0 < 2 || n1 < 2 || n2 < 2) throw ValueError("Input array must be at least 2x2x2.");
  const size_t N = (size_t)n0 * n1 * n2;
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  bool any_nan = false;
  for (size_t i = 0; i < N; ++i) {
    const float x = values[i];
    // NaN fails both comparisons below and would leave lo and hi untouched, so it is recorded
    // separately.
    if (std::isnan(x)) any_nan = true;
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  // A level equal to the lowest value passes this check, yet every sample then counts as above it,
  // no cube is crossed and the RuntimeError below is thrown. A constant grid meshed at its own
  // value ends the same way.
  if (any_nan || level < lo || level > hi)
    throw ValueError("Surface level must be within volume data range.");

  Walker w;
  w.vol = values;
  w.nz = n0;
  w.ny = n1;
  w.nx = n2;
  w.level = level;
  // Strides of one step along axis 1 and axis 0.
  const size_t sy = (size_t)n2, sz = (size_t)n1 * n2;
  // Which samples count as above the level (a value within FLT_EPSILON of it is lifted
  // just above), so that cubes wholly on one side are passed over cheaply.
  std::vector<uint8_t> up(N);
  for (size_t i = 0; i < N; ++i) up[i] = ((double)values[i] - level) > -(double)FLT_EPSILON;
  for (int z = 0; z + 1 < n0; ++z)
    for (int y = 0; y + 1 < n1; ++y) {
      const size_t row = z * sz + y * sy;
      const uint8_t* u = up.data() + row;
      for (int x = 0; x + 1 < n2; ++x) {
        // Bit c stands for corner c, and w.v below is filled in the same order. If only the sample
        // at (x, y, z) is up, idx is 1.
        const int idx = u[x] | u[x + 1] << 1 | u[x + sy + 1] << 2 | u[x + sy] << 3 |
                        u[x + sz] << 4 | u[x + sz + 1] << 5 | u[x + sz + sy + 1] << 6 |
                        u[x + sz + sy] << 7;
        if (idx == 0 || idx == 255) continue;
        const float* p = values + row + x;
        w.v[0] = (double)p[0] - level;
        w.v[1] = (double)p[1] - level;
        w.v[2] = (double)p[sy + 1] - level;
        w.v[3] = (double)p[sy] - level;
        w.v[4] = (double)p[sz] - level;
        w.v[5] = (double)p[sz + 1] - level;
        w.v[6] = (double)p[sz + sy + 1] - level;
        w.v[7] = (double)p[sz + sy] - level;
        // Repeats the lift used for `up`, so that the signs agree with idx: a difference of -1e-8
        // has its bit set and becomes +FLT_EPSILON here.
        for (int c = 0; c < 8; ++c)
          if (std::fabs(w.v[c]) < FLT_EPSILON) w.v[c] = FLT_EPSILON;
        w.x = x;
        w.y = y;
        w.z = z;
        // Without this reset the cube would reuse the centre vertex of an earlier one.
        w.centre = -1;
        w.config = idx;
        w.process();
      }
    }
  if (w.verts.empty()) throw RuntimeError("No surface found at the given iso value.");

  Mesh m;
  const Eigen::Index nv = (Eigen::Index)(w.verts.size() / 3);
  m.V.resize(nv, 3);
  for (Eigen::Index i = 0; i < nv; ++i) {
    // Back to array order (axis 0, 1, 2), as float32 values.
    m.V(i, 0) = w.verts[3 * i + 2];
    m.V(i, 1) = w.verts[3 * i + 1];
    m.V(i, 2) = w.verts[3 * i + 0];
  }
  const Eigen::Index nt = (Eigen::Index)(w.tris.size() / 3);
  m.F.resize(nt, 3);
  for (Eigen::Index t = 0; t < nt; ++t) {
    // The tables wind right-handed in (x, y, z); reversed for the array order's
    // orientation with the larger values inside.
    m.F(t, 0) = w.tris[3 * t + 2];
    m.F(t, 1) = w.tris[3 * t + 1];
    m.F(t, 2) = w.tris[3 * t + 0];
  }
  return m;
}

}  // namespace velmora::meshing
