#pragma once
// Colour balance and seam building of the 2D mosaic, on the coarse seam grid.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/callbacks.hpp"
#include "base/host.hpp"
#include "photo/brasken/camera.hpp"
#include "photo/brasken/mosaic/prepared.hpp"
#include "photo/radiometry/correct.hpp"
#include "photo/radiometry/settings.hpp"
#include "photo/seams/seams.hpp"

namespace velmora::brasken {

// Per-photograph channel gains (B, G, R; n x 3, rescaled and clipped), the shared
// vignetting pair and the optional tilt planes (n x 2) and gammas (n).
struct ColorFit {
  std::vector<double> gain3;
  double a = 0.0, b = 0.0;
  std::optional<std::vector<double>> plane;
  std::optional<std::vector<double>> gamma;
  radiometry::Correction correction(size_t k) const;
};

// The facts of INFO["color_balance"], in their order.
struct ColorFacts {
  long long pairs = 0, images = 0;
  double max_gain_dev = 0, a = 0, b = 0, diff_before = 0, diff_after = 0;
  std::optional<std::array<double, 3>> gamma;  // 5th, 50th, 95th percentiles
};

// INFO["seam_edit"].
struct EditFacts {
  long long regions = 0, cells = 0;
  std::vector<std::string> unknown;  // the first five
};

// Changes to the module's INFO in the order made: a value sets the key, none removes it.
using InfoValue = std::variant<double, std::string, ColorFacts, EditFacts>;
using InfoOps = std::vector<std::pair<std::string, std::optional<InfoValue>>>;

// An INFO value as a fact: the records as ordered dictionaries (gamma a list or null).
Fact info_fact(const InfoValue& v);
// Replays the changes, in order, onto a fact sink.
void apply_info(const InfoOps& ops, FactSink& sink);

// Balances the layers' colours (layers[k].rgb replaced by new arrays for the photographs
// with an item; the items keep the old ones). Nothing, and no change, when the solver
// gives no fit or fewer than two photographs took part. `log` gets the summary line.
std::optional<ColorFit> balance_colors(std::vector<seams::Layer>& layers,
                                       const radiometry::Items& items,
                                       const std::vector<double>& means, const Progress& log,
                                       const radiometry::Settings& rs, InfoOps& info);

struct SeamInputs {
  std::vector<MetaRecord> metas;
  std::vector<MapTransform> T;                        // per photograph
  std::vector<std::vector<Eigen::Vector2d>> corners;  // per photograph, map metres
  std::vector<double> gains, means;
  double res = 0, minE = 0, maxN = 0;
  long long W = 0, H = 0;
};

struct SeamOptions {
  bool color_balance = true;
  bool find_seams = true;
  std::optional<std::string> geojson;  // empty or none: no seam file
  std::optional<long long> epsg;
  std::optional<std::string> edit;
  bool consensus = false;  // seams' CONS and VELMORA_SEAM_CONSENSUS_2D exactly "1"
};

// Whether the seams follow the consensus of the overlapping photographs: the seam
// module's CONS switch on and VELMORA_SEAM_CONSENSUS_2D (its text as read at the call,
// none when unset) exactly "1".
bool seam_consensus_on(const seams::Settings& ss, const std::optional<std::string>& env);

struct SeamBuildResult {
  long long f = 2;
  std::optional<std::vector<seams::WeightWindow>> seam_w;
  std::optional<ColorFit> color;
};

// Seconds spent in the parts of seam building, for benchmarks.
struct SeamTimes {
  double warps = 0, colour = 0, edit = 0, graph_cut = 0, geojson = 0, weights = 0;
};

// Python's str() of an engine error, for the log lines that carry one.
std::string error_text(const std::exception& e);

// SingularMatrix for a transform without inverse, before any work; Cancelled when `cancel`
// answers true after a photograph; the seam optimiser's own
// "cancelled" RuntimeError passes unchanged. `info` receives the INFO changes, also when
// an error leaves.
SeamBuildResult build_seams(const Settings& s, const PrepareOptions& po,
                            const radiometry::Settings& rs, const seams::Settings& ss,
                            const SeamInputs& in, const SeamOptions& opt,
                            const std::function<void(double)>& progress, const Cancel& cancel,
                            const Progress& log, InfoOps& info, SeamTimes* times = nullptr);

}  // namespace velmora::brasken
