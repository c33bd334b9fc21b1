// simflight: renders a synthetic survey flight and writes what a surveyor's folder holds,
// plus the ground truth.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <proj.h>

#include "simflight.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace simflight;

namespace {

// One command-line option. run finds it by its exact name, and set writes the parsed value
// straight into the Options object that make_options was given. A non-empty metavar makes the
// option take a value.
struct Opt {
  std::string name, metavar, help;
  std::function<void(const std::string&)> set;  // metavar empty: a switch, called with ""
};

// Reads a whole string as a number. stod stops at the first character it cannot use, so the count
// it consumed is compared with the length: "12abc" gives 2 of 5 and is refused. The catch also
// takes stod's own errors (empty text, out of range), so the user sees one message with the
// option's name.
double num(const std::string& n, const std::string& v) {
  try {
    size_t k;
    double d = std::stod(v, &k);
    if (k != v.size()) throw std::invalid_argument(v);
    return d;
  } catch (...) {
    throw std::runtime_error("option " + n + ": not a number: '" + v + "'");
  }
}
// Goes through num, so "1e3" is accepted as 1000, while "2.5" is refused because it differs from
// its floor. NaN is refused by the same test, since it compares unequal to itself.
int inum(const std::string& n, const std::string& v) {
  double d = num(n, v);
  if (d != std::floor(d)) throw std::runtime_error("option " + n + ": not an integer: '" + v + "'");
  return static_cast<int>(d);
}

// Builds the option table. The setters hold references to o and help, so both must outlive the
// returned vector. A setter checks the form of its value; most ranges, and rules that join several
// options, wait for check_options, which runs after the last argument and so does not depend on
// their order.
std::vector<Opt> make_options(Options& o, bool& help) {
  std::vector<Opt> t;
  auto add = [&](std::string n, std::string m, std::string h,
                 std::function<void(const std::string&)> f) {
    t.push_back({std::move(n), std::move(m), std::move(h), std::move(f)});
  };
  add("--out", "DIR",
      "output folder (required); photos go to DIR/images, the truth and side files to DIR",
      [&](auto& v) { o.out = v; });
  add("--photos", "N", "number of photos of the main nadir grid (default 20)",
      [&](auto& v) { o.photos = inum("--photos", v); });
  add("--width", "W", "image width in pixels (default 1200)",
      [&](auto& v) { o.width = inum("--width", v); });
  add("--height", "H", "image height in pixels (default 900)",
      [&](auto& v) { o.height = inum("--height", v); });
  add("--seed", "S", "seed of the scene and all noise (default 1)",
      [&](auto& v) { o.seed = static_cast<uint64_t>(inum("--seed", v)); });
  add("--rtk", "", "RTK positions: RtkFlag 50, about 0.02 m standard deviations (default)",
      [&](auto&) { o.rtk = true; });
  add("--rtk-sigma", "M",
      "RTK horizontal standard deviation in metres, vertical 1.5 times (default 0.02)",
      [&](auto& v) { o.rtk_sigma = num("--rtk-sigma", v); });
  // Gives the spread and also switches RTK off. --rtk switches it on again, so the later of the
  // two on the command line wins; --rtk-sigma alone does not change the mode.
  add("--gnss", "SIGMA_M",
      "plain GNSS positions with this horizontal standard deviation, no RTK fields", [&](auto& v) {
        o.rtk = false;
        o.gnss_sigma = num("--gnss", v);
      });
  add("--attitude-sigma", "DEG", "recorded attitude noise in degrees (default 0.3)",
      [&](auto& v) { o.attitude_sigma = num("--attitude-sigma", v); });
  add("--tilt-sigma", "DEG",
      "spread of the true pitch and roll in degrees (default 0.6; 0 looks straight down)",
      [&](auto& v) { o.tilt_sigma = num("--tilt-sigma", v); });
  add("--yaw-crab", "DEG",
      "recorded yaw plus DEG on the first flight direction and minus DEG on the opposite one "
      "(default 0)",
      [&](auto& v) { o.yaw_crab = num("--yaw-crab", v); });
  add("--altitude", "M", "flying height above take-off in metres (default 80)",
      [&](auto& v) { o.altitude = num("--altitude", v); });
  add("--second-altitude", "M",
      "add a second nadir grid at this height over the same area (default none)",
      [&](auto& v) { o.second_altitude = num("--second-altitude", v); });
  add("--forward-overlap", "F", "forward overlap, 0..1 (default 0.8)",
      [&](auto& v) { o.forward_overlap = num("--forward-overlap", v); });
  add("--side-overlap", "F", "side overlap, 0..1 (default 0.7)",
      [&](auto& v) { o.side_overlap = num("--side-overlap", v); });
  add("--lines", "N", "number of flight lines (default: a roughly square area)",
      [&](auto& v) { o.lines = inum("--lines", v); });
  add("--cross", "", "add cross lines (east-west) over the same area",
      [&](auto&) { o.cross = true; });
  add("--oblique", "PITCH", "add an oblique pass with this gimbal pitch, -60..-30 (default none)",
      [&](auto& v) { o.oblique = num("--oblique", v); });
  add("--ring", "N", "add N photos in a ring around the tallest building, without GPS, in DIR/ring",
      [&](auto& v) { o.ring = inum("--ring", v); });
  add("--hfov", "DEG", "horizontal field of view in degrees (default 72)",
      [&](auto& v) { o.hfov = num("--hfov", v); });
  add("--pp", "DX,DY",
      "principal-point offset from the image centre, pixels at 1200 wide (default 9.5,-6.25)",
      [&](auto& v) {
        // The split is at the first comma only. A third number stays in the second part and num
        // refuses it: for "9.5,-6.25,1" the rest is "-6.25,1", of which only five characters are a
        // number.
        auto k = v.find(',');
        if (k == std::string::npos) throw std::runtime_error("option --pp: expected DX,DY");
        o.pp_dx = num("--pp", v.substr(0, k));
        o.pp_dy = num("--pp", v.substr(k + 1));
      });
  add("--dist", "K1,K2,P1,P2,K3",
      "lens distortion in OpenCV order (default -0.112,0.0149,-0.00031,0.00018,-0.0271)",
      [&](auto& v) {
        std::stringstream ss(v);
        std::string item;
        int k = 0;
        while (std::getline(ss, item, ',')) {
          // Tested before the write, so that a sixth value cannot run past the five places of
          // o.dist.
          if (k >= 5) throw std::runtime_error("option --dist: expected five values");
          o.dist[k++] = num("--dist", item);
        }
        if (k != 5) throw std::runtime_error("option --dist: expected five values");
      });
  add("--no-dewarp", "", "leave DewarpData and DewarpFlag out of the XMP",
      [&](auto&) { o.no_dewarp = true; });
  add("--no-xmp", "", "write no XMP packet at all (EXIF only)", [&](auto&) { o.no_xmp = true; });
  add("--old-xmp-prefix", "", "write the XMP attributes with the older drone: prefix",
      [&](auto&) { o.old_prefix = true; });
  add("--rotate-photo", "I", "store photo number I (1-based) rotated, with EXIF orientation 6",
      [&](auto& v) { o.rotate_photo = inum("--rotate-photo", v); });
  add("--displace-photo", "I", "displace the recorded GPS of photo number I (1-based)",
      [&](auto& v) { o.displace_photo = inum("--displace-photo", v); });
  add("--displace-m", "M", "distance of that displacement in metres (default 40)",
      [&](auto& v) { o.displace_m = num("--displace-m", v); });
  add("--lat", "DEG", "latitude of the scene centre (default 21.0)",
      [&](auto& v) { o.lat = num("--lat", v); });
  add("--lon", "DEG", "longitude of the scene centre (default 105.8, UTM zone 48N)",
      [&](auto& v) { o.lon = num("--lon", v); });
  add("--takeoff-alt", "M", "altitude of the take-off point above the sea (default 12.5)",
      [&](auto& v) { o.takeoff_alt = num("--takeoff-alt", v); });
  add("--abs-alt-bias", "M",
      "common bias added to every recorded absolute altitude, metres (default 0)",
      [&](auto& v) { o.abs_alt_bias = num("--abs-alt-bias", v); });
  add("--relief", "M", "terrain relief over the area in metres (default 25)",
      [&](auto& v) { o.relief = num("--relief", v); });
  add("--buildings", "N", "number of buildings (default by area)",
      [&](auto& v) { o.buildings = inum("--buildings", v); });
  add("--trees", "N", "number of trees (default by area)",
      [&](auto& v) { o.trees = inum("--trees", v); });
  add("--dsm-cell", "M", "cell of the true DSM GeoTIFF (default 0.25)",
      [&](auto& v) { o.dsm_cell = num("--dsm-cell", v); });
  add("--ortho-cell", "M", "cell of the true orthophoto GeoTIFF (default 0.1)",
      [&](auto& v) { o.ortho_cell = num("--ortho-cell", v); });
  add("--gcps", "N", "number of ground-control markers, check points included (default 8)",
      [&](auto& v) { o.gcps = inum("--gcps", v); });
  add("--checks", "N", "how many of them are check points (default 2)",
      [&](auto& v) { o.checks = inum("--checks", v); });
  add("--marker-size", "M", "side of the checker markers in metres (default 1)",
      [&](auto& v) { o.marker_size = num("--marker-size", v); });
  add("--mark-noise", "PX", "standard deviation of the image-mark pixel noise (default 0)",
      [&](auto& v) { o.mark_noise = num("--mark-noise", v); });
  add("--las", "", "write surface.las, a point cloud of the true surface",
      [&](auto&) { o.las = true; });
  add("--las-version", "V", "LAS version 1.2 (GeoTIFF keys) or 1.4 (WKT) (default 1.2)",
      [&](auto& v) {
        if (v != "1.2" && v != "1.4") throw std::runtime_error("option --las-version: 1.2 or 1.4");
        o.las_version = v;
      });
  add("--las-spacing", "M", "point spacing of the LAS cloud (default 0.5)",
      [&](auto& v) { o.las_spacing = num("--las-spacing", v); });
  add("--dem", "", "write dem.tif, a coarse bare-earth DEM with a vertical datum offset",
      [&](auto&) { o.dem = true; });
  add("--dem-cell", "M", "cell of the DEM (default 5)",
      [&](auto& v) { o.dem_cell = num("--dem-cell", v); });
  add("--dem-offset", "M", "DEM height minus local height, in metres (default -27.5)",
      [&](auto& v) { o.dem_offset = num("--dem-offset", v); });
  add("--dem-tilt", "S",
      "DEM slope added towards the east, metres per metre of local x (default 0)",
      [&](auto& v) { o.dem_tilt = num("--dem-tilt", v); });
  add("--dem-void", "M",
      "a void (-32768) square of M metres in the DEM's north-east, centred at 80 % of its extent "
      "(default none)",
      [&](auto& v) { o.dem_void = num("--dem-void", v); });
  add("--dem-no-nodata", "", "write dem.tif without a nodata tag (voids then hold -32768 unmarked)",
      [&](auto&) { o.dem_no_nodata = true; });
  add("--xyz", "DIR",
      "write base-map tiles {z}/{y}/{x}.jpg (zoom 16-18, EPSG:3857) of the true orthophoto into "
      "DIR",
      [&](auto& v) { o.xyz = v; });
  add("--xyz-similarity", "DE,DN,ROT_DEG,SCALE",
      "move the base map's content by this similarity about the area centre", [&](auto& v) {
        // Start from an empty list, so that giving the option twice replaces the numbers instead
        // of collecting eight.
        o.xyz_similarity.clear();
        std::stringstream ss(v);
        for (std::string p; std::getline(ss, p, ',');)
          o.xyz_similarity.push_back(num("--xyz-similarity", p));
        if (o.xyz_similarity.size() != 4)
          throw std::runtime_error("--xyz-similarity takes four numbers");
      });
  add("--xyz-drop", "F", "share of base-map tiles left out (default 0)",
      [&](auto& v) { o.xyz_drop = num("--xyz-drop", v); });
  add("--ss", "N",
      "anti-aliasing: 1 one ray per pixel; 2 the centre and the four shared corners (default); N "
      ">= 3 an N by N grid",
      [&](auto& v) { o.ss = inum("--ss", v); });
  add("--threads", "N", "worker threads, 0 for every processor this process may use (default 0)",
      [&](auto& v) { o.threads = inum("--threads", v); });
  add("--photo-cache", "DIR",
      "keep every survey photo's encoded pixels in DIR, named by all that draws them, and take "
      "a photo from there when another flight draws the same one (its metadata is written "
      "anew); the built scene is kept there too: the flight is byte for byte the one made "
      "without it",
      [&](auto& v) { o.photo_cache = v; });
  add("--quality", "Q", "JPEG quality (default 90)",
      [&](auto& v) { o.quality = inum("--quality", v); });
  add("--exposure-sigma", "F", "relative spread of the per-photo exposure gain (default 0.06)",
      [&](auto& v) { o.exposure_sigma = num("--exposure-sigma", v); });
  add("--vignetting", "F", "brightness loss at the image corners, 0..1 (default 0.3)",
      [&](auto& v) { o.vignetting = num("--vignetting", v); });
  add("--wb-sigma", "F", "relative spread of a per-photo, per-channel colour cast (default 0)",
      [&](auto& v) { o.wb_sigma = num("--wb-sigma", v); });
  add("--gamma-sigma", "F", "spread of a per-photo tone-curve gamma about 1 (default 0)",
      [&](auto& v) { o.gamma_sigma = num("--gamma-sigma", v); });
  add("--glare", "F", "largest per-photo brightness tilt coefficient across the frame (default 0)",
      [&](auto& v) { o.glare = num("--glare", v); });
  add("--noise", "DN", "sensor noise standard deviation in grey levels (default 1.5)",
      [&](auto& v) { o.noise = num("--noise", v); });
  add("--tex-cell", "M",
      "spacing of the scene grid in metres (default 0.75 of the ground pixel, at least 0.03)",
      [&](auto& v) { o.tex_cell = num("--tex-cell", v); });
  add("--make", "TEXT", "EXIF Make (default DJI)", [&](auto& v) { o.make = v; });
  add("--model", "TEXT", "EXIF Model (default FC6310R)", [&](auto& v) { o.model = v; });
  // ---- the real world's faults
  add("--yaw-error", "LINE:DEG",
      "recorded gimbal and flight yaw of every photo of flight line LINE off by DEG degrees "
      "(wrapped to (-180, 180]); lines are numbered from 1 in flight order over all passes; "
      "repeatable",
      [&](auto& v) {
        auto k = v.find(':');
        if (k == std::string::npos)
          throw std::runtime_error("option --yaw-error: expected LINE:DEG");
        int line = inum("--yaw-error", v.substr(0, k));
        // Only the lower bound can be checked here. Whether the flight has such a line is known
        // once the plan is made, and run checks it there.
        if (line < 1) throw std::runtime_error("option --yaw-error: LINE counts from 1");
        // Appended, not replaced: errors given for the same line add up when the poses are
        // recorded.
        o.yaw_errors.emplace_back(line, num("--yaw-error", v.substr(k + 1)));
      });
  add("--attitude-outliers", "N:DEG",
      "N photos drawn at random record a yaw (gimbal and flight) off by DEG degrees", [&](auto& v) {
        auto k = v.find(':');
        if (k == std::string::npos)
          throw std::runtime_error("option --attitude-outliers: expected N:DEG");
        o.outliers = inum("--attitude-outliers", v.substr(0, k));
        o.outlier_deg = num("--attitude-outliers", v.substr(k + 1));
        if (o.outliers < 0)
          throw std::runtime_error("option --attitude-outliers: N must not be negative");
      });
  add("--yaw-bias", "DEG",
      "constant error added to every recorded gimbal and flight yaw (default 0)",
      [&](auto& v) { o.yaw_bias = num("--yaw-bias", v); });
  add("--alt-bias", "M",
      "constant error added to every recorded relative altitude, metres (default 0)",
      [&](auto& v) { o.alt_bias = num("--alt-bias", v); });
  add("--no-calibration", "",
      "no calibrated focal length, optical centre or dewarp data in the XMP: EXIF focal lengths "
      "only, as older consumer drones write",
      [&](auto&) { o.no_calibration = true; });
  add("--focal-error", "PCT",
      "every recorded focal length (EXIF FocalLength and FocalLengthIn35mmFilm, XMP "
      "CalibratedFocalLength, DewarpData fx and fy) PCT per cent off the true one that renders "
      "the photos (negative: shorter); the optical centre and distortion terms stay (default 0)",
      [&](auto& v) { o.focal_error = num("--focal-error", v); });
  add("--canopy", "",
      "add a few patches of dense forest whose crown texture moves between photos, as leaves in "
      "wind do",
      [&](auto&) { o.canopy = true; });
  add("--canopy-wind", "M",
      "how far the crown texture moves between photos, metres (default 0.3; 0 a still forest)",
      [&](auto& v) { o.canopy_wind = num("--canopy-wind", v); });
  // Sets both switches, so that code which asks only for canopy also sees the hard forest.
  add("--canopy-hard", "",
      "--canopy as a real forest photographs: patches that fill most of the view, whose "
      "strongest detail (leaf glints and gaps) is drawn anew in every photo while the crown "
      "shapes and shadows stay, weaker",
      [&](auto&) { o.canopy = o.canopy_hard = true; });
  add("--hard-ground", "F",
      "ground as hard to match as real grass, asphalt and tree crowns: the contrast of the "
      "small-scale texture of fields, roads and crowns times F (0..1; 1 as by default), stones and "
      "shrubs F squared as dense",
      [&](auto& v) { o.ground_detail = num("--hard-ground", v); });
  add("--movers", "N",
      "N vehicles driving on the roads, at another place in every photo (not in the DSM or the "
      "orthophoto)",
      [&](auto& v) { o.movers = inum("--movers", v); });
  add("--depth-maps", "",
      "write depth/<photo stem>.npy per photo: float32 depth along the optical axis at 1/4 scale "
      "(0 where the ray hits nothing)",
      [&](auto&) { o.depth_maps = true; });
  add("--real-water", "",
      "the pond's surface shows other ripples and glints in every photo, nothing stable to match",
      [&](auto&) { o.real_water = true; });
  // ---- the object scene
  add("--object", "",
      "also photograph one object all round on a textured mat (EXIF only, no GPS) into "
      "DIR/object, with its true surface, silhouettes and truth; --photos 0 leaves the survey out",
      [&](auto&) { o.object = true; });
  add("--object-rings", "ELEV:N,...",
      "rings of N cameras at ELEV degrees above the mat, evenly spaced (default "
      "15:16,35:16,60:8)",
      [&](auto& v) {
        // The option replaces the default rings as a whole; without this the given rings would be
        // added to them.
        o.object_rings.clear();
        std::stringstream ss(v);
        for (std::string item; std::getline(ss, item, ',');) {
          auto k = item.find(':');
          if (k == std::string::npos)
            throw std::runtime_error("option --object-rings: expected ELEV:N, got '" + item + "'");
          double e = num("--object-rings", item.substr(0, k));
          int n = inum("--object-rings", item.substr(k + 1));
          // Written as a negated range so that NaN, for which both comparisons are false, is
          // refused as well.
          if (!(e > 0 && e < 90))
            throw std::runtime_error("option --object-rings: elevations lie between 0 and 90");
          if (n < 1) throw std::runtime_error("option --object-rings: counts are at least 1");
          o.object_rings.emplace_back(e, n);
        }
        // getline does not report an empty last item, so a trailing comma has to be looked for.
        // The empty-list test stands first: for an empty value it is already true, and v.back() is
        // then not reached.
        if (o.object_rings.empty() || v.back() == ',')
          throw std::runtime_error("option --object-rings: expected ELEV:N[,ELEV:N...]");
      });
  add("--object-arc", "DEG", "span of every ring in degrees (default 360: all round)",
      [&](auto& v) { o.object_arc = num("--object-arc", v); });
  add("--object-distance", "F", "camera distance in bounding radii of the object (default 4)",
      [&](auto& v) { o.object_distance = num("--object-distance", v); });
  add("--object-roll", "DEG", "spread of the hand-held roll in degrees (default 2)",
      [&](auto& v) { o.object_roll = num("--object-roll", v); });
  add("--object-hfov", "DEG", "horizontal field of view of the object camera (default 60)",
      [&](auto& v) { o.object_hfov = num("--object-hfov", v); });
  add("--object-lens", "K1,K2", "radial distortion of the object camera (default -0.08,0.01)",
      [&](auto& v) {
        auto k = v.find(',');
        // A second comma is refused here with the expected form, so the message names K1,K2 and
        // not a malformed number.
        if (k == std::string::npos || v.find(',', k + 1) != std::string::npos)
          throw std::runtime_error("option --object-lens: expected K1,K2");
        o.object_lens = {num("--object-lens", v.substr(0, k)),
                         num("--object-lens", v.substr(k + 1))};
      });
  add("--object-exif", "TIER",
      "focal length in the photos' EXIF: 35mm (FocalLengthIn35mmFilm, whole millimetres), plane "
      "(FocalLength with the focal-plane resolution) or none (default 35mm)",
      [&](auto& v) {
        if (v != "35mm" && v != "plane" && v != "none")
          throw std::runtime_error("option --object-exif: 35mm, plane or none");
        o.object_exif = v;
      });
  add("--object-rotate", "",
      "store every object photo as a phone's portrait shot: landscape pixels with EXIF "
      "orientation 6",
      [&](auto&) { o.object_rotate = true; });
  add("--object-formats", "LIST",
      "every k-th object photo (k: --object-format-every) in the next of these formats, "
      "comma-separated from jpg, png, tif, heic; the others JPEG (default: all JPEG)",
      [&](auto& v) {
        // As with the rings, a repeated option replaces the earlier list. The order given matters,
        // since the formats are taken in turn, and a name may stand in the list more than once.
        o.object_formats.clear();
        std::stringstream ss(v);
        for (std::string item; std::getline(ss, item, ',');) {
          if (item != "jpg" && item != "png" && item != "tif" && item != "heic")
            throw std::runtime_error("option --object-formats: jpg, png, tif or heic, not '" +
                                     item + "'");
          o.object_formats.push_back(item);
        }
        if (o.object_formats.empty() || v.back() == ',')
          throw std::runtime_error("option --object-formats: expected a list of formats");
      });
  add("--object-format-every", "K", "which photos --object-formats changes: every K-th (default 4)",
      [&](auto& v) { o.object_format_every = inum("--object-format-every", v); });
  add("--object-texture", "KIND",
      "full, low (the object's texture a few grey levels, the mat unchanged) or none (plain "
      "colours everywhere: object, mat, floor, backdrop and blocks) (default full)",
      [&](auto& v) {
        if (v != "full" && v != "low" && v != "none")
          throw std::runtime_error("option --object-texture: full, low or none");
        o.object_texture = v;
      });
  add("--object-depth", "",
      "write object/depth/<stem>.npy: float32 depth along the optical axis at full resolution on "
      "the pinhole grid of the true K (0 where the ray leaves the scene)",
      [&](auto&) { o.object_depth = true; });
  add("--help", "", "show this help and exit", [&](auto&) { help = true; });
  return t;
}

// Prints the help from the same table that parses the arguments, so an option added in
// make_options appears here without further work.
void usage(const std::vector<Opt>& t, std::ostream& os) {
  os << "usage: simflight --out DIR [--photos N] [--width W --height H] [--seed S] [--rtk | --gnss "
        "SIGMA_M]\n"
        "                 [--no-dewarp] [--object [--photos 0]] [options]\n\n"
        "Renders a synthetic survey flight over a synthetic scene and writes the photographs with\n"
        "their drone metadata, the ground truth (truth.json), the true DSM and orthophoto, and "
        "the\n"
        "ground-control tables.\n\noptions:\n";
  for (auto& o : t) {
    std::string l = "  " + o.name + (o.metavar.empty() ? "" : " " + o.metavar);
    // The help text starts in column 30. "  --gnss SIGMA_M" has 16 characters and is padded; "
    // --xyz-similarity DE,DN,ROT_DEG,SCALE" has 38, so its help goes on the next line under the
    // same indent.
    if (l.size() < 30)
      l.resize(30, ' ');
    else
      l += "\n" + std::string(30, ' ');
    os << l << o.help << "\n";
  }
}

// Checks the finished options and throws at the first rule that fails. The conditions state what
// is allowed rather than what is not, so a NaN, which fails these comparisons, is refused by the
// range checks. Later code in run relies on them: it divides by the cells and by tangents of the
// field of view.
void check_options(const Options& o) {
  auto need = [](bool ok, const std::string& m) {
    if (!ok) throw std::runtime_error(m);
  };
  need(!o.out.empty(), "--out DIR is required");
  // Zero photos is the mark for an object-only run, which run handles in a branch of its own;
  // without --object it would leave nothing to do.
  need(o.photos >= 1 || (o.object && o.photos == 0),
       "--photos must be at least 1 (0 only with --object)");
  need(o.width >= 16 && o.height >= 16, "--width and --height must be at least 16");
  need(o.altitude > 1, "--altitude must be above 1 m");
  need(o.forward_overlap >= 0 && o.forward_overlap < 1 && o.side_overlap >= 0 && o.side_overlap < 1,
       "overlaps must lie in [0, 1)");
  need(o.hfov > 5 && o.hfov < 150, "--hfov must lie between 5 and 150 degrees");
  need(o.ss >= 1 && o.ss <= 8, "--ss must lie between 1 and 8");
  need(o.quality >= 1 && o.quality <= 100, "--quality must lie between 1 and 100");
  need(o.gnss_sigma >= 0 && o.rtk_sigma >= 0, "standard deviations must not be negative");
  need(o.dsm_cell > 0 && o.ortho_cell > 0 && o.dem_cell > 0 && o.las_spacing > 0,
       "cells must be positive");
  // Zero means no oblique pass, so it is let through here and tested again where the pass is
  // planned.
  need(o.oblique == 0 || (o.oblique < 0 && o.oblique > -90),
       "--oblique takes a pitch between -90 and 0");
  need(o.relief >= 0, "--relief must not be negative");
  // Zero means that the cell is derived from the ground pixel in run. A cell given by hand has a
  // floor, because the number of scene nodes grows with the inverse square of the cell.
  need(o.tex_cell == 0 || o.tex_cell >= 0.005, "--tex-cell must be at least 0.005");
  need(o.ring >= 0 && o.gcps >= 0 && o.checks >= 0, "counts must not be negative");
  need(o.lat > -84 && o.lat < 84, "--lat must lie within the UTM zones");
  need(o.movers >= 0, "--movers must not be negative");
  need(o.focal_error > -90 && o.focal_error < 900, "--focal-error must lie between -90 and 900");
  need(o.canopy_wind >= 0, "--canopy-wind must not be negative");
  need(o.ground_detail >= 0 && o.ground_detail <= 1, "--hard-ground takes a share from 0 to 1");
  need(o.object_arc > 0 && o.object_arc <= 360, "--object-arc must lie in (0, 360]");
  need(o.object_distance >= 1.5, "--object-distance must be at least 1.5 bounding radii");
  need(o.object_hfov > 5 && o.object_hfov < 150,
       "--object-hfov must lie between 5 and 150 degrees");
  need(o.object_roll >= 0, "--object-roll must not be negative");
  need(o.object_format_every >= 1, "--object-format-every must be at least 1");
}

// The transformation between geographic degrees and one projected zone. It owns two raw PROJ
// handles that the destructor frees, so it must not be copied: keep one object and use it through
// references.
struct Proj {
  PJ_CONTEXT* ctx = nullptr;
  PJ* pj = nullptr;
  Proj(int epsg) {
    ctx = proj_context_create();
    PJ* raw =
        proj_create_crs_to_crs(ctx, "EPSG:4326", ("EPSG:" + std::to_string(epsg)).c_str(), nullptr);
    if (!raw) throw std::runtime_error("PROJ cannot build the UTM transformation");
    // EPSG:4326 by its own definition puts latitude first. The normalised form takes longitude
    // first and easting first, which is the order fwd and inv use. It is a new object, so the raw
    // one is destroyed right after.
    pj = proj_normalize_for_visualization(ctx, raw);
    proj_destroy(raw);
    if (!pj) throw std::runtime_error("PROJ cannot normalise the UTM transformation");
  }
  ~Proj() {
    // The transformation was made in this context, so it has to go before the context does.
    proj_destroy(pj);
    proj_context_destroy(ctx);
  }
  Eigen::Vector2d fwd(double lon, double lat) const {
    PJ_COORD c = proj_coord(lon, lat, 0, 0);
    c = proj_trans(pj, PJ_FWD, c);
    return {c.xy.x, c.xy.y};
  }
  Eigen::Vector2d inv(double e, double n) const {
    PJ_COORD c = proj_coord(e, n, 0, 0);
    c = proj_trans(pj, PJ_INV, c);
    return {c.lp.lam, c.lp.phi};  // normalised order: lon, lat in degrees
  }
};

// Writes the matrix as three rows of three numbers, so that K[0][2] in the JSON is the element
// m(0, 2). Eigen stores matrices by column, which is why its memory is not copied as it lies.
json mat(const Eigen::Matrix3d& m) {
  json a = json::array();
  for (int r = 0; r < 3; ++r) a.push_back({m(r, 0), m(r, 1), m(r, 2)});
  return a;
}

// One planned exposure, before any scatter is added. C is in the local frame in metres, with z
// above the take-off point; yaw is in degrees clockwise from north and a pitch of -90 looks
// straight down.
struct Nominal {
  Eigen::Vector3d C;
  double yaw, pitch;
  std::string group;
  int line = 0;  // flight line, 1-based over all passes in flight order; 0: the ring
};

// Lawnmower lines over [x0, x1] by [y0, y1]; lines along north (yaw 0/180) or along east.
// The lines are numbered on from the last line number in `out`.
void lawnmower(std::vector<Nominal>& out, const std::string& group, bool along_north, double x0,
               double x1, double y0, double y1, double alt, double line_step, double shot_step,
               double pitch, int max_count) {
  const int first_line = out.empty() ? 1 : out.back().line + 1;
  // The number of gaps is the span over the step, rounded to the nearest whole number, and there
  // is one line more than gaps. The lines then spread evenly from edge to edge, so the step is
  // only a wish: 100 m at a step of 30 m gives 3 gaps, 4 lines and a real spacing of 33.3 m.
  int nl = std::max(
      1, static_cast<int>(std::floor((along_north ? x1 - x0 : y1 - y0) / line_step + 0.5)) + 1);
  int ns = std::max(
      1, static_cast<int>(std::floor((along_north ? y1 - y0 : x1 - x0) / shot_step + 0.5)) + 1);
  int made = 0;
  for (int l = 0; l < nl; ++l)
    for (int k = 0; k < ns; ++k) {
      // A negative max_count means no limit. Otherwise the last line may stay short: 20 photos on
      // 3 lines of 7 leave 6 on the third.
      if (max_count >= 0 && made >= max_count) return;
      int kk = (l % 2 == 0) ? k : ns - 1 - k;
      // A single line, or a single shot on a line, goes to the middle of the span; the general
      // formula would divide zero by zero.
      double across = (nl == 1 ? 0.5 : static_cast<double>(l) / (nl - 1));
      double along = (ns == 1 ? 0.5 : static_cast<double>(kk) / (ns - 1));
      Nominal n;
      if (along_north) {
        n.C = {x0 + across * (x1 - x0), y0 + along * (y1 - y0), alt};
        n.yaw = l % 2 == 0 ? 0.0 : 180.0;
      } else {
        n.C = {x0 + along * (x1 - x0), y0 + across * (y1 - y0), alt};
        n.yaw = l % 2 == 0 ? 90.0 : -90.0;
      }
      n.pitch = pitch;
      n.group = group;
      n.line = first_line + l;
      out.push_back(n);
      ++made;
    }
}

// Clock time of a photo, counted from nine o'clock: 3725 seconds give 10:02:05. The colons between
// the date fields are the form that EXIF prescribes.
std::string datetime_at(int seconds) {
  int h = 9 + seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
  char b[32];
  std::snprintf(b, sizeof b, "2024:03:18 %02d:%02d:%02d", h, m, s);
  return b;
}

std::string csv_num(double v, int prec) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

json object_truth(const Options& o, int threads) { return run_object(o, threads); }

// ---- the photo cache
// Options that never change a survey photo's pixels: what the flight records (metadata, the
// recorded poses, side files) and how it runs. Those that move the recorded poses draw from
// the pose stream in a fixed order, so the true poses stay; the key holds them anyway.
bool pixel_neutral(const std::string& name) {
  // The names must match the table in make_options. A new option that is missing here counts as
  // one that changes pixels, which costs only needless renders. A name wrongly put here is worse:
  // photos drawn with another value of it would be taken from the cache, unless the changed value
  // also enters the key through the Photo. --rotate-photo is such a case, as the key holds the
  // orientation.
  static const std::set<std::string> names = {
      "--out", "--threads", "--photo-cache", "--rtk", "--rtk-sigma", "--gnss",
      "--attitude-sigma", "--yaw-crab", "--no-dewarp", "--no-xmp", "--old-xmp-prefix",
      "--rotate-photo", "--displace-photo", "--displace-m", "--abs-alt-bias", "--dsm-cell",
      "--ortho-cell", "--mark-noise", "--las", "--las-version", "--las-spacing", "--dem",
      "--dem-cell", "--dem-offset", "--dem-tilt", "--dem-void", "--dem-no-nodata", "--xyz",
      "--xyz-similarity", "--xyz-drop", "--make", "--model", "--yaw-error",
      "--attitude-outliers", "--yaw-bias", "--alt-bias", "--no-calibration", "--focal-error",
      "--depth-maps"};
  return names.count(name) > 0;
}

// 128 bits over a byte stream (two SplitMix64 chains); names cache files, not a secret.
struct KeyHash {
  uint64_t a = 0x243f6a8885a308d3ULL, b = 0x13198a2e03707344ULL;
  // Takes the bytes eight at a time; a shorter rest is filled up with zeros. The second chain also
  // takes in the first one, so the order of the words matters to both.
  void add(const void* data, size_t n) {
    const auto* c = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, c + i, std::min<size_t>(8, n - i));
      a = mix64(a ^ w);
      b = mix64(b + (w ^ 0x9e3779b97f4a7c15ULL) + a);
    }
    // The length goes in last. Without it "ab" and "ab" followed by a zero byte would give the
    // same padded word and so the same key. It also separates neighbouring fields that are added
    // one after the other.
    a = mix64(a ^ n);
    b = mix64(b ^ (n * 0x632be59bd9b4e019ULL));
  }
  void add(const std::string& s) { add(s.data(), s.size()); }
  template <class T>
  void add_pod(const T& v) {
    // Hashes the bytes as they lie in memory. Pass plain numbers and flags only: a struct with
    // padding could give different keys for equal values.
    add(&v, sizeof v);
  }
  std::string hex() const {
    // Two words of 16 hex digits and the closing zero.
    char t[33];
    std::snprintf(t, sizeof t, "%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return t;
  }
};

// Reads a file in one go. Opening at the end makes tellg give the size. A missing file or a short
// read returns false, and after a short read out already has its new size, so its content counts
// only when the result is true. An empty file is a success with an empty vector, which is why
// callers also test for empty.
bool read_whole(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  const std::streamoff n = f.tellg();
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data()), n);
  return static_cast<std::streamoff>(f.gcount()) == n;
}

// An exclusive lock on PATH.lock while it lives (none for an empty path, or where the lock
// file cannot be made): flights made at once with one cache wait for the one that draws a photo
// or builds a scene, and then read it, instead of doing the work a second time.
class CacheLock {
 public:
  explicit CacheLock(const std::string& path) {
    if (path.empty()) return;
    // The lock is on a file beside the target and not on the target itself, because store_cached
    // replaces the target by a rename and a lock on the old file would then guard nothing. The
    // lock file is left in place after use.
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // flock waits until the holder lets go. A signal may interrupt the wait, and then it is tried
    // again; after another error the descriptor is closed and the work goes on without a lock,
    // which can only cost a second render. Each object opens the file anew, so two threads of one
    // process shut each other out as well.
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
      }
  }
  ~CacheLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  int fd_ = -1;
};

// The running program's own bytes: a rebuilt tool never takes an older build's photos.
const std::string& tool_identity() {
  // Made once, at the first call, and kept for the rest of the run; C++ lets the other workers
  // wait while the first one is reading the file.
  static const std::string id = [] {
    std::vector<uint8_t> exe;
    KeyHash h;
    if (read_whole("/proc/self/exe", exe)) h.add(exe.data(), exe.size());
    return h.hex();
  }();
  return id;
}

// The cache file of one survey photo: the tool, every option given that can change pixels,
// and what the photo itself draws with (its place in the list, true pose, exposure, colour,
// tone, glare, the vehicles it sees and how it is stored).
std::string photo_cache_path(const Options& o, const Photo& p) {
  // The order and the width of the fields are part of the key. Whatever render_photo takes from a
  // Photo must be added here, or two photos that differ only in that would share one file.
  KeyHash h;
  h.add(tool_identity());
  // The options in the order given on the command line. The same set in another order gives
  // another key, which costs a render but cannot give a wrong photo.
  h.add(o.pixel_args);
  h.add_pod(p.index);
  h.add_pod(p.orientation);
  h.add(p.R.data(), 9 * sizeof(double));
  h.add(p.C.data(), 3 * sizeof(double));
  h.add_pod(p.gain);
  h.add(p.wb.data(), sizeof p.wb);
  h.add_pod(p.gamma);
  h.add(p.glare.data(), sizeof p.glare);
  // Field by field, so that padding inside the struct stays out of the key. The cars are driven
  // per photo, which is why their places belong here and not only the option --movers.
  for (const Mover& m : p.movers) {
    h.add_pod(m.id);
    for (double v : {m.x, m.y, m.z, m.heading, m.l, m.w, m.h}) h.add_pod(v);
    h.add(m.rgb.data(), sizeof m.rgb);
  }
  return (fs::path(o.photo_cache) / (h.hex() + ".jpg")).string();
}

// Written aside and renamed: flights made at once may store the same photo.
void store_cached(const std::string& path, const std::vector<uint8_t>& jpg) {
  // The process number keeps different runs apart and the counter keeps the threads of this run
  // apart, so no two writers share a part file.
  static std::atomic<unsigned> serial{0};
  std::string tmp = path + ".part" + std::to_string(::getpid()) + "." + std::to_string(serial++);
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(jpg.data()), static_cast<std::streamsize>(jpg.size()));
    if (!f) {
      f.close();
      fs::remove(tmp);
      return;  // a cache that cannot be written only costs the next flight its render
    }
  }
  std::error_code ec;
  // Within one folder a rename replaces the name in a single step, so a reader finds either no
  // file or a complete one. When it fails, the part file is removed and the run goes on without
  // storing.
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
}

// ---- the scene cache (beside the photo cache)
// A built scene depends only on the inputs of build_scene: the options it reads and the area,
// cell and take-off point the flight plan gives. Flights that differ in anything else (their
// photos' pixel options, what they record, how many photos see the area) take a stored copy.
// The copy holds every field build_scene sets; the block maxima are made again from the
// heights, as build_scene makes them.
static_assert(sizeof(Scene) == 496,
              "a new field of Scene must be written by save_scene and read by load_scene");

std::string scene_cache_path(const Options& o, const Area& area, double cell, double tox,
                             double toy) {
  // When build_scene starts to read another option, add it here, or flights that differ in it
  // would share a scene. The thread count is left out on purpose, so build_scene has to give the
  // same scene for any number of threads.
  KeyHash h;
  h.add(tool_identity());
  h.add("scene");
  h.add_pod(o.seed);
  h.add_pod(o.relief);
  h.add_pod(o.buildings);
  h.add_pod(o.trees);
  h.add_pod(o.gcps);
  h.add_pod(o.checks);
  h.add_pod(o.marker_size);
  h.add_pod(o.canopy);
  h.add_pod(o.canopy_hard);
  h.add_pod(o.ground_detail);
  for (double v : {area.xmin, area.xmax, area.ymin, area.ymax, cell, tox, toy}) h.add_pod(v);
  return (fs::path(o.photo_cache) / ("scene-" + h.hex() + ".bin")).string();
}

// Collects a scene as raw memory of this machine, without tags or conversions. That is enough for
// a cache, as the file name contains the hash of the program: another build looks for another
// file.
struct SceneWriter {
  std::vector<uint8_t> buf;
  void bytes(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    buf.insert(buf.end(), c, c + n);
  }
  template <class T>
  void pod(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes(&v, sizeof v);
  }
  template <class T>
  void vec(const std::vector<T>& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    // The count is written as 64 bits ahead of the elements; SceneReader::vec needs it to know how
    // far to read.
    pod(static_cast<uint64_t>(v.size()));
    bytes(v.data(), v.size() * sizeof(T));
  }
};

// Reads back what SceneWriter wrote. It only refers to the bytes, so they must outlive it. The
// first read that does not fit clears ok, and from then on each read leaves its target as it was;
// callers can therefore read a row of fields and test once at the end.
struct SceneReader {
  const std::vector<uint8_t>& b;
  size_t at = 0;
  bool ok = true;
  template <class T>
  void pod(T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    // at never passes the size, so the subtraction cannot wrap around below zero.
    if (!ok || b.size() - at < sizeof v) {
      ok = false;
      return;
    }
    std::memcpy(&v, b.data() + at, sizeof v);
    at += sizeof v;
  }
  template <class T>
  void vec(std::vector<T>& v) {
    uint64_t n = 0;
    pod(n);
    // The count comes from the file, so it is compared by division. A product could overflow: 2^61
    // elements of 8 bytes would come out as 0 and seem to fit.
    if (!ok || n > (b.size() - at) / sizeof(T)) {
      ok = false;
      return;
    }
    v.resize(n);
    std::memcpy(v.data(), b.data() + at, n * sizeof(T));
    at += n * sizeof(T);
  }
};

// Stands at both ends of the file. The first shows the kind of file; the second shows that the
// reader and the writer stayed in step over all the fields between.
constexpr uint64_t kSceneMagic = 0x31656e6373666c73ULL;  // "slfscne1"

// The order of these calls is the file format. load_scene must read the same fields with the same
// types in the same order, so change both together.
std::vector<uint8_t> save_scene(const Scene& s) {
  SceneWriter w;
  w.pod(kSceneMagic);
  w.pod(s.x0), w.pod(s.y0), w.pod(s.c), w.pod(s.nx), w.pod(s.ny);
  w.vec(s.H), w.vec(s.rgb), w.vec(s.cls);
  for (double v : {s.pond_level, s.pond_x, s.pond_y, s.pond_r, s.sand_x, s.sand_y, s.sand_hl,
                   s.sand_hw, s.road_width})
    w.pod(v);
  w.vec(s.buildings), w.vec(s.trees), w.vec(s.roads), w.vec(s.canopy_areas);
  // A Gcp holds a string and cannot be copied as raw memory, so the markers are written one by
  // one, each name as a length and its characters.
  w.pod(static_cast<uint64_t>(s.gcps.size()));
  for (const Gcp& g : s.gcps) {
    w.pod(static_cast<uint64_t>(g.name.size()));
    w.bytes(g.name.data(), g.name.size());
    w.pod(g.x), w.pod(g.y), w.pod(g.z), w.pod(g.check);
  }
  w.pod(s.sun.x()), w.pod(s.sun.y()), w.pod(s.sun.z());
  w.pod(s.bx0), w.pod(s.by0), w.pod(s.bc), w.pod(s.bnx), w.pod(s.bny);
  w.vec(s.bare);
  w.pod(kSceneMagic);
  // A member of a local object is not moved by itself on return; without std::move the whole scene
  // would be copied.
  return std::move(w.buf);
}

// Fills s from the stored bytes. On false s may be half filled, so the caller loads into a scene
// of its own and takes it over only on success.
bool load_scene(const std::vector<uint8_t>& bytes, Scene& s) {
  SceneReader r{bytes};
  uint64_t magic = 0;
  r.pod(magic);
  if (magic != kSceneMagic) return false;
  r.pod(s.x0), r.pod(s.y0), r.pod(s.c), r.pod(s.nx), r.pod(s.ny);
  r.vec(s.H), r.vec(s.rgb), r.vec(s.cls);
  for (double* v : {&s.pond_level, &s.pond_x, &s.pond_y, &s.pond_r, &s.sand_x, &s.sand_y,
                    &s.sand_hl, &s.sand_hw, &s.road_width})
    r.pod(*v);
  r.vec(s.buildings), r.vec(s.trees), r.vec(s.roads), r.vec(s.canopy_areas);
  uint64_t ng = 0;
  r.pod(ng);
  // The count is not checked beforehand; r.ok ends the loop at the first field that runs past the
  // end, however large a broken count is.
  for (uint64_t k = 0; r.ok && k < ng; ++k) {
    Gcp g;
    uint64_t len = 0;
    r.pod(len);
    // The name is copied straight from the buffer and not through the reader, so its length needs
    // the same check against what is left.
    if (!r.ok || len > bytes.size() - r.at) return false;
    g.name.assign(reinterpret_cast<const char*>(bytes.data() + r.at), len);
    r.at += len;
    r.pod(g.x), r.pod(g.y), r.pod(g.z), r.pod(g.check);
    s.gcps.push_back(std::move(g));
  }
  double sx = 0, sy = 0, sz = 0;
  r.pod(sx), r.pod(sy), r.pod(sz);
  s.sun = {sx, sy, sz};
  r.pod(s.bx0), r.pod(s.by0), r.pod(s.bc), r.pod(s.bnx), r.pod(s.bny);
  r.vec(s.bare);
  // pod leaves its target alone when it fails, so clear the opening mark first; otherwise it would
  // pass for the closing one.
  magic = 0;
  r.pod(magic);
  const size_t n = static_cast<size_t>(s.nx) * static_cast<size_t>(s.ny);
  // Beyond the marks, the bytes must be used up exactly and the grids must have the size that nx
  // and ny promise, with three colour values per node. Code that indexes H, cls or rgb by node can
  // then rely on these sizes.
  if (!r.ok || magic != kSceneMagic || r.at != bytes.size() || s.nx < 2 || s.ny < 2 ||
      s.H.size() != n || s.cls.size() != n || s.rgb.size() != 3 * n)
    return false;
  // The block maxima are not in the file, and they need the heights and the grid size, so they are
  // built only after the checks have passed.
  s.build_hierarchy();
  return true;
}

// build_scene, or its stored copy when the flight keeps a photo cache. Returns the stored
// copy's path (empty without a cache).
std::string scene_for(Scene& scene, const Options& o, const Area& area, double cell, double tox,
                      double toy, int threads) {
  // Without a cache folder the scene is simply built. The empty path it returns tells scene_raster
  // to keep nothing either.
  if (o.photo_cache.empty()) {
    build_scene(scene, o, area, cell, tox, toy, threads);
    return "";
  }
  const std::string path = scene_cache_path(o, area, cell, tox, toy);
  // Loads into a separate scene and moves it over only when the file was complete, so a damaged
  // copy leaves the caller's scene untouched for build_scene.
  auto stored_copy = [&] {
    std::vector<uint8_t> bytes;
    Scene stored;
    if (!read_whole(path, bytes) || !load_scene(bytes, stored)) return false;
    scene = std::move(stored);
    return true;
  };
  // The first look takes no lock, so flights that find a finished scene do not queue behind each
  // other.
  if (stored_copy()) return path;
  // another flight may be building it now
  CacheLock lock(path);
  // Look again once the lock is held: if another flight held it, that flight has normally stored
  // the scene in the meantime. Without the second look the waiting would be wasted and the scene
  // built twice.
  if (stored_copy()) return path;
  build_scene(scene, o, area, cell, tox, toy, threads);
  // Stored before the lock is released at the end of the function, so the next one to get it finds
  // the file. The path is returned even if storing failed, since scene_raster uses it chiefly as a
  // name for the scene.
  store_cached(path, save_scene(scene));
  return path;
}

// Writes a raster that depends only on the scene, its cell and the georeference through
// write(path); with a cache, a copy is kept beside the stored scene and later flights copy it.
void scene_raster(const std::string& scene_path, const fs::path& dest, double cell,
                  const Georef& geo, const std::function<void(const std::string&)>& write) {
  // No stored scene means no cache folder, so the raster goes straight to its place.
  if (scene_path.empty()) {
    write(dest.string());
    return;
  }
  // The scene's path already contains the hash of everything the scene was built from, so it
  // stands for the heights and colours here. The file name tells the DSM from the orthophoto when
  // their cells are equal. A raster that depended on any other option would need that option in
  // this key.
  KeyHash h;
  h.add(scene_path);
  h.add(dest.filename().string());
  h.add_pod(cell);
  h.add_pod(geo.epsg);
  h.add_pod(geo.E0);
  h.add_pod(geo.N0);
  const std::string kept = (fs::path(scene_path).parent_path() / ("raster-" + h.hex() + ".tif")).string();
  std::vector<uint8_t> bytes;
  // An empty file counts as missing. A hit is written under the name in this flight's folder, and
  // write is not called at all.
  if (read_whole(kept, bytes) && !bytes.empty()) {
    write_file_atomic(dest.string(), std::string(bytes.begin(), bytes.end()));
    return;
  }
  write(dest.string());
  // The copy is made from the finished file, so the cache holds the same bytes as the output. No
  // lock is taken here: two flights may both compute the raster, and the rename in store_cached
  // lets either one's copy stand.
  if (read_whole(dest.string(), bytes) && !bytes.empty()) store_cached(kept, bytes);
}

// The processors this process may run on (taskset, cpusets), not the machine's count.
int usable_processors() {
  // The affinity mask lists the processors this process was given: under taskset with 4 of 64 it
  // counts 4. If the call fails, the count of the standard library is used, raised to at least 1
  // because it may report 0 for unknown.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return (int)std::max(1u, std::thread::hardware_concurrency());
}

// The survey photos (and their unfinished parts) an earlier run left in the folder.
void remove_survey_photos(const fs::path& out) {
  for (const char* sub : {"images", "ring"}) {
    if (!fs::is_directory(out / sub)) continue;
    for (const auto& e : fs::directory_iterator(out / sub)) {
      // Matches names such as DJI_0001.JPG, which has 12 characters, and the same with .part,
      // which has 17. The length is tested before substr is called, since substr throws when the
      // start lies past the end of a short name. Other files in the folder stay.
      std::string n = e.path().filename().string();
      bool ours = n.rfind("DJI_", 0) == 0 && (n.size() == 12 || n.size() == 17) &&
                  n.substr(8, 4) == ".JPG" && (n.size() == 12 || n.substr(12) == ".part");
      if (ours) fs::remove(e.path());
    }
  }
}

// Does the whole job: arguments, flight plan, scene, poses, photos, rasters, tables and last
// truth.json. Returns 2 for a wrong command line and 0 when finished; errors after that are
// exceptions and are left to main. The steps build on each other, so their order matters: the
// scene needs the planned area, the ring needs the scene's buildings, and the marks need both.
int run(int argc, char** argv) {
  Options o;
  bool help = false;
  auto table = make_options(o, help);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], val;
    bool has_val = false;
    auto eq = a.find('=');
    // Both "--name=value" and "--name value" are accepted. The split is at the first equals sign,
    // so the value itself may contain others.
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      val = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_val = true;
    }
    if (a == "-h") a = "--help";
    const Opt* opt = nullptr;
    for (auto& t : table)
      if (t.name == a) opt = &t;
    if (!opt) {
      std::cerr << "simflight: unknown option " << a << "\n";
      usage(table, std::cerr);
      return 2;
    }
    if (!opt->metavar.empty() && !has_val) {
      if (i + 1 >= argc) {
        std::cerr << "simflight: option " << a << " needs " << opt->metavar << "\n";
        return 2;
      }
      // The next argument is taken as the value whatever it looks like, so that negative numbers
      // work: --dem-offset -27.5.
      val = argv[++i];
    }
    try {
      opt->set(val);
      // Collected only after the setter accepted the value. The two control characters end the
      // name and the value, so that different pairs cannot run together into the same text. This
      // string goes into each photo's cache key.
      if (!pixel_neutral(opt->name)) o.pixel_args += opt->name + '\x1f' + val + '\x1e';
    } catch (const std::exception& e) {
      std::cerr << "simflight: " << e.what() << "\n";
      return 2;
    }
  }
  // Asked before check_options, so that --help works alone, without the required --out.
  if (help) {
    usage(table, std::cout);
    return 0;
  }
  try {
    check_options(o);
  } catch (const std::exception& e) {
    std::cerr << "simflight: " << e.what() << "\n";
    usage(table, std::cerr);
    return 2;
  }
  auto t_start = std::chrono::steady_clock::now();
  // Zero or less means as many threads as there are processors for this process.
  int threads = o.threads > 0 ? o.threads : usable_processors();
  if (o.photos == 0) {
    // the object scene alone
    fs::path out(o.out);
    fs::create_directories(out);
    // The object-only run clears the same marks of an earlier flight as the survey below does,
    // because the folder may be used again for another kind of run.
    fs::remove(out / "truth.json");  // written last: its presence marks a finished flight
    remove_survey_photos(out);       // no survey in this flight
    json t;
    t["generator"] = "simflight";
    t["seed"] = o.seed;
    t["object"] = object_truth(o, threads);
    t["files"] = {{"object", "object"}};
    write_file_atomic((out / "truth.json").string(), t.dump(1) + "\n");
    return 0;
  }

  // ---- camera
  Camera cam;
  cam.w = o.width;
  cam.h = o.height;
  // Half the width over the tangent of half the angle; hfov * pi / 360 is that half angle in
  // radians. For 1200 pixels and 72 degrees: 600 / tan(36 degrees) = 825.83. Pixels are square, so
  // fy is the same.
  cam.fx = cam.fy = (o.width / 2.0) / std::tan(o.hfov * M_PI / 360.0);
  // The offset is given for an image 1200 pixels wide and grows with the width. Both axes are
  // scaled by the width, so the lens stays the same at any size: at 2400 pixels the default 9.5
  // becomes 19 and cx is 1219.
  cam.cx = o.width / 2.0 + o.pp_dx * o.width / 1200.0;
  cam.cy = o.height / 2.0 + o.pp_dy * o.width / 1200.0;
  cam.dist = o.dist;
  // the metadata carries six decimals: use exactly what a reader gets back
  auto r6 = [](double v) { return std::round(v * 1e6) / 1e6; };
  // Rounded before anything is planned or rendered, so that the photos, the truth and the metadata
  // all start from the same numbers. Rounding later would leave a small difference between the
  // pixels and the recorded camera.
  cam.fx = cam.fy = r6(cam.fx);
  cam.cx = r6(cam.cx);
  cam.cy = r6(cam.cy);

  // ---- flight plan (nominal), local frame centred on the nadir grid
  auto spacing = [&](double alt, double& fwd, double& side) {
    // The footprint on flat ground at take-off height is altitude * pixels / focal length, and the
    // step is the share that does not overlap. At 80 m, 900 pixels high and a focal length of
    // 825.83, that is 87.2 m, and an overlap of 0.8 leaves a step of 17.4 m.
    fwd = (1 - o.forward_overlap) * alt * o.height / cam.fy;
    side = (1 - o.side_overlap) * alt * o.width / cam.fx;
  };
  double fwd, side;
  spacing(o.altitude, fwd, side);
  // For a square area the width lines * side equals the length per_line * fwd, and lines *
  // per_line is the number of photos; solved for lines this is the root. With the defaults fwd /
  // side is 0.5, so 20 photos give the root of 10, rounded to 3 lines, and 7 photos per line.
  int lines = o.lines > 0
                  ? o.lines
                  : std::max(1, static_cast<int>(std::lround(std::sqrt(o.photos * fwd / side))));
  // More lines than photos would leave lines empty and widen the area for nothing. The division
  // below rounds up, so that the lines have room for all photos.
  lines = std::min(lines, o.photos);
  int per_line = (o.photos + lines - 1) / lines;
  double gx = (lines - 1) * side, gy = (per_line - 1) * fwd;
  std::vector<Nominal> plan;
  // gx and gy are whole numbers of steps, so lawnmower arrives at the same number of lines and
  // shots again. The photo count is passed as a limit, because lines * per_line may be larger: 21
  // places for 20 photos.
  lawnmower(plan, "nadir", true, -gx / 2, gx / 2, -gy / 2, gy / 2, o.altitude, side, fwd, -90.0,
            o.photos);
  if (o.cross) {
    int nl = std::max(1, static_cast<int>(std::floor(gy / side + 0.5)) + 1);
    int ns = std::max(1, static_cast<int>(std::floor(gx / fwd + 0.5)) + 1);
    // The cross lines run east-west, so gy and gx change roles. The steps passed are the spans
    // divided by the gaps just counted, which makes lawnmower find the same counts. There is no
    // limit on the number here; --photos counts only the main grid.
    lawnmower(plan, "cross", false, -gx / 2, gx / 2, -gy / 2, gy / 2, o.altitude,
              nl > 1 ? gy / (nl - 1) : side, ns > 1 ? gx / (ns - 1) : fwd, -90.0, -1);
  }
  if (o.oblique != 0) {
    // Oblique photos are taken at twice the forward step of the nadir grid, along the same
    // north-south lines.
    double of = 2 * fwd;
    lawnmower(plan, "oblique", true, -gx / 2, gx / 2, -gy / 2, gy / 2, o.altitude, side, of,
              o.oblique, -1);
  }
  // Anything up to 1 m means that there is no second grid. Its steps are computed for its own
  // height, so the overlaps stay the same while the number of photos changes.
  if (o.second_altitude > 1) {
    double f2, s2;
    spacing(o.second_altitude, f2, s2);
    lawnmower(plan, "alt2", true, -gx / 2, gx / 2, -gy / 2, gy / 2, o.second_altitude, s2, f2,
              -90.0, -1);
  }
  // ---- scene area: every nadir footprint plus a margin
  double hx = 0.5 * o.altitude * o.width / cam.fx, hy = 0.5 * o.altitude * o.height / cam.fy;
  // The larger half footprint is used on all four sides, so that turning a photo by 90 degrees, as
  // on the cross lines, still keeps it inside. The extra 12 m leave room for the scatter of the
  // poses.
  double hmax = std::max(hx, hy);
  Area area{-gx / 2 - hmax - 12, gx / 2 + hmax + 12, -gy / 2 - hmax - 12, gy / 2 + hmax + 12};
  // A higher second grid sees more ground in proportion to its height: 120 m over a grid at 80 m
  // gives k = 1.5. A lower one fits into the area as it is.
  if (o.second_altitude > o.altitude) {
    double k = o.second_altitude / o.altitude;
    area = {-gx / 2 - k * hmax - 12, gx / 2 + k * hmax + 12, -gy / 2 - k * hmax - 12,
            gy / 2 + k * hmax + 12};
  }
  if (o.oblique != 0) {
    // How far the view reaches: the altitude over the tangent of the angle between the horizon and
    // the view's far edge. That angle is kept at 0.2 or more, and the reach at three altitudes, so
    // the scene stays finite. At -45 degrees and a field of 72 the angle is 9 degrees, raised to
    // 0.2 radians; 80 m would then give 395 m, cut to 240 m.
    double ext = std::min(
        3.0 * o.altitude,
        o.altitude / std::tan(std::max(0.2, -o.oblique * M_PI / 180 - o.hfov * M_PI / 360)));
    area.xmin -= 0.4 * ext;
    area.xmax += 0.4 * ext;
    area.ymin -= ext;
    area.ymax += ext;
  }
  // The take-off point lies 8 m south of the south-west corner of the grid. Heights in the local
  // frame count from it, so the scene is built with this point known.
  double takeoff_x = -gx / 2, takeoff_y = -gy / 2 - 8.0;
  // The lowest grid has the finest ground pixel, and the scene has to be fine enough for that one.
  // At 80 m and a focal length of 825.83 the pixel covers 0.097 m, and three quarters of it give a
  // cell of 0.073 m.
  double gsd =
      std::min(o.altitude, o.second_altitude > 1 ? o.second_altitude : o.altitude) / cam.fx;
  double cell = o.tex_cell > 0 ? o.tex_cell : std::max(0.03, 0.75 * gsd);

  Scene scene;
  const std::string scene_path = scene_for(scene, o, area, cell, takeoff_x, takeoff_y, threads);
  auto t_scene = std::chrono::steady_clock::now();

  // The ring goes round the first building of the scene, so it can be planned only now. With no
  // buildings it is left out without an error.
  if (o.ring > 0 && !scene.buildings.empty()) {
    const Building& b = scene.buildings[0];
    // The circle stays 18 m outside the building's half diagonal, or at 1.4 times its height if
    // that is more, so that a tall building still fits the view. The cameras fly 6 m above the top
    // and aim at half the height.
    double r = std::max(std::hypot(b.half_l, b.half_w) + 18.0, 1.4 * b.height);
    double top = b.base + b.height;
    Eigen::Vector3d target(b.cx, b.cy, b.base + 0.5 * b.height);
    for (int k = 0; k < o.ring; ++k) {
      double a = 2 * M_PI * k / o.ring;
      Nominal n;
      // Sine goes to east and cosine to north, so the ring starts north of the building and runs
      // clockwise, in the same sense as yaw.
      n.C = {b.cx + r * std::sin(a), b.cy + r * std::cos(a), top + 6.0};
      Eigen::Vector3d d = target - n.C;
      // The arguments are east, then north, which gives degrees clockwise from north. The camera
      // due north of the building has d pointing south and so gets a yaw of 180. The pitch comes
      // out negative, because the target lies below the camera.
      n.yaw = std::atan2(d.x(), d.y()) * 180 / M_PI;
      n.pitch = -std::atan2(-d.z(), std::hypot(d.x(), d.y())) * 180 / M_PI;
      n.group = "ring";
      plan.push_back(n);
    }
  }

  // ---- georeference
  int zone = static_cast<int>(std::floor((o.lon + 180.0) / 6.0)) + 1;
  int epsg = (o.lat >= 0 ? 32600 : 32700) + zone;
  Proj proj(epsg);
  Eigen::Vector2d en0 = proj.fwd(o.lon, o.lat);
  // The projected scene centre, rounded to whole centimetres, becomes the origin of the local
  // frame. Use geo.E0 and geo.N0 in every conversion and not the unrounded values, or files would
  // differ by some millimetres.
  Georef geo{epsg, std::round(en0.x() * 100) / 100, std::round(en0.y() * 100) / 100};

  // ---- photos: true and recorded poses
  {
    int last_line = 0;
    for (const Nominal& n : plan) last_line = std::max(last_line, n.line);
    for (const auto& ye : o.yaw_errors)
      if (ye.first > last_line)
        throw std::runtime_error("--yaw-error: no flight line " + std::to_string(ye.first) +
                                 " (the flight has " + std::to_string(last_line) + ")");
  }
  // One mark per planned photo, found again later through Photo::index, which is the place in the
  // plan.
  std::vector<char> outlier(plan.size(), 0);
  if (o.outliers > 0) {
    std::vector<size_t> cand;
    for (size_t k = 0; k < plan.size(); ++k)
      if (plan[k].group != "ring") cand.push_back(k);
    if (static_cast<size_t>(o.outliers) > cand.size())
      throw std::runtime_error("--attitude-outliers: more outliers than survey photos (" +
                               std::to_string(cand.size()) + ")");
    // A stream of its own, so that asking for outliers does not shift the random numbers of the
    // poses.
    Rng orng(hash3(o.seed, 9201, 0));
    for (int k = 0; k < o.outliers; ++k) {
      // A shuffle that stops after the first o.outliers places: each pick comes from the part not
      // yet used and is swapped to the front, so no photo is drawn twice. The check above
      // guarantees that there are enough candidates.
      size_t pick = k + orng.integer(static_cast<int>(cand.size()) - k);
      std::swap(cand[k], cand[pick]);
      outlier[cand[k]] = 1;
    }
  }
  // The one stream for the poses. Its draws depend on their order: a draw that is added, removed
  // or put under a condition changes whatever is drawn after it, in this photo and in the later
  // ones. New effects should take a generator of their own, as the colour cast below does.
  Rng rng(hash3(o.seed, 2, 0));
  std::vector<Photo> photos;
  int n_main = 0, n_ring = 0;
  for (size_t k = 0; k < plan.size(); ++k) {
    const Nominal& n = plan[k];
    Photo p;
    p.index = static_cast<int>(k);
    p.group = n.group;
    bool ring = n.group == "ring";
    char name[64];
    // The two folders number their photos separately, each from 1; only one of the two counters
    // moves for a photo.
    std::snprintf(name, sizeof name, "%s/DJI_%04d.JPG", ring ? "ring" : "images",
                  ring ? ++n_ring : ++n_main);
    p.file = name;
    // The true position scatters about the plan by 0.25 m to each side and 0.15 m in height. The
    // photo is rendered from this pose; the rec_ fields further down are what its metadata will
    // claim.
    p.C = n.C + Eigen::Vector3d(0.25 * rng.normal(), 0.25 * rng.normal(), 0.15 * rng.normal());
    p.yaw = n.yaw + 1.0 * rng.normal();
    p.pitch = n.pitch + o.tilt_sigma * rng.normal();
    p.roll = o.tilt_sigma * rng.normal();
    p.R = rotation_from_angles(p.yaw, p.pitch, p.roll);
    // Brings an angle into the range above -180 and up to 180, so 190 becomes -170 and -180
    // becomes 180.
    auto wrap = [](double a) {
      while (a > 180) a -= 360;
      while (a <= -180) a += 360;
      return a;
    };
    // A heading bias that follows the direction of flight, as a drone's compass shows.
    double crab = std::cos((n.yaw - plan[0].yaw) * M_PI / 180.0) >= 0 ? o.yaw_crab : -o.yaw_crab;
    // The crab is added on photos whose planned heading lies within 90 degrees of the first
    // photo's heading and taken off on the others, so it changes its sign from line to line. It is
    // in the recorded yaw only; p.yaw and the picture do not have it.
    p.rec_yaw = wrap(p.yaw + crab + o.attitude_sigma * rng.normal());
    p.rec_pitch = p.pitch + o.attitude_sigma * rng.normal();
    p.rec_roll = p.roll + o.attitude_sigma * rng.normal();
    // The aircraft's heading follows the recorded gimbal yaw with a spread of 1.5 degrees, so it
    // shares the gimbal's errors.
    p.flight_yaw = wrap(p.rec_yaw + 1.5 * rng.normal());
    p.flight_pitch = -2.0 + rng.normal();
    p.flight_roll = rng.normal();
    p.line = n.line;
    {
      // All causes add up: the constant bias, the outlier's error and each --yaw-error given for
      // this line. They are applied after the random draws and use none, so a flight with faults
      // keeps the noise of the flight without them.
      double fault = o.yaw_bias + (outlier[k] ? o.outlier_deg : 0.0);
      for (const auto& [line, deg] : o.yaw_errors)
        if (line == p.line) fault += deg;
      if (fault != 0.0) {
        p.rec_yaw = wrap(p.rec_yaw + fault);
        p.flight_yaw = wrap(p.flight_yaw + fault);
      }
      // Kept as the plain sum for the truth. A recorded yaw of 175 with an error of 10 is written
      // as -175, while yaw_fault stays 10.
      p.yaw_fault = fault;
    }
    double sh = o.rtk ? o.rtk_sigma : o.gnss_sigma;
    double sv = o.rtk ? 1.5 * o.rtk_sigma : 1.5 * o.gnss_sigma;
    p.rec_C = p.C + Eigen::Vector3d(sh * rng.normal(), sh * rng.normal(), 0.0);
    // The relative altitude has its own spread. Without RTK it is 0.3 m whatever --gnss says; with
    // RTK it is the vertical 1.5 times the horizontal sigma.
    double rel_sigma = o.rtk ? sv : 0.3;
    p.rec_rel_alt = p.C.z() + rel_sigma * rng.normal();
    p.rec_C.z() = p.rec_rel_alt;
    // The absolute altitude starts again from the true height with a separate draw, so its error
    // is independent of the relative one. --abs-alt-bias acts only here, and --alt-bias only on
    // the relative altitude.
    p.rec_abs_alt = o.takeoff_alt + p.C.z() + sv * rng.normal() + o.abs_alt_bias;
    if (o.alt_bias != 0.0) {
      p.rec_rel_alt += o.alt_bias;
      p.rec_C.z() = p.rec_rel_alt;
    }
    if (o.rtk) {
      p.rtk_std_lon = o.rtk_sigma * rng.uniform(0.8, 1.2);
      p.rtk_std_lat = o.rtk_sigma * rng.uniform(0.8, 1.2);
      p.rtk_std_hgt = 1.5 * o.rtk_sigma * rng.uniform(0.8, 1.2);
    }
    int number = n_main;  // 1-based number among the main photos
    // The ring test is needed because number keeps the value of the last main photo while the ring
    // is being made. A number that no main photo has displaces nothing.
    if (!ring && number == o.displace_photo) {
      double a = rng.uniform(0, 2 * M_PI);
      // The direction is random and the distance is exact. This has to stand before the longitude
      // and latitude are computed from rec_C, or the move would not reach the metadata.
      p.rec_C += Eigen::Vector3d(o.displace_m * std::cos(a), o.displace_m * std::sin(a), 0);
      p.displaced = true;
    }
    if (!ring && number == o.rotate_photo) p.orientation = 6;
    // The ring photos have no GPS. Their recorded position is still computed, but the truth leaves
    // it out.
    p.gps = !ring;
    Eigen::Vector2d ll = proj.inv(geo.E0 + p.rec_C.x(), geo.N0 + p.rec_C.y());
    p.rec_lon = ll.x();
    p.rec_lat = ll.y();
    // The exponential keeps the gain above zero and makes brighter and darker photos equally
    // likely in ratio; for small spreads it is close to 1 plus the draw.
    p.gain = std::exp(o.exposure_sigma * rng.normal());
    {
      // a stream of their own, so flights without them stay as they were
      Rng crng(hash3(o.seed, 9103, static_cast<int64_t>(k)));
      for (double& c : p.wb) c = std::exp(o.wb_sigma * crng.normal());
      p.gamma = std::clamp(1.0 + o.gamma_sigma * crng.normal(), 0.5, 2.0);
      for (double& g : p.glare) g = crng.uniform(-o.glare, o.glare);
    }
    // Two seconds per photo. place_movers drives the cars with the same two seconds, so change
    // both together or the speeds no longer match the time stamps.
    p.datetime = datetime_at(2 * static_cast<int>(k));
    photos.push_back(p);
  }

  // Comes after the loop because it adds every car to each photo, at the place the car has reached
  // by then. The photo cache keys read these entries, so it must also come before the workers
  // start.
  place_movers(scene, area, o, photos);
  // Maps images/DJI_0001.JPG to depth/DJI_0001.npy and a ring photo to depth/ring. The separate
  // folder is needed, since both groups count from 1 and the names would collide.
  auto depth_file = [](const Photo& p) {
    fs::path f(p.file);
    return (p.group == "ring" ? fs::path("depth") / "ring" : fs::path("depth")) /
           (f.stem().string() + ".npy");
  };

  // ---- folders; what an earlier run left here must not pass for part of this flight
  fs::path out(o.out);
  fs::create_directories(out / "images");
  if (n_ring > 0) fs::create_directories(out / "ring");
  fs::remove(out / "truth.json");  // written last: its presence marks a finished flight
  remove_survey_photos(out);
  // These two are written only on request, so an old copy could stay behind. The DSM and the
  // orthophoto are made in every survey flight and replace the old ones.
  for (const char* side : {"surface.las", "dem.tif"}) fs::remove(out / side);
  for (const char* sub : {"depth", "depth/ring"}) {
    if (!fs::is_directory(out / sub)) continue;
    for (const auto& e : fs::directory_iterator(out / sub)) {
      std::string n = e.path().filename().string();
      if (n.rfind("DJI_", 0) == 0 && n.size() >= 12 && n.substr(8, 4) == ".npy")
        fs::remove(e.path());
    }
  }
  if (o.depth_maps) {
    fs::create_directories(out / "depth");
    if (n_ring > 0) fs::create_directories(out / "depth" / "ring");
  }

  // ---- render and write the photos
  if (!o.photo_cache.empty()) fs::create_directories(o.photo_cache);
  // made when the first photo has to be rendered: a flight whose photos all come from the
  // cache needs no rays
  RayTable rays;
  // The ray table depends on the camera and the sampling only and is shared by all workers, which
  // read it after call_once has returned.
  std::once_flag rays_made;
  // The next photo to do. Workers take photos one at a time instead of in fixed shares, so a
  // thread that gets cached photos simply takes more of them.
  std::atomic<size_t> next{0};
  std::mutex err_mu;
  std::exception_ptr err;
  auto worker = [&] {
    std::vector<uint8_t> bgr;
    try {
      for (;;) {
        size_t k = next.fetch_add(1);
        if (k >= photos.size()) break;
        {
          // After a failure no worker starts another photo; the ones in progress run to their end.
          std::lock_guard<std::mutex> g(err_mu);
          if (err) break;
        }
        const Photo& p = photos[k];
        const bool turned = p.orientation == 6;
        const std::string cached = o.photo_cache.empty() ? "" : photo_cache_path(o, p);
        std::vector<uint8_t> jpg;
        // Reads the stored photo into jpg as a side effect. Without a cache the path is empty and
        // the answer is always no, which leads to rendering.
        auto stored_copy = [&] { return !cached.empty() && read_whole(cached, jpg) && !jpg.empty(); };
        std::optional<CacheLock> lock;
        if (!stored_copy()) lock.emplace(cached);  // another flight may be drawing it now
        // The same two looks as for the scene: once without the lock, then again with it. Without
        // a cache the lock object exists but locks nothing, so its presence only says that the
        // first look failed.
        if (lock && !stored_copy()) {
          // The first worker that has to render builds the table and the others wait for it here.
          std::call_once(rays_made, [&] { rays = make_ray_table(cam, o.ss, threads); });
          render_photo(scene, cam, rays, p, o, bgr);
          cv::Mat img(cam.h, cam.w, CV_8UC3, bgr.data());
          cv::Mat stored = img;
          // Orientation 6 tells a viewer to turn the picture 90 degrees clockwise, so the pixels
          // are stored turned the other way and appear upright.
          if (turned) cv::rotate(img, stored, cv::ROTATE_90_COUNTERCLOCKWISE);
          if (!cv::imencode(".jpg", stored, jpg, {cv::IMWRITE_JPEG_QUALITY, o.quality}))
            throw std::runtime_error("JPEG encoding failed");
          // Only the bare pixels are kept, already turned but without metadata. That is why
          // options that change just the metadata can share the file.
          if (!cached.empty()) store_cached(cached, jpg);
        }
        // Let go as soon as the pixels are stored, so that waiting flights do not also wait for
        // this photo's metadata and depth map.
        lock.reset();
        // The metadata is written for the stored form, so width and height change places when the
        // photo was turned.
        auto full = jpeg_with_metadata(jpg, p, cam, o, turned ? cam.h : cam.w, turned ? cam.w : cam.h);
        write_file_atomic((out / p.file).string(), std::string(full.begin(), full.end()));
        if (o.depth_maps) {
          int w4, h4;
          std::vector<float> depth;
          // Uses the camera as it flew, so the depth map of a turned photo keeps the unturned
          // layout, w4 by h4. It is computed anew even when the photo came from the cache.
          depth_map(scene, cam, p, w4, h4, depth);
          write_file_atomic((out / depth_file(p)).string(), npy_f32(h4, w4, depth));
        }
      }
    } catch (...) {
      // An exception that left a thread would end the program, so the first one is kept and thrown
      // again after all threads have joined; later ones are dropped.
      std::lock_guard<std::mutex> g(err_mu);
      if (!err) err = std::current_exception();
    }
  };
  {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
  }
  if (err) std::rethrow_exception(err);
  auto t_photos = std::chrono::steady_clock::now();

  // ---- DSM and orthophoto over the scene area
  scene_raster(scene_path, out / "dsm.tif", o.dsm_cell, geo, [&](const std::string& path) {
    // Rounded up, so that the raster covers the area: 100.1 m at 0.25 m gives 401 columns. The
    // last column or row may then reach a little past the edge.
    int w = static_cast<int>(std::ceil((area.xmax - area.xmin) / o.dsm_cell));
    int h = static_cast<int>(std::ceil((area.ymax - area.ymin) / o.dsm_cell));
    std::vector<float> d(static_cast<size_t>(w) * h);
    // Row 0 is the northern edge, and heights are taken at cell centres, hence the half cell. Each
    // thread writes only its own rows of d, so no lock is needed.
    parallel_rows(h, threads, [&](int j0, int j1) {
      for (int j = j0; j < j1; ++j)
        for (int i = 0; i < w; ++i)
          d[static_cast<size_t>(j) * w + i] = static_cast<float>(
              scene.height(area.xmin + (i + 0.5) * o.dsm_cell, area.ymax - (j + 0.5) * o.dsm_cell));
    });
    write_geotiff_float(path, geo, area.xmin, area.ymax, o.dsm_cell, w, h, d, -9999.0);
  });
  scene_raster(scene_path, out / "ortho.tif", o.ortho_cell, geo, [&](const std::string& path) {
    int w = static_cast<int>(std::ceil((area.xmax - area.xmin) / o.ortho_cell));
    int h = static_cast<int>(std::ceil((area.ymax - area.ymin) / o.ortho_cell));
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    // The same grid layout as for the DSM, but with the scene's still colours: vehicles and the
    // colours drawn per photo are not in it.
    parallel_rows(h, threads, [&](int j0, int j1) {
      for (int j = j0; j < j1; ++j)
        for (int i = 0; i < w; ++i) {
          auto c = scene.colour(area.xmin + (i + 0.5) * o.ortho_cell,
                                area.ymax - (j + 0.5) * o.ortho_cell);
          for (int q = 0; q < 3; ++q)
            rgb[3 * (static_cast<size_t>(j) * w + i) + q] = to_byte(std::clamp(c[q], 0.0, 255.0));
        }
    });
    write_geotiff_rgb(path, geo, area.xmin, area.ymax, o.ortho_cell, w, h, rgb);
  });
  if (o.dem) {
    int w = static_cast<int>(std::ceil((area.xmax - area.xmin) / o.dem_cell));
    int h = static_cast<int>(std::ceil((area.ymax - area.ymin) / o.dem_cell));
    std::vector<float> d(static_cast<size_t>(w) * h);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        double x = area.xmin + (i + 0.5) * o.dem_cell, y = area.ymax - (j + 0.5) * o.dem_cell;
        // On the pond the DEM shows the water level and not the ground below it. Buildings and
        // trees are left out because bare_height is used.
        double z = scene.cls_at(x, y) == kWater ? scene.pond_level : scene.bare_height(x, y);
        float v = static_cast<float>(z + o.dem_offset + o.dem_tilt * x);
        if (o.dem_void > 0) {
          // The centre of the void lies at 80 percent of the extent in both directions, which is
          // the north-east. A cell belongs to it when its centre is within half the side, and its
          // height is then replaced as a whole, offset and tilt included.
          const double vx = area.xmin + 0.8 * (area.xmax - area.xmin),
                       vy = area.ymin + 0.8 * (area.ymax - area.ymin);
          if (std::fabs(x - vx) <= 0.5 * o.dem_void && std::fabs(y - vy) <= 0.5 * o.dem_void)
            v = -32768.0f;
        }
        d[static_cast<size_t>(j) * w + i] = v;
      }
    write_geotiff_float((out / "dem.tif").string(), geo, area.xmin, area.ymax, o.dem_cell, w, h, d,
                        o.dem_no_nodata ? std::nan("") : -32768.0);
  }
  // Cuts its tiles from ortho.tif, so it has to follow the orthophoto. An absolute DIR is used as
  // it is, since joining paths with an absolute one drops the first part.
  if (!o.xyz.empty()) write_xyz((out / "ortho.tif").string(), (out / o.xyz).string(), o);
  if (o.las) write_las((out / "surface.las").string(), scene, geo, o);

  // ---- ground control: tables and image marks
  Rng mrng(hash3(o.seed, 3, 0));
  json marks = json::array();
  std::string marks_csv = "image,drimble,px,py\r\n";
  std::string odm = "EPSG:" + std::to_string(epsg) + "\n";
  for (const Photo& p : photos) {
    for (const Gcp& g : scene.gcps) {
      Eigen::Vector3d X(g.x, g.y, g.z);
      // From world to camera, as R holds the camera's axes in its columns. Markers behind the
      // camera or nearer than 0.1 m are dropped before the division by the depth.
      Eigen::Vector3d c = p.R.transpose() * (X - p.C);
      if (c.z() <= 0.1) continue;
      Eigen::Vector2d uv = cam.distort(c.x() / c.z(), c.y() / c.z());
      double m = 2.0;
      // Keeps marks two pixels away from the image border. The test uses the exact position, so
      // the noise added later does not decide which marks exist.
      if (!(uv.x() >= m && uv.x() <= cam.w - 1 - m && uv.y() >= m && uv.y() <= cam.h - 1 - m))
        continue;
      // far outside the field of view the lens polynomial folds back into the frame; the
      // photo shows there what the in-field ray sees, not this marker
      Eigen::Vector2d back = cam.undistort(uv.x(), uv.y());
      if ((back - Eigen::Vector2d(c.x() / c.z(), c.y() / c.z())).norm() > 1e-4) continue;
      // the marker must be seen from the camera, not hidden behind a building or a tree
      Eigen::Vector3d d = (X - p.C).normalized();
      // d has length 1, so trace gives a distance in metres. If it differs by more than 5 cm from
      // the distance to the marker, the ray met something else first.
      double t = trace(scene, p.C, d);
      if (t < 0 || std::abs(t - (X - p.C).norm()) > 0.05) continue;
      // The draws are made even when the noise is 0. Flights that differ only in --mark-noise
      // therefore move the same marks in the same directions, by amounts in proportion.
      double px = uv.x() + o.mark_noise * mrng.normal(), py = uv.y() + o.mark_noise * mrng.normal();
      std::string img = fs::path(p.file).filename().string();
      // The truth lists the marks of all photos, the ring's too, with the exact position beside
      // the noisy one. The tables below get only the noisy position, rounded to two decimals.
      marks.push_back({{"image", p.file},
                       {"name", g.name},
                       {"px", px},
                       {"py", py},
                       {"px_true", uv.x()},
                       {"py_true", uv.y()}});
      if (p.group == "ring") continue;  // no GPS, no ground control: the object mode's photos
      marks_csv += img + "," + g.name + "," + csv_num(px, 2) + "," + csv_num(py, 2) + "\r\n";
      // Check points stay out of the control list, so that a program which uses the list can be
      // measured against them. They are still in marks.csv.
      if (!g.check)
        odm += csv_num(geo.E0 + g.x, 4) + "\t" + csv_num(geo.N0 + g.y, 4) + "\t" +
               csv_num(o.takeoff_alt + g.z, 4) + "\t" + csv_num(px, 2) + "\t" + csv_num(py, 2) +
               "\t" + img + "\t" + g.name + "\n";
    }
  }
  std::string gcp_csv = "name,x,y,z,type\r\n";
  json gj = json::array();
  for (const Gcp& g : scene.gcps) {
    gcp_csv += g.name + "," + csv_num(geo.E0 + g.x, 4) + "," + csv_num(geo.N0 + g.y, 4) + "," +
               csv_num(o.takeoff_alt + g.z, 4) + "," + (g.check ? "check" : "drimble") + "\r\n";
    gj.push_back({{"name", g.name},
                  {"kind", g.check ? "check" : "drimble"},
                  {"local", {g.x, g.y, g.z}},
                  {"E", geo.E0 + g.x},
                  {"N", geo.N0 + g.y},
                  {"Z", o.takeoff_alt + g.z}});
  }
  write_file_atomic((out / "gcp.csv").string(), gcp_csv);
  write_file_atomic((out / "marks.csv").string(), marks_csv);
  write_file_atomic((out / "gcp_list.txt").string(), odm);

  // ---- truth
  json t;
  t["generator"] = "simflight";
  t["seed"] = o.seed;
  t["epsg"] = epsg;
  t["origin"] = {geo.E0, geo.N0};
  t["origin_latlon"] = {o.lat, o.lon};
  t["takeoff_alt"] = o.takeoff_alt;
  t["takeoff_local"] = {takeoff_x, takeoff_y, 0.0};
  t["frame"] =
      "local east-north-up metres: x = E - origin[0], y = N - origin[1] in the UTM zone of epsg, "
      "z = height above the take-off point (take-off altitude above the sea: takeoff_alt)";
  t["camera_convention"] =
      "R maps camera to world: its columns are the camera's right, down and viewing axes in "
      "the local frame; camera coordinates are R^T (X - C)";
  t["pixel_convention"] =
      "(0, 0) is the centre of the top-left pixel; x right, y down; principal point K[0][2], "
      "K[1][2]";
  Eigen::Matrix3d K;
  K << cam.fx, 0, cam.cx, 0, cam.fy, cam.cy, 0, 0, 1;
  // The 35 mm value is only a place holder here and is filled in near the end, from the recorded
  // camera.
  t["camera"] = {{"w", cam.w},       {"h", cam.h},     {"K", mat(K)},
                 {"dist", cam.dist}, {"hfov", o.hfov}, {"focal_35mm", 0}};
  t["rtk"] = o.rtk;
  t["position_sigma"] = o.rtk ? o.rtk_sigma : o.gnss_sigma;
  t["attitude_sigma"] = o.attitude_sigma;
  t["tilt_sigma"] = o.tilt_sigma;
  t["yaw_crab"] = o.yaw_crab;
  t["scene_cell"] = cell;
  t["area"] = {{"xmin", area.xmin}, {"xmax", area.xmax}, {"ymin", area.ymin}, {"ymax", area.ymax}};
  json pj = json::array();
  for (const Photo& p : photos) {
    json e;
    e["file"] = p.file;
    e["group"] = p.group;
    e["w"] = cam.w;
    e["h"] = cam.h;
    e["K"] = mat(K);
    e["dist"] = cam.dist;
    e["R"] = mat(p.R);
    e["C"] = {p.C.x(), p.C.y(), p.C.z()};
    e["C_utm"] = {geo.E0 + p.C.x(), geo.N0 + p.C.y(), o.takeoff_alt + p.C.z()};
    e["yaw"] = p.yaw;
    e["pitch"] = p.pitch;
    e["roll"] = p.roll;
    e["orientation"] = p.orientation;
    // w and h above describe the upright camera to which K belongs; a photo with orientation 6 has
    // its sides exchanged in the file.
    e["stored_size"] = p.orientation == 6 ? json{cam.h, cam.w} : json{cam.w, cam.h};
    e["gps"] = p.gps;
    e["displaced"] = p.displaced;
    e["gain"] = p.gain;
    e["wb"] = {p.wb[0], p.wb[1], p.wb[2]};
    e["gamma"] = p.gamma;
    e["glare"] = {p.glare[0], p.glare[1]};
    // The fields about faults appear only when a fault option was given, so the truth of a plain
    // flight does not change its form.
    if (o.any_fault()) e["line"] = p.line;
    if (o.depth_maps) e["depth"] = depth_file(p).string();
    if (o.movers > 0) {
      json mj = json::array();
      for (const Mover& m : p.movers)
        mj.push_back({{"id", m.id},
                      {"centre", {m.x, m.y, m.z}},
                      {"heading_deg", m.heading * 180 / M_PI},
                      {"size", {m.l, m.w, m.h}},
                      {"rgb", {m.rgb[0], m.rgb[1], m.rgb[2]}}});
      e["movers"] = mj;
    }
    json r;
    // The ring has no GPS, so its entry has no position at all rather than a zero that could be
    // taken for one.
    if (p.gps) {
      r["lat"] = p.rec_lat;
      r["lon"] = p.rec_lon;
      r["abs_alt"] = p.rec_abs_alt;
      r["C"] = {p.rec_C.x(), p.rec_C.y(), p.rec_C.z()};
    }
    r["rel_alt"] = p.rec_rel_alt;
    r["yaw"] = p.rec_yaw;
    r["pitch"] = p.rec_pitch;
    r["roll"] = p.rec_roll;
    if (p.gps && o.rtk) r["rtk_std"] = {p.rtk_std_lon, p.rtk_std_lat, p.rtk_std_hgt};
    if (o.any_fault()) {
      r["flight_yaw"] = p.flight_yaw;
      r["faults"] = {{"yaw", p.yaw_fault},
                     {"rel_alt", o.alt_bias},
                     {"outlier", static_cast<bool>(outlier[p.index])}};
    }
    e["recorded"] = r;
    pj.push_back(e);
  }
  t["photos"] = pj;
  t["pond"] = {{"level", scene.pond_level},
               {"level_abs", o.takeoff_alt + scene.pond_level},
               {"centre", {scene.pond_x, scene.pond_y}},
               {"radius", scene.pond_r}};
  t["sand"] = {{"centre", {scene.sand_x, scene.sand_y}},
               {"half_size", {scene.sand_hl, scene.sand_hw}}};
  json bj = json::array();
  for (const Building& b : scene.buildings)
    bj.push_back({{"centre", {b.cx, b.cy}},
                  {"half_size", {b.half_l, b.half_w}},
                  {"angle_deg", b.angle * 180 / M_PI},
                  {"base", b.base},
                  {"height", b.height},
                  {"roof", b.pitched ? "pitched" : "flat"},
                  {"ridge", b.ridge}});
  t["buildings"] = bj;
  json tj = json::array();
  for (const Tree& tr : scene.trees) tj.push_back({tr.x, tr.y, tr.radius, tr.top});
  t["trees"] = tj;
  t["gcps"] = gj;
  t["marks"] = marks;
  t["mark_noise"] = o.mark_noise;
  json files = {{"images", "images"}, {"dsm", "dsm.tif"},     {"ortho", "ortho.tif"},
                {"gcp", "gcp.csv"},   {"marks", "marks.csv"}, {"odm_gcp", "gcp_list.txt"}};
  if (n_ring) files["ring"] = "ring";
  if (o.las) files["las"] = "surface.las";
  if (o.dem) files["dem"] = "dem.tif";
  if (o.depth_maps) files["depth"] = "depth";
  t["files"] = files;
  t["dsm"] = {{"cell", o.dsm_cell}, {"heights", "local z"}};
  t["ortho"] = {{"cell", o.ortho_cell}};
  t["gcp_heights"] =
      "gcp.csv and gcp_list.txt: takeoff_alt + local z; gcp_list.txt lists the control points only";
  if (o.dem)
    t["dem"] = {
        {"cell", o.dem_cell},
        {"offset", o.dem_offset},
        {"tilt", o.dem_tilt},
        {"void", o.dem_void},
        {"meaning", "DEM value = local bare-earth height + offset + tilt * x; -32768 in the void"}};
  if (o.las)
    t["las"] = {{"version", o.las_version},
                {"heights", "takeoff_alt + local z"},
                {"spacing", o.las_spacing}};
  {
    // the 35 mm equivalent written to EXIF
    double hh = std::max<double>(cam.h, 0.75 * cam.w);
    // 43.27 mm is the diagonal of a 36 by 24 mm frame. The height counts as at least three
    // quarters of the width, so wide formats are treated like 4:3. With 1200 by 900 and 825.83:
    // 825.83 * 43.27 / 1500 = 23.8, so 24. The recorded camera is used, hence --focal-error shows
    // in this number.
    t["camera"]["focal_35mm"] = std::lround(recorded_camera(cam, o).fx * 43.27 / std::hypot(cam.w, hh));
  }
  if (o.any_fault()) {
    // Gathers what was made wrong on purpose, with one entry per fault that was asked for. A
    // reader can thus tell a missing fault from one of size zero.
    json fj = json::object();
    if (!o.yaw_errors.empty()) {
      json ye = json::array();
      for (const auto& [line, deg] : o.yaw_errors) ye.push_back({{"line", line}, {"deg", deg}});
      fj["yaw_error"] = ye;
    }
    if (o.outliers > 0) {
      json files = json::array();
      for (const Photo& p : photos)
        if (outlier[p.index]) files.push_back(p.file);
      fj["attitude_outliers"] = {{"count", o.outliers}, {"deg", o.outlier_deg}, {"photos", files}};
    }
    if (o.yaw_bias != 0) fj["yaw_bias"] = o.yaw_bias;
    if (o.alt_bias != 0) fj["alt_bias"] = o.alt_bias;
    if (o.no_calibration) fj["no_calibration"] = true;
    if (o.focal_error != 0) {
      // With an error of 2 percent the recorded focal length is 825.83 * 1.02 = 842.35, while
      // camera.K above keeps the true one.
      Camera rc = recorded_camera(cam, o);
      fj["focal_error"] = {
          {"percent", o.focal_error},
          {"recorded_fx", rc.fx},
          {"recorded_fy", rc.fy},
          {"meaning",
           "every focal length written to the photos (EXIF FocalLength, FocalLengthIn35mmFilm "
           "rounded to whole millimetres as camera.focal_35mm; XMP CalibratedFocalLength and "
           "DewarpData fx, fy: recorded_fx, recorded_fy) is the true one times (1 + percent / "
           "100); the photos are rendered with the true K"}};
    }
    if (o.canopy) {
      json areas = json::array();
      for (const auto& a : scene.canopy_areas)
        areas.push_back({{"xmin", a[0]}, {"xmax", a[1]}, {"ymin", a[2]}, {"ymax", a[3]}});
      fj["canopy"] = {{"wind", o.canopy_wind},
                      {"areas", areas},
                      {"meaning",
                       "boxes in local coordinates holding dense trees (listed among trees); their "
                       "crown texture moves by up to wind metres between photos, the heights stay "
                       "as in dsm.tif"}};
      if (o.canopy_hard)
        fj["canopy"]["hard"] = {
            {"meaning",
             "the areas fill most of a photo; leaf glints and gaps, the strongest detail of the "
             "crowns, are drawn anew in every photo, and only the weaker crown-scale texture and "
             "the crowns' shading stay from photo to photo"}};
    }
    if (o.ground_detail != 1.0)
      fj["hard_ground"] = {{"detail", o.ground_detail},
                           {"meaning",
                            "contrast of the small-scale texture of fields, roads and crowns "
                            "against the default (1), stones and shrubs detail squared as dense"}};
    if (o.movers > 0)
      fj["movers"] = {
          {"count", o.movers},
          {"meaning",
           "vehicles on the roads, not in dsm.tif or ortho.tif; per photo movers: id, centre of "
           "the base (local), heading_deg (from east, anticlockwise), size (length, width, "
           "height), rgb"}};
    if (o.depth_maps)
      fj["depth_maps"] = {
          {"scale", 4},
          {"shape", {cam.h / 4, cam.w / 4}},
          {"meaning",
           "per photo depth: float32 .npy of floor(h/4) by floor(w/4), camera z in metres of the "
           "true surface (dsm.tif, no movers) seen at the centre of each 4 by 4 block of pixels "
           "(pixel 4i+1.5, 4j+1.5), 0 where the ray hits nothing"}};
    if (o.real_water)
      fj["real_water"] = {{"meaning",
                           "the pond shows other ripples and glints in every photo; its height "
                           "stays pond.level as in dsm.tif, ortho.tif keeps its still texture"}};
    fj["meaning"] =
        "recorded.faults of a photo: yaw, the deliberate error added to its recorded gimbal and "
        "flight yaw (degrees, before wrapping to (-180, 180]); rel_alt, the one added to its "
        "RelativeAltitude; outlier, whether it is one of the attitude outliers. line: the photo's "
        "flight line, 1-based over all passes in flight order, 0 for the ring";
    t["faults"] = fj;
  }
  if (o.object) {
    // The object scene is made after the survey and has its own entry in the same truth file.
    t["object"] = object_truth(o, threads);
    t["files"]["object"] = "object";
  }
  // The finishing mark of the flight. Anything a flight delivers must be written before this line,
  // because readers take the presence of truth.json as the sign that the rest is complete.
  write_file_atomic((out / "truth.json").string(), t.dump(1) + "\n");

  auto t_end = std::chrono::steady_clock::now();
  auto sec = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::fprintf(stderr,
               "simflight: %zu photos, scene %dx%d nodes (%.3f m), %zu buildings, %zu trees, %zu "
               "control points; "
               "scene %.1f s, photos %.1f s, total %.1f s\n",
               photos.size(), scene.nx, scene.ny, cell, scene.buildings.size(), scene.trees.size(),
               scene.gcps.size(), sec(t_start, t_scene), sec(t_scene, t_photos),
               sec(t_start, t_end));
  return 0;
}

}  // namespace

// Turns whatever run throws into one line on the error stream and exit code 1. A wrong command
// line gives 2 and a finished flight 0, so scripts can tell the cases apart.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "simflight: error: " << e.what() << "\n";
    return 1;
  }
}
