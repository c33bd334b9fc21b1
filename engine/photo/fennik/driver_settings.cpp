#include "photo/fennik/driver_settings.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "base/pyformat.hpp"

namespace velmora::fennik {

CalFlags cal_flags(const std::vector<CamCalib>& cams, double focal_sigma_cal) {
  CalFlags f;
  for (const CamCalib& c : cams) {
    if (!c.calibrated && !c.has_dewarp) {
      f.uncal = true;
      break;
    }
  }
  // A calibrated focal length says nothing of the lens: without lens data (and pixels
  // the maker left uncorrected) the distortion is estimated, the focal stays held.
  for (const CamCalib& c : cams)
    f.nodist = f.nodist || c.dist_unknown || (!c.has_dewarp && !c.lens_corrected);
  f.est_d = f.uncal || f.nodist;
  f.sig_f = f.uncal ? 0.02 : focal_sigma_cal;
  return f;
}

std::vector<Stage> build_stages(const std::vector<long long>& ba_sub) {
  if (ba_sub.size() < 3) throw IndexError("tuple index out of range");
  return {{250.0, "linear", 40, ba_sub[0]},
          {40.0, "huber", 40, ba_sub[1]},
          {8.0, "huber", 40, ba_sub[2]},
          {3.0, "huber", 40, std::nullopt}};
}

std::optional<std::string> focal_drift_line(double sf, double sig_f) {
  const double lim = std::max(FOCAL_DRIFT_SIGMAS * sig_f, FOCAL_DRIFT_MIN);
  if (std::abs(sf) <= lim) return std::nullopt;
  return "  Canh bao: tieu cu sau giai chum lech " + py_format(100.0 * sf, "+.2f") +
         "% so voi tieu cu danh nghia (sigma tien nghiem " + py_format(100.0 * sig_f, ".2f") +
         "%); do cao va tieu cu khong tach duoc tren anh chup thang xuong, vi tri va goc "
         "camera co the sai du sai so chieu lai nho";
}

std::string sane_tag(double far) { return "sane" + py_repr(far); }

}  // namespace velmora::fennik
