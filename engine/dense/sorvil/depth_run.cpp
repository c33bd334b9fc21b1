#include "dense/sorvil/depth_run.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include "base/errors.hpp"
#include "base/npz.hpp"
#include "base/pyformat.hpp"
#include "base/pytext.hpp"

namespace velmora::sorvil {

namespace {

double now_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

class EngineMapper final : public DepthMapper {
 public:
  EngineMapper(const gpu::Device& d, std::vector<std::pair<int, View>> views, const Settings& s,
               long long wstep)
      : e_(d, std::move(views), s, false, wstep) {}
  DepthMap depth_map(int ref, const std::vector<int>& srcs, double dmin, double dmax,
                     long long iters, const DepthInit* init) override {
    return e_.depth_map(ref, srcs, dmin, dmax, iters, 1, init);
  }

 private:
  Engine e_;
};

// The text of a worker's error as the host writes it (its str()).
std::string error_text(const Host& host, const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    if (host.describe)
      if (auto t = host.describe(e)) return *t;
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

cv::Mat mat_of(const std::vector<float>& v, int h, int w, int ch) {
  cv::Mat m(h, w, CV_32FC(ch));
  if (!v.empty()) std::memcpy(m.data, v.data(), v.size() * sizeof(float));
  return m;
}

const View& view_of(const std::vector<std::pair<int, View>>& views, int key) {
  for (const auto& [k, v] : views)
    if (k == key) return v;
  throw KeyError(std::to_string(key));
}

// The views halved: sizes and focal lengths divided by `factor`, the principal point reduced
// about the pixel centres ((c + 0.5) / factor - 0.5, as the bilinear reduction samples), the
// same colour image, the grey reduced bilinearly and a texture mask by nearest neighbour.
std::vector<std::pair<int, View>> downscale(const std::vector<std::pair<int, View>>& views,
                                            int factor) {
  std::vector<std::pair<int, View>> out;
  for (const auto& [k, v] : views) {
    View c;
    c.i = v.i;
    c.bgr = v.bgr;
    const int w = v.w / factor, h = v.h / factor;
    c.set_camera(w, h, v.fx() / factor, v.fy() / factor, (v.cx() + 0.5) / factor - 0.5,
                 (v.cy() + 0.5) / factor - 0.5, v.Rcw(), v.C());
    if (!v.gray.empty()) c.gray = reduce_gray(v.gray, w, h);
    if (!v.tex_mask.empty()) c.tex_mask = reduce_mask(v.tex_mask, w, h);
    out.emplace_back(k, std::move(c));
  }
  return out;
}

struct CoarseMap {
  cv::Mat d, n, c;  // c empty without a LiDAR surface
};

}  // namespace

cv::Mat to_half(const cv::Mat& f32) {
  cv::Mat out(f32.rows, f32.cols, CV_16U);
  for (int y = 0; y < f32.rows; ++y) {
    const float* s = f32.ptr<float>(y);
    std::uint16_t* d = out.ptr<std::uint16_t>(y);
    for (int x = 0; x < f32.cols; ++x) d[x] = float_to_half(s[x]);
  }
  return out;
}

cv::Mat from_half(const cv::Mat& bits) {
  cv::Mat out(bits.rows, bits.cols, CV_32F);
  for (int y = 0; y < bits.rows; ++y) {
    const std::uint16_t* s = bits.ptr<std::uint16_t>(y);
    float* d = out.ptr<float>(y);
    for (int x = 0; x < bits.cols; ++x) d[x] = half_to_float(s[x]);
  }
  return out;
}

double median_height(const std::vector<double>& X) {
  std::vector<double> z;
  for (size_t j = 2; j < X.size(); j += 3) z.push_back(X[j]);
  if (z.empty()) return std::nan("");
  for (double v : z)
    if (std::isnan(v)) return v;
  const size_t m = z.size() / 2;
  std::nth_element(z.begin(), z.begin() + (long)m, z.end());
  if (z.size() % 2) return z[m];
  const double hi = z[m];
  const double lo = *std::max_element(z.begin(), z.begin() + (long)m);
  return (lo + hi) / 2.0;
}

DepthDevice engine_device(const gpu::Device& d, const Settings& s) {
  DepthDevice dd;
  dd.name = d.name;
  dd.build = [d, s](const std::vector<std::pair<int, View>>& views, long long wstep) {
    return std::unique_ptr<DepthMapper>(std::make_unique<EngineMapper>(d, views, s, wstep));
  };
  return dd;
}

DepthServices engine_depth_services(std::vector<double> X, const Settings& s) {
  DepthServices sv;
  sv.available = [s] {
    std::vector<DepthDevice> out;
    for (const gpu::Device& d : gpu::available()) out.push_back(engine_device(d, s));
    return out;
  };
  auto pts = std::make_shared<std::vector<double>>(std::move(X));
  sv.depth_range = [pts](int key, const View& v) {
    return sorvil::depth_range(pts->data(), pts->size() / 3, v, 0.15, key);
  };
  return sv;
}

DepthResult compute_depth(const DepthRequest& req, const DepthServices& sv, const Settings& s,
                          const Host& host) {
  const double t0 = now_s();
  // 2. The LiDAR surface, asked once.
  std::shared_ptr<LidarPrior> surf = sv.lidar ? sv.lidar() : nullptr;
  // 3. Devices.
  std::vector<DepthDevice> devs = sv.available();
  if (devs.empty()) throw RuntimeError(kNoDevice);
  // 4., 5. Views.
  std::vector<std::pair<int, View>> views;
  if (req.views) {
    views = *req.views;
  } else {
    host.say("Nạp " + std::to_string(req.n_photos) + " ảnh ở độ phân giải ~" +
             py_format(req.res_m, ".2f") + " m/điểm ảnh…");
    std::vector<long long> idx;
    for (long long i = 0; i < req.n_photos; ++i) idx.push_back(i);
    views = sv.load_views(idx, req.res_m, host.progress);
  }
  if (views.size() < 3) throw RuntimeError("Can it nhat 3 anh de dung do sau.");
  // 6. Memory.
  const int w0 = views.front().second.w, h0 = views.front().second.h;
  if (req.max_gb && !memory_ok((double)views.size(), w0, h0, *req.max_gb))
    throw MemoryError("Không đủ RAM cho " + std::to_string(views.size()) + " ảnh ở " +
                      std::to_string(w0) + "×" + std::to_string(h0) +
                      ". Hãy chọn độ phân giải thấp hơn.");
  // 7. Ground height.
  const double zg = median_height(req.X);
  // 8. Sources and references.
  DepthResult res;
  if (!sv.given_srcs) {
    res.srcs_chosen = true;
    std::vector<std::pair<int, View*>> ptrs;
    for (auto& [k, v] : views) ptrs.emplace_back(k, &v);
    for (const auto& [k, v] : views)
      res.srcs_of.emplace_back(k, pick_sources(ptrs, k, zg, 4, 3.0, 30.0, s.AZ_SEP_DEG, sv.footprint));
  } else {
    for (const auto& [k, v] : views) res.srcs_of.emplace_back(k, sv.given_srcs(k));
  }
  std::map<int, std::vector<int>> srcs;
  for (const auto& [k, l] : res.srcs_of) srcs.emplace(k, l);
  std::vector<int> refs;
  for (const auto& [k, l] : res.srcs_of)
    if (l.size() >= 2) refs.push_back(k);
  if (refs.size() < 3) throw RuntimeError("Anh qua thua hoac khong chong lap du de dung do sau.");

  std::map<int, const View*> vmap;
  for (const auto& [k, v] : views) vmap.emplace(k, &v);
  auto range_of = [&](int r) { return sv.depth_range(r, *vmap.at(r)); };

  // 9. Half-resolution pass.
  std::map<int, CoarseMap> coarse_lr;
  std::mutex lock;  // the full-resolution pass's lock; also guards coarse_lr
  if (s.PYRAMID_INIT && !req.init_maps) {
    host.say("Khởi tạo bản đồ độ sâu ở độ phân giải 1/2…");
    std::vector<std::pair<int, View>> cviews = downscale(views, 2);
    std::map<int, std::vector<int>> coarse_srcs;
    for (int r : refs) {
      std::vector<int> l;
      for (int j : srcs.at(r))
        if (std::any_of(cviews.begin(), cviews.end(), [&](const auto& kv) { return kv.first == j; }))
          l.push_back(j);
      coarse_srcs.emplace(r, std::move(l));
    }
    std::vector<std::unique_ptr<DepthMapper>> ce;
    for (const DepthDevice& d : devs) {
      try {
        ce.push_back(d.build(cviews, req.wstep));
      } catch (...) {
        // A device without a coarse engine only loses the coarse start.
      }
    }
    if (!ce.empty()) {
      std::deque<int> coarse_q(refs.begin(), refs.end());
      std::mutex coarse_lock;
      std::map<int, CoarseMap> raw;
      auto coarse_work = [&](DepthMapper* e) {
        try {
          while (true) {
            int r;
            {
              std::lock_guard<std::mutex> g(coarse_lock);
              if (coarse_q.empty()) return;
              r = coarse_q.front();
              coarse_q.pop_front();
            }
            auto [lo, hi] = range_of(r);
            const View& cv = view_of(cviews, r);
            DepthMap dm = e->depth_map(r, coarse_srcs.at(r), lo, hi, 4, nullptr);
            CoarseMap cm;
            cm.d = mat_of(dm.depth, cv.h, cv.w, 1);
            cm.n = mat_of(dm.normal, cv.h, cv.w, 3);
            if (surf) cm.c = mat_of(dm.cost, cv.h, cv.w, 1);
            std::lock_guard<std::mutex> g(coarse_lock);
            raw.emplace(r, std::move(cm));
          }
        } catch (...) {
          // A coarse failure ends this worker only: its references start without a coarse map.
        }
      };
      std::vector<std::thread> th;
      for (auto& e : ce) th.emplace_back(coarse_work, e.get());
      for (auto& t : th) t.join();
      coarse_lr = std::move(raw);
    }
    // The coarse engines are released before the full-resolution ones are built.
  }

  // 10. LiDAR seeding counters and the initial planes of a reference.
  long long lid_views = 0, lid_merged = 0, lid_skipped = 0;
  auto coarse_init = [&](int r, const LidarView* lid) -> std::optional<std::pair<cv::Mat, cv::Mat>> {
    std::optional<CoarseMap> base;
    if (req.init_maps) {
      auto it = req.init_maps->find(r);
      if (it != req.init_maps->end())
        base = CoarseMap{it->second.first, it->second.second,
                         cv::Mat::zeros(it->second.first.size(), CV_32F)};
    } else {
      std::optional<CoarseMap> lr;
      {
        std::lock_guard<std::mutex> g(lock);
        auto it = coarse_lr.find(r);
        if (it != coarse_lr.end()) {
          lr = std::move(it->second);
          coarse_lr.erase(it);
        }
      }
      if (lr) {
        const View& vr = *vmap.at(r);
        const cv::Size sz(vr.w, vr.h);
        CoarseMap b;
        cv::resize(lr->d, b.d, sz, 0, 0, cv::INTER_LINEAR);
        cv::resize(lr->n, b.n, sz, 0, 0, cv::INTER_LINEAR);
        for (int y = 0; y < b.n.rows; ++y) {
          cv::Vec3f* p = b.n.ptr<cv::Vec3f>(y);
          for (int x = 0; x < b.n.cols; ++x) {
            const float nn = std::sqrt(p[x][0] * p[x][0] + p[x][1] * p[x][1] + p[x][2] * p[x][2]);
            if (nn > 1e-06f) p[x] /= nn;
          }
        }
        if (lr->c.empty())
          b.c = cv::Mat::zeros(b.d.size(), CV_32F);
        else
          cv::resize(lr->c, b.c, sz, 0, 0, cv::INTER_LINEAR);
        base = std::move(b);
      }
    }
    if (!lid) {
      if (!base) return std::nullopt;
      return std::make_pair(base->d, base->n);
    }
    {
      std::lock_guard<std::mutex> g(lock);
      ++lid_views;
    }
    if (!base) return std::make_pair(lid->depth, lid->normal);
    LidarMerge mi = surf->merge_init(base->d, base->n, base->c, *lid);
    {
      std::lock_guard<std::mutex> g(lock);
      lid_merged += mi.used;
      if (mi.used == 0) ++lid_skipped;
    }
    return std::make_pair(mi.depth, mi.normal);
  };

  // 11. Full-resolution engines.
  std::vector<std::unique_ptr<DepthMapper>> engines;
  for (const DepthDevice& d : devs) {
    try {
      engines.push_back(d.build(views, req.wstep));
      res.devices.push_back(py_strip(d.name));
    } catch (...) {
      host.say("  GPU " + py_strip(d.name) + " không dùng được (" +
               py_first_chars(error_text(host, std::current_exception()), 60) + ")");
    }
  }
  if (engines.empty())
    throw RuntimeError("Khong dung duoc GPU nao cho dam may diem day (het bo nho hoac loi driver).");

  // 12. Full-resolution workers on one shared queue. `lock` guards the queue, the maps, the
  // counter, the errors and the progress lines; the host's progress and cancel are called
  // while it is held (a worker waiting for it never holds the interpreter lock).
  std::map<int, DepthMapsEntry> maps;
  std::vector<int> completed;  // the order in which the references were stored
  long long done = 0;
  std::deque<int> queue(refs.begin(), refs.end());
  std::vector<std::exception_ptr> err;
  const long long nrefs = (long long)refs.size();
  auto work = [&](DepthMapper* e) {
    while (true) {
      int r;
      try {
        std::lock_guard<std::mutex> g(lock);
        if (queue.empty() || host.stop_requested() || !err.empty()) return;
        r = queue.front();
        queue.pop_front();
      } catch (...) {
        // A failing cancel is recorded like any worker error, so that the run cannot look
        // complete with references missing.
        std::lock_guard<std::mutex> g(lock);
        err.push_back(std::current_exception());
        return;
      }
      try {
        auto [lo, hi] = range_of(r);
        std::optional<LidarView> lid;
        if (surf) {
          lid = surf->render(r, *vmap.at(r));
          std::tie(lo, hi) = surf->depth_span(lid->depth, lo, hi);
        }
        const std::vector<int>& sr = srcs.at(r);
        auto init = coarse_init(r, lid ? &*lid : nullptr);
        DepthInit di;
        cv::Mat id, in;
        if (init) {
          id = init->first.isContinuous() ? init->first : init->first.clone();
          in = init->second.isContinuous() ? init->second : init->second.clone();
          if (id.type() != CV_32F) id.convertTo(id, CV_32F);
          if (in.depth() != CV_32F) in.convertTo(in, CV_32F);
          di = {id.ptr<float>(), id.total(), in.ptr<float>(), in.total() * (size_t)in.channels()};
        }
        DepthMap dm = e->depth_map(r, sr, lo, hi, req.iters, init ? &di : nullptr);
        DepthMapsEntry ent;
        ent.depth = mat_of(dm.depth, dm.h, dm.w, 1);
        if (req.keep_normals) ent.normal = mat_of(dm.normal, dm.h, dm.w, 3);
        ent.cost = to_half(mat_of(dm.cost, dm.h, dm.w, 1));
        std::lock_guard<std::mutex> g(lock);
        maps.emplace(r, std::move(ent));
        completed.push_back(r);
        ++done;
        if (done % 5 == 0 || done == nrefs)
          host.say("  Bản đồ độ sâu " + std::to_string(done) + "/" + std::to_string(nrefs));
      } catch (...) {
        std::lock_guard<std::mutex> g(lock);
        err.push_back(std::current_exception());
        return;
      }
    }
  };
  {
    std::vector<std::thread> th;
    for (auto& e : engines) th.emplace_back(work, e.get());
    for (auto& t : th) t.join();
  }
  engines.clear();

  // 13. Cancellation, then the first worker error.
  if (host.stop_requested()) throw RuntimeError("Da huy dung dam may diem day.");
  if (!err.empty()) throw RuntimeError("Loi khi tinh do sau tren GPU: " + error_text(host, err.front()));

  // 14. Edge-preserving smoothing of the depths (pixels without depth take part and stay 0).
  // The maps keep the order in which the workers stored them.
  std::vector<std::pair<int, DepthMapsEntry>> order;
  for (int r : completed) {
    DepthMapsEntry ent = std::move(maps.at(r));
    cv::Mat f;
    cv::bilateralFilter(ent.depth, f, 9, 1.0, 5.0);
    f.setTo(0.0f, ~(ent.depth > 0.0f));
    ent.depth = f;
    order.emplace_back(r, std::move(ent));
  }
  // 15. Two-way check.
  host.say("Kiểm tra nhất quán hai chiều…");
  std::vector<DepthEntry> de;
  std::vector<const View*> vp;
  std::vector<cv::Mat> tex;
  std::map<int, int> pos;
  for (size_t k = 0; k < order.size(); ++k) pos[order[k].first] = (int)k;
  std::vector<std::vector<int>> spos;
  for (auto& [r, ent] : order) {
    de.push_back({ent.depth, cv::Mat()});
    vp.push_back(vmap.at(r));
    tex.push_back(vmap.at(r)->tex_mask);
    std::vector<int> sp;
    for (int j : srcs.at(r)) {
      auto it = pos.find(j);
      sp.push_back(it == pos.end() ? -1 : it->second);
    }
    spos.push_back(std::move(sp));
  }
  std::vector<cv::Mat> bad = lr_check_bad(de, vp, spos, 1.5);
  for (size_t k = 0; k < order.size(); ++k) {
    cv::Mat d = order[k].second.depth.clone();
    d.setTo(0.0f, bad[k]);
    order[k].second.depth = d;
    de[k].depth = d;
    de[k].cost = from_half(order[k].second.cost);
  }
  // 16. Geometric filter.
  host.say("Lọc nhất quán hình học giữa các ảnh…");
  std::vector<cv::Mat> keep = geometric_filter(de, vp, tex, spos, req.filt);
  for (size_t k = 0; k < order.size(); ++k) res.masks.emplace_back(order[k].first, keep[k]);
  // 17. Grey release.
  for (auto& [k, v] : views) {
    if (!v.gray.empty()) v.guide = guide_of(v.gray, v.w / 2, v.h / 2, s.SCALE);
    v.gray = cv::Mat();
  }
  // 18. LiDAR fill.
  if (surf) {
    res.has_lidar = true;
    if (lid_views != 0)
      host.say("  LiDAR mồi: " + py_format(lid_merged, ",") + " điểm ảnh khởi tạo lấy từ LiDAR (" +
               std::to_string(lid_views) + " ảnh, " + std::to_string(lid_skipped) +
               " ảnh LiDAR không đổi gì so với bước thô)");
    host.say("Lấp vùng bị lọc bằng độ sâu LiDAR…");
    std::vector<std::pair<int, cv::Mat>> dd, cc;
    for (auto& [r, ent] : order) {
      dd.emplace_back(r, ent.depth);
      cc.emplace_back(r, ent.cost);
    }
    LidarFillResult fr = surf->fill(refs, dd, cc, res.masks, views, host.progress);
    std::map<int, cv::Mat> nd(fr.depth.begin(), fr.depth.end());
    for (auto& [r, ent] : order)
      if (auto it = nd.find(r); it != nd.end()) ent.depth = it->second;
    res.masks = fr.mask;
    Fact info = Fact::object();
    for (auto it = fr.stats.begin(); it != fr.stats.end(); ++it) info[it.key()] = it.value();
    info["merged"] = lid_merged;
    info["views"] = lid_views;
    Fact si = surf->info();
    if (si.is_object())
      for (auto it = si.begin(); it != si.end(); ++it) info["surface_" + it.key()] = it.value();
    auto num = [&](const char* k) { return info.contains(k) && info[k].is_number() ? info[k].get<double>() : std::nan(""); };
    const bool applied = info.contains("applied") &&
                         (info["applied"].is_boolean() ? info["applied"].get<bool>()
                                                       : (info["applied"].is_number() && info["applied"].get<double>() != 0));
    if (applied) {
      const long long filled = info.contains("filled") && info["filled"].is_number() ? info["filled"].get<long long>() : 0;
      host.say("  LiDAR khớp độ sâu ảnh (trung vị " + py_format(num("median"), "+.2f") + " m, NMAD " +
               py_format(num("nmad"), ".2f") + " m = " + py_format(num("rel") * 100.0, ".1f") +
               "% độ sâu): lấp " + py_format(filled, ",") + " điểm ảnh bị loại");
    } else {
      std::string why;
      if (info.contains("why")) why = info["why"].is_string() ? info["why"].get<std::string>() : info["why"].dump();
      else why = "None";
      host.say("  Không lấp bằng LiDAR: " + why);
    }
    res.lidar = fr.filled;
    res.lidar_info = info;
  }
  // 19. The result.
  res.views = std::move(views);
  res.refs = refs;
  res.maps = std::move(order);
  res.seconds = now_s() - t0;
  res.res_m = req.res_m;
  res.fennik_zg = zg;
  return res;
}

}  // namespace velmora::sorvil
