#pragma once
// The height control of a run from a LiDAR cloud (LAS/LAZ) or a DEM raster: the run's
// fingerprint item and the host's height hooks, through fenwor's selection and check.
#include <optional>
#include <string>

#include "base/host.hpp"
#include "geodata/fenwor/fenwor.hpp"
#include "photo/fennik/driver.hpp"

namespace velmora::fennik {

struct HeightSource {
  std::string path;                   // the file; "None" when none was named
  std::optional<std::string> crs;     // the cloud's system, overriding its own
  std::optional<double> sigma, hold;  // their defaults (and DEM_SIGMA for a DEM) when none
  // The host's texts of the path and system it named, as the fingerprint holds them.
  std::string path_text, crs_text;
};

// The fingerprint item of the source: path, system, sigma and hold.
FpValue height_key(const HeightSource& src);

// Sets the run's fingerprint item (in.lidar_key) and fills host.lidar_sig, lidar_select
// and lidar_check. The selection reports through the host's progress (each line stripped)
// and stops on its cancel; a DEM raster carries its own system, a LAZ cloud is read
// through `laz`.
void use_height_source(RunInput& in, DriverHost& host, const HeightSource& src,
                       const fenwor::LazBlocks& laz);

}  // namespace velmora::fennik
