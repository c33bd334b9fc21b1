// reconstruct: the engine's driver with the host's progress and cancel; a step the host
// replaced on the module (read_image_info, extract_features, fennik_mod.match_all,
// fennik_mod.build_tracks) is called through the interpreter, any other runs in the
// engine. normalize_frame: the object frame of a reconstruction.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/tolvane/driver.hpp"
#include "dense/tolvane/frame.hpp"
#include "glue/convert/features.hpp"
#include "glue/convert/records.hpp"
#include "glue/host.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

namespace {

// The Python objects of one run, so that a replaced step gets the very objects an
// earlier replaced step returned.
struct RunObjects {
  // A replaced read_image_info gets the entry from this list, not the converted path text, so path
  // objects reach it as the caller gave them.
  nb::list files;
  nb::object progress;
  nb::object feats, matches;
  std::vector<nb::object> keep;
  // Converts the engine's features at most once per run. If a replaced extract_features has
  // already stored its own object, that one is returned and f is ignored.
  nb::object feats_py(const std::vector<fennik::ImageFeatures>& f) {
    if (!feats.is_valid()) feats = glue::features_list_to_py(f);
    return feats;
  }
  // Works as feats_py does: the matches a replaced match_all returned come first, and otherwise
  // the engine's are converted on first use.
  nb::object matches_py(const fennik::PairMatches& m) {
    if (!matches.is_valid()) matches = glue::matches_to_py(m);
    return matches;
  }
};

// The run on this thread whose objects the wrappers read.
using Run = glue::Current<RunObjects>;

using S = tv::Services;
using glue::step;

// Each entry ties a field of the services table to the name of a module function and to the
// adapter that runs when the host replaced it. Adapters find the run's Python objects through
// Run::objects(), so they may only be called while a Run::In is active.
std::vector<glue::Services<S>::Entry> run_entries() {
  return {
      step<&S::read_image_info>("read_image_info",
                                [](nb::handle f, size_t i, const std::string&) {
                                  // The replacement must return at least four items in the order
                                  // width, height, focal value f, source, the same order info_py
                                  // writes.
                                  nb::object r = f(Run::objects().files[i]);
                                  tv::ImageInfo info;
                                  info.w = glue::py_index(r[0]);
                                  info.h = glue::py_index(r[1]);
                                  info.f = glue::py_float(r[2]);
                                  info.source = nb::cast<std::string>(nb::str(r[3]));
                                  return info;
                                }),
      step<&S::extract_features>("extract_features",
                                 [](nb::handle f, const std::vector<std::string>&, const std::vector<long long>& widths) {
                                   RunObjects& o = Run::objects();
                                   // The returned object is stored before conversion so that later
                                   // replaced steps receive it unchanged. Progress is passed by
                                   // keyword here, but by position to match_all.
                                   o.feats = f(o.files, nb::cast(widths), "progress"_a = o.progress);
                                   return glue::features_list_from_py(o.feats, o.keep);
                                 }),
      step<&S::match_all>("fennik_mod.match_all",
                          [](nb::handle f, const std::vector<fennik::ImageFeatures>& feats,
                             const std::vector<fennik::Pair>& pairs) {
                            RunObjects& o = Run::objects();
                            o.matches = f(o.feats_py(feats), glue::pairs_to_py(pairs), o.progress);
                            return glue::matches_from_py(o.matches);
                          }),
      step<&S::build_tracks>("fennik_mod.build_tracks",
                             [](nb::handle f, const fennik::PairMatches& m, int n,
                                const std::vector<fennik::ImageFeatures>& feats) {
                               RunObjects& o = Run::objects();
                               // Either argument may be the host's own object or a fresh
                               // conversion, depending on which earlier steps were replaced.
                               return glue::tracks_from_py(f(o.matches_py(m), n, o.feats_py(feats)));
                             }),
  };
}

glue::Services<S>& services() {
  // Allocated once and never deleted, so no destructor touches Python references at process exit,
  // when the interpreter may already be gone.
  static glue::Services<S>* table = new glue::Services<S>(module(), run_entries());
  return *table;
}

nb::object info_py(const tv::ImageInfo& i) {
  return nb::make_tuple(i.w, i.h, i.f, nb::str(i.source.c_str()));
}

nb::dict reconstruct(nb::handle files, nb::handle progress, nb::handle cancel) {
  RunObjects objs;
  // The photographs become a list because they are read several times: for the paths, by index in
  // the wrappers, and as the result's "paths".
  objs.files = py_list(files);
  objs.progress = progress.is_none() ? print_fn() : nb::borrow(progress);
  const std::vector<std::string> paths = paths_of(objs.files);

  glue::PyHost py(objs.progress, cancel, nb::none(), nb::none(), nb::none());
  Host host;
  py.fill(host);
  tv::Services svc = tv::engine_services(host);
  services().apply(svc);
  tv::ObjectReconstruction r;
  {
    // Makes objs the current run for the wrappers. It must enclose the whole engine call, and objs
    // must outlive it.
    Run::In in(objs);
    r = glue::nogil([&] { return tv::reconstruct(paths, host, svc); });
  }

  return reconstruction_py(r, objs.files);
}

// The paths of the record's photographs (none when it has no paths).
std::vector<std::string> record_paths(nb::handle r, size_t n) {
  std::vector<std::string> ps;
  if (!nb::cast<bool>(r.attr("__contains__")("paths"))) return ps;
  nb::object paths = r["paths"];
  // Surplus paths are ignored: with 3 rotations and 5 paths, only the first 3 are read. Fewer
  // paths simply give a shorter list.
  const size_t m = std::min(n, (size_t)nb::len(paths));
  for (size_t i = 0; i < m; ++i) ps.push_back(glue::fs_path(paths[nb::int_(i)]));
  return ps;
}

// Reads everything from the record while the interpreter lock is held, then computes without it.
// UNIT_DIST is the module's value at the time of the call.
nb::tuple normalize_frame(nb::handle r) {
  const tv::Settings s = settings().read();
  std::vector<int> reg = int_list(r["reg"]);
  Arr rw = arr_of(r["Rwc"]);
  if (rw.size() % 9 != 0) throw ValueError("Rwc holds 3 x 3 rotations");
  std::vector<tv::Mat3> Rwc(rw.size() / 9);
  // The rotations lie one after another, row by row: for k = 1, a = 2, b = 1 the value is at 9 + 6
  // + 1 = 16.
  for (size_t k = 0; k < Rwc.size(); ++k)
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) Rwc[k](a, b) = rw.p[9 * k + 3 * a + b];
  tv::Points3 C = points3_of(r["C"]);
  tv::Points3 X = points3_of(r["X"]);
  const std::vector<std::string> paths = record_paths(r, Rwc.size());
  tv::ObjectFrame f = glue::nogil([&] {
    // The rotation count is passed separately because the paths may be fewer, or absent
    // altogether.
    return tv::normalize_frame(reg, Rwc, C, X, tv::exif_orientations(paths, Rwc.size()), s.UNIT_DIST);
  });
  // frame_result_of reads a tuple of this order back by position, so the two must change together.
  return nb::make_tuple(glue::mat3_stack_to_numpy(f.Rn), glue::rows_array(f.Cn), glue::rows_array(f.Xn), nb::float_(f.s));
}

}  // namespace

nb::dict reconstruction_py(const tv::ObjectReconstruction& r, nb::handle files) {
  nb::dict out;
  nb::list reg;
  for (int i : r.reg) reg.append(i);
  out["reg"] = reg;
  out["Rwc"] = glue::mat3_stack_to_numpy(r.Rwc);
  out["C"] = glue::rows_array(r.C);
  out["f"] = nb::float_(r.f);
  out["k"] = glue::vec_to_numpy(std::vector<double>{r.k(0), r.k(1)}, {2});
  out["X"] = glue::rows_array(r.X);
  out["err"] = doubles_py(r.err);
  // This is the caller's object itself, not a copy, so later changes to that list show in the
  // result.
  out["paths"] = nb::borrow(files);
  out["K"] = glue::mat3_stack_to_numpy(r.K);
  std::vector<double> wh;
  nb::list info;
  for (const auto& i : r.info) {
    // Sizes are laid out flat in pairs: photographs of 4000 x 3000 and 3000 x 4000 give 4000,
    // 3000, 3000, 4000, shaped (2, 2).
    wh.push_back((double)i.w);
    wh.push_back((double)i.h);
    info.append(info_py(i));
  }
  out["wh"] = glue::vec_to_numpy(std::move(wh), {r.info.size(), 2});
  out["info"] = info;
  // r is const and vec_to_numpy takes over its vector, hence the copies. Their lengths are taken
  // before the moves, after which the vectors' sizes could no longer be relied on.
  std::vector<std::int32_t> nobs = r.nobs;
  std::vector<float> ang = r.ang;
  const size_t m = nobs.size(), q = ang.size();
  out["nobs"] = glue::vec_to_numpy(std::move(nobs), {m});
  out["ang"] = glue::vec_to_numpy(std::move(ang), {q});
  return out;
}

// Reads back the entries written by reconstruction_py, except "paths" and "info". The image
// records are rebuilt from "wh" alone, so their f and source are not filled in.
tv::ObjectReconstruction reconstruction_of(nb::handle r) {
  tv::ObjectReconstruction o;
  o.reg = int_list(r["reg"]);
  o.Rwc = mat3_list(r["Rwc"]);
  o.C = points3_of(r["C"]);
  o.f = glue::py_float(r["f"]);
  const std::vector<double> k = glue::doubles(r["k"]);
  // Missing coefficients count as zero: a "k" of one value 0.1 becomes (0.1, 0), and further
  // values beyond two are ignored.
  o.k = Eigen::Vector2d(k.size() > 0 ? k[0] : 0.0, k.size() > 1 ? k[1] : 0.0);
  o.X = points3_of(r["X"]);
  o.err = glue::doubles(r["err"]);
  o.K = mat3_list(r["K"]);
  const std::vector<double> wh = glue::doubles(r["wh"]);
  // The bound i + 1 drops an unpaired last value: five numbers give two photographs.
  for (size_t i = 0; i + 1 < wh.size(); i += 2) {
    tv::ImageInfo info;
    info.w = (long long)wh[i];
    info.h = (long long)wh[i + 1];
    o.info.push_back(info);
  }
  for (std::int64_t v : glue::int64s(r["nobs"])) o.nobs.push_back((std::int32_t)v);
  for (double v : glue::doubles(r["ang"])) o.ang.push_back((float)v);
  return o;
}

// Takes the four items of normalize_frame's result by position, so a replacement may return any
// indexable sequence in that order.
tv::ObjectFrame frame_result_of(nb::handle res) {
  tv::ObjectFrame fr;
  fr.Rn = mat3_list(res[0]);
  fr.Cn = points3_of(res[1]);
  fr.Xn = points3_of(res[2]);
  fr.s = glue::py_float(res[3]);
  return fr;
}

void bind_driver(nb::module_& m) {
  // The replaceable steps as they stand at import, once every one is defined.
  services();
  m.def("reconstruct", &reconstruct, "files"_a, "progress"_a.none() = print_fn(),
        "cancel"_a.none() = nb::none());
}

void bind_frame(nb::module_& m) { m.def("normalize_frame", &normalize_frame, "r"_a); }

}  // namespace velmora::tolvane_py
