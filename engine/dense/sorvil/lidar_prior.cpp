#include "dense/sorvil/lidar_prior.hpp"

#include <string>

#include "base/errors.hpp"

namespace velmora::sorvil {

std::vector<skarrel::FillInput> fill_inputs(const std::vector<std::pair<int, cv::Mat>>& depth,
                                            const std::vector<std::pair<int, cv::Mat>>& masks,
                                            const std::vector<std::pair<int, View>>& views) {
  std::vector<skarrel::FillInput> in;
  in.reserve(depth.size());
  for (const auto& [r, d] : depth) {
    skarrel::FillInput f;
    f.r = r;
    f.depth = d;
    for (const auto& [k, m] : masks)
      if (k == r) f.mask = m;
    for (const auto& [k, v] : views)
      if (k == r) f.view = &v;
    if (f.mask.empty() || !f.view) throw KeyError(std::to_string(r));
    in.push_back(f);
  }
  return in;
}

namespace {

class SurfacePrior final : public LidarPrior {
 public:
  SurfacePrior(std::shared_ptr<const skarrel::Surface> g, skarrel::Settings s) : g_(std::move(g)), s_(std::move(s)) {}
  LidarView render(int, const View& v) override {
    auto r = skarrel::render(*g_, v);
    return {r.first, r.second};
  }
  std::pair<double, double> depth_span(const cv::Mat& d, double lo, double hi) override {
    return skarrel::depth_span(d, lo, hi);
  }
  LidarMerge merge_init(const cv::Mat& d, const cv::Mat& n, const cv::Mat& c, const LidarView& lid) override {
    cv::Mat df, nf, cf;
    d.convertTo(df, CV_32F);
    n.convertTo(nf, CV_32FC3);
    c.convertTo(cf, CV_32F);
    skarrel::Merge m = skarrel::merge_init(df, nf, cf, lid.depth, lid.normal, s_);
    return {m.depth, m.normal, m.used};
  }
  LidarFillResult fill(const std::vector<int>&, const std::vector<std::pair<int, cv::Mat>>& depth,
                       const std::vector<std::pair<int, cv::Mat>>&,
                       const std::vector<std::pair<int, cv::Mat>>& masks,
                       const std::vector<std::pair<int, View>>& views, const Progress&) override {
    skarrel::FillOutput o = skarrel::fill(fill_inputs(depth, masks, views), *g_, s_);
    LidarFillResult out;
    out.depth = std::move(o.depth);
    out.mask = std::move(o.mask);
    out.filled = std::move(o.filled);
    out.stats = std::move(o.stats);
    return out;
  }
  Fact info() override { return g_->info; }

 private:
  std::shared_ptr<const skarrel::Surface> g_;
  skarrel::Settings s_;
};

}  // namespace

std::shared_ptr<LidarPrior> surface_prior(std::shared_ptr<const skarrel::Surface> g, skarrel::Settings s) {
  return std::make_shared<SurfacePrior>(std::move(g), std::move(s));
}

}  // namespace velmora::sorvil
