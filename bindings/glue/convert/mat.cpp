/*
 * Bridges numpy buffers and cv::Mat, by copying or, in held_view, through a reference count whose
 * last drop reaches PyOwner::deallocate and gives up the array.
 */
#include "glue/convert/mat.hpp"

#include "glue/convert/arrays.hpp"
#include "glue/convert/numpy.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {

namespace {

// Keeps a numpy array alive as long as a cv::Mat refers to its buffer.
class PyOwner final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int, const int*, int, void*, size_t*, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    return nullptr;
  }
  bool allocate(cv::UMatData*, cv::AccessFlag, cv::UMatUsageFlags) const override { return false; }
  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    {
      // The last reference may drop on an engine thread without the interpreter lock, which
      // Py_XDECREF needs.
      nb::gil_scoped_acquire gil;
      Py_XDECREF((PyObject*)u->userdata);
    }
    delete u;
  }
  static PyOwner& get() {
    static PyOwner a;
    return a;
  }
};

}  // namespace

cv::Mat owned_mat(nb::handle a, const char* dtype) {
  // The clone detaches the matrix from the array, which may be a temporary gone after this
  // statement.
  return mat_view(dtype ? contiguous(a, dtype) : ascontiguous(a)).clone();
}

cv::Mat held_view(nb::object array) {
  cv::Mat v = mat_view(array);
  auto* u = new cv::UMatData(&PyOwner::get());
  u->data = u->origdata = v.data;
  u->size = v.total() * v.elemSize();
  u->userdata = array.release().ptr();
  // This one reference belongs to m, as building a Mat over foreign memory counts none.
  u->refcount = 1;
  cv::Mat m(v.rows, v.cols, v.type(), v.data, v.step[0]);
  m.allocator = &PyOwner::get();
  m.u = u;
  return m;
}

nb::object mat_or_none(const cv::Mat& m, bool vector) {
  if (m.empty()) return nb::none();
  nb::object a = mat_to_numpy(m.clone());
  return vector ? ravel(a) : a;
}

}  // namespace velmora::glue
