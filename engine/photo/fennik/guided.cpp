#include "photo/fennik/guided.hpp"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <Eigen/Dense>

#include "base/errors.hpp"
#include "base/pool.hpp"

namespace velmora::fennik {

namespace {

cv::Mat f32(const cv::Mat& m) {
  if (m.depth() == CV_32F && m.isContinuous()) return m;
  cv::Mat o;
  m.convertTo(o, CV_32F);
  return o.isContinuous() ? o : o.clone();
}

Eigen::Matrix3d skew(const Eigen::Vector3d& t) {
  Eigen::Matrix3d s;
  s << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
  return s;
}

}  // namespace

Eigen::Matrix3d predicted_fundamental(const scene::Camera& a, const scene::Camera& b) {
  // camera coordinates are R^T (X - C): x_b = R_b^T R_a x_a + R_b^T (C_a - C_b)
  const Eigen::Matrix3d R = b.R.transpose() * a.R;
  const Eigen::Vector3d t = b.R.transpose() * (a.C - b.C);
  const Eigen::Matrix3d E = skew(t) * R;
  return b.K.inverse().transpose() * E * a.K.inverse();
}

double guided_band(const scene::Camera& a, const scene::Camera& b) {
  // two degrees of attitude at the focal length, and the positions' uncertainty seen from
  // the baseline's length (both photographs' errors)
  const double f = std::max(b.K(0, 0), b.K(1, 1));
  const double base = std::max(1e-6, (a.C - b.C).norm());
  const double sig = std::hypot(a.sigma, b.sigma);
  const double rot = f * std::tan(2.0 * M_PI / 180.0);
  const double pos = f * std::min(0.2, 2.0 * sig / base);
  return std::max(8.0, rot + pos);
}

std::optional<MatchIdx> guided_match(const ImageFeatures& a, const ImageFeatures& b,
                                     const scene::Camera& ca, const scene::Camera& cb, int i, int j,
                                     const MatchParams& p, double band) {
  if (!a.present || !b.present) return std::nullopt;
  // A second chance only: features that the first pass could not have matched either
  // (no descriptors, rows or lengths that differ) give nothing here rather than an error.
  if (a.des.empty() || b.des.empty() || a.des.cols != b.des.cols || a.pts.cols < 2 ||
      b.pts.cols < 2 || a.pts.rows != a.des.rows || b.pts.rows != b.des.rows)
    return std::nullopt;
  const cv::Mat da = p.root_sift ? root_sift(a.des) : f32(a.des);
  const cv::Mat db = p.root_sift ? root_sift(b.des) : f32(b.des);
  const cv::Mat pa = f32(a.pts), pb = f32(b.pts);
  const Eigen::Matrix3d F = predicted_fundamental(ca, cb);
  const int na = pa.rows, nb = pb.rows, dim = da.cols;

  std::vector<cv::DMatch> good;
  for (int r = 0; r < na; ++r) {
    const double x = pa.at<float>(r, 0), y = pa.at<float>(r, 1);
    const Eigen::Vector3d l = F * Eigen::Vector3d(x, y, 1.0);
    const double nl = std::hypot(l.x(), l.y());
    if (!(nl > 0)) continue;
    const double lim = band * nl;
    const float* q = da.ptr<float>(r);
    double d0 = std::numeric_limits<double>::infinity(), d1 = d0;
    int i0 = -1, i1 = -1;
    for (int t = 0; t < nb; ++t) {
      const double e = l.x() * pb.at<float>(t, 0) + l.y() * pb.at<float>(t, 1) + l.z();
      if (std::abs(e) > lim) continue;
      const float* v = db.ptr<float>(t);
      double s = 0.0;
      for (int k = 0; k < dim; ++k) {
        const double u = (double)q[k] - (double)v[k];
        s += u * u;
      }
      // a tie goes to the lower train index
      if (s < d0) {
        d1 = d0, i1 = i0;
        d0 = s, i0 = t;
      } else if (s < d1) {
        d1 = s, i1 = t;
      }
    }
    if (i1 < 0) continue;
    const double s0 = std::sqrt(d0), s1 = std::sqrt(d1);
    if (s0 < p.ratio * s1) good.emplace_back(r, i0, (float)s0);
  }
  if ((int)good.size() < p.min_putative) return std::nullopt;

  return fundamental_inliers(good, pa, pb, i, j, p);
}

std::vector<Pair> rejected_neighbours(const std::vector<scene::Camera>& cams,
                                      const std::vector<Pair>& pairs, const PairMatches& matches) {
  const size_t n = cams.size();
  std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b < n; ++b)
      if (a != b) nearest[a] = std::min(nearest[a], (cams[a].C - cams[b].C).norm());
  std::set<Pair> accepted;
  for (const auto& m : matches) accepted.insert(m.first);
  std::vector<Pair> out;
  std::set<Pair> seen;
  for (const Pair& pr : pairs) {
    const auto [i, j] = pr;
    if (i < 0 || j < 0 || (size_t)i >= n || (size_t)j >= n || i == j) continue;
    if (accepted.count(pr) || !seen.insert(pr).second) continue;
    const double d = (cams[(size_t)i].C - cams[(size_t)j].C).norm();
    if (d <= 1.5 * std::min(nearest[(size_t)i], nearest[(size_t)j])) out.push_back(pr);
  }
  return out;
}

PairMatches guided_second_pass(const std::vector<scene::Camera>& cams,
                               const std::vector<ImageFeatures>& feats,
                               const std::vector<Pair>& pairs, const PairMatches& matches,
                               const MatchParams& p) {
  const std::vector<Pair> todo = rejected_neighbours(cams, pairs, matches);
  if (todo.empty() || feats.size() < cams.size()) return matches;
  const std::vector<std::optional<MatchIdx>> got =
      parallel_map(todo.size(), match_workers(p.workers), [&](size_t k) {
        const auto [i, j] = todo[k];
        const scene::Camera &a = cams[(size_t)i], &b = cams[(size_t)j];
        return guided_match(feats[(size_t)i], feats[(size_t)j], a, b, i, j, p, guided_band(a, b));
      });
  PairMatches out = matches;
  for (size_t k = 0; k < todo.size(); ++k)
    if (got[k]) out.emplace_back(todo[k], *got[k]);
  if (out.size() == matches.size()) return out;
  // in the order of `pairs`; anything else the matches hold stays behind, in its order
  std::map<Pair, size_t> at;
  for (size_t k = 0; k < pairs.size(); ++k) at.emplace(pairs[k], k);
  auto pos = [&](const Pair& pr) {
    auto it = at.find(pr);
    return it == at.end() ? pairs.size() : it->second;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const auto& x, const auto& y) { return pos(x.first) < pos(y.first); });
  return out;
}

void rematch_corrected(const std::vector<scene::Camera>& cams, const std::vector<int>& corrected,
                       const std::vector<ImageFeatures>& feats,
                       const std::function<std::vector<Pair>(const std::vector<scene::Camera>&)>& choose,
                       const std::function<PairMatches(const std::vector<Pair>&)>& match,
                       bool guided, const MatchParams& p, std::vector<Pair>& pairs,
                       PairMatches& matches) {
  std::set<Pair> had(pairs.begin(), pairs.end());
  std::vector<Pair> extra;
  if (choose)
    for (const Pair& pr : choose(cams))
      if (had.insert(pr).second) extra.push_back(pr);
  if (!extra.empty()) {
    if (match)
      for (auto& m : match(extra)) matches.push_back(std::move(m));
    pairs.assign(had.begin(), had.end());
  }
  if (guided) {
    std::vector<char> moved(cams.size(), 0);
    for (int c : corrected)
      if (c >= 0 && (size_t)c < cams.size()) moved[(size_t)c] = 1;
    std::vector<Pair> touch;
    for (const Pair& pr : pairs)
      if (pr.first >= 0 && pr.second >= 0 && (size_t)pr.first < cams.size() &&
          (size_t)pr.second < cams.size() && (moved[(size_t)pr.first] || moved[(size_t)pr.second]))
        touch.push_back(pr);
    if (!touch.empty()) matches = guided_second_pass(cams, feats, touch, matches, p);
  }
  std::map<Pair, size_t> at;
  for (size_t k = 0; k < pairs.size(); ++k) at.emplace(pairs[k], k);
  auto pos = [&](const Pair& pr) {
    auto it = at.find(pr);
    return it == at.end() ? pairs.size() : it->second;
  };
  std::stable_sort(matches.begin(), matches.end(),
                   [&](const auto& x, const auto& y) { return pos(x.first) < pos(y.first); });
}

}  // namespace velmora::fennik
