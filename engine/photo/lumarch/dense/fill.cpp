/*
 * Replaces the heights of untrusted grid cells by values drawn from trusted ones. The Gaussian
 * mode blurs the trusted heights and the trust mask alike and divides the two. The other modes
 * search a tree of trusted cells, one query per untrusted cell, on a pool. Their results are kept
 * apart and copied in at the end, and a cell without a result keeps its height.
 */
#include "photo/lumarch/dense/fill.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/cpus.hpp"
#include "base/kdtree.hpp"
#include "base/pool.hpp"

namespace velmora::lumarch {

namespace {

double height(const cv::Mat& Z, int r, int c) {
  return Z.depth() == CV_64F ? Z.at<double>(r, c) : (double)Z.at<float>(r, c);
}

}  // namespace

cv::Mat fill_unconfident(const cv::Mat& Z, const cv::Mat& conf, double res, const std::string& mode,
                         double max_m) {
  cv::Mat Z32;
  Z.convertTo(Z32, CV_32F);
  const int n_conf = cv::countNonZero(conf);
  if (n_conf == 0 || n_conf == (int)conf.total()) return Z32;
  if (mode == "gauss") {
    // Sigma in cells: 12 at a res of 0.5.
    const double sig = 6.0 / res;
    cv::Mat wc;
    conf.convertTo(wc, CV_32F);
    cv::Mat wc_z, zw;
    // The product keeps Z's own type, as the array arithmetic would.
    wc.convertTo(wc_z, Z.depth());
    // Untrusted cells add zero to both blurs, so the quotient is a mean of trusted heights alone.
    // conf acts as the weight here and must be 0 or 1; the other modes only test for nonzero.
    cv::multiply(Z, wc_z, zw);
    cv::Mat num, den;
    cv::GaussianBlur(zw, num, cv::Size(0, 0), sig, sig);
    cv::GaussianBlur(wc, den, cv::Size(0, 0), sig, sig);
    cv::Mat out = Z32.clone();
    for (int r = 0; r < Z.rows; ++r) {
      float* o = out.ptr<float>(r);
      const uint8_t* c = conf.ptr<uint8_t>(r);
      const float* d = den.ptr<float>(r);
      for (int x = 0; x < Z.cols; ++x) {
        if (c[x]) continue;
        const double dv = d[x];
        if (dv > 0.02) {
          const double nv =
              num.depth() == CV_64F ? num.at<double>(r, x) : (double)num.at<float>(r, x);
          o[x] = (float)(nv / std::max(dv, 1e-6));
        }
      }
    }
    return out;
  }
  const bool median = mode == "median";
  std::vector<double> xy;  // (column, row) per trusted cell
  std::vector<double> zc;
  std::vector<std::pair<int, int>> q;
  for (int r = 0; r < Z.rows; ++r)
    for (int c = 0; c < Z.cols; ++c)
      if (conf.at<uint8_t>(r, c)) {
        xy.push_back(c);
        xy.push_back(r);
        zc.push_back(height(Z, r, c));
      } else {
        q.emplace_back(r, c);
      }
  // The early return above ensures at least one trusted cell, so k is never 0.
  const size_t k = std::min<size_t>(zc.size(), median ? 16 : 8);
  const KdPoints<2> cells{&xy};
  KdTree<2, uint32_t> tree(2, cells, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  // Tree distances are in cells, so the reach is converted too: 10 m at a res of 0.5 is 20 cells.
  // It limits both modes below.
  const double bound = max_m / res;
  std::vector<double> newz(q.size(), std::numeric_limits<double>::quiet_NaN());
  parallel_for(q.size(), usable_cpus(), [&](size_t i) {
    std::vector<uint32_t> idx(k);
    std::vector<double> d2(k);
    // q holds (row, column) while the tree holds (column, row), hence the swap.
    const double pt[2] = {(double)q[i].second, (double)q[i].first};
    const size_t got = tree.knnSearch(pt, k, idx.data(), d2.data());
    std::vector<double> zs;
    double ws = 0, sw = 0;
    for (size_t j = 0; j < got; ++j) {
      const double d = std::sqrt(d2[j]);
      if (!(d < bound)) continue;
      if (median) {
        zs.push_back(zc[idx[j]]);
      } else {
        const double dd = std::max(d, 0.5);
        const double wgt = 1.0 / (dd * dd);
        // Trusted neighbours 1 and 2 cells away with heights 10 and 20 weigh 1 and 0.25, giving 15
        // / 1.25 = 12.
        ws += wgt;
        sw += wgt * zc[idx[j]];
      }
    }
    if (median) {
      if (zs.empty()) return;
      std::sort(zs.begin(), zs.end());
      const size_t m = zs.size();
      newz[i] = m % 2 ? zs[m / 2] : 0.5 * (zs[m / 2 - 1] + zs[m / 2]);
    } else if (ws > 0) {
      newz[i] = sw / ws;
    }
  });
  cv::Mat out = Z32.clone();
  for (size_t i = 0; i < q.size(); ++i)
    if (!std::isnan(newz[i])) out.at<float>(q[i].first, q[i].second) = (float)newz[i];
  return out;
}

cv::Mat fill_unconfident(const cv::Mat& Z, const cv::Mat& conf, double res, const std::string& mode,
                         const Settings& s) {
  return fill_unconfident(Z, conf, res, mode.empty() ? s.DSM_FILL : mode, s.FILL_MAX_M);
}

}  // namespace velmora::lumarch
