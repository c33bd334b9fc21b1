/*
 * Stores an object reconstruction as a numpy .npz archive and reads it back. Saving flattens the
 * cameras into one array per quantity, in camera order, beside the points and the optional
 * per-point statistics. Loading takes the number of photographs from the path list, checks the
 * other arrays against it and rebuilds the cameras. Image sizes are not stored, so loading ends by
 * reading the header of each photograph at its saved path.
 */
#include "dense/tolvane/archive.hpp"

#include <cmath>
#include <filesystem>

#include "base/errors.hpp"
#include "base/npz.hpp"
#include "photo/brasken/meta.hpp"

namespace velmora::tolvane {

namespace {

// Makes the path independent of the working directory and resolves dots by text alone, without
// following links: /a/b/../c/ becomes /a/c. The loop stops at one character so that the root stays
// "/".
std::string absolute_text(const std::string& p) {
  namespace fs = std::filesystem;
  fs::path a = fs::absolute(fs::path(p)).lexically_normal();
  std::string s = a.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Appends row by row, the order numpy expects for an (n, 3, 3) array, whereas Eigen stores a
// Matrix3d by columns.
void append_mat(std::vector<double>& out, const Eigen::Matrix3d& M) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) out.push_back(M(a, b));
}

// One archive member, with the archive's name in every error but the missing-entry one
// (numpy's own KeyError text).
NpyArray member(const NpzReader& z, const std::string& path, const std::string& key) {
  // Tested outside the try block, so a missing entry keeps its bare KeyError while a ValueError
  // from decoding gains the archive's name.
  if (!z.has(key)) throw KeyError(key + " is not a file in the archive");
  try {
    return z.get(key);
  } catch (const ValueError& e) {
    throw ValueError("'" + path + "', entry " + key + ": " + e.what());
  }
}

// A want of (size_t)-1 accepts any number of values. Only the total is compared, so a flat array
// of 9n numbers passes for (n, 3, 3); shape serves the message alone.
std::vector<double> numbers(const NpyArray& a, const std::string& path, const std::string& key,
                            size_t want, const char* shape) {
  if (a.is_unicode())
    throw ValueError("'" + path + "', entry " + key + ": text where numbers are expected");
  std::vector<double> v = a.to_doubles();
  if (want != (size_t)-1 && v.size() != want)
    throw ValueError("'" + path + "', entry " + key + ": expected shape " + shape + ", " +
                     std::to_string(v.size()) + " values");
  return v;
}

}  // namespace

void save_archive(const std::string& path, const ObjectRecord& r) {
  const size_t n = r.size();
  const auto& X = r.rec.points;
  // k is one list for the whole record, not one per camera; load_archive hands the same list to
  // every camera.
  std::vector<double> R, C, f, K, Xv, k = r.k();
  std::vector<std::string> paths;
  R.reserve(9 * n);
  K.reserve(9 * n);
  for (const scene::Camera& c : r.rec.cameras) {
    append_mat(R, c.R);
    append_mat(K, c.K);
    C.insert(C.end(), {c.C.x(), c.C.y(), c.C.z()});
    f.push_back(c.f);
    paths.push_back(absolute_text(c.path));
  }
  const size_t p = (size_t)X.rows();
  Xv.reserve(3 * p);
  for (Eigen::Index i = 0; i < X.rows(); ++i) Xv.insert(Xv.end(), {X(i, 0), X(i, 1), X(i, 2)});

  NpzArchive a;
  a.emplace_back("R", NpyArray::from(R, {n, 3, 3}));
  a.emplace_back("C", NpyArray::from(C, {n, 3}));
  a.emplace_back("f", NpyArray::from(f, {n}));
  a.emplace_back("K", NpyArray::from(K, {n, 3, 3}));
  a.emplace_back("X", NpyArray::from(Xv, {p, 3}));
  a.emplace_back("k", NpyArray::from(k, {k.size()}));
  a.emplace_back("paths", NpyArray::from_strings(paths));
  // Origin and epsg are written as fixed zeros, and load_archive sets the same zeros without
  // reading these entries.
  a.emplace_back("origin", NpyArray::from(std::vector<double>{0.0, 0.0}, {2}));
  a.emplace_back("epsg", NpyArray::scalar<std::int64_t>(0));
  // The two statistics are stored as a pair: if either is missing, neither is written.
  if (r.nobs && r.ang) {
    a.emplace_back("nobs", NpyArray::from(*r.nobs, {r.nobs->size()}));
    a.emplace_back("ang", NpyArray::from(*r.ang, {r.ang->size()}));
  }
  // Widened to 64 bits so that the entry has one integer type whatever the record uses.
  std::vector<std::int64_t> reg(r.reg.begin(), r.reg.end());
  a.emplace_back("reg", NpyArray::from(reg, {reg.size()}));
  write_npz(path, a);
}

ObjectRecord load_archive(const std::string& path) {
  NpzReader z(path);
  // Read in the order the record needs them, so a missing entry is reported as numpy's
  // reader reports the first one asked for.
  const NpyArray aR = member(z, path, "R"), aC = member(z, path, "C"), af = member(z, path, "f"),
                 aK = member(z, path, "K"), aX = member(z, path, "X"), ak = member(z, path, "k"),
                 ap = member(z, path, "paths");
  if (!ap.is_unicode())
    throw ValueError("'" + path + "', entry paths: not a text array (dtype " + ap.dtype + ")");
  const std::vector<std::string> paths = ap.strings();
  // The number of paths sets n, against which R, C, f and K are checked below.
  const size_t n = paths.size();

  ObjectRecord r;
  const std::vector<double> R = numbers(aR, path, "R", 9 * n, "(n, 3, 3)");
  const std::vector<double> C = numbers(aC, path, "C", 3 * n, "(n, 3)");
  const std::vector<double> f = numbers(af, path, "f", n, "(n,)");
  const std::vector<double> K = numbers(aK, path, "K", 9 * n, "(n, 3, 3)");
  const std::vector<double> Xv = numbers(aX, path, "X", (size_t)-1, "(p, 3)");
  // The number of points does not follow from n, so all that can be required is whole triples; p
  // is then the count divided by 3.
  if (Xv.size() % 3)
    throw ValueError("'" + path + "', entry X: expected shape (p, 3), " +
                     std::to_string(Xv.size()) + " values");
  const std::vector<double> k = numbers(ak, path, "k", (size_t)-1, "");
  r.rec.cameras = scene::cameras_from_arrays(R, C, f, K, paths, path);
  for (scene::Camera& c : r.rec.cameras) c.k = k;
  const size_t p = Xv.size() / 3;
  r.rec.points = scene::Points((Eigen::Index)p, 3);
  for (size_t i = 0; i < p; ++i)
    for (int j = 0; j < 3; ++j) r.rec.points((Eigen::Index)i, j) = Xv[3 * i + (size_t)j];
  r.rec.origin = Eigen::Vector2d::Zero();
  r.rec.epsg = 0;

  // An archive with just one of the two entries loads as if it had neither. When both are present,
  // each must hold one value per point.
  if (z.has("nobs") && z.has("ang")) {
    const NpyArray an = member(z, path, "nobs"), aa = member(z, path, "ang");
    const std::vector<double> nv = numbers(an, path, "nobs", p, "(p,)");
    const std::vector<double> av = numbers(aa, path, "ang", p, "(p,)");
    std::vector<std::int32_t> nobs(p);
    std::vector<float> ang(p);
    for (size_t i = 0; i < p; ++i) {
      // Converting NaN or an infinity to an integer is undefined in C++, so such a count becomes
      // 0.
      nobs[i] = std::isfinite(nv[i]) ? (std::int32_t)nv[i] : 0;
      ang[i] = (float)av[i];
    }
    r.nobs = std::move(nobs);
    r.ang = std::move(ang);
  }

  if (z.has("reg")) {
    const NpyArray ag = member(z, path, "reg");
    std::vector<long long> g;
    try {
      g = ag.to_ints();
    } catch (const ValueError& e) {
      throw ValueError("'" + path + "', entry reg: " + e.what());
    }
    // Starting at -1 lets index 0 through, and the comparison with last also rejects repeats: 0,
    // 2, 2 fails at the second 2.
    long long last = -1;
    for (long long i : g) {
      if (i < 0 || i >= (long long)n || i <= last)
        throw ValueError("'" + path + "', entry reg: " + std::to_string(i) +
                         " is not an ascending index of its " + std::to_string(n) +
                         " photographs");
      last = i;
      r.reg.push_back((int)i);
    }
  } else {
    // Without a reg entry every photograph counts as registered: n = 3 gives 0, 1, 2.
    for (size_t i = 0; i < n; ++i) r.reg.push_back((int)i);
  }

  // The stored sizes, orientation not applied: the pixel geometry of the reconstruction.
  r.wh.reserve(n);
  // Sizes are appended in camera order, so wh[i] belongs to camera i. They come from the image
  // files as they are now, not from the archive.
  for (scene::Camera& c : r.rec.cameras) {
    const brasken::ImageHeader h = brasken::read_header(c.path);
    r.wh.push_back({(double)h.stored_w, (double)h.stored_h});
    c.width = (int)h.stored_w;
    c.height = (int)h.stored_h;
  }
  return r;
}

}  // namespace velmora::tolvane
