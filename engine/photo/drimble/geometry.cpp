/*
 * Supplies the geometry behind the control-point checks: removing lens distortion from marks,
 * matching mark names to photographs, triangulating points from several views, and fitting and
 * applying a scale, yaw and shift. triangulate uses the first two to turn marks into rays and
 * solves each point by linear least squares. Its positions are in the model's frame; fit_transform
 * relates such positions to surveyed ones, and apply_transform moves the whole record by the
 * result.
 */
#include "photo/drimble/geometry.hpp"

#include <Eigen/SVD>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <map>

#include "base/errors.hpp"
#include "photo/brasken/camera.hpp"
#include "photo/drimble/text.hpp"

namespace velmora::drimble {

Rows2 undistort(const brasken::MetaRecord* meta, const std::vector<std::array<double, 2>>& pts) {
  Rows2 out(pts.size(), 2);
  for (size_t i = 0; i < pts.size(); ++i) out(i, 0) = pts[i][0], out(i, 1) = pts[i][1];
  // Without lens data there is nothing to correct, and the marks come back unchanged.
  if (!meta || !meta->dewarp || pts.empty()) return out;
  Eigen::Matrix3d K = brasken::cam_matrix(*meta);
  auto d = brasken::dist_coeffs(*meta->dewarp);
  cv::Mat Kc(3, 3, CV_64F), D(1, 5, CV_64F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) Kc.at<double>(r, c) = K(r, c);
  for (int k = 0; k < 5; ++k) D.at<double>(0, k) = d[k];
  // src is a view of out's own memory, read as pairs of doubles, so it relies on u and v of a row
  // lying side by side. The result goes to a separate matrix and is copied back afterwards.
  cv::Mat src(int(pts.size()), 1, CV_64FC2, out.data()), dst;
  // Passing Kc again as the new camera matrix returns pixels; without it OpenCV would return
  // normalised coordinates.
  cv::undistortPoints(src, dst, Kc, D, cv::noArray(), Kc, brasken::undistort_criteria());
  for (size_t i = 0; i < pts.size(); ++i) {
    cv::Vec2d v = dst.at<cv::Vec2d>(int(i), 0);
    out(i, 0) = v[0], out(i, 1) = v[1];
  }
  return out;
}

PhotoIndex::PhotoIndex(const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    std::vector<std::string> parts = path_parts(lower(paths[i]));
    std::string name = lower(base_name(paths[i]));
    parts_.push_back(std::move(parts));
    by_name_[name].push_back(int(i));
  }
}

// Returns the photograph's position, -1 when no file name matches, or -2 when several match and
// the folders do not settle it. Case is ignored.
int PhotoIndex::find(const std::string& image) const {
  auto it = by_name_.find(lower(base_name(image)));
  if (it == by_name_.end()) return -1;
  const std::vector<int>* c = &it->second;
  if (c->size() == 1) return (*c)[0];
  // Photo numbering restarts per card folder: the folders written in the mark pick one.
  std::vector<std::string> want = path_parts(lower(image));
  int hit = -2, count = 0;
  for (int i : *c) {
    const auto& have = parts_[size_t(i)];
    // A bare file name has no folder to compare, and a mark path longer than the photograph's
    // cannot be its tail.
    if (want.size() < 2 || want.size() > have.size()) continue;
    // The mark's path must equal the end of the photograph's path: "b/img_1.jpg" fits
    // "card/b/img_1.jpg" but not "card/a/img_1.jpg".
    if (std::equal(want.begin(), want.end(), have.end() - long(want.size()))) hit = i, ++count;
  }
  return count == 1 ? hit : -2;
}

std::string skipped_mark_line(const std::string& image, int code, bool model_suffix) {
  if (code == -2)
    return "  Bo qua danh dau: ten anh " + image + " trung voi nhieu anh trong mo hinh";
  return "  Bo qua danh dau: khong thay anh " + image + (model_suffix ? " trong mo hinh" : "");
}

std::vector<TriPoint> triangulate(const Record& rec, const std::vector<ControlMark>& marks,
                                  const brasken::Settings& bs, const Progress& progress) {
  std::vector<std::string> paths;
  for (const scene::Camera& c : rec.cameras) paths.push_back(c.path);
  PhotoIndex index(paths);
  // Holds lens data by photograph, including the empty result, so read_meta runs once for each
  // photograph however many marks it has.
  std::map<int, std::optional<brasken::MetaRecord>> metas;
  struct Obs {
    int i;
    double u, v;
  };
  // The vector keeps points in the order of their first mark, which a map alone would lose; at
  // gives each name's place in it.
  std::vector<std::pair<std::string, std::vector<Obs>>> lists;
  std::map<std::string, size_t> at;
  for (const auto& m : marks) {
    int i = index.find(m.image);
    if (i < 0) {
      if (progress) progress(skipped_mark_line(m.image, i, true));
      continue;
    }
    auto it = metas.find(i);
    if (it == metas.end()) it = metas.emplace(i, brasken::read_meta(bs, paths[size_t(i)])).first;
    Rows2 uv = undistort(it->second ? &*it->second : nullptr, {{m.px, m.py}});
    auto [pos, fresh] = at.emplace(m.name, lists.size());
    if (fresh) lists.push_back({m.name, {}});
    lists[pos->second].second.push_back({i, uv(0, 0), uv(0, 1)});
  }
  std::vector<TriPoint> out;
  for (const auto& [name, obs] : lists) {
    // One mark gives two equations for three unknown coordinates, so the position would stay open
    // along the ray.
    if (obs.size() < 2) continue;
    Eigen::MatrixXd A(2 * obs.size(), 4);
    for (size_t k = 0; k < obs.size(); ++k) {
      const auto& o = obs[k];
      const size_t i = size_t(o.i);
      const scene::Camera& cam = rec.cameras[i];
      Eigen::Matrix<double, 3, 4> P;
      // R turns camera axes into world axes and C is the camera centre, so the projection needs
      // the transpose and -R^T * C.
      P.leftCols<3>() = cam.R.transpose();
      P.col(3) = -cam.R.transpose() * cam.C;
      // Removing the principal point and focal length leaves x = X/Z. Multiplied out, that is the
      // linear row x * P2 - P0, which keeps all rows at a similar magnitude.
      double x = (o.u - cam.cx()) / cam.f, y = (o.v - cam.cy()) / cam.f;
      A.row(long(2 * k)) = x * P.row(2) - P.row(0);
      A.row(long(2 * k + 1)) = y * P.row(2) - P.row(1);
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
    // Singular values are sorted in decreasing order, so the last column of V is the unit vector
    // that makes A * h smallest.
    Eigen::Vector4d h = svd.matrixV().col(3);
    // A fourth component near zero means nearly parallel rays that meet at infinity; dividing by
    // it would give a meaningless position.
    if (std::fabs(h[3]) < 1e-12) continue;
    TriPoint t;
    t.name = name;
    t.X = h.head<3>() / h[3];
    double ss = 0.0;
    for (const auto& o : obs) {
      const size_t i = size_t(o.i);
      const scene::Camera& cam = rec.cameras[i];
      Eigen::Vector3d Xc = cam.R.transpose() * (t.X - cam.C);
      // Stands for a point on or behind the camera plane, which has no valid projection. It also
      // makes rms_px huge, and evaluate filters it out of its pixel statistics.
      double e = 1e9;
      if (Xc.z() > 0) {
        double pu = cam.f * Xc.x() / Xc.z() + cam.cx();
        double pv = cam.f * Xc.y() / Xc.z() + cam.cy();
        e = std::hypot(pu - o.u, pv - o.v);
      }
      t.per.push_back({o.i, e});
      ss += e * e;
    }
    t.n = (long long)obs.size();
    t.rms_px = std::sqrt(ss / double(obs.size()));
    out.push_back(std::move(t));
  }
  return out;
}

Eigen::Matrix3d yaw_matrix(double th) {
  Eigen::Matrix3d R;
  double c = std::cos(th), s = std::sin(th);
  R << c, -s, 0, s, c, 0, 0, 0, 1;
  return R;
}

Fit fit_transform(const Rows3& src, const Rows3& dst, const Settings& st) {
  if (src.rows() != dst.rows()) throw ValueError("fit_transform: src and dst differ in length");
  if (!src.allFinite() || !dst.allFinite())
    throw ValueError("fit_transform: toa do khong huu han (nan/inf) trong phep khop");
  const long n = long(src.rows());
  Fit f;
  Eigen::Vector3d ms = src.colwise().mean().transpose(), md = dst.colwise().mean().transpose();
  if (n == 0) ms.setConstant(std::nan("")), md.setConstant(std::nan(""));
  const Eigen::Vector3d t0 = md - ms;  // mean of dst - src
  if (n < st.MIN_SIM_PTS) {
    f.t = t0, f.how = "tinh tien";
    return f;
  }
  Eigen::MatrixX2d a = src.leftCols<2>().rowwise() - src.leftCols<2>().colwise().mean();
  Eigen::MatrixX2d b = dst.leftCols<2>().rowwise() - dst.leftCols<2>().colwise().mean();
  double F = a.norm();
  Eigen::JacobiSVD<Eigen::MatrixX2d> svd(a);
  double s2 = svd.singularValues().size() > 1 ? svd.singularValues()[1] : 0.0;
  // F is the overall spread in plan and s2 the spread across the main direction. A thin line or a
  // tight cluster would let small survey errors turn into a large yaw or scale, so only the shift
  // is kept.
  if (s2 < 0.001 * std::max(F, 1e-9) || F < 20.0) {
    f.t = t0, f.how = "tinh tien (cac diem gan nhau/thang hang)";
    return f;
  }
  double num = 0.0, den = 0.0, aa = 0.0;
  for (long k = 0; k < n; ++k) {
    // num and den gather the sine and cosine parts of the turn from a to b. For a = (1, 0) and b =
    // (0, 2), num is 2 and den 0, giving a yaw of 90 degrees and a scale of 2 / 1. Heights take no
    // part in either.
    num += a(k, 0) * b(k, 1) - a(k, 1) * b(k, 0);
    den += a(k, 0) * b(k, 0) + a(k, 1) * b(k, 1);
    aa += a(k, 0) * a(k, 0) + a(k, 1) * a(k, 1);
  }
  f.th = std::atan2(num, den);
  f.s = std::hypot(num, den) / aa;
  // The shift is set after yaw and scale so that the mean of src lands exactly on the mean of dst,
  // height included.
  f.t = md - f.s * (yaw_matrix(f.th) * ms);
  f.how = "tinh tien + xoay yaw + ty le";
  return f;
}

void apply_transform(Record& rec, double s, double th, const Eigen::Vector3d& t) {
  const Eigen::Matrix3d Rz = yaw_matrix(th);
  auto move = [&](const Rows3& P) {
    Rows3 out(P.rows(), 3);
    for (long i = 0; i < P.rows(); ++i)
      out.row(i) = (s * (Rz * P.row(i).transpose()) + t).transpose();
    return out;
  };
  for (scene::Camera& c : rec.cameras) {
    // Centres take scale, yaw and shift, but R takes only the yaw and so stays a pure rotation.
    // With the points moved alike, camera coordinates just grow by s, which cancels in the
    // division by depth, so projections do not change.
    c.C = s * (Rz * c.C) + t;
    c.R = Rz * c.R;
  }
  rec.points = move(rec.points);
}

}  // namespace velmora::drimble
