#pragma once
// Changing the crop level of a finished result, any number of times, from band backups.
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "base/raster.hpp"
#include "photo/cressin/settings.hpp"
#include "photo/cressin/side_files.hpp"

namespace velmora::cressin {

inline constexpr const char* NO_COVERAGE =
    "Không có bản đồ độ phủ (tệp _do_phu.tif) của kết quả này: hãy xử lý lại bằng bản Velmora mới.";

// `rasters`: orthophoto first, then the rasters of the same area; an entry that is empty
// or names no regular file is passed over but keeps its position, which names its backup
// ("<position>_<file name>") and its kind (position 0 alone is the orthophoto).
RecropState recrop(const std::string& ortho, const std::vector<std::optional<std::string>>& rasters,
                   long long level, const Progress& progress, const Settings& s = {});

int band_of(const raster::Raster& ds, const std::string& kind);
bool is_cog(const raster::Raster& ds);  // band 1 has overviews
// A single-band backup of one band, block by block in the source's layout, written under
// a temporary name and renamed, so a backup file is always complete.
void copy_band(const std::string& src_path, int band, const std::string& dst_path);
// Writes band 1 of a backup into band `band` of `dst_path`, in place. The backup is read
// through once before anything is written: one that cannot be read is an error naming it.
void restore_band(const std::string& bk_path, const std::string& dst_path, int band);
// Rebuilds `path` as a COG with fresh overviews through "<path>.cat.tmp.tif".
void rewrite_cog(const std::string& path, const std::string& kind);

}  // namespace velmora::cressin
