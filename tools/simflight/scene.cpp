// The synthetic scene: rolling terrain with an escarpment, a pond, a sand patch, roads,
// buildings with flat and pitched roofs, trees and ground-control markers, all as one fine
// height grid with baked colours.
#include <algorithm>
#include <functional>
#include <thread>

#include "simflight.hpp"

namespace simflight {
namespace {

// Mixes the seed and two lattice indices into 32 well-spread bits. Negative indices are fine: the
// casts and products wrap modulo 2^32. Noise, field sites and small objects all hang on this one
// function, so changing a constant changes the whole scene for each seed.
inline uint32_t fast_hash(uint32_t s, int32_t i, int32_t j) {
  uint32_t h =
      s ^ (static_cast<uint32_t>(i) * 0x8da6b343u) ^ (static_cast<uint32_t>(j) * 0xd8163841u);
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}
// Maps a hash to [0, 1). The largest input gives (2^32 - 1) / 2^32, which a double holds exactly,
// so 1.0 is never returned.
inline double hu(uint32_t h) { return h * (1.0 / 4294967296.0); }
inline double lat(uint32_t s, int32_t i, int32_t j) { return hu(fast_hash(s, i, j)) * 2.0 - 1.0; }
// Quintic ease from 0 to 1 whose first and second derivatives vanish at both ends, so the noise
// has no creases at lattice lines. fade(0.5) = 0.125 * (0.5 * (3 - 15) + 10) = 0.5.
inline double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

// Smooth value noise in [-1, 1], x and y in lattice units.
double vnoise(uint32_t s, double x, double y) {
  double fx = ffloor(x), fy = ffloor(y);
  int32_t i = static_cast<int32_t>(fx), j = static_cast<int32_t>(fy);
  double tx = fade(x - fx), ty = fade(y - fy);
  double a = lat(s, i, j), b = lat(s, i + 1, j), c = lat(s, i, j + 1), d = lat(s, i + 1, j + 1);
  // Blends along x on both lattice rows, then along y. The weights are non-negative and sum to 1,
  // so the result stays within the range of the four corner values.
  return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
}

// Sums octaves of halving amplitude, each on its own seed. The wavelength is that of the first
// octave, in the units of x and y. At least one octave is needed, since norm would otherwise be 0
// in the final division.
double fbm(uint32_t s, double x, double y, double wavelength, int octaves) {
  double sum = 0, amp = 1, norm = 0, f = 1.0 / wavelength;
  for (int k = 0; k < octaves; ++k) {
    sum += amp * vnoise(s + 7919u * k, x * f, y * f);
    norm += amp;
    amp *= 0.5;
    // A factor slightly off 2 keeps the lattice nodes of successive octaves from falling on top of
    // each other.
    f *= 2.03;
  }
  // Dividing by the summed amplitudes keeps the result in [-1, 1] for any octave count; four
  // octaves give a norm of 1.875.
  return sum / norm;
}

// Runs from 0 at a to 1 at b, flat at both ends and constant outside. The limits must differ.
// smoothstep(0, 22, 5.5) has t = 0.25 and gives 0.0625 * 2.5 = 0.156.
inline double smoothstep(double a, double b, double x) {
  double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// Projects the point on the segment (x0, y0, x1, y1) and clamps to its ends, which must not
// coincide because L2 is the divisor. The optional output is the distance from the first end to
// the foot point: for (0,0)-(10,0) and the point (4,3), t = 0.4, the distance is 3 and along is 4.
double seg_dist(double x, double y, const std::array<double, 4>& s, double* along = nullptr) {
  double dx = s[2] - s[0], dy = s[3] - s[1];
  double L2 = dx * dx + dy * dy;
  double t = std::clamp(((x - s[0]) * dx + (y - s[1]) * dy) / L2, 0.0, 1.0);
  double px = s[0] + t * dx - x, py = s[1] + t * dy - y;
  if (along) *along = t * std::sqrt(L2);
  return std::sqrt(px * px + py * py);
}

// Working data of build_scene. The coarse terrain is finished here before the fine grid samples
// it, and its nodes are handed to the scene at the very end.
struct Layout {
  // terrain on a coarse grid, bicubic between nodes
  double tx0, ty0, tc;
  int tnx, tny;
  // Row-major node values, tnx to a row. Their meaning changes during the build: raw noise first,
  // then metres above the lowest node, then metres relative to the take-off point.
  std::vector<double> T;
  double pond_wob[4];
};

// Shore radius in the direction of (x, y): a circle with a three-lobed and a five-lobed ripple.
// The two amplitudes add up to 0.23, so the result lies between 0.77 and 1.23 times pond_r, bounds
// the fine-grid pass relies on.
double pond_radius(const Scene& s, const Layout& L, double x, double y) {
  double th = std::atan2(y - s.pond_y, x - s.pond_x);
  return s.pond_r *
         (1 + 0.15 * std::sin(3 * th + L.pond_wob[0]) + 0.08 * std::sin(5 * th + L.pond_wob[1]));
}

// Signed distance from the pond's shore, negative inside (radial approximation).
double pond_sd(const Scene& s, const Layout& L, double x, double y) {
  // The gap is measured along the ray from the centre, so the nearest shore can be closer than
  // this but never farther.
  double r = std::hypot(x - s.pond_x, y - s.pond_y);
  return r - pond_radius(s, L, x, y);
}

// The patch is aligned with the axes; sand_hl and sand_hw are half extents in x and y.
bool in_sand(const Scene& s, double x, double y) {
  return std::abs(x - s.sand_x) < s.sand_hl && std::abs(y - s.sand_y) < s.sand_hw;
}

// Distance to the nearest road's centre line, with the road's index and the position along it on
// request. On a tie the earlier road wins. Without roads the result is 1e30 and the two outputs
// are left untouched.
double road_dist(const Scene& s, double x, double y, int* which = nullptr,
                 double* along = nullptr) {
  double best = 1e30;
  for (size_t k = 0; k < s.roads.size(); ++k) {
    double a;
    double d = seg_dist(x, y, s.roads[k], &a);
    if (d < best) {
      best = d;
      if (which) *which = static_cast<int>(k);
      if (along) *along = a;
    }
  }
  return best;
}

// The four weights sum to 1 for any t, and at t = 0 they are 0, 1, 0, 0, so the surface passes
// through its nodes. The outer weights are negative between nodes (-0.0625 each at t = 0.5), so
// values can overshoot their neighbours slightly.
inline double cubic_w(double t, int k) {  // Catmull-Rom weights for taps -1, 0, 1, 2
  double t2 = t * t, t3 = t2 * t;
  switch (k) {
    case 0:
      return -0.5 * t3 + t2 - 0.5 * t;
    case 1:
      return 1.5 * t3 - 2.5 * t2 + 1.0;
    case 2:
      return -1.5 * t3 + 2.0 * t2 + 0.5 * t;
    default:
      return 0.5 * t3 - 0.5 * t2;
  }
}

// Interpolates rows first, then across the four row results. The grid needs at least four nodes
// each way.
double cubic_grid(const double* T, double tx0, double ty0, double tc, int tnx, int tny, double x,
                  double y) {
  double fx = (x - tx0) / tc, fy = (y - ty0) / tc;
  // Keeps the taps i - 1 to i + 2 within 0 to tnx - 1. For points beyond the inner cells the
  // fraction leaves [0, 1] and the border cubic is extrapolated.
  int i = std::clamp(static_cast<int>(ffloor(fx)), 1, tnx - 3);
  int j = std::clamp(static_cast<int>(ffloor(fy)), 1, tny - 3);
  double tx = fx - i, ty = fy - j;
  double r = 0;
  for (int b = 0; b < 4; ++b) {
    double row = 0;
    const double* p = &T[static_cast<size_t>(j - 1 + b) * tnx + (i - 1)];
    for (int a = 0; a < 4; ++a) row += cubic_w(tx, a) * p[a];
    r += cubic_w(ty, b) * row;
  }
  return r;
}

double terrain_at(const Layout& L, double x, double y) {
  return cubic_grid(L.T.data(), L.tx0, L.ty0, L.tc, L.tnx, L.tny, x, y);
}

// Building frame: u along the long axis, v across.
inline void bframe(const Building& b, double x, double y, double& u, double& v) {
  double ca = std::cos(b.angle), sa = std::sin(b.angle);
  u = (x - b.cx) * ca + (y - b.cy) * sa;
  v = -(x - b.cx) * sa + (y - b.cy) * ca;
}

// The jittered sites of the 3 by 3 field cells round one cell, kept while the nodes of a row
// stay in that cell.
struct FieldSites {
  bool valid = false;
  uint32_t seed = 0;
  int ci = 0, cj = 0;
  // Entries run row by row over the neighbourhood, so index 4 is the cell itself. Positions are in
  // cell units, not metres.
  uint32_t h[9];
  double px[9], py[9];
};

// Returns linear colour factors for open ground, before shading. They may exceed 1; the caller
// clamps. The argument coarse is a slow brightness offset computed outside, and detail scales the
// contrast of the finer texture and the number of small objects.
std::array<double, 3> ground_albedo(uint32_t seed, double x, double y, double coarse, double detail,
                                    FieldSites& sites) {
  // fields: jittered Voronoi cells of about 28 m
  const double cs = 28.0;
  double gx = x / cs, gy = y / cs;
  int ci = static_cast<int>(ffloor(gx)), cj = static_cast<int>(ffloor(gy));
  if (!sites.valid || sites.seed != seed || sites.ci != ci || sites.cj != cj) {
    for (int dj = -1, k = 0; dj <= 1; ++dj)
      for (int di = -1; di <= 1; ++di, ++k) {
        uint32_t h = fast_hash(seed + 11u, ci + di, cj + dj);
        sites.h[k] = h;
        // The jitter keeps each site between 0.15 and 0.85 of its cell, which bounds how irregular
        // the fields become. The second coordinate hashes the first hash again so that the two are
        // unrelated.
        sites.px[k] = ci + di + 0.15 + 0.7 * hu(h);
        sites.py[k] = cj + dj + 0.15 + 0.7 * hu(fast_hash(h, 3, 5));
      }
    sites.valid = true;
    sites.seed = seed;
    sites.ci = ci;
    sites.cj = cj;
  }
  // Nearest and second nearest squared distances. When a new nearest site turns up, the old one
  // must move to second place, or the border distance below would be wrong.
  double d1 = 1e9, d2 = 1e9;
  uint32_t id = 0;
  for (int k = 0; k < 9; ++k) {
    const uint32_t h = sites.h[k];
    const double px = sites.px[k], py = sites.py[k];
    double d = (gx - px) * (gx - px) + (gy - py) * (gy - py);
    if (d < d1) {
      d2 = d1;
      d1 = d;
      id = h;
    } else if (d < d2) {
      d2 = d;
    }
  }
  // The difference of the two distances is 0 where two sites are equally near, which is the border
  // itself. Distances of 0.3 and 0.4 cells give 0.1 * 28 = 2.8.
  double edge = (std::sqrt(d2) - std::sqrt(d1)) * cs;  // approx. metres from the cell border
  static const double kinds[5][3] = {{0.30, 0.42, 0.17},
                                     {0.52, 0.47, 0.30},
                                     {0.36, 0.44, 0.20},
                                     {0.46, 0.36, 0.25},
                                     {0.40, 0.48, 0.24}};
  // Kind, tint, row direction and row spacing all derive from the winning site's hash, so they are
  // constant across a field and need no storage.
  int kind = static_cast<int>(id % 5);
  std::array<double, 3> c{kinds[kind][0], kinds[kind][1], kinds[kind][2]};
  double tint = 0.85 + 0.3 * hu(fast_hash(id, 1, 1));
  double mid =
      0.10 * vnoise(seed + 31u, x / 1.7, y / 1.7) + 0.07 * vnoise(seed + 37u, x / 0.6, y / 0.6);
  double fine =
      0.09 * vnoise(seed + 41u, x / 0.22, y / 0.22) + 0.06 * vnoise(seed + 43u, x / 0.09, y / 0.09);
  // Only the two short-wave terms are scaled; the field tint and the coarse variation keep their
  // strength at any detail.
  if (detail != 1.0) mid *= detail, fine *= detail;
  double b = tint * (1 + coarse + mid + fine);
  // The rows are a sine across the field with a period of 0.9 to 1.7 m. At full detail the factor
  // swings between 0.72 and 1.0, so rows darken the field and never brighten it.
  if (kind == 1 || kind == 2) {  // crop rows in the field's own direction
    double ang = hu(fast_hash(id, 7, 7)) * M_PI;
    double period = 0.9 + 0.8 * hu(fast_hash(id, 9, 9));
    double w = x * std::cos(ang) + y * std::sin(ang);
    if (detail != 1.0)
      b *= 0.86 + 0.14 * detail * std::sin(2 * M_PI * w / period);
    else
      b *= 0.86 + 0.14 * std::sin(2 * M_PI * w / period);
  }
  // small objects: stones and shrubs, at most one per 1.6 m cell
  {
    // The centre stays at least a quarter cell, 0.4 m, from the cell's border and the radius stays
    // below 0.35 m. No object reaches into a neighbouring cell, so looking at one cell is enough.
    // Raising the radius or the jitter would cut objects off at cell borders.
    const double oc = 1.6;
    int oi = static_cast<int>(ffloor(x / oc)), oj = static_cast<int>(ffloor(y / oc));
    uint32_t h = fast_hash(seed + 51u, oi, oj);
    // Away from full detail the chance falls with the square: a detail of 0.5 gives 0.45 * 0.25 =
    // 0.1125.
    if (hu(h) < (detail != 1.0 ? 0.45 * detail * detail : 0.45)) {
      uint32_t h2 = fast_hash(h, 1, 2);
      double ox = (oi + 0.25 + 0.5 * hu(h2)) * oc,
             oy = (oj + 0.25 + 0.5 * hu(fast_hash(h2, 3, 4))) * oc;
      double rr = 0.07 + 0.28 * hu(fast_hash(h2, 5, 6));
      double d = std::sqrt((x - ox) * (x - ox) + (y - oy) * (y - oy));
      if (d < rr) {
        // One hash bit chooses between a pale and a dark green object; both fade to 70 percent at
        // the rim. The brightness b is replaced too, so the field's tint and rows do not show
        // through.
        bool bright = (h2 & 1u) != 0;
        double k = 1.0 - 0.3 * (d / rr);
        if (bright)
          c = {0.70 * k, 0.68 * k, 0.62 * k};
        else
          c = {0.12 * k, 0.20 * k, 0.08 * k};
        b = 1.0 + 0.08 * vnoise(seed + 57u, x / 0.08, y / 0.08);
      }
    }
  }
  // Darkens from 1.0 at an edge value of 0.5 to 0.55 on the border. It comes last, so it also
  // covers stones and crop rows.
  if (edge < 0.5) b *= 0.55 + 0.45 * (edge / 0.5);  // hedges and paths between fields
  return {c[0] * b, c[1] * b, c[2] * b};
}

}  // namespace

double value_noise(uint32_t seed, double x, double y) { return vnoise(seed, x, y); }

// Gives the same three values as value_noise with seed, seed + 1 and seed + 2, but works out the
// lattice cell and the fade weights only once. Keep the interpolation in step with vnoise.
void value_noise3(uint32_t seed, double x, double y, double out[3]) {
  double fx = ffloor(x), fy = ffloor(y);
  int32_t i = static_cast<int32_t>(fx), j = static_cast<int32_t>(fy);
  double tx = fade(x - fx), ty = fade(y - fy);
  for (uint32_t k = 0; k < 3; ++k) {
    const uint32_t s = seed + k;
    double a = lat(s, i, j), b = lat(s, i + 1, j), c = lat(s, i, j + 1), d = lat(s, i + 1, j + 1);
    out[k] = (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
  }
}

// Splits rows 0 to n - 1 into contiguous half-open ranges, one thread each, and returns when all
// are done. fn runs concurrently, so it may write only data of its own rows, and it must not
// throw, since an exception leaving a std::thread ends the program.
void parallel_rows(int n, int threads, const std::function<void(int, int)>& fn) {
  threads = std::max(1, std::min(threads, n));
  std::vector<std::thread> pool;
  // Rounded up, so the last range may be short or missing: 5 rows on 4 threads give chunks of 2,
  // hence 0-2, 2-4, 4-5, and the fourth thread is not started. With n = 0 no thread starts at all.
  int chunk = (n + threads - 1) / threads;
  for (int t = 0; t < threads; ++t) {
    int a = t * chunk, b = std::min(n, a + chunk);
    if (a >= b) break;
    // The range is captured by value because a and b change each turn; fn can be captured by
    // reference because the joins below come before the return.
    pool.emplace_back([&fn, a, b] { fn(a, b); });
  }
  for (auto& th : pool) th.join();
}

// ---------------------------------------------------------------- Scene accessors
double Scene::height(double x, double y) const {
  double fx = (x - x0) / c, fy = (y - y0) / c;
  int i = std::clamp(static_cast<int>(ffloor(fx)), 0, nx - 2);
  int j = std::clamp(static_cast<int>(ffloor(fy)), 0, ny - 2);
  double tx = fx - i, ty = fy - j;
  const float* p = &H[idx(i, j)];
  double a = p[0], b = p[1], cc = p[nx], d = p[nx + 1];
  return (a + (b - a) * tx) * (1 - ty) + (cc + (d - cc) * tx) * ty;
}

// Exact derivative of the patch used by height, in metres per metre. It is continuous within a
// cell but jumps from one cell to the next.
Eigen::Vector2d Scene::gradient(double x, double y) const {
  double fx = (x - x0) / c, fy = (y - y0) / c;
  int i = std::clamp(static_cast<int>(ffloor(fx)), 0, nx - 2);
  int j = std::clamp(static_cast<int>(ffloor(fy)), 0, ny - 2);
  double tx = fx - i, ty = fy - j;
  const float* p = &H[idx(i, j)];
  double a = p[0], b = p[1], cc = p[nx], d = p[nx + 1];
  return {((b - a) * (1 - ty) + (d - cc) * ty) / c, ((cc - a) * (1 - tx) + (d - b) * tx) / c};
}

std::array<double, 3> Scene::colour(double x, double y) const {
  double fx = (x - x0) / c, fy = (y - y0) / c;
  int i = std::clamp(static_cast<int>(ffloor(fx)), 0, nx - 2);
  int j = std::clamp(static_cast<int>(ffloor(fy)), 0, ny - 2);
  // Unlike in height, the fractions are clamped: points outside repeat the edge colour, and the
  // result stays within 0 to 255.
  double tx = std::clamp(fx - i, 0.0, 1.0), ty = std::clamp(fy - j, 0.0, 1.0);
  const uint8_t* p = &rgb[3 * idx(i, j)];
  const uint8_t* q = p + 3 * static_cast<size_t>(nx);
  std::array<double, 3> r;
  for (int k = 0; k < 3; ++k) {
    double a = p[k], b = p[3 + k], cc = q[k], d = q[3 + k];
    r[k] = (a + (b - a) * tx) * (1 - ty) + (cc + (d - cc) * tx) * ty;
  }
  return r;
}

// Takes the nearest node, since classes are labels and a blend of two would name something else.
uint16_t Scene::cls_at(double x, double y) const {
  int i = std::clamp(static_cast<int>(std::lround((x - x0) / c)), 0, nx - 1);
  int j = std::clamp(static_cast<int>(std::lround((y - y0) / c)), 0, ny - 1);
  return cls[idx(i, j)];
}

// Builds a pyramid of block maxima over H, each level joining 4 by 4 blocks of the one below. A
// bilinear patch never rises above its highest node, so a block's maximum bounds the surface in
// it. It must run again after any change to H.
void Scene::build_hierarchy() {
  for (int L = 0; L < kLevels; ++L) {
    int B = kB0 << (2 * L);
    bsz_[L] = B;
    // Counts cells, not nodes, and rounds up. With nx = 101 and B = 16 there are 100 cells and 7
    // blocks, the last one 4 cells wide.
    bnx_[L] = (nx - 1 + B - 1) / B;
    bny_[L] = (ny - 1 + B - 1) / B;
    bmax_[L].assign(static_cast<size_t>(bnx_[L]) * bny_[L], -1e30f);
    for (int bj = 0; bj < bny_[L]; ++bj)
      for (int bi = 0; bi < bnx_[L]; ++bi) {
        float m = -1e30f;
        if (L == 0) {
          // The end node is included, so neighbouring blocks share a row or column of nodes.
          // Leaving it out would miss the far edge of the block's last cells.
          int i1 = std::min(nx - 1, (bi + 1) * B), j1 = std::min(ny - 1, (bj + 1) * B);
          for (int j = bj * B; j <= j1; ++j) {
            const float* row = &H[idx(0, j)];
            for (int i = bi * B; i <= i1; ++i) m = std::max(m, row[i]);
          }
        } else {
          const std::vector<float>& c = bmax_[L - 1];
          // The upper limits are cut at the lower level's size, because blocks at the far edges
          // may have fewer than four children.
          for (int cj = 4 * bj; cj < std::min(bny_[L - 1], 4 * bj + 4); ++cj)
            for (int ci = 4 * bi; ci < std::min(bnx_[L - 1], 4 * bi + 4); ++ci)
              m = std::max(m, c[static_cast<size_t>(cj) * bnx_[L - 1] + ci]);
        }
        bmax_[L][static_cast<size_t>(bj) * bnx_[L] + bi] = m;
      }
  }
  zmin = *std::min_element(H.begin(), H.end());
  zmax = *std::max_element(H.begin(), H.end());
}

// ---------------------------------------------------------------- building the scene
void build_scene(Scene& s, const Options& o, const Area& area, double cell, double tox, double toy,
                 int threads) {
  // Placement draws from this one stream, while textures use hashes of nseed. Each draw shifts all
  // later ones, so adding, removing or reordering a draw rearranges everything placed after it.
  Rng rng(hash3(o.seed, 1, 0));
  const uint32_t nseed = static_cast<uint32_t>(mix64(o.seed * 31 + 7));
  Layout L;
  const double margin = 6.0;
  // coarse terrain grid, 2 m, with a two-node border for the cubic taps
  L.tc = 2.0;
  // Three cells lie beyond the margin on each side. For a 100 m wide area tnx is 56 + 7 = 63, and
  // the nodes reach from 12 m before xmin to 12 m past xmax.
  L.tx0 = area.xmin - margin - 3 * L.tc;
  L.ty0 = area.ymin - margin - 3 * L.tc;
  L.tnx = static_cast<int>(std::ceil((area.xmax - area.xmin + 2 * margin) / L.tc)) + 7;
  L.tny = static_cast<int>(std::ceil((area.ymax - area.ymin + 2 * margin) / L.tc)) + 7;
  L.T.resize(static_cast<size_t>(L.tnx) * L.tny);
  double esc_ang = rng.uniform(0, M_PI), esc_off = rng.uniform(-0.25, 0.25);
  double cxa = 0.5 * (area.xmin + area.xmax), cya = 0.5 * (area.ymin + area.ymax);
  double span = std::max(area.xmax - area.xmin, area.ymax - area.ymin);
  // The half width of the escarpment grows with its height but stays at 6 m or more: a relief of
  // 40 gives esc_h = 12 and a half width of 8, a relief of 20 gives 4, raised to 6.
  double esc_h = 0.3 * o.relief, esc_w = std::max(6.0, 0.3 * esc_h / 0.9 * 2.0);
  for (int j = 0; j < L.tny; ++j)
    for (int i = 0; i < L.tnx; ++i) {
      double x = L.tx0 + i * L.tc, y = L.ty0 + j * L.tc;
      double v = 0.75 * fbm(nseed + 101u, x, y, 170.0, 4);
      // Signed distance from the escarpment's line, which crosses the area up to a quarter of its
      // span from the centre. The step adds -0.15 on one side and 0.15 on the other, before
      // scaling.
      double w = (x - cxa) * std::cos(esc_ang) + (y - cya) * std::sin(esc_ang) - esc_off * span;
      v += 0.3 * (smoothstep(-esc_w, esc_w, w) - 0.5);
      L.T[static_cast<size_t>(j) * L.tnx + i] = v;
    }
  {  // scale to the relief over the area
    double lo = 1e30, hi = -1e30;
    // Skips the outer three nodes, so the range is taken over the area and its margin only. Nodes
    // farther out may end up below 0 or above the relief.
    for (int j = 3; j < L.tny - 3; ++j)
      for (int i = 3; i < L.tnx - 3; ++i) {
        double v = L.T[static_cast<size_t>(j) * L.tnx + i];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    // The lower bound avoids a division by zero on perfectly level terrain.
    double k = o.relief / std::max(1e-9, hi - lo);
    for (auto& v : L.T) v = (v - lo) * k;
  }
  // pond: away from the take-off point, inside the area
  auto pick = [&](double inset) {
    return Eigen::Vector2d(rng.uniform(area.xmin + inset, area.xmax - inset),
                           rng.uniform(area.ymin + inset, area.ymax - inset));
  };
  s.pond_r = rng.uniform(13.0, 19.0);
  L.pond_wob[0] = rng.uniform(0, 2 * M_PI);
  L.pond_wob[1] = rng.uniform(0, 2 * M_PI);
  // Tries for a spot at least 35 m beyond the nominal shore from the take-off point. If none of
  // the 200 draws fits, the last one stands.
  for (int tries = 0; tries < 200; ++tries) {
    Eigen::Vector2d p = pick(s.pond_r + 25);
    s.pond_x = p.x();
    s.pond_y = p.y();
    if (std::hypot(p.x() - tox, p.y() - toy) > s.pond_r + 35) break;
  }
  // Must be read before the loop below, which overwrites the terrain at this very spot.
  double pond_level0 = terrain_at(L, s.pond_x, s.pond_y);
  // flatten the terrain towards the pond: a gentle shore 0.25 m above the water
  for (int j = 0; j < L.tny; ++j)
    for (int i = 0; i < L.tnx; ++i) {
      double x = L.tx0 + i * L.tc, y = L.ty0 + j * L.tc;
      double sd = pond_sd(s, L, x, y);
      double& t = L.T[static_cast<size_t>(j) * L.tnx + i];
      // Outside, the land blends from 0.25 m above the water to its old height at 22 m; inside,
      // the bed falls 0.3 m per metre down to 2 m. With the level at 10, old ground at 14 becomes
      // 10.25 + 3.75 * 0.5 = 12.125 at 11 m from the shore, and the bed 5 m inside lies at 8.5.
      if (sd >= 0)
        t = pond_level0 + 0.25 + (t - (pond_level0 + 0.25)) * smoothstep(0, 22, sd);
      else
        t = pond_level0 - std::min(2.0, -0.3 * sd);
    }
  // heights relative to the take-off point
  double t0 = terrain_at(L, tox, toy);
  for (auto& v : L.T) v -= t0;
  s.pond_level = pond_level0 - t0;

  // sand patch
  s.sand_hl = rng.uniform(10, 14);
  s.sand_hw = rng.uniform(7, 10);
  // Keeps the patch's centre clear of the widest shore, 1.23 times pond_r, by roughly 20 m. The
  // last draw is kept if no try succeeds.
  for (int tries = 0; tries < 500; ++tries) {
    Eigen::Vector2d p = pick(20);
    s.sand_x = p.x();
    s.sand_y = p.y();
    if (std::hypot(p.x() - s.pond_x, p.y() - s.pond_y) > s.pond_r * 1.3 + 20) break;
  }
  // roads: one roughly north-south, one roughly east-west, across the scene
  {
    // Both ends lie two spans from a point inside the area, farther than its diagonal, so no road
    // ends within it.
    double ext = 2 * span;
    Eigen::Vector2d a = pick(25);
    double ang = M_PI / 2 + rng.uniform(-0.35, 0.35);
    s.roads.push_back({a.x() - ext * std::cos(ang), a.y() - ext * std::sin(ang),
                       a.x() + ext * std::cos(ang), a.y() + ext * std::sin(ang)});
    Eigen::Vector2d b = pick(25);
    ang = rng.uniform(-0.35, 0.35);
    s.roads.push_back({b.x() - ext * std::cos(ang), b.y() - ext * std::sin(ang),
                       b.x() + ext * std::cos(ang), b.y() + ext * std::sin(ang)});
  }
  // Tests a circle of radius r against pond, sand and roads, each with its own extra gap. All
  // three must already be placed.
  auto clear_of_features = [&](double x, double y, double r) {
    if (pond_sd(s, L, x, y) < r + 4) return false;
    if (std::abs(x - s.sand_x) < s.sand_hl + r + 2 && std::abs(y - s.sand_y) < s.sand_hw + r + 2)
      return false;
    if (road_dist(s, x, y) < s.road_width / 2 + r + 1.5) return false;
    return true;
  };
  double area_m2 = (area.xmax - area.xmin) * (area.ymax - area.ymin);
  // A negative option means automatic: 60000 square metres give 40 buildings and 230 trees.
  int nb = o.buildings >= 0 ? o.buildings : std::max(6, static_cast<int>(area_m2 / 1500));
  int nt = o.trees >= 0 ? o.trees : std::max(20, static_cast<int>(area_m2 / 260));
  // k counts successes and tries counts attempts, so a crowded or small area ends with fewer
  // buildings instead of looping forever.
  for (int k = 0, tries = 0; k < nb && tries < nb * 200; ++tries) {
    Building b;
    b.half_l = rng.uniform(4.5, 13.0);
    b.half_w = rng.uniform(3.5, std::min(b.half_l, 9.0));
    double r = std::hypot(b.half_l, b.half_w);
    Eigen::Vector2d p = pick(r + 2);
    b.cx = p.x();
    b.cy = p.y();
    if (!clear_of_features(b.cx, b.cy, r)) continue;
    if (std::hypot(b.cx - tox, b.cy - toy) < r + 8) continue;
    bool ok = true;
    // Compares circles round the footprints with a 3 m gap. They hold for any rotation, which is
    // why the angle can be drawn after the test.
    for (auto& q : s.buildings)
      if (std::hypot(q.cx - b.cx, q.cy - b.cy) < r + std::hypot(q.half_l, q.half_w) + 3) {
        ok = false;
        break;
      }
    if (!ok) continue;
    b.angle = rng.uniform(0, M_PI);
    double u = rng.uniform();
    b.height = u < 0.6 ? rng.uniform(3, 9) : (u < 0.9 ? rng.uniform(9, 18) : rng.uniform(18, 30));
    if (k == 0) b.height = rng.uniform(24, 30);  // one tall building for occlusions and the ring
    // The draw stands before the height test, so one is used whatever the height. The first
    // building, 24 m or taller, therefore has a flat roof.
    b.pitched = rng.uniform() < 0.5 && b.height < 15;
    b.ridge = b.pitched ? rng.uniform(0.25, 0.55) * b.half_w : 0.0;
    // Takes the lowest ground at the centre, the corners and the edge middles. Wall height counts
    // from there, so on a slope the uphill side shows less wall.
    double base = 1e30;
    for (int cu = -1; cu <= 1; ++cu)
      for (int cv = -1; cv <= 1; ++cv) {
        double x = b.cx + cu * b.half_l * std::cos(b.angle) - cv * b.half_w * std::sin(b.angle);
        double y = b.cy + cu * b.half_l * std::sin(b.angle) + cv * b.half_w * std::cos(b.angle);
        base = std::min(base, terrain_at(L, x, y));
      }
    b.base = base;
    if (b.pitched) {
      static const uint8_t roofs[3][3] = {{150, 62, 48}, {110, 70, 55}, {80, 85, 95}};
      int r3 = rng.integer(3);
      b.roof_rgb = {roofs[r3][0], roofs[r3][1], roofs[r3][2]};
    } else {
      // The grey starts at 120, so subtracting up to 10 cannot wrap below zero.
      uint8_t g = static_cast<uint8_t>(rng.uniform(120, 185));
      b.roof_rgb = {g, static_cast<uint8_t>(g - 4), static_cast<uint8_t>(g - 10)};
    }
    uint8_t wg = static_cast<uint8_t>(rng.uniform(150, 220));
    b.wall_rgb = {wg, static_cast<uint8_t>(wg * rng.uniform(0.85, 1.0)),
                  static_cast<uint8_t>(wg * rng.uniform(0.7, 0.95))};
    s.buildings.push_back(b);
    ++k;
  }
  auto clear_of_buildings = [&](double x, double y, double r) {
    for (auto& q : s.buildings)
      if (std::hypot(q.cx - x, q.cy - y) < r + std::hypot(q.half_l, q.half_w)) return false;
    return true;
  };
  // ground control: spread over the inner area, on open, gentle ground
  {
    int n = std::max(0, o.gcps);
    // Lays out at least n cells with roughly the area's proportions. Ten points on a square area
    // give gx = 4 and gy = 3, hence 12 cells.
    int gx = std::max(1, static_cast<int>(std::ceil(
                             std::sqrt(n * (area.xmax - area.xmin) / (area.ymax - area.ymin)))));
    int gy = std::max(1, (n + gx - 1) / gx);
    double ix0 = area.xmin + 0.12 * (area.xmax - area.xmin),
           ix1 = area.xmax - 0.12 * (area.xmax - area.xmin);
    double iy0 = area.ymin + 0.12 * (area.ymax - area.ymin),
           iy1 = area.ymax - 0.12 * (area.ymax - area.ymin);
    std::vector<int> cells(static_cast<size_t>(gx) * gy);
    for (size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<int>(k);
    // Shuffles the cells, so unused ones are scattered and the check points, taken from the end of
    // the list, are not bunched in the last row.
    for (size_t k = cells.size(); k > 1; --k)
      std::swap(cells[k - 1], cells[rng.integer(static_cast<int>(k))]);
    int made = 0;
    for (int ck = 0; ck < static_cast<int>(cells.size()) && made < n; ++ck) {
      int ci = cells[ck] % gx, cj = cells[ck] / gx;
      // A cell without a suitable spot is given up after 300 tries and the next one is used, so
      // fewer than n markers may result.
      for (int tries = 0; tries < 300; ++tries) {
        double x = ix0 + (ci + rng.uniform(0.15, 0.85)) * (ix1 - ix0) / gx;
        double y = iy0 + (cj + rng.uniform(0.15, 0.85)) * (iy1 - iy0) / gy;
        // centre between four nodes, so that the checker's edges fall exactly on it
        x = s.x0 + (std::floor((x - s.x0) / cell) + 0.5) * cell;
        y = s.y0 + (std::floor((y - s.y0) / cell) + 0.5) * cell;
        if (!clear_of_features(x, y, 3 * o.marker_size) ||
            !clear_of_buildings(x, y, 4 * o.marker_size))
          continue;
        // Central differences over 2 m; ground steeper than 0.25 is refused.
        double gxs = (terrain_at(L, x + 1, y) - terrain_at(L, x - 1, y)) / 2;
        double gys = (terrain_at(L, x, y + 1) - terrain_at(L, x, y - 1)) / 2;
        if (std::hypot(gxs, gys) > 0.25) continue;
        bool ok = true;
        for (auto& g : s.gcps)
          if (std::hypot(g.x - x, g.y - y) < 15) ok = false;
        if (!ok) continue;
        Gcp g;
        g.x = x;
        g.y = y;
        // Filled in once the ground heights of the fine grid exist, before roofs and crowns are
        // stamped on them.
        g.z = 0;
        g.check = false;
        s.gcps.push_back(g);
        ++made;
        break;
      }
    }
    // the last ones are check points
    for (int k = 0; k < static_cast<int>(s.gcps.size()); ++k) {
      // With 10 markers and 3 checks, indices 7 to 9 qualify. The numbering runs on, giving GCP1
      // to GCP7 and CP8 to CP10.
      s.gcps[k].check = k >= static_cast<int>(s.gcps.size()) - std::max(0, o.checks);
      s.gcps[k].name = (s.gcps[k].check ? "CP" : "GCP") + std::to_string(k + 1);
    }
  }
  // trees, partly in clusters
  for (int k = 0, tries = 0; k < nt && tries < nt * 100; ++tries) {
    Tree t;
    t.radius = rng.uniform(1.5, 4.2);
    Eigen::Vector2d p;
    // Once a tree exists, 60 percent of tries go next to a random one, at a distance where the
    // crowns overlap or leave a gap of at most a tenth of the new radius.
    if (!s.trees.empty() && rng.uniform() < 0.6) {
      const Tree& q = s.trees[rng.integer(static_cast<int>(s.trees.size()))];
      double a = rng.uniform(0, 2 * M_PI), d = q.radius + t.radius * rng.uniform(0.6, 1.1);
      p = {q.x + d * std::cos(a), q.y + d * std::sin(a)};
    } else {
      p = pick(t.radius);
    }
    t.x = p.x();
    t.y = p.y();
    // A neighbour of a tree near the border can land outside, unlike a picked point.
    if (t.x < area.xmin || t.x > area.xmax || t.y < area.ymin || t.y > area.ymax) continue;
    if (!clear_of_features(t.x, t.y, t.radius) || !clear_of_buildings(t.x, t.y, t.radius + 1))
      continue;
    if (std::hypot(t.x - tox, t.y - toy) < t.radius + 5) continue;
    bool ok = true;
    // Keeps the crown's rim away from the markers, so they stay visible from above.
    for (auto& g : s.gcps)
      if (std::hypot(g.x - t.x, g.y - t.y) < t.radius + 6 * o.marker_size) ok = false;
    if (!ok) continue;
    // An absolute height, not one above ground. The minimum rises with the radius so that wide
    // crowns are not squat: a radius of 4 needs 6.4 m.
    t.top = terrain_at(L, t.x, t.y) + rng.uniform(std::max(4.0, 1.6 * t.radius), 14.0);
    s.trees.push_back(t);
    ++k;
  }
  // forest patches: dense trees, placed from a stream of their own so that the rest of the
  // scene stays as it is without them; the first patch lies near the middle, where the
  // photos overlap most
  if (o.canopy) {
    // Runs after all other placement and adds only to the end of the tree list, so the earlier
    // trees keep their positions and indices.
    Rng frng(hash3(o.seed, 9301, 0));
    const double ext = std::min(area.xmax - area.xmin, area.ymax - area.ymin);
    const double side = std::clamp(0.22 * ext, 10.0, 30.0);
    // Rectangles count as overlapping when less than 4 m apart in both x and y.
    auto overlaps = [&](double x, double y, double hx, double hy) {
      for (const auto& a : s.canopy_areas)
        if (x - hx < a[1] + 4 && x + hx > a[0] - 4 && y - hy < a[3] + 4 && y + hy > a[2] - 4)
          return true;
      return false;
    };
    for (int tries = 0; tries < 400 && s.canopy_areas.size() < (o.canopy_hard ? 1u : 3u);
         ++tries) {
      double hx = 0.5 * side * frng.uniform(0.85, 1.15), hy = 0.5 * side * frng.uniform(0.7, 1.0);
      // The search starts within 20 percent of the free range round the centre and widens with
      // each failure, reaching the full range at try 80.
      const double spread = std::min(1.0, 0.2 + tries / 100.0);
      double cx = cxa + spread * frng.uniform(-1, 1) *
                            std::max(0.0, 0.5 * (area.xmax - area.xmin) - hx - 4);
      double cy = cya + spread * frng.uniform(-1, 1) *
                            std::max(0.0, 0.5 * (area.ymax - area.ymin) - hy - 4);
      if (o.canopy_hard) {
        // one forest over the whole width and the upper part of the area, so that the
        // photos at that end look down on little else
        const double y0 = cya - 0.1 * (area.ymax - area.ymin), y1 = area.ymax - 2;
        hx = 0.5 * (area.xmax - area.xmin) - 2;
        hy = 0.5 * (y1 - y0);
        cx = cxa;
        cy = 0.5 * (y0 + y1);
      } else {
        // Only the centre is tested here, with a small radius. Trees are checked one by one below,
        // so a patch may have gaps where a road or building crosses it.
        if (!clear_of_features(cx, cy, 3.0) || !clear_of_buildings(cx, cy, 3.0)) continue;
        if (std::hypot(cx - tox, cy - toy) < std::hypot(hx, hy) + 5 || overlaps(cx, cy, hx, hy))
          continue;
      }
      int made = 0;
      const double step = 3.2;
      for (double y = cy - hy + 0.5 * step; y < cy + hy; y += step)
        for (double x = cx - hx + 0.5 * step; x < cx + hx; x += step) {
          Tree t;
          t.radius = frng.uniform(1.8, 2.8);
          // The clamp keeps the whole crown within the patch, so the recorded rectangle encloses
          // its trees.
          t.x = std::clamp(x + frng.uniform(-0.6, 0.6), cx - hx + t.radius, cx + hx - t.radius);
          t.y = std::clamp(y + frng.uniform(-0.6, 0.6), cy - hy + t.radius, cy + hy - t.radius);
          t.top = terrain_at(L, t.x, t.y) + frng.uniform(8.0, 13.0);
          if (!clear_of_features(t.x, t.y, t.radius) || !clear_of_buildings(t.x, t.y, t.radius + 1))
            continue;
          // Rejection comes after the four draws for this tree, so a refused spot does not shift
          // the values of the following ones.
          bool ok = std::hypot(t.x - tox, t.y - toy) >= t.radius + 5;
          for (auto& g : s.gcps)
            if (std::hypot(g.x - t.x, g.y - t.y) < t.radius + 6 * o.marker_size) ok = false;
          if (!ok) continue;
          s.trees.push_back(t);
          ++made;
        }
      // A patch with fewer than four trees is undone. Its trees are the last ones pushed, so
      // cutting the tail removes exactly those; nothing else may be appended in between.
      if (made >= 4)
        s.canopy_areas.push_back({cx - hx, cx + hx, cy - hy, cy + hy});
      else
        s.trees.resize(s.trees.size() - made);
    }
  }

  // ---- fine grid
  s.c = cell;
  s.x0 = area.xmin - margin;
  s.y0 = area.ymin - margin;
  // One more node than cells: 100 m plus two margins at a 0.5 m cell gives 224 cells and 225
  // nodes.
  s.nx = static_cast<int>(std::ceil((area.xmax - area.xmin + 2 * margin) / cell)) + 1;
  s.ny = static_cast<int>(std::ceil((area.ymax - area.ymin + 2 * margin) / cell)) + 1;
  // the markers were snapped with the grid origin unknown; snap again on the final grid
  for (auto& g : s.gcps) {
    g.x = s.x0 + (std::floor((g.x - s.x0) / cell) + 0.5) * cell;
    g.y = s.y0 + (std::floor((g.y - s.y0) / cell) + 0.5) * cell;
  }
  size_t N = static_cast<size_t>(s.nx) * s.ny;
  s.H.assign(N, 0.f);
  s.cls.assign(N, kGround);
  s.rgb.assign(3 * N, 0);
  parallel_rows(s.ny, threads, [&](int j0, int j1) {
    for (int j = j0; j < j1; ++j)
      for (int i = 0; i < s.nx; ++i) {
        double x = s.x0 + i * cell, y = s.y0 + j * cell;
        size_t k = s.idx(i, j);
        double t = terrain_at(L, x, y);
        uint16_t c = kGround;
        double pr = std::sqrt((x - s.pond_x) * (x - s.pond_x) + (y - s.pond_y) * (y - s.pond_y));
        // The shore radius stays within 0.77 and 1.23 of pond_r, so the costly angle is needed
        // only in the ring between. Widening the ripples in pond_radius means changing these
        // limits too.
        bool wet = pr < 0.77 * s.pond_r || (pr <= 1.23 * s.pond_r && pond_sd(s, L, x, y) < 0);
        if (wet) {
          // The surface grid holds the water level here, while the coarse terrain keeps the bed.
          // Water takes precedence over sand, and sand over road.
          t = s.pond_level;
          c = kWater;
        } else if (in_sand(s, x, y))
          c = kSand;
        else if (road_dist(s, x, y) < s.road_width / 2)
          c = kRoad;
        s.H[k] = static_cast<float>(t);
        s.cls[k] = c;
      }
  });
  // the surveyed height of each marker is the ground under its centre
  for (auto& g : s.gcps) g.z = s.height(g.x, g.y);
  // Finds the nodes covering a box, rounded outwards and cut to the grid. Callers still test each
  // node exactly. A box wholly outside leaves an empty range.
  auto node_range = [&](double xa, double xb, double ya, double yb, int& i0, int& i1, int& j0,
                        int& j1) {
    i0 = std::max(0, static_cast<int>(std::floor((xa - s.x0) / cell)));
    i1 = std::min(s.nx - 1, static_cast<int>(std::ceil((xb - s.x0) / cell)));
    j0 = std::max(0, static_cast<int>(std::floor((ya - s.y0) / cell)));
    j1 = std::min(s.ny - 1, static_cast<int>(std::ceil((yb - s.y0) / cell)));
  };
  for (size_t bk = 0; bk < s.buildings.size(); ++bk) {
    const Building& b = s.buildings[bk];
    double r = std::hypot(b.half_l, b.half_w);
    int i0, i1, j0, j1;
    node_range(b.cx - r, b.cx + r, b.cy - r, b.cy + r, i0, i1, j0, j1);
    for (int j = j0; j <= j1; ++j)
      for (int i = i0; i <= i1; ++i) {
        double u, v;
        bframe(b, s.x0 + i * cell, s.y0 + j * cell, u, v);
        if (std::abs(u) > b.half_l || std::abs(v) > b.half_w) continue;
        double top = b.base + b.height;
        // Adds the full ridge height on the centre line and nothing at the eaves: with half_w = 5
        // and ridge = 2, v = 2.5 adds 1.
        if (b.pitched) top += b.ridge * (1 - std::abs(v) / b.half_w);
        size_t k = s.idx(i, j);
        s.H[k] = std::max(s.H[k], static_cast<float>(top));
        // The class carries the building's index, which the colour pass recovers by subtracting
        // kBuilding.
        s.cls[k] = static_cast<uint16_t>(kBuilding + bk);
      }
  }
  for (const Tree& t : s.trees) {
    int i0, i1, j0, j1;
    node_range(t.x - t.radius, t.x + t.radius, t.y - t.radius, t.y + t.radius, i0, i1, j0, j1);
    // One ground height, taken at the trunk, serves the whole crown, so it does not tilt with the
    // slope.
    double ground = terrain_at(L, t.x, t.y);
    for (int j = j0; j <= j1; ++j)
      for (int i = i0; i <= i1; ++i) {
        double x = s.x0 + i * cell, y = s.y0 + j * cell;
        double q = std::sqrt((x - t.x) * (x - t.x) + (y - t.y) * (y - t.y)) / t.radius;
        if (q >= 1) continue;
        // a rounded blob standing on the ground, its surface made lumpy by the foliage
        double h = ground + (t.top - ground) * std::sqrt(1 - q * q) +
                   0.25 * vnoise(nseed + 71u, x / 0.7, y / 0.7);
        size_t k = s.idx(i, j);
        // The crown wins only where it is higher than what is there, so overlapping trees keep the
        // upper surface and low rims disappear into the ground.
        if (h > s.H[k]) {
          s.H[k] = static_cast<float>(h);
          s.cls[k] = kTree;
        }
      }
  }
  // ---- colours with the sun's shading baked in
  double sun_el = 55 * M_PI / 180, sun_az = 135 * M_PI / 180;
  // The azimuth runs clockwise from +y, so 135 degrees puts the sun at positive x and negative y.
  // The vector has unit length, as the shading needs.
  s.sun = {std::sin(sun_az) * std::cos(sun_el), std::cos(sun_az) * std::cos(sun_el),
           std::sin(sun_el)};
  // The brightness of level ground. Dividing by it makes level ground exactly 1.0; with this sun
  // the light factor ranges from about 0.36 to 1.14.
  const double flat = 0.35 + 0.75 * s.sun.z();
  // the coarse colour field of the ground, on a 1 m grid
  const double cc = 1.0;
  // The two extra nodes make sure that each sample has a neighbour at i + 1.
  const int cnx = static_cast<int>(std::ceil((s.xmax() - s.x0) / cc)) + 2;
  const int cny = static_cast<int>(std::ceil((s.ymax() - s.y0) / cc)) + 2;
  std::vector<double> coarse(static_cast<size_t>(cnx) * cny);
  for (int j = 0; j < cny; ++j)
    for (int i = 0; i < cnx; ++i)
      coarse[static_cast<size_t>(j) * cnx + i] =
          0.14 * fbm(nseed + 21u, s.x0 + i * cc, s.y0 + j * cc, 18.0, 3);
  // Has no lower clamp, so it must not be called left of or below the grid's origin.
  auto coarse_at = [&](double x, double y) {
    double fx = (x - s.x0) / cc, fy = (y - s.y0) / cc;
    int i = std::min(static_cast<int>(fx), cnx - 2), j = std::min(static_cast<int>(fy), cny - 2);
    double tx = fx - i, ty = fy - j;
    const double* q = &coarse[static_cast<size_t>(j) * cnx + i];
    return (q[0] * (1 - tx) + q[1] * tx) * (1 - ty) + (q[cnx] * (1 - tx) + q[cnx + 1] * tx) * ty;
  };
  // Needs H and cls complete, since shading reads heights from rows that belong to other threads.
  // Only rgb is written.
  parallel_rows(s.ny, threads, [&](int j0, int j1) {
    // One cache per row range, so no two threads share it.
    FieldSites sites;
    for (int j = j0; j < j1; ++j)
      for (int i = 0; i < s.nx; ++i) {
        double x = s.x0 + i * cell, y = s.y0 + j * cell;
        size_t k = s.idx(i, j);
        uint16_t c = s.cls[k];
        std::array<double, 3> a;
        bool shade = true;
        if (c == kWater) {
          double n = 0.03 * fbm(nseed + 81u, x, y, 6.0, 2);
          a = {0.055 * (1 + n), 0.085 * (1 + n), 0.095 * (1 + n)};
          // Water keeps its base colour without the sun's factor.
          shade = false;
        } else if (c == kSand) {
          double n = 0.025 * vnoise(nseed + 83u, x / 3.0, y / 3.0) +
                     0.012 * vnoise(nseed + 85u, x / 0.3, y / 0.3);
          a = {0.70 * (1 + n), 0.67 * (1 + n), 0.58 * (1 + n)};
        } else if (c == kRoad) {
          int which = 0;
          double along = 0;
          double d = road_dist(s, x, y, &which, &along);
          double n = 0.08 * fbm(nseed + 87u, x, y, 5.0, 2) +
                     0.10 * vnoise(nseed + 89u, x / 0.15, y / 0.15) +
                     0.05 * vnoise(nseed + 91u, x / 0.5, y / 0.5);
          if (o.ground_detail != 1.0) n *= o.ground_detail;
          double g = 0.30 * (1 + n);
          a = {g, g, g * 1.03};
          // Dashes 3 m long with 3 m gaps, measured from the road's first end. The edge lines run
          // 0.35 m inside the border.
          bool centre = d < 0.08 && std::fmod(along, 6.0) < 3.0;
          bool edge = std::abs(d - (s.road_width / 2 - 0.35)) < 0.07;
          if (centre || edge) a = {0.80, 0.80, 0.78};
        } else if (c == kTree) {
          double n = 0.22 * vnoise(nseed + 93u, x / 0.35, y / 0.35) +
                     0.16 * vnoise(nseed + 95u, x / 0.12, y / 0.12) +
                     0.10 * vnoise(nseed + 97u, x / 1.2, y / 1.2);
          if (o.ground_detail != 1.0) n *= o.ground_detail;
          a = {0.13 * (1 + n), 0.28 * (1 + n), 0.09 * (1 + n)};
        } else if (c >= kBuilding) {
          const Building& b = s.buildings[c - kBuilding];
          double u, v;
          bframe(b, x, y, u, v);
          double base[3] = {b.roof_rgb[0] / 255.0, b.roof_rgb[1] / 255.0, b.roof_rgb[2] / 255.0};
          double m = 1.0;
          if (b.pitched) {
            double across = b.half_w - std::abs(v);
            m *= 0.84 + 0.16 * std::sin(2 * M_PI * across / 0.32);  // tile rows
            // Vertical joints every 0.2 m, shifted by half a tile in alternate rows. The
            // comparison counts as 0 or 1, so the factor is 0.92 or 1.0.
            m *=
                0.92 + 0.08 * (std::fmod(std::abs(u) + (std::fmod(across, 0.64) < 0.32 ? 0.1 : 0.0),
                                         0.2) < 0.1);
            if (std::abs(v) < 0.15) m *= 0.7;  // ridge
            m *= 1 + 0.08 * vnoise(nseed + 99u, x / 0.25, y / 0.25);
          } else {
            m *= 1 + 0.09 * vnoise(nseed + 101u, x / 0.3, y / 0.3) +
                 0.06 * vnoise(nseed + 103u, x / 0.1, y / 0.1) +
                 0.08 * vnoise(nseed + 105u, x / 2.5, y / 2.5);
            if (b.half_l - std::abs(u) < 0.35 || b.half_w - std::abs(v) < 0.35)
              m *= 0.75;  // parapet
            // rooftop units on a 3 m grid
            int ui = static_cast<int>(std::floor(u / 3.0)),
                vi = static_cast<int>(std::floor(v / 3.0));
            // The class is part of the seed, so each roof has its own pattern. A quarter of the
            // cells get a unit, unless the node lies within 1 m of the roof's edge.
            uint32_t h = fast_hash(nseed + 107u + static_cast<uint32_t>(c), ui, vi);
            double du = u - (ui + 0.5) * 3.0, dv = v - (vi + 0.5) * 3.0;
            if (hu(h) < 0.25 && std::abs(du) < 0.6 && std::abs(dv) < 0.45 &&
                b.half_l - std::abs(u) > 1 && b.half_w - std::abs(v) > 1)
              m *= (h & 1u) ? 1.35 : 0.55;
          }
          a = {base[0] * m, base[1] * m, base[2] * m};
        } else {
          a = ground_albedo(nseed, x, y, coarse_at(x, y), o.ground_detail, sites);
        }
        double light = 1.0;
        if (shade) {
          // Central difference inside the grid, one-sided at its border, which is why the divisor
          // uses ib - ia. At walls the step over two cells gives a very steep slope, so they are
          // shaded by the side they face.
          int ia = std::max(0, i - 1), ib = std::min(s.nx - 1, i + 1);
          int ja = std::max(0, j - 1), jb = std::min(s.ny - 1, j + 1);
          double gx = (s.H[s.idx(ib, j)] - s.H[s.idx(ia, j)]) / ((ib - ia) * cell);
          double gy = (s.H[s.idx(i, jb)] - s.H[s.idx(i, ja)]) / ((jb - ja) * cell);
          Eigen::Vector3d nrm(-gx, -gy, 1);
          nrm.normalize();
          light = (0.35 + 0.75 * std::max(0.0, nrm.dot(s.sun))) / flat;
        }
        // Scales, clamps and truncates to a byte: level sand at 0.70 gives 0.70 * 1.3 * 255 = 232.
        for (int q = 0; q < 3; ++q)
          s.rgb[3 * k + q] =
              static_cast<uint8_t>(std::clamp(a[q] * light * 1.3 * 255.0, 0.0, 255.0));
      }
  });
  // ---- markers: a 2 by 2 checker, dark where the two offsets from the centre have equal signs
  for (auto& g : s.gcps) {
    double half = o.marker_size / 2;
    int i0, i1, j0, j1;
    node_range(g.x - half - cell, g.x + half + cell, g.y - half - cell, g.y + half + cell, i0, i1,
               j0, j1);
    for (int j = j0; j <= j1; ++j)
      for (int i = i0; i <= i1; ++i) {
        double dx = s.x0 + i * cell - g.x, dy = s.y0 + j * cell - g.y;
        if (std::abs(dx) > half || std::abs(dy) > half) continue;
        size_t k = s.idx(i, j);
        // Node offsets are odd multiples of half a cell, as the centre lies between nodes, so no
        // node falls on the dividing lines. Offsets (+, +) and (-, -) give 25, mixed signs 240.
        uint8_t v = (dx > 0) == (dy > 0) ? 25 : 240;
        s.rgb[3 * k] = s.rgb[3 * k + 1] = s.rgb[3 * k + 2] = v;
        s.cls[k] = kMarker;
      }
  }
  // Must come after the last change to H.
  s.build_hierarchy();
  s.bx0 = L.tx0;
  s.by0 = L.ty0;
  s.bc = L.tc;
  s.bnx = L.tnx;
  s.bny = L.tny;
  // Empties the layout's node array, so nothing may sample the coarse terrain through it after
  // this point.
  s.bare = std::move(L.T);
}

// The ground without buildings and trees, on the same cubic surface the fine grid was sampled
// from. In the pond it gives the bed, not the water level.
double Scene::bare_height(double x, double y) const {
  return cubic_grid(bare.data(), bx0, by0, bc, bnx, bny, x, y);
}

}  // namespace simflight
