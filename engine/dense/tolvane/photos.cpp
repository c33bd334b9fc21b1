#include "dense/tolvane/photos.hpp"

#include <algorithm>
#include <cmath>

#include "photo/brasken/listing.hpp"
#include "photo/brasken/meta.hpp"

namespace velmora::tolvane {

std::vector<std::string> list_images(const std::string& folder, const std::set<std::string>& exts) {
  std::vector<std::string> names = brasken::list_image_names(folder, exts);
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  for (std::string& n : names) n = base + n;
  return names;
}

namespace {

// A rational with a zero denominator reads as NaN and a negative value is no lens: both
// would seed a meaningless focal length for the whole set.
bool usable(double v) { return std::isfinite(v) && v > 0.0; }

double value(const std::optional<double>& v) { return v ? *v : NAN; }

}  // namespace

ImageInfo focal_from_exif(long long w, long long h, double f35, double focal_mm, double xres,
                          double unit) {
  ImageInfo out;
  out.w = w;
  out.h = h;
  // A value so large that the focal length overflows counts as absent too.
  if (usable(f35) && usable(f35 * std::hypot((double)w, (double)h) / 43.27)) {
    out.f = f35 * std::hypot((double)w, (double)h) / 43.27;
    out.source = kSource35mm;
    return out;
  }
  if (usable(focal_mm) && usable(xres)) {
    // The unit code as an integer; codes beyond the known ones (however large) mean inch.
    const long long code = !usable(unit) ? 2 : unit >= 6.0 ? 0 : (long long)unit;
    double mm = 25.4;
    if (code == 3) mm = 10.0;
    if (code == 4) mm = 1.0;
    if (code == 5) mm = 0.001;
    const double sensor = (double)w / xres * mm;
    const double f = focal_mm / sensor * (double)w;
    if (usable(f)) {
      out.f = f;
      out.source = kSourcePlane;
      return out;
    }
  }
  out.f = 1.2 * (double)std::max(w, h);
  out.source = kSourceGuess;
  return out;
}

ImageInfo read_image_info(const std::string& path) {
  const brasken::ImageHeader hd = brasken::read_header(path);
  return focal_from_exif(hd.stored_w, hd.stored_h, value(hd.focal_35mm), value(hd.focal_length),
                         value(hd.focal_plane_xres), value(hd.focal_plane_unit));
}

}  // namespace velmora::tolvane
