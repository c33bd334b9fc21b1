/*
 * Converts control points from their own coordinate system into offsets from the reconstruction's
 * origin, and guesses that system when the label is "auto". to_local drives the work: it
 * normalises the label, lets guess_crs choose one if needed, has make_tf build the transformation
 * and then rewrites the points. Built transformations live in a cache shared by the whole process,
 * with one lock for the map and another inside each entry for its use.
 */
#include "photo/drimble/crs.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "base/crs.hpp"
#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "photo/drimble/text.hpp"

namespace velmora::drimble {

struct Transform::Impl {
  crs::Transform tf;
  std::mutex use;  // one PROJ object is used by one thread at a time
  Impl(const std::string& source, long long epsg) : tf(source, crs::epsg_text(epsg)) {}
};

namespace {
double median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  // NaN breaks the ordering std::sort depends on, so a single one makes the whole median NaN.
  for (double x : v)
    if (std::isnan(x)) return std::nan("");
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}
}  // namespace

namespace {
std::mutex g_cache_lock;
std::map<std::pair<std::string, long long>, std::shared_ptr<Transform::Impl>> g_cache;
constexpr size_t kCacheMax = 64;
}  // namespace

Transform::Transform(const std::string& source, long long epsg) : source_(source) {
  const auto key = std::make_pair(source, epsg);
  {
    // The lock covers only the lookup and is released before the slow build. Two threads may
    // therefore build the same key at once; emplace keeps the first entry, and the later thread
    // goes on with its own.
    std::lock_guard<std::mutex> lk(g_cache_lock);
    auto it = g_cache.find(key);
    if (it != g_cache.end()) {
      p_ = it->second;
      return;
    }
  }
  auto impl = std::make_shared<Impl>(source, epsg);
  p_ = impl;
  std::lock_guard<std::mutex> lk(g_cache_lock);
  // A full cache is emptied as a whole. Transforms still in use are unaffected, because each holds
  // its Impl through a shared_ptr.
  if (g_cache.size() >= kCacheMax) g_cache.clear();
  g_cache.emplace(key, impl);
}

Transform::~Transform() = default;

std::array<double, 2> Transform::operator()(double x, double y) const {
  // Two Transform objects with the same key can share one Impl, so the lock belongs to the Impl
  // and not to this object.
  std::lock_guard<std::mutex> lk(p_->use);
  return p_->tf(x, y);
}

std::array<double, 2> Transform::inverse(double e, double n) const {
  std::lock_guard<std::mutex> lk(p_->use);
  return p_->tf.inverse(e, n);
}

std::array<double, 2> origin_lonlat(const std::array<double, 2>& origin, long long epsg) {
  // From the reconstruction's system to 4326: the inverse of 4326 -> epsg.
  Transform t("EPSG:4326", epsg);
  return t.inverse(origin[0], origin[1]);
}

std::unique_ptr<Transform> make_tf(const std::string& spec, long long epsg, double lon0,
                                   double lat0, const TargetCrs& target) {
  // A null result tells the caller that x and y are already easting and northing in the
  // reconstruction's system.
  if (spec == "utm" || spec == "native") return nullptr;
  if (spec == "wgs84") return std::make_unique<Transform>("EPSG:4326", epsg);
  // The prefix tests are case-sensitive, so "EPSG:32648" would go to the resolver; normalise_spec
  // lower-cases labels before to_local gets here.
  if (spec.rfind("epsg:", 0) == 0 || spec.rfind("+", 0) == 0)
    return std::make_unique<Transform>(spec, epsg);
  std::optional<std::string> wkt = target ? target(spec, lon0, lat0) : std::nullopt;
  if (!wkt) throw ValueError("He toa do DRIMBLE khong hop le: " + spec);
  return std::make_unique<Transform>(*wkt, epsg);
}

std::string meridian_text(double m) {
  std::string r = py_repr(m);
  if (r.size() > 2 && r.compare(r.size() - 2, 2, ".0") == 0) r.resize(r.size() - 2);
  return r;
}

std::string guess_crs(const std::vector<ControlPoint>& pts, const std::array<double, 2>& origin,
                      long long epsg, std::optional<double> lon0, std::optional<double> lat0,
                      const Settings& s, const TargetCrs& target) {
  // Points count as degrees only if all of them fit the longitude and latitude ranges. The negated
  // test also makes a NaN coordinate count as not geographic, while an empty list stays "wgs84".
  bool geographic = true;
  for (const auto& p : pts)
    if (!(std::fabs(p.x) <= 180.0 && std::fabs(p.y) <= 90.0)) {
      geographic = false;
      break;
    }
  if (geographic) return "wgs84";
  double lo, la;
  if (!lon0) {
    auto ll = origin_lonlat(origin, epsg);
    lo = ll[0], la = ll[1];
  } else {
    lo = *lon0, la = lat0 ? *lat0 : std::nan("");
  }
  std::vector<double> xs, ys;
  for (const auto& p : pts) xs.push_back(p.x), ys.push_back(p.y);
  // The medians stand for the whole set, so a few mistyped coordinates do not pull the guess away.
  double cx = median(xs), cy = median(ys);
  std::vector<std::string> cands{"utm", "vn2000-utm"};
  for (double m : s.TM3_MERIDIANS) cands.push_back("vn2000-tm3:" + meridian_text(m));
  const double lim = s.GUESS_KM * 1000.0;
  std::string best = "utm";
  double bd = HUGE_VAL;
  for (const auto& c : cands) {
    double e, n;
    try {
      auto tf = make_tf(c, epsg, lo, la, target);
      if (tf) {
        auto en = (*tf)(cx, cy);
        e = en[0], n = en[1];
      } else {
        e = cx, n = cy;
      }
    } catch (const std::exception&) {
      // A candidate that cannot be resolved or converted drops out without ending the guess.
      continue;
    }
    double d = std::hypot(e - origin[0], n - origin[1]);
    // "utm" is tried first and wins outright within the limit, even if a later candidate would
    // land nearer. The others compete on distance, and a tie keeps the earlier one.
    if (c == "utm" && d < lim) return "utm";
    if (d < bd) best = c, bd = d;
  }
  // When nothing lands within GUESS_KM of the origin, the answer falls back to "utm" instead of
  // the least bad candidate.
  return bd < lim ? best : "utm";
}

std::string normalise_spec(const std::optional<std::string>& crs_spec) {
  std::string spec = crs_spec && !crs_spec->empty() ? *crs_spec : "auto";
  spec = strip(spec);
  // PROJ strings starting with "+" keep their case, since names inside them can be case-sensitive.
  if (spec.rfind("+", 0) != 0) spec = lower(spec);
  return spec;
}

std::string to_local(std::vector<ControlPoint>& pts, const std::optional<std::string>& crs_spec,
                     const std::array<double, 2>& origin, long long epsg, const Settings& s,
                     const TargetCrs& target) {
  auto ll = origin_lonlat(origin, epsg);
  std::string spec = normalise_spec(crs_spec);
  if (spec == "auto") spec = guess_crs(pts, origin, epsg, ll[0], ll[1], s, target);
  auto tf = make_tf(spec, epsg, ll[0], ll[1], target);
  for (auto& p : pts) {
    double e = p.x, n = p.y;
    if (tf) {
      auto en = (*tf)(p.x, p.y);
      e = en[0], n = en[1];
    }
    // x, y and z are left as they were, so the conversion can be repeated with another label. Z is
    // copied without a shift because the origin has only two coordinates.
    p.E = e - origin[0], p.N = n - origin[1], p.Z = p.z, p.local = true;
  }
  return spec;
}

std::optional<std::string> describe_spec(const std::optional<std::string>& spec) {
  std::string s = lower(spec && !spec->empty() ? *spec : std::string("auto"));
  if (s == "utm" || s == "native") return "UTM, cùng múi với ảnh";
  if (s == "wgs84") return "WGS84 (kinh độ, vĩ độ)";
  if (s == "vn2000-utm") return "VN-2000 / UTM";
  const std::string tm3 = "vn2000-tm3:";
  if (s.rfind(tm3, 0) == 0) {
    std::string m = s.substr(tm3.size());
    // Text after a further colon is cut off: "vn2000-tm3:105.75:x" shows the meridian as "105,75".
    size_t k = m.find(':');
    if (k != std::string::npos) m.resize(k);
    std::replace(m.begin(), m.end(), '.', ',');
    return "VN-2000 / TM-3, kinh tuyến trục " + m + "°";
  }
  return spec;
}

}  // namespace velmora::drimble
