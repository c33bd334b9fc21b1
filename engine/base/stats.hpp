#pragma once
// numpy's median and 'linear' percentile, and Python's round(), reproduced to the bit so
// that values the engine reports agree with the same computation done in numpy.
#include <span>
#include <vector>

namespace velmora {

// numpy.median over all values: the middle value, or the mean of the two middle values.
// Any NaN gives NaN; an empty input gives NaN. float input is computed in float, as numpy
// does for a float32 array.
double median(std::span<const double> v);
float median(std::span<const float> v);
// The same median of finite values without a copy (`v` is reordered); NaN for an empty input.
double median_in_place(std::vector<double>& v);

// numpy.percentile(v, q) with the default 'linear' method, q in [0, 100] (ValueError
// "Percentiles must be in the range [0, 100]" otherwise, NaN included). Any NaN in v
// gives NaN; an empty v raises IndexError as numpy does. The single-q float overload
// matches numpy with a Python float q (float32 arithmetic); the many-q overloads match
// numpy with a list of q (float64 results), sorting the values once.
double percentile(std::span<const double> v, double q);
float percentile(std::span<const float> v, double q);
std::vector<double> percentile(std::span<const double> v, std::span<const double> qs);
std::vector<double> percentile(std::span<const float> v, std::span<const double> qs);

// Round half to even to an integral value (numpy.round); NaN and infinities pass through,
// and the sign of a zero result follows x (round(-0.4) is -0.0).
double round_half_even(double x);
// Python's round(x) to an int: ValueError for NaN, std::overflow_error for an infinity
// or a value outside the long long range.
long long round_half_even_int(double x);
// Python's round(x, ndigits): x rounded half-even on its exact binary value to ndigits
// decimal places (negative: to tens, hundreds ...), then read back as the nearest double.
// std::overflow_error "rounded value too large to represent" as Python does.
double round_half_even(double x, int ndigits);

}  // namespace velmora
