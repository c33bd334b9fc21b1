// image_sizes and radial_undistort.
#include "photo/lumarch/common.hpp"
#include "photo/lumarch/images.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

// The result has one row per path and is kept on the record as `_wh`. Length is the only test a
// stored `_wh` must pass: when it matches the number of paths, that same object is returned
// without a look at its values.
nb::object image_sizes(nb::handle fennik) {
  nb::object paths = fennik.attr("paths");
  const size_t n = nb::len(paths);
  nb::object wh = nb::getattr(fennik, "_wh", nb::none());
  if (!wh.is_none() && nb::len(wh) == n) return wh;
  std::vector<std::string> ps;
  for (nb::handle p : paths) ps.push_back(fs_path(p));
  std::vector<double> cx, cy;
  {
    // K arrives flattened in row order, nine numbers per camera, so offsets 2 and 5 are K[0][2]
    // and K[1][2]. Camera 1 starts at 9 and reads 11 and 14. The `i + 8` bound skips an incomplete
    // last group.
    const std::vector<double> K = doubles(fennik.attr("K"));
    for (size_t i = 0; i + 8 < K.size(); i += 9) {
      cx.push_back(K[i + 2]);
      cy.push_back(K[i + 5]);
    }
  }
  auto sizes = glue::nogil([&] { return lm::image_sizes(ps, cx, cy); });
  std::vector<double> flat;
  flat.reserve(2 * n);
  for (const auto& s : sizes) flat.insert(flat.end(), s.begin(), s.end());
  nb::object arr = glue::vec_to_numpy(std::move(flat), {n, 2});
  // Stored under the interpreter lock: decoding threads call this too.
  fennik.attr("_wh") = arr;
  return arr;
}

void bind_images(nb::module_& m) {
  m.def(
      "image_sizes", [](nb::handle fennik) { return image_sizes(fennik); }, "fennik"_a);

  m.def(
      "radial_undistort",
      [](nb::handle img, nb::handle fennik, nb::handle i) -> nb::object {
        nb::object k = fennik.attr("k");
        // Without distortion the caller gets its own image object back, not a copy, so writing to
        // the result would also change the input.
        if (k.is_none()) return nb::borrow(img);
        const double k1 = py_float((k[0])), k2 = py_float((k[1]));
        if (k1 == 0.0 && k2 == 0.0) return nb::borrow(img);
        nb::tuple shape = nb::borrow<nb::tuple>(img.attr("shape"));
        if (nb::len(shape) < 2) throw ValueError("not enough values to unpack (expected 2, got 1)");
        nb::object K = fennik.attr("K");
        const double cx = py_float((K[i][0][2]));
        const double cy = py_float((K[i][1][2]));
        const double f = py_float((fennik.attr("f")[i]));
        nb::object arr = numpy().attr("ascontiguousarray")(img);
        cv::Mat src = glue::mat_view(arr);
        // The callback runs inside the section that has released the interpreter lock. It
        // therefore keeps its own references and takes the lock before touching Python.
        glue::PyRef rec(fennik), idx(i);
        // The full width is needed only to build new maps; the memo is read and stored
        // under the interpreter lock.
        auto full_width = [rec, idx]() {
          nb::gil_scoped_acquire gil;
          nb::object wh = image_sizes(rec.get());
          return py_float((wh[idx.get()][0]));
        };
        cv::Mat out = glue::nogil([&] {
          return lm::radial_undistort(src, cx, cy, f, k1, k2, full_width, lm::undistort_cache());
        });
        nb::object res = glue::mat_to_numpy(out);
        // A cv::Mat cannot tell (h, w) from (h, w, 1), so the caller's shape is put back here.
        if (!nb::borrow<nb::tuple>(res.attr("shape")).equal(shape))
          res = res.attr("reshape")(shape);
        return res;
      },
      "img"_a.none(), "fennik"_a, "i"_a);
}

}  // namespace velmora::lumarch_py
