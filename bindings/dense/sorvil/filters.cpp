// The depth maps after the engine: two-way check, geometric filter, fusion, hole filling,
// occluder depth, water, run sizing, reduced views and grey release. Dictionaries are
// walked in their own order and looked up as the interpreter looks them up, so a missing
// key or a short triple raises what it raises in Python; objects passed through are the
// caller's own.
#include <nanobind/stl/string.h>

#include <string>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/sorvil/depth_run.hpp"
#include "dense/sorvil/filters.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"

namespace velmora::sorvil_py {

using namespace nb::literals;

namespace {

using glue::attr_camera;
using glue::items_of;
using glue::mat_of;
using glue::unpack_n;

// Imported at each use rather than kept in a static, so no Python reference is left to be dropped
// after the interpreter has shut down. Repeated imports are served from the interpreter's module
// table.
nb::object np() { return nb::module_::import_("numpy"); }

// A depth image: float32 and two-dimensional (h, w = depth.shape).
cv::Mat depth_mat(nb::handle d, std::vector<nb::object>& keep) {
  // asarray comes first so that a nested list also has a shape to test. Unpacking the shape into
  // two rejects (h, w, 1) before any conversion. The caller must let keep outlive the returned
  // Mat, which may share memory with an array held there.
  nb::object a = np().attr("asarray")(d);
  unpack_n(a.attr("shape"), 2);
  return mat_of(a, "float32", keep);
}

cv::Mat mask_mat(nb::handle m, std::vector<nb::object>& keep) { return mat_of(m, "uint8", keep); }


// Maps, their views and the source positions, as the two depth checks read them.
struct Checked {
  // The vectors run in parallel: position r means the r-th entry of maps in all of them except
  // keep. normals and costs are the caller's objects, carried along so they can be handed back
  // untouched.
  std::vector<nb::object> keys, normals, costs;
  std::vector<sv::DepthEntry> maps;
  std::vector<sv::View> views;
  std::vector<cv::Mat> tex;
  std::vector<std::vector<int>> srcs;
  std::vector<nb::object> keep;
  // The pointers refer to elements of views, so they hold only while this object lives and views
  // does not grow.
  std::vector<const sv::View*> view_ptrs() const {
    std::vector<const sv::View*> p;
    for (const sv::View& v : views) p.push_back(&v);
    return p;
  }
};

// Works in three passes: number the maps, look up their views, then translate source keys to
// positions. costs and tex say whether the cost images and texture masks are converted too;
// lr_check needs neither.
Checked gather(nb::handle maps, nb::handle views, nb::handle srcs_of, bool costs, bool tex) {
  Checked c;
  nb::dict pos;
  for (nb::handle kv : items_of(maps)) {
    nb::object k = nb::borrow(kv[0]);
    std::vector<nb::object> t = unpack_n(kv[1], 3);
    pos[k] = nb::int_(c.keys.size());
    c.keys.push_back(k);
    c.normals.push_back(t[1]);
    c.costs.push_back(t[2]);
    sv::DepthEntry e;
    e.depth = depth_mat(t[0], c.keep);
    // Without this flag the third element is never converted, so lr_check accepts any object there
    // and passes it on.
    if (costs) e.cost = mat_of(t[2], "float32", c.keep);
    c.maps.push_back(e);
  }
  for (size_t r = 0; r < c.keys.size(); ++r) {
    const glue::ViewFields v =
        glue::view_fields(nb::object(nb::borrow(views)[c.keys[r]]), glue::kViewCamera | (tex ? glue::kViewTex : 0));
    c.views.push_back(v.camera());
    // An empty Mat stands for a view with no mask. It is pushed all the same, to keep tex in step
    // with the other vectors.
    cv::Mat tm;
    if (tex && !v.tex_mask.is_none()) tm = mask_mat(v.tex_mask, c.keep);
    c.tex.push_back(tm);
  }
  // Needs its own pass after pos is complete, since a source may come later in maps than the view
  // that names it.
  for (size_t r = 0; r < c.keys.size(); ++r) {
    std::vector<int> s;
    for (nb::handle j : nb::borrow(srcs_of)[c.keys[r]]) {
      nb::object p = pos.attr("get")(j);
      // A source that has no map becomes -1 instead of being dropped. With maps keyed 10, 20, 30,
      // the sources [10, 40, 30] become 0, -1, 2.
      s.push_back(p.is_none() ? -1 : (int)nb::cast<long long>(p));
    }
    c.srcs.push_back(std::move(s));
  }
  return c;
}

// Lets through objects with a numeric conversion and refuses the rest, str included, with a
// TypeError naming the type. A text such as "12" is therefore rejected, not parsed.
double number(nb::handle x) {
  if (!PyNumber_Check(x.ptr()) || PyUnicode_Check(x.ptr()))
    throw TypeError("unsupported operand type(s): '" +
                    nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(x.ptr())).attr("__name__")) + "'");
  return glue::py_float(x);
}

// The wrapped fuse function object, which carries `dropped`: the points of its last call
// left out for a non-finite position or a voxel beyond the key range.
nb::handle& fuse_function() {
  // A bare handle, not an object, so nothing is released when statics are destroyed at exit. It is
  // null until bind_filters fills it, which also hands it the reference that keeps the function
  // alive.
  static nb::handle h;
  return h;
}

}  // namespace

void bind_filters(nb::module_& m) {
  m.def(
      "lr_check",
      [](nb::handle maps, nb::handle views, nb::handle srcs_of, double reproj_tol) {
        Checked c = gather(maps, views, srcs_of, false, false);
        std::vector<cv::Mat> bad = glue::nogil(
            [&] { return sv::lr_check_bad(c.maps, c.view_ptrs(), c.srcs, reproj_tol); });
        nb::dict out;
        for (size_t r = 0; r < c.keys.size(); ++r) {
          // Cloned because the gathered Mat may share memory with the caller's array, which the
          // next line would otherwise overwrite.
          cv::Mat d = c.maps[r].depth.clone();
          // Zero marks a rejected depth: a row 5, 7, 9 whose middle pixel is flagged bad becomes
          // 5, 0, 9. Pixels that pass keep their exact value.
          d.setTo(0.0f, bad[r]);
          out[c.keys[r]] = nb::make_tuple(glue::mat_to_numpy(d), c.normals[r], c.costs[r]);
        }
        return out;
      },
      "maps"_a, "views"_a, "srcs_of"_a, "reproj_tol"_a = 1.5,
      "Loai diem do sau ma nhieu anh nguon phu nhan hon xac nhan (kiem tra hai chieu).");

  m.def(
      "geometric_filter",
      [](nb::handle maps, nb::handle views, nb::handle srcs_of, nb::handle max_cost, double depth_tol,
         double reproj_px, long long min_consistent) {
        Checked c = gather(maps, views, srcs_of, true, true);
        sv::GeoFilter p;
        // None leaves the limit at the default that GeoFilter starts with.
        if (!max_cost.is_none()) p.max_cost = glue::py_float(max_cost);
        p.depth_tol = depth_tol;
        p.reproj_px = reproj_px;
        p.min_consistent = min_consistent;
        std::vector<cv::Mat> keep = glue::nogil(
            [&] { return sv::geometric_filter(c.maps, c.view_ptrs(), c.tex, c.srcs, p); });
        nb::dict out;
        for (size_t r = 0; r < c.keys.size(); ++r) out[c.keys[r]] = glue::bool_array(keep[r]);
        return out;
      },
      "maps"_a, "views"_a, "srcs_of"_a, "max_cost"_a.none() = nb::none(), "depth_tol"_a = 0.02,
      "reproj_px"_a = 1.5, "min_consistent"_a = 2,
      "Mat na giu cac diem do sau duoc it nhat min_consistent anh nguon xac nhan hinh hoc.");

  m.def(
      "fuse",
      [](nb::handle maps, nb::handle masks, nb::handle views, double voxel, nb::handle, long long batch) {
        std::vector<nb::object> keep;
        std::vector<sv::View> cams;
        std::vector<sv::FuseInput> in;
        // The masks decide what is fused: a map without a mask is left out silently, while a mask
        // without a map or a view raises the lookup error.
        nb::list it = items_of(masks);
        cams.reserve(nb::len(it));
        for (nb::handle kv : it) {
          nb::object ref = nb::borrow(kv[0]);
          // Only the depth of the entry is read, so normals and costs play no part here.
          nb::object d = nb::borrow(maps)[ref][nb::int_(0)];
          nb::object v = nb::borrow(views)[ref];
          sv::FuseInput f;
          f.depth = mat_of(d, "float32", keep);
          f.mask = mask_mat(kv[1], keep);
          const glue::ViewFields vf = glue::view_fields(v, glue::kViewCamera | glue::kViewBgr);
          cams.push_back(vf.camera());
          f.bgr = mat_of(vf.bgr, "uint8", keep);
          sv::check_fuse_input(f, nb::cast<std::string>(nb::repr(ref)));
          in.push_back(f);
        }
        // Linked only once cams is complete, so no pointer can be left dangling by the vector
        // growing. in and cams were filled together, so k names the same view in both.
        for (size_t k = 0; k < in.size(); ++k) in[k].view = &cams[k];
        sv::FusedCloud cl = glue::nogil([&] { return sv::fuse(in, voxel, batch); });
        // Overwritten, not added up, at each call: a caller who wants the number must read it
        // before fusing again.
        if (fuse_function().is_valid()) fuse_function().attr("dropped") = cl.dropped;
        const size_t n = cl.count.size();
        return nb::make_tuple(glue::vec_to_numpy(std::move(cl.xyz), {n, 3}),
                              glue::vec_to_numpy(std::move(cl.rgb), {n, 3}),
                              glue::vec_to_numpy(std::move(cl.count), {n}));
      },
      "maps"_a, "masks"_a, "views"_a, "voxel"_a = 0.5,
      "progress"_a.none() = nb::object(nb::module_::import_("builtins").attr("print")), "batch"_a = 8,
      "Gop cac ban do do sau da loc thanh mot dam may diem mau tren luoi voxel.");
  {
    // Runs after the definition above, since the function has to exist on m before it can be
    // fetched. The attribute starts at 0, so it can be read before the first fuse.
    nb::object fn = glue::attr_function(m, "fuse");
    fn.attr("dropped") = 0;
    fuse_function() = fn.release();
  }

  m.def(
      "fill_holes",
      [](nb::handle maps, nb::handle masks, nb::handle views, nb::handle sigmas, double min_support,
         double far_power, long long bins, double sigma_r) {
        sv::HoleParams p;
        // Empties the defaults first, so the caller's sigmas replace them instead of being
        // appended.
        p.sigmas.clear();
        for (nb::handle s : sigmas) p.sigmas.push_back(glue::py_float(s));
        p.min_support = min_support;
        p.far_power = far_power;
        p.bins = bins;
        p.sigma_r = sigma_r;
        // Only views that were really processed get an entry. The caller has to merge these into
        // its own maps and masks; a missing key means that nothing changed.
        nb::dict fmaps, fmasks;
        for (nb::handle kv : items_of(maps)) {
          nb::object r = nb::borrow(kv[0]);
          std::vector<nb::object> t = unpack_n(kv[1], 3);
          // Looked up before the test for holes, so a missing mask raises even for a map with
          // nothing to fill.
          nb::object valid_o = nb::borrow(masks)[r];
          std::vector<nb::object> keep;
          const cv::Mat d = depth_mat(t[0], keep);
          const cv::Mat valid = mask_mat(valid_o, keep);
          if (!sv::holes_to_fill(d, valid)) continue;  // the view is not looked up
          nb::object g = glue::view_fields(nb::object(nb::borrow(views)[r]), glue::kViewGuide).guide;
          cv::Mat gm;
          if (!g.is_none()) {
            nb::object ga = np().attr("asarray")(g);
            // A guide is used only at exactly half the depth size, rounded down: a 481 by 640
            // depth image needs (240, 320). With any other shape gm stays empty and the filling
            // goes on without a guide, with no error.
            if (ga.attr("shape").equal(nb::make_tuple(d.rows / 2, d.cols / 2)))
              gm = mat_of(ga, "float32", keep);
          }
          sv::HoleResult h = glue::nogil([&] { return sv::fill_holes(d, valid, gm, p); });
          if (!h.processed) continue;
          // The normal slot becomes None, so code that reads normals must not take them from these
          // entries. The cost is the caller's object, unchanged.
          fmaps[r] = nb::make_tuple(glue::mat_to_numpy(h.full), nb::none(), t[2]);
          fmasks[r] = glue::bool_array(h.newm);
        }
        return nb::make_tuple(fmaps, fmasks);
      },
      "maps"_a, "masks"_a, "views"_a, "sigmas"_a = nb::make_tuple(1.5, 5.0, 15.0),
      "min_support"_a = 0.02, "far_power"_a = 4.0, "bins"_a = 10, "sigma_r"_a = 24.0,
      "Lap lo do sau tu cac diem tin cay lan can (tich chap Gauss chuan hoa co dan huong xam).");

  m.def(
      "occluder_depth",
      [](nb::handle maps, nb::handle masks, double max_cost) {
        nb::dict out;
        for (nb::handle kv : items_of(maps)) {
          nb::object r = nb::borrow(kv[0]);
          std::vector<nb::object> t = unpack_n(kv[1], 3);
          // Looked up for each map, so every map needs a mask. Masks whose key has no map are
          // ignored.
          nb::object mo = nb::borrow(masks)[r];
          std::vector<nb::object> keep;
          const cv::Mat d = depth_mat(t[0], keep);
          const cv::Mat c = mat_of(t[2], "float32", keep);
          const cv::Mat mk = mask_mat(mo, keep);
          out[r] = glue::mat_to_numpy(sv::occluder_depth(d, c, mk, max_cost));
        }
        return out;
      },
      "maps"_a, "masks"_a, "max_cost"_a = 0.5,
      "Ban do do sau chi de thu che khuat: diem da loc va diem tho co chi phi thap.");

  m.def(
      "_level_at",
      [](nb::handle water, nb::handle X, nb::handle Y) {
        std::vector<nb::object> keep;
        const sv::WaterGrid g = glue::water_grid_of(water, keep);
        nb::object xa = glue::contiguous(X, "float64"), ya = glue::contiguous(Y, "float64");
        // Equal sizes would not be enough: (2, 3) and (3, 2) both hold 6 values, but the flat walk
        // below would pair the wrong coordinates.
        if (!xa.attr("shape").equal(ya.attr("shape"))) throw ValueError("X and Y must have one shape");
        // Left uninitialised because level_at is given xv.size() outputs to write, one for each
        // coordinate pair. It takes the shape of X, so the result lines up with the inputs.
        nb::object out = np().attr("empty")(xa.attr("shape"), "dtype"_a = "float32");
        auto xv = nb::cast<nb::ndarray<const double, nb::c_contig>>(xa);
        auto yv = nb::cast<nb::ndarray<const double, nb::c_contig>>(ya);
        auto ov = nb::cast<nb::ndarray<float, nb::c_contig>>(out);
        sv::level_at(g, xv.data(), yv.data(), ov.data(), xv.size());
        return out;
      },
      "water"_a, "X"_a, "Y"_a);

  m.def(
      "water_surface",
      [](nb::handle maps, nb::handle masks, nb::handle views, nb::handle water) {
        nb::object L = nb::borrow(water)[nb::int_(3)];
        std::vector<nb::object> keep;
        const cv::Mat Lm = mat_of(L, "float32", keep);
        const std::vector<float> levels = sv::water_levels(Lm);
        nb::dict new_maps, new_masks;
        // Shallow copies: replacing an entry below leaves the caller's dictionaries alone, and
        // untouched views keep the very same objects.
        new_maps.attr("update")(maps);
        new_masks.attr("update")(masks);
        long long n = 0;
        // Without levels the copies go back with a count of 0, before the grid is converted or any
        // view is looked up.
        if (levels.empty()) return nb::make_tuple(new_maps, new_masks, n);
        const sv::WaterGrid g = glue::water_grid_of(water, keep);
        const double under = settings().read().WATER_UNDER_M;
        for (nb::handle kv : items_of(maps)) {
          nb::object r = nb::borrow(kv[0]);
          std::vector<nb::object> t = unpack_n(kv[1], 3);
          const sv::View v = attr_camera(nb::object(nb::borrow(views)[r]));
          std::vector<nb::object> k2;
          const cv::Mat d = depth_mat(t[0], k2);
          const cv::Mat c = mat_of(t[2], "float32", k2);
          // Passed as a callback so the mask is looked up and converted only if water_surface asks
          // for it; a missing key raises only then. It touches Python objects, so the call below
          // is not wrapped in nogil. k2 holds the converted arrays for this turn of the loop.
          auto mask_of = [&]() -> cv::Mat { return mask_mat(nb::object(nb::borrow(masks)[r]), k2); };
          sv::WaterResult w = sv::water_surface(d, c, v, g, levels, mask_of, under);
          if (!w.changed) continue;
          n += w.n;
          // A new triple is stored instead of editing the old one, which the caller still shares.
          // The normals pass through as they were, and the cost goes back as float16 although it
          // was read as float32.
          new_maps[r] = nb::make_tuple(glue::mat_to_numpy(w.depth), t[1], glue::float16_array(sv::to_half(w.cost)));
          new_masks[r] = glue::bool_array(w.mask);
        }
        return nb::make_tuple(new_maps, new_masks, n);
      },
      "maps"_a, "masks"_a, "views"_a, "water"_a,
      "Dat mat nuoc phang vao ban do do sau: diem trong va anh phan chieu duoi mat nuoc.");

  m.def(
      "water_dsm",
      [](nb::handle dsm, nb::handle water) {
        std::vector<nb::object> d = unpack_n(dsm, 5);
        std::vector<nb::object> keep;
        const sv::WaterGrid g = glue::water_grid_of(water, keep);
        const cv::Mat Z = mat_of(d[2], "float32", keep);
        const cv::Mat S = glue::owned_u8(d[4]);
        cv::Mat Zo, So;
        sv::water_dsm(glue::py_float(d[0]), glue::py_float(d[1]), glue::py_float(d[3]), Z, S, g, Zo, So);
        // Only the third and fifth elements are new arrays. The other three return as the caller's
        // own objects, not as the floats they were converted to.
        return nb::make_tuple(d[0], d[1], glue::mat_to_numpy(Zo), d[3], glue::mat_to_numpy(So));
      },
      "dsm"_a, "water"_a, "Dat muc nuoc vao cac o DSM co tam nam tren mat nuoc.");

  m.def(
      "estimate_dense",
      [](nb::handle n_images, nb::handle width_px, nb::handle height_px, nb::handle n_gpu) {
        const sv::DenseEstimate e =
            sv::estimate_dense(number(n_images), number(width_px), number(height_px), number(n_gpu));
        return nb::make_tuple(e.seconds, e.ram_gb, e.disk_mb);
      },
      "n_images"_a, "width_px"_a, "height_px"_a, "n_gpu"_a = 1,
      "Uoc luong (giay, RAM GB, dia MB) cua mot lan dung day dac.");

  m.def(
      "memory_ok",
      [](nb::handle n_images, nb::handle width_px, nb::handle height_px, nb::handle free_gb) {
        return sv::memory_ok(number(n_images), number(width_px), number(height_px), number(free_gb));
      },
      "n_images"_a, "width_px"_a, "height_px"_a, "free_gb"_a);

  m.def(
      "_downscale_views",
      [](nb::handle views, long long factor) {
        const sv::ViewReduction red(factor);
        nb::dict out;
        nb::object cls = nb::borrow(nb::type<PyView>());
        for (nb::handle kv : items_of(views)) {
          const glue::ViewFields v = glue::view_fields(
              kv[1], glue::kViewCamera | glue::kViewIndex | glue::kViewBgr | glue::kViewGray | glue::kViewTex);
          std::vector<nb::object> keep;
          // The empty Mat is only a placeholder. Absence is told to reduce_view by the null
          // pointer below, and g and t must live through that call.
          const cv::Mat g = v.gray.is_none() ? cv::Mat() : mat_of(v.gray, "int16", keep);
          const cv::Mat t = v.tex_mask.is_none() ? cv::Mat() : glue::owned_u8(v.tex_mask);
          const sv::ReducedView r =
              sv::reduce_view(red, glue::py_index(v.w), glue::py_index(v.h), glue::py_float(v.fx), glue::py_float(v.fy),
                              glue::py_float(v.cx), glue::py_float(v.cy), v.gray.is_none() ? nullptr : &g,
                              v.tex_mask.is_none() ? nullptr : &t);
          nb::object dv = cls();
          // A reference into dv, so the assignments below fill the Python object itself.
          PyView& p = nb::cast<PyView&>(dv);
          p.f[I] = v.i;
          // The colour image is shared, not reduced, so its size goes with the source view and not
          // with the new W and H. Index and pose are shared in the same way.
          p.f[BGR] = v.bgr;
          p.f[W] = nb::int_(r.cam.w);
          p.f[H] = nb::int_(r.cam.h);
          p.f[FX] = nb::float_(r.cam.fx);
          p.f[FY] = nb::float_(r.cam.fy);
          p.f[CX] = nb::float_(r.cam.cx);
          p.f[CY] = nb::float_(r.cam.cy);
          p.f[RCW] = v.Rcw;
          p.f[CC] = v.C;
          p.f[GRAY] = glue::mat_to_numpy(r.gray);
          // None stays None, so a view without a mask can still be told from one whose mask is
          // empty.
          p.f[TEX] = v.tex_mask.is_none() ? nb::none() : glue::bool_array(r.tex_mask);
          out[nb::borrow(kv[0])] = dv;
        }
        return out;
      },
      "views"_a, "factor"_a = 2, "Ban sao cac view nho di factor lan cho luot khoi tao tho.");

  // Changes the views in place and returns nothing. Calling it again does no harm: a view whose
  // gray is already None keeps the guide it has.
  m.def(
      "_release_gray",
      [](nb::handle views) {
        const double scale = settings().read().SCALE;
        for (nb::handle v : nb::borrow(views).attr("values")()) {
          nb::object gray = glue::view_fields(v, glue::kViewGray).gray;
          if (!gray.is_none()) {
            std::vector<nb::object> keep;
            const cv::Mat g = mat_of(gray, "int16", keep);
            const glue::ViewFields s = glue::view_fields(v, glue::kViewSize);
            const long long w = glue::py_index(s.w), h = glue::py_index(s.h);
            // Halves with integer division, as fill_holes does when it checks the guide: 1001 by
            // 750 gives 500 by 375. The two must stay in step, or the guide would be ignored
            // there. It has to be made before gray is cleared below.
            v.attr("guide") = glue::mat_to_numpy(sv::guide_of(g, (int)(w / 2), (int)(h / 2), scale));
          }
          v.attr("gray") = nb::none();
        }
      },
      "views"_a, "Bo anh xam int16 cua cac view, giu anh dan huong 8 bit nua kich thuoc.");
}

}  // namespace velmora::sorvil_py
