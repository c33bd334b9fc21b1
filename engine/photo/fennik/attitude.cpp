#include "photo/fennik/attitude.hpp"

#include <Eigen/SVD>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <numeric>
#include <optional>
#include <thread>

#include "base/pool.hpp"

namespace velmora::fennik {

namespace {

double point_at(const cv::Mat& pts, int r, int c) {
  return pts.depth() == CV_64F ? pts.at<double>(r, c) : (double)pts.at<float>(r, c);
}

// The nearest rotation to a sum of rotations (the chordal mean).
Eigen::Matrix3d project_rotation(const Eigen::Matrix3d& M) {
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(M, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
  if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0) D(2, 2) = -1.0;
  return svd.matrixU() * D * svd.matrixV().transpose();
}

std::optional<RelativeRotation> one_pair(const scene::Camera& ci, const scene::Camera& cj,
                                         const ImageFeatures& fi, const ImageFeatures& fj,
                                         const Pair& pr, const MatchIdx& idx,
                                         long long min_inliers) {
  const int m = (int)idx.rows();
  if (m < std::max<long long>(5, min_inliers) || !fi.present || !fj.present) return std::nullopt;
  const Eigen::Matrix3d Ki = ci.K.inverse(), Kj = cj.K.inverse();
  std::vector<cv::Point2d> a, b;
  a.reserve((size_t)m);
  b.reserve((size_t)m);
  for (int r = 0; r < m; ++r) {
    const int ki = (int)idx(r, 0), kj = (int)idx(r, 1);
    if (ki < 0 || ki >= fi.pts.rows || kj < 0 || kj >= fj.pts.rows) return std::nullopt;
    const Eigen::Vector3d u =
        Ki * Eigen::Vector3d(point_at(fi.pts, ki, 0), point_at(fi.pts, ki, 1), 1.0);
    const Eigen::Vector3d v =
        Kj * Eigen::Vector3d(point_at(fj.pts, kj, 0), point_at(fj.pts, kj, 1), 1.0);
    a.emplace_back(u[0] / u[2], u[1] / u[2]);
    b.emplace_back(v[0] / v[2], v[1] / v[2]);
  }
  // Two pixels at the mean focal length in normalised image units, and no less than 0.003
  // (about 0.2 degrees): the rays of a photograph without lens data still carry its
  // distortion, several pixels towards the corners of a large frame, and the rotation is
  // wanted to a degree, not to a pixel.
  const double f = 0.5 * (ci.K(0, 0) + cj.K(0, 0));
  const double thr = std::max(2.0 / std::max(f, 1.0), 0.003);
  // The vision library's generator of this thread, seeded for the pair and given back.
  cv::RNG& rng = cv::theRNG();
  const uint64 keep = rng.state;
  rng.state = 0x9E3779B97F4A7C15ULL ^ ((uint64)pr.first * 1000003ULL + (uint64)pr.second);
  std::optional<RelativeRotation> out;
  try {
    cv::Mat mask;
    cv::Mat E =
        cv::findEssentialMat(a, b, cv::Mat::eye(3, 3, CV_64F), cv::RANSAC, 0.999, thr, 2000, mask);
    if (!E.empty() && E.rows >= 3 && E.cols == 3) {
      E = E.rowRange(0, 3).clone();
      cv::Mat R, t;
      const int n = cv::recoverPose(E, a, b, cv::Mat::eye(3, 3, CV_64F), R, t, mask);
      if (n >= min_inliers && R.rows == 3 && R.cols == 3) {
        RelativeRotation rr;
        rr.pair = pr;
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) rr.R(r, c) = R.at<double>(r, c);
        rr.inliers = n;
        out = rr;
      }
    }
  } catch (const cv::Exception&) {
    out.reset();  // degenerate geometry: the pair says nothing of the rotation
  }
  rng.state = keep;
  return out;
}

struct Groups {
  std::vector<int> parent;
  explicit Groups(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  int find(int a) {
    while (parent[(size_t)a] != a) a = parent[(size_t)a] = parent[(size_t)parent[(size_t)a]];
    return a;
  }
  void join(int a, int b) {
    a = find(a), b = find(b);
    if (a != b) parent[(size_t)std::max(a, b)] = std::min(a, b);
  }
};

// The robust mean of rotations: the one with most others within `tol` degrees (ties to
// the first), averaged with those others. Nothing when fewer than `least` agree, or no
// more than half.
std::optional<Eigen::Matrix3d> consensus(const std::vector<Eigen::Matrix3d>& Q, double tol,
                                         long long least) {
  long long best = -1;
  size_t at = 0;
  for (size_t a = 0; a < Q.size(); ++a) {
    long long c = 0;
    for (size_t b = 0; b < Q.size(); ++b) c += rotation_deg(Q[a].transpose() * Q[b]) < tol;
    if (c > best) best = c, at = a;
  }
  if (best < least || 2 * best <= (long long)Q.size()) return std::nullopt;
  Eigen::Matrix3d S = Eigen::Matrix3d::Zero();
  for (const Eigen::Matrix3d& q : Q)
    if (rotation_deg(Q[at].transpose() * q) < tol) S += q;
  return project_rotation(S);
}

}  // namespace

double rotation_deg(const Eigen::Matrix3d& R) {
  const double c = std::clamp((R.trace() - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * 180.0 / std::numbers::pi;
}

std::vector<RelativeRotation> relative_rotations(const std::vector<scene::Camera>& cams,
                                                 const std::vector<ImageFeatures>& feats,
                                                 const PairMatches& matches, long long min_inliers,
                                                 int workers) {
  // Each pair on one thread with its own seed: the result does not depend on the count.
  if (workers <= 0) workers = std::max(3, (int)std::thread::hardware_concurrency());
  auto got = parallel_map(matches.size(), workers, [&](size_t e) {
    const auto& [pr, idx] = matches[e];
    if (pr.first < 0 || pr.second < 0 || (size_t)pr.first >= cams.size() ||
        (size_t)pr.second >= cams.size() || (size_t)pr.first >= feats.size() ||
        (size_t)pr.second >= feats.size())
      return std::optional<RelativeRotation>();
    return one_pair(cams[(size_t)pr.first], cams[(size_t)pr.second], feats[(size_t)pr.first],
                    feats[(size_t)pr.second], pr, idx, min_inliers);
  });
  std::vector<RelativeRotation> out;
  for (auto& g : got)
    if (g) out.push_back(std::move(*g));
  return out;
}

std::vector<AttitudeFix> attitude_fixes(const std::vector<scene::Camera>& cams,
                                        const std::vector<RelativeRotation>& rel_in,
                                        double tol_deg) {
  const size_t n = cams.size();
  // Q of a pair: the world-side turn that camera i needs to agree with camera j's record,
  // R0_j R_rel R0_i^T; near the identity when both records agree with the photographs.
  std::vector<char> seen(n, 0);
  Groups g(n), comp(n);
  std::vector<RelativeRotation> rel;
  for (const RelativeRotation& r : rel_in)
    if (r.pair.first >= 0 && r.pair.second >= 0 && (size_t)r.pair.first < n &&
        (size_t)r.pair.second < n && r.pair.first != r.pair.second)
      rel.push_back(r);
  for (const RelativeRotation& r : rel) {
    const auto [i, j] = r.pair;
    seen[(size_t)i] = seen[(size_t)j] = 1;
    comp.join(i, j);
    const Eigen::Matrix3d Q = cams[(size_t)j].R * r.R * cams[(size_t)i].R.transpose();
    if (rotation_deg(Q) < tol_deg) g.join(i, j);
  }
  std::map<int, std::vector<int>> members;  // group root -> cameras
  for (size_t i = 0; i < n; ++i)
    if (seen[i]) members[g.find((int)i)].push_back((int)i);
  if (members.size() < 2) return {};

  // Each group's turn, found outward over the pairs from the largest group of its part of
  // the pair graph. state: 0 not placed, 1 placed, -1 left as recorded (its pairs do not
  // agree on a turn; it places no other group).
  std::vector<Eigen::Matrix3d> turn(n, Eigen::Matrix3d::Identity());
  std::vector<int> state(n, 0);
  std::vector<AttitudeFix> out;
  std::map<int, std::vector<int>> parts;  // component root -> group roots
  for (auto& [root, mem] : members) parts[comp.find(root)].push_back(root);
  for (auto& [part, roots] : parts) {
    if (roots.size() < 2) continue;
    int start = roots[0];
    for (int r : roots)
      if (members[r].size() > members[start].size()) start = r;
    state[(size_t)start] = 1;
    for (;;) {
      // The unplaced group with most pairs to placed ones, and what those pairs show.
      std::map<int, std::vector<Eigen::Matrix3d>> cand;
      for (const RelativeRotation& r : rel) {
        const auto [i, j] = r.pair;
        const int gi = g.find(i), gj = g.find(j);
        if (comp.find(i) != part) continue;
        if (state[(size_t)gi] == 1 && state[(size_t)gj] == 0) {
          // camera j's rotation as placed camera i shows it: (T_i R0_i) R_rel^T
          const Eigen::Matrix3d Rj = turn[(size_t)gi] * cams[(size_t)i].R * r.R.transpose();
          cand[gj].push_back(Rj * cams[(size_t)j].R.transpose());
        } else if (state[(size_t)gj] == 1 && state[(size_t)gi] == 0) {
          const Eigen::Matrix3d Ri = turn[(size_t)gj] * cams[(size_t)j].R * r.R;
          cand[gi].push_back(Ri * cams[(size_t)i].R.transpose());
        }
      }
      int pick = -1;
      for (auto& [grp, Qs] : cand)
        if (pick < 0 || Qs.size() > cand[pick].size()) pick = grp;
      if (pick < 0) break;
      const auto best = consensus(cand[pick], 0.5 * tol_deg, 2);
      if (!best) {
        state[(size_t)pick] = -1;
        continue;
      }
      state[(size_t)pick] = 1;
      turn[(size_t)pick] = *best;
    }
    // The records of most photographs stand: turns are taken relative to the turn that
    // the largest number of this part's photographs share.
    Eigen::Matrix3d G = Eigen::Matrix3d::Identity();
    size_t most = 0;
    for (int ra : roots) {
      if (state[(size_t)ra] != 1) continue;
      size_t c = 0;
      for (int rb : roots)
        if (state[(size_t)rb] == 1 &&
            rotation_deg(turn[(size_t)ra].transpose() * turn[(size_t)rb]) < tol_deg)
          c += members[rb].size();
      if (c > most) most = c, G = turn[(size_t)ra].transpose();
    }
    for (int root : roots) {
      if (state[(size_t)root] != 1) continue;
      const Eigen::Matrix3d T = G * turn[(size_t)root];
      const double deg = rotation_deg(T);
      if (!(deg >= tol_deg)) continue;
      for (int i : members[root]) {
        AttitudeFix f;
        f.cam = i;
        f.R0 = project_rotation(T * cams[(size_t)i].R);
        f.deg = deg;
        for (const RelativeRotation& r : rel)
          if ((r.pair.first == i || r.pair.second == i) &&
              g.find(r.pair.first) != g.find(r.pair.second))
            ++f.pairs;
        out.push_back(f);
      }
    }
  }
  std::sort(out.begin(), out.end(),
            [](const AttitudeFix& a, const AttitudeFix& b) { return a.cam < b.cam; });
  return out;
}

}  // namespace velmora::fennik
