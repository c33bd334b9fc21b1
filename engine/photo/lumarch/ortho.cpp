/*
 * Produces an orthophoto from a reconstruction: a height surface is chosen or swept, repaired and
 * extended, then the output grid and view geometry are fixed before colour, tiles and crops.
 * OrthoRun carries its state between stages in members, so the stages depend on their order:
 * surface() leaves dsm and means, repair() settles rel and rim, and extend() sets the box and
 * photograph sizes from which raster() fills the render state tr. Several optional steps catch
 * their own errors, report them through guard and let the run continue, while a cancellation is
 * rethrown.
 */
#include "photo/lumarch/ortho.hpp"

#include "photo/lumarch/ortho_run.hpp"

#include <gdal_priv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/crs.hpp"
#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/raster.hpp"
#include "base/tiles.hpp"
#include "base/stats.hpp"
#include "photo/brasken/listing.hpp"
#include "photo/cressin/cut.hpp"
#include "photo/cressin/side_files.hpp"
#include "photo/lumarch/repair/repair.hpp"
#include "photo/lumarch/render/tile_render.hpp"
#include "photo/radiometry/correct.hpp"
#include "photo/radiometry/solve.hpp"
namespace velmora::lumarch {

namespace ortho_detail {

std::string fmt(double x, const char* format) { return py_format(x, format); }
std::string num(long long x) { return std::to_string(x); }

// Empty means a cancellation, which tells the catching step to rethrow. Any other error gives the
// host's wording when a describe hook is set, else what().
std::optional<std::string> Guard::text(const std::exception& e) const {
  if (dynamic_cast<const Cancelled*>(&e)) return std::nullopt;
  if (describe && *describe) return (*describe)(e);
  return std::string(e.what());
}

// A fact of a record, as a number.
std::optional<double> fact_number(const Facts& f, const std::string& key) {
  for (const auto& [k, v] : f.items())
    if (k == key) {
      if (auto d = std::get_if<double>(&v)) return *d;
      if (auto i = std::get_if<long long>(&v)) return double(*i);
      if (auto b = std::get_if<bool>(&v)) return double(*b);
      // A key that holds text or an empty value gives the same answer as a missing key, so callers
      // need only one test.
      return std::nullopt;
    }
  return std::nullopt;
}
std::optional<std::string> fact_text(const Facts& f, const std::string& key) {
  for (const auto& [k, v] : f.items())
    if (k == key)
      if (auto s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

double median_of(std::vector<double> v) {
  // No values, no median: the result is NaN, which is why read_dsm_file and fallback_gains test
  // for an empty list before they call this.
  if (v.empty()) return std::nan("");
  return velmora::percentile(std::span<const double>(v), 50.0);
}

long long count_positive(const cv::Mat& m) { return m.empty() ? 0 : cv::countNonZero(m > 0); }

}  // namespace ortho_detail

using namespace ortho_detail;
namespace fs = std::filesystem;

std::vector<TileKey> serpentine_tiles(long long W, long long H, long long tile) {
  TileGrid g;
  g.W = W;
  g.H = H;
  g.tile = tile;
  return g.serpentine(Strips::Rows);
}

int ortho_block_side(long long tile) {
  // Tiles of 1024 keep 512. For 768 the loop steps down from 496 and stops at 384, which divides
  // it twice. For 1000 no multiple of 16 divides the side, so the loop runs out and 512 is
  // returned.
  if (tile > 0 && tile % 512 == 0) return 512;
  for (int b = 512 - 16; b >= 16; b -= 16)
    if (tile > 0 && tile % b == 0) return b;
  return 512;
}

long long cells_across(double extent, double res) {
  const double q = extent / res;
  const double k = std::round(q);
  // A quotient of 100.0000005 lies within 1e-6 of 100 and gives 100 cells, while 100.2 is rounded
  // up to 101. A negative extent is lifted to 0.
  return std::max(0LL, (long long)(std::abs(q - k) <= 1e-6 ? k : std::ceil(q)));
}

void check_res(double res) {
  // Written as a negation so that NaN, for which res > 0 is false, is rejected along with zero and
  // negative sizes.
  if (!(res > 0)) throw ValueError("res must be > 0");
}

bool takes_ready_surface(bool dense, bool overridden, bool from_file) {
  return dense && !overridden && !from_file;
}

void check_surface(const Dsm& d, const std::string& what) {
  if (d.Z.empty() || d.Z.dims != 2 || d.Z.type() != CV_32F)
    throw ValueError(what + ": the heights must be a 2-D float32 grid");
  if (d.support.empty() || d.support.size() != d.Z.size() || d.support.type() != CV_8U)
    throw ValueError(what + ": the support must be a grid of the heights' shape");
  // NaN and non-positive sizes fail the first test, infinity the second.
  if (!(d.res > 0) || !std::isfinite(d.res)) throw ValueError(what + ": the cell size must be > 0");
  if (!std::isfinite(d.x0) || !std::isfinite(d.y1))
    throw ValueError(what + ": the grid corner must be finite");
}

Dsm read_dsm_file(const std::string& path, double e0, double n0, long long epsg) {
  raster::Raster ds = raster::Raster::open(path);
  const raster::Affine t = ds.transform();
  // The rotation terms must be exactly zero, but the two cell sides may differ by a billionth of
  // their length, so rounding in a stored transform passes while a rectangular cell is refused.
  if (t.b != 0 || t.d != 0 || !(t.a > 0) || !(t.e < 0) || std::abs(t.a + t.e) > 1e-9 * t.a)
    throw ValueError("DSM '" + path + "' is not a north-up grid of square cells; warp it to EPSG:" +
                     std::to_string(epsg) + " first");
  if (!crs::same_as_epsg(ds.crs_wkt(), epsg))
    throw ValueError("DSM '" + path + "' is not in the reconstruction's EPSG:" +
                     std::to_string(epsg) + "; warp it first");
  cv::Mat Z = ds.read(1, cv::Rect(0, 0, ds.width(), ds.height()), CV_32F);
  const std::optional<double> nd = ds.nodata(1);
  ds.close();
  cv::Mat sup(Z.size(), CV_8U);
  std::vector<double> vals;
  for (int r = 0; r < Z.rows; ++r) {
    const float* z = Z.ptr<float>(r);
    uint8_t* s = sup.ptr<uint8_t>(r);
    for (int c = 0; c < Z.cols; ++c) {
      // The cells were read as float32 while nodata is a double, so it is narrowed before the
      // comparison: a value such as -9999.1 has no exact float32 form and would otherwise never
      // match. A NaN nodata is already caught by isfinite.
      const bool ok = std::isfinite(z[c]) && !(nd && (float)*nd == z[c]);
      s[c] = ok ? 1 : 0;
      if (ok) vals.push_back(z[c]);
    }
  }
  if (vals.empty()) throw ValueError("DSM '" + path + "' holds no valid height");
  // Unsupported cells receive an ordinary height so that code interpolating across them meets no
  // nodata spike; the support grid still tells them apart.
  const float med = (float)median_of(std::move(vals));
  for (int r = 0; r < Z.rows; ++r) {
    float* z = Z.ptr<float>(r);
    const uint8_t* s = sup.ptr<uint8_t>(r);
    for (int c = 0; c < Z.cols; ++c)
      if (!s[c]) z[c] = med;
  }
  Dsm d;
  // The exact counterpart of the sum in write_dsm_file: a file corner at easting 500120 with e0 =
  // 500000 becomes x0 = 120 in the local frame.
  d.x0 = t.c - e0;
  d.y1 = t.f - n0;
  d.res = t.a;
  d.Z = Z;
  d.support = sup;
  return d;
}

void write_dsm_file(const std::string& path, const Dsm& d, double e0, double n0, long long epsg) {
  // Copying a cv::Mat shares its pixels, so without the clone the -9999 marks would be written
  // into the surface the run goes on using.
  cv::Mat out = d.Z.clone();
  out.setTo(-9999.0f, d.support == 0);
  raster::CreateSpec layout;
  layout.width = out.cols;
  layout.height = out.rows;
  layout.bands = 1;
  layout.gdal_type = GDT_Float32;
  layout.transform = raster::Affine::from_origin(e0 + d.x0, n0 + d.y1, d.res, d.res).to_gdal();
  layout.crs_wkt = crs::epsg_wkt(epsg);
  layout.nodata = -9999.0;
  raster::Raster ds = raster::Raster::create(path, layout, raster::Profile::side());
  ds.write(1, cv::Rect(0, 0, out.cols, out.rows), out);
  ds.close();
}

void write_rel_file(const std::string& path, const RelGrid& r, double e0, double n0,
                    long long epsg) {
  cv::Mat out(r.r.size(), CV_8U);
  for (int i = 0; i < out.rows; ++i)
    for (int j = 0; j < out.cols; ++j) {
      if (!r.sup.at<uint8_t>(i, j)) {
        out.at<uint8_t>(i, j) = 255;
        continue;
      }
      // A reliability of 0.876 is stored as 87. NaN is turned into 0 first, because clamp lets it
      // through and converting it to an integer is undefined. Supported cells end at 100, which
      // keeps 255 free as the nodata mark.
      double v = (double)r.r.at<float>(i, j) * 100.0;
      v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 100.0);
      out.at<uint8_t>(i, j) = (uint8_t)std::trunc(v);
    }
  raster::CreateSpec layout;
  layout.width = out.cols;
  layout.height = out.rows;
  layout.bands = 1;
  layout.gdal_type = GDT_Byte;
  layout.transform = raster::Affine::from_origin(e0 + r.x0, n0 + r.y1, r.cell, r.cell).to_gdal();
  layout.crs_wkt = crs::epsg_wkt(epsg);
  layout.nodata = 255.0;
  raster::Raster ds = raster::Raster::create(path, layout, raster::Profile::side());
  ds.write(1, cv::Rect(0, 0, out.cols, out.rows), out);
  ds.close();
}

std::vector<double> fallback_gains(const std::vector<double>& means) {
  std::vector<double> pos;
  for (double m : means)
    if (m > 0) pos.push_back(m);
  std::vector<double> g(means.size(), 1.0);
  if (pos.empty()) return g;
  const double med = median_of(pos);
  // Means of 100, 120 and 160 have the median 120 and give 1.2, 1.0 and 0.75, clipped to 1.18, 1.0
  // and 0.85. The floor of 1 keeps a black photograph with mean 0 from dividing by zero; it ends
  // at 1.18.
  for (size_t i = 0; i < means.size(); ++i)
    g[i] = std::clamp(med / std::max(means[i], 1.0), 0.85, 1.18);
  return g;
}

// Run facts go to the host's store when it has one, else to the run's own. The guard keeps the
// address of the host's describe hook, so the host must outlive this object. The render state
// receives its fixed inputs here; surface, grid and views follow in raster().
OrthoRun::OrthoRun(const OrthoRecord& rec_, const OrthoInput& in_, OrthoHost& host_,
                   const OrthoServices& svc_, const OrthoSettings& s)
    : rec(rec_),
      in(in_),
      host(host_),
      svc(svc_),
      S(s),
      L(s.lumarch),
      info(host_.facts ? *host_.facts : own_facts),
      progress(host_.progress),
      guard{&host_.describe},
      n(rec_.n()),
      res(in_.res) {
  if (rec.paths.size() != n || rec.names.size() != n)
    throw ValueError("the record's paths must name every camera");
  tr.fennik = rec.cams;
  tr.paths = rec.paths;
  tr.out_path = in.out_path;
  tr.res = in.res;
  tr.progress = progress;
  tr.ck = host.checkpoint;
  tr.settings = L;
  tr.radiometry = S.radiometry;
}

void OrthoRun::run() {
  start();
  surface();
  repair();
  extend();
  raster();
  colour_and_seams();
  tiles();
  crops();
}

void OrthoRun::start() {
  // ---- start of the run
  if (svc.lower_priority) svc.lower_priority();
  const bool plane_xy = L.COLOR_BALANCE && S.radiometry.PLANE;
  tr.PLANE_XY = plane_xy;
  // The host's fact store can outlive a run, and these keys are set only on some paths. Erasing
  // them first keeps a value such as an old crop_lost from being read as a result of this run.
  info.erase("seam_geojson");
  info.erase("seam_edit");
  for (const char* k :
       {"dsm_conf", "seam_over_high", "high_frac", "seam_hcost_scale", "seam_cell_m", "crop_lost",
        "cov_path", "dsm_filled", "dsm_fill", "dsm_dem_prior", "tile_workers", "color_balance",
        "rim_low", "lowtex", "seam_consensus", "dsm_c2f", "dsm_poor", "water"})
    info.erase(k);
  // A reliability file named by an earlier run is not this run's.
  info.erase("rel_path");
}

void OrthoRun::surface() {
  // ---- sparse surface, DEM prior, occluders, grey images
  dsm = build_dsm(rec.X, 5.0, L.DSM_RES, L.SUPPORT_M, L.OUTLIER_M);
  // The prior reshapes the sparse surface, so it is skipped when an override, a stored file or a
  // ready surface is given, the sources that can take that surface's place further down.
  if (!in.dsm_override && L.FILL_DSM && in.fill_dem && !in.dsm_in && !in.dsm_ready) {
    try {
      auto [d, pinfo] = svc.dem_prior(dsm);
      dsm = d;
      if (pinfo) {
        if (auto pf = fact_number(*pinfo, "prior_frac")) {
          info.set_record("dsm_dem_prior", *pinfo);
          say("  Mốc độ cao theo DEM cho " + fmt(*pf * 100.0, ".0f") +
              "% ô xa điểm 3D (thay mặt phẳng trung vị) trước khi quét độ cao");
        }
      }
    } catch (const std::exception& e) {
      auto t = guard.text(e);
      if (!t) throw;
      say("  Khong dung duoc DEM lam moc do cao (" + *t + "); bo qua");
    }
  }
  std::shared_ptr<const OccluderMap> occl;
  // An empty map counts as none given, so a null pointer in tr.occl is the single sign that
  // occlusion is not tested.
  if (L.OCCLUDE && in.occl && !in.occl->empty()) occl = in.occl;
  tr.occl = occl;
  if (occl) say("Kiem tra che khuat bang do sau SORVIL: " + num((long long)occl->size()) + " anh");
  sweep = !in.dsm_override && !in.dsm_in && in.dense && !in.dsm_ready;
  // A stored preparation replaces whatever surface the sweep would make: looked up first,
  // it spares a resumed run the sweep, which is most of the time before the tiles.
  if (sweep) {
    prep = svc.load_prep();
    // Tells repair() that the lookup has been made, even when it found nothing. Runs that need no
    // sweep leave the lookup to repair().
    prep_asked = true;
    if (prep) sweep = false;
  }
  // Must follow the preparation lookup: when one is found, sweep is already false and only the
  // means are computed, not the grey images the sweep would need.
  means = sweep ? svc.prepare_gray() : svc.image_means();
  if (means.size() != n) throw ValueError("the mean brightness must cover every camera");

  // ---- surface source
  if (in.dsm_override) {
    dsm = *in.dsm_override;
    say("Dung DSM dung san tu ban do do sau SORVIL (o " + fmt(dsm.res, "g") + " m)");
  } else if (in.dsm_in) {
    dsm = read_dsm_file(*in.dsm_in, rec.e0, rec.n0, rec.epsg);
    say("Dung lai DSM da luu: " + *in.dsm_in);
  } else if (in.dense && in.dsm_ready) {
    dsm = in.dsm_ready->dsm;
    info.set("dsm_conf", in.dsm_ready->share);
    say("Chay tiep: dung lai ban do do cao da dung o lan truoc, bo qua buoc quet");
  } else if (in.dense && sweep) {
    // When a stored preparation has cleared sweep, neither this branch nor an earlier one need
    // apply: dsm then stays sparse until repair() puts the prepared surface in its place. A run
    // that is not dense and has no given surface keeps the sparse one.
    say("Dung DSM day bang quet mat phang da goc nhin");
    auto [d, conf] = svc.dense_dsm(dsm);
    dsm = d;
    info.set("dsm_conf", conf);
    // The overlay may return any grid, so its result is checked before use, and an error here ends
    // the run. The dsm_done hook below receives the surface after the overlay, and its failure is
    // only reported.
    if (in.dsm_overlay) {
      dsm = in.dsm_overlay(dsm);
      check_surface(dsm, "dsm_overlay");
    }
    if (in.dsm_done) {
      try {
        in.dsm_done(dsm, conf);
      } catch (const std::exception& e) {
        auto t = guard.text(e);
        if (!t) throw;
        say("  Khong luu duoc moc ban do do cao (" + *t + ")");
      }
    }
  }
}

void OrthoRun::repair() {
  // ---- repair, or the stored preparation
  if (!prep_asked) prep = svc.load_prep();
  rim = in.rim;
  if (prep) {
    // The stored result stands in for the whole else branch: flattening, quality gate and
    // reliability are not run again. The stored rim mode also replaces the requested one, since
    // the reliability step may have changed it to none.
    dsm = prep->dsm;
    rel = prep->rel;
    rim = prep->rim;
    if (prep->restore_info) prep->restore_info();
    say("Chay tiep: dung lai ban do do cao da xu ly, can mau va duong ghep cua lan truoc");
    // A side file asked for but gone (deleted, or a run stopped before writing it) is
    // written again from the restored surface and grid: the end of the run cuts it.
    if (in.dsm_path && !fs::exists(*in.dsm_path))
      write_dsm_file(*in.dsm_path, dsm, rec.e0, rec.n0, rec.epsg);
    if (in.rel_path && rel && !fs::exists(*in.rel_path)) {
      write_rel_file(*in.rel_path, *rel, rec.e0, rec.n0, rec.epsg);
      info.set("rel_path", in.rel_path_text);
    }
  } else {
    if (L.FLAT_LOWTEX) {
      const auto t0 = std::chrono::steady_clock::now();
      try {
        Lowtex lt = svc.lowtex(dsm);
        dsm = lt.dsm;
        if (lt.record_water) lt.record_water();
        long long pits = 0;
        // Without a marked cell there is nowhere to look for pits, so the search is skipped and
        // the recorded count stays 0.
        if (count_positive(lt.mask) > 0) {
          const PitResult pr = remove_pits(dsm, L.PIT_M, 16.0, &lt.mask, 5.0);
          if (pr.found) dsm.Z = pr.Z;
          pits = pr.count;
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        Facts rec_lt;
        rec_lt.set("regions", lt.regions);
        rec_lt.set("dry", lt.dry);
        rec_lt.set("frac", lt.frac);
        rec_lt.set("pits", pits);
        rec_lt.set("seconds", secs);
        // A value that was not measured is recorded as an explicit empty entry, so the key is
        // present in the record either way.
        auto opt = [](const std::optional<double>& v) -> FactValue {
          return v ? FactValue(*v) : FactValue(std::monostate{});
        };
        rec_lt.set("noise", opt(lt.noise));
        rec_lt.set("sd", opt(lt.sd));
        rec_lt.set("water_v", opt(lt.water_v));
        info.set_record("lowtex", rec_lt);
        if (lt.water_v) {
          std::string line = "  Ngưỡng của bộ ảnh: ít chi tiết khi độ lệch chuẩn xám < " +
                             (lt.sd ? fmt(*lt.sd, ".1f") : std::string("None"));
          if (lt.noise) line += " (nhiễu ảnh " + fmt(*lt.noise, ".2f") + ")";
          line += "; mặt nước khi độ sáng < " + fmt(*lt.water_v, ".0f");
          say(line);
        }
        if (lt.regions != 0 || pits != 0)
          say("  Vung it chi tiet (mat nuoc...): ep phang " + num(lt.regions) + " vung (" +
              fmt(100.0 * lt.frac, ".1f") + "% dien tich), lap " + num(pits) +
              " ho nhon trong DSM");
      } catch (const std::exception& e) {
        auto t = guard.text(e);
        if (!t) throw;
        say("  Khong xu ly duoc vung it chi tiet (" + *t + "); bo qua");
      }
    }

    // ---- DSM file and quality gate
    if (in.dsm_path) write_dsm_file(*in.dsm_path, dsm, rec.e0, rec.n0, rec.epsg);
    // The DSM file has just been written, so the smoothing here and the rim smoothing below change
    // the surface the photographs are projected on without reaching that file.
    if (in.dense && L.DSM_POOR_M > 0 && !in.dsm_override) {
      try {
        const double q = dsm_quality(dsm, rec.X);
        Facts poor;
        poor.set("med_m", q);
        poor.set("used", q > L.DSM_POOR_M);
        info.set_record("dsm_poor", poor);
        if (q > L.DSM_POOR_M) {
          Dsm sm = dsm;
          sm.Z = smooth_surface(dsm.Z, dsm.res, L.POOR_MED_M, L.POOR_SIG_M);
          dsm = sm;
          say("  DSM lech diem Fennik trung vi " + fmt(q, ".1f") + " m (> " +
              fmt(L.DSM_POOR_M, "g") +
              " m): nan anh tren mat lam muot de mat dat, loi di khong luon song");
        }
      } catch (const std::exception& e) {
        auto t = guard.text(e);
        if (!t) throw;
        say("  Khong kiem tra duoc chat luong DSM (" + *t + "); bo qua");
      }
    }

    // ---- cross-strip reliability
    if (rim != "none" && n >= 6) {
      // With fewer than six cameras, or with rim set to none, this step is skipped and rel stays
      // empty. That disables the rim crop in crops() and records rim_mode as none.
      try {
        rel = svc.reliability(dsm);
        // The share decides between three cases. Below 0.01 the surface is left as it is; above
        // 0.98 there is no second strip to compare with, so rim becomes none; between them, 0.37
        // is reported as 37% and the surface is smoothed if rim asks for it.
        const double low = svc.rel_low(*rel);
        info.set("rim_low", low);
        if (low < 0.01)
          say("  Do phu ngang: toan vung duoc nhieu dai bay kiem chung");
        else if (low > 0.98) {
          say("  Do phu ngang: chi co mot dai bay, khong the kiem chung cheo (giu nguyen)");
          rim = "none";
        } else
          say("  Do phu ngang: " + fmt(low * 100.0, ".0f") +
              "% dien tich chi co anh cua mot dai bay (vung ria, kem tin cay)");
        if (rim == "smooth" && low >= 0.01 && low <= 0.98) {
          dsm = svc.regularize(dsm, *rel);
          say("  Lam muot DSM o vung ria kem tin cay de anh khong bi keo gian (van giu anh, "
              "khong cat)");
        }
        if (in.rel_path) {
          write_rel_file(*in.rel_path, *rel, rec.e0, rec.n0, rec.epsg);
          info.set("rel_path", in.rel_path_text);
        }
      } catch (const std::exception& e) {
        auto t = guard.text(e);
        if (!t) throw;
        say("  Khong tinh duoc do tin cay ngang (" + *t + "); bo qua");
        // The failure may come after the grid was computed, for instance while its file is
        // written. Dropping it keeps crops() from cutting by a result reported as skipped.
        rel.reset();
      }
    }
  }
  info.set("rim_mode", rel ? rim : std::string("none"));
}

void OrthoRun::extend() {
  // ---- heights beyond the points
  gains = fallback_gains(means);
  pz.assign((size_t)rec.X.rows(), 0.0);
  for (Eigen::Index i = 0; i < rec.X.rows(); ++i) pz[(size_t)i] = rec.X(i, 2);
  // The first percentile instead of the minimum, so that a few stray points far below the ground
  // do not inflate the view radii raster() derives from zmin.
  zmin = velmora::percentile(std::span<const double>(pz), 1.0);
  wimg.assign(n, 0.0);
  himg.assign(n, 0.0);
  {
    const auto wh = svc.image_sizes();
    if (wh.size() < n) throw ValueError("image_sizes gave fewer sizes than cameras");
    for (size_t i = 0; i < n; ++i) {
      wimg[i] = wh[i][0];
      himg[i] = wh[i][1];
    }
  }
  // The output box begins as the extent of the points with 5 m added on each side.
  x0 = rec.X.col(0).minCoeff() - 5.0;
  x1 = rec.X.col(0).maxCoeff() + 5.0;
  y0 = rec.X.col(1).minCoeff() - 5.0;
  y1 = rec.X.col(1).maxCoeff() + 5.0;
  dsm_real = dsm;
  if (L.FILL_DSM) {
    std::optional<Extended> ext;
    // Declared outside the try so that only the call is guarded: after a failure or an empty
    // result, the surface, zmin and the box stay as the points gave them.
    try {
      ext = svc.extend_dsm(dsm, wimg, himg);
    } catch (const std::exception& e) {
      auto t = guard.text(e);
      if (!t) throw;
      say("  Khong lap duoc do cao ngoai vung co diem 3D (" + *t + "); bo qua");
    }
    if (ext) {
      dsm = ext->dsm;
      fillg = ext->fill;
      finfo = ext->info;
      // A fill sum of 2000 over 10000 supported cells gives 0.2, reported as 20%. The floor of 1
      // prevents a division by zero when no cell is supported.
      const double filled = cv::sum(fillg)[0] / std::max(1.0, (double)count_positive(dsm.support));
      info.set("dsm_filled", filled);
      info.set_record("dsm_fill", *finfo);
      std::string method;
      if (fact_text(*finfo, "source") == std::optional<std::string>("dem"))
        method = "theo DEM (thử đoán phần bị che: DEM lệch " +
                 fmt(fact_number(*finfo, "cv_dem").value_or(NAN), ".1f") + " m, mặt phẳng " +
                 fmt(fact_number(*finfo, "cv_plane").value_or(NAN), ".1f") + " m)";
      else
        method = "bằng mặt phẳng nghiêng kéo dài từ vùng xung quanh";
      say("  Lấp độ cao ở vùng không có điểm 3D (chỉ 1 ảnh thấy...) " + method + ": " +
          fmt(filled * 100.0, ".0f") + "% vùng có ảnh; vị trí ở đó kém tin cậy");
      if (auto z = fact_number(*finfo, "zmin"); z && *z < zmin) zmin = *z;
      // The box holds x minimum, x maximum, y minimum and y maximum in that order. Sides only move
      // outwards, so the points and their margin stay inside the output.
      if (ext->box[0] < x0) x0 = ext->box[0];
      if (ext->box[1] > x1) x1 = ext->box[1];
      if (ext->box[2] < y0) y0 = ext->box[2];
      if (ext->box[3] > y1) y1 = ext->box[3];
    }
  }
}

void OrthoRun::raster() {
  // ---- output raster, tile resume, view geometry
  W = cells_across(x1 - x0, res);
  H = cells_across(y1 - y0, res);
  say("Anh truc giao " + num(W) + " x " + num(H) + " px, " + fmt(res, ".3f") + " m/px; " +
      num((long long)n) + " camera");
  cache = svc.image_cache(res);
  CheckpointStore* ck = host.checkpoint;
  // The key combines the caller's key with output path, raster size, cell size, crop and seam
  // choice. Changing one of them changes the digest, so tiles finished under other settings are
  // not taken up.
  if (ck && ck->active() && in.ck_key)
    tiles_key = ck->digest({in.ck_key_value, FpValue::text(in.out_text), FpValue::integer(W),
                            FpValue::integer(H), FpValue::real(res), FpValue::integer(in.crop),
                            FpValue::boolean(in.seam)});
  if (tiles_key) resume_tiles = svc.load_tiles(*tiles_key, W, H);
  // Resumed tiles already stand in the output file, so it is removed only when there are none to
  // resume, which includes runs without an active checkpoint or a key.
  if (!resume_tiles) svc.remove_output();
  std::vector<double> radius(n);
  // Ground distance from the image centre to a corner, plus 5%. At 100 m above zmin with f = 4000
  // px, a 4000 x 3000 photograph has 0.025 m per pixel and a half diagonal of 2500 px: 62.5 m,
  // widened to 65.6 m.
  for (size_t i = 0; i < n; ++i)
    radius[i] = (rec.cams[i].C.z() - zmin) / rec.cams[i].f * 0.5 *
                std::sqrt(wimg[i] * wimg[i] + himg[i] * himg[i]) * 1.05;
  // Percentiles keep stray points from stretching the height range, and the margins leave room
  // beyond them: 12 m and 48 m give a range from -8 to 108 m.
  zlo = velmora::percentile(std::span<const double>(pz), 0.5) - 20.0;
  zhi = velmora::percentile(std::span<const double>(pz), 99.5) + 60.0;
  if (!fillg.empty() && finfo) {
    // Filled heights can only widen the range. With -8 to 108 m, a fill minimum of 0 changes
    // nothing because -5 is higher than -8, while a fill maximum of 95 raises the top to 115.
    if (auto z = fact_number(*finfo, "zmin"); z && *z - 5.0 < zlo) zlo = *z - 5.0;
    if (auto z = fact_number(*finfo, "zmax"); z && *z + 20.0 > zhi) zhi = *z + 20.0;
  }
  const ViewGeometry views = svc.views(radius, zlo, zhi);
  if (views.vbox.size() != n || views.oblique.size() != n)
    throw ValueError("the view boxes and oblique flags must cover every camera");

  // The render state the tiles read: final from here on, except the colour and seams.
  tr.dsm = dsm;
  // An empty matrix becomes an empty optional, so the renderer can tell a run without filled
  // heights from one with a fill grid.
  tr.fillg = fillg.empty() ? std::optional<cv::Mat>() : std::optional<cv::Mat>(fillg);
  {
    std::vector<double> cx(n), cy(n);
    for (size_t i = 0; i < n; ++i) cx[i] = rec.cams[i].cx(), cy[i] = rec.cams[i].cy();
    tr.cx = std::move(cx);
    tr.cy = std::move(cy);
  }
  tr.wimg = wimg;
  tr.himg = himg;
  tr.gains = gains;
  tr.x0 = x0;
  tr.y1 = y1;
  tr.W = W;
  tr.H = H;
  tr.cache = cache;
  tr.tiles_key = tiles_key;
  tr.zrange = std::array<double, 2>{zlo, zhi};
  tr.vbox = views.vbox;
  tr.obl_ = views.oblique;
  tr.max_gsd_ = views.max_gsd;
}

void OrthoRun::crops() {
  // ---- final crops and coverage file
  cressin::Coverage& cov = *tr.cov.mut();
  if (rel && rim == "crop") {
    cressin::MaskGrid mg;
    mg.res = rel->cell;
    mg.k = 1;
    // The mask is applied to georeferenced files, so the grid's local corner is moved back to
    // projected coordinates by adding the origin.
    mg.ox = rec.e0 + rel->x0;
    mg.oy = rec.n0 + rel->y1;
    cv::Mat mf;
    cv::Mat keep = rel->r >= 0.5;
    // An OpenCV comparison yields 255 for true, so the scale turns the mask into weights of 1 and
    // 0; a reliability of exactly 0.5 is kept.
    keep.convertTo(mf, CV_32F, 1.0 / 255.0);
    cressin::apply(in.out_path, mg, mf, "ortho");
    if (in.dsm_path) cressin::apply(*in.dsm_path, mg, mf, "dsm");
    say("  Cat bo vung ria chi co anh cua mot dai bay (" +
        fmt(info.number("rim_low").value_or(0.0) * 100.0, ".0f") + "% dien tich)");
  }
  if (in.crop != 0) {
    // Comes after the rim crop, so the loss is measured on files whose unreliable edges may
    // already be cut away.
    const double lost =
        cressin::crop_outputs(cov, in.out_path, in.dsm_path, progress, (int)in.crop, 1.0);
    info.set("crop_lost", lost);
  }
  // Coverage is saved even when crop is 0. If no path comes back, the fact is still set, as an
  // empty value.
  const std::optional<std::string> cp =
      cressin::save_coverage(cov.grid, cov.totals, in.out_path, in.crop, S.cressin);
  info.set("cov_path", cp ? FactValue(*cp) : FactValue(std::monostate{}));
}

void orthorectify(const OrthoRecord& rec, const OrthoInput& in, OrthoHost& host,
                  const OrthoServices& svc, const OrthoSettings& S) {
  OrthoRun(rec, in, host, svc, S).run();
}

}  // namespace velmora::lumarch
