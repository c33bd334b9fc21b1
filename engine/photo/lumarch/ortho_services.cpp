/*
 * Builds the table of callables through which the orthophoto run reaches the engine, so that the
 * run itself never names the modules behind them. The callables share one memo of image sizes and
 * one slot for the grey images: prepare_gray fills the slot, dense_dsm uses it, making the set
 * itself if the slot is empty, and then clears it. They hold the record, input, host and settings
 * by reference, so these must outlive the table. Separate entry points load a tile resume, make a
 * grey set and open a photograph cache. Storing and loading a preparation are left as empty hooks
 * here.
 */
#include "photo/lumarch/ortho_services.hpp"

#include <chrono>
#include <filesystem>
#include <cmath>
#include <mutex>
#include <thread>

#include "base/errors.hpp"
#include "base/stats.hpp"
#include "photo/brasken/priority.hpp"
#include "photo/brasken/mosaic/prepared.hpp"
#include "photo/lumarch/dense/gray.hpp"
#include "photo/lumarch/dense/sweep.hpp"
#include "photo/lumarch/dense/sweep_host.hpp"
#include "photo/lumarch/image_cache.hpp"
#include "photo/lumarch/images.hpp"
#include "base/memory.hpp"
#include "photo/lumarch/repair/flatten.hpp"
#include "photo/lumarch/repair/texture.hpp"

namespace velmora::lumarch {

namespace {

using Sizes = std::vector<std::array<double, 2>>;

// One number per camera, in camera order.
template <class F>
std::vector<double> per_camera(const scene::Cameras& cams, F get) {
  std::vector<double> out;
  out.reserve(cams.size());
  for (const scene::Camera& c : cams) out.push_back(get(c));
  return out;
}
std::vector<double> principal_x(const scene::Cameras& cams) {
  return per_camera(cams, [](const scene::Camera& c) { return c.cx(); });
}
std::vector<double> principal_y(const scene::Cameras& cams) {
  return per_camera(cams, [](const scene::Camera& c) { return c.cy(); });
}
std::vector<double> focal_lengths(const scene::Cameras& cams) {
  return per_camera(cams, [](const scene::Camera& c) { return c.f; });
}

// The photographs' sizes, read from the files once (the record's own when it has them
// for every photograph); asked from any thread.
class SizeMemo {
 public:
  explicit SizeMemo(const OrthoRecord& rec) : rec_(rec) {}
  // The lock is held while the files are read, so the first caller does the work and the others
  // wait for it. If the reading throws, ready_ stays false and the next call tries again. The
  // returned reference can be used after the lock is released, because wh_ is not written again
  // once it is ready.
  const Sizes& get() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!ready_) {
      if (rec_.wh.size() == rec_.paths.size())
        wh_ = rec_.wh;
      else
        wh_ = image_sizes(rec_.paths, principal_x(rec_.cams), principal_y(rec_.cams));
      ready_ = true;
    }
    return wh_;
  }

 private:
  // Held by reference: the record must live as long as the memo and every callback that shares it.
  const OrthoRecord& rec_;
  std::mutex mu_;
  bool ready_ = false;
  Sizes wh_;
};

// Without sparse points the ground height is taken as 0.
double record_ground(const OrthoRecord& rec) {
  if (rec.X.rows() == 0) return 0.0;
  const std::vector<double> z = point_heights(rec.X);
  return ground_z(z);
}

// The record's radial correction of a decoded image (the image itself without terms).
cv::Mat radial(const OrthoRecord& rec, size_t i, const cv::Mat& img,
               const std::function<double()>& full_width) {
  // Here the result shares its pixels with the input. A caller that wants to write into it must
  // copy it first.
  if (!rec.k || ((*rec.k)[0] == 0.0 && (*rec.k)[1] == 0.0)) return img;
  return radial_undistort(img, rec.cams[i].cx(), rec.cams[i].cy(), rec.cams[i].f, (*rec.k)[0],
                          (*rec.k)[1], full_width, undistort_cache());
}

// Gives the grey preparation its metadata, dewarp maps and radial correction per photograph.
// has_dewarp must have returned true for an index before dewarp_maps is called for it, since it is
// the one that reads the metadata, and dewarp_maps uses the slot without a check. Each index has
// its own slot in metas_.
class GrayHostEngine final : public GrayHost {
 public:
  GrayHostEngine(const OrthoRecord& rec, const brasken::Settings& meta, SizeMemo& sizes)
      : rec_(rec), meta_(meta), sizes_(sizes), metas_(rec.n()) {}
  bool has_dewarp(size_t i) override {
    metas_[i] = brasken::read_meta(meta_, rec_.paths[i]);
    return metas_[i] && metas_[i]->dewarp.has_value();
  }
  std::pair<cv::Mat, cv::Mat> dewarp_maps(size_t i, int ww, int hh) override {
    if (ww <= 0 || hh <= 0) throw ValueError("decoded size must be positive");
    const brasken::MetaRecord& m = *metas_[i];
    auto maps = brasken::undist_maps(*m.dewarp, m.w, m.h, ww, hh);
    return {maps->map1.clone(), maps->map2.clone()};
  }
  cv::Mat radial(size_t i, const cv::Mat& img) override {
    // The clone gives the caller an image of its own even when there is no radial term and the
    // input comes straight back. The width goes in as a callback, so the sizes are looked up only
    // on demand.
    return lumarch::radial(rec_, i, img, [this, i] { return full_width(i); }).clone();
  }
  double full_width(size_t i) override { return sizes_.get().at(i)[0]; }

 private:
  const OrthoRecord& rec_;
  const brasken::Settings& meta_;
  SizeMemo& sizes_;
  std::vector<std::optional<brasken::MetaRecord>> metas_;
};

// The grey set prepared for the sweep, kept in the engine until the sweep is done.
struct GrayState {
  std::optional<GraySet> set;
};

GraySet make_gray(const OrthoRecord& rec, const OrthoSettings& S, SizeMemo& sizes, double target) {
  std::vector<double> C, f = focal_lengths(rec.cams);
  // Camera centres are laid out flat, so camera i starts at position 3 * i.
  for (const auto& c : rec.cams) C.insert(C.end(), {c.C.x(), c.C.y(), c.C.z()});
  GrayHostEngine gh(rec, S.brasken, sizes);
  // The ground height is passed as a function, which spares the work when it is not asked for. The
  // host object lives on this stack frame and must not be kept past the call.
  return prepare_gray(
      rec.paths, C, f, [&] { return record_ground(rec); }, target, gh);
}

// The sweep's parts in the engine: the grey set prepared for the run (or now), the
// photographs' sizes, the footprint switches and the machine's devices.
DenseParts dense_parts(const OrthoRecord& rec, const OrthoSettings& S,
                       std::shared_ptr<SizeMemo> sizes, std::shared_ptr<GrayState> gray,
                       FactSink* info) {
  DenseParts p;
  // A set already in the slot is used whatever target is asked for; the target matters only when
  // the set has to be made here.
  p.gray = [&rec, &S, sizes, gray](double target) {
    if (!gray->set) gray->set = make_gray(rec, S, *sizes, target);
    return gray->set->gray;
  };
  p.image_sizes = [sizes] { return sizes->get(); };
  p.footprint = [&S] { return S.footprint; };
  p.gpu = [&rec, &S](const std::vector<double>& levels, const std::vector<const GrayEntry*>& ptrs) {
    return machine_gpus(rec.cams, ptrs, levels, S.gpu);
  };
  p.facts = info;
  return p;
}

std::vector<std::array<double, 4>> boxes(const OrthoRecord& rec, const OrthoSettings& S,
                                         SizeMemo& sizes, std::span<const double> radius,
                                         double zlo, double zhi) {
  // Point heights are gathered only for the true footprint; otherwise view_boxes receives an empty
  // list.
  std::vector<double> z;
  if (S.footprint.true_footprint) z = point_heights(rec.X);
  return view_boxes(
      rec.cams, radius, [&] { return sizes.get(); }, z, zlo, zhi, S.footprint);
}

// Measures texture and brightness over the surface, derives the threshold, and lets flatten_lowtex
// level the regions. The result starts as a copy of the input surface and takes new heights only
// when at least one region was done, so a caller can use out.dsm in either case.
Lowtex flatten(const OrthoRecord& rec, const OrthoSettings& S, SizeMemo& sizes,
               const OrthoHost& host, const Dsm& dsm) {
  const Settings& L = S.lumarch;
  const Adaptive& a = S.adaptive;
  // The texture and brightness maps.
  const TextureMap t = record_texture_map(
      rec.cams, rec.paths, sizes.get(), point_heights(rec.X), dsm,
      [&](const std::vector<double>& rad, double zlo, double zhi) {
        return boxes(rec, S, sizes, rad, zlo, zhi);
      });
  // The photographs' noise, read only when the threshold follows it.
  std::optional<double> noise;
  // Measuring the noise means going to the photographs, so it is done only when both adaptive
  // switches are on. Otherwise noise stays empty and lowtex_sd gets no measurement.
  if (a.on && a.lowtex) noise = fennik_noise(a, rec.paths);

  FlattenInput fi;
  fi.dsm = dsm;
  fi.sd_thr = lowtex_sd(L, a, noise);
  fi.min_m2 = L.LOWTEX_MIN_M2;
  fi.dev_m = L.LOWTEX_DEV_M;
  fi.tex = t.tex;
  fi.bright = t.bright;
  if (rec.X.rows() > 0) fi.pts = rec.X;
  const FlattenResult r = flatten_lowtex(L, a, fi);

  Lowtex out;
  out.dsm = dsm;
  out.mask = r.out_mask;
  out.noise = noise;
  out.sd = fi.sd_thr;
  std::optional<WaterGrid> water;
  // After an early return only the mask, noise and threshold are filled in; the counts, the water
  // and the surface keep their starting values.
  if (!r.early) {
    if (r.tuned) out.water_v = r.water_v;
    out.dry = r.n_dry;
    if (r.water) water = WaterGrid{dsm.x0, dsm.y1, dsm.res, *r.water};
    if (r.done != 0) {
      out.dsm.Z = r.Z;
      out.regions = r.done;
      out.frac = r.frac;
    }
  }
  // The water is not reported here but handed back as an action, so the caller decides when it
  // takes effect. The grid is captured by value and outlives this function, while the host is held
  // by reference. An empty grid is reported too, which tells the host that there is none.
  out.record_water = [&host, water] {
    if (host.water) host.water(water);
  };
  return out;
}

// Rates how well the cameras cover each cell of a grid laid over the surface. The grid starts at
// the surface's upper left corner with cells of CELL_M, and heights and support are sampled at its
// points before the computation.
RelGrid rate(const OrthoRecord& rec, const OrthoSettings& S, SizeMemo& sizes, const Dsm& dsm) {
  reliability::Settings rs = S.reliability;
  rs.Check();
  const reliability::CellGrid g =
      reliability::cell_grid(dsm.x0, dsm.y1, dsm.Z.cols, dsm.Z.rows, dsm.res, rs.CELL_M);
  cv::Mat ZZ(g.ny, g.nx, CV_32F), SUP(g.ny, g.nx, CV_8U);
  sample_dsm<float>(dsm, std::span<const float>(g.xx), std::span<const float>(g.yy),
                    ZZ.ptr<float>(), SUP.ptr<uint8_t>());
  std::vector<double> zz(ZZ.begin<float>(), ZZ.end<float>());
  std::vector<uint8_t> sup(SUP.begin<uint8_t>(), SUP.end<uint8_t>());
  const Sizes& wh = sizes.get();
  // The computation needs a size for every camera, so a shorter list is refused here.
  if (wh.size() < rec.n())
    throw ValueError("the record's R, K, f and image sizes do not cover its cameras");
  const std::vector<double> pz = point_heights(rec.X);
  reliability::Grid out = reliability::compute(rs, g, zz, sup, rec.cams, wh, pz);
  RelGrid r;
  r.x0 = dsm.x0;
  r.y1 = dsm.y1;
  r.cell = rs.CELL_M;
  r.r = out.r;
  // The support travels with the rating so that rel_low can leave out cells without a surface.
  r.sup = SUP;
  return r;
}

// Returns a pointer into the archive, valid only while the archive lives, or null when the name is
// absent.
const NpyArray* entry(const NpzArchive& z, const std::string& name) {
  for (const auto& [k, v] : z)
    if (k == name) return &v;
  return nullptr;
}

// A stored grid as a float32 image (one row for a flat list).
cv::Mat grid32(const NpyArray& a) {
  const std::vector<double> v = a.to_doubles();
  const int rows = a.shape.size() >= 2 ? (int)a.shape[0] : 1;
  // Dimensions after the first are folded into the columns: a shape of 2 x 3 x 4 becomes 2 rows of
  // 12, and a flat list of 5 becomes 1 x 5. Zero rows give an empty image, and the loop's second
  // test then stops it at once.
  const int cols = rows > 0 ? (int)(v.size() / (size_t)rows) : 0;
  cv::Mat m(rows, cols, CV_32F);
  for (size_t i = 0; i < v.size() && (int)i < rows * cols; ++i) m.ptr<float>()[i] = (float)v[i];
  return m;
}

}  // namespace

// Returns nothing when no tiles are stored or when resumable_tiles does not accept them for this
// key, output path and size; the caller then starts from the first tile.
std::optional<TileResume> load_tile_resume(CheckpointStore* ck, const std::string& key,
                                           const std::string& out_path, long long W, long long H) {
  const std::optional<NpzArchive> z = stored_tiles(ck, out_path);
  if (!z) return std::nullopt;
  const std::optional<std::vector<TileKey>> tiles = resumable_tiles(*z, key, out_path, W, H);
  if (!tiles) return std::nullopt;
  TileResume t;
  t.done.insert(tiles->begin(), tiles->end());
  // The coverage totals are restored only if the count grid is there. A missing threshold grid
  // leaves its sum empty without rejecting the resume.
  if (const NpyArray* n = entry(*z, "cov_n")) {
    cressin::Totals tot;
    for (size_t j = 0; j < cressin::THRESHOLDS.size(); ++j)
      if (const NpyArray* g = entry(*z, "cov_" + std::to_string(cressin::THRESHOLDS[j])))
        tot.sum[j] = grid32(*g);
    tot.n = grid32(*n);
    t.cov = tot;
  }
  return t;
}

GraySet record_gray(const OrthoRecord& rec, const brasken::Settings& meta, double target) {
  // Only the metadata settings are taken from the caller; the rest keep their defaults.
  OrthoSettings S;
  S.brasken = meta;
  SizeMemo sizes(rec);
  return make_gray(rec, S, sizes, target);
}

std::shared_ptr<ImageSource> photo_cache(const OrthoRecord& rec, const OrthoSettings& s, double res,
                                         long long budget) {
  PhotoSet ps;
  ps.paths = rec.paths;
  for (const auto& c : rec.cams) ps.cam_z.push_back(c.C.z());
  ps.f = focal_lengths(rec.cams);
  ps.cx = principal_x(rec.cams);
  ps.cy = principal_y(rec.cams);
  ps.k = rec.k;
  // The callback shares ownership of the memo, which therefore lives as long as the cache does.
  // The memo still refers to the record, so the record must outlive the cache.
  auto sizes = std::make_shared<SizeMemo>(rec);
  ps.full_width = [sizes](size_t i) { return sizes->get().at(i)[0]; };
  ps.meta = s.brasken;
  ps.zg = record_ground(rec);
  return std::make_shared<ImageCache>(std::move(ps), res, budget);
}

OrthoServices engine_services(const OrthoRecord& rec, const OrthoInput& in, OrthoHost& host,
                              const OrthoSettings& S) {
  auto sizes = std::make_shared<SizeMemo>(rec);
  auto gray = std::make_shared<GrayState>();
  const Settings& L = S.lumarch;
  OrthoServices v;
  v.lower_priority = [&S] { brasken::lower_priority(S.cpu_count); };
  v.dem_prior = [&, sizes](const Dsm& d) -> std::pair<Dsm, std::optional<Facts>> {
    // When no prior is needed, the surface goes back unchanged and without facts, before any image
    // size is read.
    if (!dem_prior_needed(in.dem.given(), d.support)) return {d, std::nullopt};
    L.Check();
    const Sizes& wh = sizes->get();
    std::vector<double> w, h;
    for (const auto& s : wh) {
      w.push_back(s[0]);
      h.push_back(s[1]);
    }
    Prior pr = dem_prior(rec.cams, in.dem_frame, d, w, h, in.dem, host.progress, L);
    // A prior that yields no heights still hands back its facts, if it has some, next to the
    // unchanged surface.
    if (!pr.info || !pr.Z) return {d, pr.info};
    Dsm out = d;
    out.Z = *pr.Z;
    return {out, pr.info};
  };
  v.prepare_gray = [&, sizes, gray] {
    // The grey images are prepared for half the surface resolution: a DSM_RES of 0.5 gives a
    // target of 0.25. The set stays in the shared slot for the sweep, and only the means are
    // returned.
    gray->set = make_gray(rec, S, *sizes, L.DSM_RES / 2.0);
    return gray->set->means;
  };
  v.image_means = [&rec] { return image_means(rec.paths); };
  v.dense_dsm = [&, sizes, gray](const Dsm& d) -> std::pair<Dsm, double> {
    DenseInput di;
    di.cams = rec.cams;
    for (Eigen::Index i = 0; i < rec.X.rows(); ++i)
      di.X.insert(di.X.end(), {rec.X(i, 0), rec.X(i, 1), rec.X(i, 2)});
    DenseResult r;
    {
      // The inner block ends the sweep's host before the grey set is dropped below, so the host
      // cannot be left pointing at freed images.
      PartsDenseHost dh(rec.n(), dense_parts(rec, S, sizes, gray, host.facts));
      r = velmora::lumarch::dense_dsm(di, d, dh, L, host.progress, false);
    }
    gray->set.reset();  // the grey images are not needed past the sweep
    // The share of cells with non-zero confidence. NAN marks a sweep without a confidence map,
    // which keeps it apart from a true share of 0.
    const double share =
        r.conf.empty() ? NAN : (double)cv::countNonZero(r.conf) / (double)r.conf.total();
    Dsm out = r.dsm;
    out.res = d.res;
    return {out, share};
  };
  // An empty answer makes the run compute its preparation, in keeping with save_prep below, which
  // stores nothing.
  v.load_prep = [] { return std::optional<PrepState>(); };
  v.lowtex = [&, sizes](const Dsm& d) { return flatten(rec, S, *sizes, host, d); };
  v.reliability = [&, sizes](const Dsm& d) { return rate(rec, S, *sizes, d); };
  v.rel_low = [](const RelGrid& r) {
    cv::Mat r64;
    r.r.convertTo(r64, CV_64F);
    cv::Mat ok = r.sup != 0;
    // A comparison in OpenCV gives 0 or 255; the factor turns this into the 0 or 1 mask passed to
    // the statistics.
    ok.convertTo(ok, CV_8U, 1.0 / 255.0);
    return reliability::stats(r64, ok, r.cell).low;
  };
  v.regularize = [&S](const Dsm& d, const RelGrid& r) {
    // The copy keeps extent, resolution and support; only the heights are replaced, and the
    // caller's surface is not reassigned.
    Dsm out = d;
    out.Z = reliability::regularize(S.reliability, d.Z, r.r, d.res);
    return out;
  };
  v.image_sizes = [sizes] { return sizes->get(); };
  v.extend_dsm = [&](const Dsm& d, const std::vector<double>& w,
                     const std::vector<double>& h) -> std::optional<Extended> {
    L.Check();
    std::optional<Extended> e =
        extend_dsm(rec.cams, in.dem_frame, d, w, h, in.dem, host.progress, L);
    if (e) e->dsm.res = d.res;
    return e;
  };
  v.views = [&, sizes](const std::vector<double>& radius, double zlo, double zhi) {
    ViewGeometry g;
    // The boxes follow the height range given by the caller, while the oblique figures are worked
    // out from the sparse point heights.
    g.vbox = boxes(rec, S, *sizes, radius, zlo, zhi);
    const std::vector<double> z = point_heights(rec.X);
    ObliqueInfo o = oblique_info(
        rec.cams, [&] { return sizes->get(); }, z, S.footprint);
    g.oblique = o.oblique;
    g.max_gsd = o.max_gsd;
    return g;
  };
  v.load_tiles = [&host, &in](const std::string& key, long long W, long long H) {
    return load_tile_resume(host.checkpoint, key, in.out_path, W, H);
  };
  v.remove_output = [&in] {
    // The callback is the pause used during removal: each call to it blocks this thread for one
    // second.
    remove_output(in.out_path, 6, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  };
  v.save_prep = [](const OrthoServices::PrepSave&) {};
  v.mem_status = [] {
    const RamFigures m = total_ram();
    // Unknown figures are given as numbers, not as missing values: kUnknownFreeBytes for the free
    // memory and 0 for the total.
    return std::make_pair(m.free.value_or(kUnknownFreeBytes), m.total.value_or(0));
  };
  // Each call opens a new cache with its own budget, worked out from the machine's total memory.
  // The seam step asks for one at its coarse cell size and lets it go after sampling. When the
  // total is unknown, ram_budget is told so by an empty value.
  v.image_cache = [&](double res) {
    const RamFigures m = total_ram();
    return photo_cache(
        rec, S, res, ram_budget(m.total ? std::optional<double>((double)*m.total) : std::nullopt));
  };
  return v;
}

}  // namespace velmora::lumarch
