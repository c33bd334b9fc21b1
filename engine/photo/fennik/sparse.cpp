/*
 * Finds photographs with too few keypoints where a neighbour should see the same ground, and swaps
 * in features from a second extraction. The selection casts rays from pixels to the plane at
 * height 0 and projects the hits into the other camera, first for a grid of cells, then for the
 * real keypoints. The rescue updates the features, matches the affected pairs on them and merges
 * the result with the untouched matches. It takes its list of photographs from the caller and
 * changes feats and matches in place.
 */
#include "photo/fennik/sparse.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include <Eigen/Dense>

#include "photo/fennik/guided.hpp"

namespace velmora::fennik {

namespace {

// The ground point (height 0) seen through pixel (u, v) of camera c, if the ray meets it
// in front of the camera.
std::optional<Eigen::Vector3d> ground_at(const scene::Camera& c, const Eigen::Matrix3d& Kinv,
                                         double u, double v) {
  const Eigen::Vector3d d = c.R * (Kinv * Eigen::Vector3d(u, v, 1.0));
  // With the camera above the plane and the ray going down, t below is positive. The negated
  // comparisons also turn away NaN, which fails every ordering test.
  if (!(d.z() < 0.0) || !(c.C.z() > 0.0)) return std::nullopt;
  const double t = -c.C.z() / d.z();
  return Eigen::Vector3d(c.C + t * d);
}

bool in_frame(const scene::Camera& c, const Eigen::Vector3d& X) {
  const Eigen::Vector3d p = c.K * c.to_camera(X);
  if (!(p.z() > 0.0)) return false;
  const double u = p.x() / p.z(), v = p.y() / p.z();
  // The upper bounds are exclusive: in a frame 800 px wide, u = 800 is already outside.
  return u >= 0.0 && u < c.width && v >= 0.0 && v < c.height;
}

bool sizes_known(const scene::Camera& a, const scene::Camera& b) {
  return a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0;
}

// Any depth other than CV_64F is read as float, so the matrix has to be CV_32F or CV_64F.
double pt_at(const cv::Mat& m, int r, int c) {
  return m.depth() == CV_64F ? m.at<double>(r, c) : (double)m.at<float>(r, c);
}

}  // namespace

double promised_share(const scene::Camera& a, const scene::Camera& b) {
  if (!sizes_known(a, b)) return 0.0;
  const Eigen::Matrix3d Kinv = a.K.inverse();
  constexpr int kx = 16, ky = 12;
  int hit = 0;
  for (int y = 0; y < ky; ++y)
    for (int x = 0; x < kx; ++x) {
      // Cell centres: a width of 800 gives u = 25, 75, ..., 775. Of the 192 cells, 77 have to hit
      // to reach a share of 0.4, since 76 / 192 is only 0.396.
      const auto X = ground_at(a, Kinv, (x + 0.5) * a.width / kx, (y + 0.5) * a.height / ky);
      if (X && in_frame(b, *X)) ++hit;
    }
  return (double)hit / (kx * ky);
}

long long keypoints_in_promise(const scene::Camera& a, const scene::Camera& b,
                               const cv::Mat& pts) {
  if (!sizes_known(a, b) || pts.empty() || pts.cols < 2) return 0;
  const Eigen::Matrix3d Kinv = a.K.inverse();
  long long n = 0;
  for (int r = 0; r < pts.rows; ++r) {
    const auto X = ground_at(a, Kinv, pt_at(pts, r, 0), pt_at(pts, r, 1));
    if (X && in_frame(b, *X)) ++n;
  }
  return n;
}

std::vector<int> sparse_photos(const std::vector<scene::Camera>& cams,
                               const std::vector<ImageFeatures>& feats,
                               const std::vector<Pair>& pairs, const PairMatches& matches) {
  const size_t n = std::min(cams.size(), feats.size());
  std::set<Pair> matched;
  // An entry counts as matched whatever its number of rows, and the lookup below needs the pair
  // written in the same order as in pairs.
  for (const auto& m : matches) matched.insert(m.first);
  std::vector<char> pick(n, 0);
  for (const Pair& pr : pairs) {
    const auto [i, j] = pr;
    if (i < 0 || j < 0 || (size_t)i >= n || (size_t)j >= n || i == j || matched.count(pr))
      continue;
    // Each side is judged on its own share and keypoints, so a failed pair can pick one
    // photograph, both or neither.
    for (const auto& [a, b] : {std::pair<int, int>{i, j}, std::pair<int, int>{j, i}}) {
      const ImageFeatures& f = feats[(size_t)a];
      if (pick[(size_t)a] || f.unreadable) continue;
      const scene::Camera &ca = cams[(size_t)a], &cb = cams[(size_t)b];
      if (promised_share(ca, cb) < kPromisedShare) continue;
      // Missing features count as 0 keypoints, so such a photograph is picked once the promised
      // share is met.
      const long long k = f.present ? keypoints_in_promise(ca, cb, f.pts) : 0;
      if (k < kPromisedKeypoints) pick[(size_t)a] = 1;
    }
  }
  std::vector<int> out;
  for (size_t i = 0; i < n; ++i)
    if (pick[i]) out.push_back((int)i);
  return out;
}

std::vector<int> rescue_sparse(
    const std::vector<scene::Camera>& cams, const std::vector<int>& sparse,
    const std::function<std::vector<ImageFeatures>(const std::vector<int>&)>& extract,
    const std::function<PairMatches(const std::vector<ImageFeatures>&, const std::vector<Pair>&)>&
        match,
    bool guided, const MatchParams& p, const std::vector<Pair>& pairs,
    std::vector<ImageFeatures>& feats, PairMatches& matches) {
  std::vector<int> replaced;
  if (sparse.empty() || !extract) return replaced;
  const std::vector<ImageFeatures> got = extract(sparse);
  std::vector<char> moved(feats.size(), 0);
  for (size_t k = 0; k < sparse.size() && k < got.size(); ++k) {
    const int c = sparse[k];
    if (c < 0 || (size_t)c >= feats.size()) continue;
    // A second extraction that finds no more than the first changes nothing.
    if (!got[k].present || got[k].count() <= feats[(size_t)c].count()) continue;
    feats[(size_t)c] = got[k];
    moved[(size_t)c] = 1;
    replaced.push_back(c);
  }
  if (replaced.empty()) return replaced;
  auto touches = [&](const Pair& pr) {
    return (pr.first >= 0 && (size_t)pr.first < moved.size() && moved[(size_t)pr.first]) ||
           (pr.second >= 0 && (size_t)pr.second < moved.size() && moved[(size_t)pr.second]);
  };
  std::vector<Pair> todo;
  for (const Pair& pr : pairs)
    if (touches(pr)) todo.push_back(pr);
  PairMatches kept;
  // Old matches of a replaced photograph index keypoints that are gone, so only untouched pairs
  // move over. From here until the assignment at the end, matches holds moved-from entries.
  for (auto& m : matches)
    if (!touches(m.first)) kept.push_back(std::move(m));
  // feats already holds the new features here. Without a matcher the affected pairs are simply
  // left with no matches from this step.
  PairMatches fresh = match ? match(feats, todo) : PairMatches{};
  if (guided) fresh = guided_second_pass(cams, feats, todo, fresh, p);
  for (auto& m : fresh) kept.push_back(std::move(m));
  std::map<Pair, size_t> at;
  // emplace keeps the first position of a pair listed twice. Pairs missing from the list get
  // pairs.size() and go to the end, in their existing order because the sort is stable.
  for (size_t k = 0; k < pairs.size(); ++k) at.emplace(pairs[k], k);
  auto pos = [&](const Pair& pr) {
    auto it = at.find(pr);
    return it == at.end() ? pairs.size() : it->second;
  };
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const auto& x, const auto& y) { return pos(x.first) < pos(y.first); });
  matches = std::move(kept);
  return replaced;
}

}  // namespace velmora::fennik
