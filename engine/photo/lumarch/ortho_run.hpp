#pragma once
// The orthophoto run of orthorectify as an object: one method per phase, the state one
// phase leaves for the next held as members.
//
//   start             the run facts of an earlier run cleared, the render state begun
//   surface           the sparse surface, the DEM prior, occluders, grey images and the
//                     surface source (handed in, stored, ready or swept)
//   repair            the stored preparation, or the flattening, the DSM file, the
//                     quality gate and the cross-strip reliability
//   extend            the heights beyond the points and the output extent
//   raster            the output grid, the photograph cache, the tile resume and the
//                     view geometry
//   colour_and_seams  colour balance and seam lines on the coarse seam grid, the
//                     preparation stored (ortho_colour.cpp)
//   tiles             the parallel tile loop (ortho_tiles.cpp)
//   crops             the rim and coverage crops and the coverage file
#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "photo/lumarch/ortho.hpp"
#include "photo/lumarch/render/tile_render.hpp"

namespace velmora::lumarch {

namespace ortho_detail {

std::string fmt(double x, const char* format);
std::string num(long long x);

// The error text of a guarded step, or nothing for a stop that no guard may hold
// (Cancelled, and what the host marks as not an ordinary error).
struct Guard {
  const std::function<std::optional<std::string>(const std::exception&)>* describe;
  std::optional<std::string> text(const std::exception& e) const;
};

// A fact of a record, as a number or a text.
std::optional<double> fact_number(const Facts& f, const std::string& key);
std::optional<std::string> fact_text(const Facts& f, const std::string& key);
double median_of(std::vector<double> v);
long long count_positive(const cv::Mat& m);

}  // namespace ortho_detail

class OrthoRun {
 public:
  OrthoRun(const OrthoRecord& rec, const OrthoInput& in, OrthoHost& host, const OrthoServices& svc,
           const OrthoSettings& s);
  // The phases in order. Throws the step errors, Cancelled when the host asks to stop.
  void run();

  void start();
  void surface();
  void repair();
  void extend();
  void raster();
  void colour_and_seams();
  void tiles();
  void crops();

 private:
  void say(const std::string& line) const { report(progress, line); }

  const OrthoRecord& rec;
  const OrthoInput& in;
  OrthoHost& host;
  const OrthoServices& svc;
  const OrthoSettings& S;
  const Settings& L;
  FactRecord own_facts;  // kept here when the host keeps none
  FactSink& info;
  const Progress& progress;
  ortho_detail::Guard guard;
  const size_t n;
  const double res;
  TileRenderer tr;

  // the surface and its repair
  Dsm dsm;
  bool sweep = false;
  std::optional<PrepState> prep;
  bool prep_asked = false;
  std::vector<double> means;
  std::optional<RelGrid> rel;
  std::string rim;
  // the heights beyond the points and the extent
  std::vector<double> gains, pz, wimg, himg;
  double zmin = 0, x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  Dsm dsm_real;  // the surface before the fill, which the preparation stores
  cv::Mat fillg;
  std::optional<Facts> finfo;
  // the output raster
  long long W = 0, H = 0;
  std::shared_ptr<ImageSource> cache;
  std::optional<std::string> tiles_key;
  std::optional<TileResume> resume_tiles;
  double zlo = 0, zhi = 0;
  // colour and seams
  ColourSolution colour;
  std::optional<long long> seam_f;
  std::vector<seams::WeightWindow> seam_w;
  bool have_seam_w = false;
  struct Saved {
    cv::Mat lab;
    std::vector<std::array<long long, 4>> boxes;
    double sigma = 0;
  };
  std::optional<Saved> seam_saved;
};

}  // namespace velmora::lumarch
