#include "photo/lumarch/ortho.hpp"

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
#include "base/stats.hpp"
#include "photo/brasken/listing.hpp"
#include "photo/cressin/cut.hpp"
#include "photo/cressin/side_files.hpp"
#include "photo/lumarch/repair/repair.hpp"
#include "photo/lumarch/render/tile_render.hpp"
#include "photo/radiometry/correct.hpp"
#include "photo/radiometry/solve.hpp"

namespace velmora::lumarch {

namespace {

namespace fs = std::filesystem;

std::string fmt(double x, const char* format) { return py_format(x, format); }
std::string num(long long x) { return std::to_string(x); }

// The error text of a guarded step, or nothing for a stop that no guard may hold
// (Cancelled, and what the host marks as not an ordinary error).
struct Guard {
  const std::function<std::optional<std::string>(const std::exception&)>* describe;
  std::optional<std::string> text(const std::exception& e) const {
    if (dynamic_cast<const Cancelled*>(&e)) return std::nullopt;
    if (describe && *describe) return (*describe)(e);
    return std::string(e.what());
  }
};

// A fact of a record, as a number.
std::optional<double> fact_number(const Facts& f, const std::string& key) {
  for (const auto& [k, v] : f.items())
    if (k == key) {
      if (auto d = std::get_if<double>(&v)) return *d;
      if (auto i = std::get_if<long long>(&v)) return double(*i);
      if (auto b = std::get_if<bool>(&v)) return double(*b);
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
  if (v.empty()) return std::nan("");
  return velmora::percentile(std::span<const double>(v), 50.0);
}

long long count_positive(const cv::Mat& m) { return m.empty() ? 0 : cv::countNonZero(m > 0); }

// A fixed pool of tile threads; a task not started when `abort` is set never runs.
class TilePool {
 public:
  explicit TilePool(long long n) {
    for (long long i = 0; i < n; ++i) th_.emplace_back([this] { work(); });
  }
  ~TilePool() { join(); }
  void submit(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  void join() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : th_)
      if (t.joinable()) t.join();
    th_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        f = std::move(q_.front());
        q_.pop_front();
      }
      f();
    }
  }
  std::vector<std::thread> th_;
  std::deque<std::function<void()>> q_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace

std::vector<TileKey> serpentine_tiles(long long W, long long H, long long tile) {
  std::vector<TileKey> out;
  long long row = 0;
  for (long long ty = 0; ty < H; ty += tile, ++row) {
    std::vector<TileKey> r;
    for (long long tx = 0; tx < W; tx += tile) r.emplace_back(tx, ty);
    if (row % 2 == 1) std::reverse(r.begin(), r.end());
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

void check_surface(const Dsm& d, const std::string& what) {
  if (d.Z.empty() || d.Z.dims != 2 || d.Z.type() != CV_32F)
    throw ValueError(what + ": the heights must be a 2-D float32 grid");
  if (d.support.empty() || d.support.size() != d.Z.size() || d.support.type() != CV_8U)
    throw ValueError(what + ": the support must be a grid of the heights' shape");
  if (!(d.res > 0) || !std::isfinite(d.res)) throw ValueError(what + ": the cell size must be > 0");
  if (!std::isfinite(d.x0) || !std::isfinite(d.y1))
    throw ValueError(what + ": the grid corner must be finite");
}

Dsm read_dsm_file(const std::string& path, double e0, double n0, long long epsg) {
  raster::Raster ds = raster::Raster::open(path);
  const raster::Affine t = ds.transform();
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
      const bool ok = std::isfinite(z[c]) && !(nd && (float)*nd == z[c]);
      s[c] = ok ? 1 : 0;
      if (ok) vals.push_back(z[c]);
    }
  }
  if (vals.empty()) throw ValueError("DSM '" + path + "' holds no valid height");
  const float med = (float)median_of(std::move(vals));
  for (int r = 0; r < Z.rows; ++r) {
    float* z = Z.ptr<float>(r);
    const uint8_t* s = sup.ptr<uint8_t>(r);
    for (int c = 0; c < Z.cols; ++c)
      if (!s[c]) z[c] = med;
  }
  Dsm d;
  d.x0 = t.c - e0;
  d.y1 = t.f - n0;
  d.res = t.a;
  d.Z = Z;
  d.support = sup;
  return d;
}

void write_dsm_file(const std::string& path, const Dsm& d, double e0, double n0, long long epsg) {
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
  for (size_t i = 0; i < means.size(); ++i)
    g[i] = std::clamp(med / std::max(means[i], 1.0), 0.85, 1.18);
  return g;
}

void orthorectify(const OrthoRecord& rec, const OrthoInput& in, OrthoHost& host,
                  const OrthoServices& svc, const OrthoSettings& S) {
  const Settings& L = S.lumarch;
  RunInfo& info = *host.info;
  const Progress& progress = host.progress;
  auto say = [&](const std::string& line) { report(progress, line); };
  Guard guard{&host.describe};
  const size_t n = rec.n();
  if (rec.paths.size() != n || rec.names.size() != n)
    throw ValueError("the record's paths must name every camera");
  TileRenderer tr;
  tr.fennik = rec.cams;
  tr.paths = rec.paths;
  tr.out_path = in.out_path;
  tr.res = in.res;
  tr.progress = progress;
  tr.ck = host.checkpoint;
  tr.settings = L;
  tr.radiometry = S.radiometry;

  // ---- start of the run
  if (svc.lower_priority) svc.lower_priority();
  const bool plane_xy = L.COLOR_BALANCE && S.radiometry.PLANE;
  tr.PLANE_XY = plane_xy;
  info.erase("seam_geojson");
  info.erase("seam_edit");
  for (const char* k :
       {"dsm_conf", "seam_over_high", "high_frac", "seam_hcost_scale", "seam_cell_m", "crop_lost",
        "cov_path", "dsm_filled", "dsm_fill", "dsm_dem_prior", "tile_workers", "color_balance",
        "rim_low", "lowtex", "seam_consensus", "dsm_c2f", "dsm_poor", "water"})
    info.erase(k);
  // A reliability file named by an earlier run is not this run's.
  info.erase("rel_path");

  // ---- sparse surface, DEM prior, occluders, grey images
  Dsm dsm = build_dsm(rec.X, 5.0, L.DSM_RES, L.SUPPORT_M, L.OUTLIER_M);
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
  if (L.OCCLUDE && in.occl && !in.occl->empty()) occl = in.occl;
  tr.occl = occl;
  if (occl) say("Kiem tra che khuat bang do sau SORVIL: " + num((long long)occl->size()) + " anh");
  bool sweep = !in.dsm_override && !in.dsm_in && in.dense && !in.dsm_ready;
  // A stored preparation replaces whatever surface the sweep would make: looked up first,
  // it spares a resumed run the sweep, which is most of the time before the tiles.
  std::optional<PrepState> prep;
  bool prep_asked = false;
  if (sweep) {
    prep = svc.load_prep();
    prep_asked = true;
    if (prep) sweep = false;
  }
  const std::vector<double> means = sweep ? svc.prepare_gray() : svc.image_means();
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
    say("Dung DSM day bang quet mat phang da goc nhin");
    auto [d, conf] = svc.dense_dsm(dsm);
    dsm = d;
    info.set("dsm_conf", conf);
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

  // ---- repair, or the stored preparation
  if (!prep_asked) prep = svc.load_prep();
  std::optional<RelGrid> rel;
  std::string rim = in.rim;
  if (prep) {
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
      try {
        rel = svc.reliability(dsm);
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
        rel.reset();
      }
    }
  }
  info.set("rim_mode", rel ? rim : std::string("none"));

  // ---- heights beyond the points
  std::vector<double> gains = fallback_gains(means);
  std::vector<double> pz((size_t)rec.X.rows());
  for (Eigen::Index i = 0; i < rec.X.rows(); ++i) pz[(size_t)i] = rec.X(i, 2);
  double zmin = velmora::percentile(std::span<const double>(pz), 1.0);
  std::vector<double> wimg(n), himg(n);
  {
    const auto wh = svc.image_sizes();
    if (wh.size() < n) throw ValueError("image_sizes gave fewer sizes than cameras");
    for (size_t i = 0; i < n; ++i) {
      wimg[i] = wh[i][0];
      himg[i] = wh[i][1];
    }
  }
  double x0 = rec.X.col(0).minCoeff() - 5.0, x1 = rec.X.col(0).maxCoeff() + 5.0;
  double y0 = rec.X.col(1).minCoeff() - 5.0, y1 = rec.X.col(1).maxCoeff() + 5.0;
  const Dsm dsm_real = dsm;
  cv::Mat fillg;
  std::optional<Facts> finfo;
  if (L.FILL_DSM) {
    std::optional<Extended> ext;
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
      if (ext->box[0] < x0) x0 = ext->box[0];
      if (ext->box[1] > x1) x1 = ext->box[1];
      if (ext->box[2] < y0) y0 = ext->box[2];
      if (ext->box[3] > y1) y1 = ext->box[3];
    }
  }

  // ---- output raster, tile resume, view geometry
  const double res = in.res;
  const long long W = (long long)std::ceil((x1 - x0) / res);
  const long long H = (long long)std::ceil((y1 - y0) / res);
  say("Anh truc giao " + num(W) + " x " + num(H) + " px, " + fmt(res, ".3f") + " m/px; " +
      num((long long)n) + " camera");
  std::shared_ptr<ImageSource> cache = svc.image_cache(res);
  std::optional<std::string> tiles_key;
  CheckpointStore* ck = host.checkpoint;
  if (ck && ck->active() && in.ck_key)
    tiles_key = ck->digest({in.ck_key_value, FpValue::text(in.out_text), FpValue::integer(W),
                            FpValue::integer(H), FpValue::real(res), FpValue::integer(in.crop),
                            FpValue::boolean(in.seam)});
  std::optional<TileResume> resume_tiles;
  if (tiles_key) resume_tiles = svc.load_tiles(*tiles_key, W, H);
  if (!resume_tiles) svc.remove_output();
  std::vector<double> radius(n);
  for (size_t i = 0; i < n; ++i)
    radius[i] = (rec.cams.C[i].z() - zmin) / rec.cams.f[i] * 0.5 *
                std::sqrt(wimg[i] * wimg[i] + himg[i] * himg[i]) * 1.05;
  double zlo = velmora::percentile(std::span<const double>(pz), 0.5) - 20.0;
  double zhi = velmora::percentile(std::span<const double>(pz), 99.5) + 60.0;
  if (!fillg.empty() && finfo) {
    if (auto z = fact_number(*finfo, "zmin"); z && *z - 5.0 < zlo) zlo = *z - 5.0;
    if (auto z = fact_number(*finfo, "zmax"); z && *z + 20.0 > zhi) zhi = *z + 20.0;
  }
  const ViewGeometry views = svc.views(radius, zlo, zhi);
  if (views.vbox.size() != n || views.oblique.size() != n)
    throw ValueError("the view boxes and oblique flags must cover every camera");

  // The render state the tiles read: final from here on, except the colour and seams.
  tr.dsm = dsm;
  tr.fillg = fillg.empty() ? std::optional<cv::Mat>() : std::optional<cv::Mat>(fillg);
  tr.cx = rec.cams.cx;
  tr.cy = rec.cams.cy;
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

  // ---- colour and seams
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
  const double E0 = rec.e0 + x0, N1 = rec.n0 + y1;

  if (prep) {
    seam_f = prep->seam_f;
    colour.gain3 = prep->gain3;
    colour.vig = prep->vig;
    colour.plane3 = prep->plane3;
    colour.gamma3 = prep->gamma3;
    if (!prep->lab.empty()) {
      std::vector<seams::Box> bx;
      for (const auto& b : prep->boxes) bx.push_back({b[0], b[1], b[2], b[3]});
      seam_w = seams::label_weights(prep->lab, bx, prep->sigma);
      have_seam_w = true;
    }
  } else {
    if (n >= 2 && (in.seam || L.COLOR_BALANCE)) {
      say(std::string("Can mau giua cac anh") + (in.seam ? " va tim duong ghep toi uu" : ""));
      try {
        std::vector<double> fp(n);
        for (size_t i = 0; i < n; ++i)
          fp[i] = (rec.cams.C[i].z() - zmin) / rec.cams.f[i] * std::max(wimg[i], himg[i]);
        const double foot = median_of(fp);
        const long long f =
            brasken::seam_factor(S.brasken, foot, (double)n, res, (double)W, (double)H);
        const double rl = res * (double)f;
        const long long Wl2 = (W + f - 1) / f, Hl = (H + f - 1) / f;
        info.set("seam_f", f);
        info.set("seam_cell_m", rl);
        cv::Mat XX((int)Hl, (int)Wl2, CV_32F), YY((int)Hl, (int)Wl2, CV_32F);
        std::vector<double> xs((size_t)Wl2), ys((size_t)Hl);
        for (long long c = 0; c < Wl2; ++c) xs[(size_t)c] = x0 + ((double)c + 0.5) * rl;
        for (long long r = 0; r < Hl; ++r) ys[(size_t)r] = y1 - ((double)r + 0.5) * rl;
        for (int r = 0; r < (int)Hl; ++r)
          for (int c = 0; c < (int)Wl2; ++c) {
            XX.at<float>(r, c) = (float)xs[(size_t)c];
            YY.at<float>(r, c) = (float)ys[(size_t)r];
          }
        cv::Mat ZZ((int)Hl, (int)Wl2, CV_32F), SUP((int)Hl, (int)Wl2, CV_8U);
        sample_dsm<float>(dsm, std::span<const float>(XX.ptr<float>(), XX.total()),
                          std::span<const float>(YY.ptr<float>(), YY.total()), ZZ.ptr<float>(),
                          SUP.ptr<uint8_t>());
        cv::Mat hag, hcost;
        if (in.seam && L.SEAM_HCOST > 0) {
          hag = height_above_ground(ZZ, SUP, rl, L.SEAM_GROUND_M);
          const long long nv = cv::countNonZero(SUP);
          const long long nh = cv::countNonZero((hag >= 2.5) & (SUP > 0));
          const double hf = (double)nh / (double)std::max<long long>(nv, 1);
          const double kh =
              std::clamp((L.SEAM_HIGH_OFF - hf) / (L.SEAM_HIGH_OFF - L.SEAM_HIGH_FULL), 0.0, 1.0);
          info.set("seam_hcost_scale", kh);
          if (kh > 0) {
            cv::Mat t = (hag - L.SEAM_H0) / (L.SEAM_H1 - L.SEAM_H0);
            cv::min(cv::max(t, 0.0), 1.0, t);
            hcost = t * (kh * L.SEAM_HCOST);
            hcost.convertTo(hcost, CV_32F);
          }
          if (kh < 1.0)
            say("  Vat cao chiem " + fmt(100.0 * hf, ".0f") +
                "% dien tich (rung/cay day): phat duong ghep qua vat cao giam con " +
                fmt(100.0 * kh, ".0f") + "%");
        }
        std::shared_ptr<ImageSource> cache_l = svc.image_cache(rl);
        std::vector<seams::Layer> layers;
        radiometry::Items items;
        for (size_t i = 0; i < n; ++i) {
          if (cancelled(host.cancel)) throw Cancelled();
          const FootBox fb = tr.foot_box((int)i, rl, x0, y1, Hl, Wl2);
          const long long fr0 = fb.r0, fr1 = fb.r1, fc0 = fb.c0, fc1 = fb.c1;
          std::optional<Sample> smp;
          if (fr1 > fr0 && fc1 > fc0) {
            const cv::Rect blk((int)fc0, (int)fr0, (int)(fc1 - fc0), (int)(fr1 - fr0));
            smp = tr.sample_img((int)i, *cache_l, XX(blk).clone(), YY(blk).clone(), ZZ(blk).clone(),
                                SUP(blk).clone(), fr1 - fr0, fc1 - fc0, xs[(size_t)fc0],
                                xs[(size_t)fc1 - 1], ys[(size_t)fr1 - 1], ys[(size_t)fr0]);
            if (smp && cv::countNonZero(smp->ok) == 0) smp.reset();
            if (smp) {
              cv::Rect tight = cv::boundingRect(smp->ok);
              cv::Mat wgt(smp->tan.size(), CV_32F);
              for (int r = 0; r < wgt.rows; ++r)
                for (int c = 0; c < wgt.cols; ++c)
                  wgt.at<float>(r, c) =
                      smp->ok.at<uint8_t>(r, c)
                          ? (float)std::max(
                                std::exp(-(double)smp->tan.at<float>(r, c) / L.SEAM_TAU), 0.001)
                          : 0.0f;
              seams::Layer ly;
              ly.r0 = (int)fr0 + tight.y;
              ly.c0 = (int)fc0 + tight.x;
              ly.h = tight.height;
              ly.wd = tight.width;
              smp->samp(tight).convertTo(ly.rgb, CV_32FC3);
              ly.w = wgt(tight).clone();
              radiometry::Item it;
              it.r0 = ly.r0;
              it.c0 = ly.c0;
              it.rgb = ly.rgb;
              it.ok = smp->ok(tight).clone();
              it.rr = smp->rr(tight).clone();
              layers.push_back(ly);
              items.emplace_back(it);
              continue;
            }
          }
          seams::Layer ly;
          ly.h = ly.wd = 1;
          ly.rgb = cv::Mat::zeros(1, 1, CV_32FC3);
          ly.w = cv::Mat::zeros(1, 1, CV_32F);
          layers.push_back(ly);
          items.emplace_back(std::nullopt);
        }
        cache_l.reset();

        // colour balance
        std::optional<radiometry::Solution> sol;
        if (L.COLOR_BALANCE) {
          radiometry::SolveOptions o;
          const std::string& pm = S.radiometry.PLANE_MODE;
          o.fit_plane = pm == "auto"                ? radiometry::PlaneMode::Auto
                        : (pm == "0" || pm.empty()) ? radiometry::PlaneMode::Off
                                                    : radiometry::PlaneMode::On;
          o.fit_gamma = S.radiometry.GAMMA;
          sol = radiometry::solve(items, (long long)n, o, S.radiometry);
        }
        if (sol && sol->used >= 2) {
          colour.gain3 = cv::Mat((int)n, 3, CV_64F, sol->gain.data()).clone();
          colour.vig = {sol->a, sol->b};
          if (sol->plane) colour.plane3 = cv::Mat((int)n, 2, CV_64F, sol->plane->data()).clone();
          if (sol->gamma) colour.gamma3 = cv::Mat((int)n, 1, CV_64F, sol->gamma->data()).clone();
          double D = 1.0;
          for (size_t i = 0; i < n; ++i)
            if (items[i])
              for (int c = 0; c < 3; ++c)
                D = std::max(D, std::exp(std::abs(std::log(colour.gain3.at<double>((int)i, c)))));
          std::string line = "  Can mau: " + num(sol->used) + " anh, " + num(sol->pairs) +
                             " cap chong lap, he so lech toi da " + fmt(100.0 * (D - 1), ".0f") +
                             "%, chenh mau vung chong lap " + fmt(100.0 * sol->before, ".1f") +
                             "% -> " + fmt(100.0 * sol->after, ".1f") + "%";
          if (colour.vig.first != 0 || colour.vig.second != 0)
            line += ", toi goc a=" + fmt(colour.vig.first, "+.2f") +
                    " b=" + fmt(colour.vig.second, "+.2f");
          std::vector<double> gq;
          if (!colour.gamma3.empty()) {
            std::vector<double> gv(colour.gamma3.begin<double>(), colour.gamma3.end<double>());
            const std::vector<double> qs = {5.0, 50.0, 95.0};
            gq = velmora::percentile(std::span<const double>(gv), std::span<const double>(qs));
            line += ", gamma " + fmt(gq[0], ".2f") + ".." + fmt(gq[2], ".2f");
          }
          if (sol->plane_auto)
            line += std::string(", mat nghieng do sang ") +
                    (sol->plane_auto->used ? "BAT" : "tat") + " (tap cham " +
                    fmt(100.0 * sol->plane_auto->off, ".2f") + "% -> " +
                    fmt(100.0 * sol->plane_auto->on, ".2f") + "%)";
          say(line);
          Facts cb;
          cb.set("pairs", sol->pairs);
          cb.set("images", sol->used);
          cb.set("max_gain_dev", D - 1);
          cb.set("a", colour.vig.first);
          cb.set("b", colour.vig.second);
          cb.set("diff_before", sol->before);
          cb.set("diff_after", sol->after);
          if (!colour.plane3.empty()) {
            double pm2 = 0;
            for (auto it = colour.plane3.begin<double>(); it != colour.plane3.end<double>(); ++it)
              pm2 = std::max(pm2, std::abs(*it));
            cb.set("plane_max", pm2);
          } else
            cb.set("plane_max", std::monostate{});
          if (!gq.empty())
            cb.set("gamma", gq);
          else
            cb.set("gamma", std::monostate{});
          cb.set("plane_auto", std::monostate{});
          std::vector<std::pair<std::string, Facts>> subs;
          if (sol->plane_auto) {
            Facts pa;
            pa.set("off", sol->plane_auto->off);
            pa.set("on", sol->plane_auto->on);
            pa.set("used", sol->plane_auto->used);
            subs.emplace_back("plane_auto", pa);
          }
          info.set_record("color_balance", cb, subs);
          std::vector<double> raw_m, fix_m;
          for (size_t i = 0; i < n; ++i) {
            if (!items[i]) continue;
            radiometry::Correction cr;
            for (int c = 0; c < 3; ++c) cr.gain[(size_t)c] = colour.gain3.at<double>((int)i, c);
            cr.a = colour.vig.first;
            cr.b = colour.vig.second;
            cr.vignette = cr.a != 0 || cr.b != 0;
            if (!colour.plane3.empty())
              cr.plane = std::array<double, 2>{colour.plane3.at<double>((int)i, 0),
                                               colour.plane3.at<double>((int)i, 1)};
            if (!colour.gamma3.empty()) cr.gamma = colour.gamma3.at<double>((int)i, 0);
            cv::Mat fixd = radiometry::apply(layers[i].rgb, items[i]->rr, cr, S.radiometry);
            std::optional<cv::Mat> cm = radiometry::center_mask(items[i]->ok, items[i]->rr, 0.05);
            const cv::Mat& m = cm ? *cm : items[i]->ok;
            auto mean3 = [&](const cv::Mat& img) {
              const cv::Scalar s = cv::mean(img, m);
              return (s[0] + s[1] + s[2]) / 3.0;
            };
            raw_m.push_back(mean3(layers[i].rgb));
            fix_m.push_back(mean3(fixd));
            layers[i].rgb = fixd;
          }
          double sc = 1.0;
          std::vector<double> mv, gm;
          for (size_t i = 0; i < n; ++i)
            if (items[i] && means[i] > 0) {
              mv.push_back(means[i]);
              const double g =
                  (colour.gain3.at<double>((int)i, 0) + colour.gain3.at<double>((int)i, 1) +
                   colour.gain3.at<double>((int)i, 2)) /
                  3.0;
              gm.push_back(g * means[i]);
            }
          if (colour.plane3.empty() && colour.gamma3.empty() && !mv.empty())
            sc = median_of(mv) / std::max(1e-6, median_of(gm));
          else if (!raw_m.empty())
            sc = median_of(raw_m) / std::max(1e-6, median_of(fix_m));
          colour.gain3 = colour.gain3 * sc;
          cv::min(cv::max(colour.gain3, 0.3), 3.0, colour.gain3);
          for (size_t i = 0; i < n; ++i)
            if (items[i]) layers[i].rgb = layers[i].rgb * (double)(float)sc;
        } else {
          for (size_t i = 0; i < layers.size(); ++i) layers[i].rgb = layers[i].rgb * gains[i];
        }

        // seam lines
        if (in.seam) {
          cv::Mat fixed;
          if (in.seam_edit) {
            try {
              // An edit made in place of the seam file is read from a kept copy, which the
              // export below cannot overwrite.
              const std::string edit = *seams::keep_edit(in.seam_edit, in.seam_geojson);
              seams::EditResult er =
                  seams::read_edit(edit, rec.names, E0, N1, rl, (int)Hl, (int)Wl2, rec.epsg);
              const long long cells = cv::countNonZero(er.fixed >= 0);
              Facts se;
              se.set("regions", er.regions);
              se.set("cells", cells);
              std::vector<std::string> unk(
                  er.unknown.begin(),
                  er.unknown.begin() + (long)std::min<size_t>(5, er.unknown.size()));
              se.set("unknown", unk);
              info.set_record("seam_edit", se);
              std::string line = "  Sua duong ghep theo tep: " + num(er.regions) + " vung, " +
                                 fmt(100.0 * (double)cells / (double)(Hl * Wl2), ".1f") +
                                 "% ban do bi ep";
              if (!unk.empty()) {
                line += "; khong nhan ra anh: ";
                for (size_t k = 0; k < unk.size(); ++k) line += (k ? ", " : "") + unk[k];
              }
              say(line);
              fixed = er.fixed;
            } catch (const std::exception& e) {
              auto t = guard.text(e);
              if (!t && !dynamic_cast<const Cancelled*>(&e)) throw;
              say("  Khong doc duoc tep sua duong ghep (" + t.value_or("") + "); bo qua");
              fixed.release();
            }
          }
          if (S.seams.CONS) {
            cv::Mat h = hag.empty() ? height_above_ground(ZZ, SUP, rl, L.SEAM_GROUND_M) : hag;
            cv::Mat ground = (h < 1.5) & (SUP > 0);
            seams::ConsensusResult cr =
                seams::consensus_penalty(layers, (int)Hl, (int)Wl2, S.seams.CONS_SCALE,
                                         S.seams.CONS_MIN_VIEWS, 192, ground, S.seams);
            for (size_t i = 0; i < layers.size() && i < cr.pen.size(); ++i)
              layers[i].pen = cr.pen[i];
            info.set("seam_consensus", cr.share);
          }
          seams::OptimizeHooks hooks;
          hooks.progress = [&](double fr) { say("  duong ghep " + fmt(100.0 * fr, ".0f") + "%"); };
          hooks.cancel = host.cancel;
          cv::Mat lab =
              seams::optimize(layers, (int)Hl, (int)Wl2, 24.0, 2, hooks, hcost, fixed, S.seams);
          cv::Mat h = hag.empty() ? height_above_ground(ZZ, SUP, rl, L.SEAM_GROUND_M) : hag;
          const SeamHeight sh = seam_height_stats(lab, h, SUP, 2.5);
          info.set("seam_over_high", sh.seam_over_high);
          info.set("high_frac", sh.high_frac);
          say("  Duong ghep qua vat cao >= 2,5 m: " + fmt(100.0 * sh.seam_over_high, ".1f") +
              "% chieu dai (vat cao chiem " + fmt(100.0 * sh.high_frac, ".1f") + "% dien tich)");
          const double sigma = L.SEAM_FEATHER_M / rl > 0.6 ? L.SEAM_FEATHER_M / rl : 0.6;
          std::vector<seams::Box> bx;
          Saved sv;
          for (const auto& ly : layers) {
            bx.push_back({ly.r0, ly.c0, ly.h, ly.wd});
            sv.boxes.push_back({ly.r0, ly.c0, ly.h, ly.wd});
          }
          seam_w = seams::label_weights(lab, bx, sigma);
          have_seam_w = true;
          seam_f = f;
          sv.lab = lab;
          sv.sigma = sigma;
          seam_saved = sv;
          if (in.seam_geojson) {
            try {
              const long long nreg = seams::export_geojson(lab, rec.names, E0, N1, rl,
                                                           (int)rec.epsg, *in.seam_geojson);
              info.set("seam_geojson", in.seam_geojson_text);
              say("  Ghi duong ghep: " + num(nreg) + " vung anh -> " +
                  fs::path(*in.seam_geojson).filename().string());
            } catch (const std::exception& e) {
              auto t = guard.text(e);
              if (!t && !dynamic_cast<const Cancelled*>(&e)) throw;
              say("  Khong ghi duoc tep duong ghep (" + t.value_or("") + ")");
            }
          }
        }
      } catch (const std::exception& e) {
        if (dynamic_cast<const Cancelled*>(&e)) throw;
        auto t = guard.text(e);
        if (!t) throw;
        if (cancelled(host.cancel)) throw Cancelled();
        say("  Khong can duoc mau / tim duoc duong ghep (" + *t + "), dung cach tron mem");
        seam_f.reset();
        seam_w.clear();
        have_seam_w = false;
        colour.gain3.release();
        colour.vig = {0.0, 0.0};
        colour.plane3.release();
        colour.gamma3.release();
      }
    }
    OrthoServices::PrepSave ps{&dsm_real,
                               rel ? &*rel : nullptr,
                               rim,
                               seam_f,
                               seam_saved && seam_f ? &seam_saved->lab : nullptr,
                               seam_saved ? &seam_saved->boxes : nullptr,
                               seam_saved ? seam_saved->sigma : 0.0,
                               &colour};
    svc.save_prep(ps);
  }

  // ---- tile loop
  tr.seam_f = seam_f;
  if (have_seam_w) {
    std::vector<SeamWeight> sw;
    for (const auto& w : seam_w) sw.push_back({w.r0, w.c0, w.weights});
    tr.seam_w = std::optional<std::vector<SeamWeight>>(std::move(sw));
  } else {
    tr.seam_w = std::optional<std::vector<SeamWeight>>();
  }
  auto rows3 = [](const cv::Mat& m) {
    std::vector<std::array<double, 3>> v((size_t)m.rows);
    for (int i = 0; i < m.rows; ++i)
      v[(size_t)i] = {m.at<double>(i, 0), m.at<double>(i, 1), m.at<double>(i, 2)};
    return v;
  };
  auto rows2 = [](const cv::Mat& m) {
    std::vector<std::array<double, 2>> v((size_t)m.rows);
    for (int i = 0; i < m.rows; ++i) v[(size_t)i] = {m.at<double>(i, 0), m.at<double>(i, 1)};
    return v;
  };
  tr.gain3 = colour.gain3.empty() ? std::optional<std::vector<std::array<double, 3>>>()
                                  : std::optional(rows3(colour.gain3));
  tr.vig = std::array<double, 2>{colour.vig.first, colour.vig.second};
  tr.plane3 = colour.plane3.empty() ? std::optional<std::vector<std::array<double, 2>>>()
                                    : std::optional(rows2(colour.plane3));
  if (colour.gamma3.empty())
    tr.gamma3 = std::optional<std::vector<double>>();
  else
    tr.gamma3 = std::optional(
        std::vector<double>(colour.gamma3.begin<double>(), colour.gamma3.end<double>()));

  const std::vector<TileKey> tiles = serpentine_tiles(W, H, L.TILE);
  const long long ntiles = (long long)tiles.size();
  const bool use_mb = L.MULTIBAND && have_seam_w;
  const long long pad = use_mb ? L.MB_PAD : 0;
  tr.ntiles = ntiles;
  tr.use_mb = use_mb;
  tr.pad = pad;

  long long ncov = 1;
  for (const auto& [tx, ty] : tiles) {
    const TileBox b = tr.tile_box(tx, ty);
    tr.bx0 = x0 + ((double)b.txp + 0.5) * res;
    tr.bx1 = x0 + ((double)(b.txp + b.w) - 0.5) * res;
    tr.by0 = y1 - ((double)(b.typ + b.h) - 0.5) * res;
    tr.by1 = y1 - ((double)b.typ + 0.5) * res;
    long long c = 0;
    for (size_t i = 0; i < n; ++i)
      if (tr.covers((int)i, *tr.bx0, *tr.bx1, *tr.by0, *tr.by1, zlo, zhi)) ++c;
    ncov = std::max(ncov, c);
  }
  const long long tile_px = (L.TILE + 2 * pad) * (L.TILE + 2 * pad);
  const long long per_tile = use_mb ? tile_px * (120 + 16 * ncov) : tile_px * 120;
  const long long avail = svc.mem_status().first;
  const double room =
      0.6 * (double)avail - (double)std::max<long long>(cache->budget() - cache->bytes(), 0);
  long long nw = (long long)std::floor(room / (double)per_tile);
  nw = std::max<long long>(1, std::min({L.TILE_WORKERS, ntiles, nw}));
  info.set("tile_workers", nw);
  if (nw > 1)
    say("  Nan " + num(nw) + " o cung luc (toi da " + num(ncov) + " anh moi o, ~" +
        fmt((double)per_tile / 1048576.0, ".0f") + " MB moi o, RAM trong " +
        fmt((double)avail / 1073741824.0, ".1f") + " GB)");

  tr.cov = std::optional<cressin::Coverage>(
      cressin::Coverage(W, H, res, rec.e0 + x0, rec.n0 + y1, S.cressin));
  cressin::Coverage& cov = *tr.cov.mut();
  std::set<TileKey> done_set;
  if (resume_tiles) {
    done_set = resume_tiles->done;
    if (resume_tiles->cov) {
      const cressin::Totals& t = *resume_tiles->cov;
      if (t.n.size() == cov.totals.n.size()) {
        for (size_t k = 0; k < 3; ++k)
          if (!t.sum[k].empty()) cov.totals.sum[k] = t.sum[k].clone();
        cov.totals.n = t.n.clone();
      } else {
        done_set.clear();
      }
    }
    say("Chay tiep: " + num((long long)done_set.size()) + "/" + num(ntiles) +
        " o anh da nan o lan truoc, nan tiep cac o con lai");
  }
  std::vector<TileKey> remaining;
  for (const auto& t : tiles)
    if (!done_set.count(t)) remaining.push_back(t);
  tr.done_set = done_set;
  tr._t = std::function<double()>(wall_seconds);
  tr.t_ck = wall_seconds();
  tr.write_threads = (int)std::clamp<long long>(nw, 1, 4);
  const std::string write_threads = "NUM_THREADS=" + std::to_string(tr.write_threads);
  if (!done_set.empty()) {
    tr.dst = raster::Raster::open(in.out_path, raster::Raster::Mode::Update, {write_threads});
  } else {
    raster::CreateSpec layout;
    layout.width = (int)W;
    layout.height = (int)H;
    layout.bands = 4;
    layout.gdal_type = GDT_Byte;
    layout.transform = raster::Affine::from_origin(rec.e0 + x0, rec.n0 + y1, res, res).to_gdal();
    layout.crs_wkt = crs::epsg_wkt(rec.epsg);
    raster::Profile prof = raster::Profile::ortho();
    prof.options.push_back("PHOTOMETRIC=RGB");
    prof.options.push_back("ALPHA=YES");
    prof.options.push_back(write_threads);
    tr.dst = raster::Raster::create(in.out_path, layout, prof);
  }
  tr.pend = std::deque<PendingTile>();
  tr.done = (long long)done_set.size();

  {
    TilePool pool(nw);
    try {
      for (const TileKey& key : remaining) {
        if (cancelled(host.cancel)) throw Cancelled();
        auto prom = std::make_shared<std::promise<TileResult>>();
        PendingTile p;
        p.tx = key.first;
        p.ty = key.second;
        p.fut = prom->get_future();
        pool.submit([prom, key, &tr] {
          try {
            if (tr.abort.is_set()) throw Cancelled();
            prom->set_value(tr.render(key.first, key.second));
          } catch (...) {
            prom->set_exception(std::current_exception());
          }
        });
        tr.pend.mut().push_back(std::move(p));
        if ((long long)tr.pend->size() >= nw) tr.finish();
        if (tiles_key && wall_seconds() - *tr.t_ck > L.TILE_CK_S) {
          while (!tr.pend->empty()) tr.finish();
          tr.checkpoint();
        }
      }
      while (!tr.pend->empty()) {
        if (cancelled(host.cancel)) throw Cancelled();
        tr.finish();
      }
    } catch (...) {
      tr.abort.set();
      try {
        tr.close_dst();
      } catch (...) {}
      pool.join();
      throw;
    }
    tr.close_dst();
    pool.join();
  }
  if (tiles_key) save_tiles(host.checkpoint, tiles_key, *tr.done_set, &cov, true, ntiles);

  // ---- final crops and coverage file
  if (rel && rim == "crop") {
    cressin::MaskGrid mg;
    mg.res = rel->cell;
    mg.k = 1;
    mg.ox = rec.e0 + rel->x0;
    mg.oy = rec.n0 + rel->y1;
    cv::Mat mf;
    cv::Mat keep = rel->r >= 0.5;
    keep.convertTo(mf, CV_32F, 1.0 / 255.0);
    cressin::apply(in.out_path, mg, mf, "ortho");
    if (in.dsm_path) cressin::apply(*in.dsm_path, mg, mf, "dsm");
    say("  Cat bo vung ria chi co anh cua mot dai bay (" +
        fmt(info.number("rim_low").value_or(0.0) * 100.0, ".0f") + "% dien tich)");
  }
  if (in.crop != 0) {
    const double lost =
        cressin::crop_outputs(cov, in.out_path, in.dsm_path, progress, (int)in.crop, 1.0);
    info.set("crop_lost", lost);
  }
  const std::optional<std::string> cp =
      cressin::save_coverage(cov.grid, cov.totals, in.out_path, in.crop, S.cressin);
  info.set("cov_path", cp ? FactValue(*cp) : FactValue(std::monostate{}));
}

}  // namespace velmora::lumarch
