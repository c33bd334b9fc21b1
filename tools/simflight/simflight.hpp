// simflight: a synthetic survey flight over a synthetic scene, with its ground truth.
#pragma once

#include <Eigen/Core>
#include <nlohmann/json.hpp>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace simflight {

// ---------------------------------------------------------------- options
struct Options {
  std::string out;
  int photos = 20;
  int width = 1200, height = 900;
  uint64_t seed = 1;
  bool rtk = true;
  double rtk_sigma = 0.02;      // metres, horizontal; vertical 1.5x
  double gnss_sigma = 3.0;      // metres, used when rtk is false
  double attitude_sigma = 0.3;  // degrees, recorded minus true
  double tilt_sigma = 0.6;      // degrees, spread of the true pitch and roll
  double yaw_crab = 0.0;        // degrees added to the recorded yaw on one flight direction
  double altitude = 80.0;
  double second_altitude = 0.0;
  double forward_overlap = 0.8, side_overlap = 0.7;
  int lines = 0;  // 0: chosen so that the area is roughly square
  bool cross = false;
  double oblique = 0.0;  // gimbal pitch of an extra oblique pass, 0 = none
  int ring = 0;
  double hfov = 72.0;                 // degrees, horizontal field of view
  double pp_dx = 9.5, pp_dy = -6.25;  // principal-point offset, pixels at 1200 wide
  std::array<double, 5> dist{-0.112, 0.0149, -0.00031, 0.00018, -0.0271};
  bool no_dewarp = false;
  bool no_xmp = false;
  bool old_prefix = false;
  int rotate_photo = -1;  // 1-based photo number stored with EXIF orientation 6
  int displace_photo = -1;
  double displace_m = 40.0;
  double lat = 21.0, lon = 105.8;
  double takeoff_alt = 12.5;
  double abs_alt_bias = 0.0;  // added to every recorded AbsoluteAltitude
  double relief = 25.0;
  int buildings = -1, trees = -1;  // -1: by area
  double dsm_cell = 0.25, ortho_cell = 0.10;
  int gcps = 8, checks = 2;
  double marker_size = 1.0;
  double mark_noise = 0.0;
  bool las = false;
  std::string las_version = "1.2";
  double las_spacing = 0.5;
  bool dem = false;
  double dem_cell = 5.0, dem_offset = -27.5;
  double dem_tilt = 0.0, dem_void = 0.0;
  bool dem_no_nodata = false;
  int ss = 2;
  int threads = 0;
  int quality = 90;
  double exposure_sigma = 0.06, vignetting = 0.3, noise = 1.5;
  // per-photo colour cast, tone-curve gamma and brightness tilt (0: none)
  double wb_sigma = 0.0, gamma_sigma = 0.0, glare = 0.0;
  double tex_cell = 0.0;  // 0: 0.6 of the nominal ground pixel
  std::string make = "DJI", model = "FC6310R";
  // base-map tiles of the true orthophoto (empty: none), moved by DE, DN, ROT_DEG, SCALE
  std::string xyz;
  std::vector<double> xyz_similarity{0, 0, 0, 1};
  double xyz_drop = 0.0;
  // the real world's faults; each draws from a random stream of its own, so that a flight
  // without them stays as it was
  std::vector<std::pair<int, double>> yaw_errors;  // flight line (1-based), degrees
  int outliers = 0;                                // photos with a wrong recorded yaw
  double outlier_deg = 0.0;
  double yaw_bias = 0.0;  // added to every recorded gimbal and flight yaw
  double alt_bias = 0.0;  // added to every recorded relative altitude
  bool no_calibration = false;
  // per cent by which every recorded focal length (EXIF and XMP) is off the true one that
  // renders the photos
  double focal_error = 0.0;
  bool canopy = false;
  double canopy_wind = 0.3;  // metres the crown texture moves between photos
  // a forest as it photographs in sun: most of the view, strong leaf glints and gaps that
  // differ in every photo over a weaker, stable crown structure
  bool canopy_hard = false;
  // contrast of the ground's small-scale texture (fields, roads, crowns) and the density of
  // its stones and shrubs, 1 as drawn by default: real grass, asphalt and crowns give far
  // less to match at a photo's scale
  double ground_detail = 1.0;
  int movers = 0;
  bool depth_maps = false;
  bool real_water = false;
  // the object scene: photos all round one object on a textured mat, EXIF only
  bool object = false;
  std::vector<std::pair<double, int>> object_rings{{15, 16}, {35, 16}, {60, 8}};  // elev, count
  double object_arc = 360.0;     // degrees spanned by every ring
  double object_distance = 4.0;  // camera distance in bounding radii
  double object_roll = 2.0;      // degrees, spread of the hand-held roll
  double object_hfov = 60.0;
  std::array<double, 2> object_lens{-0.08, 0.01};  // k1, k2
  std::string object_exif = "35mm";                // 35mm, plane or none
  bool object_rotate = false;
  std::vector<std::string> object_formats;  // jpg, png, tif, heic; empty: every photo a JPEG
  int object_format_every = 4;
  std::string object_texture = "full";  // full, low or none
  bool object_depth = false;
  // a folder of encoded survey photos shared between flights (empty: none), and the options
  // given that can change a photo's pixels, as a text (see photo_cache_key)
  std::string photo_cache;
  std::string pixel_args;
  bool any_fault() const {
    return !yaw_errors.empty() || outliers > 0 || yaw_bias != 0 || alt_bias != 0 ||
           no_calibration || focal_error != 0 || canopy || movers > 0 || depth_maps || real_water;
  }
};

// std::floor without the call into the library (the build targets processors without a
// rounding instruction): the same value for every double, -0.0, infinities and NaN included.
inline double ffloor(double x) {
  if (!(std::fabs(x) < 0x1p52)) return std::floor(x);  // integral already, or NaN
  if (x == 0.0) return x;  // keeps the sign of a zero
  const double t = static_cast<double>(static_cast<int64_t>(x));  // x truncated
  return t - static_cast<double>(t > x);  // without a branch on the sign
}

// std::lround clamped to 0..255, without the library call: halves round away from zero; NaN
// and values beyond a long's range give 0, as lround's LONG_MIN clamped does.
inline uint8_t to_byte(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return v < 0x1p63 ? 255 : 0;
  const int i = static_cast<int>(v);
  return static_cast<uint8_t>(i + (v - i >= 0.5 ? 1 : 0));
}

// ---------------------------------------------------------------- random numbers
// SplitMix64-based hashing: scene and noise streams derived from the seed and a purpose tag,
// so that the result does not depend on thread scheduling.
inline uint64_t mix64(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
inline uint64_t hash3(uint64_t s, int64_t a, int64_t b) {
  return mix64(s ^ mix64(static_cast<uint64_t>(a) * 0x632be59bd9b4e019ULL ^
                         mix64(static_cast<uint64_t>(b))));
}
inline double u01(uint64_t h) { return (h >> 11) * (1.0 / 9007199254740992.0); }

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(mix64(seed)) {}
  uint64_t next() {
    s_ += 0x9e3779b97f4a7c15ULL;
    return mix64(s_);
  }
  double uniform(double a = 0.0, double b = 1.0) { return a + (b - a) * u01(next()); }
  double normal() {
    double u1 = u01(next()), u2 = u01(next());
    if (u1 < 1e-300) u1 = 1e-300;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }
  int integer(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }

 private:
  uint64_t s_;
};

// ---------------------------------------------------------------- scene
enum SurfaceClass : uint16_t {
  kGround = 0,
  kRoad = 1,
  kWater = 2,
  kSand = 3,
  kMarker = 4,
  kTree = 5,
  kBuilding = 1000
};

struct Building {
  double cx, cy, half_l, half_w,
      angle;            // centre, half sizes along and across, angle of the long axis (rad)
  double base, height;  // base level and eave height above it
  bool pitched;
  double ridge;  // extra ridge height of a pitched roof
  std::array<uint8_t, 3> roof_rgb, wall_rgb;
};

struct Tree {
  double x, y, radius, top;
};

struct Gcp {
  std::string name;
  double x, y, z;
  bool check;
};

// Fine 2.5D scene: heights, colours (radiance with the sun's shading baked in) and surface
// classes at the nodes of a regular grid; the surface is the bilinear interpolation of the nodes.
struct Scene {
  double x0 = 0, y0 = 0, c = 0.05;  // local coordinates of node (0, 0) (south-west) and spacing
  int nx = 0, ny = 0;
  std::vector<float> H;
  std::vector<uint8_t> rgb;  // 3 per node
  std::vector<uint16_t> cls;
  float zmin = 0, zmax = 0;
  // hierarchy of block maxima for ray traversal
  // level k: blocks of kB0 * 4^k cells, each holding the highest node of the block and its border
  static constexpr int kB0 = 8, kLevels = 3;
  int bnx_[kLevels] = {}, bny_[kLevels] = {}, bsz_[kLevels] = {};
  std::vector<float> bmax_[kLevels];

  double pond_level = 0, pond_x = 0, pond_y = 0, pond_r = 0;
  double sand_x = 0, sand_y = 0, sand_hl = 0, sand_hw = 0;
  std::vector<Building> buildings;
  std::vector<Tree> trees;
  std::vector<std::array<double, 4>> roads;  // segments x1 y1 x2 y2
  double road_width = 6.0;
  std::vector<Gcp> gcps;
  std::vector<std::array<double, 4>> canopy_areas;  // forest patches: xmin xmax ymin ymax
  bool in_canopy(double x, double y) const;
  Eigen::Vector3d sun{0, 0, 1};
  // bare terrain (no buildings, trees or water) on a coarse grid, cubic between nodes
  double bx0 = 0, by0 = 0, bc = 2.0;
  int bnx = 0, bny = 0;
  std::vector<double> bare;
  double bare_height(double x, double y) const;

  double xmax() const { return x0 + (nx - 1) * c; }
  double ymax() const { return y0 + (ny - 1) * c; }
  size_t idx(int i, int j) const { return static_cast<size_t>(j) * nx + i; }
  double height(double x, double y) const;             // bilinear surface height
  Eigen::Vector2d gradient(double x, double y) const;  // gradient of the bilinear surface
  std::array<double, 3> colour(double x, double y) const;
  uint16_t cls_at(double x, double y) const;
  void build_hierarchy();
};

// Smooth value noise in [-1, 1], x and y in lattice units.
double value_noise(uint32_t seed, double x, double y);
// value_noise of the seeds seed, seed + 1 and seed + 2 at one point.
void value_noise3(uint32_t seed, double x, double y, double out[3]);

// Bounds of the area in local coordinates that the scene must cover.
struct Area {
  double xmin, xmax, ymin, ymax;
};

// Runs fn(a, b) over [0, n) split into contiguous ranges on `threads` threads.
void parallel_rows(int n, int threads, const std::function<void(int, int)>& fn);

// The options it reads, with the area, cell and take-off point, name its stored copy in a photo
// cache (scene_cache_path in main.cpp): an option it starts to read must join that key.
void build_scene(Scene& s, const Options& o, const Area& area, double cell, double takeoff_x,
                 double takeoff_y, int threads);

// ---------------------------------------------------------------- cameras
struct Camera {
  int w, h;
  double fx, fy, cx, cy;
  std::array<double, 5> dist;  // k1 k2 p1 p2 k3
  // normalised undistorted coordinates -> pixel
  Eigen::Vector2d distort(double xn, double yn) const;
  // pixel -> normalised undistorted coordinates (Newton, starting at (x0, y0) when given)
  Eigen::Vector2d undistort(double u, double v, const Eigen::Vector2d* start = nullptr) const;
};

// A vehicle on a road, where one photo sees it: a box standing on the road.
struct Mover {
  int id;
  double x, y, z;             // centre of the base, local
  double heading;             // radians, direction of the long axis from the x axis (east)
  double l, w, h;             // length, width, height
  std::array<double, 3> rgb;  // body colour 0..255
};

struct Photo {
  std::string file;                     // relative to the output folder
  std::string group;                    // nadir, cross, oblique, alt2, ring
  int index = 0;                        // 0-based in the photo list
  Eigen::Matrix3d R;                    // camera to world, true
  Eigen::Vector3d C;                    // true centre, local
  double yaw, pitch, roll;              // true attitude, degrees (the convention of the metadata)
  double rec_yaw, rec_pitch, rec_roll;  // as recorded
  double flight_yaw, flight_pitch, flight_roll;
  Eigen::Vector3d rec_C;  // recorded position, local (includes noise and any displacement)
  double rec_lat = 0, rec_lon = 0, rec_abs_alt = 0, rec_rel_alt = 0;
  double rtk_std_lon = 0, rtk_std_lat = 0, rtk_std_hgt = 0;
  bool gps = true;
  int orientation = 1;
  double gain = 1.0;
  std::array<double, 3> wb{1.0, 1.0, 1.0};  // channel factors, B G R
  double gamma = 1.0;                       // tone curve on the luma
  std::array<double, 2> glare{0.0, 0.0};    // tilt exp(gx·x + gy·y), x, y in -1..1
  bool displaced = false;
  std::string datetime;
  int line = 0;               // flight line, 1-based in flight order; 0: the ring
  double yaw_fault = 0.0;     // deliberate error in the recorded yaws, degrees
  std::vector<Mover> movers;  // the vehicles where this photo sees them
};

Eigen::Matrix3d rotation_from_angles(double yaw_deg, double pitch_deg, double roll_deg);

// ---------------------------------------------------------------- rendering
// Undistorted normalised coordinates of every sample position of the anti-aliasing pattern;
// the same for every photo of one camera, so computed once.
struct RayTable {
  int w = 0, h = 0, ss = 0;
  std::vector<Eigen::Vector2d> corners;  // ss 2: (w + 1) by (h + 1) pixel corners
  std::vector<Eigen::Vector2d> samples;  // ss 2: pixel centres; else ss * ss per pixel
};
RayTable make_ray_table(const Camera& cam, int ss, int threads);

// Traces one ray; returns the distance to the surface or a negative value when it misses.
double trace(const Scene& s, const Eigen::Vector3d& o, const Eigen::Vector3d& d);
// Renders the photo as the camera sees it (BGR, 8 bit), including gain, vignetting and noise.
void render_photo(const Scene& s, const Camera& cam, const RayTable& rays, const Photo& p,
                  const Options& o, std::vector<uint8_t>& bgr);

// The exposure of one photo from a sampler of scene colours (R, G, B, 0..255) along undistorted
// normalised directions: anti-aliasing pattern, gain, vignetting, colour cast, tone curve,
// brightness tilt and sensor noise drawn from noise_seed.
void expose_photo(const Camera& cam, const RayTable& rays, const Photo& p, const Options& o,
                  uint64_t noise_seed,
                  const std::function<std::array<double, 3>(const Eigen::Vector2d&)>& sample,
                  std::vector<uint8_t>& bgr);

// ---------------------------------------------------------------- faults
// Puts o.movers vehicles on the roads, at the place where each photo sees them.
void place_movers(const Scene& s, const Area& area, const Options& o, std::vector<Photo>& photos);
// Slab test of the ray o + t d against the box [lo, hi], narrowing [t0, t1] to the part inside;
// axis and sign (-1 low face, +1 high face) name the face it enters by when that entry lies
// beyond t0, exit_axis and exit_sign the face it leaves by when that exit comes before t1.
bool ray_box(const double lo[3], const double hi[3], const double o[3], const double d[3],
             double& t0, double& t1, int& axis, int& sign, int* exit_axis = nullptr,
             int* exit_sign = nullptr);
// The nearest vehicle along the ray before the surface at t_surface (negative: none): its colour.
bool hit_mover(const std::vector<Mover>& movers, const Eigen::Vector3d& sun,
               const Eigen::Vector3d& o, const Eigen::Vector3d& d, double t_surface,
               std::array<double, 3>& rgb);
// Colour (R, G, B) of the pond as one photo sees it, and of a crown in a forest patch.
std::array<double, 3> water_colour(const Options& o, int photo, double x, double y);
std::array<double, 3> canopy_colour(const Scene& s, const Options& o, int photo, double x,
                                    double y);
// Depth along the optical axis at the centre of every 4 by 4 block (0: the ray misses).
void depth_map(const Scene& s, const Camera& cam, const Photo& p, int& w4, int& h4,
               std::vector<float>& out);
// A float32 array of rows by cols as the bytes of a .npy file.
std::string npy_f32(int rows, int cols, const std::vector<float>& data);

// ---------------------------------------------------------------- the object scene
// One object on a flat textured mat at z = 0, ray-cast exactly: a box body with a pocket cut
// into its top, a vertical cylinder, a sphere and an arch handle (the upper half of a thick ring
// about an axis along y), touching without overlapping. Beyond the mat a textured floor, a few
// distant blocks and a backdrop wall all round.
struct ObjectScene {
  Eigen::Vector3d body_lo, body_hi, pocket_lo, pocket_hi;
  double cyl_x, cyl_y, cyl_r, cyl_z0, cyl_z1;
  Eigen::Vector3d sph_c;
  double sph_r;
  double arch_x, arch_z, arch_rin, arch_rout, arch_y0, arch_y1;
  Eigen::Vector3d lo, hi, centre;  // bounding box and its centre
  double L = 0, volume = 0;        // bounding-box diagonal, true volume
  double mat_half = 0;             // the mat: a square about the centre's foot
  double back_r = 0, back_h = 0;   // backdrop: the inside of a vertical cylinder about it
  std::vector<std::array<Eigen::Vector3d, 2>> blocks;  // distant boxes lo, hi
  Eigen::Vector3d sun{0, 0, 1};
  int texture = 0;  // 0 full, 1 low, 2 none
  uint32_t seed = 0;
};

// Parts of the object scene a ray can meet; below kMat the object itself.
enum ObjectPart : int {
  kBody = 0,
  kCylinder = 1,
  kSphere = 2,
  kArch = 3,
  kMat = 10,
  kFloor = 11,
  kBackdrop = 12,
  kBlock = 13  // kBlock + block index
};

struct SceneHit {
  double t = -1;
  Eigen::Vector3d n{0, 0, 1};  // outward unit normal
  int part = -1;
};

ObjectScene build_object_scene(const Options& o);
// The first surface of the object met along o + t d with t > 0 (d need not be unit).
bool object_hit(const ObjectScene& s, const Eigen::Vector3d& o, const Eigen::Vector3d& d,
                SceneHit& h);
// The first surface of the whole scene; false when the ray leaves it (above the backdrop).
bool scene_hit(const ObjectScene& s, const Eigen::Vector3d& o, const Eigen::Vector3d& d,
               SceneHit& h);
// Colour (R, G, B, 0..255) at the hit, Lambert-shaded from the sun.
std::array<double, 3> object_scene_colour(const ObjectScene& s, const Eigen::Vector3d& X,
                                          const SceneHit& h);
// Writes DIR/object/ (photos, masks, depth, surface.ply) and returns the truth's "object".
nlohmann::ordered_json run_object(const Options& o, int threads);

// EXIF of a photo without drone metadata (no GPS): the focal tags present are written.
struct ExifFields {
  std::string make, model, datetime;
  int orientation = 1;
  int w = 0, h = 0;    // stored pixel size
  int focal_35mm = 0;  // 0: not written
  std::pair<uint32_t, uint32_t> focal_mm{0, 0}, plane_xres{0, 0}, plane_yres{0, 0};  // rationals
  int plane_unit = 0;
};
// The EXIF block as TIFF bytes ("II*\0" ...).
std::vector<uint8_t> exif_tiff(const ExifFields& e);
// A JPEG stream with the EXIF block as its first segment (the encoder's JFIF header dropped).
std::vector<uint8_t> jpeg_with_exif(const std::vector<uint8_t>& jpeg,
                                    const std::vector<uint8_t>& tiff);
// The photo (BGR, 8 bit) encoded as jpg, png, tif (EXIF through exiv2) or heic (libheif, HEVC,
// with its Exif item).
std::string encode_photo(const std::vector<uint8_t>& bgr, int w, int h, const std::string& format,
                         int quality, const std::vector<uint8_t>& tiff);

// ---------------------------------------------------------------- files
// The camera as the photos' metadata records it: the true one with the focal lengths off by
// --focal-error.
Camera recorded_camera(const Camera& cam, const Options& o);
// `cam` is the true camera; the focal lengths written are recorded_camera's.
std::vector<uint8_t> jpeg_with_metadata(const std::vector<uint8_t>& jpeg, const Photo& p,
                                        const Camera& cam, const Options& o, int stored_w,
                                        int stored_h);
std::string xmp_packet(const Photo& p, const Camera& cam, const Options& o);

struct Georef {
  int epsg;
  double E0, N0;  // UTM of the local origin
};
void write_geotiff_float(const std::string& path, const Georef& g, double xmin, double ymax,
                         double cell, int w, int h, const std::vector<float>& data, double nodata);
void write_geotiff_rgb(const std::string& path, const Georef& g, double xmin, double ymax,
                       double cell, int w, int h, const std::vector<uint8_t>& rgb);
void write_xyz(const std::string& ortho_path, const std::string& dir, const Options& o);
void write_las(const std::string& path, const Scene& s, const Georef& g, const Options& o);
void write_file_atomic(const std::string& path, const std::string& data);

}  // namespace simflight
