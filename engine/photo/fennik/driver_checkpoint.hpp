#pragma once
// The bundle-adjustment checkpoint "giai_chum.npz": the solve state after each finished
// phase (0-3 the stages, 4 the adaptive filter, 5-6 the rescue cycles, 7 an early end of
// the rescue), and the rule by which a resumed run skips the finished phases.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/npz.hpp"
#include "photo/fennik/archive.hpp"
#include "photo/fennik/camera_model.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::fennik {

constexpr int kStages = 4;
constexpr int kLastPhase = kStages + 3;

struct BaCheckpoint {
  std::string key;
  int phase = -1;
  CamParams cam;
  double sf = 0.0;
  std::vector<double> k;
  std::vector<Track> tracks;
  std::string rng;  // the generator state as JSON text

  // The last solve: present together or not at all.
  std::optional<PointRows> pts;
  std::vector<double> err;
  std::vector<long long> oc, op;

  std::optional<long long> n_ba;
  std::optional<double> thr_a;
  bool has_pnp = false;
  std::vector<PnpFigure> pnp;
  std::optional<std::vector<double>> drimble_shift;
  std::optional<double> drimble_dz;
  // A LiDAR run past its last stage: the height-control selection (JSON text, empty when
  // none was made) and the shift of the run's last controlled solve.
  std::optional<std::string> lidar_ctl;
  std::optional<double> lidar_dz;
  // The principal-point offset of the cameras without lens data (stored when estimated).
  std::optional<std::vector<double>> pp;
};

// The optional parts of a checkpoint as a host hands them over by name: the figures
// "n_ba" (Int), "thr_a" and "drimble_dz" (Float), "drimble_shift" (Doubles), and the last
// solve "pts" (Rows), "err" (Doubles), "oc" and "op" (Ints) with the resection figures
// "pnp_i", "pnp_n" (Ints) and "pnp_e" (Doubles).
enum class BaPartKind { Int, Float, Doubles, Ints, Rows };
struct BaPart {
  long long i = 0;
  double f = 0.0;
  std::vector<double> doubles;
  std::vector<long long> ints;
  PointRows rows;
};
// The kind of part `name`; TypeError "_ba_save: unknown checkpoint entry '<name>'" for a
// name that is none.
BaPartKind ba_part_kind(const std::string& name);
// Puts the parts on `c`. Points come with err, oc and op, and the resection figures as
// three lists of one length (an absent one empty): ValueError otherwise.
void set_ba_parts(BaCheckpoint& c, const std::map<std::string, BaPart>& parts);

// The archive entries, in the stored order ("key" ... "rng", then what is present).
NpzArchive ba_entries(const BaCheckpoint& c);

// The checkpoint stored under `key`, or nothing when the entries carry another key, or
// are damaged or incomplete in any way (missing entries, wrong element types or shapes,
// indices outside the cameras or points): such a file counts as absent and the work is
// done again. `n_cams` 0 takes the camera count from the stored "cam".
std::optional<BaCheckpoint> ba_from_entries(const NpzArchive& z, const std::string& key,
                                            size_t n_cams = 0);

// What a run that finished phase `done_ph` (-1: none) still does.
struct ResumePlan {
  bool ground_start;  // the ground-plane start of the first stage
  int first_stage;    // stages from here to kStages - 1 run
  bool adaptive;      // the adaptive filter may run
  int rescue_from;    // rescue cycles from here to 1 run (2: none)
};
ResumePlan resume_plan(int done_ph);

// The units reported to the checkpoint object after saving `phase`.
long long phase_units(int phase, long long steps);

// The line that announces a resumed solve.
std::string resume_line(int done_ph, long long steps, size_t n_tracks);

}  // namespace velmora::fennik
