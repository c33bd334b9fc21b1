#pragma once
// The reconstruction driver run_fennik: the photographs' metadata and cameras, features,
// candidate pairs, matches and tracks, the track budget, the solve settings and run
// fingerprint, the bundle-adjustment checkpoint with its phase skipping, the solve, and
// the result record.
//
// The steps a host may replace are the `Services` table; `engine_services` fills it
// with the engine's own functions. The stores behind the checkpoint (per-photograph
// features, pair matches) and the footprint geometry of the oblique pairing belong to
// the host and come in through `DriverHost`.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/host.hpp"
#include "core/footprint/footprint.hpp"
#include "photo/brasken/meta.hpp"
#include "photo/brasken/settings.hpp"
#include "photo/drimble/crs.hpp"
#include "photo/drimble/settings.hpp"
#include "photo/drimble/tables.hpp"
#include "photo/fennik/archive.hpp"
#include "photo/fennik/cameras.hpp"
#include "photo/fennik/control.hpp"
#include "photo/fennik/driver_checkpoint.hpp"
#include "photo/fennik/driver_lidar.hpp"
#include "photo/fennik/driver_settings.hpp"
#include "photo/fennik/features.hpp"
#include "photo/fennik/matching.hpp"
#include "photo/fennik/pairs.hpp"
#include "photo/fennik/settings.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// One input photograph: the path the file is opened by, and the text its records carry.
struct InputFile {
  std::string fs;
  std::string text;
};

struct RunInput {
  std::vector<InputFile> files;
  long long max_points = 30000;
  FpValue seed;  // the generator's seed as the fingerprint covers it
  bool seed_fingerprinted =
      true;  // false: the seed has no fingerprint (TypeError with a checkpoint)
  bool robust = true;
  bool has_control = false;  // control points given (DriverHost::control_input reads them)
  bool has_lidar = false;    // LiDAR height control given (DriverHost::lidar_select)
  FpValue lidar_key;         // its fingerprint item: path, crs, sigma, hold
};

// The constants the driver reads, of fennik and of the modules it calls.
struct DriverSettings {
  Settings fennik;
  brasken::Settings brasken;
  footprint::Settings footprint;
  long long cpu_count = 1;    // for the process priority
  drimble::Settings drimble;  // read only when control points are given
};

// The control points and their image marks as the host hands them in.
struct ControlInput {
  std::vector<drimble::ControlPoint> points;
  std::vector<drimble::ControlMark> marks;
  std::optional<std::string> crs = std::string("auto");
};

// The host-replaceable steps of a run, each called once per run in this order.
struct Services {
  std::function<void()> lower_priority;
  // Metadata of input `i` (nothing: the photograph carries no usable drone metadata).
  std::function<std::optional<brasken::MetaRecord>(size_t i, const InputFile& file)> read_meta;
  std::function<scene::Reconstruction(const std::vector<brasken::MetaRecord>& metas)> build_cams;
  std::function<std::vector<ImageFeatures>(const std::vector<scene::Camera>& cams,
                                           const std::vector<brasken::MetaRecord>& metas)>
      extract_features;
  // The features of the photographs `which` (one entry each, in that order) extracted
  // again at the lower contrast threshold, for photographs of poor texture; never stored.
  std::function<std::vector<ImageFeatures>(const std::vector<scene::Camera>& cams,
                                           const std::vector<brasken::MetaRecord>& metas,
                                           const std::vector<int>& which)>
      extract_dense;
  std::function<std::vector<Pair>(const std::vector<scene::Camera>& cams)> candidate_pairs;
  std::function<PairMatches(const std::vector<ImageFeatures>& feats, const std::vector<Pair>& pairs,
                            const std::optional<std::string>& key)>
      match_all;
  std::function<std::vector<Track>(const PairMatches& matches, int n_cams,
                                   const std::vector<ImageFeatures>& feats)>
      build_tracks;
  std::function<std::string(const std::vector<scene::Camera>& cams,
                            const std::vector<ImageFeatures>& feats, const std::vector<Pair>& pairs,
                            const PairMatches& matches)>
      explain_failure;
};

// The host side of a run beyond the common interfaces. Each factory may be empty: no
// store (nothing reused or kept), no footprints (no oblique pairs).
struct DriverHost : Host {
  std::function<std::shared_ptr<FeatureStore>(const std::vector<std::string>& paths)> feature_store;
  std::function<std::shared_ptr<MatchStore>(const std::optional<std::string>& key)> match_store;
  std::function<std::shared_ptr<FootprintOracle>(const std::vector<scene::Camera>& cams)>
      footprints;
  // Control points, read when the preparation runs: an input the host cannot convert
  // throws an Error there and the run goes on without control points.
  std::function<ControlInput()> control_input;
  // The reconstruction's coordinate system for a control-point system label.
  drimble::TargetCrs target_crs;
  // Told the points after the preparation set their local coordinates (may be empty).
  std::function<void(const std::vector<drimble::ControlPoint>&)> control_prepared;
  // The height source: the selection over points given as rows of three (may throw an
  // Error, reported, or Cancelled, passed on), its height sigma, and its check.
  std::function<HeightSelection(const std::vector<double>& pts_rows, long long n, double datum,
                                const Eigen::Vector2d& origin, long long epsg)>
      lidar_select;
  double lidar_sig = 0.15;
  HeightCheck lidar_check;
};

// The engine's own steps; they use `host`'s stores and progress, which must outlive
// the returned table.
Services engine_services(DriverHost& host, const DriverSettings& s);

// What a run leaves besides its result: the summaries of the last solve with control
// (published by the host next to its bundle adjustment).
struct RunFacts {
  std::optional<ControlFitSummary> last_drimble;
  std::optional<HeightControlSummary> last_hctl;
};

// The whole run. `host.random` is required (the run's generator); `host.checkpoint`
// may be null. Throws RuntimeError "Can it nhat 3 anh co du lieu DJI." with fewer than
// three usable photographs, ValueError for a negative max_points, NotImplementedError
// for LiDAR height control that would take part, Cancelled when the host
// asks to stop (after the running bundle-adjustment phase is saved).
Result run_fennik(const RunInput& in, DriverHost& host, const Services& svc,
                  const DriverSettings& s, RunFacts* facts = nullptr);

// ---- the parts of a run that tests and the checkpoint functions reach directly

// The run fingerprint over the match key and everything that steers the solve.
std::vector<FpValue> run_key_values(const std::string& mkey, long long max_points,
                                    const FpValue& seed, bool robust,
                                    const std::vector<Stage>& stages, bool est_d, const Settings& s,
                                    const FpValue& gsig = FpValue::none(),
                                    const FpValue& lidar_key = FpValue::none());

// The control points' share in the fingerprint: names, X to four decimals (halves to
// even), the marks as floats.
FpValue control_signature(const ControlConstraints& prep, const std::vector<std::string>& names);

// The driver's preparation of control points: the constraints, or nothing when none
// qualifies or the preparation failed (reported in one line; a stop passes through).
struct PreparedControl {
  ControlConstraints prep;
  std::vector<std::string> names;
};
std::optional<PreparedControl> prepare_control(DriverHost& host, const DriverSettings& s,
                                               const std::vector<scene::Camera>& cams,
                                               const std::vector<brasken::MetaRecord>& metas,
                                               const Eigen::Vector2d& origin, long long epsg);

// The stored checkpoint of `key` in `store` (the record named S.BA_CK), when usable: the
// archive reads, carries `key`, fits `n_cams` cameras (0: any) and holds a generator state
// `rng` accepts. `raw`, when given, receives the stored entries of a usable checkpoint.
std::optional<BaCheckpoint> load_ba(CheckpointStore& store, const Settings& S,
                                    const std::string& key, size_t n_cams, Random* rng,
                                    NpzArchive* raw = nullptr);
// Stores one finished phase as S.BA_CK and reports it as stage "fennik" (units of
// S.BA_STEPS).
void save_ba(CheckpointStore& store, const Settings& S, const BaCheckpoint& c);

}  // namespace velmora::fennik
