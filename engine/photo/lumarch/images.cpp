/*
 * Finds photograph sizes and removes radial lens distortion, keeping the sampling maps for reuse.
 * `radial_undistort` turns size and intrinsics into a rounded key, looks it up in an
 * `UndistortCache`, builds and inserts the maps on a miss, then resamples. The cache locks each
 * call separately, and maps are built outside its lock.
 */
#include "photo/lumarch/images.hpp"

#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"
#include "base/stats.hpp"
#include "photo/brasken/meta.hpp"

namespace velmora::lumarch {

std::vector<std::array<double, 2>> image_sizes(const std::vector<std::string>& paths,
                                               std::span<const double> cx,
                                               std::span<const double> cy) {
  std::vector<std::array<double, 2>> out(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    try {
      auto [w, h] = brasken::oriented_size(paths[i]);
      out[i] = {(double)w, (double)h};
      continue;
    } catch (const std::exception&) {}
    // Without a readable size the principal point is taken as the centre: cx 32 and cy 24 give 64
    // by 48. Short spans matter only for such files.
    if (i >= cx.size() || i >= cy.size())
      throw IndexError("index " + std::to_string(i) + " is out of bounds for the intrinsics");
    out[i] = {2.0 * cx[i], 2.0 * cy[i]};
  }
  return out;
}

// Rounding lets nearly equal intrinsics share maps: f 1000.0001 and 1000.0004 both become 1000.
UndistKey undist_key(int w, int h, double cx, double cy, double f, double k1, double k2) {
  return {w,
          h,
          round_half_even(cx, 3),
          round_half_even(cy, 3),
          round_half_even(f, 3),
          round_half_even(k1, 6),
          round_half_even(k2, 6)};
}

UndistMaps build_undistort_maps(int w, int h, double cx, double cy, double f, double k1, double k2,
                                double sc) {
  // float32 arithmetic step by step, the constants rounded to float32 first.
  const float fsc = (float)sc, fcx = (float)cx, fcy = (float)cy, ff = (float)f;
  const float fk1 = (float)k1, fk2 = (float)k2;
  UndistMaps m;
  m.map_x.create(h, w, CV_32F);
  m.map_y.create(h, w, CV_32F);
  std::vector<float> xn((size_t)w);
  for (int j = 0; j < w; ++j) xn[(size_t)j] = (((float)j + 0.5f) / fsc - fcx) / ff;
  for (int i = 0; i < h; ++i) {
    const float yn = (((float)i + 0.5f) / fsc - fcy) / ff;
    float* mx = m.map_x.ptr<float>(i);
    float* my = m.map_y.ptr<float>(i);
    for (int j = 0; j < w; ++j) {
      const float x = xn[(size_t)j];
      const float r2 = x * x + yn * yn;
      const float fac = 1.0f + fk1 * r2 + fk2 * r2 * r2;
      // Each entry is the source position to sample for an output pixel. With sc 0.5, cx 64, f 98,
      // k1 0.1, k2 0 and yn 0, column 56 gives x = (113 - 64) / 98 = 0.5 and fac 1.025, so it
      // samples column 56.6125. The half pixels keep centres aligned between the two scales.
      mx[j] = (ff * x * fac + fcx) * fsc - 0.5f;
      my[j] = (ff * yn * fac + fcy) * fsc - 0.5f;
    }
  }
  return m;
}

// A hit does not move the entry, so eviction follows insertion order, not use.
std::shared_ptr<const UndistMaps> UndistortCache::find(const UndistKey& key) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return nullptr;
}

void UndistortCache::insert(const UndistKey& key, std::shared_ptr<const UndistMaps> maps) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [k, v] : items_)
    if (k == key) {
      // Two threads that missed the same key both arrive here; the later maps replace the earlier
      // in place, and holders of the old ones keep them through their shared_ptr.
      v = std::move(maps);
      return;
    }
  items_.emplace_back(key, std::move(maps));
  while (items_.size() > cap_) items_.pop_front();
}

std::vector<UndistKey> UndistortCache::keys() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<UndistKey> out;
  for (const auto& kv : items_) out.push_back(kv.first);
  return out;
}

UndistortCache& undistort_cache() {
  static UndistortCache cache(6);
  return cache;
}

cv::Mat radial_undistort(const cv::Mat& img, double cx, double cy, double f, double k1, double k2,
                         const std::function<double()>& full_width, UndistortCache& cache) {
  if (img.dims != 2) throw ValueError("radial_undistort: the image must be 2-D or 3-D");
  const int h = img.rows, w = img.cols;
  const UndistKey key = undist_key(w, h, cx, cy, f, k1, k2);
  std::shared_ptr<const UndistMaps> maps = cache.find(key);
  if (!maps) {
    // Asked for only on a miss; the intrinsics are in full-size pixels, so the maps need the ratio
    // of decoded to full width.
    const double W = full_width();
    auto built =
        std::make_shared<UndistMaps>(build_undistort_maps(w, h, cx, cy, f, k1, k2, (double)w / W));
    cache.insert(key, built);
    maps = std::move(built);
  }
  cv::Mat out;
  cv::remap(img, out, maps->map_x, maps->map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  return out;
}

}  // namespace velmora::lumarch
