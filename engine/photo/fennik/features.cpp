#include "photo/fennik/features.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "base/errors.hpp"
#include "base/cpus.hpp"
#include "base/memory.hpp"
#include "base/pyformat.hpp"
#include "photo/brasken/jpeg_check.hpp"

#include "photo/brasken/features.hpp"

namespace velmora::fennik {

namespace {

// Size and modification time of a file, to tell whether it changed while it was read.
struct Stamp {
  bool ok = false;
  long long size = 0, mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp(const std::string& path) {
  struct stat st;
  Stamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.ok = true;
  s.size = (long long)st.st_size;
  s.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + (long long)st.st_mtim.tv_nsec;
  return s;
}

ImageFeatures detect(const FeatureMeta& m, cv::SIFT& sift, long long feature_side, int spread) {
  brasken::Settings s;
  s.FEATURE_SIDE = feature_side;
  brasken::MetaRecord r;
  r.path = m.path;
  r.w = m.w;
  r.h = m.h;
  if (m.dewarp) r.dewarp = *m.dewarp;
  double mean = 0.0;
  std::optional<brasken::Features> f;
  if (spread > 0) {
    // Every keypoint is found first; the spread choice keeps `spread` of them.
    thread_local cv::Ptr<cv::SIFT> all;
    if (!all) all = cv::SIFT::create(0);
    f = brasken::compute_features_spread(s, r, all.get(), spread, &mean);
  } else {
    f = brasken::compute_features(s, r, &sift, 0, &mean);
  }
  ImageFeatures out;
  if (!f) {
    // brasken answers an undecodable file with a mean grey level of 0; a decoded image
    // that is black throughout is taken the same way, which only costs a recomputation.
    out.unreadable = mean == 0.0;
    return out;
  }
  const int n = (int)f->pts.size();
  out.pts = cv::Mat(n, 2, CV_32F);
  for (int i = 0; i < n; ++i) {
    out.pts.at<float>(i, 0) = f->pts[(size_t)i].x;
    out.pts.at<float>(i, 1) = f->pts[(size_t)i].y;
  }
  out.des = f->des;
  out.present = true;
  return out;
}

}  // namespace

ImageFeatures compute_features(const FeatureMeta& m, cv::SIFT& sift, long long feature_side,
                               int spread) {
  const Stamp before = stamp(m.path);
  // A file cut short decodes with a warning and grey rows in place of the missing part:
  // it is no photograph to match.
  bool cut = false;
  try {
    cut = brasken::jpeg_truncated(m.path);
  } catch (const OSError&) {
    cut = true;
  }
  if (cut) {
    ImageFeatures none;
    none.unreadable = true;
    return none;
  }
  ImageFeatures out = detect(m, sift, feature_side, spread);
  // A file that changed while it was read is still being written: what was read of it
  // is not the photograph.
  if (!before.ok || !(stamp(m.path) == before)) {
    ImageFeatures none;
    none.unreadable = true;
    return none;
  }
  return out;
}

std::string feature_key_text(const FeatureKey& k) {
  std::string t = "features v" + std::to_string(k.version) + " nfeat " + std::to_string(k.nfeat) +
                  " side " + std::to_string(k.side) + (k.spread ? " spread" : " strongest");
  if (k.contrast != kFeatureContrast) t += " contrast " + py_format(k.contrast, "g");
  return t;
}

long long feature_worker_bytes(int side) { return brasken::detector_bytes(side); }

int feature_workers(int requested, int side, int cpus, std::optional<long long> free_bytes) {
  if (requested > 0) return requested;
  // Workers beyond the processors this process may use add only memory; on a machine
  // with many processors and little memory, the scale spaces of one worker a processor
  // would not fit (16 of them at 2400 px take about 17 GB), so the pool keeps to what
  // six tenths of the free memory hold. Three workers always run.
  long long n = std::max(1, cpus);
  if (free_bytes) n = std::min(n, (long long)(0.6 * (double)*free_bytes) / feature_worker_bytes(side));
  return (int)std::max(3LL, n);
}

int feature_workers(int requested, int side) {
  if (requested > 0) return requested;
  return feature_workers(requested, side, usable_cpus(), total_ram().free);
}

std::vector<ImageFeatures> extract_features(const std::vector<FeatureMeta>& metas,
                                            const FeatureKey& key, FeatureStore& store,
                                            const Progress& progress, int workers) {
  ComputeFeatures compute = [&](size_t i, cv::SIFT& sift) {
    return compute_features(metas[i], sift, key.side, key.spread ? key.nfeat : 0);
  };
  return extract_features(metas.size(), key, compute, store, progress, workers);
}

std::vector<ImageFeatures> extract_features(size_t n_cams, const FeatureKey& key,
                                            const ComputeFeatures& compute, FeatureStore& store,
                                            const Progress& progress, int workers) {
  std::vector<ImageFeatures> result(n_cams);
  if (n_cams == 0) return result;
  const long long total = (long long)n_cams;
  const bool reports = store.reports();
  long long done = 0;
  std::atomic<long long> reused{0};
  // Serialises the count, the progress lines and the store's progress calls. The host
  // callbacks run under it; no thread holding the interpreter lock ever waits for it.
  std::mutex lock;

  auto one = [&](size_t i, cv::Ptr<cv::SIFT>& sift) {
    FeatureStore::Location fp = store.locate(i, key);
    std::optional<ImageFeatures> got = store.load(i, fp);
    ImageFeatures f;
    if (got) {
      ++reused;
      f = std::move(*got);
    } else {
      if (!sift) sift = cv::SIFT::create(key.nfeat, 3, key.contrast);
      f = compute(i, *sift);
      // An undecodable photograph may be one still being copied: storing it as
      // featureless would hide it from every later run.
      if (fp && !f.unreadable) {
        try {
          store.save(fp, f);
        } catch (const OSError&) {
          // Not stored: the next run computes this photograph again.
        }
      }
    }
    if (!f.present) {
      f.pts = cv::Mat();
      f.des = cv::Mat();
    }
    {
      std::lock_guard<std::mutex> lk(lock);
      const long long d = ++done;
      if (d % 10 == 0)
        report(progress, "  dac trung " + std::to_string(d) + "/" + std::to_string(total));
      if (reports && (d % 10 == 0 || d == total)) store.partial(d, total);
    }
    result[i] = std::move(f);
  };

  // Images are handed out in camera order; after a failure none is started, and the
  // failure of the lowest-indexed image wins.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex err_mu;
  size_t err_at = n_cams;
  std::exception_ptr err;
  auto body = [&] {
    cv::Ptr<cv::SIFT> sift;  // one detector per worker, made on first need
    while (!failed.load()) {
      const size_t i = next.fetch_add(1);
      if (i >= n_cams) return;
      try {
        one(i, sift);
      } catch (...) {
        std::lock_guard<std::mutex> lk(err_mu);
        if (i < err_at) {
          err_at = i;
          err = std::current_exception();
        }
        failed.store(true);
      }
    }
  };
  const int w = (int)std::min<size_t>((size_t)feature_workers(workers, key.side), n_cams);
  std::vector<std::thread> threads;
  for (int t = 0; t < w; ++t) threads.emplace_back(body);
  for (auto& t : threads) t.join();
  if (err) std::rethrow_exception(err);

  if (reused > 0)
    report(progress, "  Dung lai dac trung da luu cua " + std::to_string(reused.load()) + "/" +
                         std::to_string(total) + " anh (chay tiep)");
  return result;
}

}  // namespace velmora::fennik
