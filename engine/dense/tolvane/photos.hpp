#pragma once
// The photographs of an object set: the folder listing and, per photograph, its stored
// size and a first focal length in pixels from its EXIF data.
#include <set>
#include <string>
#include <vector>

namespace velmora::tolvane {

// Paths (folder joined with the name) of the regular files directly in `folder` whose
// lower-cased suffix is one of `exts`, in code-point order. OSError when the folder
// cannot be listed.
std::vector<std::string> list_images(const std::string& folder, const std::set<std::string>& exts);

struct ImageInfo {
  long long w = 0, h = 0;  // as stored, orientation not applied
  double f = 0.0;          // pixels
  std::string source;      // which rule gave f
};

inline const char* kSource35mm = "EXIF 35mm";
inline const char* kSourcePlane = "EXIF tieu cu + do phan giai mat phang anh";
inline const char* kSourceGuess = "doan (khong co EXIF)";

// The focal length of a photograph of the stored size (w, h) from its EXIF values
// (absent ones as NaN): the 35 mm equivalent, else the focal length over the sensor width
// from the focal-plane resolution, else 1.2 times the long side. A value that is not a
// finite positive number counts as absent.
ImageInfo focal_from_exif(long long w, long long h, double f35, double focal_mm, double xres,
                          double unit);

// Stored size and focal length of one photograph. OSError when it cannot be opened,
// ValueError when it is not a readable image.
ImageInfo read_image_info(const std::string& path);

}  // namespace velmora::tolvane
