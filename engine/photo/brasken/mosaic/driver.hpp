#pragma once
// The fast 2D mosaic driver run_mosaic: photo intake in one local UTM frame, features with
// their checkpoint, pair matching in map metres, the similarity adjustment with the
// block's global scale and yaw corrections, the output grid, colour and seams, the tile
// loop with coverage and edge crop, the finishing steps (base-map alignment, output
// coordinate system, COG or overviews) and the report and metrics.
//
// The driver talks to its host only through `MosaicHost`: progress and stop requests,
// the run facts (the module's INFO), the feature checkpoint and the random draws of the
// pair matching. The steps a host may replace (memory figures, base-map alignment,
// output conversion, COG, report ...) are the `MosaicServices` table, which
// `engine_services` fills with the engine's own. The metrics log "<stem>_dev.json" is
// the engine's.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/host.hpp"
#include "photo/brasken/features.hpp"
#include "photo/brasken/meta.hpp"
#include "photo/brasken/mosaic/placement.hpp"
#include "photo/brasken/settings.hpp"
#include "photo/cressin/settings.hpp"
#include "photo/morvex/settings.hpp"
#include "photo/radiometry/settings.hpp"
#include "photo/seams/seams.hpp"

namespace velmora::brasken {

// A run fact or a metrics value: numbers, texts, lists and ordered dictionaries.
using Fact = nlohmann::ordered_json;

// The run's arguments. Paths are file-system texts; `out_text` is the output as the
// caller wrote it, for the messages.
struct MosaicArgs {
  std::vector<std::string> files;
  std::string out_path;
  std::string out_text;
  double downscale = 2.0;
  double shift_e = 0.0, shift_n = 0.0;
  std::optional<double> res_cm;
  std::optional<std::string> crs_spec = std::string("native");
  long long crop = 0;
  std::string crop_text = "0";  // the crop argument's own text, for a label outside 0/2/3
  bool seam = true, cog = true, report = true, align_basemap = false;
  std::optional<std::string> align_url, seam_edit;
  bool checkpoint = true, resume = false;
};

// One photograph's stored features: keypoints in full-resolution pixels (none when the
// photograph gave none), descriptors and the mean grey level.
struct StoredFeatures {
  std::optional<Features> f;
  double mean = 0.0;
};

// Where the checkpoint keeps one photograph's features for one detector setting: the
// archive's name in the checkpoint folder and the fingerprint its record must carry.
struct FeatureRecord {
  std::string name, key;
};

// The record of photograph `path` (nothing when the store is inactive or the photograph
// cannot be examined).
std::optional<FeatureRecord> feature_record(CheckpointStore& ck, const std::string& path,
                                            long long nfeat, long long feature_side);
// The stored features, or nothing when no usable record exists (absent, damaged, made
// from another version of the photograph or other settings).
std::optional<StoredFeatures> load_feature_record(CheckpointStore& ck, const FeatureRecord& r);
// May throw OSError.
void save_feature_record(CheckpointStore& ck, const FeatureRecord& r, const StoredFeatures& f);

// What the run needs of its host, beyond the common family (base/host.hpp): the run
// reports through `percent`, asks `cancel` between steps, draws the pair matching's
// samples from `random` (required) and keeps its facts (the module's INFO) in `facts`.
// The checkpoint is opened when the features begin, so a run that stops before them
// leaves no checkpoint folder.
// The checkpoint of the output comes through `open_checkpoint` (none: no checkpoint); a
// successful run clears it at the end.
using MosaicHost = Host;

using FetchTile = std::function<std::optional<std::string>(
    const std::string& url, const std::string& sid, long long z, long long x, long long y)>;
using WarpFile =
    std::function<void(const std::string& src, const std::string& dst, const std::string& wkt)>;
using AlignStep =
    std::function<Fact(const std::string& out, const std::optional<std::string>& cov,
                       const std::optional<std::string>& url, const Progress& progress)>;

// Progress of the output conversion: a completion percentage and a text (may be empty).
using PctProgress = std::function<void(double, const std::string&)>;

// The steps a host may replace, each defaulting to the engine's own (engine_services).
struct MosaicServices {
  std::function<void()> lower_priority;
  // Physical memory in bytes (total and free, each nothing when unknown) and the
  // prepared-photo cache's budget.
  std::function<std::pair<std::optional<double>, std::optional<double>>()> mem_status;
  std::function<long long()> ram_budget;
  // Removes a previous output (raises when it stays locked).
  std::function<void(const std::string& path)> remove_output;
  // One base-map tile of the server `url` (nothing: a tile without data) and the north-up
  // warp, as the base-map alignment uses them.
  FetchTile fetch_tile;
  WarpFile warp_file;
  // The base-map alignment of the mosaic with its coverage file (`url` nothing: the
  // module's default server); its result dictionary, and that result in report lines.
  AlignStep align;
  std::function<std::vector<std::string>(const Fact& align_res)> align_summary;
  // The output coordinate conversion and the COG conversion.
  std::function<std::string(const std::vector<std::optional<std::string>>& paths,
                            const std::string& spec, double lon0, double lat0,
                            const PctProgress& progress)>
      finalize_outputs;
  std::function<bool(const std::string& path, const Progress& progress)> to_cog;
  // The processing report: the dictionary written at `path`.
  std::function<void(const std::string& path, const Fact& report)> write_report;
  std::function<double()> peak_mb;
};

struct MosaicSettings {
  Settings brasken;
  radiometry::Settings radiometry;
  seams::Settings seams;
  cressin::Settings cressin;
  bool seam_consensus = false;  // seams' CONS with VELMORA_SEAM_CONSENSUS_2D "1"
  bool plane = false;           // radiometry's PLANE switch
  morvex::Settings morvex;      // read only for the base-map alignment
  bool dev = false;             // the metrics rows go into the report too
};

// The engine's own steps; `s` must outlive the table.
MosaicServices engine_services(const MosaicSettings& s);
// Physical memory in bytes as (total, free), each nothing when unknown.
using RamReader = std::function<std::pair<std::optional<double>, std::optional<double>>()>;
// Sets the two memory steps over `read`: mem_status gives its figures with an unknown free
// figure as kUnknownFreeBytes, ram_budget the cache budget of its total. Each step reads
// anew.
void set_memory_steps(MosaicServices& v, RamReader read);
// The engine's base-map alignment through the given tile fetcher and warp (the server's
// id is the module's load-time one; no url: the settings' DEFAULT_URL).
AlignStep engine_align(const MosaicSettings& s, FetchTile fetch, WarpFile warp);
// The run's table: each step the host replaced (set in `hosts`) in place of the engine's
// own; without a host's alignment, the engine's fetches and warps through the fetch and
// warp steps the table ends up with.
MosaicServices with_host_steps(const MosaicSettings& s, MosaicServices hosts);

// What a run leaves for tests and benchmarks besides its files.
struct MosaicTrace {
  std::vector<MetaRecord> metas;  // with the corrected gsd and yaw
  SimilarityFit fit;
  long long W = 0, H = 0;
  double res = 0, minE = 0, maxN = 0;
  long long epsg = 0;
  double seconds_features = 0, seconds_matching = 0, seconds_tiles = 0;
  double seconds_headings = 0;  // the heading check and the pairs measured again after it
  double tile_bytes = 0;        // the measured peak of the heaviest tile, which sized the pool
};

// A test's hook into the tile renderer: called with each tile's origin on the tile
// threads before the tile is drawn (it may throw).
using RenderHook = std::function<void(long long tx, long long ty)>;

// The whole run. Throws RuntimeError "Khong co anh nao co GPS/XMP cua DJI." when no
// photograph carries drone metadata, Cancelled when the host asks to stop; a mosaic
// half written when a stop or an error ends the tile stage is removed.
void run_mosaic(const MosaicArgs& a, MosaicHost& host, const MosaicServices& svc,
                const MosaicSettings& s, MosaicTrace* trace = nullptr, const RenderHook& hook = {});

// Progress lines and metrics texts the driver composes, for their tests.
std::string crop_label(long long crop, const std::string& crop_text,
                       const std::optional<double>& lost);

// The trial rotation of the block: the weak solve's remaining |w| after turning the tie
// points by the candidate; no estimate, or one without a rotation, means the candidate
// made things worse and scores +infinity.
double rotation_score(const std::optional<GlobalError>& g);

// The detector threads of the features stage for `cpus` usable processors, `photos`
// photographs at a working side of `side` pixels and `free_bytes` of free memory (none:
// unknown, the processors and 4 GB decide).
int mosaic_feature_workers(long long side, int cpus, long long photos,
                           std::optional<long long> free_bytes);

}  // namespace velmora::brasken
