#pragma once
// Files kept beside an orthophoto: the coverage GeoTIFF "<stem>_do_phu.tif" and the
// re-crop's backup folder "<stem>_truoc_cat" with its state file "trang_thai.json".
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/raster.hpp"
#include "photo/cressin/coverage.hpp"
#include "photo/cressin/settings.hpp"

namespace velmora::cressin {

inline constexpr const char* STATE_FILE = "trang_thai.json";

// Same folder, the orthophoto's stem (its name less the last suffix) and a fixed suffix.
// ValueError for a path without a file name.
std::string coverage_path(const std::string& ortho);
std::string backup_dir(const std::string& ortho);

// Name of the backup of the raster at position `index` of a re-crop's list.
std::string backup_name(size_t index, const std::string& raster_path);
// A backup file name as the re-crop writes it ("<i>_<name>", or its temporary form).
bool is_backup_name(const std::string& name);

// Removes from the backup folder what the re-crop writes there (state file, backups and
// their temporary files) and the folder when that leaves it empty. Foreign files stay, a
// symbolic link is never followed, errors are ignored.
void clear_backups(const std::string& dir);

// Writes the coverage file (after clearing the old backups). Nothing on any failure from
// reading the orthophoto on.
std::optional<std::string> save_coverage(const BlockGrid& g, const Totals& t,
                                         const std::string& ortho_path, long long crop_run,
                                         const Settings& s = {});

struct CoverageData {
  Shares frac;  // keys 1, 2, 3
  raster::Affine transform;
  double cell = 0;  // block side in metres
  std::vector<std::pair<std::string, std::string>> tags;
};
std::optional<CoverageData> load_coverage(const std::string& ortho, const Settings& s = {});

struct CoverageInfo {
  double lost2 = 0, lost3 = 0;
  long long use2 = 2, use3 = 3;
  long long crop_run = 0;
  long long level = 0;
};
std::optional<CoverageInfo> coverage_info(const std::string& ortho);

// Re-crop level held by a state file's text; 0 for anything malformed.
long long state_level(const std::string& bytes);

std::optional<std::string> weak_note(const std::string& ortho, const Settings& s = {});

struct RecropState {
  long long level = 0;
  long long use = 0;
  double lost = 0;
  std::vector<std::string> files;
};
// One-line JSON text, as Python's json.dumps(..., ensure_ascii=False) writes it.
std::string state_json(const RecropState& st);
// Writes the state file into the backup folder (temporary name, then renamed over).
void write_state(const std::string& dir, const RecropState& st);

}  // namespace velmora::cressin
