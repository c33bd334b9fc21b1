#include "photo/lumarch/render/render_checkpoint.hpp"

#include <algorithm>
#include <exception>

#include "base/raster.hpp"

namespace velmora::lumarch {

std::vector<TileKey> sorted_tiles(std::vector<TileKey> tiles) {
  std::sort(tiles.begin(), tiles.end());
  return tiles;
}

std::array<long long, 4> test_window(long long tx, long long ty, long long W, long long H) {
  return {tx, ty, std::min<long long>(16, W - tx), std::min<long long>(16, H - ty)};
}

bool output_resumable(const std::string& path, long long W, long long H, long long tx,
                      long long ty) {
  try {
    raster::Raster r = raster::Raster::open(path, raster::Raster::Mode::Read);
    if (r.width() != W || r.height() != H || r.count() != 4) return false;
    const auto w = test_window(tx, ty, W, H);
    if (w[2] <= 0 || w[3] <= 0 || w[0] < 0 || w[1] < 0) return false;
    r.read(1, cv::Rect((int)w[0], (int)w[1], (int)w[2], (int)w[3]));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

const std::vector<std::string> kRequired = {"key",  "dx0", "dy1", "dZ", "dres",
                                            "dsup", "rim", "va",  "vb", "info"};
// Each group: its deciding member first.
const std::vector<std::vector<std::string>> kGroups = {
    {"rr", "rx0", "ry1", "rcell", "rsup"},
    {"wlev", "wx0", "wy1", "wres"},
};

}  // namespace

std::optional<std::string> prep_problem(const Shapes& shapes, long long lab_max,
                                        const std::vector<std::array<long long, 4>>& boxes) {
  auto has = [&](const std::string& n) { return shapes.count(n) != 0; };
  for (const auto& n : kRequired)
    if (!has(n)) return "missing entry '" + n + "'";
  for (const auto& g : kGroups)
    if (has(g[0]))
      for (const auto& n : g)
        if (!has(n)) return "missing entry '" + n + "'";
  if (shapes.at("dZ").size() != 2 || shapes.at("dZ") != shapes.at("dsup"))
    return "height grid and trust mask differ in shape";
  if (has("rr") && (shapes.at("rr").size() != 2 || shapes.at("rr") != shapes.at("rsup")))
    return "reliability grid and its mask differ in shape";
  if (has("lab") != has("boxes"))
    return has("lab") ? "missing entry 'boxes'" : "missing entry 'lab'";
  if (has("lab")) {
    const auto& ls = shapes.at("lab");
    const auto& bs = shapes.at("boxes");
    if (ls.size() != 2) return "seam labels are not a grid";
    if (bs.size() != 2 || bs[1] != 4) return "seam boxes are not (N, 4)";
    if (lab_max >= bs[0]) return "seam labels name a layer without a box";
    for (const auto& b : boxes)
      if (b[0] < 0 || b[1] < 0 || b[2] < 0 || b[3] < 0 || b[0] + b[2] > ls[0] ||
          b[1] + b[3] > ls[1])
        return "seam boxes do not fit the label grid";
  }
  return std::nullopt;
}

}  // namespace velmora::lumarch
