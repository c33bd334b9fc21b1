/*
 * Tries a smoothed mesh when one is asked for and turns to a plain build when no device fits it or
 * the smoothing fails in an ordinary way, keeping the reason in the outcome. The memory check
 * comes first, so a second build is started only after a smoothing that was really attempted. The
 * camera conversion stands apart from this path.
 */
#include "dense/sorvil/mesh_fallback.hpp"

#include "base/pyformat.hpp"
#include "base/pytext.hpp"

namespace velmora::sorvil {

std::string no_gpu_reason(double smooth_gpu_bytes) {
  // The need makes up 60 % of the figure shown: 6 GiB prints as 10.0.
  return "không GPU nào có từ " + py_format(smooth_gpu_bytes / 0.6 / 1073741824.0, ".1f") +
         " GB bộ nhớ trở lên";
}

MeshOutcome mesh_with_fallback(bool smooth, const MeshBuilder& ops, const Progress& progress,
                               const Cancel& cancel) {
  MeshOutcome out;
  if (smooth && !ops.smooth_fits()) {
    out.reason = no_gpu_reason(ops.smooth_gpu_bytes());
    report(progress, "  Bỏ qua làm mịn và lấp lỗ: " + *out.reason + "; dựng lưới theo cách thường");
    smooth = false;
  }
  try {
    ops.build(smooth, true);
    out.smooth = smooth;
    return out;
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    std::string message;
    // Neither a plain build's failure nor a cancellation during smoothing is answered
    // with a rebuild.
    if (!smooth || !ops.ordinary(e, message) || cancelled(cancel)) std::rethrow_exception(e);
    const std::string text = py_first_chars(message, 80);
    out.reason = "lỗi khi làm mịn trên GPU (" + text + ")";
    report(progress, "  Lỗi khi làm mịn trên GPU (" + text +
                         "); dựng lại lưới theo cách thường (không lấp lỗ)");
  }
  // Outside the try block, so a failure here goes straight to the caller; unlike a plain build
  // chosen up front, this one leaves the DSM out.
  ops.build(false, false);
  out.smooth = false;
  return out;
}

meshing::DepthView depth_view(const View& v, const cv::Mat& depth) {
  meshing::DepthView x;
  x.depth = depth;
  const double sx = depth.cols / (double)v.w, sy = depth.rows / (double)v.h;
  x.fx = v.fx() * sx;
  x.fy = v.fy() * sy;
  // The half-pixel shift scales about pixel centres: cx 99.5 at half width gives 100 * 0.5 - 0.5 =
  // 49.5.
  x.cx = (v.cx() + 0.5) * sx - 0.5;
  x.cy = (v.cy() + 0.5) * sy - 0.5;
  x.Rcw = v.Rcw();
  x.C = v.C();
  return x;
}

}  // namespace velmora::sorvil
