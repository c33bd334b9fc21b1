#pragma once
// The control-point table, the image-mark table and the ODM ground-control list: reading
// (with the kept-line, delimiter and number rules of these files) and writing.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "photo/drimble/settings.hpp"

namespace velmora::drimble {

// A surveyed point. `E`, `N`, `Z` are set once the point is in the local frame.
struct ControlPoint {
  std::string name;
  double x = 0.0, y = 0.0, z = 0.0;
  std::string kind;  // "drimble" or "check"
  bool local = false;
  double E = 0.0, N = 0.0, Z = 0.0;
};

// Where a point was clicked on a photograph (pixels of the stored photograph).
struct ControlMark {
  std::string image, name;
  double px = 0.0, py = 0.0;
};

// The meaningful lines: UTF-8 with replacement, BOM dropped, blank and "#" lines left out.
std::vector<std::string> kept_lines(const std::string& path);
// The kept lines split by the CSV rules with the delimiter voted by the first one.
std::vector<std::vector<std::string>> table_rows(const std::string& path);

// ValueError "Ten diem DRIMBLE bi trung nhau." when two names are equal.
std::vector<ControlPoint> read_drimble(const std::string& path, const Settings& s);
std::vector<ControlMark> read_marks(const std::string& path);
// "drimble", "odm" or "marks".
std::string sniff(const std::string& path, const Settings& s);

void write_drimble(const std::string& path, const std::vector<ControlPoint>& pts);
void write_marks(const std::string& path, const std::vector<ControlMark>& marks);

// One CSV field as the csv module writes it with minimal quoting.
std::string csv_field(const std::string& f);

struct OdmList {
  std::vector<ControlPoint> points;
  std::vector<ControlMark> marks;
  std::optional<std::string> spec;
};
// IndexError for a file without any kept line.
OdmList read_odm_list(const std::string& path);
// The label of an ODM header line (stripped); nothing when it names no system.
std::optional<std::string> odm_header_spec(const std::string& header);

}  // namespace velmora::drimble
