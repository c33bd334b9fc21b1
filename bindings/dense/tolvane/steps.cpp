// The steps of the object reconstruction as module functions: photos, features,
// poses and triangulation, track statistics, the initial pair, the bundle adjustment and
// the outlier removal.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/tolvane/bundle.hpp"
#include "dense/tolvane/features.hpp"
#include "dense/tolvane/photos.hpp"
#include "dense/tolvane/start.hpp"
#include "glue/convert/features.hpp"
#include "glue/convert/records.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

namespace {

std::vector<tv::Track> tracks_of(nb::handle seq) { return glue::tracks_from_py(seq); }

// Gives a list of (first, second) tuples, a fresh object on each call; drop_outliers uses it to
// write changed tracks back.
nb::object track_py(const tv::Track& t) {
  nb::list l;
  for (const auto& o : t) l.append(nb::make_tuple(o.first, o.second));
  return l;
}

}  // namespace

void bind_photos(nb::module_& m) {
  m.def(
      "list_images",
      [](nb::handle folder) {
        // os.fspath accepts text and path objects alike and raises TypeError for anything else.
        const std::string dir = glue::fs_path(nb::module_::import_("os").attr("fspath")(folder));
        // Read from the module on each call, so a changed EXTS takes effect at once. It is copied
        // into a C++ set because Python objects must not be touched once the lock is released.
        const std::set<std::string> exts = text_set(module().attr("EXTS"));
        return paths_py(glue::nogil([&] { return tv::list_images(dir, exts); }));
      },
      "folder"_a);
  m.def(
      "read_image_info",
      [](nb::handle path) {
        const std::string p = glue::fs_path(path);
        tv::ImageInfo i = glue::nogil([&] { return tv::read_image_info(p); });
        return nb::make_tuple(i.w, i.h, i.f, nb::str(i.source.c_str()));
      },
      "path"_a);
  m.def(
      "extract_features",
      [](nb::handle files, nb::handle widths, int side, int nfeat, nb::handle progress) {
        const std::vector<std::string> paths = paths_of(files);
        std::vector<long long> w;
        // Widths go through the index protocol, so numpy integers are accepted and a float is
        // refused.
        for (nb::handle x : widths) w.push_back(glue::py_index(x));
        tv::FeatureParams p;
        p.side = side;
        p.nfeat = nfeat;
        // Built while the lock is still held, since it wraps a Python object; None is allowed by
        // the argument's declaration.
        Progress pr = glue::progress_fn(progress);
        auto feats = glue::nogil([&] { return tv::extract_features(paths, w, p, pr); });
        return glue::features_list_to_py(feats);
      },
      "files"_a, "widths"_a, "side"_a = 2400, "nfeat"_a = 8000, "progress"_a.none() = print_fn());
}

void bind_geometry(nb::module_& m) {
  m.def(
      "cam_center", [](nb::handle R, nb::handle t) { return glue::vec3_to_numpy(tv::cam_center(mat3_of(R), vec3_of(t))); },
      "R"_a, "t"_a);
  m.def("rvec_of", [](nb::handle R) { return glue::vec3_to_numpy(tv::rvec_of(mat3_of(R))); }, "R"_a);
  m.def(
      "triangulate",
      [](nb::handle ids, nb::handle tracks, nb::handle U, nb::handle regset, nb::handle R,
         nb::handle t, nb::handle K, double min_ang, double thr) {
        std::vector<std::int64_t> id;
        for (nb::handle h : ids) id.push_back(glue::py_index(h));
        const tv::RegSet reg = reg_of(regset);
        // Entries of unregistered photographs are never read.
        const size_t n = nb::len(U);
        // Each vector has the full length of its Python list, so photograph numbers index
        // directly; slots outside reg keep default values.
        std::vector<tv::Points2d> u(n);
        std::vector<tv::Mat3> Rv(nb::len(R)), Kv(nb::len(K));
        std::vector<tv::Vec3> tvv(nb::len(t));
        for (int i : reg) {
          // Checked against all four lists before any is read. With three photographs, a reg of
          // {0, 3} raises at 3, and a negative number raises too instead of counting from the end
          // as Python would.
          if (i < 0 || (size_t)i >= n || (size_t)i >= Rv.size() || (size_t)i >= Kv.size() ||
              (size_t)i >= tvv.size())
            throw IndexError("list index out of range");
          u[i] = points2_of(U[i]);
          Rv[i] = mat3_of(R[i]);
          tvv[i] = vec3_of(t[i]);
          Kv[i] = mat3_of(K[i]);
        }
        std::vector<tv::Track> tr = tracks_of(tracks);
        // The inputs are plain C++ values by now, which is what allows the work to run without the
        // interpreter lock.
        tv::TriResult r =
            glue::nogil([&] { return tv::triangulate(id, tr, u, reg, Rv, tvv, Kv, min_ang, thr); });
        // Going through vector<bool> makes the cast below yield Python bools, whatever integer
        // type the engine uses for its flags.
        std::vector<bool> okb(r.ok.begin(), r.ok.end());
        nb::object ok = numpy().attr("array")(nb::cast(okb), "dtype"_a = "bool");
        // No points gives a boolean array of shape (0,), so a caller can still use it as a mask.
        if (r.ok.empty()) ok = numpy().attr("zeros")(0, "dtype"_a = "bool");
        return nb::make_tuple(glue::rows_array(r.X), ok);
      },
      "ids"_a, "tracks"_a, "U"_a, "regset"_a, "R"_a, "t"_a, "K"_a, "min_ang"_a = 1.5,
      "thr"_a = 4.0);
  m.def(
      "track_stats",
      [](nb::handle X, nb::handle trks, nb::handle C, nb::handle reg) {
        tv::Points3 Xv = points3_of(X);
        tv::Points3 Cv = points3_of(C);
        tv::TrackStats s = tv::track_stats(Xv, tracks_of(trks), Cv, reg_of(reg));
        // Taken before the moves below, because a moved-from vector no longer reports its length.
        // The same count shapes both arrays, so nobs and ang must be equally long.
        const size_t mrows = s.nobs.size();
        return nb::make_tuple(glue::vec_to_numpy(std::move(s.nobs), {mrows}),
                              glue::vec_to_numpy(std::move(s.ang), {mrows}));
      },
      "X"_a, "trks"_a, "C"_a, "reg"_a);
  m.def(
      "init_pair",
      [](nb::handle matches, nb::handle feats, nb::handle K) -> nb::object {
        fennik::PairMatches mt = glue::matches_from_py(matches);
        std::vector<fennik::ImageFeatures> f = glue::keypoints_from_py(feats);
        std::vector<tv::Mat3> Kv = mat3_list(K);
        auto best = glue::nogil([&] { return tv::init_pair(mt, f, Kv); });
        // Without a usable pair the caller gets None and must test for it before unpacking the
        // seven values.
        if (!best) return nb::none();
        return nb::make_tuple(best->score, best->i, best->j, glue::mat3_to_numpy(best->Rr), glue::vec3_to_numpy(best->tr),
                              best->n_in, best->ang);
      },
      "matches"_a, "feats"_a, "K"_a);
  m.def(
      "drop_outliers",
      [](nb::handle tracks, nb::handle has, nb::handle err, nb::handle oinfo, double thr) {
        // tuple() lets the pair be any iterable, and the length is then checked by hand to raise
        // the error Python's own unpacking would.
        nb::object items = nb::module_::import_("builtins").attr("tuple")(oinfo);
        if (nb::len(items) != 2)
          throw ValueError("too many values to unpack (expected 2)");
        const std::vector<std::int64_t> ocv = glue::int64s(items[0]), otv = glue::int64s(items[1]);
        const std::vector<double> ev = glue::doubles(err);
        // The three arrays run in parallel, one entry per observation. Five errors with four
        // indices would read past an end, so that raises here.
        if (ocv.size() != ev.size() || otv.size() != ev.size())
          throw ValueError("oinfo is not aligned with err");
        std::vector<tv::Track> tr = tracks_of(tracks);
        std::vector<std::uint8_t> hv = glue::truths(has);
        std::vector<std::int64_t> changed;
        // tr and hv are working copies that the engine edits; changed receives the numbers of the
        // edited tracks, and the caller's containers are touched only in the loop below.
        const long long nd = tv::drop_outliers(tr, hv, ev, ocv, otv, thr, &changed);
        // Only the tracks with a rejected observation are replaced.
        for (std::int64_t tt : changed) {
          tracks[nb::int_(tt)] = track_py(tr[(size_t)tt]);
          // The flag is only ever cleared here. If track 2 lost too many observations, has[2]
          // becomes False; a track that merely got shorter keeps its entry.
          if (!hv[(size_t)tt]) has[nb::int_(tt)] = nb::bool_(false);
        }
        return nd;
      },
      "tracks"_a, "has"_a, "err"_a, "oinfo"_a, "thr"_a);
}

void bind_bundle(nb::module_& m) {
  m.def(
      "bundle",
      [](nb::handle R, nb::handle t, nb::handle reg, long long anchor, double f, nb::handle k,
         nb::handle tracks, nb::handle X, nb::handle has, nb::handle feats, double cx, double cy,
         bool est_f, bool est_k, double loss_scale, int max_nfev, nb::handle progress) {
        std::vector<tv::Mat3> Rv = mat3_list(R);
        std::vector<tv::Vec3> tvv = vec3_list(t);
        std::vector<tv::Track> tr = tracks_of(tracks);
        tv::Points3 Xv = points3_of(X);
        std::vector<std::uint8_t> hv = glue::truths(has);
        // Converted for the whole feature list in one go, so that the solver never has to reach
        // back into Python.
        std::vector<tv::Points2d> keys = keys_of_feats(feats);
        Arr ka = arr_of(k);
        if (ka.size() != 2) throw ValueError("k holds two radial terms");
        // The input holds pointers to the local vectors above, which must stay alive and unresized
        // until tv::bundle returns. The solver changes poses and points through them.
        tv::BundleInput in;
        in.R = &Rv;
        in.t = &tvv;
        in.reg = int_list(reg);
        in.anchor = (int)anchor;
        in.f = f;
        in.k = Eigen::Vector2d(ka.p[0], ka.p[1]);
        in.tracks = &tr;
        in.X = &Xv;
        in.has = &hv;
        in.keys = &keys;
        // One principal point serves all cameras, repeated once per pose: three poses and cx = 320
        // give {320, 320, 320}.
        in.cx.assign(Rv.size(), cx);
        in.cy.assign(Rv.size(), cy);
        in.est_f = est_f;
        in.est_k = est_k;
        in.loss_scale = loss_scale;
        in.max_nfev = max_nfev;
        in.progress = glue::progress_fn(progress);
        // If the solver throws, nothing has been written back yet and the caller's R, t and X are
        // unchanged.
        tv::BundleResult r = glue::nogil([&] { return tv::bundle(in); });
        // Written back only now, into the caller's containers.
        std::set<int> free;
        // The anchor is left out, so its R and t keep the caller's own objects. The set also drops
        // repeats: reg [2, 0, 2] with anchor 0 writes only photograph 2.
        for (int i : in.reg)
          if (i != in.anchor) free.insert(i);
        for (int i : free) {
          R[nb::int_(i)] = glue::mat3_to_numpy(Rv[(size_t)i]);
          t[nb::int_(i)] = glue::vec3_to_numpy(tvv[(size_t)i]);
        }
        // The numbers of the tracks that have a point; rows of X outside this list are not
        // written.
        std::vector<std::int64_t> tid;
        for (size_t i = 0; i < hv.size(); ++i)
          if (hv[i]) tid.push_back((std::int64_t)i);
        // Without residuals or without points there is nothing refined to store, and X is left as
        // it was.
        if (!r.err.empty() && !tid.empty()) {
          tv::Points3 pts((Eigen::Index)tid.size(), 3);
          // Packs the rows in use: has = [1, 0, 1] gives tid = {0, 2} and two rows in pts.
          for (size_t a = 0; a < tid.size(); ++a) pts.row((Eigen::Index)a) = Xv.row(tid[a]);
          std::vector<std::int64_t> tc = tid;
          const size_t nt = tc.size();
          // One assignment with an index array, X[[0, 2]] = pts in that case, changes the caller's
          // array in place. X must therefore support numpy indexing; a plain list would raise.
          X[glue::vec_to_numpy(std::move(tc), {nt})] = glue::rows_array(pts);
        }
        const size_t no = r.err.size();
        std::vector<std::int64_t> oc = r.oc, ot = r.ot;
        // The focal length and radial terms come back as new values, and the caller's k is not
        // modified. The last item is the index pair that drop_outliers takes as oinfo, in the same
        // order as the errors.
        return nb::make_tuple(r.f, glue::vec_to_numpy(std::vector<double>{r.k(0), r.k(1)}, {2}),
                              doubles_py(r.err),
                              nb::make_tuple(glue::vec_to_numpy(std::move(oc), {no}),
                                             glue::vec_to_numpy(std::move(ot), {no})));
      },
      "R"_a, "t"_a, "reg"_a, "anchor"_a, "f"_a, "k"_a, "tracks"_a, "X"_a, "has"_a, "feats"_a,
      "cx"_a, "cy"_a, "est_f"_a, "est_k"_a, "loss_scale"_a = 2.0, "max_nfev"_a = 30,
      "progress"_a.none() = print_fn());
}

}  // namespace velmora::tolvane_py
