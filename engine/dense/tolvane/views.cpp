/*
 * Turns the photographs of an object record into depth-engine views and ranks which of them should
 * serve as sources for a reference view. decode reads, shrinks and undistorts one photograph, and
 * make_views runs it over a list of indices and pairs each image with its camera. pick_sources
 * then works on the finished views alone, from their camera centres. An unreadable photograph
 * leaves decode as an empty image and is dropped by make_views, so it can be neither a reference
 * nor a source later.
 */
#include "dense/tolvane/views.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "base/errors.hpp"
#include "dense/sorvil/views.hpp"
#include "photo/lumarch/images.hpp"

namespace velmora::tolvane {

namespace {

void check_index(const ObjectRecord& rec, int i) {
  if (i < 0 || (size_t)i >= rec.size())
    throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                     std::to_string(rec.size()));
}

// Checked against the length of wh itself, not of the record. A negative i is refused too, because
// the cast turns it into a huge index.
double stored_width(const ObjectRecord& rec, int i) {
  if ((size_t)i >= rec.wh.size())
    throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                     std::to_string(rec.wh.size()));
  return rec.wh[(size_t)i][0];
}

}  // namespace

cv::Mat decode(const ObjectRecord& rec, int i, long long long_side) {
  check_index(rec, i);
  const scene::Camera& cam = rec.camera((size_t)i);
  // The pixels keep the geometry the cameras were reconstructed in.
  cv::Mat img = cv::imread(cam.path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  if (img.empty()) return img;
  // A 6000 x 4000 photograph with long_side 1500 gives k = 0.25 and becomes 1500 x 1000.
  const double k = (double)long_side / (double)std::max(img.rows, img.cols);
  if (k < 1) {
    cv::Mat small;
    cv::resize(img, small, cv::Size(), k, k, cv::INTER_AREA);
    img = small;
  }
  const std::vector<double>& d = rec.k();
  if (d.size() < 2 || (d[0] == 0.0 && d[1] == 0.0)) return img;
  return lumarch::radial_undistort(
      img, cam.cx(), cam.cy(), cam.f, d[0], d[1], [&] { return stored_width(rec, i); },
      lumarch::undistort_cache());
}

Views make_views(const ObjectRecord& rec, const std::vector<int>& indices, long long long_side,
                 const sorvil::Settings& ss) {
  sorvil::Settings s = ss;
  s.TEX_THRESHOLD = 0.0;  // object views carry no texture mask
  Views out;
  for (int i : indices) {
    cv::Mat img = decode(rec, i, long_side);
    if (img.empty()) continue;
    scene::Camera cam = rec.camera((size_t)i);
    // The view's camera scale is working width over this width, so it must be the stored one: 1500
    // over 6000 scales f, cx and cy by 0.25.
    cam.width = (int)stored_width(rec, i);
    sorvil::View v = sorvil::make_view(i, std::move(img), cam, s);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == i; });
    if (it != out.end())
      it->second = std::move(v);
    else
      out.emplace_back(i, std::move(v));
  }
  return out;
}

Views make_views(const ObjectRecord& rec, const std::vector<int>& indices, long long long_side) {
  return make_views(rec, indices, long_side, sorvil::Settings());
}

std::vector<int> pick_sources(const Views& views, int ref, long long n_src, double min_deg,
                              double max_deg) {
  constexpr double kPreferred = 18.0, kFallbackMin = 2.0;
  const sorvil::View* rv = nullptr;
  for (const auto& [k, v] : views)
    if (k == ref) rv = &v;
  if (!rv) throw KeyError(std::to_string(ref));
  const Eigen::Vector3d c0 = rv->C() / rv->C().norm();
  std::vector<std::pair<int, double>> angle;
  for (const auto& [k, v] : views) {
    if (k == ref) continue;
    const Eigen::Vector3d u = v.C() / v.C().norm();
    double dot = c0.dot(u);
    // A NaN (a camera at the origin) stays NaN and passes no test below.
    if (dot < -1.0) dot = -1.0;
    // Rounding can push the product of two unit vectors just past 1, where acos would return NaN.
    if (dot > 1.0) dot = 1.0;
    angle.emplace_back(k, std::acos(dot) * (180.0 / std::numbers::pi));
  }
  std::vector<std::pair<double, int>> list;
  // With the default limits, angles of 24, 10 and 50 degrees rank 24 first (6 off the preferred
  // angle), then 10 (8 off), and 50 is left out.
  for (const auto& [k, a] : angle)
    if (min_deg <= a && a <= max_deg) list.emplace_back(std::abs(a - kPreferred), k);
  if (list.size() < 2) {
    list.clear();
    // The fallback starts afresh over all angles and has no upper limit, so a single view found
    // above is ranked again here by its plain angle.
    for (const auto& [k, a] : angle)
      if (a >= kFallbackMin) list.emplace_back(a, k);
  }
  std::sort(list.begin(), list.end());
  const long long n = (long long)list.size();
  // With five candidates, n_src = -1 takes four and n_src = -7 takes none.
  const long long take = n_src < 0 ? std::max(0LL, n + n_src) : std::min(n, n_src);
  std::vector<int> out;
  for (long long j = 0; j < take; ++j) out.push_back(list[(size_t)j].second);
  return out;
}

}  // namespace velmora::tolvane
