// brasken's fast 2D placement: pair selection, pair matching in map metres, the
// opposite-direction filter, pair-graph groups and the similarity adjustment.
#include <nanobind/stl/pair.h>

#include <string>
#include <vector>

#include "glue/convert/arrays.hpp"
#include "glue/convert/mosaic.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/glue.hpp"
#include "photo/brasken/bind.hpp"
#include "photo/brasken/mosaic/pairs.hpp"
#include "photo/brasken/mosaic/placement.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace glue = velmora::glue;
namespace bk = velmora::brasken;

namespace {

using Table = glue::Settings<bk::Settings>;

nb::object numpy() { return nb::module_::import_("numpy"); }

// A C-contiguous float64 copy (or the array itself) kept alive while the engine reads it.
struct Rows2 {
  // Owning reference to the numpy array; data points into its buffer, so the pointer is valid only
  // while this object lives.
  nb::object arr;
  // Stays null for an empty array, so rows has to be looked at before it is read.
  const double* data = nullptr;
  long long rows = 0;
};

// Checks the shape and returns a pointer with its owner. The size test comes before the shape
// test, so an empty array of shape (0,) passes as zero rows, while a flat array of four numbers is
// refused.
Rows2 rows2(nb::handle a, const char* name) {
  Rows2 r;
  r.arr = glue::contiguous(a, "float64");
  auto v = nb::cast<nb::ndarray<const double, nb::c_contig>>(r.arr);
  if (v.size() == 0) return r;  // any empty array holds no points
  if (v.ndim() != 2 || v.shape(1) != 2)
    throw nb::value_error((std::string(name) + " must be an array of (E, N) rows").c_str());
  // The ndarray view v ends with this function, but r.arr still holds the array, so the pointer
  // outlives the view.
  r.data = v.data();
  r.rows = (long long)v.shape(0);
  return r;
}

// Copies the rows into engine storage, so the result no longer depends on the Python array. The
// flat copy relies on Points2 keeping each row's two values next to each other, as to_numpy does
// on the way back.
bk::Points2 points(nb::handle a, const char* name) {
  Rows2 r = rows2(a, name);
  bk::Points2 p(r.rows, 2);
  if (r.rows) std::copy(r.data, r.data + 2 * r.rows, p.data());
  return p;
}

Eigen::VectorXd vec(nb::handle a) {
  const std::vector<double> v = glue::doubles(a);
  // The declared return type turns the Map into an owning vector while v is still alive; handing
  // back the Map itself would leave it pointing at freed memory.
  return Eigen::Map<const Eigen::VectorXd>(v.data(), (Eigen::Index)v.size());
}

// Flattens any integer array to a plain vector. The same_kind rule lets int32 widen to int64 but
// makes numpy raise on floats, so a label of 1.5 is never cut to 1. Component labels and the
// indices drawn by the caller's generator both pass through here.
std::vector<long long> labels(nb::handle a) {
  nb::object arr = numpy().attr("asarray")(a);
  arr = numpy()
            .attr("ascontiguousarray")(arr.attr("astype")("int64", "casting"_a = "same_kind"))
            .attr("ravel")();
  auto v = nb::cast<nb::ndarray<const std::int64_t, nb::c_contig>>(arr);
  return std::vector<long long>(v.data(), v.data() + v.size());
}

long long index(nb::handle h) {
  // PyNumber_Index takes Python and numpy integers and refuses floats. It returns a new reference,
  // hence steal, and null with a Python error set, which python_error then carries on.
  nb::object i = nb::steal(PyNumber_Index(h.ptr()));
  if (!i.is_valid()) throw nb::python_error();
  return nb::cast<long long>(i);
}

// The values go through a fresh vector, so the array does not alias p; an empty p still gives
// shape (0, 2).
nb::object to_numpy(const bk::Points2& p) {
  return glue::vec_to_numpy(std::vector<double>(p.data(), p.data() + p.size()),
                            {(size_t)p.rows(), 2});
}
nb::object to_numpy(const Eigen::VectorXd& v) {
  return glue::vec_to_numpy(std::vector<double>(v.data(), v.data() + v.size()), {(size_t)v.size()});
}

// The tie-point list as views of the caller's arrays; the objects of every entry stay
// at hand so that results can hand back the very i, j and fifth element.
struct Matches {
  // Raw pointers into the buffers held by arrays, so a view must not be used after this struct is
  // gone.
  std::vector<bk::TieView> views;
  // Two per entry: entry k has qa at 2k and qb at 2k + 1.
  std::vector<Rows2> arrays;
  std::vector<std::array<nb::object, 3>> passed;  // (i, j, fifth) as given
};

// Checks every entry and fills the three vectors in step, so index k means the same entry in views
// and passed. With read_inliers false the fifth element is not converted and may be any object.
Matches matches_from(nb::handle matches, bool read_inliers) {
  Matches out;
  nb::list list = glue::py_list(matches);
  const size_t n = nb::len(list);
  out.views.reserve(n);
  out.arrays.reserve(2 * n);
  for (size_t k = 0; k < n; ++k) {
    nb::tuple e = glue::py_tuple(list[k]);
    if (nb::len(e) != 5)
      throw nb::value_error(("tie-point entry " + std::to_string(k) +
                             " must hold five values (i, j, qa, qb, n_inliers), not " +
                             std::to_string(nb::len(e)))
                                .c_str());
    bk::TieView v;
    v.i = index(e[0]);
    v.j = index(e[1]);
    out.arrays.push_back(rows2(e[2], "qa"));
    out.arrays.push_back(rows2(e[3], "qb"));
    // Both references are taken after the second push_back, since an earlier one could dangle if
    // the vector had to grow. For k = 1 they are arrays[2] and arrays[3].
    const Rows2 &qa = out.arrays[out.arrays.size() - 2], &qb = out.arrays.back();
    // One count, v.k, serves both pointers, so unequal lengths would let the engine read past the
    // shorter array.
    if (qa.rows != qb.rows)
      throw nb::value_error(("qa and qb of tie-point entry " + std::to_string(k) +
                             " differ in rows: " + std::to_string(qa.rows) + " and " +
                             std::to_string(qb.rows))
                                .c_str());
    v.qa = qa.data;
    v.qb = qb.data;
    v.k = qa.rows;
    v.n_inliers = read_inliers ? index(e[4]) : 0;
    out.views.push_back(v);
    out.passed.push_back({nb::object(e[0]), nb::object(e[1]), nb::object(e[4])});
  }
  return out;
}

nb::object fit_to_py(const bk::SimilarityFit& f) {
  return nb::make_tuple(to_numpy(f.d), to_numpy(f.th), to_numpy(f.sg), f.rms_first, f.rms_last,
                        to_numpy(f.rms_per_image));
}

}  // namespace

namespace velmora::brasken_py {

void bind_placement(nb::module_& m, const Table& settings) {
  // Defaults bound when the functions are defined, as the module's values at load.
  const bk::Settings at_load = settings.read();
  // These become default arguments and stay fixed, whereas the lambdas call settings.read() on
  // each call. A constant changed later in the module therefore affects the calculation but not
  // these defaults.
  const long long neighbors = at_load.NEIGHBORS;
  const double max_rel_rot = at_load.MAX_REL_ROT_DEG, yaw_sigma = at_load.YAW_SIGMA_DEG;
  // The defaults for R0, huber and iters come from the engine's own options struct, not from the
  // settings table.
  const bk::SolveOptions dflt;

  m.def(
      "select_pairs",
      [](nb::handle xy, nb::handle reach, long long neighbors, long long sectors) {
        bk::Points2 p = points(xy, "xy");
        Eigen::VectorXd r = vec(reach);
        // The inputs are engine copies by now, so the interpreter lock can be released; the Python
        // list is built after it is held again.
        auto pairs = glue::nogil([&] { return bk::select_pairs(p, r, neighbors, sectors); });
        nb::list out;
        for (const auto& [i, j] : pairs) out.append(nb::make_tuple(i, j));
        return out;
      },
      "xy"_a, "reach"_a, "neighbors"_a = neighbors, "sectors"_a = 8);

  m.def(
      "match_pair_similarity",
      [&settings](nb::handle a_world, nb::handle a_des, nb::handle b_world, nb::handle b_des,
                  nb::handle flann, nb::handle rng, double max_rot) -> nb::object {
        // The engine's own matcher stands for the caller's: same index and search.
        static const bk::PairMatcher matcher;
        // The table is captured by reference and read anew for each call, so it must outlive the
        // bound functions.
        bk::Settings s = settings.read();
        bk::Points2 aw = points(a_world, "a_world"), bw = points(b_world, "b_world");
        nb::object ad = glue::contiguous(a_des, "float32"), bd = glue::contiguous(b_des, "float32");
        // A photograph without descriptors becomes a matrix of zero rows that still has 128 float
        // columns, so type and width stay the same for the matcher. Otherwise the matrix views ad
        // or bd, which must stay in scope until the engine returns.
        cv::Mat da = nb::len(ad) ? glue::mat_view(ad) : cv::Mat(0, 128, CV_32F);
        cv::Mat db = nb::len(bd) ? glue::mat_view(bd) : cv::Mat(0, 128, CV_32F);
        // The subsample is drawn through the caller's generator, with the interpreter.
        bk::Choose choose = [rng](long long k, long long size) {
          // The engine calls this while the lock is released, so it must be taken again before rng
          // is touched. The captured rng is a bare handle; the caller's argument keeps it alive
          // for the length of the call.
          nb::gil_scoped_acquire gil;
          nb::object idx = rng.attr("choice")(k, size, "replace"_a = false);
          return labels(idx);
        };
        auto r = glue::nogil(
            [&] { return bk::match_pair_similarity(s, matcher, aw, da, bw, db, max_rot, choose); });
        if (!r) return nb::none();
        return nb::make_tuple(to_numpy(r->qa), to_numpy(r->qb), r->n_inliers, r->rot_deg, r->disp);
      },
      "a_world"_a, "a_des"_a, "b_world"_a, "b_des"_a, "flann"_a.none(), "rng"_a.none(),
      "max_rot"_a = max_rel_rot);

  m.def(
      "filter_opposite",
      [&settings](nb::handle cands, nb::handle dirs, nb::handle tol) {
        // One list is made up front because the kept indices are used on it later; a one-pass
        // iterable could not be read twice.
        nb::list given = glue::py_list(cands);
        double t = tol.is_none() ? settings.read().OPP_ROT_TOL : nb::cast<double>(tol);
        // Returns before dirs is converted, so dirs may be None when there are no candidates.
        if (nb::len(given) == 0) return nb::make_tuple(nb::list(), 0.0);
        std::vector<bk::OppositeCandidate> cs;
        for (nb::handle c : given) {
          nb::tuple e = glue::py_tuple(c);
          if (nb::len(e) != 3) throw nb::value_error("a candidate must be a triple (i, j, match)");
          // Element 3 of the match is its rotation in degrees, the place where
          // match_pair_similarity puts rot_deg in its result tuple.
          cs.push_back({index(e[0]), nb::cast<double>(e[2][nb::int_(3)])});
        }
        Eigen::VectorXd dv = vec(dirs);
        std::vector<double> d(dv.data(), dv.data() + dv.size());
        bk::OppositeKept k = bk::filter_opposite(cs, d, t);
        nb::list kept;
        // One candidate was pushed per given entry, so an engine index is also an index into
        // given, and the caller gets back the same objects.
        for (size_t c : k.kept) kept.append(given[c]);
        return nb::make_tuple(kept, k.median_deg);
      },
      "cands"_a, "dirs"_a.none(), "tol"_a.none() = nb::none());

  m.def(
      "match_components",
      [](long long n, nb::handle matches) {
        std::vector<bk::PhotoPair> edges;
        // Only the first two elements are read, so full five-value tie-point entries serve as
        // edges unchanged.
        for (nb::handle e : matches)
          edges.emplace_back(index(e[nb::int_(0)]), index(e[nb::int_(1)]));
        std::vector<long long> lab = bk::match_components(n, edges);
        return glue::vec_to_numpy(std::vector<std::int64_t>(lab.begin(), lab.end()), {lab.size()});
      },
      "n"_a, "matches"_a);

  m.def(
      "solve_similarity",
      [&settings](nb::handle centres, nb::handle matches, long long n, nb::handle pos_sigma,
                  nb::handle comp, nb::handle weak, double yaw_sigma_deg, double R0, double huber,
                  long long iters) {
        bk::Settings s = settings.read();
        bk::SolveOptions o;
        o.weak = glue::py_truth(weak);
        o.yaw_sigma_deg = yaw_sigma_deg, o.R0 = R0, o.huber = huber, o.iters = iters;
        bk::Points2 c = points(centres, "centres");
        // Must live until the solve returns, because mt.views points into arrays that mt owns.
        Matches mt = matches_from(matches, true);
        // The weak mode reads no position sigma.
        Eigen::VectorXd ps = o.weak ? Eigen::VectorXd() : vec(pos_sigma);
        std::vector<long long> lab = labels(comp);
        auto f = glue::nogil([&] { return bk::solve_similarity(s, c, mt.views, n, ps, lab, o); });
        return fit_to_py(f);
      },
      "centres"_a, "matches"_a, "n"_a, "pos_sigma"_a.none(), "comp"_a, "weak"_a = false,
      "yaw_sigma_deg"_a = yaw_sigma, "R0"_a = dflt.R0, "huber"_a = dflt.huber,
      "iters"_a = dflt.iters);

  m.def(
      "refine_similarity",
      [&settings](nb::handle centres, nb::handle matches, long long n, nb::handle pos_sigma,
                  nb::handle comp, double yaw_sigma_deg, long long rounds) {
        bk::Settings s = settings.read();
        bk::Points2 c = points(centres, "centres");
        Matches mt = matches_from(matches, true);
        // Read without a condition, unlike in solve_similarity, which skips the sigma in weak mode
        // and so accepts None.
        Eigen::VectorXd ps = vec(pos_sigma);
        std::vector<long long> lab = labels(comp);
        auto f = glue::nogil([&] {
          return bk::refine_similarity(s, c, mt.views, n, ps, lab, yaw_sigma_deg, rounds);
        });
        return fit_to_py(f);
      },
      "centres"_a, "matches"_a, "n"_a, "pos_sigma"_a, "comp"_a, "yaw_sigma_deg"_a, "rounds"_a = 3);

  m.def(
      "transform_refined",
      [](nb::handle m, nb::handle d, double th, double sg) {
        Eigen::VectorXd dv = vec(d);
        if (dv.size() != 2) throw nb::value_error("d must hold two numbers (dE, dN)");
        // The photograph m may be any object with these six numeric attributes; the correction
        // itself comes from dv, th and sg.
        bk::MapTransform T = bk::transform_refined(
            nb::cast<double>(m.attr("yaw")), nb::cast<double>(m.attr("gsd")),
            nb::cast<double>(m.attr("w")), nb::cast<double>(m.attr("h")),
            nb::cast<double>(m.attr("E")), nb::cast<double>(m.attr("N")), dv, th, sg);
        return glue::map_transform_py(T);
      },
      "m"_a, "d"_a, "th"_a, "sg"_a);

  m.def(
      "rotate_matches",
      [](nb::handle matches, nb::handle centres, double ang) {
        // The inlier count plays no part in a rotation, so it is left unread and returned as
        // given.
        Matches mt = matches_from(matches, false);
        bk::Points2 c = points(centres, "centres");
        bk::SimilarityMatches r = bk::rotate_matches(mt.views, c, ang);
        nb::list out;
        // Pairs result k with the objects of entry k, which needs the engine to return the matches
        // in input order.
        for (size_t k = 0; k < r.size(); ++k)
          out.append(nb::make_tuple(mt.passed[k][0], mt.passed[k][1], to_numpy(r[k].qa),
                                    to_numpy(r[k].qb), mt.passed[k][2]));
        return out;
      },
      "matches"_a, "centres"_a, "ang"_a);

  m.def(
      "global_similarity_error",
      [](nb::handle centres, nb::handle d) -> nb::object {
        bk::Points2 c = points(centres, "centres"), dd = points(d, "d");
        auto e = bk::global_similarity_error(c, dd);
        if (!e) return nb::none();
        // The second value is optional by itself: w may be None while a is still given.
        return nb::make_tuple(e->a, e->w ? nb::object(nb::float_(*e->w)) : nb::none());
      },
      "centres"_a, "d"_a);
}

}  // namespace velmora::brasken_py
