#include "photo/fennik/attitude.hpp"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <numeric>
#include <optional>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"
#include "photo/brasken/heading.hpp"

namespace velmora::fennik {

namespace {

// Rays the pose of a pair's essential matrix is chosen on (see one_pair).
constexpr long long kPoseRays = 256;

double point_at(const cv::Mat& pts, int r, int c) {
  return pts.depth() == CV_64F ? pts.at<double>(r, c) : (double)pts.at<float>(r, c);
}

constexpr double kFarDepth = 50.0;

// The right singular vector of A's smallest singular value, up to sign and length: inverse
// iteration on A^T A from `start`, which settles in two or three steps when the smallest
// singular value stands well apart from the next (a ray pair with parallax); when the
// steps have not settled (near-parallel rays, an exactly consistent pair whose A^T A is
// singular), the SVD itself.
Eigen::Vector4d null_vector(const Eigen::Matrix4d& A, const Eigen::Vector4d& start) {
  const Eigen::Matrix4d M = A.transpose() * A;
  const Eigen::PartialPivLU<Eigen::Matrix4d> lu(M);
  Eigen::Vector4d last = start.normalized(), v;
  for (int it = 0; it < 4; ++it) {
    v = lu.solve(last);
    const double len = v.norm();
    if (!(len > 0.0) || !std::isfinite(len)) break;
    v /= len;
    if (v.dot(last) < 0.0) v = -v;
    if (it >= 1 && (v - last).lpNorm<Eigen::Infinity>() <= 1e-12) return v;
    last = v;
  }
  const Eigen::JacobiSVD<Eigen::Matrix4d> svd(A, Eigen::ComputeFullV);
  return svd.matrixV().col(3);
}

// essential_pose on the library's point type. Each ray pair is triangulated linearly (the
// null vector of its 4 x 4 system, null_vector); only the signs and the depths of the
// point count, so the vector's sign and length do not matter. The library's own
// recoverPose triangulates through its general matrix routines, which made the pose the
// larger part of the check on small photographs.
EssentialPose choose_pose(const cv::Mat& E, const std::vector<cv::Point2d>& a,
                          const std::vector<cv::Point2d>& b) {
  cv::Mat R1, R2, t;
  cv::decomposeEssentialMat(E, R1, R2, t);
  Eigen::Matrix3d Ra, Rb;
  Eigen::Vector3d tv;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) Ra(r, c) = R1.at<double>(r, c), Rb(r, c) = R2.at<double>(r, c);
    tv[r] = t.at<double>(r, 0);
  }
  const Eigen::Matrix3d* Rs[4] = {&Ra, &Rb, &Ra, &Rb};
  const double ts[4] = {1.0, 1.0, -1.0, -1.0};
  long long good[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    Eigen::Matrix<double, 3, 4> P;
    P.leftCols<3>() = *Rs[k];
    P.col(3) = ts[k] * tv;
    for (size_t q = 0; q < a.size(); ++q) {
      // rows x P0[2] - P0[0], y P0[2] - P0[1] with P0 = [I | 0], then the same of P
      Eigen::Matrix4d A;
      A.row(0) << -1.0, 0.0, a[q].x, 0.0;
      A.row(1) << 0.0, -1.0, a[q].y, 0.0;
      A.row(2) = b[q].x * P.row(2) - P.row(0);
      A.row(3) = b[q].y * P.row(2) - P.row(1);
      const Eigen::Vector4d X = null_vector(A, Eigen::Vector4d(a[q].x, a[q].y, 1.0, 0.3));
      if (!(X[2] * X[3] > 0.0)) continue;
      const Eigen::Vector3d Y = X.head<3>() / X[3];
      if (!(Y[2] < kFarDepth)) continue;
      const double z = P.row(2).head<3>().dot(Y) + P(2, 3);
      if (z > 0.0 && z < kFarDepth) ++good[k];
    }
  }
  int best = 3;
  if (good[0] >= good[1] && good[0] >= good[2] && good[0] >= good[3])
    best = 0;
  else if (good[1] >= good[0] && good[1] >= good[2] && good[1] >= good[3])
    best = 1;
  else if (good[2] >= good[0] && good[2] >= good[1] && good[2] >= good[3])
    best = 2;
  return {*Rs[best], good[best]};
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
      // Of the four poses E holds, the one that puts most of E's inliers in front of both
      // cameras. Each ray is tested on its own and only inliers count, so the test runs on
      // the inliers alone, and on kPoseRays of them spread evenly over the list when there
      // are more: one pose leads by far on any pair the check can use. Their count stands
      // for all of them; too few in front, and all are tested.
      std::vector<cv::Point2d> ia, ib;
      const bool masked = mask.type() == CV_8U && (int)mask.total() == m;
      for (int r = 0; r < m; ++r)
        if (!masked || mask.at<uchar>(r)) ia.push_back(a[(size_t)r]), ib.push_back(b[(size_t)r]);
      const long long inl = (long long)ia.size();
      EssentialPose pose;
      long long n = 0;
      if (inl >= min_inliers) {
        if (inl > kPoseRays) {
          std::vector<cv::Point2d> sa, sb;
          for (long long k = 0; k < kPoseRays; ++k) {
            const size_t at = (size_t)(k * inl / kPoseRays);
            sa.push_back(ia[at]), sb.push_back(ib[at]);
          }
          pose = choose_pose(E, sa, sb);
          const long long got = pose.good;
          n = got >= min_inliers ? (got * inl + kPoseRays / 2) / kPoseRays : 0;
        }
        if (n < min_inliers) {
          pose = choose_pose(E, ia, ib);
          n = pose.good;
        }
      }
      if (n >= min_inliers) {
        RelativeRotation rr;
        rr.pair = pr;
        rr.R = pose.R;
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

bool valid_pair(const Pair& pr, size_t n_cams, size_t n_feats) {
  return pr.first >= 0 && pr.second >= 0 && (size_t)pr.first < n_cams &&
         (size_t)pr.second < n_cams && (size_t)pr.first < n_feats && (size_t)pr.second < n_feats;
}

// The relative rotations of the pairs matches[which[k]], one slot each. Each pair on one
// thread with its own seed: the result does not depend on the count.
std::vector<std::optional<RelativeRotation>> rotations_of(const std::vector<scene::Camera>& cams,
                                                          const std::vector<ImageFeatures>& feats,
                                                          const PairMatches& matches,
                                                          const std::vector<size_t>& which,
                                                          long long min_inliers, int workers) {
  if (workers <= 0) workers = std::max(3, usable_cpus());
  return parallel_map(which.size(), workers, [&](size_t k) {
    const auto& [pr, idx] = matches[which[k]];
    if (!valid_pair(pr, cams.size(), feats.size())) return std::optional<RelativeRotation>();
    return one_pair(cams[(size_t)pr.first], cams[(size_t)pr.second], feats[(size_t)pr.first],
                    feats[(size_t)pr.second], pr, idx, min_inliers);
  });
}

struct Forest {
  std::vector<size_t> parent;
  explicit Forest(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t{0}); }
  size_t find(size_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  }
  bool join(size_t a, size_t b) {
    a = find(a), b = find(b);
    if (a == b) return false;
    parent[std::max(a, b)] = std::min(a, b);
    return true;
  }
};

}  // namespace

EssentialPose essential_pose(const Eigen::Matrix3d& E, const std::vector<Eigen::Vector2d>& a,
                             const std::vector<Eigen::Vector2d>& b) {
  if (a.size() != b.size()) throw ValueError("essential_pose: the two ray lists differ in length");
  cv::Mat Em(3, 3, CV_64F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) Em.at<double>(r, c) = E(r, c);
  std::vector<cv::Point2d> pa, pb;
  for (size_t q = 0; q < a.size(); ++q)
    pa.emplace_back(a[q][0], a[q][1]), pb.emplace_back(b[q][0], b[q][1]);
  return choose_pose(Em, pa, pb);
}

double rotation_deg(const Eigen::Matrix3d& R) {
  const double c = std::clamp((R.trace() - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * 180.0 / std::numbers::pi;
}

std::vector<RelativeRotation> relative_rotations(const std::vector<scene::Camera>& cams,
                                                 const std::vector<ImageFeatures>& feats,
                                                 const PairMatches& matches, long long min_inliers,
                                                 int workers) {
  std::vector<size_t> all(matches.size());
  std::iota(all.begin(), all.end(), size_t{0});
  std::vector<RelativeRotation> out;
  for (auto& g : rotations_of(cams, feats, matches, all, min_inliers, workers))
    if (g) out.push_back(std::move(*g));
  return out;
}

std::vector<AttitudeFix> attitude_fixes(const std::vector<scene::Camera>& cams,
                                        const std::vector<RelativeRotation>& rel, double tol_deg) {
  // What a pair shows of the records: R0_j R_rel R0_i^T, near the identity when both
  // records agree with the photographs.
  const long long n = (long long)cams.size();
  std::vector<brasken::HeadingPair> hp;
  for (const RelativeRotation& r : rel) {
    const auto [i, j] = r.pair;
    if (i < 0 || j < 0 || i >= n || j >= n) continue;
    hp.push_back({i, j, cams[(size_t)j].R * r.R * cams[(size_t)i].R.transpose(), r.inliers});
  }
  std::vector<AttitudeFix> out;
  for (const brasken::HeadingTurn& t : brasken::check_headings(n, hp, tol_deg).turns) {
    AttitudeFix f;
    f.cam = (int)t.photo;
    // A wrong record is a wrong heading: the turn about the vertical is taken and the
    // recorded tilt kept. The rays of photographs without lens data or a calibrated focal
    // length show the tilt a degree or so off, more than a gimbal records it, and a
    // start tilted so steers such a block to a bowed solution. A tilt beyond the
    // tolerance is a fault of its own, and the pairs' full turn is taken.
    Eigen::Matrix3d T = t.T;
    const Eigen::Matrix3d Tz = brasken::vertical_turn(brasken::vertical_deg(T));
    if (brasken::turn_deg(Tz.transpose() * T) < tol_deg) T = Tz;
    f.R0 = brasken::nearest_rotation(T * cams[(size_t)t.photo].R);
    f.deg = t.deg;
    f.pairs = t.pairs;
    out.push_back(f);
  }
  return out;
}

std::vector<AttitudeFix> check_attitudes(const std::vector<scene::Camera>& cams,
                                         const std::vector<ImageFeatures>& feats,
                                         const PairMatches& matches, double tol_deg,
                                         long long min_inliers, int workers, long long* measured) {
  const size_t n = cams.size();
  // The pairs that may give a rotation, most matches first (ties in list order).
  std::vector<size_t> open;
  for (size_t e = 0; e < matches.size(); ++e) {
    const auto& [pr, idx] = matches[e];
    if (!valid_pair(pr, n, feats.size()) || pr.first == pr.second) continue;
    if ((long long)idx.rows() < std::max<long long>(5, min_inliers)) continue;
    if (!feats[(size_t)pr.first].present || !feats[(size_t)pr.second].present) continue;
    open.push_back(e);
  }
  std::stable_sort(open.begin(), open.end(), [&](size_t a, size_t b) {
    return matches[a].second.rows() > matches[b].second.rows();
  });
  std::vector<std::optional<RelativeRotation>> got(matches.size());
  std::vector<char> done(matches.size(), 0);
  Forest agree(n);  // photographs joined by measured pairs that agree with the records
  long long count = 0;
  auto measure = [&](const std::vector<size_t>& which) {
    auto r = rotations_of(cams, feats, matches, which, min_inliers, workers);
    bool joined = false;
    for (size_t k = 0; k < which.size(); ++k) {
      done[which[k]] = 1;
      if (!r[k]) continue;
      const auto [i, j] = r[k]->pair;
      // as attitude_fixes and the check it hands the pairs to see them
      const Eigen::Matrix3d Q = cams[(size_t)j].R * r[k]->R * cams[(size_t)i].R.transpose();
      if (Q.allFinite() && brasken::turn_deg(Q) < tol_deg)
        joined = agree.join((size_t)i, (size_t)j) || joined;
      got[which[k]] = std::move(r[k]);
    }
    count += (long long)which.size();
    return joined;
  };
  auto apart = [&](size_t e) {
    return !done[e] && agree.find((size_t)matches[e].first.first) !=
                           agree.find((size_t)matches[e].first.second);
  };
  for (;;) {
    // A spanning forest over the groups still apart.
    Forest tree = agree;
    std::vector<size_t> wave;
    for (size_t e : open)
      if (apart(e) && tree.join((size_t)matches[e].first.first, (size_t)matches[e].first.second))
        wave.push_back(e);
    if (wave.empty()) break;
    if (!measure(wave)) {
      std::vector<size_t> rest;
      for (size_t e : open)
        if (apart(e)) rest.push_back(e);
      std::sort(rest.begin(), rest.end());
      if (!rest.empty()) measure(rest);
      break;
    }
  }
  if (measured) *measured = count;
  std::vector<RelativeRotation> rel;
  for (auto& g : got)
    if (g) rel.push_back(std::move(*g));
  return attitude_fixes(cams, rel, tol_deg);
}

}  // namespace velmora::fennik
