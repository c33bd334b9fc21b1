// The renderer behind orthorectify until the tile renderer joins: it keeps the render
// state and refuses every photograph and tile.
#include "photo/lumarch/ortho_renderer.hpp"

#include "base/errors.hpp"

namespace velmora::lumarch_binding {

namespace {

namespace lm = velmora::lumarch;

// Stands in for a renderer by letting the calls that need no pixels succeed and making the others
// throw. begin and blend discard what they are given, covers accepts everything and the cache
// figures are zero, while foot_box, sample_seam and render end in fail(). Nothing is stored, so no
// call depends on an earlier one.
class Missing final : public lm::OrthoRenderer {
 public:
  void begin(const State&) override {}
  bool covers(size_t, double, double, double, double, double, double) override { return true; }
  std::array<long long, 4> foot_box(size_t, double, double, double, long long, long long) override {
    fail();
    return {};
  }
  std::optional<lm::Samples> sample_seam(size_t, double, const cv::Mat&, const cv::Mat&,
                                         const cv::Mat&, const cv::Mat&, double, double, double,
                                         double) override {
    fail();
    return std::nullopt;
  }
  void blend(const Blend&) override {}
  lm::TileBox tile_box(long long tx, long long ty) override {
    return {1024, 1024, tx, ty, 1024, 1024};
  }
  lm::TileData render(long long, long long) override {
    fail();
    return {};
  }
  long long cache_budget() override { return 0; }
  long long cache_bytes() override { return 0; }

 private:
  // Throwing keeps a caller from taking an empty result for a photograph or tile without data; the
  // return statements after fail() are never reached.
  [[noreturn]] static void fail() {
    throw NotImplementedError("the orthophoto tile renderer is not built yet");
  }
};

}  // namespace

std::unique_ptr<lm::OrthoRenderer> make_renderer(nanobind::object, nanobind::handle) {
  return std::make_unique<Missing>();
}

}  // namespace velmora::lumarch_binding
