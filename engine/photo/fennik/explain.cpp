#include "photo/fennik/explain.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velmora::fennik {

double ray_angle_deg(const Eigen::Vector3d& Ca, const Eigen::Vector3d& Cb,
                     const Eigen::Vector3d& P) {
  const Eigen::Vector3d a = P - Ca, b = P - Cb;
  double c = a.dot(b) / std::max(a.norm() * b.norm(), 1e-12);
  c = std::min(1.0, c);  // NaN fails the comparison and becomes 1
  if (!(c <= 1.0)) c = 1.0;
  c = std::max(-1.0, c);
  return std::acos(c) * 180.0 / M_PI;
}

namespace {

std::string base_name(const std::string& p) {
  const size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

}  // namespace

std::string explain_failure(const std::vector<scene::Camera>& cams,
                            const std::vector<bool>& has_feats, size_t n_pairs,
                            const std::vector<Pair>& matched, const Settings& S,
                            const footprint::Settings& fp) {
  const double min_ray_angle = S.MIN_RAY_ANGLE, far_range = fp.FAR_RANGE;
  std::vector<std::string> msg;
  std::vector<std::string> nof;
  const size_t m = std::min(cams.size(), has_feats.size());
  for (size_t i = 0; i < m; ++i)
    if (!has_feats[i]) nof.push_back(base_name(cams[i].path));
  if (!nof.empty()) {
    std::string s =
        std::to_string(nof.size()) + " ảnh không tìm được điểm đặc trưng (quá tối / mờ / trơn): ";
    for (size_t k = 0; k < nof.size() && k < 5; ++k) s += (k ? ", " : "") + nof[k];
    msg.push_back(s);
  }
  msg.push_back(std::to_string(matched.size()) + "/" + std::to_string(n_pairs) +
                " cặp ảnh khớp được");

  bool any = false;
  double amax = 0.0;
  for (const Pair& pr : matched) {
    const scene::Camera& ci = cams.at((size_t)pr.first);
    const scene::Camera& cj = cams.at((size_t)pr.second);
    const Eigen::Vector3d d = ci.R * Eigen::Vector3d(0, 0, 1);
    const double h = ci.C.z();
    const double L = far_range * std::max(h, 1.0);
    const double t = d.z() < -1e-6 ? h / (-d.z()) : L;
    const Eigen::Vector3d P = ci.C + d * std::min(t, L);
    const double a = ray_angle_deg(ci.C, cj.C, P);
    amax = any ? std::max(amax, a) : a;
    any = true;
  }
  if (any && amax < min_ray_angle) {
    msg.push_back(
        "các cặp khớp được đều chụp từ gần cùng một vị trí (góc lệch nhìn từ mục tiêu tối đa " +
        fmt("%.1f", amax) + "° < " + fmt("%g", min_ray_angle) +
        "°) nên không tính được độ cao. Cần chụp cùng một khu vực từ nhiều vị trí khác nhau "
        "(bay theo tuyến có chồng lấp); ảnh xoay camera tại chỗ, zoom theo dõi vật di chuyển "
        "không dựng được bản đồ / mô hình 3D");
  } else if (matched.empty()) {
    msg.push_back("không cặp ảnh nào nhìn chung một vùng: kiểm tra độ chồng lấp giữa các ảnh");
  }
  std::string out = "\n";
  for (size_t k = 0; k < msg.size(); ++k) out += (k ? "; " : "") + msg[k];
  out += ".";
  return out;
}

}  // namespace velmora::fennik
