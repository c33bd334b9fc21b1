#include "photo/fennik/driver_settings.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "photo/fennik/bundle.hpp"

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

CentreAgreement centre_agreement(const std::vector<double>& dC, const std::vector<double>& sigma,
                                 const std::vector<long long>& nobs, long long min_obs) {
  if (dC.size() != 3 * sigma.size() || nobs.size() != sigma.size())
    throw ValueError("centre_agreement: dC needs three values and nobs one per sigma");
  std::vector<double> rel, off, sig;
  for (size_t i = 0; i < sigma.size(); ++i) {
    if (nobs[i] < min_obs) continue;
    if (!(sigma[i] > 0.0)) return {};
    const Eigen::Vector3d d(dC[3 * i], dC[3 * i + 1], dC[3 * i + 2]);
    rel.push_back(d.cwiseQuotient(position_sigmas(sigma[i])).norm() / std::sqrt(3.0));
    off.push_back(d.norm());
    sig.push_back(sigma[i]);
  }
  CentreAgreement a;
  a.cams = (long long)rel.size();
  if (a.cams < CENTRE_AGREE_MIN_CAMS) return a;
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : 0.5 * (v[k - 1] + v[k]);
  };
  a.figure = med(rel);
  a.offset_m = med(off);
  a.sigma = med(sig);
  return a;
}

std::optional<std::string> centre_agreement_line(const CentreAgreement& a) {
  if (!(a.figure > CENTRE_AGREE_MAX) || !(a.sigma < CENTRE_AGREE_RTK)) return std::nullopt;
  return "  Canh bao: tam camera sau giai chum lech khoi vi tri ghi trung vi " +
         py_format(a.offset_m, ".2f") + " m = " + py_format(a.figure, ".1f") +
         " sigma (sigma vi tri " + py_format(a.sigma, ".3f") + " m, nguong " +
         py_format(CENTRE_AGREE_MAX, ".1f") + " sigma, " + std::to_string(a.cams) +
         " anh); tieu cu hoac ong kinh ghi trong anh co the sai, hoac vi tri ghi sai; "
         "do cao diem 3D co the lech";
}

std::string sane_tag(double far) { return "sane" + py_repr(far); }

}  // namespace velmora::fennik
