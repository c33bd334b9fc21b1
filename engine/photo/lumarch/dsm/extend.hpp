#pragma once
// The DSM grown over everything the photographs see: heights beyond the known cells from
// a baseline (a tilted plane, or an external DEM corrected for level offset and tilt)
// plus the known residuals spread outwards; and the DEM height prior of the sparse DSM.
#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/callbacks.hpp"
#include "base/facts.hpp"
#include "photo/lumarch/dsm/dsm.hpp"
#include "photo/lumarch/footprints.hpp"
#include "photo/lumarch/settings.hpp"

namespace velmora::lumarch {

// An error type the DEM guard lets through (the host's interrupt and exit requests).
struct PassThrough {
  virtual ~PassThrough() = default;
};

// Where the DEM comes from: nowhere, a raster path, or the host's download callable
// (west, south, east, north in WGS 84 degrees -> a path, or nothing when it has none).
struct DemSource {
  using Download = std::function<std::optional<std::string>(double, double, double, double)>;
  std::optional<std::string> path;
  Download download;
  // Set when the record could not give the frame the DEM is read in: the DEM step then
  // fails with this text, as any DEM that cannot be read.
  std::string error;
  bool given() const { return path.has_value() || static_cast<bool>(download) || !error.empty(); }
};

// The projected frame of the reconstruction and its points (for the DEM fit).
struct Frame {
  long long epsg = 0;
  double e0 = 0, n0 = 0;
  Points X;  // may be empty
};

struct Extended {
  Dsm dsm;                      // support 1 on the photographed area
  cv::Mat fill;                 // float32, 1 on the filled cells
  std::array<double, 4> box{};  // west, east, south, north edges of the photographed area
  Facts info;
};

// Nothing (silently) with under 50 known cells, no footprint, a grid above
// FILL_MAX_CELLS or nothing to fill. A trusted cell without a finite height counts as
// not known. DEM refusals go into info["dem_reason"] and one line through `say`.
std::optional<Extended> extend_dsm(const CameraSet& cams, const Frame& frame, const Dsm& dsm,
                                   std::span<const double> wimg, std::span<const double> himg,
                                   const DemSource& dem, const Progress& say, const Settings& s);

// Whether the DEM prior has anything to do: a DEM given and some cell untrusted.
bool dem_prior_needed(bool dem_given, const cv::Mat& support);

struct Prior {
  std::optional<cv::Mat> Z;   // new heights, when the extension adopted the DEM
  std::optional<Facts> info;  // the extension's facts, "prior_frac" added on adoption
};
Prior dem_prior(const CameraSet& cams, const Frame& frame, const Dsm& dsm0,
                std::span<const double> wimg, std::span<const double> himg, const DemSource& dem,
                const Progress& say, const Settings& s);

}  // namespace velmora::lumarch
