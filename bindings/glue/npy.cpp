// numpy <-> NpyArray conversion.
#include "glue/npy.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace velmora::glue {

nb::object npy_to_numpy(NpyArray&& a) {
  nb::module_ np = nb::module_::import_("numpy");
  nb::object dtype = np.attr("dtype")(nb::str(a.dtype.c_str()));
  nb::list shape;
  for (size_t s : a.shape) shape.append(nb::int_(s));
  nb::tuple shp = nb::tuple(shape);
  // An empty vector may have a null data pointer, so numpy builds shapes such as (0, 3) itself.
  if (a.data.empty()) return np.attr("empty")(shp, dtype);
  auto* heap = new std::vector<uint8_t>(std::move(a.data));
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<uint8_t>*>(p); });
  size_t n = heap->size();
  nb::object bytes = nb::cast(nb::ndarray<nb::numpy, uint8_t>(heap->data(), 1, &n, owner));
  return bytes.attr("view")(dtype).attr("reshape")(shp);
}

NpyArray numpy_to_npy(nb::handle obj) {
  nb::module_ np = nb::module_::import_("numpy");
  nb::object arr = np.attr("asarray")(obj);
  nb::object dt = arr.attr("dtype");
  if (nb::cast<bool>(dt.attr("hasobject")))
    throw ValueError("Object arrays cannot be saved when allow_pickle=False");
  std::string descr = nb::cast<std::string>(dt.attr("str"));
  nb::object flags = arr.attr("flags");
  size_t ndim = nb::cast<size_t>(arr.attr("ndim"));
  // An array contiguous both ways, such as shape (1, 5), counts as C order.
  bool fortran = ndim > 1 && nb::cast<bool>(flags.attr("f_contiguous")) &&
                 !nb::cast<bool>(flags.attr("c_contiguous"));
  if (!fortran) arr = np.attr("asarray")(arr, nb::arg("order") = "C");
  std::vector<size_t> shape;
  for (nb::handle s : arr.attr("shape")) shape.push_back(nb::cast<size_t>(s));
  Py_buffer view;
  if (PyObject_GetBuffer(arr.ptr(), &view, fortran ? PyBUF_F_CONTIGUOUS : PyBUF_C_CONTIGUOUS) != 0)
    throw nb::python_error();
  // Gives the buffer back on every path out, including a throw from from_bytes.
  std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
  NpyArray a = NpyArray::from_bytes(descr, std::move(shape), view.buf, size_t(view.len));
  a.fortran = fortran;
  return a;
}

nb::dict npz_to_dict(NpzArchive&& archive) {
  nb::dict d;
  // Moves the bytes out of the archive, which is spent afterwards.
  for (auto& [key, arr] : archive)
    d[nb::str(key.c_str(), key.size())] = npy_to_numpy(std::move(arr));
  return d;
}

NpzArchive dict_to_npz(nb::handle mapping) {
  NpzArchive out;
  for (nb::handle item : mapping.attr("items")()) {
    nb::object key = item[0];
    // Keys go through str(), so the integer 3 becomes member "3".
    out.emplace_back(nb::cast<std::string>(nb::str(key)), numpy_to_npy(item[1]));
  }
  return out;
}

}  // namespace velmora::glue
