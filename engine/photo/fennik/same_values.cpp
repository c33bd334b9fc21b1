/*
 * Decides equality for each kind of run value that KeptObject caches, where a false result makes
 * it build a new host object. Lists are compared in order through all_same, so the same entries in
 * another order count as changed.
 */
#include "photo/fennik/same_values.hpp"

namespace velmora::fennik {

namespace {

bool same_mat(const cv::Mat& a, const cv::Mat& b) {
  // Looks at the header only, so the cost does not grow with the number of keypoints.
  return a.data == b.data && a.rows == b.rows && a.cols == b.cols && a.type() == b.type() &&
         a.step == b.step;
}

template <class T, class Eq>
bool all_same(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!eq(a[i], b[i])) return false;
  return true;
}

}  // namespace

bool same_value(const std::vector<scene::Camera>& a, const std::vector<scene::Camera>& b) {
  return all_same(a, b, [](const scene::Camera& x, const scene::Camera& y) {
    // Exact comparison without a tolerance: a change of 1e-9 in R already counts.
    return x.path == y.path && x.width == y.width && x.height == y.height && x.K == y.K &&
           x.f == y.f && x.k == y.k && x.R == y.R && x.C == y.C && x.sigma == y.sigma;
  });
}

bool same_value(const std::vector<ImageFeatures>& a, const std::vector<ImageFeatures>& b) {
  return all_same(a, b, [](const ImageFeatures& x, const ImageFeatures& y) {
    return x.present == y.present && x.unreadable == y.unreadable && same_mat(x.pts, y.pts) &&
           same_mat(x.des, y.des);
  });
}

bool same_value(const std::vector<Pair>& a, const std::vector<Pair>& b) { return a == b; }

bool same_value(const PairMatches& a, const PairMatches& b) {
  return all_same(a, b, [](const auto& x, const auto& y) {
    // Eigen's == needs equal shapes, so the row counts are compared first.
    return x.first == y.first && x.second.rows() == y.second.rows() && x.second == y.second;
  });
}

}  // namespace velmora::fennik
