#pragma once
// Cutting finished rasters in place outside a block keep-mask.
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "base/callbacks.hpp"
#include "base/raster.hpp"
#include "photo/cressin/coverage.hpp"
#include "photo/cressin/keep_mask.hpp"

namespace velmora::cressin {

// Geometry of a block grid in map coordinates (a Coverage is one).
struct MaskGrid {
  double res = 0;
  double k = 1;  // pixels per block side
  double ox = 0, oy = 0;
  raster::Affine transform() const { return raster::Affine::from_origin(ox, oy, res * k, res * k); }
};

inline constexpr int STRIP = 512;

// The band a cut edits: 4 (alpha) for an orthophoto of at least 4 bands, else 1.
int band_of(int band_count, const std::string& kind);

// The 2×3 matrix (float32) that maps a pixel of the strip starting at file row `y0` to the
// mask's pixel-centre index, given M = file position -> grid position.
cv::Mat strip_matrix(const raster::Affine& M, long long y0);

// The cut of one raster, strip by strip: which band it edits and what a cut pixel becomes.
class StripCut {
 public:
  StripCut(const raster::Raster& ds, const cv::Mat& mf, const raster::Affine& mT,
           const std::string& kind);
  bool edits() const { return band_ > 0; }  // false: an orthophoto without alpha
  int band() const { return band_; }
  // Clears the pixels of `data` (the edited band's rows y0 .. y0 + rows) outside the mask.
  void cut(long long y0, cv::Mat& data) const;

 private:
  cv::Mat mf_;
  raster::Affine M_;
  int band_ = 0, width_ = 0;
  double value_ = 0;
};

// Clears, in place and strip by strip, every pixel of `path` whose mask value (bilinear at
// the pixel centre) is below 0.5: alpha 0 for kind "ortho" with >= 4 bands (fewer: the file
// is left alone), band 1 to nodata (NaN when none) for any other kind.
void apply_mask(const std::string& path, const cv::Mat& mf, const raster::Affine& mT,
                const std::string& kind = "ortho");
void apply(const std::string& path, const MaskGrid& grid, const cv::Mat& mf,
           const std::string& kind = "ortho");

// "  Cắt rìa theo độ phủ (>= U ảnh): bỏ khoảng X% diện tích"
std::string crop_line(int use, double lost);

// The end-of-run cut with a keep-mask already computed: cuts the orthophoto, then the DSM
// when given and not empty, reports one progress line and returns `lost` as computed.
double crop_outputs(const MaskGrid& grid, const KeepMask& km, const std::string& ortho_path,
                    const std::optional<std::string>& dsm_path, const Progress& progress);
// The same from a run's Coverage.
double crop_outputs(const Coverage& cov, const std::string& ortho_path,
                    const std::optional<std::string>& dsm_path, const Progress& progress,
                    int min_cov = 3, double shrink_m = 1.0);

}  // namespace velmora::cressin
