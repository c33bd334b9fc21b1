/*
 * Moves rasters between crop levels by going back to uncut pixels kept in single-band backups, so
 * one cut is not laid over another. recrop turns the stored coverage shares into a keep-mask, then
 * for each raster either writes the existing backup back, cutting it on the way, or makes the
 * backup first and cuts the raster in place. A raster that had overviews is rebuilt as a COG
 * afterwards, because its band has changed underneath them. The state file is written after the
 * last raster, or removed at level 0 along with the backups that were put back.
 */
#include "photo/cressin/recrop.hpp"

#include <algorithm>
#include <filesystem>

#include "base/errors.hpp"
#include "photo/cressin/cut.hpp"
#include "photo/cressin/keep_mask.hpp"

namespace velmora::cressin {
namespace fs = std::filesystem;
using raster::Raster;

int band_of(const Raster& ds, const std::string& kind) { return band_of(ds.count(), kind); }

bool is_cog(const Raster& ds) { return ds.count() >= 1 && ds.overview_count(1) > 0; }

void copy_band(const std::string& src_path, int band, const std::string& dst_path) {
  Raster src = Raster::open(src_path);
  raster::CreateSpec spec;
  spec.width = src.width();
  spec.height = src.height();
  spec.bands = 1;
  spec.gdal_type = src.gdal_type(band);
  spec.transform = src.geo_transform();
  spec.crs_wkt = src.crs_wkt();
  // Nodata goes along only when band 1 is copied; a backup of a higher band carries none.
  if (band == 1) spec.nodata = src.nodata(1);
  raster::TempTarget tmp{fs::path(dst_path)};
  Raster dst = Raster::create(tmp.temp_string(), spec, raster::Profile::backup());
  const cv::Size bs = src.block_size(band);
  // The floor of 1 keeps the loop steps from being zero. Windows are clipped at the right and
  // bottom edges: a width of 1000 with 512-pixel blocks gives windows 512 and 488 wide.
  const int bw = std::max(1, bs.width), bh = std::max(1, bs.height);
  for (int y = 0; y < spec.height; y += bh)
    for (int x = 0; x < spec.width; x += bw) {
      cv::Rect win(x, y, std::min(bw, spec.width - x), std::min(bh, spec.height - y));
      dst.write(1, win, src.read(band, win));
    }
  dst.close();
  src.close();
  tmp.commit();
}

namespace {

// Writes the backup back into its band; with `cut`, each strip is cut on the way, so a
// change of level rewrites the raster once instead of restoring it and cutting it again.
void restore(const std::string& bk_path, const std::string& dst_path, int band, const cv::Mat* mf,
             const raster::Affine* mT, const std::string& kind) {
  const std::string bk_name = fs::path(bk_path).filename().string();
  auto unreadable = [&](const std::exception& e) {
    return RuntimeError(bk_name + ": bản sao lưu không đọc được, không khôi phục từ tệp này (" +
                        e.what() + ").");
  };
  Raster bk;
  try {
    bk = Raster::open(bk_path);
  } catch (const std::exception& e) {
    throw unreadable(e);
  }
  // GDAL refuses to update a COG in place unless told that its layout may break; recrop rebuilds
  // such a file through rewrite_cog afterwards.
  Raster dst = Raster::open(dst_path, Raster::Mode::Update, {"IGNORE_COG_LAYOUT_BREAK=YES"});
  const int W = dst.width(), H = dst.height();
  // Strips are copied by pixel position, so width and height must match before anything is
  // written.
  if (bk.width() != W || bk.height() != H)
    throw RuntimeError(fs::path(dst_path).filename().string() +
                       ": kích thước đã đổi sau khi cắt (đã nắn xoay / chuyển hệ tọa độ?), "
                       "không khôi phục được vùng đã cắt.");
  // The whole backup is read once before the raster is touched.
  try {
    // Costs a second read of the backup, but a damaged strip is found while the raster still holds
    // its old pixels.
    for (int y0 = 0; y0 < H; y0 += STRIP) bk.read(1, cv::Rect(0, y0, W, std::min(STRIP, H - y0)));
  } catch (const std::exception& e) {
    throw unreadable(e);
  }
  std::optional<StripCut> sc;
  // Without a mask sc stays empty, and the strips go back exactly as they were backed up.
  if (mf) sc.emplace(dst, *mf, *mT, kind);
  for (int y0 = 0; y0 < H; y0 += STRIP) {
    const cv::Rect win(0, y0, W, std::min(STRIP, H - y0));
    cv::Mat v;
    try {
      v = bk.read(1, win);
    } catch (const std::exception& e) {
      throw unreadable(e);
    }
    if (sc && sc->edits()) sc->cut(y0, v);
    // The backup has a single band, so it is read from band 1 whatever `band` is written to here.
    dst.write(band, win, v);
  }
  dst.close();
  bk.close();
}

}  // namespace

void restore_band(const std::string& bk_path, const std::string& dst_path, int band) {
  restore(bk_path, dst_path, band, nullptr, nullptr, "");
}

// The existing overviews still show the pixels from before the change, hence IGNORE_EXISTING. The
// source is closed before the commit puts the new file in its place.
void rewrite_cog(const std::string& path, const std::string& kind) {
  raster::TempTarget tmp{fs::path(path), ".cat.tmp.tif"};
  raster::Profile cog{
      "COG",
      {"COMPRESS=DEFLATE", "BLOCKSIZE=512",
       std::string("OVERVIEW_RESAMPLING=") + (kind == "ortho" ? "AVERAGE" : "BILINEAR"),
       "OVERVIEWS=IGNORE_EXISTING", "NUM_THREADS=ALL_CPUS", "BIGTIFF=IF_SAFER"}};
  {
    Raster src = Raster::open(path);
    src.copy_to(tmp.temp_string(), cog);
    src.close();
  }
  tmp.commit();
}

RecropState recrop(const std::string& ortho, const std::vector<std::optional<std::string>>& rasters,
                   long long level, const Progress& progress, const Settings& s) {
  // Without coverage data the call fails here, before a folder is created or a raster is opened.
  std::optional<CoverageData> cov = load_coverage(ortho, s);
  if (!cov) throw RuntimeError(NO_COVERAGE);
  const fs::path bdir(backup_dir(ortho));

  RecropState st;
  st.level = level;
  KeepMask km;
  if (level != 0) {
    // Strict mode takes the level itself as image count: level 2 skips threshold 3 and accepts 2
    // at once, however little area remains. The margins of 1.0 and 1.5 m are those save_coverage
    // uses for its lost2 and lost3 tags, so the figures stay comparable.
    km = mask_from_frac(cov->frac, cov->cell, level, 1.0, 1.5, true);
    st.use = km.use;
    st.lost = km.lost;
  }

  std::error_code ec;
  fs::create_directory(bdir, ec);
  // An error counts only if there is still no folder.
  if (ec && !fs::is_directory(bdir)) throw OSError(ec.value(), bdir.string());

  std::vector<std::string> restored;
  for (size_t i = 0; i < rasters.size(); ++i) {
    if (!rasters[i] || rasters[i]->empty()) continue;
    const std::string& f = *rasters[i];
    std::error_code e2;
    if (!fs::is_regular_file(fs::path(f), e2)) continue;
    const std::string kind = i == 0 ? "ortho" : "dsm";
    const std::string name = backup_name(i, f);
    const fs::path bk = bdir / name;

    int band;
    bool cog;
    {
      Raster ds = Raster::open(f);
      // Band and overview state are noted in a scope of their own, so this handle is gone before
      // the file is opened for update.
      band = band_of(ds, kind);
      cog = is_cog(ds);
      // An orthophoto with fewer than four bands is passed over: no backup, no cut and no entry in
      // st.files.
      if (kind == "ortho" && ds.count() < 4) continue;
    }
    report(progress, "  " + fs::path(f).filename().string());
    // An existing backup is never refreshed here, since the raster may already be cut and copying
    // it would lose the original pixels.
    if (fs::is_regular_file(bk, e2)) {
      if (level != 0) {
        restore(bk.string(), f, band, &km.mf, &cov->transform, kind);  // restored and cut
      } else {
        restore_band(bk.string(), f, band);
        restored.push_back(name);
      }
    } else if (level != 0) {
      // If the run stops during the cut, the next call finds this backup and takes the restore
      // branch.
      copy_band(f, band, bk.string());  // complete before the first cut
      apply_mask(f, km.mf, cov->transform, kind);
    }
    if (cog) rewrite_cog(f, kind);
    st.files.push_back(f);
  }

  if (level != 0) {
    // Reached only when every raster went through; an exception earlier leaves the previous state
    // file as it was.
    write_state(bdir.string(), st);
  } else {
    // Only what was put back now goes; backups of rasters not handled in this call stay.
    for (const auto& n : restored) fs::remove(bdir / n, ec);
    fs::remove(bdir / STATE_FILE, ec);
    std::vector<std::string> left;
    std::vector<fs::path> stale;
    // Paths are gathered first and removed after the loop, so the folder does not change while it
    // is being walked.
    for (fs::directory_iterator it(bdir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      std::error_code e3;
      if (!is_backup_name(n) || !fs::is_regular_file(it->symlink_status(e3))) continue;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) {
        stale.push_back(it->path());  // left by an interrupted backup
        continue;
      }
      left.push_back(n);
    }
    for (const auto& p : stale) fs::remove(p, ec);
    // Directory order is unspecified; sorting keeps the message stable.
    std::sort(left.begin(), left.end());
    if (fs::is_empty(bdir, ec) && !ec) fs::remove(bdir, ec);
    if (!left.empty()) {
      std::string line =
          "  Vẫn giữ bản sao lưu chưa khôi phục trong " + bdir.filename().string() + ": ";
      for (size_t k = 0; k < left.size(); ++k) line += (k ? ", " : "") + left[k];
      report(progress, line);
    }
  }
  // Filled holes can make the mask larger than the covered area: 1000 covered and 1010 kept blocks
  // give -0.01, returned as 0.
  st.lost = std::max(st.lost, 0.0);  // the state file keeps it as computed
  return st;
}

}  // namespace velmora::cressin
