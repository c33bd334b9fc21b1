// Ray casting through the exact lens model onto the bilinear height surface.
#include <algorithm>
#include <limits>

#include <Eigen/Geometry>

#include "simflight.hpp"

namespace simflight {

Eigen::Matrix3d rotation_from_angles(double yaw_deg, double pitch_deg, double roll_deg) {
  // Same convention as the photo-metadata reader: yaw clockwise from north, pitch -90 looks
  // straight down, a positive roll lowers the right edge of the image.
  double th = yaw_deg * M_PI / 180.0, ph = -pitch_deg * M_PI / 180.0;
  Eigen::Vector3d fwd(std::sin(th) * std::cos(ph), std::cos(th) * std::cos(ph), -std::sin(ph));
  Eigen::Vector3d right(std::cos(th), -std::sin(th), 0.0);
  Eigen::Vector3d down = fwd.cross(right);
  if (roll_deg != 0.0) {
    double r = roll_deg * M_PI / 180.0;
    Eigen::Vector3d nr = std::cos(r) * right + std::sin(r) * down;
    Eigen::Vector3d nd = std::cos(r) * down - std::sin(r) * right;
    right = nr;
    down = nd;
  }
  Eigen::Matrix3d R;
  R.col(0) = right;
  R.col(1) = down;
  R.col(2) = fwd;
  return R;
}

Eigen::Vector2d Camera::distort(double xn, double yn) const {
  double r2 = xn * xn + yn * yn;
  double rad = 1 + dist[0] * r2 + dist[1] * r2 * r2 + dist[4] * r2 * r2 * r2;
  double xd = xn * rad + 2 * dist[2] * xn * yn + dist[3] * (r2 + 2 * xn * xn);
  double yd = yn * rad + dist[2] * (r2 + 2 * yn * yn) + 2 * dist[3] * xn * yn;
  return {fx * xd + cx, fy * yd + cy};
}

Eigen::Vector2d Camera::undistort(double u, double v, const Eigen::Vector2d* start) const {
  const double k1 = dist[0], k2 = dist[1], p1 = dist[2], p2 = dist[3], k3 = dist[4];
  double tx = (u - cx) / fx, ty = (v - cy) / fy;
  double x = start ? start->x() : tx, y = start ? start->y() : ty;
  for (int it = 0; it < 30; ++it) {
    double r2 = x * x + y * y;
    double R = 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
    double dR = k1 + 2 * k2 * r2 + 3 * k3 * r2 * r2;
    double fxv = x * R + 2 * p1 * x * y + p2 * (r2 + 2 * x * x) - tx;
    double fyv = y * R + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y - ty;
    double a = R + 2 * x * x * dR + 2 * p1 * y + 6 * p2 * x;
    double b = 2 * x * y * dR + 2 * p1 * x + 2 * p2 * y;
    double d = R + 2 * y * y * dR + 6 * p1 * y + 2 * p2 * x;
    double det = a * d - b * b;
    double dx = (d * fxv - b * fyv) / det, dy = (a * fyv - b * fxv) / det;
    x -= dx;
    y -= dy;
    if (std::abs(dx) + std::abs(dy) < 1e-12) break;
  }
  return {x, y};
}

namespace {

struct Tracer {
  const Scene& s;
  double ou, ov, oz, du, dv, dz, duv, idu, idv;

  double h_uv(double u, double v) const {
    // u, v >= -epsilon inside the clipped ray: truncation gives 0 there
    int i = std::min(static_cast<int>(u), s.nx - 2);
    int j = std::min(static_cast<int>(v), s.ny - 2);
    double tx = u - i, ty = v - j;
    const float* p = &s.H[s.idx(i, j)];
    double a = p[0], b = p[1], c = p[s.nx], d = p[s.nx + 1];
    return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
  }
  double f(double t) const { return oz + dz * t - h_uv(ou + du * t, ov + dv * t); }

  // `top` is the highest node of the block the segment crosses (its border included): where
  // the ray runs clearly above it, f is positive and is not evaluated. f at the step before a
  // hit is then evaluated late, at the same t, so the hit is the one of the full march.
  bool march(double ta, double tb, float top, double& hit) const {
    double len = (tb - ta) * duv;
    int n = static_cast<int>(len) + 1;
    const double clear = top + 0.01;
    bool have = !(oz + dz * ta > clear);
    double fa = have ? f(ta) : 0.0;
    if (have && fa <= 0) {
      hit = ta;
      return true;
    }
    double tp = ta, step = (tb - ta) / n;
    for (int k = 1; k <= n; ++k) {
      double t = k == n ? tb : ta + step * k;
      if (oz + dz * t > clear) {
        tp = t;
        have = false;
        continue;
      }
      double ft = f(t);
      if (ft <= 0) {
        if (!have) fa = f(tp);
        // Illinois regula falsi; the hit need not be finer than a millimetre along the
        // ray, which moves it along the viewing line and not across the image
        double lo = tp, hi = t, flo = fa, fhi = ft;
        int side = 0;
        for (int it = 0; it < 30 && hi - lo > 1e-3; ++it) {
          double m = lo + (hi - lo) * flo / (flo - fhi);
          if (!(m > lo && m < hi)) m = 0.5 * (lo + hi);
          double fm = f(m);
          if (fm <= 0) {
            hi = m;
            fhi = fm;
            if (side == -1) flo *= 0.5;
            side = -1;
          } else {
            lo = m;
            flo = fm;
            if (side == 1) fhi *= 0.5;
            side = 1;
          }
        }
        hit = hi;
        return true;
      }
      tp = t;
      fa = ft;
      have = true;
    }
    return false;
  }

  template <int L>
  bool walk(double ta, double tb, double& hit) const {
    constexpr int B = Scene::kB0 << (2 * L);
    constexpr double iB = 1.0 / B;  // exact: a power of two
    const int nbx = s.bnx_[L], nby = s.bny_[L];
    const float* mx = s.bmax_[L].data();
    const double inf = std::numeric_limits<double>::infinity();
    double ts = ta + std::min(1e-7, 0.5 * (tb - ta));
    // inside the clipped ray u, v >= -epsilon: truncation is the floor there, and cheap
    int bi = std::clamp(static_cast<int>((ou + du * ts) * iB), 0, nbx - 1);
    int bj = std::clamp(static_cast<int>((ov + dv * ts) * iB), 0, nby - 1);
    int sx = 0, sy = 0;
    double nxt = inf, nyt = inf, dxt = inf, dyt = inf;
    if (du > 0) {
      sx = 1;
      nxt = ((bi + 1) * B - ou) * idu;
      dxt = B * idu;
    } else if (du < 0) {
      sx = -1;
      nxt = (bi * B - ou) * idu;
      dxt = -B * idu;
    }
    if (dv > 0) {
      sy = 1;
      nyt = ((bj + 1) * B - ov) * idv;
      dyt = B * idv;
    } else if (dv < 0) {
      sy = -1;
      nyt = (bj * B - ov) * idv;
      dyt = -B * idv;
    }
    double t = ta;
    for (int guard = 0; guard < 1000000; ++guard) {
      double te = std::min(std::min(nxt, nyt), tb);
      if (te < t) te = t;
      // the lower end of the segment: z is monotonic in t (and so is its rounding)
      const double zlo = oz + dz * (dz < 0 ? te : t);
      const float top = mx[static_cast<size_t>(bj) * nbx + bi];
      if (zlo <= top + 1e-4) {
        bool h;
        if constexpr (L > 0)
          h = walk<L - 1>(t, te, hit);
        else
          h = march(t, te, top, hit);
        if (h) return true;
      }
      if (te >= tb) return false;
      t = te;
      // one block across, without a branch on the side
      const bool across_x = nxt <= nyt;
      const double nx1 = nxt + dxt, ny1 = nyt + dyt;
      bi += across_x ? sx : 0;
      bj += across_x ? 0 : sy;
      nxt = across_x ? nx1 : nxt;
      nyt = across_x ? nyt : ny1;
      if (bi < 0 || bi >= nbx || bj < 0 || bj >= nby) return false;
    }
    return false;
  }
};

bool clip(double o, double d, double lo, double hi, double& t0, double& t1) {
  if (d == 0) return o >= lo && o <= hi;
  double a = (lo - o) / d, b = (hi - o) / d;
  if (a > b) std::swap(a, b);
  t0 = std::max(t0, a);
  t1 = std::min(t1, b);
  return t0 <= t1;
}

inline uint32_t rhash(uint32_t s, int32_t i, int32_t j) {
  uint32_t h =
      s ^ (static_cast<uint32_t>(i) * 0x8da6b343u) ^ (static_cast<uint32_t>(j) * 0xd8163841u);
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  return h;
}

// Colour (R, G, B, 0..255) of the surface at a hit point.
std::array<double, 3> surface_colour(const Scene& s, const Eigen::Vector3d& X) {
  // Scene::gradient and Scene::colour at one point: the cell and its offsets are found once
  const double fx0 = (X.x() - s.x0) / s.c, fy0 = (X.y() - s.y0) / s.c;
  const int ci = std::clamp(static_cast<int>(ffloor(fx0)), 0, s.nx - 2);
  const int cj = std::clamp(static_cast<int>(ffloor(fy0)), 0, s.ny - 2);
  const size_t ck = s.idx(ci, cj);
  Eigen::Vector2d g;
  {
    const double tx = fx0 - ci, ty = fy0 - cj;
    const float* p = &s.H[ck];
    const double a = p[0], b = p[1], cc = p[s.nx], d = p[s.nx + 1];
    g = {((b - a) * (1 - ty) + (d - cc) * ty) / s.c, ((cc - a) * (1 - tx) + (d - b) * tx) / s.c};
  }
  double gn = g.norm();
  if (gn > 2.5) {
    // a wall: find the building on its upper side
    double fx = (X.x() - s.x0) / s.c, fy = (X.y() - s.y0) / s.c;
    int i = std::clamp(static_cast<int>(fx), 0, s.nx - 2),
        j = std::clamp(static_cast<int>(fy), 0, s.ny - 2);
    size_t best = s.idx(i, j);
    for (int dj = 0; dj <= 1; ++dj)
      for (int di = 0; di <= 1; ++di)
        if (s.H[s.idx(i + di, j + dj)] > s.H[best]) best = s.idx(i + di, j + dj);
    uint16_t c = s.cls[best];
    if (c >= kBuilding && c - kBuilding < static_cast<int>(s.buildings.size())) {
      const Building& b = s.buildings[c - kBuilding];
      Eigen::Vector2d dir(-g.y() / gn, g.x() / gn);
      double along = dir.x() * X.x() + dir.y() * X.y();
      double zr = X.z() - b.base;
      double m = 1.0;
      double fz = std::fmod(zr, 3.0), fa = std::fmod(std::abs(along), 2.8);
      if (zr > 0.5 && zr < b.height - 0.4 && fz > 1.0 && fz < 2.2 && fa > 0.7 && fa < 2.1) m = 0.35;
      m *= 0.92 + 0.08 * ((rhash(77u, static_cast<int32_t>(ffloor(along / 0.2)),
                                 static_cast<int32_t>(ffloor(zr / 0.2))) &
                           255u) /
                          255.0);
      Eigen::Vector3d nrm(-g.x() / gn, -g.y() / gn, 0.0);
      double flat = 0.35 + 0.75 * s.sun.z();
      double light = (0.35 + 0.75 * std::max(0.0, nrm.dot(s.sun))) / flat;
      return {b.wall_rgb[0] * m * light, b.wall_rgb[1] * m * light, b.wall_rgb[2] * m * light};
    }
  }
  const double tx = std::clamp(fx0 - ci, 0.0, 1.0), ty = std::clamp(fy0 - cj, 0.0, 1.0);
  const uint8_t* p = &s.rgb[3 * ck];
  const uint8_t* q = p + 3 * static_cast<size_t>(s.nx);
  std::array<double, 3> r;
  for (int k = 0; k < 3; ++k) {
    double a = p[k], b = p[3 + k], cc = q[k], d = q[3 + k];
    r[k] = (a + (b - a) * tx) * (1 - ty) + (cc + (d - cc) * tx) * ty;
  }
  return r;
}

}  // namespace

double trace(const Scene& s, const Eigen::Vector3d& o, const Eigen::Vector3d& d) {
  Tracer tr{
      s, (o.x() - s.x0) / s.c, (o.y() - s.y0) / s.c, o.z(), d.x() / s.c, d.y() / s.c, d.z(), 0, 0,
      0};
  tr.duv = std::sqrt(tr.du * tr.du + tr.dv * tr.dv);
  tr.idu = tr.du != 0 ? 1.0 / tr.du : 0.0;
  tr.idv = tr.dv != 0 ? 1.0 / tr.dv : 0.0;
  double t0 = 0, t1 = std::numeric_limits<double>::infinity();
  if (!clip(tr.ou, tr.du, 0, s.nx - 1, t0, t1)) return -1;
  if (!clip(tr.ov, tr.dv, 0, s.ny - 1, t0, t1)) return -1;
  if (!clip(tr.oz, tr.dz, s.zmin - 1e-3, s.zmax + 1e-3, t0, t1)) return -1;
  if (!(t1 < std::numeric_limits<double>::infinity())) return -1;
  double hit;
  if (tr.walk<Scene::kLevels - 1>(t0, t1, hit)) return hit;
  return -1;
}

const std::vector<float>& gauss_table() {
  static const std::vector<float> t = [] {
    std::vector<float> v(1 << 16);
    Rng r(12345);
    for (auto& x : v) x = static_cast<float>(r.normal());
    return v;
  }();
  return t;
}

RayTable make_ray_table(const Camera& cam, int ss, int threads) {
  RayTable t;
  t.w = cam.w;
  t.h = cam.h;
  t.ss = std::max(1, ss);
  const int W = cam.w, Hh = cam.h;
  if (t.ss == 2) {
    t.corners.resize(static_cast<size_t>(W + 1) * (Hh + 1));
    parallel_rows(Hh + 1, threads, [&](int j0, int j1) {
      for (int y = j0; y < j1; ++y) {
        Eigen::Vector2d warm = cam.undistort(-0.5, y - 0.5);
        for (int x = 0; x <= W; ++x)
          warm = t.corners[static_cast<size_t>(y) * (W + 1) + x] =
              cam.undistort(x - 0.5, y - 0.5, &warm);
      }
    });
  }
  const int g = t.ss == 2 ? 1 : t.ss;
  t.samples.resize(static_cast<size_t>(W) * Hh * g * g);
  parallel_rows(Hh * g, threads, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) {  // r = y * g + sy
      int y = r / g, sy = r % g;
      double v = y - 0.5 + (sy + 0.5) / g;
      Eigen::Vector2d warm = cam.undistort(-0.5, v);
      for (int x = 0; x < W; ++x)
        for (int sx = 0; sx < g; ++sx)
          warm = t.samples[((static_cast<size_t>(y) * W + x) * g + sy) * g + sx] =
              cam.undistort(x - 0.5 + (sx + 0.5) / g, v, &warm);
    }
  });
  return t;
}

void render_photo(const Scene& s, const Camera& cam, const RayTable& rays, const Photo& p,
                  const Options& o, std::vector<uint8_t>& bgr) {
  // One ray through the lens model: colour of what the camera sees along the undistorted
  // normalised direction n.
  auto sample = [&](const Eigen::Vector2d& n) {
    Eigen::Vector3d d = p.R * Eigen::Vector3d(n.x(), n.y(), 1.0);
    d.normalize();
    double t = trace(s, p.C, d);
    if (!p.movers.empty()) {
      std::array<double, 3> mc;
      if (hit_mover(p.movers, s.sun, p.C, d, t, mc)) return mc;
    }
    if (t >= 0) {
      const Eigen::Vector3d X = p.C + t * d;
      if (o.real_water || o.canopy) {
        const uint16_t c = s.cls_at(X.x(), X.y());
        if (o.real_water && c == kWater) return water_colour(o, p.index, X.x(), X.y());
        if (o.canopy && c == kTree && s.in_canopy(X.x(), X.y()))
          return canopy_colour(s, o, p.index, X.x(), X.y());
      }
      return surface_colour(s, X);
    }
    if (d.z() > 0) {
      double k = std::min(1.0, d.z() * 3);
      return std::array<double, 3>{200 - 60 * k, 215 - 35 * k, 230 - 5 * k};  // sky
    }
    return std::array<double, 3>{128, 130,
                                 118};  // far ground beyond the scene, hazy and featureless
  };
  expose_photo(cam, rays, p, o, hash3(o.seed, 9001, p.index), sample, bgr);
}

void expose_photo(const Camera& cam, const RayTable& rays, const Photo& p, const Options& o,
                  uint64_t noise_seed,
                  const std::function<std::array<double, 3>(const Eigen::Vector2d&)>& sample,
                  std::vector<uint8_t>& bgr) {
  const std::vector<float>& gt = gauss_table();
  const int W = cam.w, Hh = cam.h;
  bgr.assign(static_cast<size_t>(W) * Hh * 3, 0);
  Rng noise(noise_seed);
  const double rc2 = 0.25 * (static_cast<double>(W) * W + static_cast<double>(Hh) * Hh);
  // ss 2: the pixel centre (weight 1/2) and the four pixel corners (1/8 each), corners shared
  // with the neighbours; ss >= 3: an ss by ss grid inside the pixel; ss 1: the centre only.
  const bool corners = rays.ss == 2;
  const int grid = corners ? 1 : rays.ss;
  std::vector<std::array<double, 3>> top(static_cast<size_t>(W) + 1),
      bot(static_cast<size_t>(W) + 1);
  if (corners)
    for (int x = 0; x <= W; ++x) top[x] = sample(rays.corners[x]);
  // the sensor noise of a row, drawn in pixel and channel order before the row is exposed
  std::vector<double> row_noise(3 * static_cast<size_t>(W), 0.0);
  for (int y = 0; y < Hh; ++y) {
    if (o.noise > 0)
      for (double& v : row_noise) v = o.noise * gt[noise.next() & 0xFFFF];
    if (corners)
      for (int x = 0; x <= W; ++x)
        bot[x] = sample(rays.corners[static_cast<size_t>(y + 1) * (W + 1) + x]);
    for (int x = 0; x < W; ++x) {
      double acc[3] = {0, 0, 0};
      const Eigen::Vector2d* ns = &rays.samples[(static_cast<size_t>(y) * W + x) * grid * grid];
      for (int k = 0; k < grid * grid; ++k) {
        auto c = sample(ns[k]);
        for (int q = 0; q < 3; ++q) acc[q] += c[q];
      }
      double norm = 1.0 / (grid * grid);
      if (corners) {
        for (int q = 0; q < 3; ++q)
          acc[q] = 0.5 * acc[q] + 0.125 * (top[x][q] + top[x + 1][q] + bot[x][q] + bot[x + 1][q]);
        norm = 1.0;
      }
      double dx = x - cam.cx, dy = y - cam.cy;
      double vig = 1.0 - o.vignetting * (dx * dx + dy * dy) / rc2;
      double k = p.gain * vig * norm;
      double lin[3];
      for (int ch = 0; ch < 3; ++ch) lin[ch] = acc[2 - ch] * k * p.wb[ch];
      if (p.glare[0] != 0.0 || p.glare[1] != 0.0) {
        const double t = std::exp(p.glare[0] * dx / cam.cx + p.glare[1] * dy / cam.cy);
        for (double& v : lin) v *= t;
      }
      if (p.gamma != 1.0) {
        // a tone curve on the luma that keeps the channel ratios: corrected by the
        // colour balance's luma gamma g as c · (luma / 255)^(g − 1)
        const double l = std::max((lin[0] + lin[1] + lin[2]) / 3.0, 1e-6) / 255.0;
        const double f = std::pow(l, 1.0 / p.gamma - 1.0);
        for (double& v : lin) v *= f;
      }
      uint8_t* q = &bgr[3 * (static_cast<size_t>(y) * W + x)];
      const double* nz = &row_noise[3 * static_cast<size_t>(x)];
      for (int ch = 0; ch < 3; ++ch) q[ch] = to_byte(lin[ch] + nz[ch]);
    }
    if (corners) std::swap(top, bot);
  }
}

}  // namespace simflight
