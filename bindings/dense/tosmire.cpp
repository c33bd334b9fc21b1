// velmora.dense.tosmire: hole filling (`fill_holes`). Converts the arrays, runs the engine
// without the interpreter lock, and returns the result with the input's array kinds.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/glue.hpp"
#include "platform/tosmire/tosmire.hpp"
#include "tosmire_settings.hpp"

namespace velmora::tosmire_py {

namespace nb = nanobind;
namespace tm = velmora::tosmire;
using namespace nb::literals;

glue::Settings<tm::Settings>& settings() { return settings_table(); }

namespace {

nb::object np() { return nb::module_::import_("numpy"); }

// An (n, 3) array as float64 or int64, C-contiguous.
nb::object rows3(nb::handle a, const char* dtype, const char* what) {
  // The shape is checked on the caller's array before any dtype conversion, so the error quotes
  // the shape that was passed in.
  nb::object x = np().attr("asarray")(a);
  nb::tuple shape = nb::cast<nb::tuple>(x.attr("shape"));
  if (shape.size() != 2 || glue::py_index(shape[1]) != 3)
    throw ValueError(std::string(what) + " must have shape (n, 3), not " +
                     nb::cast<std::string>(nb::repr(shape)));
  if (std::string(dtype) == "int64") {
    const std::string kind = nb::cast<std::string>(x.attr("dtype").attr("kind"));
    // Float indices are refused because a cast to int64 would silently cut their fractions. An
    // empty float array passes, since numpy makes float64 by default and np.empty((0, 3)) is a
    // valid mesh without faces.
    if (kind != "i" && kind != "u" && !(kind == "f" && glue::py_index(shape[0]) == 0))
      throw ValueError(std::string(what) + " must hold integer vertex indices");
  }
  return glue::contiguous(x, dtype);
}

template <class M>
M to_eigen(nb::handle a) {
  using T = typename M::Scalar;
  // The data is copied flat, so element (i, k) lands at i * 3 + k and M has to be a row-major type
  // with three columns. The copy also frees the engine from the Python buffer, which other threads
  // may change once the lock is released.
  auto arr = nb::cast<nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(a);
  M out((Eigen::Index)arr.shape(0), 3);
  std::copy(arr.data(), arr.data() + out.size(), out.data());
  return out;
}

template <class M>
nb::object to_numpy(const M& m) {
  using T = typename M::Scalar;
  std::vector<T> v(m.data(), m.data() + m.size());
  return glue::vec_to_numpy(std::move(v), {(size_t)m.rows(), 3});
}

// Back to the caller's dtype: integer colours rounded and clipped to their range.
nb::object as_kind(nb::object a, nb::handle like) {
  nb::object dt = like.attr("dtype");
  const std::string kind = nb::cast<std::string>(dt.attr("kind"));
  if (kind == "u" || kind == "i") {
    nb::object info = np().attr("iinfo")(dt);
    // Rounding comes first and clipping second, because astype alone truncates and does not
    // saturate. For uint8, 254.6 becomes 255, 300.0 becomes 255 and -3.0 becomes 0. Float dtypes
    // skip this and are only cast.
    a = np().attr("clip")(np().attr("rint")(a), info.attr("min"), info.attr("max"));
  }
  return a.attr("astype")(dt);
}

nb::object fill_holes(nb::handle V, nb::handle F, nb::handle rgb, nb::handle normals, nb::handle progress) {
  // The constants are read once, under the lock, so a change made on the module during the run
  // does not affect it.
  const tm::Settings s = settings().read();
  nb::object v_in = np().attr("asarray")(V), f_in = np().attr("asarray")(F),
             c_in = np().attr("asarray")(rgb);
  nb::object Va = rows3(v_in, "float64", "V"), Fa = rows3(f_in, "int64", "F");
  nb::object Ca = rows3(c_in, "float64", "rgb");
  // The normals are only validated here and the converted array is dropped: the engine gets no
  // normals, and the argument otherwise just decides the dtype of the returned ones.
  if (!normals.is_none()) rows3(normals, "float64", "normals");
  const tm::Points Vm = to_eigen<tm::Points>(Va);
  const tm::Faces Fm = to_eigen<tm::Faces>(Fa);
  const tm::Colours Cm = to_eigen<tm::Colours>(Ca);
  const Progress pr = glue::progress_fn(progress);
  // The mesh arrays captured here are Eigen copies, so the engine reads no numpy memory while the
  // lock is released.
  tm::Result r = glue::nogil([&] { return tm::fill_holes(Vm, Fm, Cm, s, pr); });
  nb::dict out;
  out["filled"] = nb::bool_(r.filled);
  // Without a fill the dict holds the single key 'filled', so callers must test it before reading
  // any other key.
  if (!r.filled) return out;
  out["V"] = as_kind(to_numpy(r.V), v_in);
  out["F"] = as_kind(to_numpy(r.F), f_in);
  out["rgb"] = as_kind(to_numpy(r.rgb), c_in);
  nb::object nrm = to_numpy(r.normals);
  out["normals"] = normals.is_none() ? nrm : as_kind(nrm, np().attr("asarray")(normals));
  // The flags are widened to one byte each, which lets numpy reinterpret the buffer as bool
  // without another copy.
  std::vector<uint8_t> bytes(r.patched.begin(), r.patched.end());
  const size_t nf = bytes.size();
  out["patched"] = glue::vec_to_numpy(std::move(bytes), {nf}).attr("view")("bool");
  return out;
}

}  // namespace
}  // namespace velmora::tosmire_py

namespace tb = velmora::tosmire_py;

VELMORA_MODULE(tosmire, m) {
  namespace nb = nanobind;
  namespace glue = velmora::glue;
  using namespace nb::literals;
  glue::init_module(m);
  auto& t = tb::settings();
  t.define(m, t.from_env());
  m.def("fill_holes", &tb::fill_holes, "V"_a, "F"_a, "rgb"_a, "normals"_a.none(), "progress"_a = nb::none(),
        "Fills the mesh's boundary loops; {'filled': False} when there is nothing to fill, else "
        "{'filled', 'V', 'F', 'rgb', 'normals', 'patched'} with the old faces first.");
}
