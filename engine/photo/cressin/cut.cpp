/*
 * Blanks the pixels of finished rasters that fall outside a coarse keep-mask, rewriting a single
 * band in place. StripCut settles the band, the fill value and the file-to-mask transform once
 * from the open raster, and apply_mask then reads, cuts and writes back one strip of rows at a
 * time, which bounds memory by the strip rather than the raster. crop_outputs applies this to the
 * orthophoto and then to an optional DSM; its Coverage form first derives the mask from the block
 * totals.
 */
#include "photo/cressin/cut.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"
#include "base/pyformat.hpp"

namespace velmora::cressin {

using raster::Raster;

int band_of(int band_count, const std::string& kind) {
  return kind == "ortho" && band_count >= 4 ? 4 : 1;
}

cv::Mat strip_matrix(const raster::Affine& M, long long y0) {
  const double yc = double(y0) + 0.5;
  cv::Mat Mx(2, 3, CV_32F);
  Mx.at<float>(0, 0) = float(M.a);
  Mx.at<float>(0, 1) = float(M.b);
  // Column u has its centre at u + 0.5, and the final 0.5 turns a grid position into a centre
  // index. With M.a = 1/8 and no shift, column 3 lies at 3.5 / 8 = 0.4375, which is index -0.0625.
  Mx.at<float>(0, 2) = float(0.5 * M.a + yc * M.b + M.c - 0.5);
  Mx.at<float>(1, 0) = float(M.d);
  Mx.at<float>(1, 1) = float(M.e);
  Mx.at<float>(1, 2) = float(0.5 * M.d + yc * M.e + M.f - 0.5);
  return Mx;
}

// The product applies right to left: file pixel to map coordinates, then map coordinates to mask
// grid.
StripCut::StripCut(const Raster& ds, const cv::Mat& mf, const raster::Affine& mT,
                   const std::string& kind)
    : M_(mT.inverse() * ds.transform()), width_(ds.width()) {
  const std::optional<double> nodata = ds.nodata(1);
  if (kind == "ortho") {
    band_ = ds.count() >= 4 ? 4 : 0;
    value_ = 0;
  } else {
    band_ = 1;
    value_ = nodata ? *nodata : std::numeric_limits<double>::quiet_NaN();
    const int t = ds.gdal_type(1);
    // An integer band cannot hold the NaN fill, so this stops before any pixel is rewritten.
    if (std::isnan(value_) && raster::cv_depth_of(t) != CV_32F && raster::cv_depth_of(t) != CV_64F)
      throw ValueError("cannot convert float NaN to integer");
  }
  // Float values let the warp produce fractions between blocks; an integer mask would round them
  // before the 0.5 test.
  mf.convertTo(mf_, CV_32F);
}

void StripCut::cut(long long y0, cv::Mat& data) const {
  cv::Mat res;
  // The matrix already maps output to mask, hence WARP_INVERSE_MAP; without it OpenCV would invert
  // it. Positions beyond the mask blend towards 0 and are cut.
  cv::warpAffine(mf_, res, strip_matrix(M_, y0), cv::Size(width_, data.rows),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
  data.setTo(value_, res < 0.5f);  // a pixel at exactly one half stays
}

void apply_mask(const std::string& path, const cv::Mat& mf, const raster::Affine& mT,
                const std::string& kind) {
  // The option lets GDAL update a cloud-optimized GeoTIFF even though rewriting blocks can break
  // its layout.
  Raster ds = Raster::open(path, Raster::Mode::Update, {"IGNORE_COG_LAYOUT_BREAK=YES"});
  const StripCut sc(ds, mf, mT, kind);
  if (sc.edits()) {
    const int W = ds.width(), H = ds.height();
    for (long long y0 = 0; y0 < H; y0 += STRIP) {
      // The last strip is shortened to the rows left: a height of 1100 gives 512, 512 and 76.
      const cv::Rect win(0, int(y0), W, int(std::min<long long>(STRIP, H - y0)));
      cv::Mat data = ds.read(sc.band(), win);
      sc.cut(y0, data);
      ds.write(sc.band(), win, data);
    }
  }
  ds.close();
}

void apply(const std::string& path, const MaskGrid& grid, const cv::Mat& mf,
           const std::string& kind) {
  apply_mask(path, mf, grid.transform(), kind);
}

std::string crop_line(int use, double lost) {
  // A negative loss prints as 0.0, while crop_outputs still returns it unclamped.
  return "  Cắt rìa theo độ phủ (>= " + std::to_string(use) + " ảnh): bỏ khoảng " +
         py_format(100.0 * std::max(lost, 0.0), ".1f") + "% diện tích";
}

double crop_outputs(const MaskGrid& grid, const KeepMask& km, const std::string& ortho_path,
                    const std::optional<std::string>& dsm_path, const Progress& progress) {
  apply(ortho_path, grid, km.mf, "ortho");
  if (dsm_path && !dsm_path->empty()) apply(*dsm_path, grid, km.mf, "dsm");
  report(progress, crop_line(km.use, km.lost));
  return km.lost;
}

double crop_outputs(const Coverage& cov, const std::string& ortho_path,
                    const std::optional<std::string>& dsm_path, const Progress& progress,
                    int min_cov, double shrink_m) {
  KeepMask km = cov.mask(min_cov, shrink_m);
  MaskGrid g{cov.grid.res, double(cov.grid.k), cov.grid.ox, cov.grid.oy};
  return crop_outputs(g, km, ortho_path, dsm_path, progress);
}

}  // namespace velmora::cressin
