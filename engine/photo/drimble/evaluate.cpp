/*
 * Measures how well a reconstruction matches the surveyed points and reports residuals, suspect
 * marks and warnings. evaluate converts the points to the local frame, triangulates the marks,
 * fits the model to the usable "drimble" points and applies that fit to every triangulated point.
 * It then repeats the fit with one point left out at a time, to see how well the remaining ones
 * predict it. Rows are joined to triangulated points and leave-one-out results by point name.
 */
#include "photo/drimble/evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "photo/drimble/text.hpp"

namespace velmora::drimble {

namespace {
double median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Median absolute deviation, a measure of spread that a few wild values hardly move. Callers
// multiply it by 1.4826 to make it comparable to a standard deviation for normally distributed
// errors.
double mad(const std::vector<double>& v, double med) {
  std::vector<double> d;
  for (double x : v) d.push_back(std::fabs(x - med));
  return median(d);
}

double rms_of(const std::vector<double>& v) {
  if (v.empty()) return std::nan("");
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s / double(v.size()));
}

// Sums up the triangulated rows of one kind, or gives nothing when there are none. n can exceed
// the number of values behind a figure, and a figure without values is NaN.
std::optional<Rms> rms(const std::vector<Row>& rows, const std::string& kind) {
  Rms r;
  std::vector<double> E, N, H, Z, T;
  for (const auto& w : rows) {
    if (w.kind != kind || !w.tri) continue;
    ++r.n;
    // A point without a height (or with a plan coordinate not finite) leaves the figures
    // it cannot take part in, not the count.
    if (std::isfinite(w.dE) && std::isfinite(w.dN))
      E.push_back(w.dE), N.push_back(w.dN), H.push_back(w.dH);
    if (std::isfinite(w.dZ)) Z.push_back(w.dZ);
    if (std::isfinite(w.dZ) && std::isfinite(w.d3)) T.push_back(w.d3);
  }
  if (r.n == 0) return std::nullopt;
  r.E = rms_of(E), r.N = rms_of(N), r.H = rms_of(H), r.Z = rms_of(Z), r.T = rms_of(T);
  return r;
}
}  // namespace

Report evaluate(Record& rec, std::vector<ControlPoint>& pts, const std::vector<ControlMark>& marks,
                const std::optional<std::string>& crs_spec, bool apply, const Settings& s,
                const brasken::Settings& bs, const TargetCrs& target, const Progress& progress) {
  Report rep;
  rep.crs = to_local(pts, crs_spec, {rec.origin.x(), rec.origin.y()}, rec.epsg, s, target);
  std::vector<TriPoint> tri = triangulate(rec, marks, bs, progress);
  std::map<std::string, size_t> tri_at;
  for (size_t k = 0; k < tri.size(); ++k) tri_at[tri[k].name] = k;

  // name -> point, first position, later value (a dictionary filled in order)
  std::vector<std::string> gorder;
  // The map holds pointers into pts, so pts must not be resized while it is in use.
  std::map<std::string, const ControlPoint*> gmap;
  for (const auto& p : pts) {
    if (!gmap.count(p.name)) gorder.push_back(p.name);
    gmap[p.name] = &p;
  }

  std::vector<std::string> used;
  // used follows the order of tri. Row k of src and dst, and later entry k of lh, all belong to
  // used[k].
  for (const auto& t : tri) {
    auto it = gmap.find(t.name);
    if (it == gmap.end()) continue;
    const ControlPoint& p = *it->second;
    if (p.kind == "drimble" && std::isfinite(p.Z) && std::isfinite(p.E) && std::isfinite(p.N))
      used.push_back(t.name);
  }
  if (used.empty())
    throw ValueError("Khong co diem DRIMBLE nao co du >= 2 anh danh dau va co do cao.");
  const long m = long(used.size());
  Rows3 src(m, 3), dst(m, 3);
  for (long k = 0; k < m; ++k) {
    src.row(k) = tri[tri_at[used[size_t(k)]]].X.transpose();
    const ControlPoint& p = *gmap[used[size_t(k)]];
    dst.row(k) << p.E, p.N, p.Z;
  }
  Fit fit = fit_transform(src, dst, s);
  rep.fit = fit;
  // tri was computed before this move and stays in the old frame, so the residuals below map it
  // through the fit whether or not the record moves.
  if (apply) apply_transform(rec, fit.s, fit.th, fit.t);
  const Eigen::Matrix3d Rz = yaw_matrix(fit.th);

  std::vector<double> allpx;
  for (const auto& t : tri)
    for (const auto& [i, e] : t.per)
      if (e < 1e8) allpx.push_back(e);
  double bad_px = s.BAD_PX;
  std::optional<double> px_global;
  // With fewer than six errors the spread means little, and the limit stays at BAD_PX. Otherwise
  // it follows the data: median 1.0 and deviation 0.5 give 1 + 4 * 1.4826 * 0.5 = 3.97, held
  // between BAD_PX_MIN and BAD_PX.
  if (allpx.size() >= 6) {
    double med = median(allpx);
    bad_px = std::clamp(med + 4 * 1.4826 * mad(allpx, med), s.BAD_PX_MIN, s.BAD_PX);
    // When even the typical mark exceeds BAD_PX, the fault is common to the model. Doubling the
    // median keeps the notes for marks that stand out from the rest, and px_global triggers one
    // general warning.
    if (med > s.BAD_PX) px_global = med, bad_px = 2 * med;
  }
  std::vector<std::string> names_;
  for (const auto& c : rec.cameras) names_.push_back(base_name(c.path));

  for (const auto& name : gorder) {
    const ControlPoint& p = *gmap[name];
    Row w;
    w.name = name, w.kind = p.kind;
    auto ti = tri_at.find(name);
    if (ti == tri_at.end()) {
      w.note = "chua danh dau (can >= 2 anh)";
      rep.rows.push_back(std::move(w));
      continue;
    }
    const TriPoint& t = tri[ti->second];
    // Residuals are model minus survey, so a positive dZ means the fitted model lies too high.
    Eigen::Vector3d d = fit.s * (Rz * t.X) + fit.t - Eigen::Vector3d(p.E, p.N, p.Z);
    w.tri = true;
    w.n_img = t.n;
    w.dE = d[0], w.dN = d[1], w.dZ = d[2], w.dH = std::hypot(d[0], d[1]), w.d3 = d.norm();
    w.px = t.rms_px;
    // Only the photograph with the largest error is named in the note; the full list goes into
    // w.per.
    size_t wi = 0;
    for (size_t k = 1; k < t.per.size(); ++k)
      if (t.per[k].second > t.per[wi].second) wi = k;
    if (!t.per.empty() && t.per[wi].second > bad_px)
      w.note = "nghi bam nham: anh " + names_[size_t(t.per[wi].first)] + " lech " +
               py_format(t.per[wi].second, ".1f") + "px (nguong " + py_format(bad_px, ".1f") +
               "px)";
    if (!std::isfinite(p.E) || !std::isfinite(p.N))
      w.note +=
          std::string(w.note.empty() ? "" : "; ") + "toa do x/y khong huu han: khong dung de khop";
    for (const auto& [i, e] : t.per) w.per.push_back({names_[size_t(i)], e});
    rep.rows.push_back(std::move(w));
  }

  std::map<std::string, std::pair<double, double>> loo;
  std::vector<double> lh;
  // Leaving one point out must leave at least one to fit, so a single point gets no leave-one-out
  // figure.
  if (m >= 2) {
    for (long k = 0; k < m; ++k) {
      Rows3 s2(m - 1, 3), d2(m - 1, 3);
      // r counts the rows written and j the rows read; they differ by one once k has been passed.
      for (long j = 0, r = 0; j < m; ++j)
        if (j != k) s2.row(r) = src.row(j), d2.row(r) = dst.row(j), ++r;
      Fit f2 = fit_transform(s2, d2, s);
      Eigen::Vector3d d =
          f2.s * (yaw_matrix(f2.th) * src.row(k).transpose()) + f2.t - dst.row(k).transpose();
      loo[used[size_t(k)]] = {std::hypot(d[0], d[1]), d[2]};
      lh.push_back(std::hypot(d[0], d[1]));
    }
  }
  // Check points never enter the fit, so loo has no entry for them and their rows keep has_loo
  // false.
  for (auto& w : rep.rows) {
    auto it = loo.find(w.name);
    if (it != loo.end() && w.tri)
      w.has_loo = true, w.loo_h = it->second.first, w.loo_z = it->second.second;
  }

  rep.how = fit.how;
  rep.scale = fit.s;
  rep.yaw_deg = fit.th * 180.0 / M_PI;
  rep.shift = {fit.t[0], fit.t[1], fit.t[2]};
  rep.n_drimble = m;
  rep.drimble = rms(rep.rows, "drimble");
  rep.check = rms(rep.rows, "check");

  // A shift of many kilometres is a coordinate system read wrongly, not a survey.
  const double shift_h = std::hypot(fit.t[0], fit.t[1]);
  if (shift_h > s.GUESS_KM * 1000.0)
    rep.warnings.push_back("Mo hinh phai dich ngang " + py_format(shift_h / 1000.0, ".1f") +
                           " km (> " + py_format(s.GUESS_KM, "g") +
                           " km) de khop DRIMBLE: he toa do DRIMBLE (" + rep.crs +
                           ") co the sai, hay chi ro --crs.");
  if (px_global)
    rep.warnings.push_back(
        "Hau het dau lech lon so voi mo hinh (trung vi " + py_format(*px_global, ".1f") +
        "px chieu lai): khong phai tung dau bam nham. Kiem tra he toa do / do cao cua "
        "DRIMBLE, tieu cu va meo ong kinh cua mo hinh, hoac dau bam co chinh xac thap "
        "(vd bam tren anh thu nho).");
  if (!lh.empty()) {
    Loo L;
    L.n = (long long)lh.size();
    L.H_med = median(lh);
    L.H_max = *std::max_element(lh.begin(), lh.end());
    // lh runs parallel to used, so the position of the maximum also gives the name of the worst
    // point.
    L.worst = used[size_t(std::max_element(lh.begin(), lh.end()) - lh.begin())];
    rep.loo = L;
    if (lh.size() >= 4) {
      double medl = median(lh);
      // A point must exceed both limits. With median 0.02 and deviation 0.005 they are 0.04 and
      // 0.0422, so 0.0422 applies; the doubled median takes over when the values lie very close
      // together.
      double thr = std::max(2 * medl, medl + 3 * 1.4826 * mad(lh, medl));
      for (auto& w : rep.rows) {
        auto it = loo.find(w.name);
        if (it == loo.end() || !w.tri || !(it->second.first > thr)) continue;
        std::string cm = py_format(it->second.first * 100.0, ".0f");
        w.note += std::string(w.note.empty() ? "" : "; ") + "bo diem nay thi sai so doan " + cm +
                  " cm: nghi sai toa do hoac bam nham";
        rep.warnings.push_back("Diem " + w.name + " nghi sai (bo-mot-diem-roi-cham lech " + cm +
                               " cm, cac diem con lai trung vi " +
                               py_format(L.H_med * 100.0, ".0f") + " cm).");
      }
    }
  }
  if (std::fabs(fit.s - 1.0) > 0.02)
    rep.warnings.push_back("Ty le khop " + py_format(fit.s, ".4f") +
                           " lech > 2% so voi 1: DRIMBLE co the sai hoac mo hinh bi meo.");
  if (!rep.check)
    rep.warnings.push_back(
        "Khong co diem kiem tra: chua co so do sai so DOC LAP. Nen de rieng it nhat 2-3 "
        "diem lam diem kiem tra.");
  // Below this count fit_transform stops at the mean shift. Clustered or collinear points end in a
  // shift too, but that shows only in rep.how.
  if (m < s.MIN_SIM_PTS)
    rep.warnings.push_back("Chi " + std::to_string(m) +
                           " DRIMBLE: chi tinh tien mo hinh, khong sua xoay/ty le.");
  return rep;
}

}  // namespace velmora::drimble
