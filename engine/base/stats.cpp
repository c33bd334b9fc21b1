// numpy-exact median/percentile and Python-exact rounding.
#include "base/stats.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/errors.hpp"

namespace velmora {
namespace {

template <class T>
bool has_nan(std::span<const T> v) {
  for (T x : v)
    if (std::isnan(x)) return true;
  return false;
}

// numpy's median: partition, then the mean of the middle one or two values computed in
// the array's own type (sum first, then divide).
template <class T>
T median_impl(std::span<const T> v) {
  const size_t n = v.size();
  if (n == 0 || has_nan(v)) return std::numeric_limits<T>::quiet_NaN();
  std::vector<T> a(v.begin(), v.end());
  const size_t mid = n / 2;
  std::nth_element(a.begin(), a.begin() + mid, a.end());
  T hi = a[mid];
  if (n % 2 == 1) return hi;
  T lo = *std::max_element(a.begin(), a.begin() + mid);
  T sum = lo + hi;
  return sum / T(2);
}

// The position numpy's 'linear' method interpolates at: the two neighbouring order
// statistics and the weight. Above the last index numpy points both neighbours at the
// last value and the weight becomes index + 1 (so an infinite last value gives NaN).
struct Virtual {
  size_t prev, next;
  double gamma;
};

double checked_fraction(double q) {
  double q01 = q / 100.0;
  if (!(0.0 <= q01 && q01 <= 1.0)) throw ValueError("Percentiles must be in the range [0, 100]");
  return q01;
}

Virtual virtual_index(size_t n, double q01) {
  double vi = static_cast<double>(n - 1) * q01;
  if (vi >= static_cast<double>(n - 1)) return {n - 1, n - 1, vi + 1.0};
  double f = std::floor(vi);
  size_t p = static_cast<size_t>(f);
  return {p, p + 1, vi - f};
}

[[noreturn]] void empty_percentile() {
  throw IndexError("index -1 is out of bounds for axis 0 with size 0");
}

// numpy's _lerp, in the arithmetic type W; the difference is taken in the array type T.
template <class T, class W>
W lerp(T a, T b, double t) {
  T d = b - a;
  W tw = static_cast<W>(t);
  W r = static_cast<W>(a) + static_cast<W>(d) * tw;
  if (t >= 0.5) r = static_cast<W>(b) - static_cast<W>(d) * static_cast<W>(1.0 - t);
  return r;
}

template <class T>
T percentile_one(std::span<const T> v, double q) {
  double q01 = checked_fraction(q);
  const size_t n = v.size();
  if (n == 0) empty_percentile();
  if (has_nan(v)) return std::numeric_limits<T>::quiet_NaN();
  std::vector<T> a(v.begin(), v.end());
  Virtual vi = virtual_index(n, q01);
  std::nth_element(a.begin(), a.begin() + vi.prev, a.end());
  T lo = a[vi.prev];
  T hi = vi.next == vi.prev ? lo : *std::min_element(a.begin() + vi.next, a.end());
  return lerp<T, T>(lo, hi, vi.gamma);
}

template <class T>
std::vector<double> percentile_many(std::span<const T> v, std::span<const double> qs) {
  std::vector<double> q01(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) q01[i] = checked_fraction(qs[i]);
  const size_t n = v.size();
  if (qs.empty()) return {};
  if (n == 0) empty_percentile();
  if (has_nan(v)) return std::vector<double>(qs.size(), std::numeric_limits<double>::quiet_NaN());
  std::vector<T> a(v.begin(), v.end());
  std::sort(a.begin(), a.end());
  std::vector<double> out(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) {
    Virtual vi = virtual_index(n, q01[i]);
    out[i] = lerp<T, double>(a[vi.prev], a[vi.next], vi.gamma);
  }
  return out;
}

}  // namespace

double median_in_place(std::vector<double>& v) {
  const size_t n = v.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const size_t h = n / 2;
  std::nth_element(v.begin(), v.begin() + (std::ptrdiff_t)h, v.end());
  const double hi = v[h];
  if (n % 2 == 1) return hi;
  const double lo = *std::max_element(v.begin(), v.begin() + (std::ptrdiff_t)h);
  return (lo + hi) / 2.0;
}

double median(std::span<const double> v) { return median_impl(v); }
float median(std::span<const float> v) { return median_impl(v); }

double percentile(std::span<const double> v, double q) { return percentile_one(v, q); }
float percentile(std::span<const float> v, double q) { return percentile_one(v, q); }
std::vector<double> percentile(std::span<const double> v, std::span<const double> qs) {
  return percentile_many(v, qs);
}
std::vector<double> percentile(std::span<const float> v, std::span<const double> qs) {
  return percentile_many(v, qs);
}

double round_half_even(double x) {
  if (!std::isfinite(x)) return x;
  double f = std::floor(x);
  double frac = x - f;  // exact
  double r = f;
  if (frac > 0.5 || (frac == 0.5 && std::fmod(f, 2.0) != 0.0)) r = f + 1.0;
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

long long round_half_even_int(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw std::overflow_error("cannot convert float infinity to integer");
  double r = round_half_even(x);
  // 2^63 is exact in a double; every double below it fits.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0)
    throw std::overflow_error("Python int too large to convert to C long long");
  return static_cast<long long>(r);
}

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // Beyond these every double rounds to itself, or to a zero of its sign.
  if (ndigits > 323) return x;
  if (ndigits < -308) return 0.0 * x;
  std::string text;
  if (ndigits >= 0) {
    // to_chars with a precision is exact and breaks exact ties to even, as Python's
    // correctly rounded decimal conversion does.
    text.resize(330 + static_cast<size_t>(ndigits));
    auto res =
        std::to_chars(text.data(), text.data() + text.size(), x, std::chars_format::fixed, ndigits);
    text.resize(res.ptr - text.data());
  } else {
    // Round the exact integer part at 10^k; the fraction only breaks a would-be tie.
    const size_t k = static_cast<size_t>(-ndigits);
    double ip;
    double frac = std::modf(std::fabs(x), &ip);
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, ip, std::chars_format::fixed, 0);
    std::string digits(buf, res.ptr);
    if (digits.size() <= k) digits.insert(0, k + 1 - digits.size(), '0');
    std::string head = digits.substr(0, digits.size() - k);
    std::string tail = digits.substr(digits.size() - k);
    std::string half = "5" + std::string(k - 1, '0');
    int cmp = tail.compare(half);
    bool up = cmp > 0 || (cmp == 0 && (frac != 0.0 || (head.back() - '0') % 2 == 1));
    if (up) {
      size_t i = head.size();
      while (i > 0 && head[i - 1] == '9') head[--i] = '0';
      if (i == 0)
        head.insert(0, 1, '1');
      else
        ++head[i - 1];
    }
    text = (std::signbit(x) ? "-" : "") + head + "e" + std::to_string(k);
  }
  double out = 0.0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (r.ec == std::errc::result_out_of_range)
    throw std::overflow_error("rounded value too large to represent");
  return out;
}

}  // namespace velmora
