/*
 * Reprojects finished rasters in place and puts coordinate systems into words. finalize_outputs()
 * resolves the label to a definition once, then passes each present path to warp_one(), which
 * warps into a temporary file and commits it over the original. label_of() words the requested
 * target, while describe() words any definition it is handed.
 */
#include "geodata/pelsor/finalize.hpp"

#include <filesystem>

#include <gdal.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>

#include "base/errors.hpp"
#include "base/raster.hpp"
#include "geodata/pelsor/pelsor.hpp"

namespace velmora::pelsor {

namespace fs = std::filesystem;

std::optional<std::string> output_definition(const std::string& spec, double lon0, double lat0) {
  if (spec == "wgs84") return std::string("EPSG:4326");
  return target_definition(spec, lon0, lat0);
}

namespace {

void warp_one(const std::string& path, const std::string& def) {
  raster::Raster src = raster::Raster::open(path);
  const int nb = src.count();
  // Only the first band's type is examined. One-band rasters use nearest neighbour, which copies
  // source values and never blends two into one the raster did not hold.
  const bool byte_rgb = (nb == 3 || nb == 4) && src.gdal_type(1) == GDT_Byte;
  std::vector<std::string> args = {"-t_srs",
                                   def,
                                   "-r",
                                   nb == 1 ? "near" : "bilinear",
                                   "-of",
                                   "GTiff",
                                   "-co",
                                   "TILED=YES",
                                   "-co",
                                   "BLOCKXSIZE=512",
                                   "-co",
                                   "BLOCKYSIZE=512",
                                   "-co",
                                   "COMPRESS=DEFLATE",
                                   "-co",
                                   "BIGTIFF=IF_SAFER",
                                   "-multi",
                                   "-wo",
                                   "NUM_THREADS=ALL_CPUS"};
  if (byte_rgb) args.insert(args.end(), {"-co", "PHOTOMETRIC=RGB"});
  // Treats band four as alpha on both sides, so it takes part as transparency rather than as a
  // fourth colour.
  if (byte_rgb && nb == 4) args.insert(args.end(), {"-srcalpha", "-dstalpha", "-co", "ALPHA=YES"});
  // These pointers refer to the strings in args, so args must not change until the options have
  // been built. The list ends with a null pointer, as GDAL expects.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GDALWarpAppOptions* opts = GDALWarpAppOptionsNew(argv.data(), nullptr);
  if (!opts) throw RuntimeError("pelsor: bad warp options");
  raster::TempTarget tmp{fs::path(path), ".crs.tmp.tif"};
  GDALDatasetH in = (GDALDatasetH)src.handle();
  int usage_error = 0;
  // Clears older errors so that the message read after the warp does not come from an earlier
  // call.
  CPLErrorReset();
  GDALDatasetH out = GDALWarp(tmp.temp_string().c_str(), nullptr, 1, &in, opts, &usage_error);
  GDALWarpAppOptionsFree(opts);
  // Copied before the datasets are closed, since later GDAL calls may overwrite the message
  // buffer.
  const std::string why = CPLGetLastErrorMsg();
  if (out) GDALClose(out);
  // The source is closed before commit() replaces its file, because Windows can refuse to replace
  // a file that is open. A throw below skips the commit.
  src.close();
  if (!out || usage_error)
    throw RuntimeError(path + ": chuyen he toa do that bai" + (why.empty() ? "" : ": " + why));
  tmp.commit();
}

std::string label_of(const std::string& spec, const std::string& def) {
  if (spec == "wgs84") return "WGS 84 (EPSG:4326)";
  const std::string tm3 = "vn2000-tm3:";
  if (spec.compare(0, tm3.size(), tm3) == 0) return "VN-2000 / TM-3 " + spec.substr(tm3.size());
  if (def.rfind("EPSG:", 0) == 0) {
    OGRSpatialReference srs;
    if (srs.SetFromUserInput(def.c_str()) == OGRERR_NONE && srs.GetName())
      return std::string(srs.GetName()) + " (" + def + ")";
  }
  // In "+proj=utm +zone=48 +units=m" the match is at 10 and the next space at 18, so two
  // characters from 16 give "48", followed by "N" without +south. If the zone ends the string,
  // substr() stops at its end.
  const auto z = def.find("+zone=");
  if (z != std::string::npos) {
    const auto e = def.find(' ', z);
    return "VN-2000 / UTM " + def.substr(z + 6, e - z - 6) +
           (def.find("+south") != std::string::npos ? "S" : "N");
  }
  return spec;
}

}  // namespace

std::string finalize_outputs(const std::vector<std::optional<std::string>>& paths,
                             const std::string& spec, double lon0, double lat0,
                             const PctProgress& progress) {
  // The label is resolved before any file is touched, so an unknown one changes nothing. A later
  // failure stops the loop, and files already converted stay converted.
  auto def = output_definition(spec, lon0, lat0);
  if (!def) throw ValueError("He toa do dau ra khong hop le: " + spec);
  const std::string label = label_of(spec, *def);
  std::vector<std::string> todo;
  for (const auto& p : paths)
    if (p) todo.push_back(*p);
  for (size_t k = 0; k < todo.size(); ++k) {
    // Reported before each file starts: four files give 0, 25, 50 and 75, and 100 follows the
    // loop.
    if (progress)
      progress(100.0 * (double)k / (double)todo.size(),
               "  Chuyen " + fs::path(todo[k]).filename().string() + " sang " + label);
    warp_one(todo[k], *def);
  }
  if (progress) progress(100.0, "");
  return label;
}

std::string describe(const std::string& wkt) {
  if (wkt.empty()) return "không rõ";
  OGRSpatialReference srs;
  // The limitations keep GDAL from treating the text as a file name or URL to open.
  if (srs.SetFromUserInput(wkt.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS) !=
      OGRERR_NONE)
    return "không rõ";
  // Tries to add an EPSG code to a definition that lacks one. The result is ignored because the
  // name alone is still a usable answer.
  srs.AutoIdentifyEPSG();
  const char* name = srs.GetName();
  std::string out = name && *name ? name : "không rõ";
  const char* auth = srs.GetAuthorityName(nullptr);
  const char* code = srs.GetAuthorityCode(nullptr);
  if (auth && code && std::string(auth) == "EPSG") out += std::string(" (EPSG:") + code + ")";
  return out;
}

}  // namespace velmora::pelsor
