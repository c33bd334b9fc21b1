/*
 * Decodes a photograph at a reduced size, undistorts it, shrinks it to the working size, pairs it
 * with weight and radius grids, and warps all of these into windows of the map grid. prepare_image
 * does the first half; warp_prepared_into does the second from the scales sx and sy and the grid
 * reduction q stored in the PreparedImage, so these must match the matrices beside them.
 * Undistortion maps and weight grids follow from frame geometry alone and come from two
 * process-wide caches, each with its own mutex. Matrices taken from those caches share their
 * pixels between photographs and must not be written to.
 */
#include "photo/brasken/mosaic/prepared.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"
#include "base/remap8.hpp"

namespace velmora::brasken {
namespace {

// The decoded size is part of the key, so one lens decoded at two reductions takes two entries.
// The defaulted comparison covers every field, including one added later.
struct MapKey {
  Dewarp d;
  long long w, h;
  int ww, hh;
  bool operator==(const MapKey&) const = default;
};

// A few grids shared read-only by the photographs of one frame geometry, found by their
// key; emptied when full. A grid is made outside the lock and the first insertion kept, so
// threads that made one at once all get the same.
template <class Key, class Value, size_t Cap>
class SharedGrids {
 public:
  template <class Make>
  std::shared_ptr<const Value> get(const Key& key, Make make) {
    if (auto v = find(key)) return v;
    auto made = std::make_shared<const Value>(make());
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [k, v] : items_)
      if (k == key) return v;  // another thread was first
    // Clearing drops only the cache's own references; a thread still using a grid keeps it alive
    // through its shared pointer.
    if (items_.size() >= Cap) items_.clear();
    items_.emplace_back(key, made);
    return made;
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    items_.clear();
  }

 private:
  std::shared_ptr<const Value> find(const Key& key) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [k, v] : items_)
      if (k == key) return v;
    return nullptr;
  }
  std::mutex mu_;
  std::vector<std::pair<Key, std::shared_ptr<const Value>>> items_;
};

using MapCache = SharedGrids<MapKey, UndistMaps, 4>;

MapCache& map_cache() {
  static MapCache* c = new MapCache();  // never destroyed: tile threads may outlive exit
  return *c;
}

// What the weight and radius grids of a prepared photograph are made from.
struct WeightKey {
  std::optional<Dewarp> d;
  // w and h do not enter the weight arithmetic itself, but the undistortion maps applied to the
  // grids are made from them.
  long long w, h;
  int ww, hh;  // decoded size
  long long shrink;
  double trim, ramp;
  long long weight_down;
  bool want_rr, plane;
  bool operator==(const WeightKey&) const = default;
};

struct WeightGrids {
  cv::Mat wm, rr;
  // How many times wm and rr are smaller than the working image; weight_matrix needs it to address
  // them.
  int q = 1;
};

// Weight and radius on the decoded (still distorted) grid, from one row and one column of
// distances; undistorted by `maps` when given, then reduced by the shrink and by q.
WeightGrids compute_weight_grids(const WeightKey& k, const UndistMaps* maps) {
  int ww = k.ww, hh = k.hh;
  const bool want_rr = k.want_rr, plane = k.plane;
  // Trim and ramp are fractions of the shorter decoded side. With 0.035 and 0.04 on a side of 1000
  // pixels, the weight is 0 up to 35 pixels from the edge and the ramp reaches 1 at 75.
  const double s = std::min(ww, hh);
  const double trim = k.trim * s, ramp_w = k.ramp * s;
  const double cx = (ww - 1) / 2.0, cy = (hh - 1) / 2.0;
  const double rmax = std::sqrt(cx * cx + cy * cy);
  std::vector<double> dxs(ww), dys(hh), ex(ww), ey(hh);
  for (int x = 0; x < ww; ++x) {
    dxs[x] = (x - cx) * (x - cx);
    ex[x] = std::min(x, ww - 1 - x);
  }
  for (int y = 0; y < hh; ++y) {
    dys[y] = (y - cy) * (y - cy);
    ey[y] = std::min(y, hh - 1 - y);
  }
  cv::Mat wm(hh, ww, CV_32F), rr;
  if (want_rr) rr.create(hh, ww, plane ? CV_32FC3 : CV_32F);
  // A frame one pixel wide or high has its centre at 0, so the divisor is held at 1 or more.
  const double xden = std::max(cx, 1.0), yden = std::max(cy, 1.0);
  for (int y = 0; y < hh; ++y) {
    float* pw = wm.ptr<float>(y);
    float* pr_ = want_rr ? rr.ptr<float>(y) : nullptr;
    for (int x = 0; x < ww; ++x) {
      const double r = std::sqrt(dxs[x] + dys[y]);
      const double edge = std::min(ex[x], ey[y]) - trim;
      const double ramp = std::clamp(edge / ramp_w, 0.0, 1.0);
      const double rn = rmax > 0 ? r / rmax : 0.0;
      // The radial part falls from 1 at the centre to 0 at the corners; the ramp pulls the product
      // to 0 along the edges as well.
      pw[x] = (float)((1.0 - rn) * ramp);
      if (pr_) {
        if (plane) {
          pr_[3 * x] = (float)(rn * rn);
          pr_[3 * x + 1] = (float)((x - cx) / xden);
          pr_[3 * x + 2] = (float)((y - cy) / yden);
        } else {
          pr_[x] = (float)(rn * rn);
        }
      }
    }
  }
  if (maps) {
    cv::Mat t;
    // Zero outside the source gives no weight to undistorted pixels that look past the frame. The
    // radius below repeats its edge values instead, because a zero there would read as the centre
    // of the frame.
    cv::remap(wm, t, maps->map1, maps->map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    wm = t;
    if (want_rr) {
      cv::Mat t2;
      cv::remap(rr, t2, maps->map1, maps->map2, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      rr = t2;
    }
  }
  if (k.shrink >= 2) {
    // The same integer division as in prepare_image, so the grids and the photograph agree in size
    // before the reduction by q.
    ww = (int)std::max<long long>(1, ww / k.shrink);
    hh = (int)std::max<long long>(1, hh / k.shrink);
    cv::Mat b, c;
    cv::resize(wm, b, cv::Size(ww, hh), 0, 0, cv::INTER_AREA);
    wm = b;
    if (want_rr) {
      cv::resize(rr, c, cv::Size(ww, hh), 0, 0, cv::INTER_AREA);
      rr = c;
    }
  }
  WeightGrids g;
  // The grids are reduced only if the shorter side keeps at least 100 cells: with weight_down 4, a
  // side of 400 gives q = 4 and a side of 399 gives q = 1.
  g.q = std::min(ww, hh) >= 100 * k.weight_down ? (int)k.weight_down : 1;
  if (g.q > 1) {
    // Rounded up so that a last partial block still gets a cell: 401 pixels at q = 4 make 101
    // cells.
    const cv::Size sz((ww + g.q - 1) / g.q, (hh + g.q - 1) / g.q);
    cv::Mat b, c;
    cv::resize(wm, b, sz, 0, 0, cv::INTER_AREA);
    wm = b;
    if (want_rr) {
      cv::resize(rr, c, sz, 0, 0, cv::INTER_AREA);
      rr = c;
    }
  }
  g.wm = wm;
  g.rr = rr;
  return g;
}

using WeightCache = SharedGrids<WeightKey, WeightGrids, 8>;

WeightCache& weight_cache() {
  static WeightCache* c = new WeightCache();  // never destroyed: tile threads may outlive exit
  return *c;
}

// The grids of `k` from the process's cache (emptied at eight entries); computed outside
// its lock, the first insertion kept. The grids are shared read-only.
std::shared_ptr<const WeightGrids> weight_grids(const WeightKey& k, const std::shared_ptr<const UndistMaps>& maps) {
  // The maps are not part of the key, so the caller must pass those made from the key's own lens
  // data and sizes; any others would be stored for every later photograph of that geometry.
  return weight_cache().get(k, [&] { return compute_weight_grids(k, maps.get()); });
}

}  // namespace

std::shared_ptr<const UndistMaps> undist_maps(const Dewarp& d, long long w, long long h, int ww,
                                              int hh) {
  if (ww <= 0 || hh <= 0) throw ValueError("decoded size must be positive");
  const MapKey key{d, w, h, ww, hh};
  return map_cache().get(key, [&] { return compute_undist_maps(d, w, h, ww, hh); });
}

size_t undist_cache_size() { return map_cache().size(); }

// Photographs already prepared keep their grids, since each matrix holds its own reference to the
// pixels.
void clear_undist_cache() {
  map_cache().clear();
  weight_cache().clear();
}

long long PreparedImage::bytes() const {
  auto nb = [](const cv::Mat& m) {
    return m.empty() ? 0LL : (long long)(m.total() * m.elemSize());
  };
  // Grids shared by several photographs are counted in full for each, so a sum over photographs
  // can exceed the memory really held.
  return nb(img) + nb(wm) + nb(rr);
}

int decode_reduction(double gsd, double res) {
  // The reduction is the largest that leaves a decoded pixel no coarser than a map cell, up to 8.
  // A ratio of 0.4 gives 2, a pixel of 0.8 cells; a ratio of exactly 0.5 also gives 2, a pixel of
  // one cell.
  const double ratio = gsd / res;
  if (ratio > 0.5) return 1;
  if (ratio > 0.25) return 2;
  if (ratio > 0.125) return 4;
  return 8;
}

std::optional<PreparedImage> prepare_image(const PrepareOptions& o, const MetaRecord& m, double res,
                                           bool want_rr) {
  const int k = decode_reduction(m.gsd, res);
  const int flag = k == 1   ? cv::IMREAD_COLOR
                   : k == 2 ? cv::IMREAD_REDUCED_COLOR_2
                   : k == 4 ? cv::IMREAD_REDUCED_COLOR_4
                            : cv::IMREAD_REDUCED_COLOR_8;
  PreparedImage pr;
  try {
    pr.img = cv::imread(m.path, flag);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (pr.img.empty()) return std::nullopt;
  int ww = pr.img.cols, hh = pr.img.rows;

  std::shared_ptr<const UndistMaps> maps;
  if (m.dewarp) {
    // Undistortion comes before the shrink because the maps are made for the decoded size.
    maps = undist_maps(*m.dewarp, m.w, m.h, ww, hh);
    cv::Mat und;
    remap_linear(pr.img, und, maps->map1, maps->map2, true);
    pr.img = und;
  }

  // Measured from the decoded size rather than taken as 1 / k, because a reduced decode rounds
  // sizes that k does not divide.
  pr.sx = (double)ww / (double)m.w;
  pr.sy = (double)hh / (double)m.h;
  // The size before the shrink is kept for the weight key: compute_weight_grids starts from the
  // decoded grid and applies the shrink itself.
  const int ww0 = ww, hh0 = hh;
  // What the decoder's reduction leaves over. Only k = 8 can leave a factor of 2 or more: gsd 0.01
  // and res 0.2 give 0.2 / 0.08 = 2.5, so 2.
  const long long shrink = (long long)std::floor(res / (m.gsd * k));
  if (shrink >= 2) {
    ww = (int)std::max<long long>(1, ww / shrink);
    hh = (int)std::max<long long>(1, hh / shrink);
    cv::Mat a;
    cv::resize(pr.img, a, cv::Size(ww, hh), 0, 0, cv::INTER_AREA);
    pr.img = a;
    pr.sx = (double)ww / (double)m.w;
    pr.sy = (double)hh / (double)m.h;
  }
  // The weight and radius grids depend on the frame's geometry alone: photographs of one
  // camera at one reduction share them.
  const WeightKey wk{m.dewarp, m.w, m.h, ww0, hh0, shrink, o.EDGE_TRIM, o.EDGE_RAMP,
                     o.WEIGHT_DOWN, want_rr, want_rr && o.plane};
  std::shared_ptr<const WeightGrids> g = weight_grids(wk, maps);
  pr.q = g->q;
  pr.wm = g->wm;
  pr.rr = g->rr;
  return pr;
}

void check_invertible(const Eigen::Matrix2d& L) {
  if (L(0, 0) * L(1, 1) - L(0, 1) * L(1, 0) == 0.0) throw SingularMatrix();
}

cv::Matx23d sampling_matrix(const Eigen::Matrix2d& L, const Eigen::Vector2d& t, double sx,
                            double sy, double res, double minE, double maxN, long long grow,
                            long long c0) {
  check_invertible(L);
  const double det = L(0, 0) * L(1, 1) - L(0, 1) * L(1, 0);
  // A NaN determinant is not equal to 0 and passes check_invertible, so it is caught here.
  if (!std::isfinite(det)) throw ValueError("Singular matrix");
  const Eigen::Matrix2d Li = L.inverse();
  // The map position of window pixel (0, 0), c0 columns east of minE and grow rows south of maxN.
  // With minE 1000, res 0.5 and c0 20 its easting is 1010. The negative res in A turns rows
  // counted southwards into northings.
  const Eigen::Vector2d o(minE + (double)c0 * res, maxN - (double)grow * res);
  Eigen::Matrix2d A = Li * Eigen::Vector2d(res, -res).asDiagonal();
  Eigen::Vector2d b = Li * (o - t);
  return cv::Matx23d(sx * A(0, 0), sx * A(0, 1), sx * b[0],  //
                     sy * A(1, 0), sy * A(1, 1), sy * b[1]);
}

cv::Matx23d weight_matrix(const cv::Matx23d& M, int q) {
  cv::Matx23d Mq = M * (1.0 / (double)q);
  // Keeps pixel centres aligned, since u on the image is (u + 0.5) / q - 0.5 on the grid. With q =
  // 4 the offset is -0.375, and u = 1.5, the middle of the first four pixels, lands on cell 0.
  const double off = 0.5 / (double)q - 0.5;
  Mq(0, 2) += off;
  Mq(1, 2) += off;
  return Mq;
}

Warped warp_prepared(const PreparedImage& pr, const Eigen::Matrix2d& L, const Eigen::Vector2d& t,
                     double res, double minE, double maxN, long long grow, long long c0,
                     cv::Size size) {
  Warped out;
  warp_prepared_into(pr, L, t, res, minE, maxN, grow, c0, size, out);
  return out;
}

void warp_prepared_into(const PreparedImage& pr, const Eigen::Matrix2d& L,
                        const Eigen::Vector2d& t, double res, double minE, double maxN,
                        long long grow, long long c0, cv::Size size, Warped& out) {
  const cv::Matx23d M = sampling_matrix(L, t, pr.sx, pr.sy, res, minE, maxN, grow, c0);
  // M already leads from the window to the photograph, so the flag keeps OpenCV from inverting it.
  const int flags = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;
  const int rr_type = pr.rr.empty() ? -1 : pr.rr.type();
  if (size.width <= 0 || size.height <= 0) {
    // An empty window: OpenCV would take an empty size for the source's own.
    const int w = std::max(0, size.width), h = std::max(0, size.height);
    out.img = cv::Mat(h, w, CV_8UC3);
    out.weight = cv::Mat(h, w, CV_32F);
    out.rr = rr_type >= 0 ? cv::Mat(h, w, rr_type) : cv::Mat();
    return;
  }
  cv::warpAffine(pr.img, out.img, M, size, flags, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  const cv::Matx23d Mq = weight_matrix(M, pr.q);
  // Cells outside the frame get weight 0, by which render tells them from covered ones.
  cv::warpAffine(pr.wm, out.weight, Mq, size, flags, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  if (!pr.rr.empty())
    cv::warpAffine(pr.rr, out.rr, Mq, size, flags, cv::BORDER_REPLICATE);
  else
    out.rr = cv::Mat();
}

std::optional<Warped> warp_window(const PrepareOptions& o, const MetaRecord& m,
                                  const Eigen::Matrix2d& L, const Eigen::Vector2d& t, double res,
                                  double minE, double maxN, long long grow, long long c0,
                                  cv::Size size, bool want_rr) {
  // Nothing but the shared grids is kept between calls, so each call decodes the photograph again.
  auto pr = prepare_image(o, m, res, want_rr);
  if (!pr) return std::nullopt;
  return warp_prepared(*pr, L, t, res, minE, maxN, grow, c0, size);
}

}  // namespace velmora::brasken
