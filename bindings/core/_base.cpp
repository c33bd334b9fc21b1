// velmora.core._base: the engine's base utilities as Python sees them, so that tests can
// hold them against numpy and the interpreter (npz archives, float text, statistics).
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "base/npz.hpp"
#include "base/pyformat.hpp"
#include "base/stats.hpp"
#include "glue/glue.hpp"
#include "glue/npy.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;

namespace {
using F64 = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using F32 = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
std::span<const double> span_of(const F64& a) { return {a.data(), a.shape(0)}; }
std::span<const float> span_of(const F32& a) { return {a.data(), a.shape(0)}; }
}  // namespace

NB_MODULE(_base, m) {
  glue::init_module(m);

  m.def("read_npz", [](const std::string& path) {
    velmora::NpzArchive a = glue::nogil([&] { return velmora::read_npz(path); });
    return glue::npz_to_dict(std::move(a));
  });
  m.def("write_npz", [](const std::string& path, nb::handle arrays, bool force_zip64) {
    velmora::NpzArchive a = glue::dict_to_npz(arrays);
    glue::nogil([&] { velmora::write_npz(path, a, force_zip64); });
  }, nb::arg("path"), nb::arg("arrays"), nb::arg("force_zip64") = false);

  m.def("py_repr", [](double x) { return velmora::py_repr(x); });
  m.def("py_format", [](long long x, const std::string& spec) { return velmora::py_format(x, spec); });
  m.def("py_format", [](double x, const std::string& spec) { return velmora::py_format(x, spec); });
  m.def("round_half_even", [](double x, std::optional<int> nd) -> nb::object {
    if (!nd) return nb::int_(velmora::round_half_even_int(x));
    return nb::float_(velmora::round_half_even(x, *nd));
  }, nb::arg("x"), nb::arg("ndigits") = nb::none());
  m.def("round_half_even_float", [](double x) { return velmora::round_half_even(x); });

  m.def("median", [](F64 a) { return velmora::median(span_of(a)); });
  m.def("median", [](F32 a) { return double(velmora::median(span_of(a))); });
  m.def("percentile", [](F64 a, double q) { return velmora::percentile(span_of(a), q); });
  m.def("percentile", [](F32 a, double q) { return double(velmora::percentile(span_of(a), q)); });
  m.def("percentile", [](F64 a, std::vector<double> qs) { return velmora::percentile(span_of(a), qs); });
  m.def("percentile", [](F32 a, std::vector<double> qs) { return velmora::percentile(span_of(a), qs); });
}
