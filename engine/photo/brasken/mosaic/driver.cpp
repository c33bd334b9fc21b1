/*
 * Builds one map mosaic from a set of drone photographs laid on a flat plane. run_mosaic makes one
 * Run and calls its stages in a fixed order, with each stage leaving results in Run's fields for
 * the next: metadata and map centres, features placed in map metres, tie pairs, fitted shifts,
 * turns and scales, the output grid, seams and colour, then tiles, finishing and the report.
 * Per-photograph vectors share one index, so a photograph leaves them together. Facts go to the
 * run's own list and to the host's. The rest stores feature records for resuming and supplies the
 * default services.
 */
#include "photo/brasken/mosaic/driver.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <deque>
#include <future>
#include <filesystem>
#include <numeric>
#include <thread>

#include <unistd.h>

#include <gdal.h>
#include <opencv2/features2d.hpp>

#include "base/cpus.hpp"
#include "base/crs.hpp"
#include "base/errors.hpp"
#include "base/mat_meter.hpp"
#include "base/pool.hpp"
#include "base/pyformat.hpp"
#include "base/raster.hpp"
#include "base/stats.hpp"
#include "geodata/pelsor/finalize.hpp"
#include "geodata/pelsor/warp.hpp"
#include "geodata/tralmet/tralmet.hpp"
#include "photo/brasken/camera.hpp"
#include "photo/brasken/features.hpp"
#include "photo/brasken/priority.hpp"
#include "photo/brasken/mosaic/mosaic_seams.hpp"
#include "photo/brasken/mosaic/headings.hpp"
#include "photo/brasken/mosaic/pairs.hpp"
#include "photo/brasken/mosaic/prepared_cache.hpp"
#include "photo/brasken/mosaic/tiles.hpp"
#include "photo/cressin/coverage.hpp"
#include "photo/cressin/cut.hpp"
#include "photo/cressin/side_files.hpp"
#include "base/memory.hpp"
#include "photo/morvex/apply.hpp"
#include "photo/seams/seams.hpp"
#include "platform/dovrel.hpp"
#include "platform/machine.hpp"
#include "platform/products.hpp"
#include "platform/report.hpp"

namespace velmora::brasken {

namespace fs = std::filesystem;

namespace {

// Caps the keypoints asked of SIFT for a photograph. It also goes into the digests of
// feature_record(), so changing it makes saved feature records stop matching and the photographs
// are detected again.
constexpr long long kFeatureBudget = 3000;

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string file_name(const std::string& p) { return fs::path(p).filename().string(); }

std::string fmt(double x, const char* f) { return py_format(x, f); }
std::string itos(long long x) { return std::to_string(x); }

// NaN for an empty list, so a caller that needs a plain number tests for empty first, as
// features() does with its keypoint counts. The list is taken by value and the caller's order
// stays as it was.
double median_of(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  return median(std::span<const double>(v));
}

// Truth in the Python sense: a missing or null fact, an empty text, list or object, zero and false
// all count as no. The metric rows use it to leave out facts that say nothing; a tile_workers of
// 0, for example, would print no row.
bool fact_truthy(const Fact* f) {
  if (!f || f->is_null()) return false;
  if (f->is_object() || f->is_array() || f->is_string()) return !f->empty();
  if (f->is_number()) return f->get<double>() != 0.0;
  if (f->is_boolean()) return f->get<bool>();
  return true;
}

// One run: its arguments, host, settings and the values its stages hand on.
struct Run {
  // Run holds its inputs by reference and s is merely a short name for set.brasken, so the
  // arguments, host, services and settings must outlive it. run_mosaic keeps the Run on its own
  // stack, which satisfies this.
  const MosaicArgs& a;
  MosaicHost& host;
  const MosaicServices& svc;
  const MosaicSettings& set;
  const Settings& s;
  MosaicTrace* trace;
  const RenderHook& hook;

  std::unique_ptr<dovrel::DovRel> dv;
  // Stays null when the host offers no checkpoint or opening it fails; code that uses it tests for
  // that first.
  std::unique_ptr<CheckpointStore> ck;
  std::vector<std::pair<std::string, Fact>> info;  // the run's own view of INFO

  double t_start = 0;
  std::vector<MetaRecord> metas;
  long long n = 0;
  double lat0 = 0, lon0 = 0;
  long long epsg = 0;

  // Keypoints in map metres with their descriptors, one entry per photograph. An empty entry means
  // detection gave nothing usable: pairs touching that photograph are skipped, but it is still
  // drawn from its metadata. matching() empties the list once the tie points are taken.
  std::vector<std::optional<std::pair<Points2, cv::Mat>>> feats;
  std::vector<std::vector<cv::Point2f>> feat_px;  // the same points in photo pixels
  long long headings_fixed = 0;
  std::vector<long long> headings_unresolved;
  std::vector<double> means, gains;

  std::vector<PhotoPair> pairs;
  // Tie points of the accepted pairs, in map metres. They were placed with the yaw and GSD held in
  // metas, so a later correction of either has to move these points too, as adjust() does.
  SimilarityMatches matches;
  // Absolute rotation in degrees and displacement, one entry per accepted pair, appended together
  // with matches. Their medians set how far the yaw and the GPS positions are trusted.
  std::vector<double> rel_rot, rel_disp;
  long long ok = 0;
  long long ncomp = 0;
  Points2 centres;
  // Working copy of the metadata's position accuracy, which matching() may raise. It is filled
  // only when at least one pair was accepted, as is comp.
  Eigen::VectorXd pos_sigma;
  std::vector<long long> comp;
  SimilarityFit fit;

  // Set by grid(), one entry per photograph: the transform from photo pixels to map metres, the
  // four frame corners in metres, and the same corners in output pixels.
  std::vector<MapTransform> T;
  std::vector<std::vector<Eigen::Vector2d>> corners, crpx;
  // The output grid: metres per pixel, then the map bounds. Pixel (0, 0) lies at minE, maxN, with
  // columns running east and rows running south.
  double res = 0, minE = 0, maxN = 0, minN = 0, maxE = 0;
  long long W = 0, H = 0;
  // Results of the seam and colour search. They stay empty when the search is not wanted or fails,
  // and tiles() then blends softly and leaves colour uncorrected.
  std::optional<std::string> seam_geojson, seam_edit;
  std::optional<long long> seam_f;
  std::optional<std::vector<seams::WeightWindow>> seam_w;
  std::optional<ColorFit> color;
  std::optional<Fact> align_res;

  Run(const MosaicArgs& a_, MosaicHost& h, const MosaicServices& sv, const MosaicSettings& st,
      MosaicTrace* tr, const RenderHook& hk)
      : a(a_), host(h), svc(sv), set(st), s(st.brasken), trace(tr), hook(hk) {}

  // ---- host access

  void say(double pct, const std::string& msg) {
    if (host.percent) host.percent(pct, false, msg);
  }
  void say_int(long long pct, const std::string& msg) {
    if (host.percent) host.percent((double)pct, true, msg);
  }
  bool cancelled() { return host.cancel && host.cancel(); }
  // Cancellation is tested before the progress call, so a cancelled run throws without reporting
  // this step as started. Stages call it on the run's own thread.
  void check(double pct, const std::string& msg, bool integral = false) {
    if (cancelled()) throw Cancelled();
    if (host.percent) host.percent(pct, integral, msg);
  }
  // The pointer aims into info. Setting a new key or deleting one can move the entries, so read
  // the value before changing any fact.
  const Fact* info_get(const std::string& k) const {
    for (const auto& [key, v] : info)
      if (key == k) return &v;
    return nullptr;
  }
  // Replaces the value where the key exists, keeping its place, and otherwise appends it. The
  // host's copy is written in the same call, so the two agree as long as facts are changed through
  // these helpers.
  void info_set(const std::string& k, Fact v) {
    bool found = false;
    for (auto& [key, old] : info)
      if (key == k) old = v, found = true;
    if (!found) info.emplace_back(k, v);
    if (host.facts) host.facts->set_fact(k, v);
  }
  void info_del(const std::string& k) {
    std::erase_if(info, [&](const auto& kv) { return kv.first == k; });
    if (host.facts) host.facts->erase(k);
  }
  // Plays back changes recorded by another step in their order. An entry without a value deletes
  // its key, so a later deletion undoes an earlier setting of the same key.
  void apply(const InfoOps& ops) {
    for (const auto& [k, v] : ops) {
      if (v)
        info_set(k, info_fact(*v));
      else
        info_del(k);
    }
  }
  std::string num(double x, std::optional<int> nd = std::nullopt) { return dovrel::num(x, nd); }

  // ---- stages

  void intake();
  int feature_workers();
  void features();
  Points2 placed_points(long long i, const std::vector<cv::Point2f>& px) const;
  std::vector<char> check_headings_of(const std::vector<std::optional<PairSimilarity>>& measured);
  void leave_out(const std::vector<long long>& drop,
                 std::vector<std::optional<PairSimilarity>>& measured);
  void matching();
  void adjust();
  void grid();
  void colour_and_seams();
  void tiles();
  void render_metrics();
  void finishing();
  void report_and_end();
};

// ------------------------------------------------------------------ photo intake

void Run::intake() {
  // Photographs without usable metadata drop out here, before any per-photograph vector exists, so
  // index i means the same photograph in metas, centres and feats afterwards. Only leave_out()
  // renumbers them later. A file that cannot be opened is different: read_meta throws and the run
  // ends.
  check(0, "Doc thong tin GPS cua " + itos((long long)a.files.size()) + " anh...", true);
  for (const auto& p : a.files) {
    auto m = read_meta(s, p);
    if (!m) {
      say_int(0, "  Bo qua (khong co du lieu GPS DJI): " + file_name(p));
      continue;
    }
    metas.push_back(std::move(*m));
  }
  if (metas.empty()) throw RuntimeError("Khong co anh nao co GPS/XMP cua DJI.");
  // A pitch of -78 is 12 degrees from straight down and triggers the warning. It is given once for
  // the whole set, and the tilted photographs stay in the run.
  for (const auto& m : metas)
    if (std::fabs(m.pitch + 90.0) > 10.0) {
      say_int(0, "  Canh bao: co anh khong chup thang xuong (nadir), ket qua se lech.");
      break;
    }
  // The mean position picks one UTM zone for the whole set, so photographs on both sides of a zone
  // border still share one metric system. For longitude 106.7, (106.7 + 180) / 6 is 47.78, its
  // floor 47, and the zone 48; a northern mean latitude gives EPSG 32648, a southern one 32748.
  double sl = 0, so = 0;
  for (const auto& m : metas) sl += m.lat, so += m.lon;
  lat0 = sl / (double)metas.size();
  lon0 = so / (double)metas.size();
  const long long zone = (long long)std::floor((lon0 + 180.0) / 6.0) + 1;
  epsg = (lat0 >= 0 ? 32600 : 32700) + zone;
  crs::Transform tf(4326, epsg);
  n = (long long)metas.size();
  std::vector<std::pair<double, double>> EN;
  for (const auto& m : metas) {
    auto [E, N] = tf(m.lon, m.lat);
    // The manual shift is added after projection, so it is in metres, with positive values moving
    // the set east and north. Later stages read centres and need not know about it.
    EN.emplace_back(E + a.shift_e, N + a.shift_n);
  }
  centres.resize(n, 2);
  for (long long i = 0; i < n; ++i) centres(i, 0) = EN[i].first, centres(i, 1) = EN[i].second;
  if (a.shift_e != 0.0 || a.shift_n != 0.0)
    say_int(0, "  Dich thu cong: Dong " + fmt(a.shift_e, "+.2f") + " m, Bac " +
                   fmt(a.shift_n, "+.2f") + " m");
  // A position accuracy under 0.5 m counts as RTK. matching() uses the same limit to decide which
  // positions may be loosened, so the two must change together.
  long long nd = 0, nrtk = 0;
  std::vector<double> g;
  for (const auto& m : metas) {
    if (m.dewarp) ++nd;
    if (m.pos_sigma < 0.5) ++nrtk;
    g.push_back(m.gsd);
  }
  say_int(0, "  Sua meo ong kinh (DewarpData): " + itos(nd) + "/" + itos(n) + " anh");
  const double gm = median_of(g);
  say_int(0, "  " + itos(n) + " anh hop le, he toa do EPSG:" + itos(epsg) + ", GSD ~ " +
                 fmt(gm, ".3f") + " m/px");
  const long long skipped = (long long)a.files.size() - n;
  std::string t = itos(n);
  if (nrtk > 0) t += " (" + itos(nrtk) + " RTK)";
  if (skipped > 0) t += ", bỏ " + itos(skipped) + " không có GPS";
  Fact v = Fact::object();
  v["images"] = n;
  v["rtk"] = nrtk;
  v["skipped"] = skipped;
  dv->put("ảnh", t, v);
  dv->put("GSD", num(gm * 100.0, 1) + " cm", gm);
  dv->put("bỏ méo DewarpData", itos(nd) + "/" + itos(n) + " ảnh", nd);
  dv->stage(1);
}

// ------------------------------------------------------------------ features

int Run::feature_workers() {
  return mosaic_feature_workers(s.FEATURE_SIDE, usable_cpus(), n, total_ram().free);
}

// Fills feats, feat_px, means and gains. A photograph with a matching saved record is loaded, any
// other goes to the pool; finish() takes results from the front of the queue, so they are appended
// in photograph order even when a later one is ready first.
void Run::features() {
  const double t0 = wall_seconds();
  std::vector<double> nkp;
  try {
    if (host.open_checkpoint) ck = host.open_checkpoint();
  } catch (const OSError&) {
    ck.reset();  // the run goes on without a checkpoint
  }
  const bool active = ck && ck->active();
  long long reused = 0;
  // The photographs are detected on a pool, each thread with its own detector, a few
  // photographs ahead of the one being finished; everything the host sees (progress,
  // cancellation, the checkpoint's loads, saves and partial records) stays on this thread
  // and in photograph order. A detector's result does not depend on the thread.
  const int workers = feature_workers();
  // One photograph under way. `where` names its checkpoint record and is empty without an active
  // store; `got` holds a loaded record; `made` is a valid future only when nothing was loaded.
  struct Pending {
    std::optional<FeatureRecord> where;
    std::optional<StoredFeatures> got;
    std::future<StoredFeatures> made;
  };
  std::deque<Pending> pend;
  long long finished = 0;
  // Takes the oldest pending photograph, whose index is the running count `finished`. It leaves
  // the queue before its result is awaited, so a failed detection, which get() throws again here,
  // cannot be met twice. A failed save is ignored because the features are still in memory.
  auto finish = [&] {
    Pending p = std::move(pend.front());
    pend.pop_front();
    const long long i = finished++;
    StoredFeatures rec;
    if (p.got) {
      rec = std::move(*p.got);
      ++reused;
    } else {
      rec = p.made.get();
      if (p.where) {
        try {
          save_feature_record(*ck, *p.where, rec);
        } catch (const OSError&) {}
      }
    }
    // With 23 photographs, progress is recorded after 10, 20 and 23.
    if (active && ((i + 1) % 10 == 0 || i + 1 == n)) ck->partial("features", i + 1, n);
    means.push_back(rec.mean);
    if (!rec.f) {
      feats.emplace_back(std::nullopt);
      return;
    }
    feats.emplace_back(std::make_pair(placed_points(i, rec.f->pts), rec.f->des));
    // Pads the entries of earlier photographs that had no features, so that this push lands at
    // index i. If photographs 0 and 2 have features and 1 has none, the list grows from 1 to 2
    // before entry 2 is added. Trailing gaps are filled by the resize after the pool.
    feat_px.resize((size_t)i);
    feat_px.push_back(rec.f->pts);
    nkp.push_back((double)rec.f->pts.size());
  };
  {
    // The tasks hold references into metas, so metas must not grow or be reordered until this
    // block has ended.
    ThreadPool pool(workers);
    for (long long i = 0; i < n; ++i) {
      const MetaRecord& m = metas[i];
      try {
        check(2.0 + 38.0 * (double)i / (double)n,
              "Tim diem dac trung " + itos(i + 1) + "/" + itos(n));
      } catch (const Cancelled&) {
        // A stop keeps every photograph before this one, as a run one photograph at a
        // time would have stored them: those under way are finished and stored first.
        while (!pend.empty()) {
          // A failure among these is dropped, so that the cancellation and not the failure reaches
          // the caller. finish() takes its entry off the queue first, which is why the loop still
          // ends.
          try {
            finish();
          } catch (const std::exception&) {
          }
        }
        throw;
      }
      Pending p;
      if (active) p.where = feature_record(*ck, m.path, kFeatureBudget, s.FEATURE_SIDE);
      if (p.where) p.got = load_feature_record(*ck, *p.where);
      if (!p.got)
        p.made = pool.submit([this, &m] {
          thread_local cv::Ptr<cv::SIFT> sift;
          if (!sift) sift = cv::SIFT::create((int)kFeatureBudget);
          StoredFeatures rec;
          double mean = 0.0;
          // The mean is handed back separately as well, so a photograph without enough features
          // still has one for its brightness gain.
          rec.f = compute_features(s, m, sift.get(), 0, &mean);
          rec.mean = rec.f ? rec.f->mean : mean;
          return rec;
        });
      pend.push_back(std::move(p));
      // The oldest are stored as soon as they are ready, and waited for only when the
      // pool is a full round ahead.
      while (!pend.empty() &&
             ((long long)pend.size() > 2LL * workers ||
              pend.front().got || (pend.front().made.valid() &&
               pend.front().made.wait_for(std::chrono::seconds(0)) == std::future_status::ready)))
        finish();
    }
    while (!pend.empty()) finish();
  }
  feat_px.resize((size_t)n);
  if (reused > 0)
    say_int(40, "  Chay tiep: dung lai diem dac trung da luu cua " + itos(reused) + "/" + itos(n) +
                    " anh");
  if (ck) ck->done("features", std::nullopt);
  std::vector<double> pos;
  for (double x : means)
    if (x > 0) pos.push_back(x);
  // Brightness gain towards the median of the positive means. With a median of 120, a photograph
  // of mean 100 gets 1.2, while one of mean 80 would get 1.5 and is held to 1.25. A mean below 1
  // is divided as 1, which avoids division by zero. If no mean is positive, the gains stay at 1.
  gains.assign(n, 1.0);
  if (!pos.empty()) {
    const double M = median_of(pos);
    for (long long i = 0; i < n; ++i) gains[i] = std::clamp(M / std::max(means[i], 1.0), 0.8, 1.25);
  }
  long long failed = 0;
  for (const auto& f : feats)
    if (!f) ++failed;
  const double med = nkp.empty() ? 0.0 : median_of(nkp);
  std::string t = nkp.empty() ? std::string("0") : "trung vị " + itos((long long)med) + "/ảnh";
  if (failed > 0) t += ", " + itos(failed) + " ảnh không đủ";
  Fact v = Fact::object();
  v["median"] = med;
  v["failed"] = failed;
  dv->put("điểm đặc trưng", t, v);
  dv->stage(2);
  if (trace) trace->seconds_features = wall_seconds() - t0;
}

// ------------------------------------------------------------------ matching

Points2 Run::placed_points(long long i, const std::vector<cv::Point2f>& px) const {
  // Puts photo pixels on the map from metadata alone, before any fitted adjustment. It reads yaw,
  // GSD and centre at the time of the call, so points placed earlier do not follow a later change
  // and have to be placed again.
  const MetaRecord& m = metas[i];
  const MapTransform tr = transform_for(m.yaw, m.gsd, (double)m.w, (double)m.h, centres(i, 0),
                                        centres(i, 1), 0.0, 0.0, nadir_offset(m));
  Points2 xy((Eigen::Index)px.size(), 2);
  for (size_t k = 0; k < px.size(); ++k) {
    Eigen::Vector2d q = tr.L * Eigen::Vector2d(px[k].x, px[k].y) + tr.t;
    xy(k, 0) = q[0], xy(k, 1) = q[1];
  }
  return xy;
}

// The recorded headings against what the pairs show, before any pair is accepted: a
// photo or line whose heading is off turns its tie points against its neighbours', and
// the rotation limits would reject exactly the pairs that show it.
std::vector<char> Run::check_headings_of(
    const std::vector<std::optional<PairSimilarity>>& measured) {
  // Corrects the yaw of photographs that their neighbours contradict and moves their points to
  // match. The returned flags mark the photographs that changed, so matching() refits only pairs
  // touching one of them.
  const HeadingCheck hc = check_mosaic_headings(s, n, pairs, measured);
  std::vector<char> turned((size_t)n, 0);
  for (const HeadingTurn& t : hc.turns) {
    turned[(size_t)t.photo] = 1;
    MetaRecord& m = metas[t.photo];
    // Adds the correction and folds the yaw back into the range above -180 up to 180. A recorded
    // 175 with a correction of +10 gives 185, which becomes -175; -170 with -20 gives -190, which
    // becomes 170.
    const double by = -vertical_deg(t.T);
    double yaw = std::fmod(m.yaw + by, 360.0);
    if (yaw > 180.0) yaw -= 360.0;
    if (yaw <= -180.0) yaw += 360.0;
    say_int(65, "  Sua huong " + file_name(m.path) + ": yaw ghi " + fmt(m.yaw, ".1f") +
                    " do lech " + fmt(t.deg, ".1f") + " do so voi anh lan can (" +
                    itos(t.pairs) + " cap) -> " + fmt(yaw, ".1f") + " do");
    m.yaw = yaw;
    // The stored points still follow the old yaw. Without this step the refit would measure the
    // same turn again.
    if (feats[t.photo]) feats[t.photo]->first = placed_points(t.photo, feat_px[t.photo]);
  }
  headings_fixed = (long long)hc.turns.size();
  // These indices use the numbering before leave_out(). Once that has run, only their count has a
  // meaning, and adjust() reads nothing else from them.
  headings_unresolved = hc.unresolved;
  if (!hc.unresolved.empty()) {
    std::string t;
    for (size_t k = 0; k < hc.unresolved.size(); ++k) {
      if (k) t += ", ";
      t += file_name(metas[hc.unresolved[k]].path);
    }
    say_int(65, "  Huong ghi cua " + itos((long long)hc.unresolved.size()) +
                    " anh khong khop anh lan can, cac cap khong thong nhat de sua: " + t);
    for (long long i : hc.unresolved)
      say_int(65, "  Bo qua " + file_name(metas[i].path) +
                      ": huong ghi khong khop anh lan can va khong sua duoc (anh se ve sai "
                      "huong)");
  }
  // File names are stored rather than indices, because leave_out() is about to renumber the
  // photographs. The fact is written only when there is something to tell, and its presence is
  // what makes adjust() print the row.
  if (!hc.turns.empty() || !hc.unresolved.empty()) {
    Fact h = Fact::object();
    h["corrected"] = headings_fixed;
    h["photos"] = Fact::array();
    for (const HeadingTurn& t : hc.turns)
      h["photos"].push_back(Fact::array({file_name(metas[t.photo].path), t.deg}));
    h["unresolved"] = Fact::array();
    for (long long i : hc.unresolved) h["unresolved"].push_back(file_name(metas[i].path));
    info_set("headings", h);
  }
  return turned;
}

// A photo whose recorded heading disagrees with its neighbours and cannot be corrected
// would be drawn turned over them: it leaves the run, with its pairs.
void Run::leave_out(const std::vector<long long>& drop_list,
                    std::vector<std::optional<PairSimilarity>>& measured) {
  // Drops the listed photographs and closes the gaps in the per-photograph vectors, the pairs and
  // their measurements, then lowers n. Stages that follow size their own vectors from the new n.
  std::vector<char> drop((size_t)n, 0);
  for (long long i : drop_list) drop[(size_t)i] = 1;
  // New index for each old one, -1 for a dropped photograph. With five photographs and 1 and 3
  // dropped, this holds 0, -1, 1, -1, 2 and m is 3.
  std::vector<long long> to((size_t)n, -1);
  long long m = 0;
  for (long long i = 0; i < n; ++i)
    if (!drop[(size_t)i]) to[(size_t)i] = m++;
  // If no photograph would be left, nothing is changed and the run goes on with the full set.
  if (m < 1) return;
  // Moves entries down in place. A new index is never above the old one and the loop climbs, so no
  // entry is overwritten before it has been moved. An entry that keeps its place is skipped, which
  // avoids moving it onto itself.
  auto keep = [&](auto& v) {
    for (long long i = 0; i < n; ++i)
      if (to[(size_t)i] >= 0 && to[(size_t)i] != i) v[(size_t)to[(size_t)i]] = std::move(v[(size_t)i]);
    v.resize((size_t)m);
  };
  // A per-photograph vector that is filled before this point and read after it has to be listed
  // here, or its indices would no longer agree with metas.
  keep(metas), keep(feats), keep(feat_px), keep(means), keep(gains);
  Points2 c(m, 2);
  for (long long i = 0; i < n; ++i)
    if (to[(size_t)i] >= 0) c.row(to[(size_t)i]) = centres.row(i);
  centres = std::move(c);
  std::vector<PhotoPair> kp;
  std::vector<std::optional<PairSimilarity>> km;
  // The pairs and their measurements are filtered in one pass, because matching() reads both with
  // the same k afterwards.
  for (size_t k = 0; k < pairs.size(); ++k) {
    const auto [i, j] = pairs[k];
    if (drop[(size_t)i] || drop[(size_t)j]) continue;
    kp.emplace_back(to[(size_t)i], to[(size_t)j]);
    km.push_back(std::move(measured[k]));
  }
  pairs = std::move(kp);
  measured = std::move(km);
  n = m;
}

// Turns neighbouring photographs into tie pairs. It measures the candidates, corrects headings and
// refits the pairs they affect, drops photographs that cannot be corrected, accepts pairs within
// the rotation limits, and finally sets position accuracies and connected groups for adjust().
void Run::matching() {
  const double t0 = wall_seconds();
  Eigen::VectorXd reach(n);
  // Nine tenths of the longer side on the ground, in metres: 4000 px at 0.05 m per pixel gives 180
  // m. select_pairs takes it as the reach of each photograph.
  for (long long i = 0; i < n; ++i)
    reach[i] = 0.9 * (double)std::max(metas[i].h, metas[i].w) * metas[i].gsd;
  pairs = select_pairs(centres, reach, s.NEIGHBORS, 8);
  // Draws come from the host's generator. They are made in the acceptance loop further down, on
  // this thread and in pair order, so their sequence does not depend on how the pool schedules its
  // work. A missing generator throws at the first draw, not before.
  Choose choose = [this](long long population, long long size) {
    if (!host.random) throw RuntimeError("run_mosaic: no random generator");
    auto v = host.random->choice(population, size);
    return std::vector<long long>(v.begin(), v.end());
  };
  const long long P = (long long)pairs.size();
  // Every pair measured first without the rotation limits, then the headings checked;
  // the pairs of a corrected photo are measured again from its corrected placement. The
  // ratio-test matches read only the descriptors, which a correction leaves alone: each
  // pair keeps its matches and only the similarity is fitted again.
  std::vector<std::optional<PairSimilarity>> measured((size_t)P);
  std::vector<RowMatches> row_matches((size_t)P);
  // Each pair is measured on its own (the trees of a train set always grow from one seed,
  // RANSAC draws from its own generator), so the pairs go to a pool a few ahead of the one
  // awaited; progress and cancellation stay on this thread, one call a pair in pair order.
  // A photograph's index is built once, by its first pair as the train side (the pair's
  // second photograph), and dropped after its last.
  struct Train {
    std::once_flag once;
    std::unique_ptr<TrainIndex> index;
    std::atomic<long long> left{0};
  };
  std::vector<Train> trains((size_t)n);
  // Counts the uses of each index before any task starts, with the same features test as the loop
  // that submits the tasks. If photograph 7 is the second one in three pairs, its tasks find 3, 2
  // and 1 left, and the one that finds 1 frees the index. Counting differently from submitting
  // would free an index early or hold it to the end.
  for (const auto& [i, j] : pairs)
    if (feats[i] && feats[j]) trains[(size_t)j].left.fetch_add(1);
  {
    const int workers = (int)std::clamp<long long>(usable_cpus(), 1, std::max(P, 1LL));
    // The tasks write through references to trains, measured and row_matches, which is why those
    // are declared outside this block and outlive the pool.
    ThreadPool pool(workers);
    std::deque<std::future<void>> pend;
    for (long long k = 0; k < P; ++k) {
      auto [i, j] = pairs[k];
      check(40.0 + 25.0 * (double)k / (double)std::max(P, 1LL),
            "Khop cap anh " + itos(k + 1) + "/" + itos(P));
      if (!feats[i] || !feats[j]) continue;
      pend.push_back(pool.submit([&, k, i = i, j = j] {
        Train& t = trains[(size_t)j];
        std::call_once(t.once, [&] { t.index = std::make_unique<TrainIndex>(feats[j]->second); });
        // The count is lowered only after the matches have been taken. When it reaches the last
        // use, no other task can still be reading the index.
        RowMatches m = ratio_matches(*t.index, feats[i]->second);
        if (t.left.fetch_sub(1) == 1) t.index.reset();  // its last pair
        // Each task writes its own slot k, and the vectors keep their size while the pool works,
        // so no lock is needed.
        measured[k] = similarity_from_matches(s, feats[i]->first, feats[j]->first, m);
        // Fewer than 20 matches never make a similarity, whatever the placements.
        if (m.size() >= 20) row_matches[k] = std::move(m);
      }));
      // Keeps at most two rounds of tasks queued, which bounds the matches waiting in memory and
      // keeps progress near the real work. get() also throws a task's failure again on this
      // thread.
      while ((long long)pend.size() > 2LL * workers) {
        pend.front().get();
        pend.pop_front();
      }
    }
    while (!pend.empty()) {
      pend.front().get();
      pend.pop_front();
    }
  }
  const double t1 = wall_seconds();
  const std::vector<char> turned = check_headings_of(measured);
  if (headings_fixed > 0) {
    // Refits pairs with at least one turned photograph, using the matches kept from the first
    // pass. A pair that had fewer than 20 matches kept none and again yields no similarity.
    for (long long k = 0; k < P; ++k) {
      auto [i, j] = pairs[k];
      if (!feats[i] || !feats[j] || !(turned[(size_t)i] || turned[(size_t)j])) continue;
      measured[k] = similarity_from_matches(s, feats[i]->first, feats[j]->first, row_matches[k]);
    }
  }
  row_matches.clear();
  row_matches.shrink_to_fit();
  // This shortens pairs and measured and lowers n, so P no longer fits; the loops below ask for
  // the current sizes. row_matches is already released and needs no renumbering.
  if (!headings_unresolved.empty()) leave_out(headings_unresolved, measured);
  if (trace) trace->seconds_headings = wall_seconds() - t1;
  feat_px.clear();
  feat_px.shrink_to_fit();
  std::vector<double> dirs(n, 1.0);
  // Flight direction relative to the first photograph. With a first yaw of 10, a yaw of 80 differs
  // by 70 degrees and gets +1, while a yaw of 190 differs by 180 and gets -1. Pairs with different
  // signs join lines flown in opposite directions.
  for (long long i = 0; i < n; ++i)
    dirs[i] = std::cos((metas[i].yaw - metas[0].yaw) * M_PI / 180.0) >= 0 ? 1.0 : -1.0;
  struct Cand {
    long long i, j;
    SimilarityMatch r;
  };
  std::vector<Cand> opp;
  // Appends to matches, rel_rot and rel_disp together, so that they describe the same pairs. The
  // tie points are moved out of r, which must not be used for them again.
  auto accept = [&](long long i, long long j, SimilarityMatch& r) {
    TiePair tp;
    tp.i = i, tp.j = j;
    tp.qa = std::move(r.qa), tp.qb = std::move(r.qb);
    tp.n_inliers = r.n_inliers;
    matches.push_back(std::move(tp));
    rel_rot.push_back(std::fabs(r.rot_deg));
    rel_disp.push_back(r.disp);
    ++ok;
  };
  for (long long k = 0; k < (long long)pairs.size(); ++k) {
    auto [i, j] = pairs[k];
    if (!measured[k]) continue;
    // A pair across opposite lines is tested against the separate limit OPP_ROT_DEG. If it passes
    // that but exceeds the ordinary limit, it is held back and judged with the others of its kind,
    // because its rotation alone cannot tell a systematic offset from a bad match.
    const bool opposite = dirs[i] != dirs[j];
    auto r = accept_pair_similarity(s, *measured[k],
                                    opposite ? s.OPP_ROT_DEG : s.MAX_REL_ROT_DEG, choose);
    measured[k].reset();
    if (!r) continue;
    if (opposite && std::fabs(r->rot_deg) > s.MAX_REL_ROT_DEG) {
      opp.push_back({i, j, std::move(*r)});
      continue;
    }
    accept(i, j, *r);
  }
  if (!opp.empty()) {
    std::vector<OppositeCandidate> oc;
    // oc is filled in the order of opp, so the indices that filter_opposite returns can be used on
    // opp directly. Candidates that are not returned add no tie points.
    for (const auto& c : opp) oc.push_back({c.i, c.r.rot_deg});
    OppositeKept kept = filter_opposite(oc, dirs, s.OPP_ROT_TOL);
    for (size_t q : kept.kept) accept(opp[q].i, opp[q].j, opp[q].r);
    if (!kept.kept.empty())
      say_int(65, "  Cap hai tuyen nguoc chieu xoay nhat quan " + fmt(kept.median_deg, "+.1f") +
                      " do (huong bay trong anh lech theo chieu bay): nhan them " +
                      itos((long long)kept.kept.size()) + "/" + itos((long long)opp.size()) +
                      " cap");
    // Written even when none of the candidates was accepted, so the metrics still show how many
    // there were.
    Fact o = Fact::object();
    o["median_deg"] = kept.median_deg;
    o["accepted"] = (long long)kept.kept.size();
    o["candidates"] = (long long)opp.size();
    info_set("opp_rot", o);
  }
  say_int(65, "  " + itos(ok) + "/" + itos((long long)pairs.size()) + " cap anh khop duoc");
  // The descriptors have done their work: later stages read only the tie points in matches.
  feats.clear();
  feats.shrink_to_fit();
  // Starts from no shift, turn or scale change. If no pair was accepted, adjust() leaves these
  // zeros alone and grid() draws the photographs from their metadata.
  fit.d = Points2::Zero(n, 2);
  fit.th = Eigen::VectorXd::Zero(n);
  fit.sg = Eigen::VectorXd::Zero(n);
  fit.rms_per_image = Eigen::VectorXd::Zero(n);
  if (matches.empty()) {
    // A null fact says that matching ran and found nothing. adjust() tests for an object, so the
    // error rows are left out in this case.
    info_set("match", nullptr);
    say_int(66, "  Khong khop duoc cap nao, dung GPS thuan.");
  } else {
    pos_sigma.resize(n);
    for (long long i = 0; i < n; ++i) pos_sigma[i] = metas[i].pos_sigma;
    // Estimates position noise from how far the pairs disagree with the recorded positions. With a
    // median displacement of 4 m the noise is 3 m, so a photograph with an accuracy of 2 m is
    // loosened to 3 m, while an RTK one of 0.05 m is left as it is. The test against the smallest
    // non-RTK value skips the step where it would change nothing.
    const double md = median_of(rel_disp);
    const double noise = 0.75 * md;
    double min_nonrtk = INFINITY;
    bool any = false;
    for (long long i = 0; i < n; ++i)
      if (pos_sigma[i] >= 0.5) any = true, min_nonrtk = std::min(min_nonrtk, pos_sigma[i]);
    if (any && noise > min_nonrtk) {
      say_int(66, "  Lech vi tri trung vi giua cac cap anh " + fmt(md, ".2f") +
                      " m (parallax nha/cay cao, nhieu GPS) -> sai so vi tri toi thieu " +
                      fmt(noise, ".2f") + " m (anh khong RTK)");
      for (long long i = 0; i < n; ++i)
        if (pos_sigma[i] >= 0.5) pos_sigma[i] = std::max(pos_sigma[i], noise);
    }
    std::vector<PhotoPair> edges;
    for (const auto& m : matches) edges.emplace_back(m.i, m.j);
    // comp keeps one group label per photograph in index order. The labels are sorted in a copy to
    // count the distinct ones, because the solvers need comp itself unsorted. Two or more groups
    // mean that no tie point links them and only GPS holds them together.
    comp = match_components(n, edges);
    std::vector<long long> labels(comp);
    std::sort(labels.begin(), labels.end());
    ncomp = std::unique(labels.begin(), labels.end()) - labels.begin();
    long long nrtk = 0;
    for (long long i = 0; i < n; ++i)
      if (pos_sigma[i] < 0.5) ++nrtk;
    std::string t = "  Do thi khop: " + itos(ncomp) + " nhom lien thong";
    if (ncomp >= 2) t += " (anh o nhom khac nhau chi bam theo GPS, nen bay them tuyen cat de noi)";
    if (nrtk > 0) t += "; " + itos(nrtk) + "/" + itos(n) + " anh co RTK, tin vi tri GPS";
    say_int(66, t);
  }
  if (trace) trace->seconds_matching = wall_seconds() - t0;
}

// ------------------------------------------------------------------ adjustment

void Run::adjust() {
  // First removes a scale error and then a turn common to the whole block, and only then refines
  // each photograph. Both corrections change metas as well as the tie points, since grid() draws
  // from metas and would otherwise bring the error back.
  if (!matches.empty()) {
    // Used to measure the errors the block has in common. The placement that is kept comes from
    // refine_similarity further down.
    auto solve = [&](const SimilarityMatches& mt) {
      SolveOptions o;
      o.weak = true;
      return solve_similarity(s, centres, views(mt), n, pos_sigma, comp, o);
    };
    SimilarityFit wf = solve(matches);
    auto ge = global_similarity_error(centres, wf.d);
    // A common scale or turn is corrected only when the block's position noise cannot
    // explain it: beyond kGlobalErrorSignificance standard errors of the estimate.
    auto noise = global_error_noise(centres, wf.d);
    // Without a standard error there is nothing to compare with, and the fixed thresholds decide
    // alone.
    auto beyond_noise = [](double v, std::optional<double> se) {
      return !se || std::fabs(v) > kGlobalErrorSignificance * *se;
    };
    if (ge && std::fabs(ge->a) > 0.003 && beyond_noise(ge->a, noise ? std::optional(noise->a)
                                                                      : std::nullopt)) {
      // An estimate of 0.02 gives a factor of 1 / 1.02, or 0.9804. The GSD of the photographs
      // shrinks by it, and a tie point 50 m from its photograph's centre moves to 49.02 m, just
      // where the new GSD would have placed it.
      const double sc = ge->a, f = 1.0 / (1.0 + sc);
      say_int(66, "  Ti le toan cuc lech " + fmt(sc * 100.0, "+.2f") +
                      "% so voi GPS -> hieu chinh GSD x" + fmt(f, ".4f"));
      for (auto& m : metas) m.gsd *= f;
      for (auto& m : matches) {
        const Eigen::RowVector2d ci = centres.row(m.i), cj = centres.row(m.j);
        for (Eigen::Index r = 0; r < m.qa.rows(); ++r) m.qa.row(r) = ci + f * (m.qa.row(r) - ci);
        for (Eigen::Index r = 0; r < m.qb.rows(); ++r) m.qb.row(r) = cj + f * (m.qb.row(r) - cj);
      }
      // The turn has to be judged on the rescaled tie points, so the fit and its noise are
      // computed again first.
      wf = solve(matches);
      ge = global_similarity_error(centres, wf.d);
      noise = global_error_noise(centres, wf.d);
    }
    if (ge && ge->w && std::fabs(*ge->w * 180.0 / M_PI) > 0.1 &&
        beyond_noise(*ge->w, noise ? noise->w : std::nullopt)) {
      const double w0 = *ge->w;
      std::optional<std::pair<double, double>> best;  // (score, sign)
      SimilarityMatches best_mt;
      // Both directions are tried, and the one that leaves the smaller common turn wins. The sign
      // is thereby settled by the data and not by a convention about which way the estimate
      // points.
      for (double sgn : {1.0, -1.0}) {
        SimilarityMatches mt = rotate_matches(views(matches), centres, sgn * w0);
        const double score = rotation_score(global_similarity_error(centres, solve(mt).d));
        if (!best || score < best->first) {
          best = std::make_pair(score, sgn);
          best_mt = std::move(mt);
        }
      }
      // The better direction must remove more than half of the turn. From 2 degrees, a remainder
      // of 0.3 is accepted and one of 1.2 is not, in which case yaw and tie points stay as they
      // were.
      if (best->first < 0.5 * std::fabs(w0)) {
        const double sgn = best->second;
        // The yaw changes opposite to the turn given to the tie points: sign +1 and 2 degrees
        // lower the yaws by 2 degrees. Points and yaws must change together.
        const double corr = -sgn * w0 * 180.0 / M_PI;
        say_int(66, "  Xoay toan cuc " + fmt(w0 * 180.0 / M_PI, "+.2f") +
                        " do (sai lech yaw chung) -> hieu chinh yaw " + fmt(corr, "+.2f") + " do");
        for (auto& m : metas) m.yaw += corr;
        matches = std::move(best_mt);
      }
    }
    double yaw_sigma = s.YAW_SIGMA_DEG;
    if (!rel_rot.empty()) {
      const double mr = median_of(rel_rot);
      // Loosens the hold on the recorded yaw when pairs disagree about it. A median rotation of 3
      // degrees asks for 7.5, and one of 8 asks for 20 but gets the ceiling of 15. The configured
      // value is the floor.
      yaw_sigma = std::clamp(2.5 * mr, s.YAW_SIGMA_DEG, 15.0);
      if (yaw_sigma > s.YAW_SIGMA_DEG + 0.5)
        say_int(66, "  Xoay tuong doi trung vi giua cac anh " + fmt(mr, ".2f") +
                        " do -> noi rong rang buoc yaw len " + fmt(yaw_sigma, ".1f") + " do");
    }
    fit = refine_similarity(s, centres, views(matches), n, pos_sigma, comp, yaw_sigma);
    say_int(66, "  Sai so khop TB " + fmt(fit.rms_first, ".2f") + " m -> " +
                    fmt(fit.rms_last, ".2f") + " m sau hieu chinh");
    double msh = 0, mth = 0, xth = 0, msg = 0;
    for (long long i = 0; i < n; ++i) {
      msh += std::hypot(fit.d(i, 0), fit.d(i, 1));
      mth += std::fabs(fit.th[i]);
      xth = std::max(xth, std::fabs(fit.th[i]));
      msg += std::fabs(fit.sg[i]);
    }
    msh /= (double)n, mth /= (double)n, msg /= (double)n;
    say_int(66, "  Dich TB " + fmt(msh, ".2f") + " m, xoay TB " + fmt(mth * 180.0 / M_PI, ".2f") +
                    " do (max " + fmt(xth * 180.0 / M_PI, ".2f") + "), ti le TB " +
                    fmt(100.0 * msg, ".2f") + "%");
    // Sorts by remaining error and then reverses, so the worst come first and equal errors are
    // listed with the higher index first. Five names go into the message and three into the fact.
    std::vector<long long> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](long long x, long long y) {
      return fit.rms_per_image[x] < fit.rms_per_image[y];
    });
    std::reverse(order.begin(), order.end());
    if ((long long)order.size() > 5) order.resize(5);
    std::string wl;
    for (size_t k = 0; k < order.size(); ++k) {
      if (k) wl += ", ";
      wl +=
          file_name(metas[order[k]].path) + " (" + fmt(fit.rms_per_image[order[k]], ".2f") + " m)";
    }
    say_int(66, "  Anh con sai so lon nhat: " + wl);
    Fact m = Fact::object();
    m["rms0"] = fit.rms_first;
    m["rms1"] = fit.rms_last;
    m["worst"] = Fact::array();
    for (size_t k = 0; k < order.size() && k < 3; ++k)
      m["worst"].push_back(
          Fact::array({file_name(metas[order[k]].path), fit.rms_per_image[order[k]]}));
    info_set("match", m);
  }
  Fact c = Fact::object();
  c["ok"] = ok;
  c["pairs"] = (long long)pairs.size();
  dv->put("cặp khớp", itos(ok) + "/" + itos((long long)pairs.size()), c);
  if (const Fact* h = info_get("headings"); h && h->is_object()) {
    std::string t = itos(headings_fixed) + " ảnh";
    if (!headings_unresolved.empty())
      t += ", " + itos((long long)headings_unresolved.size()) + " ảnh không sửa được";
    dv->put("hướng ảnh sửa", t, *h);
  }
  if (const Fact* o = info_get("opp_rot"); fact_truthy(o))
    dv->put("cặp tuyến ngược chiều",
            "xoay " + num((*o)["median_deg"].get<double>(), 1) + "°, nhận thêm " +
                itos((*o)["accepted"].get<long long>()) + "/" +
                itos((*o)["candidates"].get<long long>()),
            *o);
  if (const Fact* m = info_get("match"); m && m->is_object()) {
    dv->put("sai số khớp",
            num((*m)["rms0"].get<double>()) + " → " + num((*m)["rms1"].get<double>()) + " m", *m);
    std::string t;
    const Fact& w = (*m)["worst"];
    for (size_t k = 0; k < w.size() && k < 2; ++k) {
      if (k) t += ", ";
      t += w[k][0].get<std::string>() + " " + num(w[k][1].get<double>()) + " m";
    }
    dv->put("ảnh kém nhất", t, w);
  }
  // Without accepted pairs comp was not computed, and a shift from GPS of zero would look like a
  // measurement.
  if (!matches.empty()) {
    dv->put("nhóm liên thông", itos(ncomp), ncomp);
    double msh = 0;
    for (long long i = 0; i < n; ++i) msh += std::hypot(fit.d(i, 0), fit.d(i, 1));
    msh /= (double)n;
    dv->put("ảnh dịch so với GPS", "TB " + num(msh) + " m", msh);
  }
  dv->stage(3);
}

// ------------------------------------------------------------------ output grid

void Run::grid() {
  // The output resolution follows the median GSD after adjust() has corrected it, times the
  // downscale factor. A given res_cm overrides both: 5 means 0.05 m per pixel. Zero counts as not
  // given.
  std::vector<double> g;
  for (const auto& m : metas) g.push_back(m.gsd);
  res = median_of(g) * a.downscale;
  if (a.res_cm && *a.res_cm != 0.0) res = *a.res_cm / 100.0;
  minE = minN = INFINITY;
  maxE = maxN = -INFINITY;
  for (long long i = 0; i < n; ++i) {
    const MetaRecord& m = metas[i];
    MapTransform tr =
        transform_refined(m.yaw, m.gsd, (double)m.w, (double)m.h, centres(i, 0), centres(i, 1),
                          fit.d.row(i).transpose(), fit.th[i], fit.sg[i], nadir_offset(m));
    std::vector<Eigen::Vector2d> c;
    const double w = (double)m.w, h = (double)m.h;
    // The corners run around the frame in order, so the stored list is a closed outline and not a
    // zigzag.
    for (auto [u, v] : {std::pair{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}}) {
      Eigen::Vector2d p = tr.L * Eigen::Vector2d(u, v) + tr.t;
      minE = std::min(minE, p[0]), maxE = std::max(maxE, p[0]);
      minN = std::min(minN, p[1]), maxN = std::max(maxN, p[1]);
      c.push_back(p);
    }
    T.push_back(tr);
    corners.push_back(std::move(c));
  }
  // Coarsens the resolution until the longer side fits. An extent of 3000 m at 0.05 m is 60000 px;
  // if MAX_SIDE_OUT were 30000, the resolution would become 0.1 m. This must precede W, H and the
  // corner pixels, which are derived from it.
  const double big = std::max(maxE - minE, maxN - minN) / res;
  if (big > (double)s.MAX_SIDE_OUT) {
    res *= big / (double)s.MAX_SIDE_OUT;
    say_int(66, "  Anh qua lon, tu tang do phan giai ra " + fmt(res, ".3f") + " m/px");
  }
  // Rounded up, so a strip narrower than a pixel at the east or south edge still has a place.
  W = (long long)std::ceil((maxE - minE) / res);
  H = (long long)std::ceil((maxN - minN) / res);
  say_int(67,
          "  Kich thuoc ban do " + itos(W) + " x " + itos(H) + " px, " + fmt(res, ".3f") + " m/px");
  const fs::path out(a.out_path);
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  // The old output goes before drawing starts. Whatever is at this path when tiles() fails is then
  // this run's own unfinished file.
  svc.remove_output(a.out_path);
  for (const auto& c : corners) {
    std::vector<Eigen::Vector2d> px;
    // Rows count down from the north edge: at 0.1 m per pixel, a point 12 m south of maxN lies in
    // row 120.
    for (const auto& p : c) px.emplace_back((p[0] - minE) / res, (maxN - p[1]) / res);
    crpx.push_back(std::move(px));
  }
  seam_f.reset(), seam_w.reset(), color.reset();
  info_del("color_balance");
  info_del("seam_geojson");
  const std::string gj =
      (out.parent_path() / (out.stem().string() + "_duong_ghep.geojson")).string();
  // Runs while the old seam file still exists, since the edit handed in may be that very file. The
  // removal below must stay after it.
  seam_edit = seams::keep_edit(a.seam_edit, gj);
  std::error_code ec;
  if (fs::exists(gj)) {
    fs::remove(gj, ec);
    if (ec) throw OSError(ec.value(), gj);
  }
  if (a.seam) seam_geojson = gj;
  if (trace) {
    trace->W = W, trace->H = H, trace->res = res, trace->minE = minE, trace->maxN = maxN;
    trace->epsg = epsg;
  }
}

// ------------------------------------------------------------------ colour and seams

void Run::colour_and_seams() {
  // A single photograph has no neighbour to balance or join. Leaving here keeps the seam and
  // colour fields empty, which tiles() takes as soft blending.
  if (!(n > 1 && (a.seam || s.COLOR_BALANCE))) return;
  check(67, a.seam ? "Can mau va tim duong ghep toi uu giua cac anh..." : "Can mau giua cac anh...",
        true);
  SeamInputs in;
  in.metas = metas;
  in.T = T;
  in.corners = corners;
  in.gains = gains;
  in.means = means;
  in.res = res, in.minE = minE, in.maxN = maxN, in.W = W, in.H = H;
  SeamOptions o;
  o.color_balance = s.COLOR_BALANCE;
  o.find_seams = a.seam;
  o.geojson = seam_geojson;
  o.epsg = epsg;
  o.edit = seam_edit;
  o.consensus = a.seam && set.seam_consensus;
  auto pg = [this](double fr) { say(67.0 + 8.0 * fr, "Tim duong ghep toi uu giua cac anh..."); };
  Progress lg = [this](const std::string& line) { say_int(67, line); };
  InfoOps ops;
  try {
    SeamBuildResult r = build_seams(s, PrepareOptions(s, set.plane), set.radiometry, set.seams, in,
                                    o, pg, host.cancel, lg, ops);
    // The recorded facts are applied on the failing paths as well, because build_seams fills ops
    // as it goes and may throw after part of its work.
    apply(ops);
    seam_f = r.f;
    seam_w = std::move(r.seam_w);
    color = std::move(r.color);
  } catch (const Cancelled&) {
    apply(ops);
    throw;
  } catch (const std::exception& e) {
    apply(ops);
    // An error raised while the host is asking to stop counts as the stop itself, so the run does
    // not go on to draw tiles.
    if (cancelled()) throw Cancelled();
    say_int(75, "  Khong tim duoc duong ghep toi uu (" + error_text(e) + "), dung cach tron mem");
    // Seams are an improvement and not a condition: the run continues with soft blending. The
    // colour fact is deleted because apply() may just have set it, although the correction will
    // not be used.
    seam_f.reset(), seam_w.reset(), color.reset();
    info_del("color_balance");
  }
}

// ------------------------------------------------------------------ tiles

void Run::tiles() {
  const double t0 = wall_seconds();
  // Multiband blending needs the seam weights, and only it needs tiles read with a margin. Without
  // seams the padding is 0.
  const bool use_mb = s.MULTIBAND && seam_w.has_value();
  const long long pad = use_mb ? s.MB_PAD : 0;
  const bool want_rr = color.has_value();
  // The drawing order is known before the first tile: the cache keeps the photographs
  // wanted soonest (what it evicts is the one wanted furthest off, never-again first), so
  // a photograph is prepared once for the run wherever the budget allows. Declared before
  // the cache, whose background preparations read them until it is gone.
  std::vector<std::vector<long long>> uses((size_t)n);  // tile places wanting each photograph
  std::atomic<long long> written{0};                    // tiles written so far
  PreparedCache cache(metas, res, want_rr, svc.ram_budget(), PrepareOptions(s, set.plane));
  RenderRun run;
  run.grid.W = W, run.grid.H = H, run.grid.TILE = s.TILE, run.grid.pad = pad;
  // Bounds in output pixels, in the order least column, greatest column, least row, greatest row.
  for (const auto& c : crpx) {
    std::array<double, 4> b{INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (const auto& q : c)
      b = {std::min(b[0], q[0]), std::max(b[1], q[0]), std::min(b[2], q[1]), std::max(b[3], q[1])};
    run.grid.bbox.push_back(b);
  }
  // A rotated photograph's box overlaps tiles its frame misses: those never draw it.
  for (size_t i = 0; i < T.size(); ++i)
    run.grid.frames.push_back(tile_frame(T[i], metas[i], res, minE, maxN, s.WEIGHT_DOWN));
  run.cache = &cache;
  run.crpx = crpx;
  run.T = T;
  run.res = res, run.minE = minE, run.maxN = maxN;
  run.color = color;
  run.gains = gains;
  run.seam_w = seam_w;
  run.seam_f = seam_f.value_or(2);
  run.use_mb = use_mb;
  run.NEG = s.NEG;
  run.FEATHER_SHARPNESS = s.FEATHER_SHARPNESS;
  run.MB_LEVELS = s.MB_LEVELS;
  run.rs = set.radiometry;
  const auto tiles = run.grid.tiles();
  const long long ntiles = (long long)tiles.size();
  std::vector<std::vector<long long>> tile_ids(tiles.size());
  size_t worst = 0;  // the tile that draws the most photographs
  // Finds the photographs of each tile. Tiles are visited in ascending order, so the places listed
  // in `uses` are sorted, which the binary search below relies on. Among tiles with equally many
  // photographs, the first one stays the worst.
  for (size_t k = 0; k < tiles.size(); ++k) {
    TileBox tb = run.grid.tile_box(tiles[k].first, tiles[k].second);
    tile_ids[k] = run.grid.tile_images(tb.txp, tb.typ, tb.w, tb.h);
    for (long long i : tile_ids[k]) uses[(size_t)i].push_back((long long)k);
    if (tile_ids[k].size() > tile_ids[worst].size()) worst = k;
  }
  // Answers at which tile place a photograph is next wanted. With uses at 3, 4 and 9 and five
  // tiles written, the answer is 9; with ten written, it is the largest value, meaning no longer
  // wanted. `uses` must not change from here on, since the cache reads it while it works.
  cache.set_next_use([&uses, &written](long long i) -> long long {
    if (i < 0 || i >= (long long)uses.size()) return LLONG_MAX;
    const std::vector<long long>& u = uses[(size_t)i];
    const auto it = std::lower_bound(u.begin(), u.end(), written.load());
    return it == u.end() ? LLONG_MAX : *it;
  });

  // From here on a failure must not leave a half-drawn mosaic that looks finished.
  try {
    // The memory a tile takes is measured, not guessed: the tile that draws the most
    // photographs is rendered first, alone (its photographs prepared beforehand), and the
    // peak of its working grids sizes the pool. The tile is kept and written in its turn.
    // The peak is taken as it is, not the tile's mean: a tile thread's allocator keeps
    // its high-water mark, so each thread adds about one peak to the process.
    std::optional<TileResult> first;
    double per_tile = 1;
    // With room for one tile thread at most there is nothing to size.
    if (std::min<long long>(s.TILE_WORKERS, ntiles) > 1) {
      if (cancelled()) throw Cancelled();
      if (hook) hook(tiles[worst].first, tiles[worst].second);
      cache.prefetch(tile_ids[worst], run.prefetch_workers);
      // While it renders, the photographs of the first tiles are prepared in the background.
      for (size_t k = 0; k < tiles.size() && k < (size_t)std::max<long long>(s.TILE_WORKERS, 1); ++k)
        cache.ahead(tile_ids[k], run.prefetch_workers);
      MatMeter meter;
      first = render(run, tiles[worst].first, tiles[worst].second);
      // At least one byte, so the division that sizes the pool has a usable number. The same value
      // stands in when nothing was measured.
      per_tile = std::max<double>((double)meter.peak(), 1);
    }
    if (trace) trace->tile_bytes = per_tile;
    // Free memory the host cannot tell is taken as 2 GB.
    const double avail = svc.mem_status().second.value_or(2000000000.0);
    const long long nw = tile_pool_size(per_tile, avail, cache.budget(), s.TILE_WORKERS, ntiles);
    info_set("tile_workers", nw);
    std::string ann = "  Ve " + itos(ntiles) + " o " + itos(s.TILE) + " px";
    if (nw > 1) ann += ", " + itos(nw) + " o cung luc";
    if (use_mb) ann += "; tron nhieu dai tan quanh duong ghep";
    say_int(75, ann);

    // Collects coverage from the tiles as they are written. It is declared outside the file's
    // block because cropping and the coverage file need it after the mosaic is closed.
    cressin::Coverage cov(W, H, res, minE, maxN, set.cressin);
    {
      raster::CreateSpec layout;
      layout.width = (int)W, layout.height = (int)H, layout.bands = 4;
      layout.gdal_type = GDT_Byte;
      layout.transform = raster::Affine::from_origin(minE, maxN, res, res).to_gdal();
      layout.crs_wkt = crs::epsg_wkt(epsg);
      raster::Profile prof{"GTiff",
                           {"TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE",
                            "PREDICTOR=2", "BIGTIFF=IF_SAFER", "PHOTOMETRIC=RGB", "ALPHA=YES"}};
      // The blocks are compressed on threads of their own (each block alone, so the file
      // is the same): one DEFLATE writer on this thread would hold back the tile threads.
      prof.options.push_back("NUM_THREADS=" + std::to_string(std::clamp<long long>(nw, 1, 4)));
      // A file the cloud-optimised copy replaces is read once more and never kept: the
      // fastest DEFLATE level will do for it (the copy is made from its pixels).
      if (a.cog) prof.options.push_back("ZLEVEL=1");
      raster::Raster dst = raster::Raster::create(a.out_path, layout, prof);
      const GDALColorInterp ci[4] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
      for (int b = 0; b < 4; ++b)
        GDALSetRasterColorInterpretation(GDALGetRasterBand((GDALDatasetH)dst.handle(), b + 1),
                                         ci[b]);
      TileSink sink;
      sink.write = [&](long long tx, long long ty, const TileResult& r) {
        write_tile(dst, tx, ty, r);
      };
      sink.cov = &cov;
      sink.ntiles = ntiles;
      sink.check = [this](double pct, const std::string& msg) { check(pct, msg); };
      InOrderOptions opt;
      opt.workers = nw;
      opt.cancel = [this] { return cancelled(); };
      opt.cancel_while_draining = false;  // each finished tile asks on its own
      // While a tile renders, the photographs of the tile `nw` places after it (the next to
      // start once a thread is free) are prepared in the background.
      std::map<TileKey, size_t> pos;
      for (size_t k = 0; k < tiles.size(); ++k) pos.emplace(tiles[k], k);
      std::function<TileResult(const TileKey&, TileStop)> draw =
          [&run, &pos, &tile_ids, &first, worst, nw, this](const TileKey& k, TileStop stop) {
            // Looks nw places ahead. With four tile threads, starting tile 10 asks for the
            // photographs of tile 14; near the end there is no such tile and nothing is requested.
            const size_t at = pos.at(k);
            const size_t next = at + (size_t)nw;
            if (next < tile_ids.size()) run.cache->ahead(tile_ids[next], run.prefetch_workers);
            // Only this tile's task reads the kept result.
            if (at == worst && first) return std::move(*first);
            if (hook) hook(k.first, k.second);
            return render(run, k.first, k.second, &stop);
          };
      // Counts the tile only after the sink has taken it. The cache reads this count as the
      // current place, so counting earlier would make photographs look less wanted than they are.
      std::function<void(const TileKey&, TileResult&&)> put = [&sink, &written](const TileKey& k,
                                                                                TileResult&& r) {
        sink(k, r);
        written.fetch_add(1);
      };
      // Ends the background preparations when the block is left, by an exception as well as
      // normally, so that no photographs are prepared for tiles that will not be drawn.
      struct StopAhead {
        PreparedCache& c;
        ~StopAhead() { c.stop_ahead(); }
      } stop_ahead{cache};
      run_in_order<TileResult>(tiles, opt, draw, put);
      // Closing completes the file on disk. crop_outputs below works on it by path and must not
      // meet a mosaic that is still open for writing.
      dst.close();
    }
    if (a.crop) {
      Progress pr = [this](const std::string& line) {
        std::string t = line;
        const auto b = t.find_first_not_of(" \t\r\n\f\v");
        const auto e = t.find_last_not_of(" \t\r\n\f\v");
        t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
        say_int(96, t);
      };
      info_set("crop_lost", cressin::crop_outputs(cov, a.out_path, std::nullopt, pr, (int)a.crop));
    }
    auto cp = cressin::save_coverage(cov.grid, cov.totals, a.out_path, a.crop, set.cressin);
    info_set("cov_path", cp ? Fact(*cp) : Fact(nullptr));
  } catch (...) {
    // Catches cancellation too. The unfinished mosaic is removed and the failure passed on; if the
    // file cannot be removed, that error is thrown instead, since a partial mosaic is then still
    // there.
    std::error_code ec;
    if (fs::exists(a.out_path, ec)) {
      fs::remove(a.out_path, ec);
      if (ec) throw OSError(ec.value(), a.out_path);
    }
    throw;
  }
  if (trace) trace->seconds_tiles = wall_seconds() - t0;
}

// ------------------------------------------------------------------ metrics of the mosaic

void Run::render_metrics() {
  // Reports from the facts that earlier stages left. A missing fact means that its step did not
  // run or found nothing, and its row is left out.
  Fact b = Fact::object();
  b["W"] = W;
  b["H"] = H;
  b["res"] = res;
  dv->put("bản đồ", itos(W) + " × " + itos(H) + " px, " + num(100.0 * res, 1) + " cm/px", b);
  if (const Fact* c = info_get("color_balance"); fact_truthy(c))
    dv->put("chênh màu chồng lấp",
            num(100.0 * (*c)["diff_before"].get<double>(), 1) + "% → " +
                num(100.0 * (*c)["diff_after"].get<double>(), 1) + "%",
            *c);
  if (const Fact* c = info_get("seam_cell_m"); fact_truthy(c))
    dv->put("ô đường ghép", num(c->get<double>()) + " m", *c);
  if (const Fact* e = info_get("seam_edit"); fact_truthy(e))
    dv->put("sửa đường ghép", itos((*e)["regions"].get<long long>()) + " vùng", *e);
  if (const Fact* t = info_get("tile_workers"); fact_truthy(t))
    dv->put("ô song song", itos(t->get<long long>()), *t);
  // Tested for null and not for truth, so a crop that lost nothing still shows 0.0%. A slightly
  // negative loss is shown as zero.
  if (const Fact* l = info_get("crop_lost"); l && !l->is_null() && a.crop)
    dv->put("cắt rìa", num(100.0 * std::max(l->get<double>(), 0.0), 1) + "% diện tích", *l);
  dv->stage(4);
}

// ------------------------------------------------------------------ finishing

std::string strip(const std::string& t) {
  const auto b = t.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = t.find_last_not_of(" \t\r\n\f\v");
  return t.substr(b, e - b + 1);
}

std::optional<std::string> cov_path_of(const Run& r) {
  const Fact* c = r.info_get("cov_path");
  if (!c || !c->is_string()) return std::nullopt;
  return c->get<std::string>();
}

void Run::finishing() {
  // The steps rewrite the same file one after another: alignment, change of coordinate system,
  // then the cloud-optimised copy or overviews. Overviews come last because they are made from the
  // final pixels.
  const auto cov = cov_path_of(*this);
  if (a.align_basemap) {
    check(96, "Căn chỉnh theo bản đồ nền (ảnh vệ tinh)…", true);
    try {
      Progress pr = [this](const std::string& line) { say_int(96, strip(line)); };
      std::optional<std::string> url;
      if (a.align_url && !a.align_url->empty()) url = a.align_url;
      align_res = svc.align(a.out_path, cov, url, pr);
    } catch (const std::exception& e) {
      const std::string why = error_text(e);
      say_int(96, "  Không căn chỉnh được theo bản đồ nền: " + why);
      Fact f = Fact::object();
      f["applied"] = false;
      f["reason"] = why;
      align_res = f;
    }
  }
  if (a.crs_spec && !a.crs_spec->empty() && *a.crs_spec != "native") {
    check(97, "Chuyển hệ tọa độ đầu ra…", true);
    // Maps the step's 0 to 100 percent onto 97 to 99.5 of the run: 40 becomes 98. Updates without
    // a text are dropped.
    auto pr = [this](double pc, const std::string& msg) {
      if (!msg.empty()) say(97.0 + pc * 2.5 / 100.0, msg);
    };
    // The coverage file is converted together with the mosaic, so the two stay in the same
    // coordinate system. The entry is empty when no coverage was saved.
    std::vector<std::optional<std::string>> paths = {a.out_path, cov};
    const std::string lab = svc.finalize_outputs(paths, *a.crs_spec, lon0, lat0, pr);
    say(99.5, "  Đã chuyển sang: " + lab);
  }
  bool cog_ok = false;
  if (a.cog) {
    say(99.8, "Tối ưu GeoTIFF dạng COG (có overview)…");
    Progress pr = [this](const std::string& line) { say(99.8, strip(line)); };
    cog_ok = svc.to_cog(a.out_path, pr);
  }
  // Reached when no cloud-optimised copy was asked for and also when making one did not succeed.
  if (!cog_ok) {
    say(99.8, "Tạo ảnh thu nhỏ (overview) để QGIS mở nhanh…");
    bool has_ov;
    int side;
    {
      // The reading handle lives in its own block and is closed before the file is opened again
      // for update.
      raster::Raster r = raster::Raster::open(a.out_path);
      has_ov = r.overview_count(1) > 0;
      side = std::min(r.width(), r.height());
    }
    // Halves the size while the shorter side keeps at least 256 px. A side of 3000 gives 1500, 750
    // and 375 but then 187.5, so the factors are 2, 4 and 8. A side of 400 gets none.
    std::vector<int> facs;
    for (int f : {2, 4, 8, 16, 32})
      if ((double)side / f >= 256.0) facs.push_back(f);
    if (!facs.empty() && !has_ov) {
      // The overview blocks are compressed on threads of their own, as the tiles were.
      const std::string threads =
          "NUM_THREADS=" + std::to_string(std::clamp(usable_cpus(), 1, 4));
      // Opening for update makes GDAL put the overviews inside the GeoTIFF; a file opened
      // read-only would get them in a separate one beside it.
      raster::Raster r = raster::Raster::open(a.out_path, raster::Raster::Mode::Update, {threads});
      if (GDALBuildOverviews((GDALDatasetH)r.handle(), "AVERAGE", (int)facs.size(), facs.data(), 0,
                             nullptr, nullptr, nullptr) != CE_None)
        throw RuntimeError(a.out_path + ": " + CPLGetLastErrorMsg());
      r.close();
    }
  }
  if (auto wn = cressin::weak_note(a.out_path, set.cressin); wn && !wn->empty())
    say(99.8, "  " + *wn);
}

// ------------------------------------------------------------------ report, metrics, end

void Run::report_and_end() {
  const fs::path out(a.out_path);
  const std::string stem = out.stem().string();
  // The mosaic is complete by now, so a failure in here costs only the report and is told as a
  // message.
  if (a.report) {
    try {
      std::string crs_txt;
      {
        raster::Raster r = raster::Raster::open(a.out_path);
        crs_txt = pelsor::describe(r.crs_wkt());
      }
      const Fact* lost = info_get("crop_lost");
      std::optional<double> lv;
      if (a.crop && lost && lost->is_number()) lv = lost->get<double>();
      const std::string rp = (out.parent_path() / (stem + "_bao_cao.html")).string();
      Fact rep = Fact::object();
      rep["name"] = stem;
      rep["mode"] = "2D nhanh";
      rep["n_images"] = n;
      rep["ortho"] = a.out_text;
      rep["crs"] = crs_txt;
      rep["crop"] = crop_label(a.crop, a.crop_text, lv);
      rep["seam"] = seam_w ? "Có" : "Không (trộn mềm)";
      rep["seconds"] = wall_seconds() - t_start;
      rep["ram_mb"] = svc.peak_mb();
      Fact notes = Fact::array();
      notes.push_back(
          "Chế độ 2D ghép trên mặt phẳng: nhà cao và địa hình dốc bị nghiêng; không có "
          "DSM/DTM/DRIMBLE.");
      if (auto wn = cressin::weak_note(a.out_path, set.cressin); wn && !wn->empty())
        notes.push_back(*wn);
      if (align_res)
        for (const auto& l : svc.align_summary(*align_res)) notes.push_back(l);
      rep["notes"] = notes;
      const Fact* m = info_get("match");
      rep["match"] = m ? *m : Fact(nullptr);
      const Fact* sg = info_get("seam_geojson");
      rep["files"] = Fact::array(
          {Fact::array({"Ảnh trực giao", a.out_text}),
           Fact::array({"Đường ghép giữa các ảnh (GeoJSON)", sg ? *sg : Fact(nullptr)})});
      // The metric rows are attached only in developer mode; otherwise the field is null and not
      // an empty list.
      if (set.dev) {
        Fact rows = Fact::array();
        for (const auto& [label, text] : dv->rows()) rows.push_back(Fact::array({label, text}));
        rep["dev"] = rows;
      } else {
        rep["dev"] = nullptr;
      }
      svc.write_report(rp, rep);
      say(99.9, "  Báo cáo xử lý: " + rp);
    } catch (const std::exception& e) {
      say(99.9, "  Không tạo được báo cáo: " + error_text(e));
    }
  }
  dv->finish();
  try {
    dv->write((out.parent_path() / (stem + "_dev.json")).string());
  } catch (const OSError& e) {
    say(99.9, "  Khong ghi duoc chi so ky thuat: " + error_text(e));
  }
  // Cleared only at the very end. A run that stops or fails before this leaves its feature records
  // behind, and the next one can take them up.
  if (ck) ck->clear();
  say_int(100, "Xong: " + a.out_text);
}

}  // namespace

// ------------------------------------------------------------------ feature records

namespace {

constexpr const char* kFeatureDir = "dac_trung";
// Goes into the record's key and is stored in the file too. Changing it makes existing records
// fail the test on loading, which is how a new record layout would retire the old ones.
constexpr const char* kFeatureKind = "features-1";

FpValue feature_setting(long long side) {
  return FpValue::tuple({FpValue::text("2d"), FpValue::integer(side)});
}

// A 0-d text entry equal to `want`.
bool text_entry_is(const NpzArchive& z, const char* name, const std::string& want) {
  // The first entry with this name decides. An array of texts does not pass, even if it holds the
  // wanted one.
  for (const auto& [k, v] : z)
    if (k == name) {
      if (!v.is_unicode() || !v.shape.empty()) return false;
      auto t = v.strings();
      return t.size() == 1 && t[0] == want;
    }
  return false;
}

const NpyArray* entry(const NpzArchive& z, const char* name) {
  for (const auto& [k, v] : z)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace

// The file name is built from the first part of the photograph's key, the key from all of it. A
// photograph that changes in the other parts thus keeps its file name but gets a new key: the old
// record is refused on loading and then overwritten, not left beside the new one. Nothing is
// returned if the photograph cannot be read for its key.
std::optional<FeatureRecord> feature_record(CheckpointStore& ck, const std::string& path,
                                            long long nfeat, long long feature_side) {
  if (!ck.active()) return std::nullopt;
  FpValue fk;
  try {
    fk = ck.file_key(path);
  } catch (const OSError&) {
    return std::nullopt;
  }
  const FpValue side = feature_setting(feature_side);
  FeatureRecord r;
  r.name = std::string(kFeatureDir) + "/" +
           ck.digest({FpValue::text("feature-file"), fk.items.at(0), FpValue::integer(nfeat), side}) +
           ".npz";
  r.key = ck.digest({FpValue::text(kFeatureKind), fk, FpValue::integer(nfeat), side});
  return r;
}

// Any mismatch or malformed entry gives nothing, and the photograph is simply detected again.
std::optional<StoredFeatures> load_feature_record(CheckpointStore& ck, const FeatureRecord& r) {
  std::optional<NpzArchive> z = ck.load(r.name);
  if (!z) return std::nullopt;
  if (!text_entry_is(*z, "kind", kFeatureKind) || !text_entry_is(*z, "key", r.key))
    return std::nullopt;
  StoredFeatures out;
  try {
    const NpyArray* mean = entry(*z, "mean");
    if (!mean || mean->size() != 1) return std::nullopt;
    out.mean = mean->to_doubles().at(0);
    const NpyArray* pts = entry(*z, "pts");
    const NpyArray* des = entry(*z, "des");
    // A record without points is valid: it says that this photograph gave no features. It is
    // returned with its mean and an empty f, so the fruitless detection is not repeated.
    if (pts && des) {
      const std::vector<double> p = pts->to_doubles();
      if (p.size() % 2 != 0 || des->shape.size() != 2) return std::nullopt;
      Features f;
      for (size_t k = 0; k + 1 < p.size(); k += 2) f.pts.emplace_back((float)p[k], (float)p[k + 1]);
      const std::vector<double> d = des->to_doubles();
      cv::Mat m((int)des->shape[0], (int)des->shape[1], CV_32F);
      for (size_t k = 0; k < d.size(); ++k) m.ptr<float>()[k] = (float)d[k];
      f.des = m;
      f.mean = out.mean;
      out.f = std::move(f);
    }
  } catch (const ValueError&) {
    return std::nullopt;  // text where numbers belong
  }
  return out;
}

// Writes what load_feature_record expects: kind and key as single texts, points as N rows of x and
// y, descriptors with their own shape. Points and descriptors are left out together when there are
// no features.
void save_feature_record(CheckpointStore& ck, const FeatureRecord& r, const StoredFeatures& f) {
  NpzArchive z;
  z.emplace_back("kind", NpyArray::from_strings({kFeatureKind}, {}));
  z.emplace_back("key", NpyArray::from_strings({r.key}, {}));
  if (f.f) {
    std::vector<float> p;
    for (const auto& q : f.f->pts) p.push_back(q.x), p.push_back(q.y);
    z.emplace_back("pts", NpyArray::from(p, {f.f->pts.size(), 2}));
    // The copy below reads the matrix as one run of floats, which holds only for continuous
    // memory; a matrix with gaps between its rows is cloned first.
    cv::Mat d = f.f->des.isContinuous() ? f.f->des : f.f->des.clone();
    std::vector<float> dv(d.ptr<float>(), d.ptr<float>() + d.total());
    z.emplace_back("des", NpyArray::from(dv, {(size_t)d.rows, (size_t)d.cols}));
  }
  z.emplace_back("mean", NpyArray::scalar(f.mean));
  z.emplace_back("mean_py", NpyArray::scalar(true));
  ck.save(r.name, z);
}

// ------------------------------------------------------------------ engine services

namespace {

// Copies only the fields named in r.keys, in that order. The optional values are read without a
// test, so a key may be listed only when its value is set.
Fact align_fact(const morvex::Result& r) {
  Fact d = Fact::object();
  for (const std::string& k : r.keys) {
    if (k == "ok")
      d[k] = r.ok;
    else if (k == "matches")
      d[k] = *r.matches;
    else if (k == "inliers")
      d[k] = *r.inliers;
    else if (k == "rms_m")
      d[k] = *r.rms_m;
    else if (k == "scale")
      d[k] = *r.scale;
    else if (k == "rot_deg")
      d[k] = *r.rot_deg;
    else if (k == "spread")
      d[k] = *r.spread;
    else if (k == "zoom")
      d[k] = *r.zoom;
    else if (k == "cover")
      d[k] = *r.cover;
    else if (k == "reason")
      d[k] = *r.reason;
    else if (k == "A")  // as the affine matrix's nine entries
      d[k] = Fact::array({r.A->a, r.A->b, r.A->c, r.A->d, r.A->e, r.A->f, 0.0, 0.0, 1.0});
    else if (k == "shift_center")
      d[k] = Fact::array({r.shift_center->first, r.shift_center->second});
    else if (k == "applied")
      d[k] = *r.applied;
  }
  return d;
}

// Text as Python would print it: True and False for booleans, repr for floating-point numbers. A
// missing or null fact gives an empty text.
std::string fact_text(const Fact* f) {
  if (!f || f->is_null()) return {};
  if (f->is_string()) return f->get<std::string>();
  if (f->is_number_integer()) return std::to_string(f->get<long long>());
  if (f->is_number_float()) return py_repr(f->get<double>());
  if (f->is_boolean()) return f->get<bool>() ? "True" : "False";
  return f->dump();
}

}  // namespace

// The returned step keeps a reference to the settings, which must outlive it, but owns its fetch
// and warp functions. Without a URL it uses the default from the settings.
AlignStep engine_align(const MosaicSettings& s, FetchTile fetch, WarpFile warp) {
  return [&s, fetch = std::move(fetch), warp = std::move(warp)](
             const std::string& out, const std::optional<std::string>& cov,
             const std::optional<std::string>& url, const Progress& progress) -> Fact {
    const std::string u = url ? *url : s.morvex.DEFAULT_URL;
    // The server's id is the one the module was loaded with.
    const std::string sid = morvex::Settings{}.DEFAULT_ID;
    morvex::TileFetcher tiles = [&](long long z, long long x, long long y) {
      return fetch(u, sid, z, x, y);
    };
    return align_fact(morvex::align(out, {cov}, tiles, warp, progress, s.morvex));
  };
}

// Both steps ask the reader anew on each call, so the free figure is current when the tile pool is
// sized. Unknown free memory is replaced by a fixed figure, while the cache budget depends on the
// total alone.
void set_memory_steps(MosaicServices& v, RamReader read) {
  v.mem_status = [read] {
    auto r = read();
    if (!r.second) r.second = (double)kUnknownFreeBytes;
    return r;
  };
  v.ram_budget = [read] { return ram_budget(read().first); };
}

MosaicServices engine_services(const MosaicSettings& s) {
  MosaicServices v;
  v.lower_priority = [] {
    // sysconf gives -1 when it cannot tell; that is passed on as 0.
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    brasken::lower_priority(n > 0 ? (long long)n : 0);
  };
  set_memory_steps(v, [] {
    const RamFigures r = total_ram();
    std::optional<double> total, free;
    if (r.total) total = (double)*r.total;
    if (r.free) free = (double)*r.free;
    return std::make_pair(total, free);
  });
  v.remove_output = [](const std::string& p) {
    remove_output(p, 6, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  };
  v.fetch_tile = [](const std::string& url, const std::string& sid, long long z, long long x,
                    long long y) { return tralmet::fetch_url_tile(url, sid, z, x, y, 3, 10); };
  v.warp_file = [](const std::string& src, const std::string& dst, const std::string& wkt) {
    pelsor::warp_file(src, dst, wkt);
  };
  v.align = engine_align(s, v.fetch_tile, v.warp_file);
  v.align_summary = [](const Fact& res) -> std::vector<std::string> {
    // A missing, null, false or zero `applied` means that the alignment was not used, and the
    // reason is told instead. An applied result must carry all the figures read below, since at()
    // throws for a missing one.
    if (res.is_null() || res.empty()) return {};
    const auto applied = res.find("applied");
    const bool on = applied != res.end() && !applied->is_null() &&
                    (applied->is_boolean() ? applied->get<bool>()
                                           : applied->is_number() && applied->get<double>() != 0);
    if (!on) {
      const auto reason = res.find("reason");
      return morvex::summary_not_applied(fact_text(reason == res.end() ? nullptr : &*reason));
    }
    const Fact& sc = res.at("shift_center");
    return morvex::summary_applied(res.at("zoom").get<long long>(), res.at("scale").get<double>(),
                                   res.at("rot_deg").get<double>(), sc.at(0).get<double>(),
                                   sc.at(1).get<double>(), res.at("inliers").get<long long>(),
                                   res.at("matches").get<long long>(), res.at("rms_m").get<double>());
  };
  v.finalize_outputs = [](const std::vector<std::optional<std::string>>& paths,
                          const std::string& spec, double lon0, double lat0,
                          const PctProgress& progress) {
    return pelsor::finalize_outputs(paths, spec, lon0, lat0, progress);
  };
  v.to_cog = [](const std::string& path, const Progress& progress) {
    return products::to_cog(path, "AVERAGE", progress);
  };
  v.write_report = [](const std::string& path, const Fact& rep) { products::write_report(path, rep); };
  v.peak_mb = [] { return machine::peak_mb(); };
  return v;
}

// Starts from the engine's own services and replaces those the host has set; a step the host left
// empty keeps its default.
MosaicServices with_host_steps(const MosaicSettings& s, MosaicServices hosts) {
  MosaicServices v = engine_services(s);
  auto take = [](auto& into, auto& from) {
    if (from) into = std::move(from);
  };
  take(v.lower_priority, hosts.lower_priority);
  take(v.mem_status, hosts.mem_status);
  take(v.ram_budget, hosts.ram_budget);
  take(v.remove_output, hosts.remove_output);
  take(v.fetch_tile, hosts.fetch_tile);
  take(v.warp_file, hosts.warp_file);
  take(v.align_summary, hosts.align_summary);
  take(v.finalize_outputs, hosts.finalize_outputs);
  take(v.to_cog, hosts.to_cog);
  take(v.write_report, hosts.write_report);
  take(v.peak_mb, hosts.peak_mb);
  // Built last, from the final fetch and warp steps. The alignment already made by engine_services
  // holds the default ones and would pass by a host's replacements.
  v.align = hosts.align ? std::move(hosts.align) : engine_align(s, v.fetch_tile, v.warp_file);
  return v;
}

// As many detectors as the processors, held to what 4 GB take at the working side and to
// what six tenths of the free memory take (this machine's figure; the host is asked once,
// for the tiles), one at least and no more than the photographs.
int mosaic_feature_workers(long long side, int cpus, long long photos,
                           std::optional<long long> free_bytes) {
  // If a detector took 1 GB, the fixed allowance would permit 4, and 3 GB of free memory would
  // permit 1.8, cut to 1. Unknown free memory leaves the fixed allowance as the only memory limit.
  // The lower bound of 1 holds even without photographs.
  const double each = (double)detector_bytes(side);
  long long fit = (long long)(4e9 / each);
  if (free_bytes) fit = std::min(fit, (long long)(0.6 * (double)*free_bytes / each));
  return (int)std::clamp<long long>(std::min<long long>(cpus, fit), 1, std::max(photos, 1LL));
}

// A missing estimate scores infinity, so in the comparison of the two directions it loses to any
// real remainder and cannot pass the acceptance test.
double rotation_score(const std::optional<GlobalError>& g) {
  if (!g || !g->w) return INFINITY;
  return std::fabs(*g->w);
}

// Modes 0, 2 and 3 have fixed wording, others use the text handed in. A lost share of 0.0312 is
// added as 3.1%, and a negative one as 0.0%.
std::string crop_label(long long crop, const std::string& crop_text,
                       const std::optional<double>& lost) {
  std::string t = crop == 0   ? "Giữ tất cả (không cắt)"
                  : crop == 2 ? "Nhẹ (bỏ vùng chỉ 1 ảnh)"
                  : crop == 3 ? "Chuẩn (giữ vùng từ 3 ảnh)"
                              : crop_text;
  if (crop != 0 && lost)
    t += "; bỏ khoảng " + py_format(std::max(*lost, 0.0) * 100.0, ".1f") + "% diện tích";
  return t;
}

// Runs the stages in the order their data needs. An exception from a stage ends the run here and
// passes to the caller, so the final trace fields are filled only after a complete run.
void run_mosaic(const MosaicArgs& a, MosaicHost& host, const MosaicServices& svc,
                const MosaicSettings& s, MosaicTrace* trace, const RenderHook& hook) {
  Run r(a, host, svc, s, trace, hook);
  if (svc.lower_priority) svc.lower_priority();
  r.t_start = wall_seconds();
  r.dv = std::make_unique<dovrel::DovRel>("2d", s.brasken.DEV_STAGES);
  r.dv->stage(0);
  // Clears what an earlier run may have left in the host's facts. Later stages and the report take
  // the presence of these keys as a sign that the step ran, so an old value would be shown as this
  // run's. The colour and seam-file facts are cleared in grid().
  for (const char* k :
       {"seam_cell_m", "crop_lost", "cov_path", "tile_workers", "match", "seam_edit", "opp_rot",
        "headings"})
    r.info_del(k);
  r.intake();
  r.features();
  r.matching();
  r.adjust();
  r.grid();
  r.colour_and_seams();
  r.tiles();
  r.render_metrics();
  r.finishing();
  r.report_and_end();
  if (trace) {
    trace->metas = r.metas;
    trace->fit = r.fit;
  }
}

}  // namespace velmora::brasken
