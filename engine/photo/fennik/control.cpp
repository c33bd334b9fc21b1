#include "photo/fennik/control.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/errors.hpp"
#include "photo/fennik/bundle.hpp"

namespace velmora::fennik {

namespace {

std::string fmt(const char* pattern, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, v);
  return buf;
}

}  // namespace

double median_of(std::vector<double> v) { return np_median(v); }

void setup_control(BaProblem& P, const ControlConstraints* drimble, const HeightControl* hctl,
                   std::vector<double>& start) {
  P.ng = 0;
  P.nh = 0;
  if (drimble && drimble->X.rows() > 0) {
    const ControlConstraints& d = *drimble;
    if (d.obs.empty()) throw ValueError("control points need at least one mark");
    if (d.smark == 0.0) throw ZeroDivisionError("float division by zero");
    P.ng = (int)d.X.rows();
    const double wm = 1.0 / d.smark;
    for (const ControlMark& o : d.obs) {
      if (o.g < 0 || o.g >= P.ng)
        throw IndexError("control mark names point " + std::to_string(o.g) + " of " +
                         std::to_string(P.ng));
      if (o.img < 0 || o.img >= P.nc)
        throw IndexError("control mark names image " + std::to_string(o.img) + " of " +
                         std::to_string(P.nc));
      P.obs_c.push_back(o.img);
      P.obs_p.push_back(P.npts_t + o.g);
      P.obs_uv.push_back(o.u);
      P.obs_uv.push_back(o.v);
      P.wbase.push_back(wm);
      P.wbase.push_back(wm);
    }
    start.insert(start.end(), d.X.data(), d.X.data() + d.X.size());
    P.gX = d.X;
    P.gsig.clear();
    for (int g = 0; g < P.ng; ++g) P.gsig.insert(P.gsig.end(), {d.sxy, d.sxy, d.sz});
  }
  if (hctl && !hctl->idx.empty()) {
    const HeightControl& h = *hctl;
    if (h.z.size() != h.idx.size())
      throw ValueError("height control has " + std::to_string(h.idx.size()) + " indices and " +
                       std::to_string(h.z.size()) + " heights");
    P.hi.clear();
    for (long long i : h.idx) {
      if (i < 0 || i >= P.npts_t)
        throw IndexError("height target names track " + std::to_string(i) + " of " +
                         std::to_string(P.npts_t));
      P.hi.push_back((int)i);
    }
    P.hz = h.z;
    P.hsig = h.sig;
    P.nh = (int)P.hi.size();
  }
  if (P.ng > 0)
    P.SIG_DZ = drimble->sdz;
  else if (P.nh > 0)
    P.SIG_DZ = hctl->sdz;
  else
    P.SIG_DZ = 1.0;
}

void control_residuals(const BaProblem& P, const Eigen::VectorXd& x, Eigen::VectorXd& r,
                       long long at) {
  const double dz = P.has_dz ? x[6LL * P.nc + P.NGB] : 0.0;
  for (int g = 0; g < P.ng; ++g) {
    const long long c = P.point_col(P.npts_t + g);
    for (int a = 0; a < 3; ++a)
      r[at++] = (x[c + a] - P.gX(g, a) - (a == 2 ? dz : 0.0)) / P.gsig[3 * g + a];
  }
  for (int q = 0; q < P.nh; ++q) r[at++] = (x[P.point_col(P.hi[q]) + 2] - P.hz[q] - dz) / P.hsig;
}

void control_sparsity(const BaProblem& P, std::vector<std::pair<long long, long long>>& rc) {
  const long long dzc = 6LL * P.nc + P.NGB;
  const long long base2 = 2 * P.nobs + 6LL * P.nc + P.NG;
  for (int g = 0; g < P.ng; ++g)
    for (int q = 0; q < 3; ++q) {
      rc.emplace_back(base2 + 3 * g + q, P.point_col(P.npts_t + g) + q);
      if (q == 2) rc.emplace_back(base2 + 3 * g + 2, dzc);
    }
  const long long base3 = base2 + 3LL * P.ng;
  for (int q = 0; q < P.nh; ++q) {
    rc.emplace_back(base3 + q, P.point_col(P.hi[q]) + 2);
    rc.emplace_back(base3 + q, dzc);
  }
}

HeightControlSummary height_summary(const BaProblem& P, const Eigen::VectorXd& x) {
  HeightControlSummary h;
  h.dz = P.has_dz ? x[6LL * P.nc + P.NGB] : 0.0;
  h.n = P.nh;
  std::vector<double> rh((size_t)P.nh);
  double ss = 0.0;
  for (int q = 0; q < P.nh; ++q) {
    rh[q] = x[P.point_col(P.hi[q]) + 2] - P.hz[q] - h.dz;
    ss += rh[q] * rh[q];
  }
  h.median = median_of(rh);
  std::vector<double> dev(rh.size());
  for (size_t q = 0; q < rh.size(); ++q) dev[q] = std::abs(rh[q] - h.median);
  h.nmad = 1.4826 * median_of(dev);
  h.rmse = std::sqrt(ss / (double)P.nh);
  return h;
}

std::string height_line(const HeightControlSummary& h) {
  return "  Rang buoc do cao tu LiDAR: " + std::to_string(h.n) + " diem, sai so con lai RMSE " +
         fmt("%.1f", 100.0 * h.rmse) + " cm, lech he cao " + fmt("%+.2f", h.dz) + " m";
}

ControlFitSummary control_summary(const BaProblem& P, const Eigen::VectorXd& x,
                                  const Eigen::VectorXd& err) {
  ControlFitSummary c;
  c.dz = P.has_dz ? x[6LL * P.nc + P.NGB] : 0.0;
  c.X.resize(P.ng, 3);
  c.shift.resize(P.ng);
  for (int g = 0; g < P.ng; ++g) {
    const long long col = P.point_col(P.npts_t + g);
    for (int a = 0; a < 3; ++a) c.X(g, a) = x[col + a];
    Eigen::Vector3d d(c.X(g, 0) - P.gX(g, 0), c.X(g, 1) - P.gX(g, 1),
                      c.X(g, 2) - P.gX(g, 2) - c.dz);
    c.shift[g] = d.norm();
  }
  c.err_mark = err.tail(P.nobs - P.nobs_t);
  for (long long j = P.nobs_t; j < P.nobs; ++j)
    c.obs.emplace_back(P.obs_c[j], P.obs_p[j] - P.npts_t);
  return c;
}

std::string control_line(const ControlFitSummary& c, int ng, size_t n_marks) {
  std::vector<double> em(c.err_mark.data(), c.err_mark.data() + c.err_mark.size());
  const double worst =
      c.shift.size() ? c.shift.maxCoeff() : std::numeric_limits<double>::quiet_NaN();
  std::string s = "  DRIMBLE: " + std::to_string(ng) + " diem, " + std::to_string(n_marks) +
                  " danh dau, sai so chieu lai danh dau trung vi " + fmt("%.2f", median_of(em)) +
                  "px, DRIMBLE lech khoi toa do da biet toi da " + fmt("%.1f", 100.0 * worst) +
                  " cm; lech he cao DRIMBLE so voi camera " + fmt("%+.2f", c.dz) + " m";
  if (std::abs(c.dz) > 1.0) s += " (do cao DRIMBLE va do cao RTK cua anh khac he: da bu)";
  return s;
}

}  // namespace velmora::fennik
