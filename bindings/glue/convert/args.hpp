#pragma once
// Bound functions written over the engine's values. `converted(f)` gives nanobind a
// function of f's parameters in which every parameter of a type with a conversion
// (`arg_from<T>`, here or beside its converter) is taken as a Python object, so the
// signature names it `object`; nanobind converts the others (numbers, truth values,
// texts) before the call as usual. The objects are then converted one after the other in
// parameter order, so of several bad arguments the first raises its error.
//
//   m.def("ray_angles", glue::converted([](Tracks t, Rows<3> X, Rows<3> C) {...}), ...);
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/callbacks.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {
namespace nb = nanobind;

struct NoConversion {};
// How a Python object becomes a `T` argument: a callable taking the object.
template <class T>
inline constexpr NoConversion arg_from{};
template <class T>
concept Converted = !std::is_same_v<std::remove_cvref_t<decltype(arg_from<T>)>, NoConversion>;

template <class T>
using ArgIn = std::conditional_t<Converted<T>, nb::handle, T>;

template <class T>
T arg_value(ArgIn<T> a) {
  if constexpr (Converted<T>)
    return arg_from<T>(a);
  else
    return a;
}

template <class F, class R, class... P>
auto converted_as(F f, R (F::*)(P...) const) {
  return [f = std::move(f)](ArgIn<std::decay_t<P>>... a) -> R {
    // A braced list is evaluated from left to right.
    std::tuple<std::decay_t<P>...> v{arg_value<std::decay_t<P>>(a)...};
    return std::apply(f, std::move(v));
  };
}
template <class F>
auto converted(F f) {
  return converted_as(std::move(f), &F::operator());
}

// `converted(read, f)`: f's first parameter is made of `read()` (the module's settings as
// they stand), taken before any argument object is converted.
template <class G, class F, class R, class S, class... P>
auto converted_as(G read, F f, R (F::*)(S, P...) const) {
  return [read, f = std::move(f)](ArgIn<std::decay_t<P>>... a) -> R {
    std::tuple<std::decay_t<S>, std::decay_t<P>...> v{read(), arg_value<std::decay_t<P>>(a)...};
    return std::apply(f, std::move(v));
  };
}
template <class G, class F>
auto converted(G read, F f) {
  return converted_as(std::move(read), std::move(f), &F::operator());
}

// None is no value.
template <Converted T>
inline constexpr auto arg_from<std::optional<T>> = [](nb::handle a) -> std::optional<T> {
  if (a.is_none()) return std::nullopt;
  return arg_from<T>(a);
};

// The value with the caller's own object.
template <class T>
struct With {
  nb::handle object;
  T value;
};
template <Converted T>
inline constexpr auto arg_from<With<T>> = [](nb::handle a) {
  return With<T>{a, arg_from<T>(a)};
};

// Rows of `C` float64 values (f64_rows).
template <int C>
struct Rows : F64Rows {};
template <int C>
inline constexpr auto arg_from<Rows<C>> = [](nb::handle a) { return Rows<C>{f64_rows(a, C)}; };

template <>
inline constexpr auto arg_from<std::vector<double>> = [](nb::handle a) { return doubles(a); };
template <>
inline constexpr auto arg_from<std::vector<std::int64_t>> = [](nb::handle a) { return int64s(a); };
template <>
inline constexpr auto arg_from<std::vector<std::uint8_t>> = [](nb::handle a) { return truths(a); };
template <>
inline constexpr auto arg_from<Progress> = [](nb::handle a) { return progress_fn(a); };

}  // namespace velmora::glue
