/*
 * Serves the LidarPrior interface from a set of replaceable callables. surface_steps wraps
 * skarrel's functions in closures that share one surface and hold their own copies of the
 * settings, and StepsPrior forwards each virtual call to the closure of that step. On the fill
 * path, fill_inputs first pairs each depth map with its mask and view by reference number.
 */
#include "dense/sorvil/lidar_prior.hpp"

#include <string>

#include "base/errors.hpp"

namespace velmora::sorvil {

// `views` must outlive the result, since each input holds a pointer to an element of it. The
// cv::Mat members are headers sharing pixels with the caller's maps.
std::vector<skarrel::FillInput> fill_inputs(const std::vector<std::pair<int, cv::Mat>>& depth,
                                            const std::vector<std::pair<int, cv::Mat>>& masks,
                                            const std::vector<std::pair<int, View>>& views) {
  std::vector<skarrel::FillInput> in;
  in.reserve(depth.size());
  for (const auto& [r, d] : depth) {
    skarrel::FillInput f;
    f.r = r;
    f.depth = d;
    // The search does not stop at a match, so with two masks for one reference the later one is
    // used; the same goes for views.
    for (const auto& [k, m] : masks)
      if (k == r) f.mask = m;
    for (const auto& [k, v] : views)
      if (k == r) f.view = &v;
    // An empty mask counts as missing, even if its reference is listed.
    if (f.mask.empty() || !f.view) throw KeyError(std::to_string(r));
    in.push_back(f);
  }
  return in;
}

SurfaceSteps surface_steps(std::shared_ptr<const skarrel::Surface> g, skarrel::Settings s) {
  SurfaceSteps t;
  t.render = [g](int, const View& v) {
    auto r = skarrel::render(*g, v);
    return LidarView{r.first, r.second};
  };
  t.depth_span = [](const cv::Mat& d, double lo, double hi) { return skarrel::depth_span(d, lo, hi); };
  // convertTo changes the element type but not the channel count, so `n` must already have three
  // channels. The results go to new matrices, leaving the caller's maps as they were.
  t.merge_init = [s](const cv::Mat& d, const cv::Mat& n, const cv::Mat& c, const LidarView& lid) {
    cv::Mat df, nf, cf;
    d.convertTo(df, CV_32F);
    n.convertTo(nf, CV_32FC3);
    c.convertTo(cf, CV_32F);
    skarrel::Merge m = skarrel::merge_init(df, nf, cf, lid.depth, lid.normal, s);
    return LidarMerge{m.depth, m.normal, m.used};
  };
  // The cost maps and the progress callback are not used here. The pointers made by fill_inputs
  // stay valid because `views` lives until this call returns.
  t.fill = [g, s](const std::vector<std::pair<int, cv::Mat>>& depth, const std::vector<std::pair<int, cv::Mat>>&,
                  const std::vector<std::pair<int, cv::Mat>>& masks, const std::vector<std::pair<int, View>>& views,
                  const Progress&) {
    skarrel::FillOutput o = skarrel::fill(fill_inputs(depth, masks, views), *g, s);
    LidarFillResult out;
    out.depth = std::move(o.depth);
    out.mask = std::move(o.mask);
    out.filled = std::move(o.filled);
    out.stats = std::move(o.stats);
    return out;
  };
  t.info = [g] { return g->info; };
  return t;
}

namespace {

// A step left empty is noticed only when it is called, as std::bad_function_call.
class StepsPrior final : public LidarPrior {
 public:
  explicit StepsPrior(SurfaceSteps t) : t_(std::move(t)) {}
  LidarView render(int ref, const View& v) override { return t_.render(ref, v); }
  std::pair<double, double> depth_span(const cv::Mat& d, double lo, double hi) override {
    return t_.depth_span(d, lo, hi);
  }
  LidarMerge merge_init(const cv::Mat& d, const cv::Mat& n, const cv::Mat& c, const LidarView& lid) override {
    return t_.merge_init(d, n, c, lid);
  }
  // The list of references is dropped; a step learns them from the pairs' first members.
  LidarFillResult fill(const std::vector<int>&, const std::vector<std::pair<int, cv::Mat>>& depth,
                       const std::vector<std::pair<int, cv::Mat>>& cost,
                       const std::vector<std::pair<int, cv::Mat>>& masks,
                       const std::vector<std::pair<int, View>>& views, const Progress& progress) override {
    return t_.fill(depth, cost, masks, views, progress);
  }
  Fact info() override { return t_.info(); }

 private:
  SurfaceSteps t_;
};

}  // namespace

std::shared_ptr<LidarPrior> steps_prior(SurfaceSteps steps) { return std::make_shared<StepsPrior>(std::move(steps)); }

std::shared_ptr<LidarPrior> surface_prior(std::shared_ptr<const skarrel::Surface> g, skarrel::Settings s) {
  return steps_prior(surface_steps(std::move(g), std::move(s)));
}

}  // namespace velmora::sorvil
