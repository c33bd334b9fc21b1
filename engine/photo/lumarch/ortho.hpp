#pragma once
// The true-orthophoto driver orthorectify: the surface (sparse, DEM prior, handed in,
// stored, ready or swept), its repair with the preparation resume, the DSM and
// reliability side files, the heights beyond the points, the output raster and its tile
// resume, colour balance and seam lines on the coarse seam grid, the parallel tile loop
// and the final crops.
//
// The driver decides and runs; what belongs to the host (progress, cancel, the
// checkpoint object, the run-fact dictionary, the hooks) comes in through `OrthoHost`,
// and the steps a host may replace through `OrthoServices` (engine_services in
// ortho_services.hpp fills it with the engine's own). The run itself is `OrthoRun`
// (ortho_run.hpp); the per-tile work is the tile renderer's (`TileRenderer`), which the
// run fills as its render state.
#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/facts.hpp"
#include "base/host.hpp"
#include "photo/brasken/settings.hpp"
#include "photo/cressin/coverage.hpp"
#include "photo/cressin/settings.hpp"
#include "photo/lumarch/dsm/dsm.hpp"
#include "photo/lumarch/dense/views.hpp"
#include "photo/lumarch/dsm/extend.hpp"
#include "photo/lumarch/footprints.hpp"
#include "photo/lumarch/repair/repair.hpp"
#include "photo/lumarch/render/render_checkpoint.hpp"
#include "photo/lumarch/render/render_state.hpp"
#include "photo/lumarch/settings.hpp"
#include "photo/radiometry/settings.hpp"
#include "photo/reliability/reliability.hpp"
#include "photo/seams/seams.hpp"
#include "platform/gpu/dense_gpu.hpp"

namespace velmora::lumarch {

// The constants the driver reads, of lumarch and of the modules it calls.
struct OrthoSettings {
  Settings lumarch;
  brasken::Settings brasken;
  seams::Settings seams;
  radiometry::Settings radiometry;
  cressin::Settings cressin;
  reliability::Settings reliability;
  FootprintSwitches footprint;  // the footprint module's switches
  Adaptive adaptive;            // the adaptive module's switches and noise constants
  gpu::Settings gpu;            // the tile engine's constants
  long long cpu_count = 0;      // processors the system reports; 0: unknown
};

// The reconstruction as the driver reads it.
struct OrthoRecord {
  scene::Cameras cams;
  Points X;
  double e0 = 0, n0 = 0;  // projected easting and northing of the local origin
  long long epsg = 0;
  std::vector<std::string> paths;  // file-system paths, camera order
  std::vector<std::string> names;  // file names (last path component), camera order
  // Radial distortion terms (k1, k2) of the photographs, when the record has them.
  std::optional<std::array<double, 2>> k;
  // Photograph sizes the record already holds (empty: read from the files when needed).
  std::vector<std::array<double, 2>> wh;
  size_t n() const { return cams.size(); }
};

// A surface kept from an earlier sweep with its confident share.
struct ReadySurface {
  Dsm dsm;
  double share = 0;
};

// Levels on flattened water (NaN elsewhere) on the surface grid of (x0, y1, res).
struct WaterGrid {
  double x0 = 0, y1 = 0, res = 0;
  cv::Mat levels;
};

// What orthorectify is asked for, its hooks converted.
struct OrthoInput {
  std::string out_path;  // file-system text
  double res = 0.1;
  bool dense = true;
  std::optional<std::string> dsm_path;  // only when given and not empty
  long long crop = 0;
  bool seam = true;
  std::string rim = "smooth";
  std::optional<std::string> rel_path;  // only when given and not empty
  std::string rel_path_text;            // the argument as the run fact holds it
  std::optional<std::string> dsm_in;    // only when given and not empty
  std::optional<Dsm> dsm_override;
  std::function<Dsm(const Dsm&)> dsm_overlay;          // may be empty
  std::function<void(const Dsm&, double)> dsm_done;    // may be empty
  std::shared_ptr<const OccluderMap> occl;             // null: none given
  std::optional<std::string> seam_geojson, seam_edit;  // only when given and not empty
  std::string seam_geojson_text;                       // the argument as text
  std::optional<ReadySurface> dsm_ready;
  std::optional<std::string> ck_key;  // only when given and not empty
  FpValue ck_key_value;               // the fingerprint item as given
  std::string out_text;               // str(out_path)
  bool fill_dem = false;              // a DEM given
  DemSource dem;                      // the DEM given, for the prior and the fill
  Frame dem_frame;                    // the frame it is read in
};

// The reliability grid of the rim step.
struct RelGrid {
  double x0 = 0, y1 = 0, cell = 4.0;
  cv::Mat r;    // float32
  cv::Mat sup;  // uint8 0/1
};

// The flattening's result with the attributes it leaves.
struct Lowtex {
  Dsm dsm;
  long long regions = 0;
  double frac = 0;
  cv::Mat mask;  // uint8
  long long dry = 0;
  std::optional<double> noise, sd, water_v;
  std::function<void()> record_water;  // sets the run fact "water" (none without water)
};

// The stored render preparation.
struct PrepState {
  Dsm dsm;
  std::optional<RelGrid> rel;
  std::string rim;
  std::function<void()> restore_info;  // merges the stored facts and water into INFO
  std::optional<long long> seam_f;
  cv::Mat lab;                                  // int32, empty when absent
  std::vector<std::array<long long, 4>> boxes;  // r0, c0, h, wd
  double sigma = 0;
  cv::Mat gain3, plane3, gamma3;  // float64, empty when absent
  std::pair<double, double> vig{0.0, 0.0};
};

// The tiles an earlier run finished.
struct TileResume {
  std::set<TileKey> done;
  std::optional<cressin::Totals> cov;
};

// The colour solution the tiles apply.
struct ColourSolution {
  cv::Mat gain3;  // (n, 3) float64 or empty
  std::pair<double, double> vig{0.0, 0.0};
  cv::Mat plane3;  // (n, 2) or empty
  cv::Mat gamma3;  // (n, 1) or empty
};

struct ViewGeometry {
  std::vector<std::array<double, 4>> vbox;
  std::vector<bool> oblique;
  std::optional<double> max_gsd;
};

// The steps a host may replace, each defaulting to the engine's own (engine_services).
struct OrthoServices {
  std::function<void()> lower_priority;
  std::function<std::pair<Dsm, std::optional<Facts>>(const Dsm&)> dem_prior;
  // The grey images for the sweep (kept by the host) and the means; or the means alone.
  std::function<std::vector<double>()> prepare_gray;
  std::function<std::vector<double>()> image_means;
  std::function<std::pair<Dsm, double>(const Dsm&)> dense_dsm;
  std::function<std::optional<PrepState>()> load_prep;
  std::function<Lowtex(const Dsm&)> lowtex;
  std::function<RelGrid(const Dsm&)> reliability;
  std::function<double(const RelGrid&)> rel_low;
  std::function<Dsm(const Dsm&, const RelGrid&)> regularize;
  std::function<std::vector<std::array<double, 2>>()> image_sizes;
  std::function<std::optional<Extended>(const Dsm&, const std::vector<double>& wimg,
                                        const std::vector<double>& himg)>
      extend_dsm;
  std::function<ViewGeometry(const std::vector<double>& radius, double zlo, double zhi)> views;
  std::function<std::optional<TileResume>(const std::string& key, long long W, long long H)>
      load_tiles;
  std::function<void()> remove_output;
  struct PrepSave {
    const Dsm* dsm;
    const RelGrid* rel;
    std::string rim;
    std::optional<long long> seam_f;
    const cv::Mat* lab;  // null: no seam members
    const std::vector<std::array<long long, 4>>* boxes;
    double sigma;
    const ColourSolution* colour;
  };
  std::function<void(const PrepSave&)> save_prep;
  std::function<std::pair<long long, long long>()> mem_status;  // free bytes (and total)
  // The decoded-photograph cache for an output cell of `res` metres.
  std::function<std::shared_ptr<ImageSource>(double res)> image_cache;
};

// The host of the run: progress, cancel, the checkpoint store, the run-fact sink
// (lumarch's INFO, kept current also after a failure) and the guards' error text, as
// every driver has them; and where the flattened water's levels go (the run fact
// "water", a grid rather than a plain fact; empty: nowhere).
struct OrthoHost : Host {
  std::function<void(const std::optional<WaterGrid>&)> water;
};

// The whole run. Throws the step errors, Cancelled when the host asks to stop.
void orthorectify(const OrthoRecord& rec, const OrthoInput& in, OrthoHost& host,
                  const OrthoServices& svc, const OrthoSettings& s);

// ---- parts reached by tests

// The tiles in serpentine order: rows from the top, odd rows right to left.
std::vector<TileKey> serpentine_tiles(long long W, long long H, long long tile);

// The orthophoto file's block side for tiles of `tile` pixels: 512 when it divides the
// tile, else the largest multiple of 16 below it that does, so that no block of the file
// holds parts of two tiles. A finished tile's blocks are then never written again, and a
// run killed while later tiles are flushed cannot damage a tile its checkpoint lists.
// Tiles no multiple of 16 can divide keep 512.
int ortho_block_side(long long tile);

// A surface handed in by the host: five parts, a 2-D float32 height grid, support of its
// shape, a positive finite cell size; ValueError naming `what` otherwise.
void check_surface(const Dsm& d, const std::string& what);
// Cells of `res` across `extent` (none when it is not positive): the ceiling of the
// quotient, but a quotient within a millionth of a cell of a whole number is that number.
// The output box's edges lie on the surface's grid, whose corner a stored DSM carries
// through the easting and northing: read back it moves by up to a nanometre, and a whole
// number of cells would come out a hair above it, a plain ceiling adding an empty column.
long long cells_across(double extent, double res);
// The output cell size: positive and a number (ValueError otherwise).
void check_res(double res);
// Whether a run takes a dense surface handed in ready: only a dense run whose surface is
// neither overridden nor read from a file does, so only then is it read and checked.
bool takes_ready_surface(bool dense, bool overridden, bool from_file);

// The stored DSM GeoTIFF as a surface in the local frame of (e0, n0): north-up, square
// cells and EPSG `epsg` required (ValueError naming the file otherwise); cells equal to
// nodata or not finite unsupported and filled with the median of the others (ValueError
// without any valid cell).
Dsm read_dsm_file(const std::string& path, double e0, double n0, long long epsg);

// The DSM file: -9999 off support, deflate, north-up in EPSG `epsg`.
void write_dsm_file(const std::string& path, const Dsm& d, double e0, double n0, long long epsg);
// The reliability file: percent truncated, 255 off support.
void write_rel_file(const std::string& path, const RelGrid& r, double e0, double n0,
                    long long epsg);

// Fallback gains from the mean brightness: median of the positive means over
// max(mean, 1), clipped to [0.85, 1.18]; ones without a positive mean.
std::vector<double> fallback_gains(const std::vector<double>& means);

}  // namespace velmora::lumarch
