// _fill and multiband.
#include "common.hpp"
#include "photo/radiometry/blend.hpp"

namespace velmora::radiometry_py {

// Registers _fill and multiband as thin wrappers: arguments become matrices over numpy memory, the
// engine runs with the interpreter lock released, and its matrices return as arrays. Those input
// matrices own nothing, so each call's keep list has to outlive the engine run.
void bind_blend(nb::module_& m) {
  m.def(
      "_fill",
      [](nb::handle img, nb::handle valid, nb::handle sigma, nb::handle k) {
        std::vector<nb::object> keep;
        // The mask may have any dtype; numpy makes it bool first, so a value of 0.5 counts as
        // valid and arrives as 1.
        cv::Mat im = as_mat(img, "float32", keep), v = as_mat(valid, "bool", keep);
        const double sg = glue::py_float(sigma);
        // Follows operator.index, so 4 is accepted and 4.0 is refused. It must run before the lock
        // is released, as it may call Python code.
        const long long kk = glue::py_index(k);
        cv::Mat out = glue::nogil([&] { return fill(im, v, sg, (int)kk); });
        return glue::mat_to_numpy(out);
      },
      nb::arg("img"), nb::arg("valid"), nb::arg("sigma") = 6.0, nb::arg("k") = 4,
      "Lap vung khong hop le bang mau trung binh co chuan hoa cua vung hop le xung quanh (de khong "
      "sinh "
      "quang toi khi tron dai tan).\n\nMau lap chi la thanh phan tan so thap nen lam mo o 1/k do "
      "phan giai "
      "roi phong len (nhanh ~k^2 lan, khac biet chi o vung khong co du lieu).");
  m.def(
      "multiband",
      [](nb::handle imgs, nb::handle wts, nb::handle levels) {
        std::vector<nb::object> keep;
        std::vector<cv::Mat> im, wt;
        for (nb::handle x : imgs) im.push_back(as_mat(x, "float32", keep));
        for (nb::handle x : wts) wt.push_back(as_mat(x, "float32", keep));
        const long long lv = glue::py_index(levels);
        auto [out, has] = glue::nogil([&] { return multiband(im, wt, (int)lv); });
        // The coverage mask leaves as a bool array, not as the uint8 matrix the engine uses.
        return nb::make_tuple(glue::mat_to_numpy(out), mask_to_numpy(has));
      },
      nb::arg("imgs"), nb::arg("wts"), nb::arg("levels") = 4,
      "Tron nhieu dai tan: imgs danh sach (h,w,3) float32 da can mau, wts danh sach (h,w) float32 "
      "(>= 0, "
      "0 = khong co du lieu).\n\nDai tan thap duoc tron voi vung chuyen rong, dai tan cao voi vung "
      "chuyen "
      "hep -> khong con ranh gioi mau, van giu chi tiet.\n\nTra ve (anh (h,w,3) float32, "
      "co_du_lieu (h,w) "
      "bool).");
}

}  // namespace velmora::radiometry_py
