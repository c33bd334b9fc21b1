/*
 * Decides whether work saved by an earlier render can be picked up again. For tiles, tiles_archive
 * builds the record and store_tiles writes it; on a later run stored_tiles fetches it, and
 * resumable_tiles checks key, list and orthophoto before handing back the finished tiles. For the
 * preparation, stored_prep checks the step mark and the key, then archive_problem boils the arrays
 * down to shapes, greatest label and box rows for prep_problem to judge. A checkpoint refused by
 * these checks comes back as an empty optional, so the caller can start over.
 */
#include "photo/lumarch/render/render_checkpoint.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include <cmath>

#include "base/errors.hpp"
#include "base/raster.hpp"

namespace velmora::lumarch {

std::vector<TileKey> sorted_tiles(std::vector<TileKey> tiles) {
  std::sort(tiles.begin(), tiles.end());
  return tiles;
}

std::array<long long, 4> test_window(long long tx, long long ty, long long W, long long H) {
  // Clipped at the right and bottom edges: with W = 1030 a tile at tx = 1024 gets a window 6 wide.
  // A tile outside the raster gives a width or height of zero or less, which output_resumable
  // refuses.
  return {tx, ty, std::min<long long>(16, W - tx), std::min<long long>(16, H - ty)};
}

bool output_resumable(const std::string& path, long long W, long long H, long long tx,
                      long long ty) {
  try {
    raster::Raster r = raster::Raster::open(path, raster::Raster::Mode::Read);
    if (r.width() != W || r.height() != H || r.count() != 4) return false;
    const auto w = test_window(tx, ty, W, H);
    if (w[2] <= 0 || w[3] <= 0 || w[0] < 0 || w[1] < 0) return false;
    // The pixels are thrown away; what counts is whether the read throws, which the handler below
    // turns into false.
    r.read(1, cv::Rect((int)w[0], (int)w[1], (int)w[2], (int)w[3]));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

const NpyArray* entry(const NpzArchive& z, const std::string& name) {
  for (const auto& [k, v] : z)
    if (k == name) return &v;
  return nullptr;
}

// The numbers of an array as whole numbers (fractions cut towards zero).
std::vector<long long> whole_numbers(const NpyArray& a) {
  try {
    // Integers are tried first because large ones would lose digits as doubles. A ValueError leads
    // to the double path, where 2.9 becomes 2 and -2.9 becomes -2.
    return a.to_ints();
  } catch (const ValueError&) {
    std::vector<long long> out;
    for (double d : a.to_doubles()) out.push_back((long long)d);
    return out;
  }
}

}  // namespace

NpzArchive tiles_archive(const std::string& key, const std::vector<TileKey>& tiles,
                         bool complete) {
  // Sorting fixes which tile comes last, and resumable_tiles probes the last one: (1024, 0), (0,
  // 1024) is stored as 0, 1024, 1024, 0.
  const std::vector<TileKey> sorted = sorted_tiles(tiles);
  std::vector<std::int64_t> flat;
  flat.reserve(2 * sorted.size());
  for (const auto& [a, b] : sorted) {
    flat.push_back(a);
    flat.push_back(b);
  }
  NpzArchive e;
  // The empty shape stores the key as one single text. resumable_tiles and stored_prep both refuse
  // a key that has an axis, even of length 1.
  e.emplace_back("key", NpyArray::from_strings({key}, {}));
  e.emplace_back("done", NpyArray::from(flat, {sorted.size(), 2}));
  e.emplace_back("complete", NpyArray::scalar(complete));
  return e;
}

void store_tiles(CheckpointStore* ck, const std::optional<std::string>& key,
                 const NpzArchive& archive, bool complete, long long done, long long total) {
  if (!ck || !ck->active() || !key || key->empty()) return;
  try {
    // Save first, report second: if the save throws, the partial mark is skipped, so progress is
    // not announced for tiles that were not stored.
    ck->save(kTilesFile, archive);
    if (!complete) ck->partial(kTilesStep, done, total);
  } catch (const OSError&) {
  }
}

std::optional<NpzArchive> stored_tiles(CheckpointStore* ck, const std::string& out_path) {
  if (!ck || !ck->active()) return std::nullopt;
  // The error_code overload makes a failing file query count as no orthophoto instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(out_path, ec)) return std::nullopt;
  return ck->load(kTilesFile);
}

std::optional<std::vector<TileKey>> resumable_tiles(const NpzArchive& z, const std::string& key,
                                                    const std::string& out_path, long long W,
                                                    long long H) {
  // An archive without its key or finished list, or with a list of another shape, is
  // none of ours to resume.
  const NpyArray* k = entry(z, "key");
  const NpyArray* done = entry(z, "done");
  if (!k || !done) return std::nullopt;
  // The type test must precede strings(), and the shape test rules out a list whose first text
  // happens to match.
  if (!k->is_unicode() || !k->shape.empty() || k->strings().at(0) != key) return std::nullopt;
  // Refusing zero rows here is what makes the two reads from the end of `cells` valid.
  if (done->shape.size() != 2 || done->shape[1] != 2 || done->shape[0] == 0) return std::nullopt;
  const std::vector<long long> cells = whole_numbers(*done);
  const long long tx = cells[cells.size() - 2], ty = cells[cells.size() - 1];
  if (!output_resumable(out_path, W, H, tx, ty)) return std::nullopt;
  std::vector<TileKey> tiles;
  for (size_t i = 0; i + 1 < cells.size(); i += 2) tiles.emplace_back(cells[i], cells[i + 1]);
  return tiles;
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
  // A group counts as present only through its first member: `rr` without `rsup` is reported,
  // while `rsup` without `rr` passes unnoticed and is not needed.
  for (const auto& g : kGroups)
    if (has(g[0]))
      for (const auto& n : g)
        if (!has(n)) return "missing entry '" + n + "'";
  // at() cannot throw here, since the loops above have returned for a missing required entry or
  // group member.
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
    // Labels index the boxes from 0, so 3 boxes allow labels up to 2. A greatest label of -1,
    // meaning none, passes even with no boxes.
    if (lab_max >= bs[0]) return "seam labels name a layer without a box";
    // A box is two starts followed by two extents, in the axis order of the label grid: (10, 20,
    // 30, 40) needs a grid of at least 40 by 60.
    for (const auto& b : boxes)
      if (b[0] < 0 || b[1] < 0 || b[2] < 0 || b[3] < 0 || b[0] + b[2] > ls[0] ||
          b[1] + b[3] > ls[1])
        return "seam boxes do not fit the label grid";
  }
  return std::nullopt;
}

namespace {

// The whole numbers of a numeric array (NaN and infinities: none).
std::optional<std::vector<long long>> whole(const NpyArray& a) {
  const std::vector<double> v = a.to_doubles();
  std::vector<long long> out;
  out.reserve(v.size());
  for (double x : v) {
    // Tested before the cast, which is undefined for NaN and infinities. One such value rejects
    // the whole array.
    if (!std::isfinite(x)) return std::nullopt;
    out.push_back((long long)x);
  }
  return out;
}

// Why the archive cannot be resumed, or none.
std::optional<std::string> archive_problem(const NpzArchive& z) {
  Shapes shapes;
  for (const auto& [k, v] : z) shapes[k] = std::vector<long long>(v.shape.begin(), v.shape.end());
  long long lab_max = -1;
  std::vector<std::array<long long, 4>> boxes;
  const NpyArray *lab = entry(z, "lab"), *bx = entry(z, "boxes");
  if (lab && bx && !lab->is_unicode() && !bx->is_unicode()) {
    // max_element on an empty range must not be dereferenced, so an empty grid keeps -1. Labels
    // that are not a grid are left for prep_problem to name.
    if (lab->size() > 0 && lab->shape.size() == 2) {
      auto l = whole(*lab);
      if (!l) return "seam labels are not whole numbers";
      lab_max = *std::max_element(l->begin(), l->end());
    }
    if (bx->shape.size() == 2 && bx->shape[1] == 4) {
      auto b = whole(*bx);
      if (!b) return "seam boxes do not fit the label grid";
      for (size_t r = 0; r + 3 < b->size(); r += 4)
        boxes.push_back({(*b)[r], (*b)[r + 1], (*b)[r + 2], (*b)[r + 3]});
    }
  }
  return prep_problem(shapes, lab_max, boxes);
}

}  // namespace

std::optional<NpzArchive> stored_prep(CheckpointStore& ck, const std::string& key,
                                      const Progress& say) {
  if (!ck.active() || key.empty() || !ck.is_done(kPrepStep, key)) return std::nullopt;
  std::optional<NpzArchive> z = ck.load(kPrepFile);
  if (!z) return std::nullopt;
  // Damage is reported and then treated as absence. The key mismatch further down skips this and
  // stays silent, because it only means that the archive belongs to other inputs.
  auto absent = [&](const std::string& why) -> std::optional<NpzArchive> {
    report(say, "  Moc buoc nan hong (" + why + "), chuan bi lai tu dau");
    return std::nullopt;
  };
  const NpyArray* k = entry(*z, "key");
  if (!k) return absent("missing entry 'key'");
  if (!k->is_unicode() || !k->shape.empty() || k->strings().at(0) != key) return std::nullopt;
  if (auto why = archive_problem(*z)) return absent(*why);
  return z;
}

}  // namespace velmora::lumarch
