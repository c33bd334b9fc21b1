#pragma once
// Coordinate reference systems of the reader, over PROJ: the CRS a file's records name,
// the height reference of a CRS, and the mapping of point blocks into a target EPSG
// system with heights in metres. The queries follow PROJ's own CRS model (compound,
// bound, geographic, projected, geocentric, axis list with unit factors), as the host's
// CRS library sees it, so that names and decisions read the same on both sides.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "geodata/lidar/header.hpp"

struct PJconsts;
struct pj_ctx;

namespace velmora::lidar {

// A CRS description PROJ cannot interpret, or an operation it cannot build.
struct CrsError : velmora::ValueError {
  using velmora::ValueError::ValueError;
};

// One PROJ context: objects made from it share it and must be used on one thread at a
// time.
class ProjContext;

class Crs {
 public:
  // WKT text of a CRS (CrsError for text that is not WKT or not a CRS).
  static Crs from_wkt(std::string_view wkt);
  // Any description PROJ takes: "EPSG:3405", "EPSG:3405+5703", WKT, PROJ text.
  static Crs from_text(std::string_view text);
  static Crs from_epsg(long long code);

  Crs(Crs&&) noexcept;
  Crs& operator=(Crs&&) noexcept;
  ~Crs();

  std::string name() const;
  // WKT2:2019 on one line.
  std::string wkt() const;
  bool compound() const;
  bool bound() const;
  // Component `i` of a compound CRS; the source CRS of a bound one (i = 0).
  Crs component(int i) const;
  size_t components() const;
  // The kind tests see through a bound CRS to its source.
  bool geographic() const;
  bool projected() const;
  bool geocentric() const;
  // Metres (or radians) per unit of each axis, in axis order: the CRS's own coordinate
  // system, else a bound CRS's source, else the components' axes one after another.
  std::vector<double> axis_units() const;
  // PROJ's equivalence (names and identifiers aside, same definition).
  bool equals(const Crs& other) const;

  PJconsts* pj() const { return pj_; }
  const std::shared_ptr<ProjContext>& context() const { return ctx_; }

 private:
  Crs(std::shared_ptr<ProjContext> ctx, PJconsts* pj);
  static Crs create(std::shared_ptr<ProjContext> ctx, const std::string& text, const char* what);
  std::shared_ptr<ProjContext> ctx_;
  PJconsts* pj_ = nullptr;
};

// The CRS named by a file's records, the metres per stored height unit when the key
// directory names it, and where the CRS came from ("WKT", "GeoKeys", "GeoKeys tu dinh
// nghia", "GeoKeys EPSG:<code> khong nhan ra" or "khong co").
struct CrsChoice {
  std::optional<Crs> crs;
  std::optional<double> zunit;
  std::string source;
};

// WKT records (2112) first, in file order, an unreadable one skipped; then the last key
// directory (34735). A malformed key directory raises ValueError.
CrsChoice crs_from_vlrs(const std::vector<Vlr>& vlrs);

// The CRS of a file: the caller's description when one is given (any text PROJ takes;
// no height unit, source "nguoi dung"), else the one the file's records name.
CrsChoice choose_crs(const std::vector<Vlr>& vlrs, const std::optional<std::string>& user);

// The inline keys of a file's key directory: the last record 34735 of the user
// "LASF_Projection" (none, or an empty one, gives none); see `geokeys`.
std::vector<std::pair<int, int>> directory_keys(const std::vector<Vlr>& vlrs);

// The payload text of a WKT record: up to its first NUL byte, UTF-8 with each invalid
// sequence replaced by U+FFFD.
std::string wkt_text(const std::string& payload);

// (kind, name) of a CRS's height reference: "geoid" with the vertical component's name,
// "elipxoit" with the CRS name, or "khong ro" ("" without a CRS).
std::pair<std::string, std::string> vertical_datum(const Crs* crs);

// Points (x, y, z), `stride` doubles apart, as float64 rows relative to a plan origin:
// x and y less the origin's, z as it is.
std::vector<double> to_local(const double* xyz, size_t n, size_t stride, double ox, double oy);

// Maps point blocks of one file into the CRS of an EPSG code: plan coordinates
// reprojected (x east, y north, as a map reads), heights only times `zf`.
class ToEpsg {
 public:
  // LasError naming `source` when the file has no CRS; CrsError for an unknown code.
  ToEpsg(const Crs* crs, std::optional<double> zunit, const std::string& source, long long epsg);
  ToEpsg(ToEpsg&&) noexcept;
  ~ToEpsg();

  double zf() const { return zf_; }
  // True when the target is the file's own horizontal system.
  bool plan_identity() const { return op_ == nullptr; }
  // Reprojects n points whose x and y lie `stride` doubles apart, in place; a point
  // that cannot be mapped becomes infinite.
  void transform_xy(double* x, double* y, size_t n, size_t stride) const;
  // n interleaved (x, y, z) points in place.
  void apply(double* xyz, size_t n) const;
  // True when a block comes out as it went in (plan identity and Z factor 1): a caller
  // may hand back the block itself.
  bool passes_unchanged() const { return plan_identity() && zf_ == 1.0; }
  // n points whose rows lie `row` doubles apart and whose x, y and z lie `col` doubles
  // apart within a row, mapped into a new n x 3 row-major block.
  std::vector<double> map_block(const double* xyz, size_t n, size_t row, size_t col) const;

 private:
  double zf_ = 1.0;
  std::shared_ptr<ProjContext> ctx_;
  PJconsts* op_ = nullptr;
};

}  // namespace velmora::lidar
