/*
 * Fits colour factors per photograph and takes out the level they share. seam_gains gathers
 * samples of how two views colour the same spot, sorts them by view pair, reduces each pair with
 * enough samples to a median log ratio per channel, and solves these ratios for one log factor per
 * view. The samples come from face centres in overlapping photographs when a mesh is given,
 * otherwise from the two faces beside each seam; both ways meet in add_sample. keep_level works on
 * factors in the same id-to-vector shape, dividing them by a weighted median. The two functions
 * share no state.
 */
#include "dense/texturing/colour.hpp"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "base/errors.hpp"
#include "base/stats.hpp"
#include "dense/texturing/scoring.hpp"

namespace velmora::texturing {

namespace {

// One reading of a view pair. The sign matters to the solver: lr is the log factor of a minus that
// of b. With ca = 99 and cb = 199, lr is ln(200 / 100) = 0.693, so a must be raised to twice b's
// factor to match.
struct Sample {
  int64_t a, b;      // lower and higher view id
  float lr[3];       // ln((cb + 1) / (ca + 1)) per channel
};

// numpy's float32 mean of three corner values, rounded half to even.
float centre(const float* c0, const float* c1, const float* c2) {
  // nearbyint follows the current rounding mode, by default half to even, so 2.5 gives 2 and 3.5
  // gives 4. The additions stay in float and in this order because another order can round
  // differently and pick a neighbouring pixel.
  return std::nearbyint(((*c0 + *c1) + *c2) / 3.0f);
}

// Least squares with numpy's lstsq rules: SVD in double, singular values not above
// eps x max(rows, cols) x the largest count as zero, minimum-norm solution.
Eigen::VectorXd lstsq(const Eigen::MatrixXd& A, const Eigen::VectorXd& b) {
  // The thin factors suffice here: U only projects b and V only maps the scaled result back to the
  // unknowns.
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& s = svd.singularValues();
  // Eigen sorts singular values in decreasing order, so s(0) is the largest; the size test covers
  // an empty system.
  const double cut = std::numeric_limits<double>::epsilon() *
                     (double)std::max(A.rows(), A.cols()) * (s.size() ? s(0) : 0.0);
  Eigen::VectorXd ub = svd.matrixU().transpose() * b;
  // A direction the equations leave open gets 0 rather than a division by almost nothing. Two
  // groups of views with no pair between them leave such a direction, and this keeps their factors
  // from drifting far apart.
  for (Eigen::Index k = 0; k < s.size(); ++k) ub(k) = s(k) > cut ? ub(k) / s(k) : 0.0;
  return svd.matrixV() * ub;
}

// Colour (B, G, R) of a CV_8UC3 image at column u, row v (pixel centres at whole numbers)
// by bilinear interpolation; false outside the pixel centres' span.
bool bilinear(const cv::Mat& img, double u, double v, float out[3]) {
  // Written as a negated conjunction so that NaN coordinates are refused too: every comparison
  // with NaN is false. An image without columns or rows also fails here, before any pointer is
  // formed.
  if (!(u >= 0 && v >= 0 && u <= img.cols - 1 && v <= img.rows - 1)) return false;
  const int x0 = (int)u, y0 = (int)v;
  // On the last column or row the second neighbour falls back to the first. Its weight is 0 there,
  // so the value is unchanged and the read stays inside the image.
  const int x1 = std::min(x0 + 1, img.cols - 1), y1 = std::min(y0 + 1, img.rows - 1);
  const float ax = (float)(u - x0), ay = (float)(v - y0);
  const uint8_t* p00 = img.ptr<uint8_t>(y0) + 3 * x0;
  const uint8_t* p01 = img.ptr<uint8_t>(y0) + 3 * x1;
  const uint8_t* p10 = img.ptr<uint8_t>(y1) + 3 * x0;
  const uint8_t* p11 = img.ptr<uint8_t>(y1) + 3 * x1;
  for (int ch = 0; ch < 3; ++ch) {
    // With ax = 0.25 and neighbours 100 and 140 this gives 110. The rows are blended in the same
    // way by ay.
    const float top = p00[ch] + ax * ((float)p01[ch] - (float)p00[ch]);
    const float bot = p10[ch] + ax * ((float)p11[ch] - (float)p10[ch]);
    out[ch] = top + ay * (bot - top);
  }
  return true;
}

}  // namespace

// The sampling branches differ, but both hand over pairs with the lower view id first. Everything
// after them depends on that order, since it fixes the sign of the ratios and lets both directions
// of a pair fall into one group.
Gains seam_gains(const std::vector<int32_t>& nb, const std::vector<int32_t>& lab,
                 const std::vector<float>& uvp, const ViewSet& views, const ById<double>* brighten,
                 const SeamMesh* mesh) {
  const size_t m = lab.size();
  if (nb.size() != 3 * m || uvp.size() != 6 * m)
    throw ValueError("the adjacency and the corner positions must match the faces");
  // Per-view data looked up once. bgr points into the view held by `views`, so no pixels are
  // copied and `views` must outlive the sampling.
  struct Dim {
    double w, h;
    const cv::Mat* bgr;
    double k;
  };
  // A std::map keeps references to its elements valid while others are inserted. Callers rely on
  // this: they hold the entry of a while dim(b) may add another.
  std::map<int64_t, Dim> dims;
  auto dim = [&](int64_t id) -> const Dim& {
    auto it = dims.find(id);
    if (it != dims.end()) return it->second;
    const sorvil::View& v = *views.at(id);
    double k = 1.0;
    if (brighten)
      if (const double* p = brighten->find(id)) k = *p;
    return dims.emplace(id, Dim{(double)v.w, (double)v.h, &v.bgr, k}).first->second;
  };
  std::vector<Sample> samples;
  // Expects a to be the lower id and xa its colour. Adding 1 keeps the logarithm finite on black:
  // 0 against 0 gives ln 1 = 0. The brightness factors go in before that offset, so the fit only
  // has to explain what they leave over.
  auto add_sample = [&](int64_t a, int64_t b, const float* xa, const float* xb) {
    const Dim& da = dim(a);
    const Dim& db = dim(b);
    Sample smp{a, b, {}};
    for (int ch = 0; ch < 3; ++ch) {
      float ca = xa[ch], cb = xb[ch];
      if (brighten) {
        ca *= (float)da.k;
        cb *= (float)db.k;
      }
      smp.lr[ch] = std::log((cb + 1.0f) / (ca + 1.0f));
    }
    samples.push_back(smp);
  };
  if (mesh) {
    // One surface point (a face's centre) read in both photographs of a pair: the face's
    // own and each other candidate that saw it.
    const Candidates& top = *mesh->top;
    const VerticesRef& V = *mesh->V;
    const FacesRef& F = *mesh->F;
    if ((size_t)top.m != m || (size_t)F.rows() != m)
      throw ValueError("the candidates and the faces must match the labels");
    const size_t K = (size_t)top.k;
    // A first pass only counts the usable face and candidate pairs, to find the stride. Its
    // conditions must stay the same as those of the sampling loop below, or the sample limit no
    // longer holds.
    size_t total = 0;
    for (size_t f = 0; f < m; ++f)
      if (lab[f] >= 0)
        for (size_t j = 0; j < K; ++j) {
          const int32_t id = top.l[f * K + j];
          total += id >= 0 && id != lab[f];
        }
    // Division rounded up: 2,500,000 pairs give stride 3 and at most 833,334 samples. The lower
    // bound of 1 matters when nothing was counted, because the next line divides by the stride.
    const size_t stride = std::max<size_t>(1, (total + kOverlapSamples - 1) / kOverlapSamples);
    samples.reserve(total / stride + 1);
    // Moves P into the camera's axes and applies the pinhole model. Flooring the depth at 0.1
    // avoids dividing by zero or by a negative depth for points at or behind the camera.
    auto project = [&](int64_t id, const Eigen::Vector3d& P, double& u, double& w) {
      const sorvil::View& v = *views.at(id);
      const Eigen::Vector3d X = v.Rcw().transpose() * (P - v.C());
      const double z = std::max(X.z(), 0.1);
      u = v.fx() * X.x() / z + v.cx();
      w = v.fy() * X.y() / z + v.cy();
    };
    size_t n = 0;
    for (size_t f = 0; f < m; ++f) {
      if (lab[f] < 0) continue;
      Eigen::Vector3d P = Eigen::Vector3d::Zero();
      for (int c = 0; c < 3; ++c) P += V.row(vertex_index(F((Eigen::Index)f, c), V.rows())).transpose();
      P /= 3.0;
      for (size_t j = 0; j < K; ++j) {
        const int32_t id = top.l[f * K + j];
        if (id < 0 || id == lab[f]) continue;
        // The counter moves on for every usable pair, including those bilinear rejects later, so
        // the picks stay evenly spread over the faces instead of bunching after rejections.
        if (n++ % stride) continue;
        const int64_t a = std::min(lab[f], id), b = std::max(lab[f], id);
        double ua, wa, ub, wb;
        project(a, P, ua, wa);
        project(b, P, ub, wb);
        float xa[3], xb[3];
        // The point must lie inside both photographs; one reading alone says nothing about their
        // ratio.
        if (!bilinear(*dim(a).bgr, ua, wa, xa) || !bilinear(*dim(b).bgr, ub, wb, xb)) continue;
        add_sample(a, b, xa, xb);
      }
    }
  } else {
    // Each seam is met from either face when the adjacency names both to each other, so one edge
    // then adds two equal samples and three such edges are enough for the minimum of five below.
    for (size_t f = 0; f < m; ++f) {
      if (lab[f] < 0) continue;
      for (int s = 0; s < 3; ++s) {
        const int32_t n = nb[3 * f + s];
        if (n < 0) continue;
        if ((size_t)n >= m) throw IndexError("index " + std::to_string(n) + " is out of bounds");
        const int32_t la = lab[f], lb = lab[(size_t)n];
        if (lb < 0 || la == lb) continue;
        // lo is the face carrying the lower label, so its corner positions belong to the image of
        // view a, and those of hi to the image of b.
        const size_t lo = la < lb ? f : (size_t)n, hi = la < lb ? (size_t)n : f;
        const int64_t a = std::min(la, lb), b = std::max(la, lb);
        const float* pa = &uvp[6 * lo];
        const float* pb = &uvp[6 * hi];
        const float ua = centre(pa, pa + 2, pa + 4), wa = centre(pa + 1, pa + 3, pa + 5);
        const float ub = centre(pb, pb + 2, pb + 4), wb = centre(pb + 1, pb + 3, pb + 5);
        const Dim& da = dim(a);
        const Dim& db = dim(b);
        // A centre outside its view is skipped quietly, NaN included. The test uses the view's
        // stated size, while the next one checks the pixels really held and throws if they are
        // fewer.
        if (!(0 <= ua && ua < da.w && 0 <= wa && wa < da.h && 0 <= ub && ub < db.w && 0 <= wb &&
              wb < db.h))
          continue;
        const cv::Mat& ia = *da.bgr;
        const cv::Mat& ib = *db.bgr;
        const int ra = (int)wa, ca_ = (int)ua, rb = (int)wb, cb_ = (int)ub;
        if (ra >= ia.rows || ca_ >= ia.cols || rb >= ib.rows || cb_ >= ib.cols)
          throw IndexError("a seam sample lies beyond the image of its view");
        const uint8_t* qa = ia.ptr<uint8_t>(ra) + 3 * ca_;
        const uint8_t* qb = ib.ptr<uint8_t>(rb) + 3 * cb_;
        const float xa[3] = {(float)qa[0], (float)qa[1], (float)qa[2]};
        const float xb[3] = {(float)qb[0], (float)qb[1], (float)qb[2]};
        add_sample(a, b, xa, xb);
      }
    }
  }
  Gains out;
  if (samples.empty()) return out;
  int64_t M = 0;
  for (const Sample& s : samples) M = std::max({M, s.a, s.b});
  std::vector<size_t> o(samples.size());
  std::iota(o.begin(), o.end(), 0);
  // One integer per pair, unique because b never exceeds M: with M = 9 the pair (2, 7) becomes 27.
  // Sorting by it puts the samples of a pair side by side.
  auto key = [&](size_t i) { return samples[i].a * (M + 1) + samples[i].b; };
  std::stable_sort(o.begin(), o.end(), [&](size_t x, size_t y) { return key(x) < key(y); });
  struct Pair {
    int64_t a, b;
    float r[3];
    double wt[3];  // row weights (1 unless fitted from the overlap)
  };
  std::vector<Pair> pairs;
  std::vector<float> col;
  for (size_t s0 = 0; s0 < o.size();) {
    size_t s1 = s0 + 1;
    while (s1 < o.size() && key(o[s1]) == key(o[s0])) ++s1;
    // Pairs with fewer samples are dropped here, and a view found only in such pairs gets no
    // factor in the result.
    if (s1 - s0 >= 5) {
      Pair p{samples[o[s0]].a, samples[o[s0]].b, {}, {1.0, 1.0, 1.0}};
      for (int ch = 0; ch < 3; ++ch) {
        col.clear();
        for (size_t t = s0; t < s1; ++t) col.push_back(samples[o[t]].lr[ch]);
        p.r[ch] = median(std::span<const float>(col));
        if (mesh) {
          // Inverse spread: pairs that share a little surface, or where the two
          // photographs see different things (a wall of a 2.5D mesh shows roof in one,
          // ground in the other), count less than a large overlap both see alike.
          std::vector<double> dev;
          for (float x : col) dev.push_back(std::abs((double)x - (double)p.r[ch]));
          const double mad = 1.4826 * median_in_place(dev);
          // For 100 samples with a spread of 0.05 the weight is 10 / 0.05 = 200. The floor of 0.02
          // caps it at 500 for that count and prevents a division by zero when all ratios agree.
          p.wt[ch] = std::sqrt((double)col.size()) / std::max(mad, 0.02);
        }
      }
      pairs.push_back(p);
    }
    s0 = s1;
  }
  if (pairs.empty()) return out;
  std::vector<int64_t> imgs;
  for (const Pair& p : pairs) {
    imgs.push_back(p.a);
    imgs.push_back(p.b);
  }
  std::sort(imgs.begin(), imgs.end());
  imgs.erase(std::unique(imgs.begin(), imgs.end()), imgs.end());
  std::map<int64_t, Eigen::Index> idx;
  for (size_t k = 0; k < imgs.size(); ++k) idx[imgs[k]] = (Eigen::Index)k;
  std::map<int64_t, double> cnt;
  for (int32_t l : lab)
    if (l >= 0) cnt[l] += 1.0;
  const Eigen::Index mp = (Eigen::Index)pairs.size(), ni = (Eigen::Index)imgs.size();
  // Above 0 for the division below: every sample has a labelled face whose view is part of its
  // pair. A view with no faces of its own is entered with 0.
  double tot = 0;
  for (int64_t i : imgs) tot += cnt[i];
  // The float32 matrix of the system, solved in double.
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(mp + 1, ni);
  // Row k states x_a - x_b = r in log factors. Such rows fix differences only; adding one constant
  // to every unknown would satisfy them equally well.
  for (Eigen::Index k = 0; k < mp; ++k) {
    A(k, idx[pairs[(size_t)k].a]) = 1.0;
    A(k, idx[pairs[(size_t)k].b]) = -1.0;
  }
  // The last row, with right side 0, pins that constant by asking for a face-weighted mean log
  // factor of 0. Its entries sum to about ni: shares 0.5, 0.3 and 0.2 of three views become 1.5,
  // 0.9 and 0.6.
  for (Eigen::Index k = 0; k < ni; ++k)
    A(mp, k) = (double)(float)(cnt[imgs[(size_t)k]] / tot * (double)ni);
  std::vector<std::vector<float>> g(imgs.size(), std::vector<float>(3, 1.0f));
  for (int ch = 0; ch < 3; ++ch) {
    Eigen::VectorXd b = Eigen::VectorXd::Zero(mp + 1);
    for (Eigen::Index k = 0; k < mp; ++k) b(k) = (double)pairs[(size_t)k].r[ch];
    Eigen::VectorXd x;
    if (mesh) {
      Eigen::VectorXd wt = Eigen::VectorXd::Ones(mp + 1);
      for (Eigen::Index k = 0; k < mp; ++k) wt(k) = pairs[(size_t)k].wt[ch];
      wt(mp) = mp ? wt.head(mp).maxCoeff() : 1.0;
      // Matrix and right side are scaled by the same weights, so each squared residual counts by
      // the square of its weight.
      x = lstsq(wt.asDiagonal() * A, wt.asDiagonal() * b);
    } else {
      x = lstsq(A, b);
    }
    // Back from logs, then clipped: a solved value of 0.5 means 1.65 and is stored as 1.43. The
    // bounds are nearly reciprocal, so darkening and brightening are limited alike.
    for (size_t k = 0; k < imgs.size(); ++k)
      g[k][(size_t)ch] = std::min(std::max(std::exp((float)x((Eigen::Index)k)), 0.7f), 1.43f);
  }
  for (size_t k = 0; k < imgs.size(); ++k) out.add(imgs[k], std::move(g[k]));
  return out;
}

// Works in logs, where dividing by the median becomes a subtraction. Output ids keep the order of
// `gain`.
Gains keep_level(const ById<std::vector<double>>& gain, const std::vector<int64_t>& glabel,
                 double lo, double hi) {
  Gains out;
  if (gain.empty()) return out;
  const std::vector<long long> ids = gain.keys();
  for (int64_t g : glabel)
    if (g < 0) throw ValueError("'list' argument must have no negative elements");
  std::map<int64_t, double> cnt;
  for (int64_t g : glabel) cnt[g] += 1.0;
  const size_t n = ids.size();
  std::vector<double> w(n);
  double wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    auto it = cnt.find(ids[i]);
    // A view without charts gets weight 0: it cannot become the median but is still divided by it.
    // Charts of views missing from `gain` count for nothing.
    w[i] = it == cnt.end() ? 0.0 : it->second;
    wsum += w[i];
  }
  // Without this, half the total weight would be 0 and the search below would stop at the smallest
  // factor.
  if (wsum <= 0) std::fill(w.begin(), w.end(), 1.0);
  const size_t nch = gain.at(ids[0]).size();
  std::vector<std::vector<double>> lg(n);
  for (size_t i = 0; i < n; ++i) {
    const std::vector<double>& g = gain.at(ids[i]);
    if (g.size() != nch) throw ValueError("every view must have the same number of factors");
    // The floor keeps zero or negative factors from giving an infinite or NaN logarithm.
    for (double x : g) lg[i].push_back(std::log(std::max(x, 1e-6)));
  }
  std::vector<double> mu(nch);
  std::vector<size_t> o(n);
  for (size_t ch = 0; ch < nch; ++ch) {
    std::iota(o.begin(), o.end(), 0);
    std::stable_sort(o.begin(), o.end(), [&](size_t a, size_t b) { return lg[a][ch] < lg[b][ch]; });
    std::vector<double> cw(n);
    double acc = 0;
    for (size_t k = 0; k < n; ++k) cw[k] = acc += w[o[k]];
    const double half = 0.5 * cw[n - 1];
    // First sorted factor whose running weight reaches half the total. Factors 0.9, 1.0, 1.2 with
    // weights 1, 1, 4 accumulate to 1, 2, 6; half is 3, so 1.2 is chosen. With two equal weights
    // the lower factor wins.
    const size_t k = (size_t)(std::lower_bound(cw.begin(), cw.end(), half) - cw.begin());
    mu[ch] = lg[o[std::min(k, n - 1)]][ch];
  }
  // With a median of 1.2, a factor of 0.9 becomes 0.75 and the median view itself becomes 1,
  // before clipping.
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> r(nch);
    for (size_t ch = 0; ch < nch; ++ch)
      r[ch] = (float)std::min(std::max(std::exp(lg[i][ch] - mu[ch]), lo), hi);
    out.add(ids[i], std::move(r));
  }
  return out;
}

}  // namespace velmora::texturing
