/*
 * Works out a mosaic's colour correction and seam weights on a coarse grid. build_seams warps the
 * photographs on a pool, takes them in order into layers, balances their colours, then labels each
 * grid cell and softens the labels into weights. Layers, items, names and boxes share the
 * photograph's index, so one that gives no image still holds a place. Colour comes before the
 * labelling because both work on the same layer pixels. Errors in balancing, the edit file or the
 * seam file are logged and passed over, while cancellation goes up to the caller. Facts queue in
 * info until apply_info hands them on.
 */
#include "photo/brasken/mosaic/mosaic_seams.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"
#include "base/pyformat.hpp"
#include "base/stats.hpp"
#include "photo/brasken/listing.hpp"
#include "photo/radiometry/solve.hpp"

namespace velmora::brasken {
namespace {

// Threads for the seam grid's warps: each holds one photograph decoded at the grid's
// reduction with its float weight and radius planes while it works (about 40 bytes a
// decoded pixel), held to a gigabyte and a half in all and to the processors.
int warp_workers(const std::vector<MetaRecord>& metas, double resl) {
  // Sized by the largest decoded photograph, since any worker may get it. A reduction of k divides
  // the area by k * k: 5000 x 4000 at k = 2 is 5 million pixels, 200 MB at 40 bytes each, so 7
  // workers fit.
  double px = 0;
  for (const MetaRecord& m : metas) {
    const double k = (double)decode_reduction(m.gsd, resl);
    px = std::max(px, (double)m.w * (double)m.h / (k * k));
  }
  // The floor of 1 keeps the division below defined when there are no photographs.
  const double per = std::max(40.0 * px, 1.0);
  const long long fit = std::max(1LL, (long long)std::floor(1.5e9 / per));
  return (int)std::clamp<long long>(std::min<long long>(usable_cpus(), fit), 1,
                                    std::max<long long>((long long)metas.size(), 1));
}

// Only the exact texts "auto" and "0" are special; anything else, an empty string included, turns
// the plane on.
radiometry::PlaneMode plane_mode(const std::string& text) {
  if (text == "auto") return radiometry::PlaneMode::Auto;
  if (text == "0") return radiometry::PlaneMode::Off;
  return radiometry::PlaneMode::On;
}

// Mean of all channel values of a CV_32FC3 block over the cells of a mask.
double masked_mean(const cv::Mat& rgb, const cv::Mat& mask) {
  double s = 0;
  long long n = 0;
  for (int y = 0; y < rgb.rows; ++y) {
    const float* p = rgb.ptr<float>(y);
    const uint8_t* m = mask.ptr<uint8_t>(y);
    for (int x = 0; x < rgb.cols; ++x)
      if (m[x]) {
        s += (double)p[3 * x] + (double)p[3 * x + 1] + (double)p[3 * x + 2];
        n += 3;
      }
  }
  // An empty mask gives NaN rather than 0, so callers check the mask before using the mean in a
  // median.
  return n ? s / (double)n : std::nan("");
}

// Splits at the forward slash only. These names are what the edit file is matched against and what
// the seam file is written with.
std::string base_name(const std::string& p) {
  size_t k = p.find_last_of('/');
  return k == std::string::npos ? p : p.substr(k + 1);
}

}  // namespace

// Unpacks photograph k from the flat arrays, three gains, two plane terms and one gamma each: k =
// 2 reads gain3[6..8] and plane[4..5]. a and b are common to all photographs, and the vignette is
// switched off when both are zero.
radiometry::Correction ColorFit::correction(size_t k) const {
  radiometry::Correction c;
  c.gain = {gain3[3 * k], gain3[3 * k + 1], gain3[3 * k + 2]};
  c.a = a;
  c.b = b;
  c.vignette = a != 0.0 || b != 0.0;
  if (plane) c.plane = std::array<double, 2>{(*plane)[2 * k], (*plane)[2 * k + 1]};
  if (gamma) c.gamma = (*gamma)[k];
  return c;
}

// Words a system error the way Python prints it, for example [Errno 2] No such file or directory:
// 'x.json', leaving the file name out when it is empty. Other exceptions give their own message.
std::string error_text(const std::exception& e) {
  if (auto* o = dynamic_cast<const OSError*>(&e)) {
    std::string t = "[Errno " + std::to_string(o->errnum) + "] " + std::strerror(o->errnum);
    if (!o->filename.empty()) t += ": '" + o->filename + "'";
    return t;
  }
  return e.what();
}

namespace {

Fact color_fact(const ColorFacts& c) {
  Fact d = Fact::object();
  d["pairs"] = c.pairs;
  d["images"] = c.images;
  d["max_gain_dev"] = c.max_gain_dev;
  d["a"] = c.a;
  d["b"] = c.b;
  d["diff_before"] = c.diff_before;
  d["diff_after"] = c.diff_after;
  // The gamma key is present either way, null when no gamma was fitted, so readers need not test
  // for it.
  if (c.gamma)
    d["gamma"] = Fact::array({(*c.gamma)[0], (*c.gamma)[1], (*c.gamma)[2]});
  else
    d["gamma"] = nullptr;
  return d;
}

}  // namespace

// The last case uses std::get without a test, so a new alternative in InfoValue needs its own
// branch above or this throws.
Fact info_fact(const InfoValue& v) {
  if (auto* x = std::get_if<double>(&v)) return *x;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* c = std::get_if<ColorFacts>(&v)) return color_fact(*c);
  const auto& e = std::get<EditFacts>(v);
  Fact d = Fact::object();
  d["regions"] = e.regions;
  d["cells"] = e.cells;
  d["unknown"] = e.unknown;
  return d;
}

// Replays the queue in order, and the last entry for a key wins. An entry without a value erases
// the key, which is how build_seams clears an old fact before it may set a new one.
void apply_info(const InfoOps& ops, FactSink& sink) {
  for (const auto& [k, v] : ops) {
    if (v)
      sink.set_fact(k, info_fact(*v));
    else
      sink.erase(k);
  }
}

// Solves the correction from the overlaps, applies it to the layers, then scales everything by one
// factor so that overall brightness stays put. items[k] must belong to layers[k]. With fewer than
// two usable photographs it returns nothing and leaves layers and info alone.
std::optional<ColorFit> balance_colors(std::vector<seams::Layer>& layers,
                                       const radiometry::Items& items,
                                       const std::vector<double>& means, const Progress& log,
                                       const radiometry::Settings& rs, InfoOps& info) {
  const long long n = (long long)layers.size();
  radiometry::SolveOptions so;
  so.fit_plane = plane_mode(rs.PLANE_MODE);
  so.fit_gamma = rs.GAMMA;
  auto rb = radiometry::solve(items, n, so, rs);
  if (!rb || rb->used < 2) return std::nullopt;
  ColorFit fit;
  fit.gain3 = rb->gain;
  fit.a = rb->a;
  fit.b = rb->b;
  fit.plane = rb->plane;
  fit.gamma = rb->gamma;

  std::vector<size_t> idx;
  for (size_t k = 0; k < items.size() && k < (size_t)n; ++k)
    if (items[k]) idx.push_back(k);
  // Taking the logarithm's size treats darkening and brightening alike: gains of 0.8 and 1.25 both
  // count as 1.25, reported as 25%. It is measured before the common factor goes into the gains.
  double dev = -INFINITY;
  for (size_t k : idx)
    for (int j = 0; j < 3; ++j)
      dev = std::max(dev, std::exp(std::fabs(std::log(fit.gain3[3 * k + j]))));
  if (idx.empty()) dev = 1.0;

  std::optional<std::array<double, 3>> gpct;
  if (fit.gamma) {
    // The 5th, 50th and 95th percentiles all go into the facts; the log line shows the outer two.
    std::vector<double> g;
    for (size_t k : idx) g.push_back((*fit.gamma)[k]);
    const double qs[3] = {5.0, 50.0, 95.0};
    auto p = percentile(std::span<const double>(g), std::span<const double>(qs, 3));
    gpct = std::array<double, 3>{p[0], p[1], p[2]};
  }

  std::string line = "  Can mau: " + std::to_string(rb->used) + " anh, " +
                     std::to_string(rb->pairs) + " cap chong lap, he so lech toi da " +
                     py_format(100.0 * (dev - 1.0), ".0f") + "%, chenh mau vung chong lap " +
                     py_format(100.0 * rb->before, ".1f") + "% -> " +
                     py_format(100.0 * rb->after, ".1f") + "%";
  if (fit.a != 0.0 || fit.b != 0.0)
    line += ", toi goc a=" + py_format(fit.a, "+.2f") + " b=" + py_format(fit.b, "+.2f");
  if (gpct) line += ", gamma " + py_format((*gpct)[0], ".2f") + ".." + py_format((*gpct)[2], ".2f");
  report(log, line);

  // First pass with the solver's own multipliers.
  std::vector<std::optional<cv::Mat>> fixed(layers.size());
  std::vector<double> raw_m, fix_m;
  // Corrects each photograph with the unscaled gains and records its mean before and after over
  // the same cells. The centre mask is preferred, with the whole valid area as fallback. A
  // photograph with no valid cell is left for the last loop.
  for (size_t k : idx) {
    const radiometry::Item& it = *items[k];
    auto cm = radiometry::center_mask(it.ok, it.rr, 0.05);
    const cv::Mat okk = cm ? *cm : it.ok;
    if (cv::countNonZero(okk) == 0) continue;
    cv::Mat fx = radiometry::apply(layers[k].rgb, it.rr, fit.correction(k), rs);
    raw_m.push_back(masked_mean(layers[k].rgb, okk));
    fix_m.push_back(masked_mean(fx, okk));
    fixed[k] = fx;
  }

  double sc = 1.0;
  std::vector<size_t> ok_idx;
  for (size_t k : idx)
    if (k < means.size() && means[k] > 0) ok_idx.push_back(k);
  // With gains alone, the factor comes from the recorded means: means 100, 110, 120 and gains of
  // 1.1 give 110 / 121 = 0.909. A plane or gamma changes pixels in ways a gain cannot describe, so
  // then the measured means are used. With neither source the factor stays 1.
  if (!fit.plane && !fit.gamma && !ok_idx.empty()) {
    std::vector<double> m, g;
    for (size_t k : ok_idx) {
      m.push_back(means[k]);
      const double gm = (fit.gain3[3 * k] + fit.gain3[3 * k + 1] + fit.gain3[3 * k + 2]) / 3.0;
      g.push_back(gm * means[k]);
    }
    sc = median(std::span<const double>(m)) / std::max(median(std::span<const double>(g)), 1e-6);
  } else if (!raw_m.empty()) {
    sc = median(std::span<const double>(raw_m)) /
         std::max(median(std::span<const double>(fix_m)), 1e-6);
  }
  // Folds the factor into the stored gains, held to 0.3 to 3: a gain of 2.9 with a factor of 1.2
  // makes 3.48 and is stored as 3. This has to come after the first pass, which needs the solver's
  // own gains.
  for (double& g : fit.gain3) g = std::clamp(g * sc, 0.3, 3.0);

  const float scf = (float)sc;
  for (size_t k : idx) {
    // A layer corrected in the first pass lacks only the common factor. The others are corrected
    // here from gains that already include it, so multiplying them too would count it twice.
    if (fixed[k]) {
      // A new matrix is needed because the layer shares its pixels with the item; writing in place
      // would change the item as well.
      cv::Mat o;
      cv::multiply(*fixed[k], cv::Scalar::all(scf), o, 1.0, CV_32F);
      layers[k].rgb = o;
    } else {
      layers[k].rgb = radiometry::apply(layers[k].rgb, items[k]->rr, fit.correction(k), rs);
    }
  }

  ColorFacts f;
  f.pairs = rb->pairs;
  f.images = rb->used;
  // Stored as a fraction, 0.25 for the 25% shown in the log.
  f.max_gain_dev = dev - 1.0;
  f.a = fit.a;
  f.b = fit.b;
  f.diff_before = rb->before;
  f.diff_after = rb->after;
  f.gamma = gpct;
  info.emplace_back("color_balance", InfoValue(f));
  return fit;
}

// Needs both the setting and an environment value of exactly "1"; an unset variable or a word such
// as "true" leaves it off.
bool seam_consensus_on(const seams::Settings& ss, const std::optional<std::string>& env) {
  return ss.CONS && env && *env == "1";
}

// Returns the grid factor, the colour fit if one was made and, when seams are asked for, one
// weight block per photograph. Throws ValueError on inputs of differing length and Cancelled when
// the caller stops it. progress and times may be left empty.
SeamBuildResult build_seams(const Settings& s, const PrepareOptions& po,
                            const radiometry::Settings& rs, const seams::Settings& ss,
                            const SeamInputs& in, const SeamOptions& opt,
                            const std::function<void(double)>& progress, const Cancel& cancel,
                            const Progress& log, InfoOps& info, SeamTimes* times) {
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  // Adds the time since the last mark to one of the figures.
  auto mark = [&](double SeamTimes::*field) {
    auto t = clock::now();
    if (times) times->*field += std::chrono::duration<double>(t - t0).count();
    t0 = t;
  };
  const size_t n = in.metas.size();
  // means is not in this test because balance_colors checks each index against its length and can
  // do without it.
  if (in.T.size() != n || in.corners.size() != n || in.gains.size() != n)
    throw ValueError("build_seams: the per-photograph inputs differ in length");
  // Every transform is checked before any photograph is read.
  for (const MapTransform& t : in.T) check_invertible(t.L);
  // The longer side of each photograph on the ground: 4000 pixels at 0.05 give 200. The median
  // keeps a few odd photographs from setting the grid's factor.
  std::vector<double> foot(n);
  for (size_t i = 0; i < n; ++i)
    foot[i] = (double)std::max(in.metas[i].h, in.metas[i].w) * in.metas[i].gsd;
  const double footm = median(std::span<const double>(foot));
  SeamBuildResult out;
  out.f = seam_factor(s, footm, (double)n, in.res, (double)in.W, (double)in.H);
  const long long f = out.f;
  const double resl = in.res * (double)f;
  // Rounded up so that a partial cell at the east or south edge is still covered: W = 1001 with f
  // = 4 gives 251 columns.
  const long long Wl = (in.W + f - 1) / f, Hl = (in.H + f - 1) / f;

  std::vector<seams::Layer> layers;
  radiometry::Items items;
  layers.reserve(n);
  // The photographs are decoded and warped on a pool, a few ahead of the one taken in
  // order on this thread, which asks for cancellation after each.
  struct Window {
    long long r0 = 0, c0 = 0;
    // Empty when the photograph lies off the grid or the warp gave no image; take_one treats both
    // alike.
    std::optional<Warped> wr;
  };
  // Runs on pool threads, so it only reads the shared inputs and returns its result by value. The
  // footprint's box is rounded outwards and cut to the grid: x from -2.3 to 10.2 becomes columns 0
  // to 11, the end not included.
  auto warp_one = [&](size_t i) -> Window {
    double xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY;
    for (const auto& p : in.corners[i]) {
      const double x = (p[0] - in.minE) / resl, y = (in.maxN - p[1]) / resl;
      xmin = std::min(xmin, x), xmax = std::max(xmax, x);
      ymin = std::min(ymin, y), ymax = std::max(ymax, y);
    }
    const long long r0 = std::max(0LL, (long long)std::floor(ymin));
    const long long r1 = std::min(Hl, (long long)std::ceil(ymax));
    const long long c0 = std::max(0LL, (long long)std::floor(xmin));
    const long long c1 = std::min(Wl, (long long)std::ceil(xmax));
    std::optional<Warped> wr;
    if (r1 > r0 && c1 > c0)
      wr = warp_window(po, in.metas[i], in.T[i].L, in.T[i].t, resl, in.minE, in.maxN, r0, c0,
                       cv::Size((int)(c1 - c0), (int)(r1 - r0)), opt.color_balance);
    return Window{r0, c0, std::move(wr)};
  };
  // Runs on the calling thread in photograph order, which makes it the only writer of layers and
  // items. Every path adds one entry to both, so their indices stay those of the photographs.
  auto take_one = [&](size_t, Window win) {
    const long long r0 = win.r0, c0 = win.c0;
    std::optional<Warped>& wr = win.wr;
    seams::Layer L;
    if (wr) {
      // Works on a copy, clamps weights to 0 to 1 and sets traces under 0.0001 to zero, so that
      // the test w > 0 below marks cells with real cover.
      cv::Mat w = wr->weight.clone();
      cv::min(w, 1.0, w);
      cv::max(w, 0.0, w);
      w.setTo(0.0f, w < 0.0001f);
      cv::Mat rgb;
      wr->img.convertTo(rgb, CV_32F);
      L.r0 = (int)r0;
      L.c0 = (int)c0;
      L.h = w.rows;
      L.wd = w.cols;
      L.rgb = rgb;
      L.w = w;
      if (opt.color_balance) {
        radiometry::Item it;
        it.r0 = r0;
        it.c0 = c0;
        it.rgb = rgb;
        // An OpenCV comparison yields 255 for true; the division turns the mask into 0 and 1.
        it.ok = (w > 0.0f) / 255;
        it.rr = wr->rr;
        items.emplace_back(std::move(it));
      } else {
        items.emplace_back();
      }
    } else {
      // A single cell with zero weight holds the photograph's index without claiming any ground.
      L.r0 = L.c0 = 0;
      L.h = L.wd = 1;
      L.rgb = cv::Mat(1, 1, CV_32FC3, cv::Scalar::all(0));
      L.w = cv::Mat(1, 1, CV_32F, cv::Scalar::all(0));
      items.emplace_back();
    }
    layers.push_back(std::move(L));
    if (cancelled(cancel)) throw Cancelled();
  };
  ordered_pipeline(n, warp_workers(in.metas, resl), warp_one, take_one);

  mark(&SeamTimes::warps);
  if (opt.color_balance) {
    // Balancing is optional to the result: on an error the fit is dropped and the per-photograph
    // gains below take over. Cancelled is caught first so that the general handler cannot swallow
    // it.
    try {
      out.color = balance_colors(layers, items, in.means, log, rs, info);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      report(log, "  Khong can duoc mau theo vung chong lap (" + error_text(e) +
                      "), dung gain theo do sang trung binh");
      out.color.reset();
    }
  }
  mark(&SeamTimes::colour);
  // A caller after colour alone stops here, with seam_w unset.
  if (!opt.find_seams) return out;

  // This also runs when balancing was switched off or found too few photographs. With a fit the
  // layers are already corrected, and these gains would be applied on top.
  if (!out.color)
    for (size_t i = 0; i < n; ++i) {
      cv::Mat o;
      cv::multiply(layers[i].rgb, cv::Scalar::all((float)in.gains[i]), o, 1.0, CV_32F);
      layers[i].rgb = o;
    }

  std::vector<std::string> names;
  for (const auto& m : in.metas) names.push_back(base_name(m.path));

  // Queued without a value to erase the fact of an earlier run; a successful read adds the new one
  // after it.
  info.emplace_back("seam_edit", std::nullopt);
  cv::Mat fixed;
  if (opt.edit && !opt.edit->empty()) {
    try {
      // Thrown inside the try, so a missing code costs only the edit: the text ends up in the log
      // line and the seams are found without it.
      if (!opt.epsg)
        throw TypeError(
            "int() argument must be a string, a bytes-like object or a real number, not "
            "'NoneType'");
      seams::EditResult er =
          seams::read_edit(*opt.edit, names, in.minE, in.maxN, resl, (int)Hl, (int)Wl, *opt.epsg);
      EditFacts ef;
      ef.regions = er.regions;
      // Cells of zero or more are the ones the edit forces; negative cells are left free.
      ef.cells = cv::countNonZero(er.fixed >= 0);
      // At most five unknown names are kept, and the log line uses this same shortened list.
      for (size_t k = 0; k < er.unknown.size() && k < 5; ++k) ef.unknown.push_back(er.unknown[k]);
      std::string line = "  Sua duong ghep theo tep: " + std::to_string(er.regions) + " vung, " +
                         py_format(100.0 * (double)ef.cells / (double)(Hl * Wl), ".1f") +
                         "% ban do bi ep";
      if (!er.unknown.empty()) {
        line += "; khong nhan ra anh: ";
        for (size_t k = 0; k < ef.unknown.size(); ++k) line += (k ? ", " : "") + ef.unknown[k];
      }
      info.emplace_back("seam_edit", InfoValue(ef));
      report(log, line);
      fixed = er.fixed;
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      report(log, "  Khong doc duoc tep sua duong ghep (" + error_text(e) + "); bo qua");
      // Back to an empty matrix, so that the labelling runs with nothing forced.
      fixed = cv::Mat();
    }
  }

  mark(&SeamTimes::edit);
  info.emplace_back("seam_consensus", std::nullopt);
  if (opt.consensus) {
    seams::ConsensusResult cr = seams::consensus_penalty(layers, (int)Hl, (int)Wl, ss.CONS_SCALE,
                                                         ss.CONS_MIN_VIEWS, 192, cv::Mat(), ss);
    // Penalties go to layers by index; if fewer come back than there are layers, the rest keep
    // their initial state.
    for (size_t i = 0; i < n && i < cr.pen.size(); ++i) layers[i].pen = cr.pen[i];
    info.emplace_back("seam_consensus", InfoValue(cr.share));
  }

  seams::OptimizeHooks hooks;
  // Holds the caller's function by reference, which is sound because hooks does not outlive this
  // call.
  if (progress) hooks.progress = [&progress](double fr) { progress(fr); };
  hooks.cancel = cancel;
  cv::Mat lab = seams::optimize(layers, (int)Hl, (int)Wl, 24.0, 2, hooks, cv::Mat(), fixed, ss);
  info.emplace_back("seam_cell_m", InfoValue(resl));
  mark(&SeamTimes::graph_cut);

  if (opt.geojson && !opt.geojson->empty()) {
    // The labels are already final here, so a seam file that cannot be written is logged and the
    // weights are still made.
    try {
      if (!opt.epsg) throw TypeError("an EPSG code is needed for the seam file");
      long long nreg =
          seams::export_geojson(lab, names, in.minE, in.maxN, resl, (int)*opt.epsg, *opt.geojson);
      info.emplace_back("seam_geojson", InfoValue(*opt.geojson));
      report(log, "  Ghi duong ghep: " + std::to_string(nreg) + " vung anh -> " +
                      base_name(*opt.geojson));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      report(log, "  Khong ghi duoc tep duong ghep (" + error_text(e) + ")");
    }
  }

  mark(&SeamTimes::geojson);
  // Converts the feather width into grid cells, with 0.6 as the least: a width of 1 on cells of 2
  // gives 0.5 and is raised to 0.6, on cells of 0.25 it gives 4.
  const double sigma = std::max(s.SEAM_FEATHER_M / resl, 0.6);
  // Boxes follow the order of layers, so seam_w[i] belongs to photograph i, placeholders included.
  std::vector<seams::Box> boxes;
  for (const auto& L : layers) boxes.push_back({L.r0, L.c0, L.h, L.wd});
  out.seam_w = seams::label_weights(lab, boxes, sigma);
  mark(&SeamTimes::weights);
  return out;
}

}  // namespace velmora::brasken
