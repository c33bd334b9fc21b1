#include "photo/fennik/driver_checkpoint.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/errors.hpp"

namespace velmora::fennik {
namespace {

const NpyArray* find(const NpzArchive& z, const char* name) {
  for (const auto& [k, a] : z)
    if (k == name) return &a;
  return nullptr;
}

// Reading a stored file: any fault makes the whole file count as absent.
struct Absent {};

const NpyArray& need(const NpzArchive& z, const char* name) {
  const NpyArray* a = find(z, name);
  if (!a) throw Absent{};
  return *a;
}

bool numeric(const NpyArray& a) { return !a.is_unicode(); }
bool integral(const NpyArray& a) {
  return a.dtype.size() >= 2 && (a.dtype[1] == 'i' || a.dtype[1] == 'u');
}

void want_dims(const NpyArray& a, size_t ndim) {
  if (a.shape.size() != ndim) throw Absent{};
}

std::string text0(const NpyArray& a) {
  if (!a.is_unicode() || !a.shape.empty()) throw Absent{};
  return a.strings().at(0);
}

double float0(const NpyArray& a) {
  if (!numeric(a) || !a.shape.empty()) throw Absent{};
  return a.to_doubles().at(0);
}

long long int0(const NpyArray& a) {
  if (!integral(a) || !a.shape.empty()) throw Absent{};
  return a.to_ints().at(0);
}

std::vector<long long> ints1(const NpyArray& a) {
  if (!integral(a)) throw Absent{};
  want_dims(a, 1);
  return a.size() ? a.to_ints() : std::vector<long long>{};
}

std::vector<double> floats1(const NpyArray& a) {
  if (!numeric(a)) throw Absent{};
  want_dims(a, 1);
  return a.size() ? a.to_doubles() : std::vector<double>{};
}

NpyArray i32(const std::vector<std::int32_t>& v, std::vector<size_t> shape) {
  return NpyArray::from(v, std::move(shape));
}

std::int32_t narrow32(long long v) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw ValueError("checkpoint value outside the int32 range");
  return (std::int32_t)v;
}

}  // namespace

NpzArchive ba_entries(const BaCheckpoint& c) {
  NpzArchive z;
  auto put = [&](const char* k, NpyArray a) { z.emplace_back(k, std::move(a)); };
  put("key", NpyArray::from_strings({c.key}, {}));
  put("phase", NpyArray::scalar<std::int32_t>(narrow32(c.phase)));
  const size_t n = (size_t)c.cam.rows();
  put("cam",
      NpyArray::from(std::vector<double>(c.cam.data(), c.cam.data() + c.cam.size()), {n, 6}));
  put("sf", NpyArray::scalar(c.sf));
  put("k", NpyArray::from(c.k));
  std::vector<std::int32_t> lens, obs;
  for (const Track& t : c.tracks) {
    lens.push_back(narrow32((long long)t.size()));
    for (const Obs& o : t) {
      obs.push_back(o.first);
      obs.push_back(o.second);
    }
  }
  const size_t nl = lens.size(), no = obs.size() / 2;
  put("lens", i32(lens, {nl}));
  put("obs", i32(obs, {no, 2}));
  put("rng", NpyArray::from_strings({c.rng}, {}));
  if (c.pts) {
    const size_t m = (size_t)c.pts->rows();
    put("pts",
        NpyArray::from(std::vector<double>(c.pts->data(), c.pts->data() + c.pts->size()), {m, 3}));
    put("err", NpyArray::from(c.err));
    put("oc", NpyArray::from(std::vector<std::int64_t>(c.oc.begin(), c.oc.end())));
    put("op", NpyArray::from(std::vector<std::int64_t>(c.op.begin(), c.op.end())));
  }
  if (c.n_ba) put("n_ba", NpyArray::scalar<std::int64_t>(*c.n_ba));
  if (c.thr_a) put("thr_a", NpyArray::scalar(*c.thr_a));
  if (c.has_pnp) {
    std::vector<std::int32_t> pi, pn;
    std::vector<double> pe;
    for (const PnpFigure& p : c.pnp) {
      pi.push_back(p.cam);
      pn.push_back(narrow32(p.n));
      pe.push_back(p.e);
    }
    const size_t np_ = pi.size();
    put("pnp_i", i32(pi, {np_}));
    put("pnp_n", i32(pn, {np_}));
    put("pnp_e", NpyArray::from(pe));
  }
  if (c.drimble_shift) put("drimble_shift", NpyArray::from(*c.drimble_shift));
  if (c.drimble_dz) put("drimble_dz", NpyArray::scalar(*c.drimble_dz));
  if (c.lidar_ctl) put("lidar_ctl", NpyArray::from_strings({*c.lidar_ctl}, {}));
  if (c.lidar_dz) put("lidar_dz", NpyArray::scalar(*c.lidar_dz));
  if (c.pp) put("pp", NpyArray::from(*c.pp));
  return z;
}

std::optional<BaCheckpoint> ba_from_entries(const NpzArchive& z, const std::string& key,
                                            size_t n_cams) {
  try {
    BaCheckpoint c;
    c.key = text0(need(z, "key"));
    if (c.key != key) return std::nullopt;
    const long long phase = int0(need(z, "phase"));
    if (phase < 0 || phase > kLastPhase) throw Absent{};
    c.phase = (int)phase;

    const NpyArray& cam = need(z, "cam");
    if (!numeric(cam) || cam.shape.size() != 2 || cam.shape[1] != 6) throw Absent{};
    const size_t n = cam.shape[0];
    if (n_cams && n != n_cams) throw Absent{};
    std::vector<double> cv = n ? cam.to_doubles() : std::vector<double>{};
    c.cam = CamParams((Eigen::Index)n, 6);
    std::copy(cv.begin(), cv.end(), c.cam.data());

    c.sf = float0(need(z, "sf"));
    c.k = floats1(need(z, "k"));

    const std::vector<long long> lens = ints1(need(z, "lens"));
    const NpyArray& obs = need(z, "obs");
    if (!integral(obs) || obs.shape.size() != 2 || obs.shape[1] != 2) throw Absent{};
    const std::vector<long long> ov = obs.size() ? obs.to_ints() : std::vector<long long>{};
    size_t off = 0;
    for (long long L : lens) {
      if (L < 0 || off + (size_t)L > obs.shape[0]) throw Absent{};
      Track t;
      for (long long q = 0; q < L; ++q, ++off) {
        const long long img = ov[2 * off], kp = ov[2 * off + 1];
        if (img < 0 || (size_t)img >= n || kp < 0 || kp > std::numeric_limits<int>::max())
          throw Absent{};
        t.emplace_back((int)img, (int)kp);
      }
      c.tracks.push_back(std::move(t));
    }
    if (off != obs.shape[0]) throw Absent{};

    c.rng = text0(need(z, "rng"));

    if (const NpyArray* pts = find(z, "pts")) {
      if (!numeric(*pts) || pts->shape.size() != 2 || pts->shape[1] != 3) throw Absent{};
      const size_t m = pts->shape[0];
      std::vector<double> pv = m ? pts->to_doubles() : std::vector<double>{};
      PointRows P((Eigen::Index)m, 3);
      std::copy(pv.begin(), pv.end(), P.data());
      c.pts = std::move(P);
      c.err = floats1(need(z, "err"));
      c.oc = ints1(need(z, "oc"));
      c.op = ints1(need(z, "op"));
      if (c.oc.size() != c.err.size() || c.op.size() != c.err.size()) throw Absent{};
      for (size_t o = 0; o < c.oc.size(); ++o)
        if (c.oc[o] < 0 || (size_t)c.oc[o] >= n || c.op[o] < 0 || (size_t)c.op[o] >= m)
          throw Absent{};
    }
    if (const NpyArray* a = find(z, "n_ba")) c.n_ba = int0(*a);
    if (const NpyArray* a = find(z, "thr_a")) c.thr_a = float0(*a);
    if (const NpyArray* a = find(z, "pnp_i")) {
      const std::vector<long long> pi = ints1(*a);
      const std::vector<long long> pn = ints1(need(z, "pnp_n"));
      const std::vector<double> pe = floats1(need(z, "pnp_e"));
      if (pn.size() != pi.size() || pe.size() != pi.size()) throw Absent{};
      c.has_pnp = true;
      for (size_t i = 0; i < pi.size(); ++i) {
        if (pi[i] < 0 || (size_t)pi[i] >= n) throw Absent{};
        c.pnp.push_back({(int)pi[i], pn[i], pe[i]});
      }
    }
    if (const NpyArray* a = find(z, "drimble_shift")) c.drimble_shift = floats1(*a);
    if (const NpyArray* a = find(z, "drimble_dz")) c.drimble_dz = float0(*a);
    if (const NpyArray* a = find(z, "lidar_ctl")) c.lidar_ctl = text0(*a);
    if (const NpyArray* a = find(z, "lidar_dz")) c.lidar_dz = float0(*a);
    if (const NpyArray* a = find(z, "pp")) {
      c.pp = floats1(*a);
      if (c.pp->size() != 2) throw Absent{};
    }
    return c;
  } catch (const Absent&) {
    return std::nullopt;
  } catch (const Error&) {  // unreadable element data
    return std::nullopt;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

ResumePlan resume_plan(int d) {
  ResumePlan p;
  p.ground_start = d < 0;
  p.first_stage = d + 1;
  p.adaptive = d < kStages;
  p.rescue_from = d < kStages + 1 ? 0 : d - kStages;
  return p;
}

long long phase_units(int phase, long long steps) { return std::min<long long>(phase + 1, steps); }

std::string resume_line(int done_ph, long long steps, size_t n_tracks) {
  return "Chạy tiếp: dùng lại kết quả giải chùm đã xong (" +
         std::to_string(phase_units(done_ph, steps)) + "/" + std::to_string(steps) + " bước), " +
         std::to_string(n_tracks) + " điểm";
}

BaPartKind ba_part_kind(const std::string& name) {
  static const std::map<std::string, BaPartKind> kinds = {
      {"n_ba", BaPartKind::Int},         {"thr_a", BaPartKind::Float},
      {"drimble_dz", BaPartKind::Float}, {"drimble_shift", BaPartKind::Doubles},
      {"pts", BaPartKind::Rows},         {"err", BaPartKind::Doubles},
      {"oc", BaPartKind::Ints},          {"op", BaPartKind::Ints},
      {"pnp_i", BaPartKind::Ints},       {"pnp_n", BaPartKind::Ints},
      {"pnp_e", BaPartKind::Doubles}};
  auto it = kinds.find(name);
  if (it == kinds.end()) throw TypeError("_ba_save: unknown checkpoint entry '" + name + "'");
  return it->second;
}

void set_ba_parts(BaCheckpoint& c, const std::map<std::string, BaPart>& parts) {
  auto part = [&](const char* n) {
    auto it = parts.find(n);
    return it == parts.end() ? nullptr : &it->second;
  };
  static const BaPart none;
  auto or_none = [&](const char* n) -> const BaPart& {
    const BaPart* p = part(n);
    return p ? *p : none;
  };
  if (const BaPart* p = part("n_ba")) c.n_ba = p->i;
  if (const BaPart* p = part("thr_a")) c.thr_a = p->f;
  if (const BaPart* p = part("drimble_shift")) c.drimble_shift = p->doubles;
  if (const BaPart* p = part("drimble_dz")) c.drimble_dz = p->f;
  if (const BaPart* pts = part("pts")) {
    if (!part("err") || !part("oc") || !part("op"))
      throw ValueError("_ba_save: points are stored with err, oc and op");
    c.pts = pts->rows;
    c.err = part("err")->doubles;
    c.oc = part("oc")->ints;
    c.op = part("op")->ints;
  }
  if (const BaPart* pi = part("pnp_i")) {
    const std::vector<long long>& pn = or_none("pnp_n").ints;
    const std::vector<double>& pe = or_none("pnp_e").doubles;
    if (pn.size() != pi->ints.size() || pe.size() != pi->ints.size())
      throw ValueError("_ba_save: pnp_i, pnp_n and pnp_e differ in length");
    c.has_pnp = true;
    c.pnp.clear();
    for (size_t i = 0; i < pn.size(); ++i) c.pnp.push_back({(int)pi->ints[i], pn[i], pe[i]});
  }
}

}  // namespace velmora::fennik
