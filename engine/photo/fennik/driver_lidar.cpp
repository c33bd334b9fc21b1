#include "photo/fennik/driver_lidar.hpp"

#include <cmath>

#include "base/pyformat.hpp"
#include "base/pyjson.hpp"

namespace velmora::fennik {
namespace {

double num(const nlohmann::ordered_json& j, const char* key) {
  const auto& v = j.at(key);
  return v.is_null() ? std::nan("") : v.get<double>();
}

nlohmann::ordered_json finite_or_null(const nlohmann::ordered_json& j) {
  if (j.is_number_float()) {
    const double x = j.get<double>();
    return std::isfinite(x) ? j : nlohmann::ordered_json(nullptr);
  }
  if (j.is_structured()) {
    nlohmann::ordered_json out = j;
    for (auto it = out.begin(); it != out.end(); ++it) *it = finite_or_null(*it);
    return out;
  }
  return j;
}

}  // namespace

TrackKey trk_key(const Track& t) { return {t.at(0).first, t.at(0).second}; }

std::optional<LidarControl> lidar_control(const HeightSelection& sel,
                                          const std::vector<Track>& tracks, double sig,
                                          double datum, const Progress& progress) {
  if (sel.use.size() < kMinHeightPoints) {
    report(progress, "  It diem phang on dinh trung voi LiDAR (" + std::to_string(sel.n_stable) +
                         " / " + std::to_string(sel.n_in) + " sau loc): bo qua rang buoc LiDAR");
    return std::nullopt;
  }
  const nlohmann::ordered_json& bf = sel.before;
  report(progress, "  Truoc khi ep LiDAR (tren diem dung): lech cao " +
                       py_format(num(bf, "median"), "+.2f") + " m, NMAD " +
                       py_format(num(bf, "nmad_raw") * 100.0, ".0f") + " cm, mat nghieng " +
                       py_format(num(bf, "tilt"), ".2f") + " m / 100 m (huong " +
                       py_format(num(bf, "bearing"), "+.0f") + " do)");
  LidarControl c;
  auto keyed = [&](const std::vector<long long>& idx, const std::vector<double>& z,
                   std::map<TrackKey, double>& out) {
    for (size_t i = 0; i < idx.size() && i < z.size(); ++i)
      out[trk_key(tracks.at((size_t)idx[i]))] = z[i];
  };
  keyed(sel.use, sel.z_use, c.use);
  keyed(sel.hold, sel.z_hold, c.hold);
  c.sig = sig;
  c.datum = datum;
  c.before = sel.before;
  c.n_stable = sel.n_stable;
  c.n_in = sel.n_in;
  return c;
}

std::optional<HeightControl> lidar_hctl(const LidarControl* ctl, const std::vector<Track>& trs,
                                        const Progress& progress) {
  if (!ctl || ctl->use.empty()) return std::nullopt;
  HeightControl h;
  for (size_t q = 0; q < trs.size(); ++q) {
    auto it = ctl->use.find(trk_key(trs[q]));
    if (it == ctl->use.end()) continue;
    h.idx.push_back((long long)q);
    h.z.push_back(it->second);
  }
  if (h.idx.size() < kMinHeightPoints) {
    // Silently dropping it would leave a run believed to be height-controlled without it.
    report(progress, "  Rang buoc do cao tu LiDAR: chi con " + std::to_string(h.idx.size()) +
                         " diem trong lan giai nay (can " + std::to_string(kMinHeightPoints) +
                         "): giai khong rang buoc do cao");
    return std::nullopt;
  }
  h.sig = ctl->sig;
  return h;
}

LidarReport lidar_report(const LidarControl& ctl, const std::vector<Track>& tracks,
                         const std::vector<double>& pts_rows, long long n_rows,
                         std::optional<double> dz_run, const HeightCheck& check,
                         const Progress& progress) {
  const double dz = dz_run.value_or(0.0);
  LidarReport out;
  nlohmann::ordered_json& r = out.report;
  r["datum"] = ctl.datum;
  r["dz"] = dz;
  r["z_shift"] = ctl.datum - dz;
  r["n_use"] = (long long)ctl.use.size();
  r["n_hold"] = (long long)ctl.hold.size();
  r["n_stable"] = ctl.n_stable;
  r["before"] = ctl.before;
  if ((long long)tracks.size() == n_rows && check) {
    for (const char* name : {"use", "hold"}) {
      const auto& d = std::string(name) == "use" ? ctl.use : ctl.hold;
      std::vector<long long> idx;
      std::vector<double> z;
      for (size_t q = 0; q < tracks.size(); ++q) {
        auto it = d.find(trk_key(tracks[q]));
        if (it == d.end()) continue;
        idx.push_back((long long)q);
        z.push_back(it->second);
      }
      if (!idx.empty()) r[name] = check(pts_rows, n_rows, idx, z, dz);
    }
  }
  if (r.contains("hold") && !r["hold"].empty()) {
    const auto& h = r["hold"];
    std::string line = "  Kiem tra LiDAR tren " + std::to_string(h.at("n").get<long long>()) +
                       " diem KHONG dung de giai: lech " +
                       py_format(num(h, "median") * 100.0, "+.0f") + " cm, NMAD " +
                       py_format(num(h, "nmad") * 100.0, ".0f") + " cm, RMSE " +
                       py_format(num(h, "rmse") * 100.0, ".0f") + " cm";
    if (h.contains("tilt") && !h["tilt"].is_null())
      line += ", mat nghieng con lai " + py_format(h["tilt"].get<double>(), ".2f") + " m / 100 m";
    report(progress, line);
  }
  out.z_shift = ctl.datum - dz;
  return out;
}

std::string ctl_to_json(const LidarControl& c) {
  nlohmann::ordered_json j;
  for (const char* name : {"use", "hold"}) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& [k, z] : std::string(name) == "use" ? c.use : c.hold)
      rows.push_back({k.first, k.second, z});
    j[name] = rows;
  }
  j["sig"] = c.sig;
  j["datum"] = c.datum;
  j["before"] = c.before;
  j["n_stable"] = c.n_stable;
  j["n_in"] = c.n_in;
  // Exact doubles: the restored targets must equal the selected ones.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<LidarControl> ctl_from_json(const std::string& text) {
  try {
    const auto j = nlohmann::ordered_json::parse(text);
    LidarControl c;
    for (const char* name : {"use", "hold"}) {
      auto& out = std::string(name) == "use" ? c.use : c.hold;
      for (const auto& r : j.at(name))
        out[{r.at(0).get<long long>(), r.at(1).get<long long>()}] = r.at(2).get<double>();
    }
    c.sig = j.at("sig").get<double>();
    c.datum = j.at("datum").get<double>();
    c.before = j.at("before");
    c.n_stable = j.at("n_stable").get<long long>();
    c.n_in = j.at("n_in").get<long long>();
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string lidar_json(const nlohmann::ordered_json& report) {
  return py_json_dumps(finite_or_null(report));
}

}  // namespace velmora::fennik
