#include "dense/sorvil/depth_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "base/digest.hpp"
#include "base/errors.hpp"
#include "base/npz.hpp"
#include "base/pyformat.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "dense/sorvil/filters.hpp"

namespace velmora::sorvil {

namespace {

void feed_doubles(Sha1& h, const std::vector<double>& v) {
  // Little-endian doubles, as the machine holds them.
  static_assert(sizeof(double) == 8);
  h.update(v.data(), v.size() * sizeof(double));
}

NpyArray text(const std::string& s) { return NpyArray::from_strings({s}, {}); }

// An archive's members in order, the large grids written from where they lie: small
// entries and converted grids are held here, the caller's continuous mats are only viewed.
class Members {
 public:
  void add(const std::string& key, NpyArray a) {
    owned_.push_back(std::move(a));
    views_.emplace_back(key, NpyView::of(owned_.back()));
  }
  void grid(const std::string& key, const cv::Mat& m, const std::string& dtype) {
    const cv::Mat& c = m.isContinuous() ? m : kept_.emplace_back(m.clone());
    views_.emplace_back(key, NpyView{dtype, {(size_t)c.rows, (size_t)c.cols}, c.data, c.total() * c.elemSize()});
  }
  // Costs as half precision: from float32, or half bits as they are with a NaN made quiet,
  // which is what the float32 of those halves gives. Converted piece by piece as the
  // archive is written.
  void halves(const std::string& key, const cv::Mat& cost) {
    const cv::Mat& c = cost.isContinuous() ? cost : kept_.emplace_back(cost.clone());
    NpyView v{"<f2", {(size_t)c.rows, (size_t)c.cols}, nullptr, c.total() * 2};
    if (c.type() == CV_16U) {
      const std::uint16_t* src = c.ptr<std::uint16_t>();
      v.fill = [src](size_t at, size_t n, std::uint8_t* out) {
        const std::uint16_t* p = src + at / 2;
        std::uint16_t* h = reinterpret_cast<std::uint16_t*>(out);
        for (size_t k = 0; k < n / 2; ++k)
          h[k] = (std::uint16_t)(p[k] | (((p[k] & 0x7C00u) == 0x7C00u && (p[k] & 0x3FFu)) ? 0x200u : 0u));
      };
    } else {
      const float* src = c.ptr<float>();
      v.fill = [src](size_t at, size_t n, std::uint8_t* out) {
        floats_to_halves(src + at / 2, reinterpret_cast<std::uint16_t*>(out), n / 2);
      };
    }
    views_.emplace_back(key, std::move(v));
  }
  const NpzViews& views() const { return views_; }

 private:
  std::deque<NpyArray> owned_;
  std::deque<cv::Mat> kept_;
  NpzViews views_;
};

std::string text_of(const NpyArray& a, const std::string& name) {
  if (!a.is_unicode()) throw ValueError("entry '" + name + "' is not text");
  std::vector<std::string> t = a.strings();
  if (t.size() != 1) throw ValueError("entry '" + name + "' is not one text");
  return t[0];
}

double number_of(const NpyArray& a, const std::string& name) {
  std::vector<double> v = a.to_doubles();
  if (v.size() != 1) throw ValueError("entry '" + name + "' is not one number");
  return v[0];
}

cv::Mat mat_of(const NpyArray& a, int type, size_t itemsize) {
  if (a.shape.size() != 2) return cv::Mat();
  cv::Mat m((int)a.shape[0], (int)a.shape[1], type);
  if (a.data.size() != m.total() * itemsize) return cv::Mat();
  std::memcpy(m.data, a.data.data(), a.data.size());
  return m;
}

cv::Mat float_grid(const NpyArray& a, const std::string& name) {
  if (a.shape.size() != 2) throw ValueError("entry '" + name + "' is not a 2-D array");
  if (a.dtype == "<f4") return mat_of(a, CV_32F, 4);
  std::vector<double> v = a.to_doubles();
  cv::Mat m((int)a.shape[0], (int)a.shape[1], CV_32F);
  for (size_t k = 0; k < v.size(); ++k) m.ptr<float>()[k] = (float)v[k];
  return m;
}

std::vector<std::uint8_t> bytes_of(const NpyArray& a) {
  if (a.dtype != "|u1" && a.dtype != "|i1" && a.dtype != "|b1") {
    std::vector<long long> v = a.to_ints();
    return std::vector<std::uint8_t>(v.begin(), v.end());
  }
  return a.data;
}

}  // namespace

std::string path_name(const std::string& path) {
  const size_t k = path.rfind('/');
  return k == std::string::npos ? path : path.substr(k + 1);
}

std::string depth_key(const std::vector<std::vector<double>>& numbers,
                      const std::vector<std::string>& paths, double res_m, long long iters,
                      const std::string& extra, const Settings& s) {
  // Every text is built first, so that nothing of a key is made when one fails.
  std::string names;
  for (size_t k = 0; k < paths.size(); ++k) {
    if (k) names += "|";
    names += py_lower(path_name(paths[k]));
  }
  const std::string settings = std::to_string(s.CACHE_VER) + "|" + py_format(res_m, ".4f") + "|" +
                               std::to_string(iters) + "|" + py_repr(s.TEX_THRESHOLD) + "|" +
                               (s.PYRAMID_INIT ? "True" : "False");
  Sha1 h;
  for (const auto& v : numbers) feed_doubles(h, v);
  h.update(names);
  h.update(settings);
  if (!extra.empty()) h.update("|" + extra);
  return h.hexdigest();
}

std::vector<std::uint8_t> pack_bits(const cv::Mat& mask) {
  const size_t n = mask.total();
  std::vector<std::uint8_t> out((n + 7) / 8, 0);
  if (mask.isContinuous()) {
    // Eight pixels at a time: each byte's "not zero" moved to its high bit, then the eight
    // high bits gathered by one multiplication into the top byte, the first pixel highest.
    const std::uint8_t* p = mask.ptr<std::uint8_t>();
    const std::uint64_t lo7 = 0x7F7F7F7F7F7F7F7Full, hi = 0x8080808080808080ull;
    size_t b = 0;
    for (; 8 * b + 8 <= n; ++b) {
      std::uint64_t v;
      std::memcpy(&v, p + 8 * b, 8);  // pixel j in byte j (little-endian)
      const std::uint64_t set = (((v & lo7) + lo7) | v) & hi;
      out[b] = (std::uint8_t)(((set >> 7) * 0x8040201008040201ull) >> 56);
    }
    for (size_t k = 8 * b; k < n; ++k)
      if (p[k]) out[k >> 3] |= (std::uint8_t)(0x80u >> (k & 7));
    return out;
  }
  size_t k = 0;
  for (int y = 0; y < mask.rows; ++y) {
    const std::uint8_t* p = mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < mask.cols; ++x, ++k)
      if (p[x]) out[k >> 3] |= (std::uint8_t)(0x80u >> (k & 7));
  }
  return out;
}

std::optional<cv::Mat> unpack_bits(const std::vector<std::uint8_t>& bytes, int h, int w) {
  const size_t n = (size_t)h * (size_t)w;
  if (bytes.size() != (n + 7) / 8) return std::nullopt;
  cv::Mat m(h, w, CV_8U);
  std::uint8_t* p = m.ptr<std::uint8_t>();
  for (size_t k = 0; k < n; ++k) p[k] = (bytes[k >> 3] >> (7 - (k & 7))) & 1u;
  return m;
}

long long save_depth(const DepthCacheData& d, const std::string& path) {
  Members a;
  a.add("key", text(d.key));
  std::vector<std::int32_t> refs(d.refs.begin(), d.refs.end());
  a.add("refs", NpyArray::from(refs));
  a.add("res_m", NpyArray::scalar(d.res_m));
  a.add("zg", NpyArray::scalar(d.zg));
  a.add("devices", text(py_json_dumps_ascii(d.devices)));
  Fact srcs = Fact::object();
  for (const auto& [k, l] : d.srcs) {
    Fact arr = Fact::array();
    for (int j : l) arr.push_back(j);
    srcs[std::to_string(k)] = arr;
  }
  a.add("srcs", text(py_json_dumps_ascii(srcs)));
  for (const CacheMap& m : d.maps) {
    const std::string r = std::to_string(m.r);
    a.grid("d" + r, m.depth, "<f4");
    a.halves("c" + r, m.cost);
    a.add("m" + r, NpyArray::from(pack_bits(m.mask)));
  }
  if (!d.lidar.empty()) {
    for (const auto& [r, m] : d.lidar) a.add("l" + std::to_string(r), NpyArray::from(pack_bits(m)));
    const bool empty = d.lidar_info.is_null() || (d.lidar_info.is_object() && d.lidar_info.empty());
    a.add("lidar_info", text(empty ? std::string("{}") : py_json_dumps_ascii(d.lidar_info)));
  }
  if (d.dsm) {
    a.add("dsm_x0", NpyArray::scalar(d.dsm->x0));
    a.add("dsm_y1", NpyArray::scalar(d.dsm->y1));
    a.grid("dsm_Z", d.dsm->Z, "<f4");
    a.add("dsm_res", NpyArray::scalar(d.dsm->res));
    a.grid("dsm_sup", d.dsm->support, "|u1");
  }
  if (d.water) {
    a.add("water_x0", NpyArray::scalar(d.water->x0));
    a.add("water_y1", NpyArray::scalar(d.water->y1));
    a.add("water_res", NpyArray::scalar(d.water->res));
    a.grid("water_L", d.water->L, "<f4");
  }
  const std::string tmp = path + ".tmp.npz";
  write_npz_views(tmp, a.views());
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw OSError(errno, path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path);
  return (long long)st.st_size;
}

std::optional<LoadedDepth> load_depth(const std::string& path, const std::string& key,
                                      long long n_cameras, const LoadViews& load,
                                      const Settings& s, const Progress& progress) {
  if (path.empty()) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::optional<NpzReader> z;
  try {
    z.emplace(path);
  } catch (const std::exception&) {
    return std::nullopt;  // not an archive we can open: a stale cache
  }
  if (!z->has("key")) return std::nullopt;
  {
    const NpyArray k = z->get("key");
    if (!k.is_unicode() || k.strings().size() != 1 || k.strings()[0] != key) return std::nullopt;
  }
  LoadedDepth out;
  for (long long r : z->get("refs").to_ints()) out.refs.push_back((int)r);
  out.res_m = number_of(z->get("res_m"), "res_m");
  report(progress, "Nạp " + std::to_string(n_cameras) + " ảnh ở độ phân giải ~" +
                       py_format(out.res_m, ".2f") + " m/điểm ảnh…");
  std::vector<long long> idx;
  for (long long i = 0; i < n_cameras; ++i) idx.push_back(i);
  out.views = load(idx, out.res_m, progress);
  auto view_of = [&](int r) -> const View* {
    for (const auto& [k, v] : out.views)
      if (k == r) return &v;
    return nullptr;
  };
  for (int r : out.refs) {
    const std::string rs = std::to_string(r);
    const View* v = view_of(r);
    if (!v || !z->has("d" + rs)) return std::nullopt;
    const NpyArray da = z->get("d" + rs);
    if (da.shape.size() != 2 || (int)da.shape[0] != v->h || (int)da.shape[1] != v->w) return std::nullopt;
    LoadedDepth::Map m;
    m.r = r;
    m.depth = float_grid(da, "d" + rs);
    const NpyArray ca = z->get("c" + rs);
    // A cost of another shape than its depth would be read past its end later on.
    if (ca.shape != da.shape) return std::nullopt;
    if (ca.dtype == "<f2") {
      m.cost = mat_of(ca, CV_16U, 2);
    } else {
      cv::Mat f = float_grid(ca, "c" + rs);
      m.cost = cv::Mat(f.rows, f.cols, CV_16U);
      for (size_t k = 0; k < f.total(); ++k) m.cost.ptr<std::uint16_t>()[k] = float_to_half(f.ptr<float>()[k]);
    }
    // A packed mask of another length would drop or invent pixels.
    std::optional<cv::Mat> mk = unpack_bits(bytes_of(z->get("m" + rs)), v->h, v->w);
    if (!mk) return std::nullopt;
    m.mask = *mk;
    out.maps.push_back(std::move(m));
  }
  for (auto& [k, v] : out.views) {
    if (!v.gray.empty()) v.guide = guide_of(v.gray, v.w / 2, v.h / 2, s.SCALE);
    v.gray = cv::Mat();
  }
  out.srcs = py_json_loads(text_of(z->get("srcs"), "srcs"));
  out.devices = py_json_loads(text_of(z->get("devices"), "devices"));
  out.zg = number_of(z->get("zg"), "zg");
  for (const LoadedDepth::Map& m : out.maps) {
    const std::string name = "l" + std::to_string(m.r);
    if (!z->has(name)) continue;
    std::optional<cv::Mat> lm = unpack_bits(bytes_of(z->get(name)), m.depth.rows, m.depth.cols);
    if (!lm) return std::nullopt;
    out.lidar.emplace_back(m.r, *lm);
  }
  if (!out.lidar.empty() && z->has("lidar_info"))
    out.lidar_info = py_json_loads(text_of(z->get("lidar_info"), "lidar_info"));
  if (z->has("dsm_Z")) {
    CacheDsm g;
    g.x0 = number_of(z->get("dsm_x0"), "dsm_x0");
    g.y1 = number_of(z->get("dsm_y1"), "dsm_y1");
    const NpyArray Z = z->get("dsm_Z");
    g.res = number_of(z->get("dsm_res"), "dsm_res");
    const NpyArray S = z->get("dsm_sup");
    if (Z.shape != S.shape) throw ValueError("the cached DSM's heights and support differ in shape");
    g.Z = float_grid(Z, "dsm_Z");
    std::vector<std::uint8_t> sb = bytes_of(S);
    g.support = cv::Mat(g.Z.rows, g.Z.cols, CV_8U);
    std::memcpy(g.support.data, sb.data(), std::min(sb.size(), g.support.total()));
    out.dsm = std::move(g);
  }
  if (z->has("water_L")) {
    CacheWater w;
    w.x0 = number_of(z->get("water_x0"), "water_x0");
    w.y1 = number_of(z->get("water_y1"), "water_y1");
    w.res = number_of(z->get("water_res"), "water_res");
    w.L = float_grid(z->get("water_L"), "water_L");
    out.water = std::move(w);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<long long>>> cached_sources(const Fact& srcs) {
  if (!srcs.is_object()) throw ValueError("the cached sources are not a JSON object");
  std::vector<std::pair<std::string, std::vector<long long>>> out;
  for (auto it = srcs.begin(); it != srcs.end(); ++it) {
    std::vector<long long> l;
    for (const Fact& j : it.value())
      l.push_back(j.is_number_integer() ? j.get<long long>() : (long long)j.get<double>());
    out.emplace_back(it.key(), std::move(l));
  }
  return out;
}

namespace {

using PK = PlainValue::Kind;

bool plain_key(const PlainValue& k) { return k.kind != PK::List && k.kind != PK::Dict && k.kind != PK::Other; }

void check_plain(const PlainValue& v) {
  switch (v.kind) {
    case PK::List:
      for (const PlainValue& x : v.items) check_plain(x);
      return;
    case PK::Dict:
      for (const auto& [k, x] : v.entries) {
        if (!plain_key(k)) {
          throw TypeError("keys must be str, int, float, bool or None, not " + k.type);
        }
        check_plain(x);
      }
      return;
    case PK::Other:
      throw TypeError("Object of type " + v.type + " is not JSON serializable");
    default:
      return;
  }
}

std::string key_text(const PlainValue& k) {
  switch (k.kind) {
    case PK::None:
      return "null";
    case PK::Bool:
      return k.leaf.get<bool>() ? "true" : "false";
    case PK::Float:
      return py_repr(k.leaf.get<double>());
    case PK::Text:
      return k.leaf.get<std::string>();
    default:
      return k.leaf.dump();
  }
}

Fact build_plain(const PlainValue& v) {
  if (v.kind == PK::Dict) {
    Fact o = Fact::object();
    for (const auto& [k, x] : v.entries) o[key_text(k)] = build_plain(x);
    return o;
  }
  if (v.kind == PK::List) {
    Fact a = Fact::array();
    for (const PlainValue& x : v.items) a.push_back(build_plain(x));
    return a;
  }
  return v.leaf;
}

}  // namespace

Fact cache_json(const PlainValue& v) {
  check_plain(v);
  return build_plain(v);
}

}  // namespace velmora::sorvil
