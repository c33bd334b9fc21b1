// Meshes, views and per-view maps from the host's arrays and dictionaries.
#include <limits>
#include <string>

#include "binding.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"

namespace velmora::texturing_py {

namespace {

nb::object numpy() { return nb::module_::import_("numpy"); }

// Tested ahead of the typed casts, so that the error can name the argument and its shape. An empty
// (0, 3) array passes, but a one-dimensional empty one does not.
void check_rows3(nb::handle a, const char* what) {
  nb::tuple shape = nb::cast<nb::tuple>(a.attr("shape"));
  if (shape.size() != 2 || nb::cast<long long>(shape[1]) != 3)
    throw ValueError(std::string(what) + " must be an (n, 3) array, not shape " +
                     nb::cast<std::string>(nb::repr(shape)));
}

}  // namespace

tx::Vertices vertices(nb::handle V, const char* what) {
  nb::object a = glue::contiguous(V, "float64");
  check_rows3(a, what);
  auto arr = nb::cast<nb::ndarray<const double, nb::ndim<2>, nb::c_contig>>(a);
  // The map is copied into the returned matrix, which therefore no longer depends on the numpy
  // array and can be used without the interpreter lock.
  return Eigen::Map<const tx::Vertices>(arr.data(), (Eigen::Index)arr.shape(0), 3);
}

tx::Faces faces(nb::handle F, const char* what) {
  // Read as int64 first, so that an index too large for the engine is reported instead of wrapping
  // round.
  nb::object a = glue::contiguous(F, "int64");
  check_rows3(a, what);
  auto arr = nb::cast<nb::ndarray<const long long, nb::ndim<2>, nb::c_contig>>(a);
  tx::Faces out((Eigen::Index)arr.shape(0), 3);
  const long long* p = arr.data();
  int32_t* q = out.data();
  for (size_t k = 0, n = arr.shape(0) * 3; k < n; ++k) {
    // Tests the range of int32 and nothing else: 3000000000 is refused, while -1 passes, as the
    // number of vertices is not known here.
    if (p[k] > std::numeric_limits<int32_t>::max() || p[k] < std::numeric_limits<int32_t>::min())
      throw ValueError(std::string(what) + ": vertex index " + std::to_string(p[k]) +
                       " is too large");
    q[k] = (int32_t)p[k];
  }
  return out;
}

const sorvil::View& Views::add(long long id, nb::handle v, bool camera, bool image) {
  // store is a deque, so adding an element never moves the earlier ones; the pointers in set and
  // the returned references stay valid as more views arrive.
  sorvil::View& e = store.emplace_back();
  e.i = (int)id;
  if (camera) {
    e.set_camera((int)glue::py_index(v.attr("w")), (int)glue::py_index(v.attr("h")),
                 glue::py_float(v.attr("fx")), glue::py_float(v.attr("fy")),
                 glue::py_float(v.attr("cx")), glue::py_float(v.attr("cy")),
                 glue::mat3(v.attr("Rcw"), "Rcw"), glue::vec3(v.attr("C"), "C"));
  }
  if (image) {
    nb::object bgr = v.attr("bgr");
    // This may be a new array when the type or layout differs, so it is a, not bgr, that must be
    // kept alive behind e.bgr.
    nb::object a = glue::contiguous(bgr, "uint8");
    e.bgr = glue::mat_view(a);
    keep.push_back(a);
    if (!camera) {
      // The view's own size where it has one (the seams compare with it), else the image's.
      e.w = nb::hasattr(v, "w") ? (int)glue::py_index(v.attr("w")) : e.bgr.cols;
      e.h = nb::hasattr(v, "h") ? (int)glue::py_index(v.attr("h")) : e.bgr.rows;
    }
  }
  // Registered last: if a conversion above throws, the id does not appear in the set.
  set.add(id, &e);
  return e;
}

void add_views(Views& out, nb::handle views, const std::vector<long long>& ids, bool camera,
               bool image) {
  for (long long id : ids) {
    // A repeated id is converted once. The first conversion also stands for later calls on the
    // same set, so a view added without its image does not gain one here.
    if (out.set.contains(id)) continue;
    nb::object v = views[nb::int_(id)];
    out.add(id, v, camera, image);
  }
}

// Brings a map to an element type OpenCV can show. Bool has no OpenCV type, so its bytes are
// viewed as uint8; an int64 map becomes float64, which is exact up to 2^53.
cv::Mat map_view(nb::handle a, std::vector<nb::object>& keep, const char* what) {
  nb::object np = numpy();
  nb::object arr = np.attr("asarray")(a);
  const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
  const std::string name = nb::cast<std::string>(arr.attr("dtype").attr("name"));
  if (kind == "b")
    arr = np.attr("ascontiguousarray")(arr).attr("view")("uint8");
  else if (name == "float32" || name == "float64" || name == "uint8" || name == "int8" ||
           name == "uint16" || name == "int16" || name == "int32")
    arr = np.attr("ascontiguousarray")(arr);
  else
    arr = glue::contiguous(arr, "float64");
  if (nb::cast<long long>(arr.attr("ndim")) != 2)
    throw ValueError(std::string(what) + " maps must be 2-D arrays");
  // arr can be a temporary copy, so without this reference the returned matrix would show freed
  // memory.
  keep.push_back(arr);
  return glue::mat_view(arr);
}

void add_maps(tx::MapSet& out, nb::handle maps, const std::vector<long long>& ids,
              std::vector<nb::object>& keep, const char* what) {
  for (long long id : ids) {
    if (out.contains(id)) continue;
    nb::object key = nb::int_(id);
    // An id without a map is skipped and gets no entry in out, unlike add_views, where the
    // mapping's lookup raises.
    if (!nb::cast<bool>(maps.attr("__contains__")(key))) continue;
    out.add(id, map_view(maps[key], keep, what));
  }
}

// Order and repeats are kept; add_views and add_maps skip the repeats themselves.
std::vector<long long> id_list(nb::handle ids) {
  std::vector<long long> out;
  for (nb::handle x : ids) out.push_back(glue::py_index(x));
  return out;
}

namespace {

// Flattens row by row, so a (2, 3) array gives six values and its shape is lost; callers that need
// the shape must check it separately. The vector owns its values and can be used without the
// interpreter lock.
template <class T>
std::vector<T> flat_copy(nb::handle a, const char* dtype) {
  nb::object arr = numpy().attr("ravel")(glue::contiguous(a, dtype));
  auto v = nb::cast<nb::ndarray<const T, nb::ndim<1>, nb::c_contig>>(arr);
  return std::vector<T>(v.data(), v.data() + v.shape(0));
}

}  // namespace

std::vector<int32_t> int32s(nb::handle a, const char*) { return flat_copy<int32_t>(a, "int32"); }
std::vector<int64_t> int64s(nb::handle a, const char*) { return flat_copy<int64_t>(a, "int64"); }
// Kept apart from int64s because long long and int64_t can be distinct types of equal size, and
// vectors of the two do not convert into each other.
std::vector<long long> longs(nb::handle a, const char*) { return flat_copy<long long>(a, "int64"); }
std::vector<float> float32s(nb::handle a, const char*) { return flat_copy<float>(a, "float32"); }
std::vector<uint8_t> bytes_of(nb::handle a) { return flat_copy<uint8_t>(a, "uint8"); }
std::vector<int32_t> labels_of(nb::handle lab, const char* what) { return int32s(lab, what); }

// Positions, coordinates and page numbers are copied, but the pages remain views of the arrays in
// keep, which must outlive the result. With counts false, n_untextured is not looked up and may be
// absent.
tx::TextureResult result_of(nb::handle tex, std::vector<nb::object>& keep, bool counts) {
  tx::TextureResult r;
  // Looked up as the dictionary does: a missing entry is its KeyError.
  nb::object pos = tex["pos"];
  nb::object uv = tex["uv"];
  nb::object pof = tex["page_of_face"];
  nb::object pages = tex["pages"];
  nb::object a = glue::contiguous(pos, "float64");
  if (nb::cast<long long>(a.attr("ndim")) != 2 || nb::cast<long long>(a.attr("shape")[1]) != 3)
    throw ValueError("the texture result's pos must be an (N, 3) array");
  auto pa = nb::cast<nb::ndarray<const double, nb::ndim<2>, nb::c_contig>>(a);
  r.pos = Eigen::Map<const tx::Vertices>(pa.data(), (Eigen::Index)pa.shape(0), 3);
  nb::object u = glue::contiguous(uv, "float32");
  if (nb::cast<long long>(u.attr("ndim")) != 2 || nb::cast<long long>(u.attr("shape")[1]) != 2)
    throw ValueError("the texture result's uv must be an (N, 2) array");
  // Stored flat: the coordinates of entry i are at 2i and 2i + 1.
  r.uv = float32s(u, "uv");
  r.page_of_face = int32s(pof, "page_of_face");
  nb::object np = numpy();
  // Counts the pages from 0 so that the error can say which one was refused.
  size_t k = 0;
  for (nb::handle p : pages) {
    nb::object arr = np.attr("asarray")(p);
    const std::string dt = nb::cast<std::string>(arr.attr("dtype").attr("name"));
    nb::tuple shape = nb::cast<nb::tuple>(arr.attr("shape"));
    if (dt != "uint8" || shape.size() != 3 || nb::cast<long long>(shape[2]) != 3)
      throw ValueError("atlas page " + std::to_string(k) +
                       " must be a uint8 image with 3 channels, not " + dt + " of shape " +
                       nb::cast<std::string>(nb::repr(shape)));
    // A page sliced or flipped in numpy may not be contiguous and is copied here; the pixel type
    // and channels were already checked, never converted.
    arr = np.attr("ascontiguousarray")(arr);
    keep.push_back(arr);
    r.pages.push_back(glue::mat_view(arr));
    ++k;
  }
  if (counts) r.n_untextured = glue::py_index(tex["n_untextured"]);
  return r;
}

}  // namespace velmora::texturing_py
