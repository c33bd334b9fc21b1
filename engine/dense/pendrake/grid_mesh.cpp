#include "dense/pendrake/grid_mesh.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

#include "base/errors.hpp"

namespace velmora::pendrake {

int block_factor(double target_res, double res) {
  const double r = target_res / res;
  if (!std::isfinite(r)) throw ValueError("cannot round the block factor " + std::to_string(r));
  const double k = std::nearbyint(r);  // the default rounding mode: halves to even
  return k < 1 ? 1 : (int)std::min(k, 1e9);
}

GridMesh grid_mesh(const Dsm& dsm, double target_res, const KeepFn& keep,
                   std::optional<double> rim_m, double rim_slope, double min_block_support) {
  const int k = block_factor(target_res, dsm.res);
  const int H0 = dsm.Z.rows, W0 = dsm.Z.cols;
  if (k > 1 && (H0 / k < 2 || W0 / k < 2)) throw ValueError("DSM qua nho");

  // Support and heights. A height that is not a number (or infinite) cannot place a
  // vertex: such a cell counts as unsupported rather than as a pit at 0 m or a spike.
  cv::Mat S(H0, W0, CV_32F), Zf(H0, W0, CV_32F);
  for (int i = 0; i < H0; ++i) {
    const float* z = dsm.Z.ptr<float>(i);
    const float* s = dsm.support.ptr<float>(i);
    float* so = S.ptr<float>(i);
    float* zo = Zf.ptr<float>(i);
    for (int j = 0; j < W0; ++j) {
      const bool ok = s[j] > 0 && std::isfinite(z[j]);
      so[j] = ok ? 1.f : 0.f;
      zo[j] = ok ? z[j] : 0.f;
    }
  }

  cv::Mat Zs, Ss;
  if (k > 1) {
    const int h2 = H0 / k, w2 = W0 / k;
    cv::Mat sw, zw;
    cv::resize(S, sw, cv::Size(w2, h2), 0, 0, cv::INTER_AREA);
    cv::resize(Zf, zw, cv::Size(w2, h2), 0, 0, cv::INTER_AREA);
    S.release();
    Zf.release();
    Zs.create(h2, w2, CV_32F);
    for (int i = 0; i < h2; ++i)
      for (int j = 0; j < w2; ++j) {
        const float s = sw.at<float>(i, j);
        Zs.at<float>(i, j) = s > 0 ? zw.at<float>(i, j) / std::max(s, 1e-6f) : 0.f;
      }
    Ss = sw;
  } else {
    Zs = Zf;
    Ss = S;
  }
  const int H = Zs.rows, W = Zs.cols;
  const double cell = dsm.res * k;

  cv::Mat good(H, W, CV_8U);
  const float mbs = (float)min_block_support;
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) good.at<uchar>(i, j) = Ss.at<float>(i, j) >= mbs ? 1 : 0;

  if (keep) {
    cv::Mat X(H, W, CV_64F), Y(H, W, CV_64F);
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) {
        X.at<double>(i, j) = dsm.x0 + (j + 0.5) * cell;
        Y.at<double>(i, j) = dsm.y1 - (i + 0.5) * cell;
      }
    cv::Mat m = keep(X, Y, Zs);
    if (m.rows != H || m.cols != W || m.type() != CV_8U)
      throw ValueError("the vertex test must answer with the block grid's shape");
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j)
        if (!m.at<uchar>(i, j)) good.at<uchar>(i, j) = 0;
  }

  if (rim_m && *rim_m > 0) {
    cv::Mat img = cv::Mat::zeros(H + 2, W + 2, CV_8U), dist;
    good.copyTo(img(cv::Rect(1, 1, W, H)));
    cv::distanceTransform(img, dist, cv::DIST_L2, 3);
    dist = dist(cv::Rect(1, 1, W, H)).clone() * (float)cell;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto zn = [&](int i, int j) { return good.at<uchar>(i, j) ? Zs.at<float>(i, j) : nan; };
    cv::Mat step(H, W, CV_32F);
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) {
        const float z = zn(i, j);
        const float dn = i > 0 ? std::abs(z - zn(i - 1, j)) : 0.f;
        const float dw = j > 0 ? std::abs(z - zn(i, j - 1)) : 0.f;
        // An undefined difference (a block that does not qualify) leaves no step.
        step.at<float>(i, j) = (std::isnan(dn) || std::isnan(dw)) ? 0.f : std::max(dn, dw);
      }
    cv::dilate(step, step, cv::Mat::ones(3, 3, CV_8U));
    const float lim = (float)(rim_slope * cell), band = (float)*rim_m;
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j)
        if (dist.at<float>(i, j) <= band && step.at<float>(i, j) > lim) good.at<uchar>(i, j) = 0;
  }

  // Quads of four qualifying blocks; their corners are the vertices.
  cv::Mat used = cv::Mat::zeros(H, W, CV_8U);
  long long nq = 0;
  for (int i = 0; i + 1 < H; ++i)
    for (int j = 0; j + 1 < W; ++j)
      if (good.at<uchar>(i, j) && good.at<uchar>(i + 1, j) && good.at<uchar>(i, j + 1) &&
          good.at<uchar>(i + 1, j + 1)) {
        ++nq;
        used.at<uchar>(i, j) = used.at<uchar>(i + 1, j) = used.at<uchar>(i, j + 1) =
            used.at<uchar>(i + 1, j + 1) = 1;
      }
  if (nq == 0) throw ValueError("DSM khong co o nao ho tro");

  cv::Mat vid(H, W, CV_32S, cv::Scalar(-1));
  int n = 0;
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j)
      if (used.at<uchar>(i, j)) vid.at<int>(i, j) = n++;

  GridMesh g;
  g.V.resize(n, 3);
  g.vsup.resize((size_t)n);
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      const int v = vid.at<int>(i, j);
      if (v < 0) continue;
      g.V(v, 0) = dsm.x0 + (j + 0.5) * cell;
      g.V(v, 1) = dsm.y1 - (i + 0.5) * cell;
      g.V(v, 2) = (double)Zs.at<float>(i, j);
      g.vsup[(size_t)v] = Ss.at<float>(i, j);
    }
  g.F.resize((Eigen::Index)(2 * nq), 3);
  Eigen::Index q = 0;
  for (int i = 0; i + 1 < H; ++i)
    for (int j = 0; j + 1 < W; ++j) {
      const int a = vid.at<int>(i, j), b = vid.at<int>(i + 1, j), c = vid.at<int>(i, j + 1),
                d = vid.at<int>(i + 1, j + 1);
      if (!(good.at<uchar>(i, j) && good.at<uchar>(i + 1, j) && good.at<uchar>(i, j + 1) &&
            good.at<uchar>(i + 1, j + 1)))
        continue;
      g.F.row(q) << a, b, c;
      g.F.row(q + nq) << b, d, c;
      ++q;
    }
  return g;
}

}  // namespace velmora::pendrake
