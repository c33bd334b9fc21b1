/*
 * Turns a scene's measured figures into Vietnamese report lines. The summary comes first whatever
 * the values, then a warning when the ground resolution leaves the given range, then one when too
 * many 3D points lie outside the height band. Lengths arrive in metres and shares as fractions;
 * resolution is shown in centimetres and shares in percent.
 */
#include "photo/zandor/notes.hpp"

#include "base/pyformat.hpp"

namespace velmora::zandor {

std::vector<std::string> notes(const NotesInput& p, double gsd_lo, double gsd_hi, double zr_m) {
  std::vector<std::string> lines;
  std::string s = "Hồ sơ cảnh: " + p.n_images + " ảnh " + p.width + "×" + p.height +
                  " px, GSD ≈ " + py_format(p.gsd_m * 100, ".1f") + " cm, bay cao ≈ " +
                  py_format(p.agl_m, ".0f") + " m so với mặt đất, vệt ảnh ≈ " +
                  py_format(p.foot_w, ".0f") + "×" + py_format(p.foot_h, ".0f") + " m";
  if (p.overlap) s += ", chồng lấp ≈ " + py_format(*p.overlap * 100, ".0f") + "%";
  s += ", độ cao điểm Fennik chênh " + py_format(p.relief_m, ".0f") + " m, diện tích ≈ " +
       py_format(p.area_ha, ".0f") + " ha.";
  lines.push_back(std::move(s));

  // Strict both ways: a value on a bound is inside, and NaN warns of nothing.
  const double g = p.gsd_m * 100;
  // Compares the unrounded value, so with an upper bound of 9 a resolution of 9.04 cm warns
  // although the text shows 9.0.
  if (g < gsd_lo || g > gsd_hi)
    lines.push_back("Lưu ý: GSD " + py_format(g, ".1f") + " cm nằm ngoài dải " +
                    py_format(gsd_lo, "g") + "–" + py_format(gsd_hi, "g") +
                    " cm của các bộ ảnh dùng để chỉnh tham số mặc định; độ chi tiết DSM và mô "
                    "hình 3D chưa được kiểm trên dải này.");

  // An absent share is tested before it is read. Exactly 1% stays silent, while 0.012 is reported
  // as 1.2%.
  if (p.frac_outside_zr && *p.frac_outside_zr > 0.01) {
    const std::string band = py_format(zr_m, "g");
    const std::string p99 =
        p.dev_p99_m ? py_format(*p.dev_p99_m, "+.0f") : py_format(0LL, "+.0f");
    lines.push_back("Lưu ý: " + py_format(*p.frac_outside_zr * 100, ".1f") +
                    "% điểm 3D nằm cao/thấp hơn nền cục bộ quá ±" + band +
                    " m (địa hình dốc hoặc vật thể cao, p99 chênh " + p99 +
                    " m): bản đồ độ cao tự động chỉ tìm trong ±" + band +
                    " m quanh bề mặt thô nên ở những chỗ đó có thể bị cắt hoặc kém tin cậy (xem "
                    "bản đồ độ tin cậy).");
  }
  return lines;
}

}  // namespace velmora::zandor
