// A view's raw object mask reduced to the one solid piece at the object's projection.
#include <opencv2/imgproc.hpp>

#include <cmath>

#include "base/grid.hpp"
#include "dense/tolvane/hull.hpp"

namespace velmora::tolvane {

cv::Mat object_blob(const cv::Mat& obj, const sorvil::View& v) {
  const int H = obj.rows, W = obj.cols;
  cv::Mat none = cv::Mat::zeros(H, W, CV_8U);
  cv::Mat m8;
  if (obj.depth() == CV_8U)
    m8 = obj;
  else
    cv::compare(obj, 0, m8, cv::CMP_NE);
  cv::Mat o;
  cv::morphologyEx(m8, o, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
  cv::Mat lab;
  const int nl = cv::connectedComponents(o, lab, 8, CV_32S);

  // The object-frame origin in the camera: (-C) . Rcw.
  const Eigen::Vector3d Xc = v.Rcw().transpose() * (-v.C());
  const double uf = v.fx() * Xc[0] / Xc[2] + v.cx(), tf = v.fy() * Xc[1] / Xc[2] + v.cy();
  // A centre without a pixel (depth 0, missing camera data) is treated as off the image.
  if (!std::isfinite(uf) || !std::isfinite(tf) || std::abs(uf) > 1e15 || std::abs(tf) > 1e15)
    return none;
  const long long u = (long long)std::nearbyint(uf), t = (long long)std::nearbyint(tf);
  if (!(u >= 0 && u < v.w && t >= 0 && t < v.h) || u >= W || t >= H) return none;

  const int r0 = (int)std::max(0LL, t - 40), r1 = (int)std::min((long long)H, t + 41);
  const int c0 = (int)std::max(0LL, u - 40), c1 = (int)std::min((long long)W, u + 41);
  std::vector<long long> ids((size_t)nl, 0);
  for (int r = r0; r < r1; ++r) {
    const int* l = lab.ptr<int>(r);
    for (int c = c0; c < c1; ++c) ++ids[(size_t)l[c]];
  }
  int pick = 0;
  long long most = 0;
  for (int k = 1; k < nl; ++k)
    if (ids[(size_t)k] > most) {
      most = ids[(size_t)k];
      pick = k;
    }
  if (pick == 0) return none;

  // Holes: background not reached from the border through 4-connected background.
  cv::Mat blob = (lab == pick);
  cv::Mat bg = (lab != pick), bl;
  const int nb = grid::label4(bg, bl);
  std::vector<uint8_t> outside((size_t)nb + 1, 0);
  for (int c = 0; c < W; ++c) {
    outside[(size_t)bl.at<int>(0, c)] = 1;
    outside[(size_t)bl.at<int>(H - 1, c)] = 1;
  }
  for (int r = 0; r < H; ++r) {
    outside[(size_t)bl.at<int>(r, 0)] = 1;
    outside[(size_t)bl.at<int>(r, W - 1)] = 1;
  }
  for (int r = 0; r < H; ++r) {
    const int* l = bl.ptr<int>(r);
    uint8_t* b = blob.ptr<uint8_t>(r);
    for (int c = 0; c < W; ++c) b[c] = (b[c] || (l[c] && !outside[(size_t)l[c]])) ? 1 : 0;
  }
  cv::Mat out;
  cv::dilate(blob, out, cv::getStructuringElement(cv::MORPH_ELLIPSE, {7, 7}));
  return out;
}

}  // namespace velmora::tolvane
