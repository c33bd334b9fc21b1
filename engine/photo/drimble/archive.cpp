/*
 * Loads a reconstruction from an npz archive, checks that its flat arrays agree in length, and
 * repacks them as matrices. Weakly observed entries are dropped before the points are filtered,
 * because sane_points is given the r.C that remains. Either filter is ignored when it would leave
 * too little.
 */
#include "photo/drimble/archive.hpp"

#include "base/errors.hpp"
#include "base/npz.hpp"
#include "base/point_box.hpp"

namespace velmora::drimble {

StoredRecord load_record(const std::string& path, double far, long long min_obs) {
  NpzArchive a = read_npz(path);
  auto get = [&](const char* key) -> const NpyArray* {
    // A linear search; the pointer is valid as long as the archive `a` lives.
    for (const auto& [k, v] : a)
      if (k == key) return &v;
    return nullptr;
  };
  auto need = [&](const char* key) -> const NpyArray& {
    const NpyArray* v = get(key);
    if (!v) throw KeyError(std::string(key) + " is not a file in the archive");
    return *v;
  };
  StoredRecord s;
  Record& r = s.rec;
  std::vector<double> R = need("R").to_doubles(), C = need("C").to_doubles(),
                      f = need("f").to_doubles(), K = need("K").to_doubles(),
                      X = need("X").to_doubles(), o = need("origin").to_doubles();
  r.paths = need("paths").strings();
  const size_t n = r.paths.size();
  // The number of paths sets the expected sizes: 4 paths need 36 values in R and K, 12 in C and 4
  // in f.
  if (R.size() != 9 * n || K.size() != 9 * n || C.size() != 3 * n || f.size() != n ||
      X.size() % 3 || o.size() < 2)
    throw ValueError("reconstruction archive '" + path + "': entries disagree in size");
  std::vector<long long> ep = need("epsg").to_ints();
  if (ep.empty()) throw ValueError("reconstruction archive '" + path + "': no epsg");
  r.epsg = ep[0];
  r.origin = {o[0], o[1]};
  if (const NpyArray* k = get("k")) s.k = k->to_doubles();
  std::vector<bool> keep(n, true);
  if (const NpyArray* nb = get("nobs")) {
    std::vector<double> v = nb->to_doubles();
    // A nobs array of another length is ignored and every entry stays.
    if (v.size() == n) {
      size_t kept = 0;
      for (size_t i = 0; i < n; ++i) kept += (keep[i] = v[i] >= double(min_obs));
      // Fewer than two survivors cancel the filter: with 1 of 5 entries passing, all 5 are kept.
      if (kept == n || kept < 2) keep.assign(n, true);
    }
  }
  std::vector<std::string> paths;
  std::vector<double> fc;
  std::vector<std::array<double, 3>> Cs;
  for (size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    Eigen::Matrix3d Ri, Ki;
    for (int a2 = 0; a2 < 3; ++a2)
      for (int b = 0; b < 3; ++b)
        Ri(a2, b) = R[9 * i + 3 * a2 + b], Ki(a2, b) = K[9 * i + 3 * a2 + b];
    r.R.push_back(Ri), r.K.push_back(Ki), fc.push_back(f[i]);
    Cs.push_back({C[3 * i], C[3 * i + 1], C[3 * i + 2]});
    paths.push_back(r.paths[i]);
  }
  r.paths = paths;
  r.f = fc;
  r.C.resize(long(Cs.size()), 3);
  for (size_t i = 0; i < Cs.size(); ++i) r.C.row(long(i)) << Cs[i][0], Cs[i][1], Cs[i][2];
  const long m = long(X.size() / 3);
  Rows3 Xa(m, 3);
  std::copy(X.begin(), X.end(), Xa.data());
  PointMask ok = sane_points(Xa, r.C, nullptr, far);
  long good = 0;
  for (auto v : ok) good += v ? 1 : 0;
  // Points are dropped only if at least 50 remain; with 40 good ones out of 1000, all 1000 stay.
  if (good < m && good >= 50) {
    r.X.resize(good, 3);
    for (long i = 0, j = 0; i < m; ++i)
      if (ok[size_t(i)]) r.X.row(j++) = Xa.row(i);
  } else {
    r.X = Xa;
  }
  return s;
}

}  // namespace velmora::drimble
