// load_views: the photographs decoded by the engine's image cache (reduction by the ground
// resolution, lens dewarping or the record's radial undistortion), then made working
// views by the engine, without the interpreter.
#include <nanobind/stl/string.h>

#include <array>
#include <optional>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/sorvil/views.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/records.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/lumarch/dsm/dsm.hpp"
#include "photo/lumarch/image_cache.hpp"

namespace velmora::sorvil_py {

using namespace nb::literals;
namespace lm = velmora::lumarch;

namespace {

// The photographs of the record as the engine's image cache decodes them.
lm::PhotoSet photo_set(nb::handle fennik, const std::vector<double>& widths) {
  // Reads Python attributes throughout, so the caller must hold the interpreter lock.
  lm::PhotoSet ps;
  for (nb::handle p : fennik.attr("paths")) ps.paths.push_back(glue::fs_path(p));
  const std::vector<double> C = glue::doubles(fennik.attr("C")), f = glue::doubles(fennik.attr("f")),
                            K = glue::doubles(fennik.attr("K")), X = glue::doubles(fennik.attr("X"));
  // The number of paths fixes the number of photographs. The lengths are checked once here, which
  // keeps the plain indexing in the loop below within bounds.
  const size_t n = ps.paths.size();
  if (C.size() < 3 * n || f.size() < n || K.size() < 9 * n)
    throw IndexError("the record's C, f and K do not cover its photographs");
  // The arrays are flat and row by row, three values of C and nine of K per photograph. For i = 2
  // the height is C[8] and the principal point is K[20], K[23].
  for (size_t i = 0; i < n; ++i) {
    ps.cam_z.push_back(C[3 * i + 2]);
    ps.f.push_back(f[i]);
    ps.cx.push_back(K[9 * i + 2]);
    ps.cy.push_back(K[9 * i + 5]);
  }
  nb::object k = fennik.attr("k");
  if (!k.is_none()) ps.k = std::array<double, 2>{glue::py_float(k[0]), glue::py_float(k[1])};
  // The closure owns a copy of the widths, so it stays valid after the caller's vector is gone;
  // at() throws on an index past the end.
  ps.full_width = [widths](size_t i) { return widths.at(i); };
  ps.meta = brasken_py::feature_settings();
  // Collects every third value from index 2, the z of each point: six values give X[2] and X[5].
  std::vector<double> z;
  for (size_t j = 2; j < X.size(); j += 3) z.push_back(X[j]);
  ps.zg = lm::ground_z(z);
  return ps;
}

}  // namespace

// The returned function may be called without the interpreter lock. It takes the lock for one
// block that copies what it needs into C++ values, then decodes without it. The record and the
// settings are read when the loader runs, not when it is made.
ViewLoader view_loader(nb::handle fennik) {
  glue::PyRef fen(fennik);
  return [fen](const std::vector<long long>& idx, double res_m,
               const Progress& prog) -> std::vector<std::pair<int, sv::View>> {
    // Declared outside the locked block because decoding uses it afterwards, and optional because
    // it can be built only once the record has been read.
    std::optional<lm::ImageCache> cache;
    std::vector<double> C, f, K, R, widths;
    sv::Settings s;
    {
      nb::gil_scoped_acquire gil;
      nb::handle fennik = fen.get();
      s = settings().read();
      // For an empty request the sizes are not asked for, widths stays empty and n below is 0.
      nb::object L = nb::module_::import_("velmora.photo.lumarch");
      if (!idx.empty())
        for (nb::handle wh : L.attr("image_sizes")(fennik)) widths.push_back(glue::py_float(wh[0]));
      // A fixed budget, so that the cache does not size itself from the machine; only
      // its decoding step is used, nothing is stored.
      cache.emplace(photo_set(fennik, widths), res_m, 2000000000LL);
      C = glue::doubles(fennik.attr("C"));
      f = glue::doubles(fennik.attr("f"));
      K = glue::doubles(fennik.attr("K"));
      R = glue::doubles(fennik.attr("R"));
    }
    // The sizes reported set the valid range: with three photographs 0 to 2 pass, while -1 and 3
    // raise IndexError.
    const size_t n = widths.size();
    auto check = [&](int i) {
      if (i < 0 || (size_t)i >= n) throw IndexError("photograph index out of range: " + std::to_string(i));
    };
    auto dec = [&](int i) -> cv::Mat {
      check(i);
      return cache->decode(i).img;
    };
    auto cam = [&](int i) -> scene::Camera {
      // Nine consecutive values per photograph fill the matrix row by row; a = 5 goes to row 1,
      // column 2.
      Eigen::Matrix3d Ri;
      for (int a = 0; a < 9; ++a) Ri(a / 3, a % 3) = R.at(9 * (size_t)i + (size_t)a);
      scene::Camera c = scene::pinhole(
          Ri, Eigen::Vector3d(C.at(3 * (size_t)i), C.at(3 * (size_t)i + 1), C.at(3 * (size_t)i + 2)),
          f.at((size_t)i), K.at(9 * (size_t)i + 2), K.at(9 * (size_t)i + 5));
      // This is the width image_sizes reports, not the width of the decoded image.
      c.width = (int)widths.at((size_t)i);
      return c;
    };
    return sv::load_views(idx, dec, cam, s, prog);
  };
}

void bind_load(nb::module_& m) {
  m.def(
      "load_views",
      [](nb::object fennik, nb::handle indices, double res_m, nb::handle progress) {
        // Indices and the progress callable are converted while the lock is still held; the load
        // itself then runs under nogil.
        std::vector<long long> idx;
        for (nb::handle x : indices) idx.push_back(glue::py_index(x));
        ViewLoader load = view_loader(fennik);
        const Progress prog = glue::progress_fn(progress);
        std::vector<std::pair<int, sv::View>> views =
            glue::nogil([&] { return load(idx, res_m, prog); });
        nb::dict out;
        // Converted with the lock held again. Views are moved rather than copied, and if a key
        // occurs twice the later view replaces the earlier one.
        for (auto& [i, v] : views) out[nb::int_(i)] = to_py(std::move(v));
        return out;
      },
      "fennik"_a, "indices"_a, "res_m"_a = 0.2, "progress"_a.none() = nb::none(),
      "Doc anh (da bo meo), chuan hoa cuc bo thanh xam int16, tinh thong so camera o do phan "
      "giai thu nho.");
}

}  // namespace velmora::sorvil_py
