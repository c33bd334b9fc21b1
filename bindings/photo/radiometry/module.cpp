// velmora.photo.radiometry: colour balance and multiband blending.
#include "common.hpp"
#include "glue/convert/mosaic.hpp"
#include "photo/radiometry/settings_table.hpp"

namespace velmora::radiometry_py {

namespace {
// held for the life of the process (never released at exit, after the interpreter)
nb::handle g_np;
}  // namespace

// Loads the radiometry module and holds the conversions its other binding files share. The load
// order matters: numpy is stored in g_np first because the array helpers go through np(), then the
// settings are put on the module, then the bind functions register the calls. At call time
// settings() reads the table back, while as_mat and Buffer expose array memory to the engine.
Settings settings() { return velmora::radiometry_py::settings_table().read(); }
nb::handle np() { return g_np; }

cv::Mat as_mat(nb::handle obj, const char* dtype, std::vector<nb::object>& keep) {
  // numpy returns the input itself when dtype and layout already fit, so the matrix may share the
  // caller's memory and must not be written to.
  nb::object a = np().attr("ascontiguousarray")(obj, nb::arg("dtype") = dtype);
  // Bools take one byte each, so this reinterprets them as 0 and 1 without a copy.
  if (std::string(dtype) == "bool") a = a.attr("view")("uint8");
  keep.push_back(a);
  return glue::mat_view(a);
}

Items to_items(nb::handle items, std::vector<nb::object>& keep) {
  return glue::items_from_py(items, keep);
}

Boxes to_boxes_of_items(nb::handle items) {
  Boxes out;
  for (nb::handle it : items) {
    // A None item keeps its place as an empty box, so index i still means image i.
    if (it.is_none()) {
      out.emplace_back();
      continue;
    }
    const long long r0 = glue::py_index(it["r0"]), c0 = glue::py_index(it["c0"]);
    nb::object shape = it["ok"].attr("shape");
    // The end row and column are exclusive: r0 = 10, c0 = 20 and an ok of shape (5, 8) give 10,
    // 20, 15, 28.
    out.push_back(Box{r0, c0, r0 + glue::py_index(shape[0]), c0 + glue::py_index(shape[1])});
  }
  return out;
}

Boxes to_boxes(nb::handle boxes) {
  Boxes out;
  for (nb::handle b : boxes) {
    if (b.is_none()) {
      out.emplace_back();
      continue;
    }
    out.push_back(Box{glue::py_index(b[0]), glue::py_index(b[1]), glue::py_index(b[2]),
                      glue::py_index(b[3])});
  }
  return out;
}

Buffer::Buffer(nb::handle array, bool writable) {
  const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
  // On failure the constructor throws and the destructor does not run, so a buffer that was never
  // acquired is not released.
  if (PyObject_GetBuffer(array.ptr(), &b_, flags) != 0) throw nb::python_error();
}
// Needs the interpreter lock, so a Buffer must not be destroyed inside a nogil section.
Buffer::~Buffer() { PyBuffer_Release(&b_); }

std::vector<double> to_doubles(nb::handle x) {
  nb::object a = np().attr("ascontiguousarray")(x, nb::arg("dtype") = "float64");
  Buffer b(a, false);
  const double* p = static_cast<const double*>(b.data());
  return std::vector<double>(p, p + b.bytes() / sizeof(double));
}

std::vector<long long> to_int64s(nb::handle x) {
  nb::object a = np().attr("ascontiguousarray")(x, nb::arg("dtype") = "int64");
  Buffer b(a, false);
  const int64_t* p = static_cast<const int64_t*>(b.data());
  // Copies element by element, as int64_t and long long may be distinct types.
  return std::vector<long long>(p, p + b.bytes() / sizeof(int64_t));
}

// Expects one-byte elements; with a wider type the bool view would stretch the last dimension.
nb::object mask_to_numpy(const cv::Mat& m) { return glue::mat_to_numpy(m).attr("view")("bool"); }

}  // namespace velmora::radiometry_py

VELMORA_MODULE(radiometry, m) {
  using namespace velmora::radiometry;
  using namespace velmora::radiometry_py;
  velmora::glue::init_module(m);
  g_np = velmora::glue::bind_import(m, "np", "numpy").release();
  Settings s;
  // Environment values go into s before define(), so the module starts out with them.
  s.from_env(velmora::glue::env_text("VELMORA_COLORBAL_PLANE"),
             velmora::glue::env_text("VELMORA_COLORBAL_GAMMA"));
  velmora::radiometry_py::settings_table().define(m, s);
  // limit pairs are tuples, as a host reads them
  m.attr("GAIN_LIM") = nb::make_tuple(s.GAIN_LIM[0], s.GAIN_LIM[1]);
  m.attr("VIG_LIM") = nb::make_tuple(s.VIG_LIM[0], s.VIG_LIM[1]);
  m.attr("GAMMA_LIM") = nb::make_tuple(s.GAMMA_LIM[0], s.GAMMA_LIM[1]);
  bind_correct(m);
  bind_sampling(m);
  bind_solve(m);
  bind_blend(m);
}
