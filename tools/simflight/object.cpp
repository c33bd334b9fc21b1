// The object scene: photos all round one object standing on a textured mat, as a phone or a
// hand-held camera takes them (EXIF only), with the true surface, silhouettes and depth. Every
// surface is met analytically: boxes, cylinders, a sphere and the arch handle are each an
// interval of the ray, the pocket and the handle's hole are cut out of those intervals.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "simflight.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace simflight {
namespace {

// Renders a synthetic object scene and writes its photos, masks, optional depth maps and a surface
// point cloud, returning the ground truth as JSON. Rays are intersected with each solid as
// parameter intervals, which are combined and cut before the nearest entry is chosen; the colour
// functions then texture the point that was hit. run_object builds the scene and the poses first,
// renders the photos on worker threads, and afterwards counts the views of each surface sample
// with the same scene_hit test. The scene and the poses stay unchanged during the threaded work,
// and random streams are seeded per purpose so that one does not shift another.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The part of a ray inside a solid: [t0, t1] with the outward normals where it enters and leaves.
struct Span {
  // The default is the whole line with zero normals, the neutral element for meet. The parameters
  // are in units of the ray direction, which need not have length one.
  double t0 = -kInf, t1 = kInf;
  Eigen::Vector3d n0{0, 0, 0}, n1{0, 0, 0};
};

// Up to three spans of one part, in ray order.
struct Spans {
  Span s[3];
  int n = 0;
  void add(const Span& v) {
    // Empty spans are dropped here, so cut need not filter slivers of zero length. Anything beyond
    // three would be ignored; one cut leaves at most two.
    if (v.t0 < v.t1 && n < 3) s[n++] = v;
  }
};

// Infinite bounds are allowed and turn the box into a slab, which is how the cylinder and the
// handle are limited along an axis.
bool box_span(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, const Eigen::Vector3d& o,
              const Eigen::Vector3d& d, Span& sp) {
  double t0 = -kInf, t1 = kInf;
  int axis = -1, sign = 0, ea = -1, es = 0;
  if (!ray_box(lo.data(), hi.data(), o.data(), d.data(), t0, t1, axis, sign, &ea, &es))
    return false;
  // Written as a negation so that an undefined comparison is rejected along with an empty
  // interval.
  if (!(t0 < t1)) return false;
  sp.t0 = t0;
  sp.t1 = t1;
  sp.n0.setZero();
  sp.n1.setZero();
  // Only the axis where the ray crosses the face gets a value; with no such axis the normal stays
  // zero.
  if (axis >= 0) sp.n0[axis] = sign;
  if (ea >= 0) sp.n1[ea] = es;
  return true;
}

// Roots of a t^2 + b t + c = 0 with a > 0; false when there are none.
bool roots(double a, double b, double c, double& r0, double& r1) {
  const double disc = b * b - 4 * a * c;
  // A ray that just grazes the surface has a zero discriminant and counts as a miss, because it
  // would enclose no length.
  if (!(disc > 0)) return false;
  // Adding a root of the same sign as b avoids subtracting nearly equal numbers; the second root
  // follows from the product c / a. For 1, -5, 6: q is 3, the roots are 3 and 6 / 3 = 2, and the
  // swap puts them in order.
  const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
  r0 = q / a;
  r1 = q != 0 ? c / q : -r0;
  if (r0 > r1) std::swap(r0, r1);
  return true;
}

// Inside a circular cylinder of radius r whose axis runs along coordinate `ax` through the point
// (p, q) of the other two coordinates (in increasing order). A ray parallel to the axis inside
// it gives the whole line.
bool cylinder_span(int ax, double p, double q, double r, const Eigen::Vector3d& o,
                   const Eigen::Vector3d& d, Span& sp) {
  // Picks the two coordinates across the axis in increasing order: axis 2 gives 0 and 1, axis 1
  // gives 0 and 2.
  const int i = ax == 0 ? 1 : 0, j = ax == 2 ? 1 : 2;
  const double ox = o[i] - p, oy = o[j] - q, dx = d[i], dy = d[j];
  const double a = dx * dx + dy * dy;
  if (a == 0) {
    if (ox * ox + oy * oy > r * r) return false;
    // The line never crosses the side, so there is no normal to give; a later meet with the end
    // slab supplies both ends.
    sp = Span{};
    return true;
  }
  double t0, t1;
  if (!roots(a, 2 * (ox * dx + oy * dy), ox * ox + oy * oy - r * r, t0, t1)) return false;
  auto normal = [&](double t) {
    Eigen::Vector3d n(0, 0, 0);
    // Dividing the offset from the axis by the radius already gives unit length, since the point
    // lies on the surface.
    n[i] = (ox + t * dx) / r;
    n[j] = (oy + t * dy) / r;
    return n;
  };
  sp.t0 = t0;
  sp.t1 = t1;
  sp.n0 = normal(t0);
  sp.n1 = normal(t1);
  return true;
}

// The direction is not normalised, so its squared length is the leading coefficient and t keeps
// the caller's scale.
bool sphere_span(const Eigen::Vector3d& c, double r, const Eigen::Vector3d& o,
                 const Eigen::Vector3d& d, Span& sp) {
  const Eigen::Vector3d oc = o - c;
  double t0, t1;
  if (!roots(d.squaredNorm(), 2 * oc.dot(d), oc.squaredNorm() - r * r, t0, t1)) return false;
  sp.t0 = t0;
  sp.t1 = t1;
  sp.n0 = (oc + t0 * d) / r;
  sp.n1 = (oc + t1 * d) / r;
  return true;
}

// a and b both; empty when they miss each other.
bool meet(const Span& a, const Span& b, Span& out) {
  out = a;
  if (b.t0 > out.t0) {
    out.t0 = b.t0;
    out.n0 = b.n0;
  }
  if (b.t1 < out.t1) {
    out.t1 = b.t1;
    out.n1 = b.n1;
  }
  return out.t0 < out.t1;
}

// a without b: the cut faces look into b, against its outward normal.
void cut(const Span& a, const Span& b, bool b_hit, Spans& out) {
  if (!b_hit || b.t1 <= a.t0 || b.t0 >= a.t1) {
    out.add(a);
    return;
  }
  if (a.t0 < b.t0) out.add(Span{a.t0, b.t0, a.n0, -b.n0});
  if (b.t1 < a.t1) out.add(Span{b.t1, a.t1, -b.n1, a.n1});
}

// The spans of each part of the object along the ray.
void object_spans(const ObjectScene& s, const Eigen::Vector3d& o, const Eigen::Vector3d& d,
                  Spans out[4]) {
  Span a, b, c, e;
  if (box_span(s.body_lo, s.body_hi, o, d, a)) {
    // the pocket opens upwards: cut with a box that reaches above the top
    Eigen::Vector3d phi = s.pocket_hi;
    // The pocket's top coincides with the body's top at 0.35. Raising the cutting box to 1.35
    // keeps the two faces from coinciding, where rounding could leave a thin skin over the
    // opening.
    phi.z() += 1.0;
    const bool hit = box_span(s.pocket_lo, phi, o, d, b);
    cut(a, b, hit, out[kBody]);
  }
  if (cylinder_span(2, s.cyl_x, s.cyl_y, s.cyl_r, o, d, a)) {
    // The infinite side walls leave just the two end planes of the cylinder to act.
    Eigen::Vector3d lo(-kInf, -kInf, s.cyl_z0), hi(kInf, kInf, s.cyl_z1);
    if (box_span(lo, hi, o, d, b) && meet(a, b, c)) out[kCylinder].add(c);
  }
  if (sphere_span(s.sph_c, s.sph_r, o, d, a)) out[kSphere].add(a);
  {
    // slab across y, above the axis, inside the outer cylinder, outside the inner one
    Eigen::Vector3d lo(-kInf, s.arch_y0, s.arch_z), hi(kInf, s.arch_y1, kInf);
    if (box_span(lo, hi, o, d, a) && cylinder_span(1, s.arch_x, s.arch_z, s.arch_rout, o, d, b) &&
        meet(a, b, c)) {
      // The inner cylinder is cut out last, which leaves two pieces where a ray passes through
      // both legs of the handle.
      const bool hit = cylinder_span(1, s.arch_x, s.arch_z, s.arch_rin, o, d, e);
      cut(c, e, hit, out[kArch]);
    }
  }
}

// Spans wholly behind the origin are skipped. A ray that starts inside a part reports no entry for
// that part at all, even if a later span of it lies ahead.
bool first_entry(const Spans& sp, double& t, Eigen::Vector3d& n) {
  for (int k = 0; k < sp.n; ++k)
    if (sp.s[k].t1 > 0) {
      if (!(sp.s[k].t0 > 0)) return false;  // starting inside: no surface met from outside
      t = sp.s[k].t0;
      n = sp.s[k].n0;
      return true;
    }
  return false;
}

inline double vn(uint32_t seed, double x, double y) { return value_noise(seed, x, y); }

inline double square_wave(double phase) {
  // A sine raised by half and clipped: flat at -1 and 1 with sloping edges, one period per unit of
  // phase.
  return std::clamp(1.5 * std::sin(2 * M_PI * phase), -1.0, 1.0);
}

// Relative brightness modulation of the object's faces: colour-free noise at four scales and
// stripes whose phase wanders, about zero.
double face_texture(uint32_t seed, double u, double v) {
  double g = 0.45 * vn(seed, u / 0.11, v / 0.11) + 0.40 * vn(seed + 1u, u / 0.045, v / 0.045) +
             0.30 * vn(seed + 2u, u / 0.018, v / 0.018) +
             0.18 * vn(seed + 3u, u / 0.012, v / 0.012);
  // The seed picks one of seven stripe directions, so neighbouring faces tend to differ.
  const double ang = 0.6 + 0.9 * (seed % 7);
  const double ph =
      (u * std::cos(ang) + v * std::sin(ang)) / 0.06 + 1.5 * vn(seed + 4u, u / 0.3, v / 0.3);
  return 0.85 * std::tanh(1.5 * (g + 0.25 * square_wave(ph)));  // kept off black and white
}

// Texture coordinates (metres) on a face with normal n at X: the two axes across the normal's
// largest component, and a seed for each of the six directions.
void planar_uv(const Eigen::Vector3d& X, const Eigen::Vector3d& n, double& u, double& v,
               uint32_t& face) {
  int k = 0;
  for (int q = 1; q < 3; ++q)
    if (std::abs(n[q]) > std::abs(n[k])) k = q;
  // For a face looking up, k is 2, so u is x, v is y and the face number is 5; one looking towards
  // negative x gets 0. On a tie the lower axis wins.
  u = X[(k + 1) % 3];
  v = X[(k + 2) % 3];
  face = static_cast<uint32_t>(2 * k + (n[k] > 0 ? 1 : 0));
}

// Lambert shading with the survey's sun; the sky's share is larger than over open ground, so
// that faces turned from the sun keep their texture.
std::array<double, 3> shaded(const ObjectScene& s, const Eigen::Vector3d& n,
                             std::array<double, 3> c) {
  // Dividing by the light on level ground makes an upward face keep its colour exactly. With the
  // sun at 55 degrees that value is 0.991, so a face turned away gets 0.5 / 0.991, about half.
  const double flat = 0.5 + 0.6 * s.sun.z();
  const double light = (0.5 + 0.6 * std::max(0.0, n.dot(s.sun))) / flat;
  for (double& v : c) v *= light;
  return c;
}

const double kPartRgb[4][3] = {{196, 132, 92}, {86, 136, 178}, {214, 190, 96}, {112, 170, 104}};

std::array<double, 3> object_colour(const ObjectScene& s, const Eigen::Vector3d& X,
                                    const SceneHit& h) {
  if (s.texture == 2) return shaded(s, h.n, {200, 52, 44});  // plain: one colour all over
  // "low" keeps a fifth of the contrast of the full texture; 2 has already returned above.
  const double amp = s.texture == 1 ? 0.2 : 1.0;
  // Parts are 1000 seeds apart while the offsets added within a part stay far below that, so no
  // two parts share a noise field.
  const uint32_t base = s.seed + 1000u * static_cast<uint32_t>(h.part + 1);
  // texture coordinates of the part: round faces unrolled, flat faces projected
  double g = 0, tint[3] = {0, 0, 0};
  // Adds brightness and a colour tint with the same weight, so blended projections stay balanced.
  auto add = [&](double w, uint32_t sd, double u, double v) {
    g += w * face_texture(sd, u, v);
    double n3[3];
    value_noise3(sd + 11u, u / 0.07, v / 0.07, n3);
    for (int q = 0; q < 3; ++q) tint[q] += w * n3[q];
  };
  const bool side_of_cylinder = h.part == kCylinder && std::abs(h.n.z()) < 0.5;
  const bool round_of_arch = h.part == kArch && std::abs(h.n.y()) < 0.5;
  if (side_of_cylinder) {
    const double a = std::atan2(X.y() - s.cyl_y, X.x() - s.cyl_x);
    // Angle times radius is arc length, so the pattern has the same scale in metres round the side
    // as it has up it.
    add(1.0, base + 20u, a * s.cyl_r, X.z());
  } else if (round_of_arch) {
    const double a = std::atan2(X.z() - s.arch_z, X.x() - s.arch_x);
    const double r = std::hypot(X.z() - s.arch_z, X.x() - s.arch_x);
    // The radius halfway between inner and outer tells the two curved faces apart and gives each
    // its own seed.
    add(1.0, base + (r > 0.5 * (s.arch_rin + s.arch_rout) ? 20u : 30u), a * r, X.y());
  } else if (h.part == kSphere) {
    // three projections blended by the normal, so that no pole pinches the texture
    const Eigen::Vector3d w = h.n.cwiseAbs2();
    add(w.x(), base + 1u, X.y(), X.z());
    add(w.y(), base + 3u, X.x(), X.z());
    add(w.z(), base + 5u, X.x(), X.y());
  } else {
    double u, v;
    uint32_t face;
    planar_uv(X, h.n, u, v, face);
    add(1.0, base + face, u, v);
  }
  std::array<double, 3> c;
  for (int q = 0; q < 3; ++q)
    c[q] = kPartRgb[h.part][q] * (1 + amp * g) * (1 + 0.2 * amp * tint[q]);
  return shaded(s, h.n, c);
}

std::array<double, 3> mat_colour(const ObjectScene& s, double u, double v) {
  if (s.texture == 2) return {176, 176, 172};
  // black and white blots at two scales, tinted by a slow colour field
  const double b =
      0.6 * vn(s.seed + 51u, u / 0.07, v / 0.07) + 0.4 * vn(s.seed + 52u, u / 0.025, v / 0.025);
  // Stretches the noise from -0.25 to 0.25 over the full range and clips the rest, which gives
  // mostly dark or light blots with soft edges. A value of 0 gives t = 0.5 and a grey of 25 +
  // 107.5 = 132.5.
  const double t = std::clamp((b + 0.25) / 0.5, 0.0, 1.0);
  const double grey = 25 + 215 * t * t * (3 - 2 * t);
  std::array<double, 3> c;
  double n3[3];
  value_noise3(s.seed + 53u, u / 0.25, v / 0.25, n3);
  for (int q = 0; q < 3; ++q) c[q] = grey * (1 + 0.25 * n3[q]);
  return c;
}

std::array<double, 3> floor_colour(const ObjectScene& s, double u, double v) {
  if (s.texture == 2) return {118, 122, 110};
  const double m = 1 + 0.25 * vn(s.seed + 61u, u / 0.05, v / 0.05) +
                   0.2 * vn(s.seed + 62u, u / 0.2, v / 0.2) + 0.15 * vn(s.seed + 63u, u, v);
  return {118 * m, 122 * m, 110 * m};
}

std::array<double, 3> backdrop_colour(const ObjectScene& s, const Eigen::Vector3d& X) {
  if (s.texture == 2) return {120, 138, 150};
  // The angle is turned into arc length at the wall, so the noise and the stripes below are
  // measured in metres.
  const double a = std::atan2(X.y() - s.centre.y(), X.x() - s.centre.x()) * s.back_r;
  const double m = 1 + 0.3 * vn(s.seed + 71u, a / 0.3, X.z() / 0.3) +
                   0.2 * vn(s.seed + 72u, a / 0.08, X.z() / 0.08) + 0.15 * square_wave(a / 0.9);
  return {120 * m, 138 * m, 150 * m};
}

const double kBlockRgb[4][3] = {{150, 150, 155}, {95, 110, 130}, {120, 135, 110}, {168, 165, 152}};

std::array<double, 3> block_colour(const ObjectScene& s, int k, const Eigen::Vector3d& X,
                                   const Eigen::Vector3d& n) {
  double u, v;
  uint32_t face;
  planar_uv(X, n, u, v, face);
  // The block number and the face both enter the seed, so blocks that share a base colour still
  // differ in pattern.
  const uint32_t sd = s.seed + 81u + 17u * static_cast<uint32_t>(k) + face;
  const double m = 1 + 0.25 * vn(sd, u / 0.15, v / 0.15) + 0.15 * vn(sd + 5u, u / 0.04, v / 0.04);
  // Four base colours are reused in turn when there are more blocks than that.
  const double* c = kBlockRgb[k % 4];
  if (s.texture == 2) return {c[0], c[1], c[2]};
  return {c[0] * m, c[1] * m, c[2] * m};
}

}  // namespace

// Fixes the object's dimensions, then sizes the mat, backdrop and blocks from its bounding box.
// Only the blocks and the texture seed depend on the run's seed; the object's shape is the same in
// every run.
ObjectScene build_object_scene(const Options& o) {
  ObjectScene s;
  s.body_lo = {-0.40, -0.25, 0.0};
  s.body_hi = {0.40, 0.25, 0.35};
  s.pocket_lo = {-0.30, -0.12, 0.23};
  s.pocket_hi = {-0.14, 0.12, 0.35};
  // 0.58 less the radius 0.18 is 0.40, the body's east face. Moving it closer would make the
  // solids overlap and spoil the summed volume.
  s.cyl_x = 0.58;  // its side touches the body's east face along one line
  s.cyl_y = 0.0;
  s.cyl_r = 0.18;
  s.cyl_z0 = 0.0;
  s.cyl_z1 = 0.45;
  // -0.56 plus 0.16 is the body's west face at -0.40, and a centre height equal to the radius puts
  // the lowest point on z = 0.
  s.sph_c = {-0.56, 0.05, 0.16};  // resting on the mat against the body's west face
  s.sph_r = 0.16;
  // The feet span x from -0.05 to 0.02 and from 0.28 to 0.35: past the pocket's edge at -0.14 and
  // short of the body's edge at 0.40.
  s.arch_x = 0.15;  // feet on the body's top, clear of the pocket
  s.arch_z = 0.35;
  s.arch_rin = 0.13;
  s.arch_rout = 0.20;
  s.arch_y0 = -0.04;
  s.arch_y1 = 0.04;
  // The extremes are picked by hand: sphere in the west, body in y, cylinder in the east, handle
  // on top. object_hit rejects rays by this box, so it has to be updated if another part ever
  // reaches further.
  s.lo = {s.sph_c.x() - s.sph_r, s.body_lo.y(), 0.0};
  s.hi = {s.cyl_x + s.cyl_r, s.body_hi.y(), s.arch_z + s.arch_rout};
  s.centre = 0.5 * (s.lo + s.hi);
  // The diagonal, about 1.66 m, is the unit for the surroundings. The mat then reaches about 4.1 m
  // from the centre and the backdrop stands about 12.4 m away.
  s.L = (s.hi - s.lo).norm();
  const Eigen::Vector3d bs = s.body_hi - s.body_lo, ps = s.pocket_hi - s.pocket_lo;
  // A plain sum is exact because the parts touch without overlapping. The pocket is taken off, and
  // the handle counts as half a ring times its width.
  s.volume =
      bs.prod() - ps.prod() + M_PI * s.cyl_r * s.cyl_r * (s.cyl_z1 - s.cyl_z0) +
      4.0 / 3.0 * M_PI * std::pow(s.sph_r, 3) +
      0.5 * M_PI * (s.arch_rout * s.arch_rout - s.arch_rin * s.arch_rin) * (s.arch_y1 - s.arch_y0);
  s.mat_half = 2.5 * s.L;
  s.back_r = 7.5 * s.L;
  s.back_h = 3.6 * s.L;
  const double sun_el = 55 * M_PI / 180, sun_az = 135 * M_PI / 180;  // the survey's sun
  s.sun = {std::sin(sun_az) * std::cos(sun_el), std::cos(sun_az) * std::cos(sun_el),
           std::sin(sun_el)};
  s.texture = o.object_texture == "low" ? 1 : o.object_texture == "none" ? 2 : 0;
  // This seed and the block generator below are hashed from different keys, so the texture and the
  // block layout are independent streams.
  s.seed = static_cast<uint32_t>(hash3(o.seed, 9603, 1));
  Rng r(hash3(o.seed, 9603, 0));
  for (int k = 0; k < 7; ++k) {
    // Each block stays within its own seventh of the circle. Its nearest corner is at least about
    // 4.6 - 0.85 = 3.75 L out, beyond the mat's corners at 3.54 L, and its farthest about 6.45 L,
    // inside the backdrop at 7.5 L. scene_hit's early return relies on this.
    const double a = 2 * M_PI * (k + r.uniform(0.15, 0.85)) / 7;
    const double rad = r.uniform(4.6, 5.6) * s.L;
    const double hw = r.uniform(0.25, 0.6) * s.L, hd = r.uniform(0.25, 0.6) * s.L;
    const double ht = r.uniform(0.6, 1.6) * s.L;
    const double x = s.centre.x() + rad * std::cos(a), y = s.centre.y() + rad * std::sin(a);
    s.blocks.push_back({Eigen::Vector3d(x - hw, y - hd, 0.0), Eigen::Vector3d(x + hw, y + hd, ht)});
  }
  return s;
}

// Finds the nearest entry over the four parts. h is reset first, so after a miss its part is
// negative, which scene_hit uses.
bool object_hit(const ObjectScene& s, const Eigen::Vector3d& o, const Eigen::Vector3d& d,
                SceneHit& h) {
  h = SceneHit{};
  {
    // most rays miss the object's box: nothing more to test
    const Eigen::Vector3d pad = Eigen::Vector3d::Constant(1e-6 * s.L);
    Span b;
    if (!box_span(s.lo - pad, s.hi + pad, o, d, b) || b.t1 <= 0) return false;
  }
  Spans sp[4];
  // The list index is also the part number stored in h, so the order of the parts must match the
  // tables indexed by it, such as kPartRgb.
  object_spans(s, o, d, sp);
  for (int p = 0; p < 4; ++p) {
    double t;
    Eigen::Vector3d n;
    if (first_entry(sp[p], t, n) && (h.part < 0 || t < h.t)) {
      h.t = t;
      h.n = n;
      h.part = p;
    }
  }
  return h.part >= 0;
}

bool scene_hit(const ObjectScene& s, const Eigen::Vector3d& o, const Eigen::Vector3d& d,
               SceneHit& h) {
  // The return value is not needed: h.part tells whether the object was hit, and its distance
  // becomes the one to beat.
  object_hit(s, o, d, h);
  double best = h.part >= 0 ? h.t : kInf;
  // Keeps the nearest hit in front of the origin; the candidates can therefore be offered in any
  // order.
  auto take = [&](double t, const Eigen::Vector3d& n, int part) {
    if (t > 0 && t < best) {
      best = t;
      h.t = t;
      h.n = n;
      h.part = part;
    }
  };
  auto over_mat = [&](const Eigen::Vector3d& X) {
    return std::abs(X.x() - s.centre.x()) <= s.mat_half &&
           std::abs(X.y() - s.centre.y()) <= s.mat_half;
  };
  // The ground is seen only from above and on a downward ray, which also keeps the division away
  // from zero.
  if (d.z() < 0 && o.z() > 0) {
    const double t = -o.z() / d.z();
    const bool on_mat = over_mat(o + t * d);
    take(t, Eigen::Vector3d(0, 0, 1), on_mat ? kMat : kFloor);
    // from above the mat to a point of it the ray stays over the mat, inside the blocks and
    // the backdrop
    if (on_mat && over_mat(o)) return true;
  }
  for (size_t k = 0; k < s.blocks.size(); ++k) {
    Span b;
    // A block containing the origin is skipped, since its entry lies behind the ray's start.
    if (box_span(s.blocks[k][0], s.blocks[k][1], o, d, b) && b.t0 > 0)
      take(b.t0, b.n0, kBlock + static_cast<int>(k));
  }
  Span w;
  // The cylinder is looked at from inside, so the hit is where the ray leaves it and the normal is
  // turned inwards.
  if (cylinder_span(2, s.centre.x(), s.centre.y(), s.back_r, o, d, w) && w.t1 > 0) {
    const double z = o.z() + w.t1 * d.z();
    // Above the wall's rim nothing is taken; if nothing else was hit either, the caller paints
    // sky.
    if (z >= 0 && z <= s.back_h) take(w.t1, -w.n1, kBackdrop);
  }
  return best < kInf;
}

std::array<double, 3> object_scene_colour(const ObjectScene& s, const Eigen::Vector3d& X,
                                          const SceneHit& h) {
  // Relies on the numbering: object parts come before kMat and the blocks start at kBlock. Mat and
  // floor skip the shading because an upward normal would give a factor of 1 anyway.
  if (h.part < kMat) return object_colour(s, X, h);
  if (h.part == kMat) return mat_colour(s, X.x() - s.centre.x(), X.y() - s.centre.y());
  if (h.part == kFloor) return floor_colour(s, X.x(), X.y());
  if (h.part == kBackdrop) return shaded(s, h.n, backdrop_colour(s, X));
  return shaded(s, h.n, block_colour(s, h.part - kBlock, X, h.n));
}

}  // namespace simflight

namespace simflight {
namespace {

json vec3(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

// Written row by row, so the JSON reads as the matrix is printed, whatever Eigen's storage order.
json mat3(const Eigen::Matrix3d& m) {
  json a = json::array();
  for (int r = 0; r < 3; ++r) a.push_back({m(r, 0), m(r, 1), m(r, 2)});
  return a;
}

// Three decimals over a fixed denominator: 5.5424 becomes 5542/1000. The value must not be
// negative, as the numerator is unsigned.
std::pair<uint32_t, uint32_t> rational(double v) {
  return {static_cast<uint32_t>(std::llround(v * 1000)), 1000};
}

// The denominator must not be zero; callers test it first, as zero means the field is absent.
double as_double(const std::pair<uint32_t, uint32_t>& r) {
  return static_cast<double>(r.first) / r.second;
}

// Formats without a case of their own, "jpg" among them, get the JPEG extension.
const char* extension(const std::string& format) {
  if (format == "png") return ".PNG";
  if (format == "tif") return ".TIF";
  if (format == "heic") return ".HEIC";
  return ".JPG";
}

// A photo with what only the object scene needs: its place in the rings, its file naming and the
// EXIF values, kept here so that the file and the truth record use the same numbers.
struct ObjectPhoto {
  Photo p;
  int ring = 0;
  double elevation = 0, azimuth = 0;
  std::string format, stem;
  ExifFields exif;
};

// A point of the true surface with its outward normal.
struct SurfacePoint {
  Eigen::Vector3d X, n;
};

// About `total` points spread evenly over the surface the object shows: every face but those
// it stands on, the part of the body's top under the handle's feet and the pocket's opening.
std::vector<SurfacePoint> sample_surface(const ObjectScene& s, int total, uint64_t seed) {
  Rng r(seed);
  struct Patch {
    double area;
    std::function<SurfacePoint()> draw;
  };
  std::vector<Patch> patches;
  const Eigen::Vector3d& bl = s.body_lo;
  const Eigen::Vector3d& bh = s.body_hi;
  const Eigen::Vector3d& pl = s.pocket_lo;
  const Eigen::Vector3d& ph = s.pocket_hi;
  // an axis-aligned rectangle: fixed coordinate k at value c, outward sign, the other two ranges
  auto rect = [&](int k, double c, double sign, double a0, double a1, double b0, double b1) {
    // The other two axes follow cyclically: k = 0 takes y then z, k = 1 takes z then x, k = 2
    // takes x then y. This is why the calls with k = 1 pass the z range first.
    const int i = (k + 1) % 3, j = (k + 2) % 3;
    // The generator is captured by reference because all patches draw from one stream, the ranges
    // by value because they end with the call.
    patches.push_back({(a1 - a0) * (b1 - b0), [=, &r] {
                         SurfacePoint q;
                         q.X[k] = c;
                         q.X[i] = r.uniform(a0, a1);
                         q.X[j] = r.uniform(b0, b1);
                         q.n = Eigen::Vector3d::Zero();
                         q.n[k] = sign;
                         return q;
                       }});
  };
  // the body's sides
  rect(0, bl.x(), -1, bl.y(), bh.y(), bl.z(), bh.z());
  rect(0, bh.x(), 1, bl.y(), bh.y(), bl.z(), bh.z());
  rect(1, bl.y(), -1, bl.z(), bh.z(), bl.x(), bh.x());
  rect(1, bh.y(), 1, bl.z(), bh.z(), bl.x(), bh.x());
  // its top without the pocket's opening and the handle's feet
  {
    const double fw = s.arch_rout - s.arch_rin, fd = s.arch_y1 - s.arch_y0;
    const double area =
        (bh.x() - bl.x()) * (bh.y() - bl.y()) - (ph.x() - pl.x()) * (ph.y() - pl.y()) - 2 * fw * fd;
    patches.push_back(
        {area, [&s, &r, bl, bh, pl, ph] {
           // Points in the opening or under a foot are drawn again, which keeps the remaining area
           // evenly covered.
           for (;;) {
             const double x = r.uniform(bl.x(), bh.x()), y = r.uniform(bl.y(), bh.y());
             if (x >= pl.x() && x <= ph.x() && y >= pl.y() && y <= ph.y()) continue;
             const double ax = std::abs(x - s.arch_x);
             if (ax >= s.arch_rin && ax <= s.arch_rout && y >= s.arch_y0 && y <= s.arch_y1)
               continue;
             return SurfacePoint{{x, y, bh.z()}, {0, 0, 1}};
           }
         }});
  }
  // the pocket's floor and walls, facing into it
  rect(2, pl.z(), 1, pl.x(), ph.x(), pl.y(), ph.y());
  rect(0, pl.x(), 1, pl.y(), ph.y(), pl.z(), ph.z());
  rect(0, ph.x(), -1, pl.y(), ph.y(), pl.z(), ph.z());
  rect(1, pl.y(), 1, pl.z(), ph.z(), pl.x(), ph.x());
  rect(1, ph.y(), -1, pl.z(), ph.z(), pl.x(), ph.x());
  // the cylinder's side and top
  patches.push_back({2 * M_PI * s.cyl_r * (s.cyl_z1 - s.cyl_z0), [&s, &r] {
                       const double a = r.uniform(0, 2 * M_PI);
                       Eigen::Vector3d n(std::cos(a), std::sin(a), 0);
                       return SurfacePoint{{s.cyl_x + s.cyl_r * n.x(), s.cyl_y + s.cyl_r * n.y(),
                                            r.uniform(s.cyl_z0, s.cyl_z1)},
                                           n};
                     }});
  patches.push_back(
      {M_PI * s.cyl_r * s.cyl_r, [&s, &r] {
         // The square root makes up for rings growing with the radius; a plain uniform radius
         // would crowd the centre.
         const double a = r.uniform(0, 2 * M_PI), q = s.cyl_r * std::sqrt(r.uniform());
         return SurfacePoint{{s.cyl_x + q * std::cos(a), s.cyl_y + q * std::sin(a), s.cyl_z1},
                             {0, 0, 1}};
       }});
  // the sphere
  patches.push_back({4 * M_PI * s.sph_r * s.sph_r, [&s, &r] {
                       // Equal steps in height cut equal areas from a sphere, so a uniform z gives
                       // an even spread without crowding at the poles.
                       const double z = r.uniform(-1, 1), a = r.uniform(0, 2 * M_PI);
                       const double q = std::sqrt(std::max(0.0, 1 - z * z));
                       Eigen::Vector3d n(q * std::cos(a), q * std::sin(a), z);
                       return SurfacePoint{s.sph_c + s.sph_r * n, n};
                     }});
  // the handle: outer and inner half-cylinders, the two half-ring faces
  for (int outer = 0; outer < 2; ++outer) {
    const double rad = outer ? s.arch_rout : s.arch_rin;
    patches.push_back(
        {M_PI * rad * (s.arch_y1 - s.arch_y0), [&s, &r, rad, outer] {
           const double a = r.uniform(0, M_PI);
           Eigen::Vector3d n(std::cos(a), 0, std::sin(a));
           return SurfacePoint{
               {s.arch_x + rad * n.x(), r.uniform(s.arch_y0, s.arch_y1), s.arch_z + rad * n.z()},
               outer ? n : Eigen::Vector3d(-n)};
         }});
  }
  for (int side = 0; side < 2; ++side) {
    const double ri = s.arch_rin, ro = s.arch_rout;
    patches.push_back({0.5 * M_PI * (ro * ro - ri * ri), [&s, &r, ri, ro, side] {
                         const double a = r.uniform(0, M_PI);
                         // Drawing the squared radius evenly between the two squares gives an even
                         // spread over the ring.
                         const double q = std::sqrt(r.uniform(ri * ri, ro * ro));
                         return SurfacePoint{
                             {s.arch_x + q * std::cos(a), side ? s.arch_y1 : s.arch_y0,
                              s.arch_z + q * std::sin(a)},
                             {0, side ? 1.0 : -1.0, 0}};
                       }});
  }
  double area = 0;
  for (const Patch& p : patches) area += p.area;
  std::vector<SurfacePoint> out;
  out.reserve(static_cast<size_t>(total) + patches.size());
  for (Patch& p : patches) {
    // Shares are rounded patch by patch, so the sum may differ from `total` by a few points.
    const int n = static_cast<int>(std::lround(total * p.area / area));
    for (int k = 0; k < n; ++k) out.push_back(p.draw());
  }
  return out;
}

// Photos that see X: in front, facing it, inside the frame and with nothing in between.
int views_of(const ObjectScene& s, const Camera& cam, bool folds,
             const std::vector<ObjectPhoto>& photos, const SurfacePoint& q) {
  int n = 0;
  for (const ObjectPhoto& op : photos) {
    const Photo& p = op.p;
    // The tests run from cheap to costly, so the scene is traced only for points that already pass
    // the others.
    const Eigen::Vector3d toward = p.C - q.X;
    if (toward.dot(q.n) <= 0) continue;
    // The transposed rotation brings the world offset into the camera's frame, where z is the
    // viewing axis.
    const Eigen::Vector3d c = p.R.transpose() * (q.X - p.C);
    if (c.z() <= 0) continue;
    const double xn = c.x() / c.z(), yn = c.y() / c.z();
    const Eigen::Vector2d uv = cam.distort(xn, yn);
    // Pixel centres are at whole numbers, so the frame runs from -0.5 to just under the width less
    // 0.5. The positive form of the test also rejects an undefined projection.
    if (!(uv.x() >= -0.5 && uv.x() < cam.w - 0.5 && uv.y() >= -0.5 && uv.y() < cam.h - 0.5))
      continue;
    // a lens that folds back shows there what another ray sees
    if (folds && (cam.undistort(uv.x(), uv.y()) - Eigen::Vector2d(xn, yn)).norm() > 1e-6) continue;
    SceneHit h;
    // The direction runs from the camera to the point, so the point itself is at t = 1. The small
    // margin keeps its own surface from hiding it.
    if (scene_hit(s, p.C, q.X - p.C, h) && h.t < 1 - 1e-7) continue;
    ++n;
  }
  return n;
}

std::string surface_ply(const std::vector<SurfacePoint>& pts, const std::vector<int>& views) {
  std::string head =
      "ply\nformat binary_little_endian 1.0\n"
      "comment simflight object surface: points on the true surface, outward normals, the number "
      "of photos that see each\n"
      "element vertex " +
      std::to_string(pts.size()) +
      "\nproperty double x\nproperty double y\nproperty double z\n"
      "property float nx\nproperty float ny\nproperty float nz\nproperty ushort views\n"
      "end_header\n";
  std::string b = head;
  // A record is 38 bytes: three doubles (24), three floats (12) and one 16-bit count (2).
  b.reserve(head.size() + pts.size() * 38);
  for (size_t k = 0; k < pts.size(); ++k) {
    char rec[38];
    // Copied in the host's byte order, so the header's little-endian statement presumes such a
    // host. Building the record byte by byte avoids the padding a struct could bring.
    for (int q = 0; q < 3; ++q) std::memcpy(rec + 8 * q, &pts[k].X[q], 8);
    for (int q = 0; q < 3; ++q) {
      const float f = static_cast<float>(pts[k].n[q]);
      std::memcpy(rec + 24 + 4 * q, &f, 4);
    }
    // Capped at the largest value the 16-bit field can hold instead of wrapping round.
    const uint16_t v = static_cast<uint16_t>(std::min(views[k], 65535));
    std::memcpy(rec + 36, &v, 2);
    b.append(rec, 38);
  }
  return b;
}

}  // namespace

// Runs the stages in order: camera, poses, folders, rendering, surface, truth. Every pose must
// exist before rendering starts, because the workers read the photo list without a lock and the
// view count needs all of it.
json run_object(const Options& o, int threads) {
  const auto t_start = std::chrono::steady_clock::now();
  const ObjectScene s = build_object_scene(o);
  const double radius = 0.5 * s.L;  // bounding radius

  // ---- the camera: its own lens, principal point at the image centre
  Camera cam;
  cam.w = o.width;
  cam.h = o.height;
  // Dividing by 360 rather than 180 gives half the angle: a width of 4000 and a 60 degree view
  // make 2000 / tan 30 = 3464 pixels.
  cam.fx = cam.fy = (o.width / 2.0) / std::tan(o.object_hfov * M_PI / 360.0);
  cam.cx = o.width / 2.0;
  cam.cy = o.height / 2.0;
  cam.dist = {o.object_lens[0], o.object_lens[1], 0.0, 0.0, 0.0};
  Eigen::Matrix3d K;
  K << cam.fx, 0, cam.cx, 0, cam.fy, cam.cy, 0, 0, 1;

  // ---- photos: rings of cameras aimed at the centre with a hand-held jitter
  std::vector<ObjectPhoto> photos;
  Rng rng(hash3(o.seed, 9600, 0));
  const double sensor_mm = 6.4;  // sensor width behind the EXIF focal lengths
  for (size_t ri = 0; ri < o.object_rings.size(); ++ri) {
    const auto [elev, count] = o.object_rings[ri];
    const bool full = o.object_arc >= 360.0;
    // A full circle divides by the count, as its end meets its start; an open arc divides by the
    // gaps between photos. An arc of 180 with 5 photos has steps of 45 from -90 to 90.
    const double step = full ? 360.0 / count : (count > 1 ? o.object_arc / (count - 1) : 0.0);
    // Every second ring is turned by half a step, so its cameras stand between those of equally
    // filled neighbours. The factor (count > 1) puts a lone photo at azimuth 0 instead of at the
    // arc's edge.
    const double start = full ? (ri % 2 ? 0.5 * step : 0.0) : -0.5 * o.object_arc * (count > 1);
    for (int k = 0; k < count; ++k) {
      ObjectPhoto op;
      Photo& p = op.p;
      p.index = static_cast<int>(photos.size());
      p.group = "object";
      p.gps = false;
      op.ring = static_cast<int>(ri) + 1;
      op.elevation = elev;
      op.azimuth = start + step * k;
      const double e = elev * M_PI / 180, a = op.azimuth * M_PI / 180;
      // Azimuth runs from north (y) towards east (x), so 0 stands north of the object and 90 east
      // of it. The distance is a multiple of the bounding radius.
      p.C = s.centre +
            o.object_distance * radius *
                Eigen::Vector3d(std::cos(e) * std::sin(a), std::cos(e) * std::cos(a), std::sin(e));
      const Eigen::Vector3d target =
          s.centre + 0.02 * radius * Eigen::Vector3d(rng.normal(), rng.normal(), rng.normal());
      const Eigen::Vector3d d = target - p.C;
      // The angles follow from the jittered aim, not from the nominal azimuth and elevation, which
      // are recorded unjittered in the truth.
      p.yaw = std::atan2(d.x(), d.y()) * 180 / M_PI;
      p.pitch = -std::atan2(-d.z(), std::hypot(d.x(), d.y())) * 180 / M_PI;
      p.roll = o.object_roll * rng.normal();
      p.R = rotation_from_angles(p.yaw, p.pitch, p.roll);
      if (o.object_rotate) {
        // held upright as a portrait: the sensor's rows run up the picture, displayed turned a
        // quarter clockwise (orientation 6)
        const Eigen::Matrix3d up = p.R;
        // The copy is needed because column 0 is overwritten before it is used. Old down becomes
        // the new right and old right, negated, the new down, which keeps the matrix a proper
        // rotation; the viewing axis is unchanged.
        p.R.col(0) = up.col(1);
        p.R.col(1) = -up.col(0);
        p.orientation = 6;
      }
      {
        // A stream of its own per photo, so changing the exposure settings leaves the poses alone.
        Rng crng(hash3(o.seed, 9602, p.index));
        p.gain = std::exp(o.exposure_sigma * crng.normal());
        // The exponential of a normal draw stays positive and is centred on a factor of 1; a sigma
        // of 0 gives exactly 1.
        for (double& c : p.wb) c = std::exp(o.wb_sigma * crng.normal());
        p.gamma = std::clamp(1.0 + o.gamma_sigma * crng.normal(), 0.5, 2.0);
        for (double& g : p.glare) g = crng.uniform(-o.glare, o.glare);
      }
      {
        // Photos are three seconds apart: index 25 is 75 seconds in, which gives 14:01:15.
        const int sec = 3 * p.index;
        char b[32];
        std::snprintf(b, sizeof b, "2024:03:19 %02d:%02d:%02d", 14 + sec / 3600, (sec / 60) % 60,
                      sec % 60);
        p.datetime = b;
      }
      const int number = p.index + 1;
      op.format = "jpg";
      if (!o.object_formats.empty() && number % o.object_format_every == 0)
        op.format =
            o.object_formats[(number / o.object_format_every - 1) % o.object_formats.size()];
      char stem[32];
      std::snprintf(stem, sizeof stem, "IMG_%04d", number);
      op.stem = stem;
      p.file = "object/images/" + op.stem + extension(op.format);
      ExifFields& ex = op.exif;
      ex.make = "simflight";
      ex.model = "object camera";
      ex.datetime = p.datetime;
      ex.orientation = p.orientation;
      ex.w = cam.w;
      ex.h = cam.h;
      // Any other setting leaves the focal fields unset, so exif_tiff omits them.
      if (o.object_exif == "35mm") {
        // whole millimetres, as cameras write it
        ex.focal_35mm = static_cast<int>(std::lround(cam.fx * 43.27 / std::hypot(cam.w, cam.h)));
        ex.focal_mm = rational(cam.fx * sensor_mm / cam.w);
      } else if (o.object_exif == "plane") {
        ex.focal_mm = rational(cam.fx * sensor_mm / cam.w);
        // Together with the focal length this gives fx back: with width 4000 and fx 3464, 5.542 mm
        // is 0.5542 cm, times 6250 pixels per cm is 3464 to within a pixel.
        ex.plane_xres = ex.plane_yres = rational(cam.w / (sensor_mm / 10.0));  // pixels per cm
        ex.plane_unit = 3;
      }
      photos.push_back(op);
    }
  }

  // ---- folders: what an earlier run left must not pass for part of this one
  const fs::path out(o.out), dir = out / "object";
  for (const char* sub : {"images", "masks", "depth"}) {
    fs::create_directories(dir / sub);
    for (const auto& e : fs::directory_iterator(dir / sub)) {
      const std::string n = e.path().filename().string();
      // Only regular files with this run's naming pattern are removed; other files in the folders
      // are left in place.
      if (n.rfind("IMG_", 0) == 0 && e.is_regular_file()) fs::remove(e.path());
    }
  }
  fs::remove(dir / "surface.ply");
  std::error_code ec;  // a depth folder holding files of someone else's stays
  // This removes an empty folder only, and the error code takes the failure that a folder with
  // contents causes.
  if (!o.object_depth) fs::remove(dir / "depth", ec);

  // ---- render: photos, true silhouettes and depth on the pinhole grid of the true K
  const RayTable rays = make_ray_table(cam, o.ss, threads);
  // Hands out photo numbers: each worker takes the next one, so a slow photo does not hold up the
  // others.
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr err;
  auto worker = [&] {
    std::vector<uint8_t> bgr;
    try {
      for (;;) {
        const size_t k = next.fetch_add(1);
        if (k >= photos.size()) break;
        {
          std::lock_guard<std::mutex> g(mu);
          // Once one worker has failed, the others finish their current photo and stop.
          if (err) break;
        }
        const ObjectPhoto& op = photos[k];
        const Photo& p = op.p;
        auto sample = [&](const Eigen::Vector2d& n) -> std::array<double, 3> {
          // The camera z of the direction is 1 and it is not normalised, which is harmless because
          // the intersections accept any length.
          const Eigen::Vector3d d = p.R * Eigen::Vector3d(n.x(), n.y(), 1.0);
          SceneHit h;
          if (scene_hit(s, p.C, d, h)) return object_scene_colour(s, p.C + h.t * d, h);
          // The sky fades from pale at the horizon to a deeper blue, reaching the end once the
          // upward component is one third.
          const double q = std::min(1.0, std::max(0.0, d.normalized().z()) * 3);
          return {200 - 60 * q, 215 - 35 * q, 230 - 5 * q};  // sky above the backdrop
        };
        // The seed comes from the photo's index, not from the worker, so it does not depend on
        // which thread takes the photo.
        expose_photo(cam, rays, p, o, hash3(o.seed, 9601, p.index), sample, bgr);
        write_file_atomic((out / p.file).string(), encode_photo(bgr, cam.w, cam.h, op.format,
                                                                o.quality, exif_tiff(op.exif)));
        std::vector<uint8_t> mask(static_cast<size_t>(cam.w) * cam.h, 0);
        // Pixels whose ray meets nothing keep depth 0, which therefore means no surface. Without
        // depth output the buffer stays empty.
        std::vector<float> depth(o.object_depth ? mask.size() : 0, 0.0f);
        for (int y = 0; y < cam.h; ++y)
          for (int x = 0; x < cam.w; ++x) {
            // camera z = 1 along this direction: the ray's t is the depth
            const Eigen::Vector3d d =
                p.R * Eigen::Vector3d((x - cam.cx) / cam.fx, (y - cam.cy) / cam.fy, 1.0);
            SceneHit h;
            // without depth only the object's pixels matter: a ray that misses it stays 0
            if (!o.object_depth && !object_hit(s, p.C, d, h)) continue;
            if (!scene_hit(s, p.C, d, h)) continue;
            const size_t i = static_cast<size_t>(y) * cam.w + x;
            // The full scene was traced just above, so a background block in front of the object
            // clears the mask there.
            if (h.part < kMat) mask[i] = 255;
            if (o.object_depth) depth[i] = static_cast<float>(h.t);
          }
        std::vector<uint8_t> png;
        if (!cv::imencode(".png", cv::Mat(cam.h, cam.w, CV_8UC1, mask.data()), png))
          throw std::runtime_error("PNG encoding failed");
        write_file_atomic((dir / "masks" / (op.stem + ".png")).string(),
                          std::string(png.begin(), png.end()));
        if (o.object_depth)
          write_file_atomic((dir / "depth" / (op.stem + ".npy")).string(),
                            npy_f32(cam.h, cam.w, depth));
      }
    } catch (...) {
      std::lock_guard<std::mutex> g(mu);
      // Only the first failure is kept. An exception must not leave a thread's function, as that
      // would end the program, so it is passed on after the join.
      if (!err) err = std::current_exception();
    }
  };
  {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
  }
  // All workers have been joined, so err can be read without the lock.
  if (err) std::rethrow_exception(err);
  const auto t_photos = std::chrono::steady_clock::now();

  // ---- the true surface with the photos that see each point
  const std::vector<SurfacePoint> pts = sample_surface(s, 200000, hash3(o.seed, 9604, 0));
  bool folds = false;  // whether the radial factor stops growing inside the frame
  {
    // The squared radius of the frame's corner in normalised coordinates, with half as much again
    // as margin, because barrel distortion pulls directions from beyond that radius into the
    // frame.
    const double r2max = 1.5 * (std::pow(cam.cx / cam.fx, 2) + std::pow(cam.cy / cam.fy, 2));
    for (int k = 0; k <= 100 && !folds; ++k) {
      const double r2 = r2max * k / 100;
      // The derivative of r (1 + k1 r^2 + k2 r^4); where it drops to zero, the image radius stops
      // growing. With k1 = -0.5 and k2 = 0 that happens at r^2 = 0.667.
      folds = 1 + 3 * cam.dist[0] * r2 + 5 * cam.dist[1] * r2 * r2 <= 0;
    }
  }
  std::vector<int> views(pts.size(), 0);
  parallel_rows(static_cast<int>(pts.size()), threads, [&](int a, int b) {
    // Each index is written by one range only, so the shared vector needs no lock.
    for (int k = a; k < b; ++k) views[k] = views_of(s, cam, folds, photos, pts[k]);
  });
  write_file_atomic((dir / "surface.ply").string(), surface_ply(pts, views));
  const auto t_end = std::chrono::steady_clock::now();
  auto sec = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::fprintf(stderr,
               "simflight: object scene: %zu photos of %dx%d, %zu surface points; photos %.1f s, "
               "surface %.1f s, total %.1f s\n",
               photos.size(), cam.w, cam.h, pts.size(), sec(t_start, t_photos),
               sec(t_photos, t_end), sec(t_start, t_end));

  // ---- truth
  json t;
  t["frame"] =
      "object scene, metres: x east, y north, z up; the mat and the floor are the plane z = 0, "
      "the object stands on it; no relation to the survey's frame";
  t["camera_convention"] =
      "R maps camera to world: its columns are the camera's right, down and viewing axes; camera "
      "coordinates are R^T (X - C); K, R, w and h are those of the pixels as stored (EXIF "
      "orientation not applied)";
  t["pixel_convention"] =
      "(0, 0) is the centre of the top-left pixel; photos follow K with dist (k1, k2, p1, p2, k3 "
      "on normalised coordinates); masks and depth follow K alone (the undistorted pinhole grid), "
      "pixel (x, y) looking along K^-1 (x, y, 1); an undistortion that reads K with pixel "
      "centres at (x + 0.5, y + 0.5) on both sides lands within about 0.1 px of this grid";
  json prims = json::array();
  prims.push_back(
      {{"name", "body"}, {"kind", "box"}, {"min", vec3(s.body_lo)}, {"max", vec3(s.body_hi)}});
  prims.push_back({{"name", "pocket"},
                   {"kind", "box cut"},
                   {"min", vec3(s.pocket_lo)},
                   {"max", vec3(s.pocket_hi)},
                   {"meaning", "removed from the body, open at the body's top"}});
  prims.push_back({{"name", "cylinder"},
                   {"kind", "cylinder"},
                   {"axis", "z"},
                   {"centre", {s.cyl_x, s.cyl_y}},
                   {"radius", s.cyl_r},
                   {"z", {s.cyl_z0, s.cyl_z1}}});
  prims.push_back(
      {{"name", "sphere"}, {"kind", "sphere"}, {"centre", vec3(s.sph_c)}, {"radius", s.sph_r}});
  prims.push_back({{"name", "handle"},
                   {"kind", "arch"},
                   {"axis", "y"},
                   {"centre", {s.arch_x, s.arch_z}},
                   {"r_in", s.arch_rin},
                   {"r_out", s.arch_rout},
                   {"y", {s.arch_y0, s.arch_y1}},
                   {"meaning",
                    "points with y in the range, z >= centre z and r_in <= distance from the axis "
                    "(x, z) = centre <= r_out: half a thick ring standing on the body's top"}});
  t["primitives"] = prims;
  t["centre"] = vec3(s.centre);
  t["bbox"] = {{"min", vec3(s.lo)}, {"max", vec3(s.hi)}};
  t["L"] = s.L;
  t["bounding_radius"] = radius;
  t["volume"] = s.volume;
  // The four numbers are the normal and then d, so this is the plane z = 0.
  t["mat"] = {{"plane", {0.0, 0.0, 1.0, 0.0}},
              {"centre", {s.centre.x(), s.centre.y()}},
              {"half_size", s.mat_half},
              {"meaning", "the square |x - cx|, |y - cy| <= half_size of the plane n . X = d"}};
  json blocks = json::array();
  for (const auto& b : s.blocks) blocks.push_back({{"min", vec3(b[0])}, {"max", vec3(b[1])}});
  t["background"] = {
      {"blocks", blocks},
      {"backdrop",
       {{"centre", {s.centre.x(), s.centre.y()}}, {"radius", s.back_r}, {"height", s.back_h}}}};
  t["sun"] = vec3(s.sun);
  t["texture"] = o.object_texture;
  json rings = json::array();
  for (const auto& [e, n] : o.object_rings) rings.push_back({e, n});
  t["rings"] = rings;
  t["arc"] = o.object_arc;
  t["distance"] = o.object_distance;
  t["camera"] = {{"w", cam.w},
                 {"h", cam.h},
                 {"K", mat3(K)},
                 {"dist", cam.dist},
                 {"hfov", o.object_hfov},
                 {"sensor_width_mm", sensor_mm}};
  t["exif"] = o.object_exif;
  json pj = json::array();
  for (const ObjectPhoto& op : photos) {
    const Photo& p = op.p;
    json e;
    e["file"] = p.file;
    e["format"] = op.format;
    e["ring"] = op.ring;
    e["elevation"] = op.elevation;
    e["azimuth"] = op.azimuth;
    e["w"] = cam.w;
    e["h"] = cam.h;
    // Camera matrix and size are repeated for each photo, so an entry can be read without the
    // shared camera block.
    e["K"] = mat3(K);
    e["dist"] = cam.dist;
    e["R"] = mat3(p.R);
    e["C"] = vec3(p.C);
    e["orientation"] = p.orientation;
    e["mask"] = "object/masks/" + op.stem + ".png";
    if (o.object_depth) e["depth"] = "object/depth/" + op.stem + ".npy";
    json x = json::object();
    // Converted back from the stored fraction, so the truth shows the value as rounded in the
    // file, not the exact one.
    if (op.exif.focal_mm.second) x["FocalLength"] = as_double(op.exif.focal_mm);
    if (op.exif.plane_xres.second) {
      x["FocalPlaneXResolution"] = as_double(op.exif.plane_xres);
      x["FocalPlaneYResolution"] = as_double(op.exif.plane_yres);
      x["FocalPlaneResolutionUnit"] = op.exif.plane_unit;
    }
    if (op.exif.focal_35mm) x["FocalLengthIn35mmFilm"] = op.exif.focal_35mm;
    x["Orientation"] = p.orientation;
    e["exif"] = x;
    e["gain"] = p.gain;
    e["wb"] = {p.wb[0], p.wb[1], p.wb[2]};
    e["gamma"] = p.gamma;
    e["glare"] = {p.glare[0], p.glare[1]};
    pj.push_back(e);
  }
  t["photos"] = pj;
  t["surface"] = {{"file", "object/surface.ply"},
                  {"points", pts.size()},
                  {"meaning",
                   "points spread evenly over the surface the object shows (not the faces it "
                   "stands on), outward normals, views: photos that see the point (in front, "
                   "facing it, inside the frame, nothing in between)"}};
  return t;
}

}  // namespace simflight
