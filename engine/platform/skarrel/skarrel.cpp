/*
 * Turns a LiDAR cloud into a height grid around the cameras and brings it into the photo depth
 * maps. read_surface keeps the highest point of each cell, closes small gaps and shifts the
 * heights to the record's level. render draws that grid as triangles into a view's depth and
 * normal planes; fill calls it for its views, while depth_span and merge_init work on LiDAR planes
 * handed to them. In the grid NaN marks an empty cell, while in the depth planes zero means no
 * surface, and the tests throughout rely on this.
 */
#include "platform/skarrel/skarrel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "base/errors.hpp"
#include "geodata/lidar/crs.hpp"
#include "geodata/lidar/header.hpp"
#include "geodata/lidar/points.hpp"

namespace velmora::skarrel {

namespace {

// Takes a copy because nth_element reorders it. After that call everything before m is no larger
// than v[m], so for an even count the lower middle value is the maximum of that part: 4, 1, 3, 2
// gives hi 3, lo 2 and the median 2.5. Empty input gives NaN.
double median_of(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  const size_t m = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + (long)m, v.end());
  if (v.size() % 2) return v[m];
  const double hi = v[m];
  const double lo = *std::max_element(v.begin(), v.begin() + (long)m);
  return (lo + hi) / 2.0;
}

// The factor 1.4826 makes the median absolute deviation comparable to a standard deviation for
// normally distributed values. Outliers hardly move it: 1, 2, 3, 4, 100 around the median 3
// deviate by 2, 1, 0, 1, 97, whose median is 1, so the result is 1.4826.
double nmad_of(const std::vector<double>& v, double med) {
  std::vector<double> a;
  a.reserve(v.size());
  for (double x : v) a.push_back(std::abs(x - med));
  return 1.4826 * median_of(std::move(a));
}

// Interpolates between the two nearest ranks without a full sort: for 10, 20, 30, 40 and q 0.5 the
// position is 1.5, so a is 20, b is 30 and the result 25. The next rank is the minimum of what
// nth_element left after k. q has to lie within 0 to 1.
double quantile(std::vector<float> v, double q) {
  if (v.empty()) return std::nan("");
  const double pos = q * (double)(v.size() - 1);
  const size_t k = (size_t)std::floor(pos);
  std::nth_element(v.begin(), v.begin() + (long)k, v.end());
  const double a = v[k];
  if (k + 1 >= v.size()) return a;
  const double b = *std::min_element(v.begin() + (long)k + 1, v.end());
  return a + (b - a) * (pos - (double)k);
}

}  // namespace

// Cameras, sparse points and the grid share a frame whose x and y have origin subtracted. (x0, y1)
// is the grid's top left corner, so rows run towards smaller y. Heights are not shifted by origin;
// the offset found at the end takes care of them.
Surface read_surface(const std::string& path, const std::optional<std::string>& crs, long long epsg,
                     const std::array<double, 2>& origin, const std::vector<double>& cams,
                     const std::vector<double>& sparse, std::optional<double> cell,
                     std::optional<double> dz, const Settings& s, const LazBlocks& laz) {
  const double cs = cell ? *cell : s.CELL;
  // Written as a negation so that NaN is refused as well.
  if (!(cs > 0) || !std::isfinite(cs)) throw ValueError("cell must be a positive number");
  double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  for (size_t i = 0; i + 2 < cams.size(); i += 3)
    for (int c = 0; c < 2; ++c)
      if (std::isfinite(cams[i + (size_t)c]))
        lo[c] = std::min(lo[c], cams[i + (size_t)c]), hi[c] = std::max(hi[c], cams[i + (size_t)c]);
  // Without a finite coordinate on an axis, lo stays at plus and hi at minus infinity, and the
  // comparison fails.
  if (!(lo[0] <= hi[0] && lo[1] <= hi[1])) throw ValueError("the record has no camera centres");
  for (int c = 0; c < 2; ++c) lo[c] -= s.MARGIN, hi[c] += s.MARGIN;
  Surface g;
  g.cell = cs;
  // Snaps the corner outwards to a multiple of the cell: with 0.5 m cells a lower bound of 10.3
  // gives 10.0.
  g.x0 = std::floor(lo[0] / cs) * cs;
  g.y1 = std::ceil(hi[1] / cs) * cs;
  // Kept as doubles until the size has been checked, so neither the product nor the casts to int
  // can overflow. The limit of 4e8 cells amounts to 1.6 GB of floats.
  const double w = std::ceil((hi[0] - g.x0) / cs), h = std::ceil((g.y1 - lo[1]) / cs);
  if (w * h > 4e8) throw MemoryError("LiDAR grid of " + std::to_string((long long)w) + "x" + std::to_string((long long)h) + " cells");
  g.W = (int)w;
  g.H = (int)h;
  g.z.assign((size_t)g.W * (size_t)g.H, std::numeric_limits<float>::quiet_NaN());

  lidar::Header hd = lidar::read_header(path);
  if (hd.compressed && !laz) throw ValueError("skarrel: compressed LAZ clouds need the LAZ back end");
  std::optional<lidar::Crs> own;
  std::optional<double> zunit;
  // A coordinate system given by the caller replaces the one in the file's records, and then no
  // height unit is taken from them either.
  if (crs) {
    own = lidar::Crs::from_text(*crs);
  } else {
    lidar::CrsChoice ch = lidar::crs_from_vlrs(hd.vlrs);
    own = std::move(ch.crs);
    zunit = ch.zunit;
  }
  lidar::ToEpsg tf(own ? &*own : nullptr, zunit, lidar::file_name(path), epsg);
  lidar::Layout lay{};
  lay.fmt = hd.fmt;
  lay.rec = hd.rec;
  for (int c = 0; c < 3; ++c) lay.scale[c] = hd.scale[c], lay.off[c] = hd.off_xyz[c];
  lidar::BlockSource blocks;
  std::unique_ptr<lidar::PointReader> reader;
  lidar::MappedBlock blk;
  // Both kinds of file end up behind the same block source, so the loop below does not know which
  // it reads.
  if (hd.compressed) {
    blocks = laz(path, (uint64_t)s.BLOCK, hd.rec);
  } else {
    reader = std::make_unique<lidar::PointReader>(path, hd.offset, hd.n, hd.rec);
    blocks = [&](lidar::RawRows& out) {
      // out.rows points into the mapping that blk holds, and the next call resets blk. A block
      // must therefore be decoded before the next is asked for, and reader and blk must outlive
      // the loop, as the lambda holds them by reference.
      blk = {};
      if (!reader->next((uint64_t)s.BLOCK, blk)) return false;
      out.rows = blk.map->data(), out.m = blk.rows;
      return true;
    };
  }
  long long kept = 0;
  lidar::RawRows raw;
  while (blocks(raw)) {
    lidar::Chunk ch = lidar::decode(raw.rows, (size_t)raw.m, hd.rec, lay, false);
    lidar::drop_withheld(ch);
    tf.apply(ch.xyz.data(), ch.m);
    for (size_t i = 0; i < ch.m; ++i) {
      const double x = ch.xyz[3 * i] - origin[0], y = ch.xyz[3 * i + 1] - origin[1], z = ch.xyz[3 * i + 2];
      if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z))) continue;
      // floor rather than a cast, since truncation would move -0.2 into column 0. The range is
      // tested on the doubles, before the conversion to an index, so far-off points cannot wrap
      // around.
      const double cx = std::floor((x - g.x0) / cs), cy = std::floor((g.y1 - y) / cs);
      if (cx < 0 || cy < 0 || cx >= g.W || cy >= g.H) continue;
      float& cz = g.z[(size_t)cy * (size_t)g.W + (size_t)cx];
      // The highest point wins, so the grid follows roofs and treetops rather than the ground
      // beneath.
      if (std::isnan(cz) || z > cz) cz = (float)z;
      ++kept;
    }
  }
  // Cells between the cloud's points (a spacing near the cell) take the mean of their
  // neighbours when at least three of the eight hold a height, once.
  {
    // Reads from g.z and writes to the copy, so a cell filled in this pass does not help fill its
    // neighbours and the result does not depend on the scan order.
    std::vector<float> z2 = g.z;
    for (int i = 0; i < g.H; ++i)
      for (int j = 0; j < g.W; ++j) {
        if (!std::isnan(g.z[(size_t)i * (size_t)g.W + (size_t)j])) continue;
        double sum = 0;
        int cnt = 0;
        for (int a = -1; a <= 1; ++a)
          for (int b = -1; b <= 1; ++b) {
            const int y = i + a, x = j + b;
            if ((a || b) && y >= 0 && x >= 0 && y < g.H && x < g.W) {
              const float v = g.z[(size_t)y * (size_t)g.W + (size_t)x];
              if (!std::isnan(v)) sum += v, ++cnt;
            }
          }
        if (cnt >= 3) z2[(size_t)i * (size_t)g.W + (size_t)j] = (float)(sum / cnt);
      }
    g.z = std::move(z2);
  }
  // The offset from the cloud's absolute heights to the record's.
  std::vector<double> diff;
  // Each sparse point that falls on a cell with a height gives one difference, cloud minus record;
  // hence the offset is subtracted from the grid later.
  for (size_t i = 0; i + 2 < sparse.size(); i += 3) {
    const double cx = std::floor((sparse[i] - g.x0) / cs), cy = std::floor((g.y1 - sparse[i + 1]) / cs);
    if (!(cx >= 0 && cy >= 0 && cx < g.W && cy < g.H) || !std::isfinite(sparse[i + 2])) continue;
    const float cz = g.z[(size_t)cy * (size_t)g.W + (size_t)cx];
    if (!std::isnan(cz)) diff.push_back((double)cz - sparse[i + 2]);
  }
  double off = 0.0, nm = std::nan("");
  // A given dz wins over the measured median and leaves the spread as NaN, although the
  // differences are still counted in dz_count. With neither, the heights stay as they are.
  if (dz) {
    off = *dz;
  } else if (!diff.empty()) {
    off = median_of(diff);
    nm = nmad_of(diff, off);
  }
  long long cells = 0;
  for (float& v : g.z)
    if (!std::isnan(v)) {
      v = (float)((double)v - off);
      ++cells;
    }
  g.info["points"] = kept;
  g.info["cells"] = cells;
  g.info["cell"] = cs;
  g.info["dz"] = off;
  g.info["dz_given"] = (bool)dz;
  // A spread that was not measured is stored as an explicit null.
  if (std::isnan(nm))
    g.info["dz_nmad"] = nullptr;
  else
    g.info["dz_nmad"] = nm;
  g.info["dz_count"] = (long long)diff.size();
  return g;
}

std::pair<cv::Mat, cv::Mat> render(const Surface& g, const sorvil::View& v) {
  cv::Mat depth = cv::Mat::zeros(v.h, v.w, CV_32F);
  cv::Mat normal(v.h, v.w, CV_32FC3, cv::Scalar(0, 0, 0));
  const Eigen::Matrix3d& R = v.Rcw();
  const Eigen::Vector3d& C = v.C();
  const double fx = v.fx(), fy = v.fy(), cx = v.cx(), cy = v.cy();
  // Takes the centre of a cell into the camera's frame. It answers false for an empty cell,
  // leaving p untouched, and for a point no more than 0.1 in front of the camera, which keeps the
  // divisions by z away from zero. Only corners that answered true may be drawn.
  auto cam = [&](int i, int j, Eigen::Vector3d& p) {
    const float z = g.z[(size_t)i * (size_t)g.W + (size_t)j];
    if (std::isnan(z)) return false;
    const Eigen::Vector3d X(g.x0 + (j + 0.5) * g.cell, g.y1 - (i + 0.5) * g.cell, (double)z);
    p = R.transpose() * (X - C);
    return p.z() > 0.1;
  };
  auto raster = [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    const double ua = fx * a.x() / a.z() + cx, va = fy * a.y() / a.z() + cy;
    const double ub = fx * b.x() / b.z() + cx, vb = fy * b.y() / b.z() + cy;
    const double uc = fx * c.x() / c.z() + cx, vc = fy * c.y() / c.z() + cy;
    // ceil and floor leave just the whole pixel positions inside the triangle's box, clipped to
    // the image; a triangle that falls between them ends at the test below.
    const int u0 = std::max(0, (int)std::ceil(std::min({ua, ub, uc})));
    const int u1 = std::min(v.w - 1, (int)std::floor(std::max({ua, ub, uc})));
    const int v0 = std::max(0, (int)std::ceil(std::min({va, vb, vc})));
    const int v1 = std::min(v.h - 1, (int)std::floor(std::max({va, vb, vc})));
    if (u0 > u1 || v0 > v1) return;
    // Twice the triangle's signed area on the image. Near zero it is seen edge-on and the weights
    // would blow up. Its sign cancels in l1 and l2, so either winding order works.
    const double den = (vb - vc) * (ua - uc) + (uc - ub) * (va - vc);
    if (std::abs(den) < 1e-12) return;
    Eigen::Vector3d n = (b - a).cross(c - a);
    const double nn = n.norm();
    if (!(nn > 0)) return;
    n /= nn;
    // The camera is the origin of this frame and a + b + c points towards the triangle's centroid,
    // so a positive product means that the normal points away.
    if (n.dot(a + b + c) > 0) n = -n;  // facing the camera
    for (int y = v0; y <= v1; ++y) {
      float* dr = depth.ptr<float>(y);
      cv::Vec3f* nr = normal.ptr<cv::Vec3f>(y);
      for (int x = u0; x <= u1; ++x) {
        const double l1 = ((vb - vc) * (x - uc) + (uc - ub) * (y - vc)) / den;
        const double l2 = ((vc - va) * (x - uc) + (ua - uc) * (y - vc)) / den;
        const double l3 = 1.0 - l1 - l2;
        // The small slack keeps rounding from dropping pixels on an edge shared by two triangles,
        // which would leave pinholes.
        if (l1 < -1e-9 || l2 < -1e-9 || l3 < -1e-9) continue;
        // Perspective-correct depth: 1/z is linear on the image.
        const double iz = l1 / a.z() + l2 / b.z() + l3 / c.z();
        const float z = (float)(1.0 / iz);
        // A depth buffer: zero means not drawn yet, otherwise the nearer surface replaces both the
        // depth and its normal.
        if (dr[x] == 0.0f || z < dr[x]) {
          dr[x] = z;
          nr[x] = cv::Vec3f((float)n.x(), (float)n.y(), (float)n.z());
        }
      }
    }
  };
  Eigen::Vector3d p00, p01, p10, p11;
  for (int i = 0; i + 1 < g.H; ++i)
    for (int j = 0; j + 1 < g.W; ++j) {
      // Four neighbouring cell centres form a square, cut along the diagonal from p00 to p11 when
      // all are usable. With three, only their own triangle is drawn, and with fewer nothing, so
      // gaps in the cloud stay open.
      const bool a = cam(i, j, p00), b = cam(i, j + 1, p01), c = cam(i + 1, j, p10), d = cam(i + 1, j + 1, p11);
      const int n = a + b + c + d;
      if (n == 4) {
        raster(p00, p01, p11);
        raster(p00, p11, p10);
      } else if (n == 3) {  // the one triangle the three corners make
        if (!a) raster(p01, p11, p10);
        else if (!b) raster(p00, p11, p10);
        else if (!c) raster(p00, p01, p11);
        else raster(p00, p01, p10);
      }
    }
  return {depth, normal};
}

std::pair<double, double> depth_span(const cv::Mat& ld, double lo, double hi) {
  std::vector<float> d;
  for (int y = 0; y < ld.rows; ++y) {
    const float* p = ld.ptr<float>(y);
    for (int x = 0; x < ld.cols; ++x)
      if (p[x] > 0 && std::isfinite(p[x])) d.push_back(p[x]);
  }
  // Too few LiDAR pixels to trust their percentiles, so the given range is returned as it came.
  if (d.size() < 100) return {lo, hi};
  const double p1 = quantile(d, 0.01), p99 = quantile(d, 0.99);
  // The range can only widen: with lo 20 and a first percentile of 10 the new lower end is 9.5,
  // while a percentile of 30 leaves 20. Using percentiles keeps single stray depths from
  // stretching it.
  return {std::min(lo, p1 * 0.95), std::max(hi, p99 * 1.05)};
}

Merge merge_init(const cv::Mat& d, const cv::Mat& n, const cv::Mat& c, const cv::Mat& ld,
                 const cv::Mat& ln, const Settings& s) {
  if (d.size() != ld.size() || n.size() != ld.size() || ln.size() != ld.size())
    throw ValueError("the start planes and the LiDAR planes differ in size");
  Merge m;
  m.depth = d.clone();
  m.normal = n.clone();
  for (int y = 0; y < d.rows; ++y) {
    float* dm = m.depth.ptr<float>(y);
    cv::Vec3f* nm = m.normal.ptr<cv::Vec3f>(y);
    const float* cp = c.empty() ? nullptr : c.ptr<float>(y);
    const float* lp = ld.ptr<float>(y);
    const cv::Vec3f* lnp = ln.ptr<cv::Vec3f>(y);
    for (int x = 0; x < d.cols; ++x) {
      const float l = lp[x];
      if (!(l > 0)) continue;
      const float b = dm[x];
      const bool empty = !(b > 0) || !std::isfinite(b);
      // The negation makes a NaN cost count as costly. With an empty cost plane this test is off.
      const bool costly = cp && !(cp[x] <= s.MERGE_COST);
      // The tolerance grows with distance: at a MERGE_REL of 0.05 a LiDAR depth of 40 allows a
      // difference of 2. A NaN start depth compares false here but is already caught as empty.
      const bool off = std::abs(b - l) > s.MERGE_REL * l;
      if (empty || costly || off) {
        dm[x] = l;
        nm[x] = lnp[x];
        ++m.used;
      }
    }
  }
  return m;
}

FillOutput fill(const std::vector<FillInput>& maps, const Surface& g, const Settings& s) {
  FillOutput out;
  std::vector<cv::Mat> lids;
  std::vector<double> diff, dep;
  for (const FillInput& f : maps) {
    cv::Mat ld = render(g, *f.view).first;
    // A view whose rendered size differs from its depth map gets an all-zero plane, so it adds no
    // common pixels and is not filled, yet lids keeps one entry per map.
    if (ld.size() != f.depth.size()) ld = cv::Mat::zeros(f.depth.size(), CV_32F);
    for (int y = 0; y < ld.rows; ++y) {
      const float* lp = ld.ptr<float>(y);
      const float* dp = f.depth.ptr<float>(y);
      const std::uint8_t* mp = f.mask.ptr<std::uint8_t>(y);
      for (int x = 0; x < ld.cols; ++x)
        if (mp[x] && lp[x] > 0 && dp[x] > 0) {
          diff.push_back((double)lp[x] - (double)dp[x]);
          dep.push_back(dp[x]);
        }
    }
    lids.push_back(ld);
  }
  Fact& st = out.stats;
  const double med = median_of(diff);
  const double nm = diff.empty() ? std::nan("") : nmad_of(diff, med);
  const double md = median_of(dep);
  // The spread relative to the typical depth. It is NaN when there is no common pixel, and the
  // negated test against FILL_REL below then refuses to fill.
  const double rel = md > 0 ? nm / md : std::nan("");
  st["applied"] = false;
  st["why"] = "";
  st["median"] = med;
  st["nmad"] = nm;
  st["rel"] = rel;
  st["filled"] = 0;
  st["common"] = (long long)diff.size();
  // Hands the input maps on unchanged; cv::Mat copies share their pixels, so the output refers to
  // the caller's data here, unlike the clones made when filling.
  auto same = [&]() {
    for (const FillInput& f : maps) {
      out.depth.emplace_back(f.r, f.depth);
      out.mask.emplace_back(f.r, f.mask);
    }
  };
  if ((long long)diff.size() < s.MIN_COMMON) {
    st["why"] = "chi " + std::to_string(diff.size()) + " diem anh co ca LiDAR va anh";
    same();
    return out;
  }
  if (!(rel <= s.FILL_REL)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "NMAD %.2f m = %.1f%% do sau, qua %.0f%%", nm, rel * 100, s.FILL_REL * 100);
    st["why"] = buf;
    same();
    return out;
  }
  long long filled = 0;
  for (size_t k = 0; k < maps.size(); ++k) {
    const FillInput& f = maps[k];
    cv::Mat d = f.depth.clone(), m = f.mask.clone(), nf = cv::Mat::zeros(f.depth.size(), CV_8U);
    for (int y = 0; y < d.rows; ++y) {
      const float* lp = lids[k].ptr<float>(y);
      float* dp = d.ptr<float>(y);
      std::uint8_t* mp = m.ptr<std::uint8_t>(y);
      std::uint8_t* fp = nf.ptr<std::uint8_t>(y);
      for (int x = 0; x < d.cols; ++x)
        if (!mp[x] && lp[x] > 0) {
          // med is LiDAR minus photo depth, so subtracting it puts the filled pixel on the photo's
          // level: with med 0.4 a LiDAR depth of 30.4 is stored as 30.0. Pixels already in the
          // mask are left alone.
          dp[x] = (float)(lp[x] - med);
          mp[x] = 1;
          fp[x] = 1;
          ++filled;
        }
    }
    out.depth.emplace_back(f.r, d);
    out.mask.emplace_back(f.r, m);
    // Only maps that gained pixels are listed, so filled can be shorter than depth and mask and
    // has to be matched by r, not by position.
    if (cv::countNonZero(nf)) out.filled.emplace_back(f.r, nf);
  }
  st["applied"] = true;
  st["filled"] = filled;
  return out;
}

}  // namespace velmora::skarrel
