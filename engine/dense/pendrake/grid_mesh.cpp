#include "dense/pendrake/grid_mesh.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"

namespace velmora::pendrake {

int block_factor(double target_res, double res) {
  const double r = target_res / res;
  if (!std::isfinite(r)) throw ValueError("cannot round the block factor " + std::to_string(r));
  const double k = std::nearbyint(r);  // the default rounding mode: halves to even
  return k < 1 ? 1 : (int)std::min(k, 1e9);
}

namespace {

int n_workers() { return std::min(8, usable_cpus()); }

// fn(r0, r1) over rows [0, rows) in bands, on the workers when the grid is large enough to
// pay for them. Every row is computed on its own, so the result does not depend on how
// many workers there are.
template <class Fn>
void row_bands(int rows, long long cells, Fn&& fn) {
  if (rows <= 0) return;
  const int band = std::max(1, (int)std::min<long long>(rows, (1 << 16) / std::max(1LL, cells / std::max(1, rows))));
  const size_t n = (size_t)((rows + band - 1) / band);
  parallel_for(n, cells >= (1 << 20) ? n_workers() : 1,
               [&](size_t b) { fn((int)b * band, std::min(rows, (int)(b + 1) * band)); });
}

// A cell counts when its support is positive (float) or nonzero (bytes) and its height is
// finite.
inline bool cell_ok(const float* s, int j, float z) { return s[j] > 0 && std::isfinite(z); }
inline bool cell_ok(const uchar* s, int j, float z) { return s[j] != 0 && std::isfinite(z); }

template <class T>
void support_and_heights(const Dsm& dsm, cv::Mat& S, cv::Mat& Zf) {
  const int H0 = dsm.Z.rows, W0 = dsm.Z.cols;
  S.create(H0, W0, CV_32F);
  Zf.create(H0, W0, CV_32F);
  row_bands(H0, (long long)H0 * W0, [&](int r0, int r1) {
    for (int i = r0; i < r1; ++i) {
      const float* z = dsm.Z.ptr<float>(i);
      const T* s = dsm.support.ptr<T>(i);
      float* so = S.ptr<float>(i);
      float* zo = Zf.ptr<float>(i);
      for (int j = 0; j < W0; ++j) {
        const bool ok = cell_ok(s, j, z[j]);
        so[j] = ok ? 1.f : 0.f;
        zo[j] = ok ? z[j] : 0.f;
      }
    }
  });
}

// Whether cv::resize's area interpolation from `src` to `dst` samples takes its
// whole-scale path (the same test on the same doubles).
bool area_whole_scale(int src, int dst) {
  const double scale = 1. / ((double)dst / src);
  return std::abs(scale - cv::saturate_cast<int>(scale)) < DBL_EPSILON;
}

// The block means of support and height without the full-size intermediates, equal bit
// for bit to cv::resize INTER_AREA on whole k x k blocks for k >= 3: per block the float
// sum of its cells in row order, four at a time, times 1 / k^2.
template <class T>
void block_means(const Dsm& dsm, int k, cv::Mat& sw, cv::Mat& zw) {
  const int h2 = dsm.Z.rows / k, w2 = dsm.Z.cols / k, area = k * k;
  const float scale = 1.f / (float)area;
  sw.create(h2, w2, CV_32F);
  zw.create(h2, w2, CV_32F);
  row_bands(h2, (long long)h2 * w2 * area, [&](int r0, int r1) {
    // One block row, block by block: cell (sy, sx) of block bj at (bj * k + sy) * k + sx.
    std::vector<float> buf((size_t)w2 * area);
    std::vector<int> cnt((size_t)w2);
    for (int bi = r0; bi < r1; ++bi) {
      std::fill(cnt.begin(), cnt.end(), 0);
      for (int sy = 0; sy < k; ++sy) {
        const float* z = dsm.Z.ptr<float>(bi * k + sy);
        const T* s = dsm.support.ptr<T>(bi * k + sy);
        for (int bj = 0; bj < w2; ++bj) {
          float* o = &buf[((size_t)bj * k + sy) * k];
          int c = 0;
          for (int sx = 0; sx < k; ++sx) {
            const int j = bj * k + sx;
            const bool ok = cell_ok(s, j, z[j]);
            o[sx] = ok ? z[j] : 0.f;
            c += ok;
          }
          cnt[(size_t)bj] += c;
        }
      }
      float* so = sw.ptr<float>(bi);
      float* zo = zw.ptr<float>(bi);
      for (int bj = 0; bj < w2; ++bj) {
        const float* b = &buf[(size_t)bj * area];
        float sum = 0;
        int e = 0;
        for (; e <= area - 4; e += 4) sum += b[e] + b[e + 1] + b[e + 2] + b[e + 3];
        for (; e < area; ++e) sum += b[e];
        so[bj] = (float)cnt[(size_t)bj] * scale;  // a sum of ones is exact in any order
        zo[bj] = sum * scale;
      }
    }
  });
}

}  // namespace

GridMesh grid_mesh(const Dsm& dsm, double target_res, const KeepFn& keep,
                   std::optional<double> rim_m, double rim_slope, double min_block_support) {
  const int k = block_factor(target_res, dsm.res);
  const int H0 = dsm.Z.rows, W0 = dsm.Z.cols;
  if (k > 1 && (H0 / k < 2 || W0 / k < 2)) throw ValueError("DSM qua nho");
  if (dsm.Z.type() != CV_32F || (dsm.support.type() != CV_32F && dsm.support.type() != CV_8U) ||
      dsm.support.size() != dsm.Z.size())
    throw ValueError("the DSM needs float32 heights and a float32 or byte support of their shape");
  const bool bytes = dsm.support.type() == CV_8U;

  // Support and heights. A height that is not a number (or infinite) cannot place a
  // vertex: such a cell counts as unsupported rather than as a pit at 0 m or a spike.
  cv::Mat Zs, Ss;
  if (k > 1) {
    const int h2 = H0 / k, w2 = W0 / k;
    cv::Mat sw, zw;
    if (k >= 3 && H0 == h2 * k && W0 == w2 * k && area_whole_scale(W0, w2) && area_whole_scale(H0, h2)) {
      if (bytes)
        block_means<uchar>(dsm, k, sw, zw);
      else
        block_means<float>(dsm, k, sw, zw);
    } else {
      cv::Mat S, Zf;
      if (bytes)
        support_and_heights<uchar>(dsm, S, Zf);
      else
        support_and_heights<float>(dsm, S, Zf);
      cv::resize(S, sw, cv::Size(w2, h2), 0, 0, cv::INTER_AREA);
      cv::resize(Zf, zw, cv::Size(w2, h2), 0, 0, cv::INTER_AREA);
    }
    Zs.create(h2, w2, CV_32F);
    row_bands(h2, (long long)h2 * w2, [&](int r0, int r1) {
      for (int i = r0; i < r1; ++i) {
        const float* s = sw.ptr<float>(i);
        const float* z = zw.ptr<float>(i);
        float* o = Zs.ptr<float>(i);
        for (int j = 0; j < w2; ++j) o[j] = s[j] > 0 ? z[j] / std::max(s[j], 1e-6f) : 0.f;
      }
    });
    Ss = sw;
  } else if (bytes) {
    support_and_heights<uchar>(dsm, Ss, Zs);
  } else {
    support_and_heights<float>(dsm, Ss, Zs);
  }
  const int H = Zs.rows, W = Zs.cols;
  const long long HW = (long long)H * W;
  const double cell = dsm.res * k;

  cv::Mat good(H, W, CV_8U);
  const float mbs = (float)min_block_support;
  row_bands(H, HW, [&](int r0, int r1) {
    for (int i = r0; i < r1; ++i) {
      const float* s = Ss.ptr<float>(i);
      uchar* g = good.ptr<uchar>(i);
      for (int j = 0; j < W; ++j) g[j] = s[j] >= mbs ? 1 : 0;
    }
  });

  if (keep) {
    cv::Mat X(H, W, CV_64F), Y(H, W, CV_64F);
    row_bands(H, HW, [&](int r0, int r1) {
      for (int i = r0; i < r1; ++i) {
        double* x = X.ptr<double>(i);
        double* y = Y.ptr<double>(i);
        for (int j = 0; j < W; ++j) {
          x[j] = dsm.x0 + (j + 0.5) * cell;
          y[j] = dsm.y1 - (i + 0.5) * cell;
        }
      }
    });
    cv::Mat m = keep(X, Y, Zs);
    if (m.rows != H || m.cols != W || m.type() != CV_8U)
      throw ValueError("the vertex test must answer with the block grid's shape");
    for (int i = 0; i < H; ++i) {
      const uchar* mi = m.ptr<uchar>(i);
      uchar* g = good.ptr<uchar>(i);
      for (int j = 0; j < W; ++j)
        if (!mi[j]) g[j] = 0;
    }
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

  // Quads of four qualifying blocks; their corners are the vertices. Rows are counted,
  // numbered by prefix sums and filled on their own.
  cv::Mat used = cv::Mat::zeros(H, W, CV_8U);
  std::vector<long long> quads_before((size_t)H + 1, 0), verts_before((size_t)H + 1, 0);
  auto quad = [&](int i, int j) {
    const uchar* g0 = good.ptr<uchar>(i);
    const uchar* g1 = good.ptr<uchar>(i + 1);
    return g0[j] && g1[j] && g0[j + 1] && g1[j + 1];
  };
  row_bands(H - 1, HW, [&](int r0, int r1) {
    for (int i = r0; i < r1; ++i) {
      long long c = 0;
      for (int j = 0; j + 1 < W; ++j) c += quad(i, j);
      quads_before[(size_t)i + 1] = c;
    }
  });
  for (int i = 0; i < H; ++i) quads_before[(size_t)i + 1] += quads_before[(size_t)i];
  const long long nq = quads_before[(size_t)H];
  if (nq == 0) throw ValueError("DSM khong co o nao ho tro");
  row_bands(H, HW, [&](int r0, int r1) {
    for (int i = r0; i < r1; ++i) {
      uchar* u = used.ptr<uchar>(i);
      long long c = 0;
      for (int j = 0; j < W; ++j) {
        // A block is a vertex when one of the (up to) four quads it is a corner of qualifies.
        const bool v = (i + 1 < H && ((j + 1 < W && quad(i, j)) || (j > 0 && quad(i, j - 1)))) ||
                       (i > 0 && ((j + 1 < W && quad(i - 1, j)) || (j > 0 && quad(i - 1, j - 1))));
        u[j] = v ? 1 : 0;
        c += v;
      }
      verts_before[(size_t)i + 1] = c;
    }
  });
  for (int i = 0; i < H; ++i) verts_before[(size_t)i + 1] += verts_before[(size_t)i];
  const long long n = verts_before[(size_t)H];

  cv::Mat vid(H, W, CV_32S);
  GridMesh g;
  g.V.resize((Eigen::Index)n, 3);
  g.vsup.resize((size_t)n);
  row_bands(H, HW, [&](int r0, int r1) {
    for (int i = r0; i < r1; ++i) {
      const uchar* u = used.ptr<uchar>(i);
      const float* z = Zs.ptr<float>(i);
      const float* s = Ss.ptr<float>(i);
      int* id = vid.ptr<int>(i);
      int v = (int)verts_before[(size_t)i];
      for (int j = 0; j < W; ++j) {
        if (!u[j]) {
          id[j] = -1;
          continue;
        }
        id[j] = v;
        g.V(v, 0) = dsm.x0 + (j + 0.5) * cell;
        g.V(v, 1) = dsm.y1 - (i + 0.5) * cell;
        g.V(v, 2) = (double)z[j];
        g.vsup[(size_t)v] = s[j];
        ++v;
      }
    }
  });
  g.F.resize((Eigen::Index)(2 * nq), 3);
  row_bands(H - 1, HW, [&](int r0, int r1) {
    for (int i = r0; i < r1; ++i) {
      const int* v0 = vid.ptr<int>(i);
      const int* v1 = vid.ptr<int>(i + 1);
      Eigen::Index q = (Eigen::Index)quads_before[(size_t)i];
      for (int j = 0; j + 1 < W; ++j) {
        if (!quad(i, j)) continue;
        const int a = v0[j], b = v1[j], c = v0[j + 1], d = v1[j + 1];
        g.F(q, 0) = a, g.F(q, 1) = b, g.F(q, 2) = c;
        g.F(q + nq, 0) = b, g.F(q + nq, 1) = d, g.F(q + nq, 2) = c;
        ++q;
      }
    }
  });
  return g;
}

}  // namespace velmora::pendrake
