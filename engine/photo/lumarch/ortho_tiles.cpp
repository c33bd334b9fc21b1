// The tile loop: tiles in serpentine order rendered on a bounded pool of tile threads
// (as many as the memory allows), written in order by the driver's thread, checkpointed
// every TILE_CK_S seconds.
#include "photo/lumarch/ortho_run.hpp"
#include "base/crs.hpp"

#include <algorithm>
#include <cmath>
#include <gdal_priv.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/errors.hpp"
#include "base/mat_meter.hpp"
#include "base/raster.hpp"
#include "base/tiles.hpp"
#include "base/cpus.hpp"
#include "base/pool.hpp"

namespace velmora::lumarch {

using namespace ortho_detail;

namespace {

// The cache as one tile's render reads it, noting the largest photograph handed out.
class WatchedSource final : public ImageSource {
 public:
  explicit WatchedSource(ImageSource& c) : c_(c) {}
  Decoded get(int i) override {
    Decoded d = c_.get(i);
    if (!d.img.empty())
      largest_ = std::max(largest_, (long long)(d.img.total() * d.img.elemSize()));
    return d;
  }
  void prefetch(const std::vector<int>& ids) override { c_.prefetch(ids); }
  void ahead(const std::vector<int>& ids) override { c_.ahead(ids); }
  void stop_ahead() override { c_.stop_ahead(); }
  void plan(const std::vector<std::vector<int>>& uses) override { c_.plan(uses); }
  void begin_use(size_t k) override { c_.begin_use(k); }
  void end_use(size_t k) override { c_.end_use(k); }
  long long budget() const override { return c_.budget(); }
  long long bytes() const override { return c_.bytes(); }
  long long largest() const { return largest_; }

 private:
  ImageSource& c_;
  long long largest_ = 0;  // the render's own thread calls get
};

}  // namespace

void OrthoRun::tiles() {
  // ---- tile loop
  tr.seam_f = seam_f;
  if (have_seam_w) {
    std::vector<SeamWeight> sw;
    for (const auto& w : seam_w) sw.push_back({w.r0, w.c0, w.weights});
    tr.seam_w = std::optional<std::vector<SeamWeight>>(std::move(sw));
  } else {
    tr.seam_w = std::optional<std::vector<SeamWeight>>();
  }
  auto rows3 = [](const cv::Mat& m) {
    std::vector<std::array<double, 3>> v((size_t)m.rows);
    for (int i = 0; i < m.rows; ++i)
      v[(size_t)i] = {m.at<double>(i, 0), m.at<double>(i, 1), m.at<double>(i, 2)};
    return v;
  };
  auto rows2 = [](const cv::Mat& m) {
    std::vector<std::array<double, 2>> v((size_t)m.rows);
    for (int i = 0; i < m.rows; ++i) v[(size_t)i] = {m.at<double>(i, 0), m.at<double>(i, 1)};
    return v;
  };
  tr.gain3 = colour.gain3.empty() ? std::optional<std::vector<std::array<double, 3>>>()
                                  : std::optional(rows3(colour.gain3));
  tr.vig = std::array<double, 2>{colour.vig.first, colour.vig.second};
  tr.plane3 = colour.plane3.empty() ? std::optional<std::vector<std::array<double, 2>>>()
                                    : std::optional(rows2(colour.plane3));
  if (colour.gamma3.empty())
    tr.gamma3 = std::optional<std::vector<double>>();
  else
    tr.gamma3 = std::optional(
        std::vector<double>(colour.gamma3.begin<double>(), colour.gamma3.end<double>()));

  const std::vector<TileKey> tiles = serpentine_tiles(W, H, L.TILE);
  const long long ntiles = (long long)tiles.size();
  const bool use_mb = L.MULTIBAND && have_seam_w;
  const long long pad = use_mb ? L.MB_PAD : 0;
  tr.ntiles = ntiles;
  tr.use_mb = use_mb;
  tr.pad = pad;

  // The photographs each padded tile uses (those the render decodes, found side by side):
  // the tile that has the most, and the lists the decoders work through ahead of the
  // tiles. The count of the pool's message is the box test's.
  std::vector<std::vector<int>> tile_ids(tiles.size());
  long long ncov = 1;
  for (size_t k = 0; k < tiles.size(); ++k) {
    const TileBox b = tr.tile_box(tiles[k].first, tiles[k].second);
    tr.bx0 = x0 + ((double)b.txp + 0.5) * res;
    tr.bx1 = x0 + ((double)(b.txp + b.w) - 0.5) * res;
    tr.by0 = y1 - ((double)(b.typ + b.h) - 0.5) * res;
    tr.by1 = y1 - ((double)b.typ + 0.5) * res;
    long long seen = 0;
    for (size_t i = 0; i < n; ++i)
      if (tr.covers((int)i, *tr.bx0, *tr.bx1, *tr.by0, *tr.by1, zlo, zhi)) ++seen;
    ncov = std::max(ncov, seen);
  }
  parallel_for(tiles.size(), usable_cpus(),
               [&](size_t k) { tile_ids[k] = tr.tile_photos(tiles[k].first, tiles[k].second); });

  tr.cov = std::optional<cressin::Coverage>(
      cressin::Coverage(W, H, res, rec.e0 + x0, rec.n0 + y1, S.cressin));
  cressin::Coverage& cov = *tr.cov.mut();
  std::set<TileKey> done_set;
  if (resume_tiles) {
    done_set = resume_tiles->done;
    if (resume_tiles->cov) {
      const cressin::Totals& t = *resume_tiles->cov;
      if (t.n.size() == cov.totals.n.size()) {
        for (size_t k = 0; k < 3; ++k)
          if (!t.sum[k].empty()) cov.totals.sum[k] = t.sum[k].clone();
        cov.totals.n = t.n.clone();
      } else {
        done_set.clear();
      }
    }
  }
  std::vector<TileKey> remaining;
  std::vector<std::vector<int>> remaining_ids;
  for (size_t k = 0; k < tiles.size(); ++k)
    if (!done_set.count(tiles[k])) {
      remaining.push_back(tiles[k]);
      remaining_ids.push_back(tile_ids[k]);
    }

  // The memory a tile takes is measured, not guessed: the remaining tile seen by the most
  // photographs is rendered first, alone (its photographs decoded beforehand), and the
  // peak of its working grids (its result included, which waits to be written) sizes the
  // pool, with the largest photograph it read: in the walk a tile thread also holds the
  // photograph it samples, which the store may have dropped meanwhile (its next use lies
  // past this tile), so that the cache's budget no longer counts it. The tile is kept and
  // written in its turn.
  std::optional<std::pair<TileKey, TileResult>> first;
  long long per_tile = 0;
  // The tile measured renders before the walk: it comes first in the cache's plan, so
  // that the photographs it is about to read are not dropped for those of the walk's
  // first tiles, decoded ahead meanwhile. `at(k)`: tile k's position in the plan.
  size_t worst = 0;
  for (size_t k = 1; k < remaining.size(); ++k)
    if (remaining_ids[k].size() > remaining_ids[worst].size()) worst = k;
  auto at = [worst](size_t k) { return k < worst ? k + 1 : k == worst ? 0 : k; };
  // The cache knows the walk: it keeps the photographs the coming tiles want soonest.
  {
    std::vector<std::vector<int>> uses(remaining_ids.size());
    for (size_t k = 0; k < remaining_ids.size(); ++k) uses[at(k)] = remaining_ids[k];
    cache->plan(uses);
  }
  // The calling thread's work on one tile of the walk, ended however it leaves.
  struct Using {
    ImageSource& c;
    size_t k;
    Using(ImageSource& c_, size_t k_) : c(c_), k(k_) { c.begin_use(k); }
    ~Using() { c.end_use(k); }
  };
  if (!remaining.empty()) {
    if (cancelled(host.cancel)) throw Cancelled();
    cache->prefetch(remaining_ids[worst]);
    // While it renders, the decoders start on the photographs of the first tiles.
    for (size_t k = 0; k < remaining.size() && k < (size_t)std::max<long long>(L.TILE_WORKERS, 1);
         ++k)
      cache->ahead(remaining_ids[k]);
    long long peak = 0, photo = 0;
    TileResult r;
    {
      auto watched = std::make_shared<WatchedSource>(*cache);
      tr.cache = std::shared_ptr<ImageSource>(watched);
      struct Restore {
        TileRenderer& tr;
        std::shared_ptr<ImageSource> c;
        ~Restore() { tr.cache = c; }
      } restore{tr, cache};
      MatMeter meter;
      Using u(*cache, at(worst));
      r = tr.render(remaining[worst].first, remaining[worst].second);
      peak = meter.peak();
      photo = watched->largest();
    }
    first.emplace(remaining[worst], std::move(r));
    // Taken as it is: tiles in flight rarely peak at the same moment, which covers what
    // the count does not see (OpenCV's scratch outside its matrices, the allocator's own).
    per_tile = std::max<long long>(peak + photo, 1);
  }
  const long long avail = svc.mem_status().first;
  const long long nw =
      remaining.empty()
          ? 1
          : velmora::tile_workers((double)per_tile, (double)avail,
                                  (double)std::max<long long>(cache->budget() - cache->bytes(), 0),
                                  L.TILE_WORKERS, ntiles);
  info.set("tile_workers", nw);
  if (nw > 1)
    say("  Nan " + num(nw) + " o cung luc (toi da " + num(ncov) + " anh moi o, ~" +
        fmt((double)per_tile / 1048576.0, ".0f") + " MB moi o, RAM trong " +
        fmt((double)avail / 1073741824.0, ".1f") + " GB)");
  if (resume_tiles)
    say("Chay tiep: " + num((long long)done_set.size()) + "/" + num(ntiles) +
        " o anh da nan o lan truoc, nan tiep cac o con lai");
  tr.done_set = done_set;
  tr._t = std::function<double()>(wall_seconds);
  tr.t_ck = wall_seconds();
  tr.write_threads = (int)std::clamp<long long>(nw, 1, 4);
  const std::string write_threads = "NUM_THREADS=" + std::to_string(tr.write_threads);
  if (!done_set.empty()) {
    tr.dst = raster::Raster::open(in.out_path, raster::Raster::Mode::Update, {write_threads});
  } else {
    raster::CreateSpec layout;
    layout.width = (int)W;
    layout.height = (int)H;
    layout.bands = 4;
    layout.gdal_type = GDT_Byte;
    layout.transform = raster::Affine::from_origin(rec.e0 + x0, rec.n0 + y1, res, res).to_gdal();
    layout.crs_wkt = crs::epsg_wkt(rec.epsg);
    raster::Profile prof = raster::Profile::ortho(ortho_block_side(L.TILE));
    prof.options.push_back("PHOTOMETRIC=RGB");
    prof.options.push_back("ALPHA=YES");
    prof.options.push_back(write_threads);
    tr.dst = raster::Raster::create(in.out_path, layout, prof);
  }
  tr.pend = std::deque<PendingTile>();
  tr.done = (long long)done_set.size();

  // Rendered ahead on the tile threads, written in order here; the finished tiles kept
  // every TILE_CK_S seconds with none pending.
  InOrderOptions opt;
  opt.workers = nw;
  // Tiles take unequal times (the photographs each sees): a thread done before the oldest
  // tile goes on with the next instead of waiting for it. A finished tile holds only its
  // bands and counts.
  opt.held = nw;
  opt.cancel = host.cancel;
  if (tiles_key) {
    opt.checkpoint = [this] { tr.checkpoint(); };
    opt.checkpoint_every_s = L.TILE_CK_S;
    opt.clock = wall_seconds;
  }
  opt.on_abort = [this] {
    tr.abort.set();
    tr.close_dst();
  };
  // While a tile renders, the decoders work on the photographs of the tile `nw` places
  // after it, the next to start once a thread is free.
  std::map<TileKey, size_t> pos;
  for (size_t k = 0; k < remaining.size(); ++k) pos.emplace(remaining[k], k);
  struct StopAhead {
    ImageSource& c;
    ~StopAhead() { c.stop_ahead(); }
  } stop_ahead{*cache};
  run_in_order<TileResult>(
      remaining, opt,
      [this, &pos, &remaining_ids, &first, &at, nw](const TileKey& key, TileStop) {
        if (tr.abort.is_set()) throw Cancelled();
        const size_t k = pos.at(key);
        if (k + (size_t)nw < remaining_ids.size()) cache->ahead(remaining_ids[k + (size_t)nw]);
        // Only this tile's task reads the kept result.
        if (first && first->first == key) return std::move(first->second);
        Using u(*cache, at(k));
        return tr.render(key.first, key.second);
      },
      [this](const TileKey& key, TileResult&& r) {
        tr.write(key.first, key.second, std::move(r));
      });
  tr.drop_work();
  tr.close_dst();
  if (tiles_key) save_tiles(host.checkpoint, tiles_key, *tr.done_set, &cov, true, ntiles);
}

}  // namespace velmora::lumarch
