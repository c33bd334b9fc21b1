/*
 * Filters, labels and measures 2-D OpenCV grids and flat 3-D arrays. The mean, median and Gaussian
 * filters fetch cells past an edge through border_index, the grey filters use OpenCV's matching
 * border, and the binary steps take the outside as false. The separable filters store float32
 * between their axis passes, so the order of the axes affects rounding. Both labellers scan once
 * to give provisional labels joined by union-find, then scan again to number the components
 * without gaps. No state is kept between calls.
 */
#include "base/grid.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/errors.hpp"

namespace velmora::grid {

// Needs n of at least 1. For n = 4 with Reflect, -1 becomes 7 after the shift by the period 8 and
// then 8 - 1 - 7 = 0, while 4 gives 3. Positions more than a whole line away fold back as well, so
// a window may be wider than the grid.
int border_index(int i, int n, Border b) {
  if (n == 1) return 0;
  if (b == Border::Nearest) return std::clamp(i, 0, n - 1);
  // Reflect with the edge cell repeated: period 2n.
  const int p = 2 * n;
  i %= p;
  // The remainder of a negative number is negative or zero in C++, so it is moved into 0..p-1
  // before the mirror test.
  if (i < 0) i += p;
  return i < n ? i : p - 1 - i;
}

namespace {

void need_f32(const cv::Mat& a) {
  if (a.type() != CV_32F) throw TypeError("grid: expected a float32 grid");
}

// Running min/max over a window of k along rows then columns, border by reflection.
cv::Mat window_extreme(const cv::Mat& a, int k, bool take_max) {
  need_f32(a);
  cv::Mat out;
  const cv::Mat kernel = cv::Mat::ones(k, k, CV_8U);
  // OpenCV's BORDER_REFLECT repeats the edge cell, as scipy's "reflect".
  if (take_max)
    cv::dilate(a, out, kernel, cv::Point(-1, -1), 1, cv::BORDER_REFLECT);
  else
    cv::erode(a, out, kernel, cv::Point(-1, -1), 1, cv::BORDER_REFLECT);
  return out;
}

// Averages one line of n cells, read and written at their own strides so that rows and columns
// share the code. For 1 2 3 4 with size 3 and Reflect, ext is 1 1 2 3 4 4 and the running sums are
// 4, 6, 9, 11, each divided by 3. A NaN that enters the sum stays in it to the end of the line.
void uniform_line(const float* in, ptrdiff_t stride, int n, int size, Border b,
                  std::vector<double>& ext, float* out, ptrdiff_t ostride) {
  const int h = size / 2;
  ext.resize((size_t)(n + size - 1));
  for (int i = 0; i < n + size - 1; ++i)
    ext[(size_t)i] = in[(ptrdiff_t)border_index(i - h, n, b) * stride];
  // A running sum divided at each output, as scipy does.
  double tmp = 0.0;
  for (int l = 0; l < size; ++l) tmp += ext[(size_t)l];
  out[0] = (float)(tmp / (double)size);
  for (int l = 1; l < n; ++l) {
    tmp += ext[(size_t)(l + size - 1)] - ext[(size_t)(l - 1)];
    out[(ptrdiff_t)l * ostride] = (float)(tmp / (double)size);
  }
}

}  // namespace

cv::Mat grey_erosion(const cv::Mat& a, int k) { return window_extreme(a, k, false); }
cv::Mat grey_dilation(const cv::Mat& a, int k) { return window_extreme(a, k, true); }
// The minimum removes bright spots that cannot hold the k x k window, and the maximum then brings
// what survived back to its extent; the reverse order would be a closing.
cv::Mat grey_opening(const cv::Mat& a, int k) { return grey_dilation(grey_erosion(a, k), k); }

cv::Mat uniform_filter(const cv::Mat& a, int size, Border b) {
  need_f32(a);
  // The column pass steps from row to row by C floats, which holds only when no padding lies
  // between the rows.
  cv::Mat src = a.isContinuous() ? a : a.clone();
  cv::Mat t(a.rows, a.cols, CV_32F), out(a.rows, a.cols, CV_32F);
  std::vector<double> ext;
  const int R = a.rows, C = a.cols;
  // Axis 0 (down the columns), then axis 1 (along the rows).
  for (int c = 0; c < C; ++c)
    uniform_line(src.ptr<float>(0) + c, C, R, size, b, ext, t.ptr<float>(0) + c, C);
  for (int r = 0; r < R; ++r)
    uniform_line(t.ptr<float>(r), 1, C, size, b, ext, out.ptr<float>(r), 1);
  return out;
}

cv::Mat median_filter(const cv::Mat& a, int size, Border b) {
  need_f32(a);
  const int R = a.rows, C = a.cols, h = size / 2;
  cv::Mat out(R, C, CV_32F);
  // Border lookups are made once for each axis: ri[r + dr] is the source row for offset dr - h
  // from row r, and ci does the same for columns.
  std::vector<int> ri((size_t)(R + size)), ci((size_t)(C + size));
  for (int i = -h; i < R + h; ++i) ri[(size_t)(i + h)] = border_index(i, R, b);
  for (int i = -h; i < C + h; ++i) ci[(size_t)(i + h)] = border_index(i, C, b);
  // A column count of NaN per window lets a NaN window be told at once.
  std::vector<float> win((size_t)size * (size_t)size);
  // With an odd side the cell count is odd and this is the true middle: side 3 gives 9 values and
  // index 4, the fifth smallest.
  const size_t mid = win.size() / 2;
  for (int r = 0; r < R; ++r) {
    float* o = out.ptr<float>(r);
    for (int c = 0; c < C; ++c) {
      size_t n = 0;
      bool nan = false;
      for (int dr = 0; dr < size; ++dr) {
        const float* row = a.ptr<float>(ri[(size_t)(r + dr)]);
        for (int dc = 0; dc < size; ++dc) {
          const float v = row[ci[(size_t)(c + dc)]];
          nan |= std::isnan(v);
          win[n++] = v;
        }
      }
      // This must come before nth_element, whose ordering is undefined when NaN is among the
      // values.
      if (nan) {
        o[c] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      std::nth_element(win.begin(), win.begin() + (ptrdiff_t)mid, win.end());
      o[c] = win[mid];
    }
  }
  return out;
}

// The first scan looks only at the left and upper neighbours, already labelled by then. In a U
// shape the two arms get labels 1 and 2, and the cell where they meet makes 1 the parent of 2; the
// second scan then gives both arms the same number.
int label4(const cv::Mat& mask, cv::Mat& labels) {
  if (mask.type() != CV_8U) throw TypeError("grid: expected a uint8 mask");
  const int R = mask.rows, C = mask.cols;
  labels = cv::Mat::zeros(R, C, CV_32S);
  // Entry 0 stands for the background, so real labels start at 1 and 0 can mean "no label".
  std::vector<int> parent(1, 0);
  auto find = [&](int x) {
    while (parent[(size_t)x] != x) {
      // Each step links a label to its grandparent, which shortens the chain for later lookups
      // without changing its root.
      parent[(size_t)x] = parent[(size_t)parent[(size_t)x]];
      x = parent[(size_t)x];
    }
    return x;
  };
  for (int r = 0; r < R; ++r) {
    const uint8_t* m = mask.ptr<uint8_t>(r);
    int* l = labels.ptr<int>(r);
    const int* up = r > 0 ? labels.ptr<int>(r - 1) : nullptr;
    for (int c = 0; c < C; ++c) {
      if (!m[c]) continue;
      const int a = c > 0 ? l[c - 1] : 0, b = up ? up[c] : 0;
      if (!a && !b) {
        parent.push_back((int)parent.size());
        l[c] = (int)parent.size() - 1;
      } else if (a && b) {
        const int ra = find(a), rb = find(b);
        const int lo = std::min(ra, rb);
        // The smaller root wins, so parents never exceed their children and no cycle can form.
        parent[(size_t)ra] = parent[(size_t)rb] = lo;
        l[c] = lo;
      } else {
        l[c] = a ? a : b;
      }
    }
  }
  // Final numbers by first cell in raster order.
  std::vector<int> num(parent.size(), 0);
  int n = 0;
  for (int r = 0; r < R; ++r) {
    int* l = labels.ptr<int>(r);
    for (int c = 0; c < C; ++c) {
      if (!l[c]) continue;
      const int root = find(l[c]);
      // A root gets its number when its first cell is met, which closes the gaps left by merged
      // labels: roots 1 and 3 become 1 and 2.
      if (!num[(size_t)root]) num[(size_t)root] = ++n;
      l[c] = num[(size_t)root];
    }
  }
  return n;
}

// Labels are read as 32-bit ints, and values outside 1..n are passed over. The box of label v is
// at index v - 1.
std::vector<cv::Rect> find_objects(const cv::Mat& labels, int n) {
  std::vector<int> r0((size_t)n, INT32_MAX), r1((size_t)n, -1), c0((size_t)n, INT32_MAX),
      c1((size_t)n, -1);
  for (int r = 0; r < labels.rows; ++r) {
    const int* l = labels.ptr<int>(r);
    for (int c = 0; c < labels.cols; ++c) {
      const int v = l[c];
      if (v < 1 || v > n) continue;
      const size_t i = (size_t)(v - 1);
      r0[i] = std::min(r0[i], r);
      r1[i] = std::max(r1[i], r);
      c0[i] = std::min(c0[i], c);
      c1[i] = std::max(c1[i], c);
    }
  }
  // The stored limits are inclusive, hence the + 1 in the sizes: columns 2 to 5 give a width of 4.
  // A last row still at -1 marks a label that was not seen, whose rect stays empty.
  std::vector<cv::Rect> out((size_t)n);
  for (size_t i = 0; i < (size_t)n; ++i)
    if (r1[i] >= 0) out[i] = cv::Rect(c0[i], r0[i], c1[i] - c0[i] + 1, r1[i] - r0[i] + 1);
  return out;
}

namespace {

// Reads m and writes a separate grid, so a cell changed in this step cannot affect its neighbours
// until the next. Cells outside count as false, so erosion also eats inward from the border.
cv::Mat binary_step(const cv::Mat& m, Structure s, bool dilate) {
  const int R = m.rows, C = m.cols;
  cv::Mat out(R, C, CV_8U);
  const bool sq = s == Structure::Square;
  for (int r = 0; r < R; ++r) {
    uint8_t* o = out.ptr<uint8_t>(r);
    for (int c = 0; c < C; ++c) {
      bool any = false, all = true;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          // The cross leaves out the diagonals, where both offsets are non-zero.
          if (!sq && dr && dc) continue;
          const int rr = r + dr, cc = c + dc;
          const bool v = rr >= 0 && rr < R && cc >= 0 && cc < C && m.at<uint8_t>(rr, cc);
          any |= v;
          all &= v;
        }
      o[c] = (uint8_t)(dilate ? any : all);
    }
  }
  return out;
}

cv::Mat binary_iterate(const cv::Mat& mask, int iterations, Structure s, bool dilate) {
  if (mask.type() != CV_8U) throw TypeError("grid: expected a uint8 mask");
  // The comparison yields 0 or 255, and the division makes it 0 or 1, the form binary_step returns
  // and the change test below compares.
  cv::Mat cur = (mask != 0) / 255;
  for (int i = 0; iterations < 1 || i < iterations; ++i) {
    cv::Mat next = binary_step(cur, s, dilate);
    // A step that changes nothing would repeat itself, so stopping early gives the same result as
    // running the rest. The centre cell belongs to both structures, so dilation only adds cells
    // and erosion only removes them, and the unlimited loop must end.
    const bool same = cv::countNonZero(next != cur) == 0;
    cur = next;
    if (same) break;
  }
  return cur;
}

}  // namespace

cv::Mat binary_dilation(const cv::Mat& mask, int iterations, Structure s) {
  return binary_iterate(mask, iterations, s, true);
}
cv::Mat binary_erosion(const cv::Mat& mask, int iterations, Structure s) {
  return binary_iterate(mask, iterations, s, false);
}
// With iterations below 1 the erosion runs until the mask is empty, because the outside is false,
// and the opening is then all zeros.
cv::Mat binary_opening(const cv::Mat& mask, int iterations, Structure s) {
  return binary_dilation(binary_erosion(mask, iterations, s), iterations, s);
}

// Works in two passes: the first finds the nearest zero within each column, the second combines
// the columns along each row by minimising (q - p)^2 + g[p]. Squared distances stay whole numbers
// until the final root.
void edt(const cv::Mat& mask, cv::Mat& dist, cv::Mat* near_r, cv::Mat* near_c) {
  if (mask.type() != CV_8U) throw TypeError("grid: expected a uint8 mask");
  const int R = mask.rows, C = mask.cols;
  const long long INF = std::numeric_limits<long long>::max() / 4;
  // Pass 1: along each column the nearest zero cell's row.
  cv::Mat rowof(R, C, CV_32S, cv::Scalar(-1));
  for (int c = 0; c < C; ++c) {
    int last = -1;
    for (int r = 0; r < R; ++r) {
      if (!mask.at<uint8_t>(r, c)) last = r;
      rowof.at<int>(r, c) = last;
    }
    last = -1;
    for (int r = R - 1; r >= 0; --r) {
      if (!mask.at<uint8_t>(r, c)) last = r;
      int& cur = rowof.at<int>(r, c);
      // The downward sweep left the nearest zero at or above; this one takes the zero below only
      // when it is strictly nearer. With zeros in rows 0 and 4, row 2 keeps row 0.
      if (last >= 0 && (cur < 0 || last - r < r - cur)) cur = last;
    }
  }
  dist.create(R, C, CV_64F);
  if (near_r) near_r->create(R, C, CV_32S);
  if (near_c) near_c->create(R, C, CV_32S);
  // Pass 2: lower envelope of parabolas along each row (Felzenszwalb-Huttenlocher).
  std::vector<long long> g((size_t)C);
  std::vector<int> v((size_t)C);
  std::vector<double> z((size_t)C + 1);
  for (int r = 0; r < R; ++r) {
    int k = -1;
    for (int q = 0; q < C; ++q) {
      const int ro = rowof.at<int>(r, q);
      g[(size_t)q] = ro < 0 ? INF : (long long)(r - ro) * (r - ro);
      // A column without a zero cell offers no candidate and must stay out of the envelope, where
      // INF would spoil the crossing points.
      if (g[(size_t)q] >= INF) continue;
      double s = 0;
      while (k >= 0) {
        const int p = v[(size_t)k];
        // s is where the parabolas of p and q cross; q is lower to the right of it. With p = 0, g
        // = 0 and q = 4, g = 4, s = 20 / 8 = 2.5, so columns 0 to 2 take p and later ones take q.
        // If s is not beyond the start of p's stretch, p is nowhere the lowest and is dropped.
        s = ((double)(g[(size_t)q] + (long long)q * q) -
             (double)(g[(size_t)p] + (long long)p * p)) /
            (2.0 * (q - p));
        if (s <= z[(size_t)k])
          --k;
        else
          break;
      }
      ++k;
      v[(size_t)k] = q;
      z[(size_t)k] = k == 0 ? -std::numeric_limits<double>::infinity() : s;
      // The infinite end stops the walk over the stretches below at the last parabola.
      z[(size_t)k + 1] = std::numeric_limits<double>::infinity();
    }
    double* d = dist.ptr<double>(r);
    // No column holds a zero cell, which means the whole mask has none, so this branch is taken
    // for every row or for no row.
    if (k < 0) {
      for (int q = 0; q < C; ++q) {
        d[q] = std::numeric_limits<double>::infinity();
        if (near_r) near_r->at<int>(r, q) = -1;
        if (near_c) near_c->at<int>(r, q) = -1;
      }
      continue;
    }
    // j only moves forward, since the stretches are sorted by column, so the lookup is linear in
    // the row. A column exactly on a crossing keeps the left parabola.
    int j = 0;
    for (int q = 0; q < C; ++q) {
      while (z[(size_t)j + 1] < q) ++j;
      const int p = v[(size_t)j];
      const long long d2 = (long long)(q - p) * (q - p) + g[(size_t)p];
      d[q] = std::sqrt((double)d2);
      if (near_r) near_r->at<int>(r, q) = rowof.at<int>(r, p);
      if (near_c) near_c->at<int>(r, q) = p;
    }
  }
}

}  // namespace velmora::grid

namespace velmora::grid {

// The method of label4 with a third axis: each cell looks back one step along k, j and i, at
// offsets 1, n2 and n1 * n2 in the flat array.
int label3(const uint8_t* mask, int n0, int n1, int n2, std::vector<int32_t>& labels) {
  const size_t s1 = (size_t)n2, s0 = (size_t)n1 * n2, N = (size_t)n0 * s0;
  labels.assign(N, 0);
  std::vector<int32_t> parent(1, 0);
  auto find = [&](int32_t x) {
    while (parent[(size_t)x] != x) {
      parent[(size_t)x] = parent[(size_t)parent[(size_t)x]];
      x = parent[(size_t)x];
    }
    return x;
  };
  auto unite = [&](int32_t a, int32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return a;
    const int32_t lo = std::min(a, b);
    parent[(size_t)a] = parent[(size_t)b] = lo;
    return lo;
  };
  for (int i = 0; i < n0; ++i)
    for (int j = 0; j < n1; ++j)
      for (int k = 0; k < n2; ++k) {
        const size_t at = i * s0 + j * s1 + k;
        if (!mask[at]) continue;
        int32_t l = 0;
        // The index tests keep a step back from wrapping into the previous row or plane, where the
        // flat offset would still be a valid address.
        const int32_t nb[3] = {k > 0 ? labels[at - 1] : 0, j > 0 ? labels[at - s1] : 0,
                               i > 0 ? labels[at - s0] : 0};
        // The first label found is taken as it is, and each further one is united with it, so a
        // cell touching three parts joins them all.
        for (int32_t b : nb)
          if (b) l = l ? unite(l, b) : b;
        if (!l) {
          l = (int32_t)parent.size();
          parent.push_back(l);
        }
        labels[at] = l;
      }
  // Final numbers by first cell in scan order.
  std::vector<int32_t> num(parent.size(), 0);
  int32_t n = 0;
  for (size_t at = 0; at < N; ++at) {
    if (!labels[at]) continue;
    const int32_t root = find(labels[at]);
    if (!num[(size_t)root]) num[(size_t)root] = ++n;
    labels[at] = num[(size_t)root];
  }
  return n;
}

void gaussian_filter3(float* a, int n0, int n1, int n2, double sigma, double truncate) {
  // The radius in cells, rounded to nearest: sigma 1 with truncate 4 gives 4. Sigma must be above
  // 0, as its square divides below.
  const int r = (int)(truncate * sigma + 0.5);
  std::vector<double> w((size_t)r + 1);
  {
    // scipy's kernel: exp(-x^2 / (2 sigma^2)) over -r..r, divided by its sum.
    std::vector<double> full((size_t)(2 * r + 1));
    double sum = 0;
    const double s2 = sigma * sigma;
    for (int x = -r; x <= r; ++x) {
      full[(size_t)(x + r)] = std::exp(-0.5 / s2 * (double)x * (double)x);
      sum += full[(size_t)(x + r)];
    }
    // The kernel is symmetric, so only the centre and one side are kept, after dividing by the sum
    // over both sides.
    for (int x = 0; x <= r; ++x) w[(size_t)x] = full[(size_t)(x + r)] / sum;
  }
  // Each axis in turn: the output at i is w0 a[i] + sum_j w_j (a[i + j] + a[i - j]) in that
  // order, computed for a whole row (or plane) of lines at once so that memory is read
  // contiguously; the arithmetic per element is scipy's.
  const size_t plane = (size_t)n1 * n2;
  auto pass = [&](float* base, int n, size_t stride, size_t width, size_t count, size_t step) {
    // `count` groups of `width` contiguous lines, lines `stride` apart along the axis.
    std::vector<double> acc(width);
    // The group is copied before filtering because the output overwrites the grid in place, while
    // later lines still need the unfiltered values of earlier ones.
    std::vector<float> src((size_t)n * width);
    for (size_t g = 0; g < count; ++g) {
      float* b = base + g * step;
      for (int i = 0; i < n; ++i)
        std::copy(b + (size_t)i * stride, b + (size_t)i * stride + width, &src[(size_t)i * width]);
      for (int i = 0; i < n; ++i) {
        const float* c = &src[(size_t)i * width];
        for (size_t q = 0; q < width; ++q) acc[q] = (double)c[q] * w[0];
        for (int j = 1; j <= r; ++j) {
          // border_index folds by whole periods, so a radius longer than the axis still finds a
          // cell.
          const float* hi = &src[(size_t)border_index(i + j, n, Border::Reflect) * width];
          const float* lo = &src[(size_t)border_index(i - j, n, Border::Reflect) * width];
          const double wj = w[(size_t)j];
          for (size_t q = 0; q < width; ++q) acc[q] += ((double)hi[q] + (double)lo[q]) * wj;
        }
        float* o = b + (size_t)i * stride;
        for (size_t q = 0; q < width; ++q) o[q] = (float)acc[q];
      }
    }
  };
  // Axis 0: lines n1 * n2 wide, one group. Axis 1: per plane, lines n2 wide.
  pass(a, n0, plane, plane, 1, 0);
  pass(a, n1, (size_t)n2, (size_t)n2, (size_t)n0, plane);
  // Axis 2 (contiguous lines): each line on its own, mirrored ends included.
  std::vector<double> ext((size_t)(n2 + 2 * r));
  for (size_t l = 0; l < (size_t)n0 * n1; ++l) {
    float* line = a + l * n2;
    // The line is copied with r mirrored cells at each end, so c[-j] and c[j] below stay inside
    // ext and the line can be overwritten as it goes.
    for (int i = -r; i < n2 + r; ++i) ext[(size_t)(i + r)] = line[border_index(i, n2, Border::Reflect)];
    for (int i = 0; i < n2; ++i) {
      const double* c = &ext[(size_t)(i + r)];
      double t = c[0] * w[0];
      for (int j = 1; j <= r; ++j) t += (c[j] + c[-j]) * w[(size_t)j];
      line[i] = (float)t;
    }
  }
}

}  // namespace velmora::grid
