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
// Hands the archive, float text and statistics routines to Python through small lambdas. The
// archive calls convert between Python dicts and NpzArchive outside glue::nogil and do the file
// work inside it. The statistics calls flatten their input to a float32 or float64 numpy array,
// then choose the overload that matches its type. A span only borrows the array's memory, so the
// array object must stay alive while the span is in use.
std::span<const double> span_of(const F64& a) { return {a.data(), a.shape(0)}; }
std::span<const float> span_of(const F32& a) { return {a.data(), a.shape(0)}; }

// Keeps float32 and turns other types, integers included, into float64. ravel flattens the input,
// so a 2x3 array becomes 6 values, and ascontiguousarray gives the layout that F32 and F64
// require.
nb::object as_float_array(nb::handle values) {
  nb::module_ np = nb::module_::import_("numpy");
  nb::object a = np.attr("asarray")(values);
  nb::object dt = a.attr("dtype");
  if (!dt.equal(np.attr("dtype")("float32"))) dt = np.attr("dtype")("float64");
  return np.attr("ascontiguousarray")(a.attr("ravel")(), dt);
}
// Item size settles the type only because as_float_array returns 4-byte or 8-byte floats; an int32
// array would pass this test too.
bool is_f32(nb::handle a) { return nb::cast<size_t>(a.attr("dtype").attr("itemsize")) == 4; }
}  // namespace

VELMORA_MODULE(_base, m) {
  glue::init_module(m);

  m.def("read_npz", [](const std::string& path) {
    velmora::NpzArchive a = glue::nogil([&] { return velmora::read_npz(path); });
    return glue::npz_to_dict(std::move(a));
  });
  m.def(
      "write_npz",
      [](const std::string& path, nb::handle arrays, bool force_zip64) {
        // The dict is converted before the nogil block because reading Python objects needs the
        // interpreter lock.
        velmora::NpzArchive a = glue::dict_to_npz(arrays);
        glue::nogil([&] { velmora::write_npz(path, a, force_zip64); });
      },
      nb::arg("path"), nb::arg("arrays"), nb::arg("force_zip64") = false);

  m.def("py_repr", [](double x) { return velmora::py_repr(x); });
  // Two overloads share this name. A Python int matches this one, while a float is refused here
  // and falls to the next.
  m.def("py_format",
        [](long long x, const std::string& fmt) { return velmora::py_format(x, fmt); });
  m.def("py_format", [](double x, const std::string& fmt) { return velmora::py_format(x, fmt); });
  m.def(
      "round_half_even",
      [](double x, std::optional<int> nd) -> nb::object {
        // Without ndigits the result is a Python int and with it a float, as with Python's own
        // round: 2.5 gives 2, but 2.5 with 0 digits gives 2.0.
        if (!nd) return nb::int_(velmora::round_half_even_int(x));
        return nb::float_(velmora::round_half_even(x, *nd));
      },
      nb::arg("x"), nb::arg("ndigits") = nb::none());
  m.def("round_half_even_float", [](double x) { return velmora::round_half_even(x); });

  // Values as a float32 or float64 array (others become float64); q a number or a list.
  m.def("median", [](nb::handle values) -> double {
    nb::object a = as_float_array(values);
    if (is_f32(a)) return velmora::median(span_of(nb::cast<F32>(a)));
    return velmora::median(span_of(nb::cast<F64>(a)));
  });
  m.def("percentile", [](nb::handle values, nb::handle q) -> nb::object {
    nb::object a = as_float_array(values);
    bool f32 = is_f32(a);
    // Numpy arrays pass the number check as well, so the sequence check is what sends them to the
    // list branch.
    if (PyNumber_Check(q.ptr()) && !PySequence_Check(q.ptr())) {
      double qd = nb::cast<double>(nb::float_(q));
      return nb::float_(f32 ? double(velmora::percentile(span_of(nb::cast<F32>(a)), qd))
                            : velmora::percentile(span_of(nb::cast<F64>(a)), qd));
    }
    std::vector<double> qs;
    for (nb::handle x : q) qs.push_back(nb::cast<double>(nb::float_(x)));
    // A vector converts to a Python list, so a q of one entry still gives a list and not a bare
    // number.
    return nb::cast(f32 ? velmora::percentile(span_of(nb::cast<F32>(a)), qs)
                        : velmora::percentile(span_of(nb::cast<F64>(a)), qs));
  });
}
