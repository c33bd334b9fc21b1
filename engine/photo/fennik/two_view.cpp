/*
 * Measures how well viewing rays fix a point and uses this to accept or reject points seen by two
 * images. One helper turns a track into camera distances and the cosine of its widest ray angle;
 * the angle and uncertainty functions both build on it. The acceptance test takes its limit from
 * the uncertainties of sampled adjusted tracks, then compares a candidate's height with adjusted
 * points nearby. Means and percentiles follow numpy's order of operations, as another order could
 * round differently.
 */
#include "photo/fennik/two_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/errors.hpp"
#include "base/kdtree.hpp"

namespace velmora::fennik {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// numpy's pairwise summation (as add.reduce over a contiguous array does it), so means
// agree with numpy's to the last bit.
double pairwise(const double* a, size_t n) {
  if (n < 8) {
    double r = 0.0;
    for (size_t i = 0; i < n; ++i) r += a[i];
    return r;
  }
  // Eight running sums, then the remainder one by one: for n = 20 the lanes take values 0 to 15
  // and the last loop 16 to 19. The grouping fixes the rounding, so it must not be rearranged.
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    size_t i = 8;
    for (; i < n - n % 8; i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  size_t n2 = n / 2;
  // Rounding down to a multiple of eight keeps the left part free of a remainder: n = 200 splits
  // into 96 and 104.
  n2 -= n2 % 8;
  return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

double np_mean(const std::vector<double>& v) {
  if (v.empty()) return kNaN;
  return (v[0] + pairwise(v.data() + 1, v.size() - 1)) / (double)v.size();
}

struct Rays {
  std::vector<double> dist;
  double cosine = 1.0;  // of the largest angle; NaN when a coordinate is not finite
};

Rays track_rays(const Track& tr, const Eigen::Ref<const Points3>& X, size_t t,
                const Eigen::Ref<const Points3>& C) {
  Rays r;
  const size_t n = tr.size();
  std::vector<Eigen::Vector3d> u(n);
  r.dist.resize(n);
  if ((Eigen::Index)t >= X.rows())
    throw IndexError("track index " + std::to_string(t) + " has no point");
  const Eigen::Vector3d x = X.row((Eigen::Index)t).transpose();
  for (size_t o = 0; o < n; ++o) {
    const int i = tr[o].first;
    if (i < 0 || (Eigen::Index)i >= C.rows())
      throw IndexError("image index " + std::to_string(i) + " is out of range for " +
                       std::to_string(C.rows()) + " cameras");
    const Eigen::Vector3d d = C.row(i).transpose() - x;
    const double len = std::sqrt((d(0) * d(0) + d(1) * d(1)) + d(2) * d(2));
    r.dist[o] = len;
    // The floor on the length gives a zero ray instead of NaN when the point lies on a camera
    // centre.
    u[o] = d / std::max(len, 1e-9);
  }
  if (n == 0) return r;
  double c = kInf;
  bool nan = false;
  // Pairing a ray with itself gives about 1, so a single observation ends with an angle of about
  // 0.
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b < n; ++b) {
      const double dot = u[a].dot(u[b]);
      // std::min keeps c when dot is NaN, so the NaN has to be remembered separately.
      if (std::isnan(dot)) nan = true;
      c = std::min(c, dot);
    }
  // Rounding can push a dot product just past 1, where acos would return NaN.
  r.cosine = nan ? kNaN : std::clamp(c, -1.0, 1.0);
  return r;
}

}  // namespace

double np_percentile(std::vector<double>& v, double q) {
  const size_t n = v.size();
  if (n == 0) return kNaN;
  std::sort(v.begin(), v.end());
  const double vi = (double)(n - 1) * (q / 100.0);
  // Covers q = 100 and a single value, where the read of prev + 1 below would run past the end.
  if (vi >= (double)(n - 1)) return v[n - 1];
  const double prev = std::floor(vi);
  const double g = vi - prev;
  const double a = v[(size_t)prev], b = v[(size_t)prev + 1];
  const double diff = b - a;
  // Interpolates from the nearer neighbour. For {10, 20, 30, 40, 50} and q = 90, vi = 3.6 lies
  // between 40 and 50 and gives 50 - 10 * 0.4 = 46.
  return g >= 0.5 ? b - diff * (1.0 - g) : a + diff * g;
}

std::vector<double> ray_angles(const std::vector<Track>& tracks, const Eigen::Ref<const Points3>& X,
                               const Eigen::Ref<const Points3>& C) {
  std::vector<double> out(tracks.size(), 0.0);
  for (size_t t = 0; t < tracks.size(); ++t) {
    const Rays r = track_rays(tracks[t], X, t, C);
    out[t] = std::acos(r.cosine) * (180.0 / M_PI);
  }
  return out;
}

std::vector<double> depth_uncert(const std::vector<Track>& tracks,
                                 const Eigen::Ref<const Points3>& X,
                                 const Eigen::Ref<const Points3>& C, const std::vector<double>& f) {
  std::vector<double> out(tracks.size(), kInf);
  std::vector<double> fs;
  for (size_t t = 0; t < tracks.size(); ++t) {
    const Rays r = track_rays(tracks[t], X, t, C);
    const double s = std::sin(std::acos(r.cosine));
    // Written as a negation so a NaN sine also leaves +inf; nearly parallel and nearly opposite
    // rays end here too.
    if (!(s > 1e-6)) continue;
    fs.clear();
    for (const Obs& o : tracks[t]) {
      if (o.first < 0 || (size_t)o.first >= f.size())
        throw IndexError("image index " + std::to_string(o.first) + " has no focal length");
      fs.push_back(f[(size_t)o.first]);
    }
    // Distances of 100 m, focal lengths of 3000 px and an angle of 30 degrees give 100 / (3000 *
    // 0.5) = 0.067 m per pixel.
    out[t] = np_mean(r.dist) / (np_mean(fs) * s);
  }
  return out;
}

Mask two_view_keep(const std::vector<Track>& tr2, const Eigen::Ref<const Points3>& X2,
                   const std::vector<Track>& tracks_ba, const Eigen::Ref<const Points3>& pts_ba,
                   const Eigen::Ref<const Points3>& C, const std::vector<double>& f,
                   const std::vector<std::int64_t>& samp) {
  Mask keep(tr2.size(), 0);
  if (tr2.empty() || pts_ba.rows() < 50) return keep;
  std::vector<Track> st;
  Points3 sx((Eigen::Index)samp.size(), 3);
  st.reserve(samp.size());
  for (size_t i = 0; i < samp.size(); ++i) {
    const std::int64_t s = samp[i];
    if (s < 0 || (size_t)s >= tracks_ba.size() || s >= pts_ba.rows())
      throw IndexError("sample index " + std::to_string(s) + " is out of range");
    st.push_back(tracks_ba[(size_t)s]);
    sx.row((Eigen::Index)i) = pts_ba.row(s);
  }
  std::vector<double> u_ba = depth_uncert(st, sx, C, f);
  std::vector<double> fin;
  for (double u : u_ba)
    if (std::isfinite(u)) fin.push_back(u);
  // Without one finite reference there is no threshold to judge a candidate by.
  if (fin.empty()) return keep;
  const double u_ref = np_percentile(fin, 90.0);
  const std::vector<double> u2 = depth_uncert(tr2, X2, C, f);

  // Only finite adjusted points enter the tree.
  std::vector<double> xy, zs;  // interleaved east, north; height
  xy.reserve(2 * (size_t)pts_ba.rows());
  for (Eigen::Index i = 0; i < pts_ba.rows(); ++i) {
    if (!(std::isfinite(pts_ba(i, 0)) && std::isfinite(pts_ba(i, 1)) &&
          std::isfinite(pts_ba(i, 2))))
      continue;
    xy.push_back(pts_ba(i, 0));
    xy.push_back(pts_ba(i, 1));
    zs.push_back(pts_ba(i, 2));
  }
  if (zs.empty()) return keep;
  // The tree reads its coordinates through this pointer, so xy must stay unchanged from here on.
  // Point k has its height in zs[k].
  const KdPoints<2> cloud{&xy};
  KdTree<2> tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  const size_t kn = std::min<size_t>(zs.size(), 12);
  std::vector<size_t> idx(kn);
  std::vector<double> d2(kn), zn(kn), ad(kn);
  for (size_t c = 0; c < tr2.size(); ++c) {
    if (!(u2[c] <= u_ref)) continue;
    const double q[2] = {X2((Eigen::Index)c, 0), X2((Eigen::Index)c, 1)};
    const double zc = X2((Eigen::Index)c, 2);
    if (!(std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(zc))) continue;
    const size_t got = tree.knnSearch(q, kn, idx.data(), d2.data());
    zn.resize(got);
    for (size_t k = 0; k < got; ++k) zn[k] = zs[idx[k]];
    std::vector<double> tmp = zn;
    const double zmed = np_median(tmp);
    ad.resize(got);
    for (size_t k = 0; k < got; ++k) ad[k] = std::abs(zn[k] - zmed);
    // 1.4826 scales a median absolute deviation to the standard deviation of normal data.
    const double mad = 1.4826 * np_median(ad);
    // With zmed = 50, mad = 0.3 and u2 = 0.1 the limit is 0.9 + 0.3 = 1.2, so 51.1 passes and 51.3
    // fails. The second term leaves room when the neighbours are all level.
    keep[c] = std::abs(zc - zmed) <= 3.0 * mad + 3.0 * u2[c] ? 1 : 0;
  }
  return keep;
}

Mask judge_two_view(const std::vector<Track>& tr2, const Eigen::Ref<const Points3>& X2,
                    const std::vector<Track>& tracks_ba, const Eigen::Ref<const Points3>& pts_ba,
                    const Eigen::Ref<const Points3>& C, const std::vector<double>& f,
                    const Choice& choice) {
  // The same test stands in two_view_keep, but there it would come after the draw.
  if (tr2.empty() || pts_ba.rows() < 50) return Mask(tr2.size(), 0);
  const std::vector<std::int64_t> samp = draw_sample(choice, (std::int64_t)tracks_ba.size(), 5000);
  return two_view_keep(tr2, X2, tracks_ba, pts_ba, C, f, samp);
}

}  // namespace velmora::fennik
