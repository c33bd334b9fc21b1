// The floor plane under the object: RANSAC over three-point planes, then a least-squares
// refit to the inliers of the best sample.
#include <Eigen/SVD>

#include <cmath>

#include "base/errors.hpp"
#include "base/seeded_random.hpp"
#include "dense/tolvane/hull.hpp"

namespace velmora::tolvane {

FloorPlane fit_floor(const Eigen::Ref<const Points3>& X, const Eigen::Ref<const Points3>& C,
                     double tol, std::uint64_t seed) {
  const Eigen::Index N = X.rows();
  SeededRandom rng(seed);
  bool found = false;
  long long best = 0;
  Vec3 bn = Vec3::Zero();
  double bh = 0;
  for (int it = 0; it < 400; ++it) {
    // Every iteration draws, so the stream does not depend on which samples were useful.
    const std::vector<long long> s = rng.choice((long long)N, 3);
    const Vec3 q0 = X.row(s[0]).transpose(), q1 = X.row(s[1]).transpose(),
               q2 = X.row(s[2]).transpose();
    Vec3 v = (q1 - q0).cross(q2 - q0);
    const double len = v.norm();
    if (!(len >= 1e-9)) continue;
    v /= len;
    const double off = v.dot(q0);
    long long count = 0;
    for (Eigen::Index i = 0; i < N; ++i)
      if (std::abs(X.row(i).dot(v) - off) < tol) ++count;
    // Strictly more: on equal counts the earlier plane stays.
    if (count > best) {
      found = true;
      best = count;
      bn = v;
      bh = off;
    }
  }
  if (!found)
    throw ValueError(
        "Không tìm được mặt phẳng nền: mọi bộ ba điểm thưa đều thẳng hàng hoặc trùng nhau.");

  std::vector<Eigen::Index> in;
  for (Eigen::Index i = 0; i < N; ++i)
    if (std::abs(X.row(i).dot(bn) - bh) < tol) in.push_back(i);
  FloorPlane out;
  out.share = (double)in.size() / (double)N;
  {
    Vec3 c0 = Vec3::Zero();
    for (Eigen::Index i : in) c0 += X.row(i).transpose();
    c0 /= (double)in.size();
    Eigen::MatrixXd A((Eigen::Index)in.size(), 3);
    for (size_t r = 0; r < in.size(); ++r) A.row((Eigen::Index)r) = X.row(in[r]) - c0.transpose();
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinV);
    Vec3 n = svd.matrixV().col(2);
    out.n = n;
    out.h = n.dot(c0);
  }
  if (C.rows() > 0) {
    const Vec3 m = C.colwise().mean().transpose();
    if (out.n.dot(m) < out.h) {
      out.n = -out.n;
      out.h = -out.h;
    }
  }
  return out;
}

}  // namespace velmora::tolvane
