#pragma once
// The object-mode structure from motion: photographs without usable GPS taken around one
// object become registered cameras with one shared focal length, two shared radial
// terms and a sparse point set, built incrementally from the best photo pair.
#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/host.hpp"
#include "dense/tolvane/bundle.hpp"
#include "dense/tolvane/features.hpp"
#include "dense/tolvane/photos.hpp"
#include "dense/tolvane/start.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::tolvane {

// The steps a host may replace, each defaulting to the engine's own.
struct Services {
  std::function<ImageInfo(size_t i, const std::string& path)> read_image_info;
  std::function<std::vector<fennik::ImageFeatures>(const std::vector<std::string>& files,
                                                   const std::vector<long long>& widths)>
      extract_features;
  std::function<fennik::PairMatches(const std::vector<fennik::ImageFeatures>& feats,
                                    const std::vector<fennik::Pair>& pairs)>
      match_all;
  std::function<std::vector<Track>(const fennik::PairMatches& matches, int n,
                                   const std::vector<fennik::ImageFeatures>& feats)>
      build_tracks;
};

// The engine's steps, reporting through `host.progress` (which must outlive the table).
Services engine_services(const Host& host);

struct ObjectReconstruction {
  std::vector<int> reg;       // registered photographs, ascending
  std::vector<Mat3> Rwc;      // camera to world, identity for unregistered ones
  Points3 C;                  // centres, zero for unregistered ones
  double f = 0.0;
  Eigen::Vector2d k = Eigen::Vector2d::Zero();
  Points3 X;                  // points of the tracks that have one, in track order
  std::vector<double> err;    // per observation row of the last adjustment
  std::vector<Mat3> K;        // starting intrinsics (f0, each photograph's centre)
  std::vector<ImageInfo> info;
  std::vector<std::int32_t> nobs;
  std::vector<float> ang;
};

// Error texts of a run that cannot proceed.
inline const char* kFewTracks =
    "Quá ít điểm khớp giữa các ảnh (vật thể trơn hoặc ảnh quá xa nhau). Chụp thêm ảnh chồng "
    "lấn nhiều hơn, nền có hoa văn.";
inline const char* kNoPair =
    "Không tìm được cặp ảnh khởi tạo đủ tốt (ít điểm khớp hoặc gần như không dịch chuyển "
    "giữa hai ảnh).";
inline const char* kCancelled = "Đã hủy.";
inline const char* kOnlyPair = "Chỉ dựng được 2 ảnh. Cần chồng lấn nhiều hơn giữa các ảnh.";
inline const char* kNoPhotos = "Không có ảnh nào để dựng.";

// The whole reconstruction. `host.cancel` is asked once at the top of every registration
// iteration; a yes stops the run with RuntimeError "Đã hủy.". RuntimeError with one of
// the texts above when the run cannot proceed; errors of the steps pass through.
ObjectReconstruction reconstruct(const std::vector<std::string>& files, const Host& host,
                                 const Services& svc);

// 3.5 x median / 1.1774 clipped to [1, 3] px: the threshold of the final outlier passes.
double adaptive_threshold(const std::vector<double>& err);

}  // namespace velmora::tolvane
