#pragma once
// What the two render checkpoints decide for themselves: the order finished tiles are
// stored in, whether a half-written orthophoto can still be resumed, and whether a stored
// preparation archive holds everything a resume needs.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/callbacks.hpp"
#include "base/host.hpp"

namespace velmora::lumarch {

inline constexpr const char* kPrepFile = "nan_chuan_bi.npz";
inline constexpr const char* kPrepStep = "ortho_prep";
inline constexpr const char* kTilesFile = "nan_o.npz";
inline constexpr const char* kTilesStep = "ortho";

using TileKey = std::pair<long long, long long>;  // (tx, ty)

// Ascending by tx, then ty.
std::vector<TileKey> sorted_tiles(std::vector<TileKey> tiles);

// The test window at a finished tile: (column, row, width, height), at most 16 by 16.
std::array<long long, 4> test_window(long long tx, long long ty, long long W, long long H);

// True when the file opens as a W x H raster of 4 bands and band 1 reads at the test
// window of tile (tx, ty); every failure is false.
bool output_resumable(const std::string& path, long long W, long long H, long long tx,
                      long long ty);

// The head of a tile archive: the fingerprint `key`, the finished tiles ascending as an
// (n, 2) int64 list and whether the run is complete. The coverage entries follow it.
NpzArchive tiles_archive(const std::string& key, const std::vector<TileKey>& tiles,
                         bool complete);

// Saves a tile archive, then reports `done` of `total` tiles as partial progress unless
// `complete`. Nothing without an active store or a key; an OSError of the store leaves the
// previous archive and is swallowed.
void store_tiles(CheckpointStore* ck, const std::optional<std::string>& key,
                 const NpzArchive& archive, bool complete, long long done, long long total);

// The tile archive an earlier run left to resume: none without an active store, without
// the orthophoto file at `out_path`, or when none is stored.
std::optional<NpzArchive> stored_tiles(CheckpointStore* ck, const std::string& out_path);

// The finished tiles of a tile archive that a run of fingerprint `key` may resume: none
// when the archive lacks its key (one text equal to `key`) or its finished list ((n, 2)
// with n > 0), or when the W x H orthophoto at `out_path` cannot be read at the last
// finished tile. The tiles in stored order.
std::optional<std::vector<TileKey>> resumable_tiles(const NpzArchive& z, const std::string& key,
                                                    const std::string& out_path, long long W,
                                                    long long H);

// Shape of one stored entry; an empty list for a single value.
using Shapes = std::map<std::string, std::vector<long long>>;

// Why a preparation archive cannot be resumed: a required entry or a member of a present
// group missing, a height grid and trust mask of different shapes, a reliability grid and
// its mask of different shapes, seam boxes that are not (N, 4) or do not fit the label
// grid. `lab_max` is the greatest label stored, `boxes` the rows of the box entry. None
// when the archive is whole.
std::optional<std::string> prep_problem(const Shapes& shapes, long long lab_max,
                                        const std::vector<std::array<long long, 4>>& boxes);

// The stored preparation to resume under `key`: the archive when the store is active, the
// preparation step is marked finished under `key` and the archive holds that key and
// everything a resume needs. A whole archive of the right key that a resume cannot use
// (an entry missing, shapes that disagree) would fail every later resume the same way: it
// counts as absent, told through `say` ("  Moc buoc nan hong (<why>), chuan bi lai tu dau").
std::optional<NpzArchive> stored_prep(CheckpointStore& ck, const std::string& key,
                                      const Progress& say);

}  // namespace velmora::lumarch
