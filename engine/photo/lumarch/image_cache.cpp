#include "photo/lumarch/image_cache.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "base/errors.hpp"
#include "base/pool.hpp"
#include "photo/brasken/mosaic/prepared.hpp"
#include "photo/lumarch/images.hpp"

namespace velmora::lumarch {

int reduction(double res, double cam_z, double zg, double f) {
  double h = cam_z - zg;
  if (h < 1.0) h = 1.0;
  const double gsd = h / f;
  const double ratio = res / std::max(gsd, 1e-6);
  if (ratio < 2) return 1;
  if (ratio < 4) return 2;
  if (ratio < 8) return 4;
  return 8;
}

cv::Mat decode_reduced(const std::string& path, int k) {
  const int flag = k == 2   ? cv::IMREAD_REDUCED_COLOR_2
                   : k == 4 ? cv::IMREAD_REDUCED_COLOR_4
                   : k == 8 ? cv::IMREAD_REDUCED_COLOR_8
                            : cv::IMREAD_COLOR;
  return cv::imread(path, flag);
}

cv::Mat dewarp(const cv::Mat& img, const cv::Mat& map1, const cv::Mat& map2) {
  cv::Mat out;
  cv::remap(img, out, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return out;
}

ImageCache::ImageCache(PhotoSet photos, double res, long long budget, int prefetch_workers)
    : photos_(std::move(photos)),
      res_(res),
      workers_(std::max(1, prefetch_workers)),
      store_(budget) {}

std::optional<brasken::MetaRecord> ImageCache::meta(int i) {
  {
    std::lock_guard<std::mutex> lk(meta_mu_);
    auto it = metas_.find(i);
    if (it != metas_.end()) return it->second;
  }
  if (i < 0 || (size_t)i >= photos_.paths.size()) throw IndexError("list index out of range");
  // The metadata reader fails for a file it cannot open, where the decoder merely gives
  // nothing: such a photograph has no metadata and decodes to none.
  std::optional<brasken::MetaRecord> m;
  try {
    m = brasken::read_meta(photos_.meta, photos_.paths[(size_t)i]);
  } catch (const OSError&) {
    m.reset();
  }
  std::lock_guard<std::mutex> lk(meta_mu_);
  return metas_.emplace(i, std::move(m)).first->second;
}

Decoded ImageCache::decode(int i) {
  const std::optional<brasken::MetaRecord> m = meta(i);
  const size_t u = (size_t)i;
  Decoded d;
  d.k = reduction(res_, photos_.cam_z[u], photos_.zg, photos_.f[u]);
  cv::Mat img = decode_reduced(photos_.paths[u], d.k);
  if (img.empty()) return d;
  if (m && m->dewarp) {
    if (img.cols <= 0 || img.rows <= 0) throw ValueError("decoded size must be positive");
    auto maps = brasken::undist_maps(*m->dewarp, m->w, m->h, img.cols, img.rows);
    d.img = dewarp(img, maps->map1, maps->map2);
    return d;
  }
  if (photos_.k && ((*photos_.k)[0] != 0.0 || (*photos_.k)[1] != 0.0)) {
    const auto& fw = photos_.full_width;
    d.img = radial_undistort(
        img, photos_.cx[u], photos_.cy[u], photos_.f[u], (*photos_.k)[0], (*photos_.k)[1],
        [&fw, u] { return fw(u); }, undistort_cache());
    return d;
  }
  d.img = img;
  return d;
}

void ImageCache::put(int i, const Decoded& d) {
  const long long w = d.img.empty() ? 0 : (long long)(d.img.total() * d.img.elemSize());
  std::vector<Decoded> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dropped = store_.put(i, d, w);
  }
  // The dropped images are released here, outside the lock.
}

Decoded ImageCache::get(int i) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (const Decoded* v = store_.touch(i)) return *v;
  }
  Decoded d = decode(i);
  put(i, d);
  return d;
}

void ImageCache::prefetch(const std::vector<int>& ids) {
  std::vector<int> need;
  {
    std::lock_guard<std::mutex> lk(mu_);
    need = store_.refresh(ids);
  }
  if (need.size() < 2) return;
  for (int i : need) meta(i);
  // Decoded side by side; stored in the order asked, those before a failure kept.
  std::vector<std::optional<Decoded>> got(need.size());
  std::exception_ptr failed;
  try {
    parallel_for(need.size(), std::min<int>(workers_, (int)need.size()),
                 [&](size_t t) { got[t] = decode(need[t]); });
  } catch (...) {
    failed = std::current_exception();
  }
  for (size_t t = 0; t < need.size(); ++t) {
    if (!got[t]) break;
    put(need[t], *got[t]);
  }
  if (failed) std::rethrow_exception(failed);
}

std::vector<std::pair<int, Decoded>> ImageCache::stored() const {
  std::vector<std::pair<int, Decoded>> out;
  std::lock_guard<std::mutex> lk(mu_);
  store_.each([&](int k, const Decoded& v) { out.emplace_back(k, v); });
  return out;
}

}  // namespace velmora::lumarch
