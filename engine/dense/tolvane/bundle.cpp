/*
 * Refines camera poses, optional shared intrinsics and track points together by minimising
 * reprojection error. bundle() flattens the caller's tracks into parallel observation rows inside
 * an ObjectBa, packs the unknowns into one vector x, and lists which unknowns each residual reads
 * so that lm_schur can eliminate the points. Four solves follow, with ObjectBa's row weights
 * recomputed from the unweighted errors between them. The caller's poses and points are
 * overwritten only after the last solve, so an exception thrown before then leaves them intact.
 * cycle_limits and bundle_line supply the solver limits and the progress text.
 */
#include "dense/tolvane/bundle.hpp"

#include <cmath>
#include <map>
#include <string>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/stats.hpp"
#include "photo/fennik/camera_model.hpp"
#include "photo/fennik/lm_schur.hpp"

namespace velmora::tolvane {

namespace {

// Pixels given to a residual component that has no usable value, so the solver sees a large finite
// cost instead of NaN or infinity.
constexpr double kFill = 1000.0;

// Rounds the quotient down where C++ rounds towards zero: -7 / 3 gives -2 and becomes -3, while 7
// / 3 stays 2. b must not be zero.
int floordiv(int a, int b) {
  int q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Residuals of the object camera model: every row reads its camera (when free), the
// shared intrinsics and its point only, so row subsets and concurrent calls are safe.
class ObjectBa final : public fennik::LmProblem {
 public:
  // oc holds the image and op the compact point number of each row, not the track index; ouv, ocx,
  // ocy and wsq run parallel to them.
  std::vector<std::int64_t> oc, op;
  std::vector<double> ouv;  // 2 per row
  std::vector<double> ocx, ocy;  // principal point per row
  std::vector<int> fr;      // free slot per image, -1 for held poses
  std::vector<Mat3> R0;
  std::vector<Vec3> t0;
  // Square roots of the Huber weights, two equal entries per observation. Residuals are multiplied
  // by them, so a squared residual carries the weight itself.
  std::vector<double> wsq;  // per row pair
  int nf = 0, ng = 0;
  bool est_f = false, est_k = false;
  double f = 0.0;
  Eigen::Vector2d k;

  // x holds 6 values per free pose (rotation vector, then translation), the focal length if free,
  // the two radial terms if free, then 3 values per point. With 2 free poses and all intrinsics
  // free, g() is 12 and nb() is 15, so point p starts at 15 + 3p.
  std::int64_t g() const { return 6LL * nf; }
  std::int64_t nb() const { return 6LL * nf + ng; }
  std::int64_t nobs() const { return (std::int64_t)oc.size(); }

  double ff(const double* x) const { return est_f ? x[g()] : f; }
  Eigen::Vector2d kk(const double* x) const {
    if (!est_k) return k;
    // The radial terms start one slot later when the focal length is also in x.
    const std::int64_t e = g() + (est_f ? 1 : 0);
    return {x[e], x[e + 1]};
  }

  // Unweighted residual pair of row q with the camera pose (Rc, tc).
  void row(const double* x, std::int64_t q, const Mat3& Rc, const Vec3& tc, double fo,
           const Eigen::Vector2d& kd, double* out) const {
    const double* P = x + nb() + 3 * op[(size_t)q];
    const Vec3 Xc = Rc * Vec3(P[0], P[1], P[2]) + tc;
    const double z = Xc(2);
    const double xn = Xc(0) / z, yn = Xc(1) / z;
    const double r2 = xn * xn + yn * yn;
    const double fac = 1.0 + kd(0) * r2 + kd(1) * r2 * r2;
    const double u = fo * xn * fac + ocx[(size_t)q];
    const double v = fo * yn * fac + ocy[(size_t)q];
    double du = u - ouv[2 * (size_t)q], dv = v - ouv[2 * (size_t)q + 1];
    if (!std::isfinite(du)) du = kFill;
    if (!std::isfinite(dv)) dv = kFill;
    // Written as a negated comparison so that a NaN depth is caught as well as a zero or negative
    // one; a point behind the camera could otherwise project onto a plausible pixel.
    if (!(z > 0.0)) du = dv = kFill;
    out[0] = du;
    out[1] = dv;
  }

  void pose(const double* x, int img, Mat3& Rc, Vec3& tc) const {
    const int j = fr[(size_t)img];
    // A negative slot means the pose is not in x. The anchor is read from its starting R0 and t0,
    // which fixes the frame the other cameras move in.
    if (j < 0) {
      Rc = R0[(size_t)img];
      tc = t0[(size_t)img];
      return;
    }
    const double* c = x + 6LL * j;
    Rc = fennik::rodrigues(Vec3(c[0], c[1], c[2]));
    tc = Vec3(c[3], c[4], c[5]);
  }

  // Unweighted residuals of all rows.
  void raw(const double* x, double* f_out) const {
    std::vector<Mat3> Rs(R0.size());
    std::vector<Vec3> ts(t0.size());
    for (size_t i = 0; i < R0.size(); ++i) pose(x, (int)i, Rs[i], ts[i]);
    const double fo = ff(x);
    const Eigen::Vector2d kd = kk(x);
    for (std::int64_t q = 0; q < nobs(); ++q)
      row(x, q, Rs[(size_t)oc[(size_t)q]], ts[(size_t)oc[(size_t)q]], fo, kd, f_out + 2 * q);
  }

  void residuals(const double* x, double* f_out) override {
    raw(x, f_out);
    for (std::int64_t e = 0; e < 2 * nobs(); ++e) f_out[e] *= wsq[(size_t)e];
  }
  bool row_subsets() const override { return true; }
  void residual_rows(const double* x, const std::int64_t* rows, size_t n_rows,
                     double* f_out) override {
    // The poses once per call (a column group touches the rows of many cameras).
    std::vector<Mat3> Rs(R0.size());
    std::vector<Vec3> ts(t0.size());
    for (size_t i = 0; i < R0.size(); ++i) pose(x, (int)i, Rs[i], ts[i]);
    const double fo = ff(x);
    const Eigen::Vector2d kd = kk(x);
    std::int64_t last = -1;
    double pair[2];
    for (size_t a = 0; a < n_rows; ++a) {
      // Rows 2q and 2q + 1 are the u and v parts of observation q, so when they arrive one after
      // the other the projection is computed once.
      const std::int64_t q = rows[a] / 2;
      if (q != last) {
        const size_t img = (size_t)oc[(size_t)q];
        row(x, q, Rs[img], ts[img], fo, kd, pair);
        last = q;
      }
      // Output goes to the row's own index, not to position a, so f_out must span the full
      // residual vector.
      f_out[rows[a]] = pair[rows[a] % 2] * wsq[(size_t)rows[a]];
    }
  }
  bool concurrent() const override { return true; }

  // Pixel distance per observation without wsq: reweighting from already weighted errors would
  // feed one cycle's weights into the next.
  std::vector<double> errors(const double* x) const {
    std::vector<double> r((size_t)(2 * nobs()));
    raw(x, r.data());
    std::vector<double> e((size_t)nobs());
    for (size_t q = 0; q < e.size(); ++q) e[q] = std::hypot(r[2 * q], r[2 * q + 1]);
    return e;
  }
};

}  // namespace

std::vector<int> cycle_limits(int max_nfev) {
  // With max_nfev 40 the limits are {40, 13, 13, 13}; with 12 the quotient 4 is raised to 6.
  const int later = std::max(floordiv(max_nfev, 3), 6);
  return {max_nfev, later, later, later};
}

std::string bundle_line(size_t n_reg, size_t nobs, size_t npt, const std::vector<double>& err,
                        bool est_f, double f, bool est_k, const Eigen::Vector2d& k) {
  // err must not be empty, since the RMS divides by its size; bundle() returns earlier when it has
  // no rows. Errors of 3 and 4 give sqrt(25 / 2), printed as 3.54px.
  double ss = 0.0;
  for (double e : err) ss += e * e;
  const double rms = std::sqrt(ss / (double)err.size());
  std::string s = "  BA: " + std::to_string(n_reg) + " ảnh, " + std::to_string(nobs) +
                  " quan sát, " + std::to_string(npt) + " điểm, sai số chiếu lại trung vị " +
                  py_format(median(err), ".2f") + "px, RMS " + py_format(rms, ".2f") + "px";
  if (est_f) s += "; tiêu cự " + py_format(f, ".0f") + "px";
  if (est_k) s += "; méo k1=" + py_format(k(0), "+.4f") + " k2=" + py_format(k(1), "+.4f");
  return s;
}

BundleResult bundle(const BundleInput& in) {
  std::vector<Mat3>& R = *in.R;
  std::vector<Vec3>& t = *in.t;
  const std::vector<Track>& tracks = *in.tracks;
  Points3& X = *in.X;
  const std::vector<std::uint8_t>& has = *in.has;
  const std::vector<Points2d>& keys = *in.keys;
  const size_t n_img = R.size();
  if (t.size() != n_img) throw ValueError("R and t differ in length");
  if (has.size() != tracks.size() || (size_t)X.rows() != tracks.size())
    throw ValueError("tracks, X and has differ in length");

  ObjectBa pb;
  pb.est_f = in.est_f;
  pb.est_k = in.est_k;
  pb.f = in.f;
  pb.k = in.k;
  // Free poses get consecutive slots in the order of in.reg, a repeated photograph only once; the
  // anchor gets none.
  std::vector<int> free;
  std::map<int, int> fidx;
  std::set<int> regset(in.reg.begin(), in.reg.end());
  for (int i : in.reg)
    if (i != in.anchor && !fidx.count(i)) {
      fidx[i] = (int)free.size();
      free.push_back(i);
    }
  pb.nf = (int)free.size();
  pb.ng = (in.est_f ? 1 : 0) + (in.est_k ? 2 : 0);
  std::vector<std::int64_t> tid;
  // Maps a track index to its compact point number, with tid as the inverse: has = {1, 0, 1} gives
  // tid = {0, 2} and pmap = {0, -1, 1}.
  std::vector<std::int64_t> pmap(tracks.size(), -1);
  for (size_t i = 0; i < has.size(); ++i)
    if (has[i]) {
      pmap[i] = (std::int64_t)tid.size();
      tid.push_back((std::int64_t)i);
    }
  for (std::int64_t tt : tid) {
    for (const auto& [img, kp] : tracks[(size_t)tt]) {
      // Unregistered photographs are skipped before the range checks, so a bad index raises only
      // when it belongs to a registered one.
      if (!regset.count(img)) continue;
      if (img < 0 || (size_t)img >= keys.size() || (size_t)img >= n_img)
        throw IndexError("list index out of range");
      const Points2d& kk = keys[(size_t)img];
      if (kp < 0 || kp >= kk.rows())
        throw IndexError("index " + std::to_string(kp) + " is out of bounds for axis 0 with size " +
                         std::to_string(kk.rows()));
      pb.oc.push_back(img);
      pb.op.push_back(pmap[(size_t)tt]);
      pb.ouv.push_back(kk(kp, 0));
      pb.ouv.push_back(kk(kp, 1));
      if ((size_t)img >= in.cx.size() || (size_t)img >= in.cy.size())
        throw IndexError("list index out of range");
      pb.ocx.push_back(in.cx[(size_t)img]);
      pb.ocy.push_back(in.cy[(size_t)img]);
    }
  }
  BundleResult out;
  out.f = in.f;
  out.k = in.k;
  const std::int64_t nobs = pb.nobs();
  const std::int64_t npt = (std::int64_t)tid.size();
  if (nobs == 0) return out;

  pb.R0 = R;
  pb.t0 = t;
  pb.fr.assign(n_img, -1);
  for (const auto& [img, j] : fidx) pb.fr[(size_t)img] = j;
  // Unit weights make the first cycle plain least squares.
  pb.wsq.assign((size_t)(2 * nobs), 1.0);

  const std::int64_t nb = pb.nb();
  Eigen::VectorXd x = Eigen::VectorXd::Zero(nb + 3 * npt);
  for (int i : free) {
    const int j = fidx[i];
    x.segment<3>(6 * j) = rvec_of(R[(size_t)i]);
    x.segment<3>(6 * j + 3) = t[(size_t)i];
  }
  if (in.est_f) x[pb.g()] = in.f;
  if (in.est_k) x.segment<2>(pb.g() + (in.est_f ? 1 : 0)) = in.k;
  for (std::int64_t p = 0; p < npt; ++p) x.segment<3>(nb + 3 * p) = X.row(tid[(size_t)p]).transpose();

  // Sparsity of the Jacobian: a row depends on its own pose if free, the shared intrinsics and its
  // own point. This has to stay in step with what row() reads and with the layout of x.
  std::vector<std::pair<std::int64_t, std::int64_t>> rc;
  // Nine stands for the 6 pose and 3 point columns of a free camera's row; rows of the anchor use
  // fewer.
  rc.reserve((size_t)(2 * nobs * (9 + pb.ng)));
  for (std::int64_t q = 0; q < nobs; ++q) {
    const int j = pb.fr[(size_t)pb.oc[(size_t)q]];
    for (int h = 0; h < 2; ++h) {
      const std::int64_t r = 2 * q + h;
      if (j >= 0)
        for (int c = 0; c < 6; ++c) rc.emplace_back(r, 6LL * j + c);
      for (int c = 0; c < pb.ng; ++c) rc.emplace_back(r, pb.g() + c);
      for (int c = 0; c < 3; ++c) rc.emplace_back(r, nb + 3 * pb.op[(size_t)q] + c);
    }
  }
  const fennik::JacobianPattern S = fennik::JacobianPattern::from_pairs(2 * nobs, x.size(), rc);

  const std::vector<int> limits = cycle_limits(in.max_nfev);
  for (int cyc = 0; cyc < 4; ++cyc) {
    fennik::LmOptions opt;
    opt.max_iter = limits[(size_t)cyc];
    x = fennik::lm_schur(pb, x, S, nb, npt, opt).x;
    if (cyc < 3) {
      const std::vector<double> e = pb.errors(x.data());
      for (std::int64_t q = 0; q < nobs; ++q) {
        const double r = e[(size_t)q];
        // Huber weight: with loss_scale 2, an 8 px error gets w = 0.25 and a factor of 0.5 on both
        // components, so it adds 16 instead of 64 to the sum of squares. Errors up to the scale
        // keep weight one.
        const double w = r <= in.loss_scale ? 1.0 : in.loss_scale / std::max(r, 1e-9);
        pb.wsq[2 * (size_t)q] = pb.wsq[2 * (size_t)q + 1] = std::sqrt(w);
      }
    }
  }

  // Write-back, all in one pass after the last cycle.
  for (int i : free) {
    Mat3 Rc;
    Vec3 tc;
    pb.pose(x.data(), i, Rc, tc);
    R[(size_t)i] = Rc;
    t[(size_t)i] = tc;
  }
  for (std::int64_t p = 0; p < npt; ++p) X.row(tid[(size_t)p]) = x.segment<3>(nb + 3 * p).transpose();
  out.f = pb.ff(x.data());
  out.k = pb.kk(x.data());
  // Measured with the final parameters and without weights, so the caller can compare these with
  // thresholds in pixels.
  out.err = pb.errors(x.data());
  out.oc = pb.oc;
  out.ot.resize(pb.op.size());
  // Turns compact point numbers back into the caller's track indices.
  for (size_t q = 0; q < pb.op.size(); ++q) out.ot[q] = tid[(size_t)pb.op[q]];
  report(in.progress, bundle_line(in.reg.size(), (size_t)nobs, (size_t)npt, out.err, in.est_f,
                                  out.f, in.est_k, out.k));
  return out;
}

}  // namespace velmora::tolvane
