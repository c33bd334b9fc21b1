#include "photo/fennik/height_source.hpp"

namespace velmora::fennik {

namespace {

constexpr double kSigma = 0.15, kHold = 0.3;

}  // namespace

FpValue height_key(const HeightSource& src) {
  return FpValue::list({FpValue::text(src.path_text), FpValue::text(src.crs_text),
                        FpValue::real(src.sigma.value_or(kSigma)),
                        FpValue::real(src.hold.value_or(kHold))});
}

void use_height_source(RunInput& in, DriverHost& host, const HeightSource& src,
                       const fenwor::LazBlocks& laz) {
  in.lidar_key = height_key(src);
  const std::string p = src.path;
  const std::optional<std::string> c = src.crs;
  const double h = src.hold.value_or(kHold);
  const bool dem = fenwor::is_dem(p);
  host.lidar_sig = !src.sigma && dem ? fenwor::Settings{}.DEM_SIGMA : src.sigma.value_or(kSigma);
  Progress progress = host.progress;
  Cancel cancel = host.cancel;
  host.lidar_select = [p, c, h, dem, progress, cancel, laz](
                          const std::vector<double>& rows, long long, double datum,
                          const Eigen::Vector2d& origin, long long epsg) {
    // The source's lines without their surrounding white space.
    Progress strip = [progress](const std::string& line) {
      const size_t a = line.find_first_not_of(" \t\n\r\f\v");
      const size_t b = line.find_last_not_of(" \t\n\r\f\v");
      report(progress, a == std::string::npos ? std::string() : line.substr(a, b - a + 1));
    };
    const fenwor::Selection s =
        dem ? fenwor::select_dem(p, epsg, {origin[0], origin[1]}, rows, datum, h, strip, cancel)
            : fenwor::select(p, c, epsg, {origin[0], origin[1]}, rows, datum, h, strip, cancel, {},
                             laz);
    HeightSelection out;
    out.use = s.use, out.hold = s.hold, out.z_use = s.z_use, out.z_hold = s.z_hold;
    out.n_stable = s.n_stable, out.n_in = s.n_in;
    out.before = s.before;
    return out;
  };
  host.lidar_check = [](const std::vector<double>& rows, long long,
                        const std::vector<long long>& idx, const std::vector<double>& z,
                        double dz) {
    return fenwor::check(rows, {0.0, 0.0}, idx, z, dz);
  };
}

}  // namespace velmora::fennik
