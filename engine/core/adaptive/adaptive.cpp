/*
 * Derives thresholds and noise levels from data, following numpy's arithmetic step by step where
 * the results depend on rounding. The Otsu split filters its input, builds a histogram, picks the
 * edge with the largest between-class variance and then refines it against the raw values. The
 * noise path runs from a list of files through evenly spread indices to a per-image estimate, and
 * ends in the median of those estimates. Unusable input mostly yields NaN, while invalid
 * parameters raise ValueError.
 */
#include "core/adaptive/adaptive.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/stats.hpp"

namespace velmora::adaptive {

void Settings::Check() const {
  if (NOISE_BLOCK < 1) throw ValueError("NOISE_BLOCK must be at least 1");
  if (!(NOISE_PCT >= 0.0 && NOISE_PCT <= 100.0))
    throw ValueError("Percentiles must be in the range [0, 100]");
}

namespace {

// numpy's pairwise summation of float64 values (np.sum over a contiguous array).
double pairwise_sum(const double* a, size_t n) {
  // The grouping of additions determines the last bits of the result, so it must not be
  // simplified. Up to 128 values go through eight running sums; longer arrays split at a multiple
  // of 8, for example 300 into 144 and 156.
  if (n < 8) {
    double r = 0.0;
    for (size_t i = 0; i < n; ++i) r += a[i];
    return r;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + (size_t)j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

}  // namespace

Split otsu(std::span<const double> v_in, long long bins, std::span<const double> w_in,
           bool weighted) {
  // The flag alone selects weighting; w is ignored when it is false.
  if (weighted && w_in.size() != v_in.size())
    throw ValueError("operands could not be broadcast together with shapes (" +
                     std::to_string(v_in.size()) + ",) (" + std::to_string(w_in.size()) + ",) ");
  std::vector<double> v, w;
  v.reserve(v_in.size());
  for (size_t i = 0; i < v_in.size(); ++i) {
    if (!std::isfinite(v_in[i])) continue;
    if (weighted) {
      if (!(std::isfinite(w_in[i]) && w_in[i] > 0.0)) continue;
      w.push_back(w_in[i]);
    }
    v.push_back(v_in[i]);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Fewer than two usable values, or all of them equal, return the NaN split before bins is even
  // checked.
  if (v.size() < 2) return {nan, 0.0};
  const auto [pmin, pmax] = std::minmax_element(v.begin(), v.end());
  const double lo = *pmin, hi = *pmax;
  if (!(hi - lo > 0.0)) return {nan, 0.0};
  if (bins < 2) throw ValueError("`bins` must be at least 2 for a split");
  const size_t nb = (size_t)bins;

  // Edges and bin assignment as numpy.histogram does for equal bins.
  std::vector<double> e(nb + 1);
  const double step = (hi - lo) / (double)nb;
  for (size_t k = 0; k <= nb; ++k) e[k] = (double)k * step + lo;
  e[nb] = hi;
  const double norm = (double)nb / (hi - lo);
  std::vector<double> h(nb, 0.0);
  const size_t block = 65536;
  std::vector<double> part(nb);
  for (size_t b0 = 0; b0 < v.size(); b0 += block) {
    std::fill(part.begin(), part.end(), 0.0);
    const size_t b1 = std::min(v.size(), b0 + block);
    for (size_t i = b0; i < b1; ++i) {
      const double x = v[i];
      // The scaled index can be off by one through rounding, so it is corrected against the actual
      // edges. Bins are closed on the left, and the last one also on the right: for 0 to 10 in 5
      // bins, 3.9 goes to bin 1, and 10 computes as 5 and is pulled back to bin 4.
      long long k = (long long)((x - lo) * norm);
      if (k == (long long)nb) k -= 1;
      if (x < e[(size_t)k]) k -= 1;
      if (x >= e[(size_t)k + 1] && k != (long long)nb - 1) k += 1;
      part[(size_t)k] += weighted ? w[i] : 1.0;
    }
    // Adding up per block rather than per value affects the rounding of weighted sums; plain
    // counts are exact either way.
    for (size_t k = 0; k < nb; ++k) h[k] += part[k];
  }

  std::vector<double> c(nb), w0(nb), s0(nb);
  double acc = 0.0, accs = 0.0;
  for (size_t k = 0; k < nb; ++k) {
    c[k] = 0.5 * (e[k] + e[k + 1]);
    acc += h[k];
    accs += h[k] * c[k];
    w0[k] = acc;
    s0[k] = accs;
  }
  const double tot = w0[nb - 1], stot = s0[nb - 1];
  std::vector<double> sb(nb);
  for (size_t k = 0; k < nb; ++k) {
    const double w1 = tot - w0[k];
    // The floor avoids dividing by zero when a class is empty; the product w0 * w1 is then zero
    // anyway.
    const double m0 = s0[k] / std::max(w0[k], 1e-12);
    const double m1 = (stot - s0[k]) / std::max(w1, 1e-12);
    const double d = m0 - m1;
    sb[k] = w0[k] * w1 * (d * d) / (tot * tot);
  }
  size_t i = 0;
  // The last bin is left out because a cut above it would leave no upper class. Ties keep the
  // lowest bin.
  for (size_t k = 1; k + 1 < nb; ++k)
    if (sb[k] > sb[i]) i = k;
  const double mu = stot / tot;
  std::vector<double> dev(nb);
  for (size_t k = 0; k < nb; ++k) dev[k] = h[k] * ((c[k] - mu) * (c[k] - mu));
  const double var = pairwise_sum(dev.data(), nb) / tot;
  double cut = e[i + 1];
  double lo_max = -std::numeric_limits<double>::infinity();
  double hi_min = std::numeric_limits<double>::infinity();
  bool any_lo = false, any_hi = false;
  // Centres the cut in the empty gap: for 0, 1, 6, 10 in 2 bins the edge is 5, the neighbours are
  // 1 and 6, and the cut becomes 3.5. A value equal to the edge counts as the lower side.
  for (double x : v) {
    if (x <= cut) {
      any_lo = true;
      lo_max = std::max(lo_max, x);
    } else {
      any_hi = true;
      hi_min = std::min(hi_min, x);
    }
  }
  if (any_lo && any_hi) cut = 0.5 * (lo_max + hi_min);
  const double eta = var > 0.0 ? sb[i] / var : 0.0;
  return {cut, eta};
}

double image_noise(const cv::Mat& gray, const Settings& s) {
  // Must come first, since the block size is the step of the sampling loops below and a zero would
  // never advance.
  s.Check();
  cv::Mat a;
  gray.convertTo(a, CV_32F);
  // Wraps the settings array without copying; the const_cast is only there for the Mat
  // constructor, as filter2D just reads the kernel.
  cv::Mat K(3, 3, CV_32F, const_cast<float*>(s.LAPLACE.data()));
  cv::Mat r;
  cv::filter2D(a, r, -1, K, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
  cv::Mat rr = r.mul(r), m;
  const int b = (int)s.NOISE_BLOCK;
  cv::blur(rr, m, cv::Size(b, b), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
  cv::sqrt(m, m);
  std::vector<int> rows, cols;
  // One sample per block, taken where the box mean covers exactly that block: with b = 8, row 4
  // averages rows 0 to 7 and row 12 averages rows 8 to 15.
  for (int y = b / 2; y < m.rows; y += b) rows.push_back(y);
  for (int x = b / 2; x < m.cols; x += b) cols.push_back(x);
  size_t r0 = 0, r1 = rows.size(), c0 = 0, c1 = cols.size();
  // The outer ring is dropped only if both directions have more than two samples, so small images
  // keep what they have.
  if (std::min(rows.size(), cols.size()) > 2) {
    r0 = 1, r1 -= 1, c0 = 1, c1 -= 1;
  }
  std::vector<float> loc;
  for (size_t j = r0; j < r1; ++j)
    for (size_t k = c0; k < c1; ++k) loc.push_back(m.at<float>(rows[j], cols[k]) / 6.0f);
  return (double)percentile(std::span<const float>(loc), s.NOISE_PCT);
}

std::vector<long long> sample_indices(long long count, long long n) {
  if (n < 0)
    throw ValueError("Number of samples, " + std::to_string(n) + ", must be non-negative.");
  // Capping at count means a large n selects every index, and a count of 0 gives an empty list.
  const long long num = std::min(n, count);
  std::vector<long long> idx;
  const double stop = (double)(count - 1);
  const long long div = num - 1;
  for (long long k = 0; k < num; ++k) {
    double y = div > 0 ? (double)k * (stop / (double)div) : (double)k * stop;
    // Sets the end point exactly, as rounding just below it would truncate to the previous index.
    // A count of 10 with n = 3 gives 0, 4.5, 9 and so 0, 4, 9.
    if (div > 0 && k == num - 1) y = stop;
    idx.push_back((long long)y);
  }
  std::sort(idx.begin(), idx.end());
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
  return idx;
}

double dataset_noise(const std::vector<std::string>& paths, long long n, const Settings& s) {
  if (paths.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> out;
  for (long long i : sample_indices((long long)paths.size(), n)) {
    cv::Mat g;
    try {
      g = cv::imread(paths[(size_t)i], cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception&) {
      continue;  // a decoder that gives up on a damaged file: unreadable like any other
    }
    if (g.empty()) continue;
    // Outside the try block, so errors from the settings or from an image too small for a block
    // reach the caller instead of being skipped.
    out.push_back(image_noise(g, s));
  }
  if (out.empty()) return std::numeric_limits<double>::quiet_NaN();
  return median(std::span<const double>(out));
}

}  // namespace velmora::adaptive
