#pragma once
// Inverse-distance splatting of a stream of points into a fixed height grid: every point
// reaches the cells of the 3 x 3 block around its own cell whose centres lie within
// sqrt(2) cells, with weight 1 / max(d^2, 0.0025). An optional reference surface rejects
// single points before they are accumulated.
#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::valtor {

struct IdwRef {
  cv::Mat zs;    // CV_32F or CV_64F (H, W); NaN: no surface height
  cv::Mat ss;    // CV_8U (H, W), or empty
  cv::Mat cap;   // CV_32F or CV_64F (H, W), or empty for the single number
  double cap_value = 0;
};

class Idw {
 public:
  Idw(double x0, double y1, long long W, long long H, double res, double z0,
      std::optional<IdwRef> ref = std::nullopt);

  // Buffers a copy of the batch (z kept in single precision) and flushes once the buffer
  // holds `flush_points` or more.
  void add(const double* x, const double* y, const double* z, size_t n, long long flush_points);
  void add(const double* x, const double* y, const float* z, size_t n, long long flush_points);
  // The same, taking the arrays over (of one length) instead of copying them.
  void add(std::vector<double>&& x, std::vector<double>&& y, std::vector<float>&& z, long long flush_points);
  void flush();
  // Takes `r` as the reference surface: ValueError unless its heights, its support (when
  // `with_ss`) and its cap grid (when `cap_grid`; else cap_value) have the grid's shape
  // (H, W).
  void set_ref(IdwRef r, bool with_ss, bool cap_grid);
  // Heights (CV_32F, NaN without a value); cells whose 3 x 3 block holds fewer than
  // `min_points` accepted points are left empty when min_points > 0.
  cv::Mat result(long long min_points);

  double x0, y1;
  long long W, H;
  double res, z0;
  std::optional<IdwRef> ref;
  long long n_rejected = 0;
  std::vector<double> num, den;
  std::vector<std::int32_t> cnt;
  struct Batch {
    std::vector<double> x, y;
    std::vector<float> z;
  };
  std::vector<Batch> buf;
  long long nbuf = 0;
  long long n_points = 0;

 private:
  void after_add(size_t n, long long flush_points);
};

}  // namespace velmora::valtor
