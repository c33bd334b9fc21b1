// Surface repair and judgement: height above ground, seam statistics, DSM quality and
// the smoothed surface.
#include "glue/convert/numpy.hpp"
#include "glue/host.hpp"
#include "photo/lumarch/common.hpp"
#include "photo/lumarch/repair/repair.hpp"
#include "photo/lumarch/repair/flatten.hpp"
#include "photo/lumarch/repair/texture.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <optional>

namespace velmora::lumarch_py {

using namespace nb::literals;

// The adaptive module's switches (and noise constants when `noise` is asked), read now.
lm::Adaptive adaptive_state(bool noise) {
  nb::object ad = nb::module_::import_("velmora.core.adaptive");
  lm::Adaptive a;
  a.on = glue::py_truth(ad.attr("ADAPTIVE"));
  a.lowtex = glue::py_truth(ad.attr("ADAPTIVE_LOWTEX"));
  // Without `noise` the kernel and block constants are not read, and a.noise stays as constructed.
  if (noise) {
    a.noise.NOISE_BLOCK = py_int(ad.attr("NOISE_BLOCK"));
    a.noise.NOISE_PCT = py_float(ad.attr("NOISE_PCT"));
    const std::vector<double> k = doubles(ad.attr("_LAPLACE"));
    // The copy below reads exactly nine coefficients, so any other count has to be refused first.
    if (k.size() != 9) throw ValueError("_LAPLACE must be a 3x3 kernel");
    for (size_t i = 0; i < 9; ++i) a.noise.LAPLACE[i] = (float)k[i];
  }
  return a;
}

namespace {

nb::object f32(nb::handle a) { return contiguous(a, "float32"); }
// Going through bool first turns every nonzero value into 1. A direct cast to uint8 would lose
// some of them: 0.5 would become 0.
nb::object mask8(nb::handle a) {
  return contiguous(glue::asarray(a, "bool"), "uint8");
}
// Called before the engine gets the matrices; `what` puts the Python function's name into the
// message.
void same_shape(nb::handle a, nb::handle b, const char* what) {
  if (!glue::same_shape(a, b))
    throw ValueError((std::string(what) + ": the grids must have one shape").c_str());
}
std::optional<double> opt_float(nb::handle x) {
  if (x.is_none()) return std::nullopt;
  return py_float(x);
}

// The documentation string alone, without the signature line nanobind puts first.
void exact_doc(nb::module_& m, const char* name) {
  // Works on the wrapper that attr_function returns, reading the text from the native function
  // behind it. The cut is at the first blank line only, so "sig\n\nA\n\nB" becomes "A\n\nB"; a
  // text without a blank line is kept whole.
  nb::object fn = glue::attr_function(m, name);
  nb::object native = fn.attr("__wrapped__");
  std::string doc = nb::cast<std::string>(native.attr("__doc__"));
  const size_t cut = doc.find("\n\n");
  fn.attr("__doc__") = cut == std::string::npos ? doc : doc.substr(cut + 2);
}

}  // namespace

// The heavier bindings share one order: read the settings and convert the arguments under the
// interpreter lock, run the engine inside glue::nogil on plain C++ values, then build the Python
// result with the lock held again. Code moved into a nogil body must not touch Python objects
// unless it takes the lock itself.
void bind_repair(nb::module_& m) {
  m.def(
      "height_above_ground",
      [](nb::handle Z, nb::handle valid, double cell, nb::handle ground_m) {
        // Truth decides here, not a test for None, so a ground_m of 0 also selects SEAM_GROUND_M.
        const double g = glue::py_truth(ground_m) ? py_float(ground_m) : settings().SEAM_GROUND_M;
        // The converted arrays stay in named objects because the matrices below are views that
        // must not outlive them.
        nb::object z = f32(Z), v = mask8(valid);
        same_shape(z, v, "height_above_ground");
        cv::Mat zm = glue::mat_view(z), vm = glue::mat_view(v);
        return glue::mat_to_numpy(
            glue::nogil([&] { return lm::height_above_ground(zm, vm, cell, g); }));
      },
      "Z"_a, "valid"_a, "cell"_a, "ground_m"_a = nb::none());

  m.def(
      "seam_height_stats",
      [](nb::handle lab, nb::handle hag, nb::handle valid, double h) {
        nb::object l = contiguous(lab, "int32"), a = f32(hag), v = mask8(valid);
        // Comparing both other grids with the labels is enough to give all three one shape.
        same_shape(l, a, "seam_height_stats");
        same_shape(l, v, "seam_height_stats");
        cv::Mat lm_ = glue::mat_view(l), am = glue::mat_view(a), vm = glue::mat_view(v);
        lm::SeamHeight r = glue::nogil([&] { return lm::seam_height_stats(lm_, am, vm, h); });
        return nb::make_tuple(r.seam_over_high, r.high_frac);
      },
      "lab"_a, "hag"_a, "valid"_a, "h"_a = 2.5);

  m.def(
      "dsm_quality",
      [](nb::handle fennik, nb::handle dsm) {
        const lm::Points X = points3(fennik.attr("X"));
        DsmParts p = dsm_parts(dsm);
        return glue::nogil([&] { return lm::dsm_quality(p.dsm, X); });
      },
      "fennik"_a, "dsm"_a);

  m.def(
      "smooth_surface",
      [](nb::handle dsm, nb::handle med_m, nb::handle sig_m) {
        const lm::Settings s = settings();
        DsmParts p = dsm_parts(dsm);
        // Only None selects the configured value; an explicit 0 is passed on to the engine.
        const double med = med_m.is_none() ? s.POOR_MED_M : py_float(med_m);
        const double sig = sig_m.is_none() ? s.POOR_SIG_M : py_float(sig_m);
        const double res = p.dsm.res;
        cv::Mat Z = p.dsm.Z;
        cv::Mat Zs = glue::nogil([&] { return lm::smooth_surface(Z, res, med, sig); });
        // Only the heights are new; the corner, cell size and support go back as dsm_parts
        // delivered them.
        return nb::make_tuple(p.x0, p.y1, glue::mat_to_numpy(Zs), p.res, p.support);
      },
      "dsm"_a, "med_m"_a = nb::none(), "sig_m"_a = nb::none());

  m.def(
      "lowtex_sd",
      [](nb::handle noise) {
        const lm::Adaptive a = adaptive_state();
        return lm::lowtex_sd(settings(), a, opt_float(noise));
      },
      "noise"_a.none(),
      "Nguong do chi tiet cua bo anh tu nhieu anh goc; LOWTEX_SD khi tat adaptive / "
      "ADAPTIVE_LOWTEX (mac dinh tat) hoac khong do duoc nhieu.");

  m.def(
      "water_threshold",
      [](nb::handle scene_v, nb::handle region_v, nb::handle region_area) {
        const lm::Adaptive a = adaptive_state();
        const lm::Settings s = settings();
        // Only the number of regions is needed up front. PyObject_Length returns -1 with a Python
        // error already set, which is then raised as it stands.
        const Py_ssize_t n = PyObject_Length(region_v.ptr());
        if (n < 0) throw nb::python_error();
        // The two sequences are converted inside the callback, so that work is done only if the
        // engine asks for them. The lock is still held here, which lets the callback read Python
        // objects directly.
        return lm::water_threshold(s, a, opt_float(scene_v), (size_t)n, [&] {
          return std::make_pair(doubles(region_v), doubles(region_area));
        });
      },
      "scene_v"_a.none(), "region_v"_a = nb::tuple(), "region_area"_a = nb::tuple(),
      "Nguong do sang mat nuoc cua bo anh: Otsu tren do sang trung binh cac vung ung vien (it "
      "chi tiet, khong cao hon vien), trong so theo dien tich; chan tren boi do sang dien hinh "
      "scene_v\n"
      "    (nuoc khong sang hon muc dien hinh cua canh; khi moi ung vien deu la dat kho, Otsu se "
      "tach nhom kho lam doi). Nuoc duc hoac loa nang khong nhan ra duoc, nhu voi nguong co "
      "dinh.");

  m.def(
      "fennik_noise",
      [](nb::handle fennik) -> nb::object {
        const lm::Adaptive a = adaptive_state(true);
        std::optional<double> r = glue::nogil([&] {
          // The engine runs without the lock, so the callback takes it before reading the record.
          // Handing over a callback instead of a list means the paths are read only when the
          // engine wants them.
          return lm::fennik_noise(a, std::function<std::vector<std::string>()>([&] {
                                    nb::gil_scoped_acquire gil;
                                    return record_paths(fennik, true);
                                  }));
        });
        if (!r) return nb::none();
        return nb::float_(*r);
      },
      "fennik"_a,
      "Nhieu anh goc cua bo anh (adaptive.dataset_noise) - chi doc anh khi bat nguong do chi "
      "tiet theo nhieu; None khi tat.");

  m.def(
      "_level_shore",
      [](nb::handle lab, long long k, nb::handle box, double res, nb::handle pr, nb::handle pc,
         nb::handle pz) -> nb::object {
        nb::object l = contiguous(lab, "int32");
        nb::list b = as_list(box);
        if (nb::len(b) != 4) throw ValueError("box must hold r0, r1, c0, c1");
        // The order is both rows first, then both columns, unlike the x, y, width, height order of
        // an OpenCV rectangle.
        const cv::Vec4i bx((int)py_int(b[0]), (int)py_int(b[1]), (int)py_int(b[2]),
                           (int)py_int(b[3]));
        lm::PointCells p;
        // Rows and columns arrive as doubles and are truncated toward zero, so 7.9 becomes cell 7.
        for (double v : doubles(pr)) p.pr.push_back((int)v);
        for (double v : doubles(pc)) p.pc.push_back((int)v);
        p.pz = doubles(pz);
        // The three lists are parallel: entry i of each describes the same point.
        if (p.pr.size() != p.pc.size() || p.pr.size() != p.pz.size())
          throw ValueError("pr, pc and pz must have one length");
        const lm::Settings s = settings();
        cv::Mat lm_ = glue::mat_view(l);
        auto q = glue::nogil([&] { return lm::level_shore(s, lm_, (int)k, bx, res, p); });
        // None means the engine gave no answer, which differs from an array that is False
        // throughout.
        if (!q) return nb::none();
        // The size is taken before the vector is moved from, since the order in which call
        // arguments are evaluated is not fixed.
        const size_t n = q->size();
        return glue::astype(glue::vec_to_numpy(std::move(*q), {n}), "bool");
      },
      "lab"_a, "k"_a, "box"_a, "res"_a, "pr"_a, "pc"_a, "pz"_a);

  m.def(
      "flatten_lowtex",
      [](nb::handle dsm, nb::handle tex, nb::handle sd_thr, nb::handle min_m2, nb::handle dev_m,
         nb::handle bright, nb::handle water_v, nb::handle pts, nb::handle noise) -> nb::object {
        // What the run leaves on the function for the orthophoto's run facts.
        nb::object fn = module_attr("flatten_lowtex");
        auto leave = [&](const char* name, nb::handle v) { nb::setattr(fn, name, v); };
        // Cleared before anything can throw or return early, so a failed run does not leave an
        // earlier surface's water to be read as its own.
        leave("last_water", nb::none());
        const lm::Settings s = settings();
        DsmParts p = dsm_parts(dsm);
        const lm::Adaptive a = adaptive_state();
        lm::FlattenInput in;
        in.dsm = p.dsm;
        // An explicit sd_thr wins; the noise figure sets the threshold only when sd_thr is None.
        in.sd_thr = sd_thr.is_none() ? lm::lowtex_sd(s, a, opt_float(noise)) : py_float(sd_thr);
        in.min_m2 = min_m2.is_none() ? s.LOWTEX_MIN_M2 : py_float(min_m2);
        in.dev_m = dev_m.is_none() ? s.LOWTEX_DEV_M : py_float(dev_m);
        nb::dict thr;
        thr["noise"] = noise;
        thr["sd"] = nb::float_(in.sd_thr);
        thr["water_v"] = water_v;
        // The attribute holds this same dictionary, not a copy, so the entries changed after the
        // engine call show up in last_thresholds too.
        leave("last_thresholds", thr);
        // `br` is declared out here so that the array outlives the block that makes the view of
        // it.
        nb::object tx = f32(tex), br;
        in.tex = glue::mat_view(tx);
        if (!bright.is_none()) {
          br = f32(bright);
          in.bright = glue::mat_view(br);
        }
        in.water_v = opt_float(water_v);
        // None and an empty array are treated alike: in.pts stays as constructed.
        if (!pts.is_none() && glue::size(pts) > 0)
          in.pts = points3(pts);
        lm::FlattenResult r = glue::nogil([&] { return lm::flatten_lowtex(s, a, in); });
        nb::object mask = glue::astype(glue::mat_to_numpy(r.out_mask), "bool");
        // On this path the caller gets its own surface tuple back with zero counts, and last_water
        // stays None from the reset above.
        if (r.early) {
          leave("last_dry", nb::int_(0));
          return nb::make_tuple(dsm, 0, 0.0, mask);
        }
        // When the engine tuned the water threshold, the value it used replaces the argument
        // recorded earlier.
        if (r.tuned) {
          thr["water_v"] = nb::float_(r.water_v);
          thr["scene_v"] = r.scene_v ? nb::object(nb::float_(*r.scene_v)) : nb::none();
        }
        if (r.last_level) leave("last_level", nb::float_(*r.last_level));
        leave("last_dry", nb::cast(r.n_dry));
        // Set before the test for `done`, so a water grid can be left behind even when the surface
        // comes back unchanged.
        leave("last_water",
              r.water ? nb::object(nb::make_tuple(p.x0, p.y1, p.res, glue::mat_to_numpy(*r.water)))
                      : nb::none());
        if (r.done == 0) return nb::make_tuple(dsm, 0, 0.0, mask);
        return nb::make_tuple(nb::make_tuple(p.x0, p.y1, glue::mat_to_numpy(r.Z), p.res, p.support),
                              r.done, r.frac, mask);
      },
      "dsm"_a, "tex"_a, "sd_thr"_a = nb::none(), "min_m2"_a = nb::none(), "dev_m"_a = nb::none(),
      "bright"_a = nb::none(), "water_v"_a = nb::none(), "pts"_a = nb::none(),
      "noise"_a = nb::none());
  // The body above sets attributes on the function, which a bare nanobind function does not
  // accept, so the module's entry is replaced by one that does.
  glue::attr_function(m, "flatten_lowtex");

  m.def(
      "remove_pits",
      [](nb::handle dsm, nb::handle pit_m, double max_m2, nb::handle near,
         double near_m) -> nb::object {
        const double pm = pit_m.is_none() ? settings().PIT_M : py_float(pit_m);
        DsmParts p = dsm_parts(dsm);
        nb::object nm;
        cv::Mat nv;
        if (!near.is_none()) {
          // Any nonzero entry of `near` counts as marked, whatever its type; the shape is then
          // checked against the surface's height grid.
          nm = mask8(numpy().attr("not_equal")(near, 0));
          same_shape(nm, p.Zc, "remove_pits");
          nv = glue::mat_view(nm);
        }
        lm::PitResult r = glue::nogil([&] {
          // A null pointer tells the engine that no mask was given, which is not the same as a
          // mask with nothing marked.
          return lm::remove_pits(p.dsm, pm, max_m2, near.is_none() ? nullptr : &nv, near_m);
        });
        // With no pit found, the caller's own tuple is returned rather than a rebuilt one.
        if (!r.found) return nb::make_tuple(dsm, 0);
        return nb::make_tuple(nb::make_tuple(p.x0, p.y1, glue::mat_to_numpy(r.Z), p.res, p.support),
                              r.count);
      },
      "dsm"_a, "pit_m"_a = nb::none(), "max_m2"_a = 16.0, "near"_a = nb::none(), "near_m"_a = 5.0);

  // Has to come after the three definitions, because exact_doc looks each function up in the
  // module by name.
  for (const char* name : {"lowtex_sd", "water_threshold", "fennik_noise"}) exact_doc(m, name);

  // The water the orthophoto run would flatten, for a host that renders nothing: the
  // same texture map and flattening call, with the texture map's progress silenced.
  m.def(
      "water_grid",
      [](nb::handle fennik, nb::handle dsm) -> nb::object {
        if (!settings().FLAT_LOWTEX) return nb::none();
        nb::object silent = nb::cpp_function([](nb::handle) {});
        // These functions are fetched from the module at call time, so a replacement installed by
        // the host is used here as well.
        nb::object maps = module_attr("texture_map")(fennik, dsm, silent);
        nb::object pts = fennik.attr("X");
        nb::object noise = module_attr("fennik_noise")(fennik);
        nb::object fn = module_attr("flatten_lowtex");
        // The returned surface is ignored; the call is made for the last_water it leaves on the
        // function, which must be read before another flattening overwrites it.
        fn(dsm, maps[0], "bright"_a = maps[1], "pts"_a = pts, "noise"_a = noise);
        return fn.attr("last_water");
      },
      "fennik"_a, "dsm"_a);

  m.def(
      "texture_map",
      [](nb::handle fennik, nb::handle dsm, nb::handle /*progress: never called*/) {
        DsmParts p = dsm_parts(dsm);
        const std::vector<std::array<double, 2>> wh = record_sizes(fennik);
        const lm::Points X = points3(fennik.attr("X"));
        const std::vector<double> zs = lm::point_heights(X);
        const scene::Cameras cs = glue::cameras_from_record(fennik);
        // Everything taken from the record is collected before the lock is released; only the view
        // boxes are asked for later, through the callback.
        const std::vector<std::string> paths = record_paths(fennik, true);
        // The view boxes through the module's function, so that a host's replacement is used.
        nb::object view_boxes = module_attr("_view_boxes");
        auto boxes = [&](const std::vector<double>& rad, double zlo, double zhi) {
          // Called from the engine while the lock is released, so it must be taken again before
          // the Python function runs.
          nb::gil_scoped_acquire gil;
          const std::vector<double> bv = doubles(glue::py_call(
              view_boxes, fennik, glue::vec_to_numpy(std::vector<double>(rad), {rad.size()}),
              zlo, zhi));
          // The boxes arrive as one flat list, four numbers per photograph: eight values make two
          // boxes, the second from bv[4] to bv[7].
          std::vector<std::array<double, 4>> vbox(bv.size() / 4);
          for (size_t i = 0; i < vbox.size(); ++i)
            vbox[i] = {bv[4 * i], bv[4 * i + 1], bv[4 * i + 2], bv[4 * i + 3]};
          return vbox;
        };
        lm::TextureMap t = glue::nogil(
            [&] { return lm::record_texture_map(cs, paths, wh, zs, p.dsm, boxes); });
        return nb::make_tuple(glue::mat_to_numpy(t.tex), glue::mat_to_numpy(t.bright));
      },
      "fennik"_a, "dsm"_a, "progress"_a = nb::module_::import_("builtins").attr("print"));
}

}  // namespace velmora::lumarch_py
