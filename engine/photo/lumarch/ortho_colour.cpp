// Colour balance between the photographs and the seam lines on the coarse seam grid,
// then the render preparation stored.
#include "photo/lumarch/ortho_run.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/stats.hpp"
#include "photo/brasken/listing.hpp"
#include "photo/lumarch/repair/repair.hpp"
#include "photo/radiometry/correct.hpp"
#include "photo/radiometry/solve.hpp"

namespace velmora::lumarch {

using namespace ortho_detail;
namespace fs = std::filesystem;

// Works in two ways. With a stored preparation it copies that result back and rebuilds only the
// blend weights; otherwise it samples each photograph onto one coarse grid, solves the colour
// there, finds the seam lines on the corrected samples and hands the result to save_prep. It needs
// the surface, the output raster and zmin, wimg, himg, means and gains from the earlier phases. An
// ordinary failure in the computed path is reported and leaves colour and seam state empty, so the
// run goes on without them.
void OrthoRun::colour_and_seams() {
  // ---- colour and seams
  const double E0 = rec.e0 + x0, N1 = rec.n0 + y1;

  // The label map, its boxes and sigma are enough to rebuild seam_w, so the weights themselves are
  // not part of the stored state. An empty label map means that no seams were stored, and
  // have_seam_w stays false. This path does not call save_prep again.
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
    // One photograph has nothing to be balanced or joined with, so the block needs at least two.
    // Seams and colour balance can be asked for separately, and the sampling below serves both.
    if (n >= 2 && (in.seam || L.COLOR_BALANCE)) {
      say(std::string("Can mau giua cac anh") + (in.seam ? " va tim duong ghep toi uu" : ""));
      try {
        // The ground length of each photograph's longer side: height above zmin divided by the
        // focal length in pixels, times the pixel count. At 100 m, with f 4000 and 6000 pixels,
        // this gives 150 m. The median keeps a few odd cameras from setting the cell size.
        std::vector<double> fp(n);
        for (size_t i = 0; i < n; ++i)
          fp[i] = (rec.cams.C[i].z() - zmin) / rec.cams.f[i] * std::max(wimg[i], himg[i]);
        const double foot = median_of(fp);
        const long long f =
            brasken::seam_factor(S.brasken, foot, (double)n, res, (double)W, (double)H);
        const double rl = res * (double)f;
        // Rounded up so that the coarse grid covers the whole raster: W = 1001 with f = 10 gives
        // 101 cells. The last row and column may therefore reach past the output extent.
        const long long Wl2 = (W + f - 1) / f, Hl = (H + f - 1) / f;
        info.set("seam_f", f);
        info.set("seam_cell_m", rl);
        cv::Mat XX((int)Hl, (int)Wl2, CV_32F), YY((int)Hl, (int)Wl2, CV_32F);
        std::vector<double> xs((size_t)Wl2), ys((size_t)Hl);
        // Coordinates are those of cell centres, hence the half cell. Rows count down from the
        // upper edge y1, so ys falls as r grows, and the bounds handed to sample_img below take
        // their lowest y from the last row.
        for (long long c = 0; c < Wl2; ++c) xs[(size_t)c] = x0 + ((double)c + 0.5) * rl;
        for (long long r = 0; r < Hl; ++r) ys[(size_t)r] = y1 - ((double)r + 0.5) * rl;
        for (int r = 0; r < (int)Hl; ++r)
          for (int c = 0; c < (int)Wl2; ++c) {
            XX.at<float>(r, c) = (float)xs[(size_t)c];
            YY.at<float>(r, c) = (float)ys[(size_t)r];
          }
        cv::Mat ZZ((int)Hl, (int)Wl2, CV_32F), SUP((int)Hl, (int)Wl2, CV_8U);
        // The spans treat each grid as one flat run of cells. That holds because these matrices
        // are freshly allocated and so have no gaps between rows.
        sample_dsm<float>(dsm, std::span<const float>(XX.ptr<float>(), XX.total()),
                          std::span<const float>(YY.ptr<float>(), YY.total()), ZZ.ptr<float>(),
                          SUP.ptr<uint8_t>());
        cv::Mat hag, hcost;
        // hag stays empty when the height cost is off. The later steps that need heights test for
        // this and compute them then.
        if (in.seam && L.SEAM_HCOST > 0) {
          hag = height_above_ground(ZZ, SUP, rl, L.SEAM_GROUND_M);
          const long long nv = cv::countNonZero(SUP);
          const long long nh = cv::countNonZero((hag >= 2.5) & (SUP > 0));
          const double hf = (double)nh / (double)std::max<long long>(nv, 1);
          // The share of high cells scales the penalty: full up to SEAM_HIGH_FULL, none from
          // SEAM_HIGH_OFF, linear between. With limits 0.3 and 0.6, a share of 0.45 gives 0.5.
          // Where high objects cover much of the area, seams can hardly avoid them, and the cost
          // would say little.
          const double kh =
              std::clamp((L.SEAM_HIGH_OFF - hf) / (L.SEAM_HIGH_OFF - L.SEAM_HIGH_FULL), 0.0, 1.0);
          info.set("seam_hcost_scale", kh);
          if (kh > 0) {
            // The cost rises linearly from 0 at SEAM_H0 to its full value at SEAM_H1 and is held
            // at both ends. With a scale of zero this step is skipped and optimize receives an
            // empty hcost.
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
        // Every pass appends exactly one layer and one item, so both lists keep the camera index.
        // The code below relies on this when it pairs layers[i] with items[i], gain row i,
        // means[i] and gains[i].
        for (size_t i = 0; i < n; ++i) {
          if (cancelled(host.cancel)) throw Cancelled();
          const FootBox fb = tr.foot_box((int)i, rl, x0, y1, Hl, Wl2);
          const long long fr0 = fb.r0, fr1 = fb.r1, fc0 = fb.c0, fc1 = fb.c1;
          std::optional<Sample> smp;
          if (fr1 > fr0 && fc1 > fc0) {
            // The box is half open, rows fr0 to fr1 and columns fc0 to fc1, and cv::Rect takes
            // column before row. The blocks are cloned because a view into the full grid has gaps
            // between its rows.
            const cv::Rect blk((int)fc0, (int)fr0, (int)(fc1 - fc0), (int)(fr1 - fr0));
            smp = tr.sample_img((int)i, *cache_l, XX(blk).clone(), YY(blk).clone(), ZZ(blk).clone(),
                                SUP(blk).clone(), fr1 - fr0, fc1 - fc0, xs[(size_t)fc0],
                                xs[(size_t)fc1 - 1], ys[(size_t)fr1 - 1], ys[(size_t)fr0]);
            // A sample without a single valid cell is dropped here, since the bounding box below
            // would be empty. The photograph then gets the placeholder layer.
            if (smp && cv::countNonZero(smp->ok) == 0) smp.reset();
            if (smp) {
              cv::Rect tight = cv::boundingRect(smp->ok);
              // The weight falls exponentially with the tan value: with SEAM_TAU 0.3, a tan of 0.6
              // gives about 0.135. The floor of 0.001 keeps valid cells above zero, so that zero
              // stays the mark of a cell the photograph does not cover.
              cv::Mat wgt(smp->tan.size(), CV_32F);
              for (int r = 0; r < wgt.rows; ++r)
                for (int c = 0; c < wgt.cols; ++c)
                  wgt.at<float>(r, c) =
                      smp->ok.at<uint8_t>(r, c)
                          ? (float)std::max(
                                std::exp(-(double)smp->tan.at<float>(r, c) / L.SEAM_TAU), 0.001)
                          : 0.0f;
              seams::Layer ly;
              // tight is relative to the sampled block, so the block's own offset is added to
              // place the layer on the full seam grid.
              ly.r0 = (int)fr0 + tight.y;
              ly.c0 = (int)fc0 + tight.x;
              ly.h = tight.height;
              ly.wd = tight.width;
              smp->samp(tight).convertTo(ly.rgb, CV_32FC3);
              ly.w = wgt(tight).clone();
              radiometry::Item it;
              it.r0 = ly.r0;
              it.c0 = ly.c0;
              // The item shares its pixels with the layer instead of copying them. Code that
              // writes into one buffer in place changes the other as well.
              it.rgb = ly.rgb;
              it.ok = smp->ok(tight).clone();
              it.rr = smp->rr(tight).clone();
              layers.push_back(ly);
              items.emplace_back(it);
              continue;
            }
          }
          // A black cell of zero weight stands in for a photograph without samples. It contributes
          // nothing, yet keeps the following photographs at their own index.
          seams::Layer ly;
          ly.h = ly.wd = 1;
          ly.rgb = cv::Mat::zeros(1, 1, CV_32FC3);
          ly.w = cv::Mat::zeros(1, 1, CV_32F);
          layers.push_back(ly);
          items.emplace_back(std::nullopt);
        }
        // The samples now hold all that is needed, so this hold on the decoded photographs is let
        // go before the solver and the seam search take memory.
        cache_l.reset();

        // colour balance
        std::optional<radiometry::Solution> sol;
        if (L.COLOR_BALANCE) {
          radiometry::SolveOptions o;
          // Three settings are told apart: "auto" leaves the choice to the solver, "0" or an empty
          // text switches the plane off, and any other text forces it on.
          const std::string& pm = S.radiometry.PLANE_MODE;
          o.fit_plane = pm == "auto"                ? radiometry::PlaneMode::Auto
                        : (pm == "0" || pm.empty()) ? radiometry::PlaneMode::Off
                                                    : radiometry::PlaneMode::On;
          o.fit_gamma = S.radiometry.GAMMA;
          sol = radiometry::solve(items, (long long)n, o, S.radiometry);
        }
        // A balance counts only when at least two photographs took part. Otherwise colour.gain3
        // stays empty and the layers get the plain per-photograph gains in the other branch.
        if (sol && sol->used >= 2) {
          // The matrix header only wraps the solver's own vector, which dies with this block, so
          // clone is what gives colour its own memory. The plane and gamma below follow the same
          // pattern.
          colour.gain3 = cv::Mat((int)n, 3, CV_64F, sol->gain.data()).clone();
          colour.vig = {sol->a, sol->b};
          if (sol->plane) colour.plane3 = cv::Mat((int)n, 2, CV_64F, sol->plane->data()).clone();
          if (sol->gamma) colour.gamma3 = cv::Mat((int)n, 1, CV_64F, sol->gamma->data()).clone();
          // The logarithm treats darkening and brightening alike: a gain of 0.8 counts as 1.25,
          // reported as 25%. Photographs without samples are left out, as nothing was measured for
          // them.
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
          // Holds the 5th, 50th and 95th percentiles. The message shows the outer two, the fact
          // keeps all three, and an empty list means that no gamma was fitted.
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
          // Mean brightness of each photograph before and after its correction, gathered for the
          // common scale below. The raw mean has to be taken before the layer is replaced by the
          // corrected image.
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
            // The mean is taken over the central mask when there is one, and over all valid cells
            // otherwise.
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
          // One common factor brings the overall brightness back to that of the photographs. With
          // gains alone the full-image means suffice: means 100, 120, 140 and gains of 1.1 give
          // 120 / 132, about 0.91. A plane or gamma is not described by the gain, so there the
          // measured means before and after are compared. With no data the factor stays 1.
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
          // The limits are applied after the common factor, so the gains that are stored and used
          // later lie between 0.3 and 3.0.
          cv::min(cv::max(colour.gain3, 0.3), 3.0, colour.gain3);
          // The layers already carry their own correction from the loop above, so only the common
          // factor is still due.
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
              // Cells with a value of zero or more are forced to a photograph; negative ones stay
              // free for the search.
              const long long cells = cv::countNonZero(er.fixed >= 0);
              Facts se;
              se.set("regions", er.regions);
              se.set("cells", cells);
              // At most five unknown names are kept, which bounds both the message and the fact.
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
              // Without forced cells the search below runs as if no edit had been given.
              fixed.release();
            }
          }
          if (S.seams.CONS) {
            cv::Mat h = hag.empty() ? height_above_ground(ZZ, SUP, rl, L.SEAM_GROUND_M) : hag;
            // Only supported cells less than 1.5 m above the ground take part as ground in the
            // consensus.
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
          // The heights are computed here at the latest, because the seam statistics are reported
          // even when neither the height cost nor the consensus is on. The 2.5 m limit is the one
          // used for the share of high cells above.
          cv::Mat h = hag.empty() ? height_above_ground(ZZ, SUP, rl, L.SEAM_GROUND_M) : hag;
          const SeamHeight sh = seam_height_stats(lab, h, SUP, 2.5);
          info.set("seam_over_high", sh.seam_over_high);
          info.set("high_frac", sh.high_frac);
          say("  Duong ghep qua vat cao >= 2,5 m: " + fmt(100.0 * sh.seam_over_high, ".1f") +
              "% chieu dai (vat cao chiem " + fmt(100.0 * sh.high_frac, ".1f") + "% dien tich)");
          // The feather width in seam cells, never below 0.6. A feather of 0.5 m is 2 cells on a
          // 0.25 m grid, but would be only 0.25 on a 2 m grid and is raised to 0.6.
          const double sigma = L.SEAM_FEATHER_M / rl > 0.6 ? L.SEAM_FEATHER_M / rl : 0.6;
          std::vector<seams::Box> bx;
          Saved sv;
          for (const auto& ly : layers) {
            bx.push_back({ly.r0, ly.c0, ly.h, ly.wd});
            sv.boxes.push_back({ly.r0, ly.c0, ly.h, ly.wd});
          }
          seam_w = seams::label_weights(lab, bx, sigma);
          have_seam_w = true;
          // Set only once the weights exist, so a value here tells that seams were found. A run
          // with colour balance alone leaves it empty.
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
        // A stop must get through: Cancelled and errors the guard gives no text for are thrown on,
        // and a cancel request that surfaced as some other error becomes Cancelled. What remains
        // is an ordinary failure, and everything half built is cleared so that later phases do not
        // mix it with the fallback.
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
    // Reached on every computed run, also with a single photograph or after a failed balance. The
    // struct holds pointers into this run's members, so whoever keeps the data past the run needs
    // copies. The label map is passed only while seam_f is set, and the surface is the one before
    // the fill.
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
}

}  // namespace velmora::lumarch
