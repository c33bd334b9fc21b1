/*
 * Lists the photographs of a folder by file name suffix and, separately, works out how much
 * coarser a seam grid has to be than the output raster. The one-argument listing hands its fixed
 * suffix set to the general one, which filters by name before it asks the file system about an
 * entry.
 */
#include "photo/brasken/listing.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <dirent.h>
#include <sys/stat.h>

#include "base/errors.hpp"

namespace velmora::brasken {

namespace {

// The suffix as a path library sees it: the last dot of the name and what follows,
// except that a leading dot alone does not start a suffix.
std::string lower_suffix(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot == name.size() - 1) return {};
  std::string s = name.substr(dot);
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

}  // namespace

std::vector<std::string> list_image_names(const std::string& folder) {
  static const std::set<std::string> jpeg = {".jpg", ".jpeg"};
  return list_image_names(folder, jpeg);
}

std::vector<std::string> list_image_names(const std::string& folder,
                                          const std::set<std::string>& suffixes) {
  DIR* d = opendir(folder.c_str());
  if (!d) throw OSError(errno, folder);
  std::vector<std::string> out;
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string suf = lower_suffix(name);
    if (suf.empty() || !suffixes.count(suf)) continue;
    struct stat st;
    // An entry that cannot be queried, such as a dangling link, is passed over and does not fail
    // the listing.
    if (stat((base + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(std::move(name));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

long long seam_factor(const Settings& s, double foot_m, double n_img, double res, double W,
                      double H) {
  double m = std::max(n_img, 1.0);
  // Solves m * px * 0.75 px * 16 bytes = budget for px: 1.2e9 bytes over 100 images give 1000. The
  // SEAM_IMG_PX cap is applied last, so it wins over the floor of 64.
  double raw = std::sqrt((double)s.SEAM_BUDGET_BYTES / (m * 0.75 * 16.0));
  double px = std::trunc(std::min(std::max(raw, 64.0), (double)s.SEAM_IMG_PX));
  if (px * res == 0.0 || s.SEAM_MAX_GRID == 0) throw ZeroDivisionError("float division by zero");
  double a = std::ceil(foot_m / (px * res));
  double b = std::ceil(std::max(W, H) / (double)s.SEAM_MAX_GRID);
  return (long long)std::max({2.0, a, b});
}

}  // namespace velmora::brasken
