/*
 * Finds matching keypoints between image pairs and keeps those consistent with one epipolar
 * geometry. For a pair, descriptors pass a nearest-neighbour ratio test, and the survivors go to a
 * seeded robust fundamental-matrix fit that returns the inlier rows. match_all runs this over many
 * pairs on a thread pool, while the calling thread alone collects results, records tried pairs and
 * writes checkpoints. Earlier results are loaded before work is queued, and the output is finally
 * put back in the caller's pair order.
 */
#include "photo/fennik/matching.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/nearest2.hpp"
#include "base/pyformat.hpp"
#include "base/pool.hpp"

namespace velmora::fennik {

// Computed in 64 bits because the product passes the 32-bit range from i = 2148 on. Pair (1, 2)
// gives 1000005; pair (3000, 1) gives 3000009001 - 2147483647 = 852525354.
int pair_seed(int i, int j) {
  const long long s = 1000003LL * (long long)i + (long long)j;
  return (int)(s % 2147483647LL);
}

namespace {

// Returns a matrix with packed float rows. Input that already qualifies is returned as a header
// sharing the same pixels, so a caller that writes must clone first.
cv::Mat as_f32(const cv::Mat& m) {
  if (m.depth() == CV_32F && m.isContinuous()) return m;
  cv::Mat o;
  m.convertTo(o, CV_32F);
  return o.isContinuous() ? o : o.clone();
}

}  // namespace

int match_workers(int requested) {
  if (requested > 0) return requested;
  return std::max(3, usable_cpus());
}

std::vector<cv::DMatch> ratio_matches(const cv::Mat& query, const cv::Mat& train, double ratio) {
  std::vector<cv::DMatch> good;
  // Comes before the length check, so an empty set with any column count yields no matches instead
  // of an error.
  if (query.rows == 0 || train.rows == 0) return good;
  const cv::Mat q = as_f32(query), t = as_f32(train);
  if (q.cols != t.cols) throw ValueError("descriptor sets differ in length");
  const std::vector<Nearest2> nn = nearest2(q.ptr<float>(), q.rows, (size_t)q.cols, t.ptr<float>(),
                                            t.rows, (size_t)t.cols, q.cols);
  for (int r = 0; r < q.rows; ++r) {
    const Nearest2& m = nn[(size_t)r];
    // A negative second index means there was no second neighbour. At ratio 0.8 and a second
    // distance of 250, a best distance of 190 passes and 210 fails; two distances of 0 fail
    // because the comparison is strict.
    if (m.idx[1] >= 0 && m.dist[0] < ratio * m.dist[1]) good.emplace_back(r, m.idx[0], m.dist[0]);
  }
  return good;
}

std::string match_key_text(const MatchParams& p) {
  // repr-style numbers keep the text exact for any setting
  auto num = [](double v) { return py_repr(v); };
  // The defaults give "matches v2 ratio 0.8 putative 40 threshold 1.5 confidence 0.999 iterations
  // 10000 inliers 30 sift". The worker count is left out because it does not affect the matches.
  return "matches v" + std::to_string(kMatchVersion) + " ratio " + num(p.ratio) + " putative " +
         std::to_string(p.min_putative) + " threshold " + num(p.f_threshold) + " confidence " +
         num(p.f_confidence) + " iterations " + std::to_string(p.f_iterations) + " inliers " +
         std::to_string(p.min_inliers) + (p.root_sift ? " root_sift" : " sift");
}

cv::Mat root_sift(const cv::Mat& des) {
  // The clone protects the caller's descriptors, which as_f32 may share.
  cv::Mat out = as_f32(des).clone();
  for (int r = 0; r < out.rows; ++r) {
    float* row = out.ptr<float>(r);
    double l1 = 0.0;
    for (int k = 0; k < out.cols; ++k) l1 += std::abs((double)row[k]);
    const double inv = l1 > 0.0 ? 1.0 / l1 : 0.0;
    // Row (1, 3, 0, 0) has sum 4 and becomes (0.5, 0.866, 0, 0). The squares add up to 1, so
    // nonzero rows end with unit L2 length.
    for (int k = 0; k < out.cols; ++k) row[k] = (float)std::sqrt(std::abs((double)row[k]) * inv);
  }
  return out;
}

std::optional<MatchIdx> fundamental_inliers(const std::vector<cv::DMatch>& good,
                                            const cv::Mat& pa_in, const cv::Mat& pb_in, int i,
                                            int j, const MatchParams& p) {
  const cv::Mat pa = as_f32(pa_in), pb = as_f32(pb_in);
  const int n = (int)good.size();
  cv::Mat p1(n, 2, CV_32F), p2(n, 2, CV_32F);
  for (int r = 0; r < n; ++r) {
    const int q = good[(size_t)r].queryIdx, t = good[(size_t)r].trainIdx;
    // Match indices come from descriptor rows but are used on keypoint rows, so a mismatch must be
    // caught before the element reads.
    if (q < 0 || q >= pa.rows || t < 0 || t >= pb.rows)
      throw IndexError("descriptor rows and keypoint rows differ");
    p1.at<float>(r, 0) = pa.at<float>(q, 0);
    p1.at<float>(r, 1) = pa.at<float>(q, 1);
    p2.at<float>(r, 0) = pb.at<float>(t, 0);
    p2.at<float>(r, 1) = pb.at<float>(t, 1);
  }
  // Seeded right before the fit: otherwise the thread's generator state would depend on the pairs
  // that worker handled earlier.
  cv::setRNGSeed(pair_seed(i, j));
  cv::Mat mask;
  cv::Mat F = cv::findFundamentalMat(p1, p2, cv::USAC_MAGSAC, p.f_threshold, p.f_confidence,
                                     p.f_iterations, mask);
  if (F.empty() || mask.empty()) return std::nullopt;
  // Makes the mask a single column whatever its shape, so that entry r belongs to match r.
  mask = mask.reshape(1, (int)mask.total());
  const int inl = cv::countNonZero(mask);
  if (inl < p.min_inliers) return std::nullopt;
  // Sized by the nonzero count; the loop below applies the same nonzero test, so it fills exactly
  // these rows.
  MatchIdx out(inl, 2);
  int k = 0;
  for (int r = 0; r < n; ++r) {
    if (!mask.at<uchar>(r)) continue;
    out(k, 0) = good[(size_t)r].queryIdx;
    out(k, 1) = good[(size_t)r].trainIdx;
    ++k;
  }
  return out;
}

namespace {

std::optional<MatchIdx> match_with(const ImageFeatures& a, const ImageFeatures& b, int i, int j,
                                   const MatchParams& p) {
  if (!a.present || !b.present) return std::nullopt;
  // RootSIFT rows are computed anew for each pair into copies, so workers can share the feature
  // sets without locking.
  const std::vector<cv::DMatch> good =
      p.root_sift ? ratio_matches(root_sift(a.des), root_sift(b.des), p.ratio)
                  : ratio_matches(a.des, b.des, p.ratio);
  if ((int)good.size() < p.min_putative) return std::nullopt;

  return fundamental_inliers(good, a.pts, b.pts, i, j, p);
}

double now_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<MatchIdx> match_pair(const ImageFeatures& a, const ImageFeatures& b, int i, int j,
                                   const MatchParams& p) {
  return match_with(a, b, i, j, p);
}

PairMatches match_all(const std::vector<ImageFeatures>& feats, const std::vector<Pair>& pairs,
                      const Progress& progress, MatchStore* store,
                      const std::function<double()>& save_interval, const MatchParams& p) {
  // `out` keeps insertion order; `where` finds an entry by pair.
  PairMatches out;
  std::map<Pair, size_t> where;
  std::vector<Pair> tried_list;
  std::set<Pair> tried;
  // Limits resumed results to pairs requested now; a checkpoint may hold others.
  const std::set<Pair> candidates(pairs.begin(), pairs.end());
  const long long total = (long long)pairs.size();

  if (store && store->resumable()) {
    if (auto st = store->load()) {
      for (const Pair& pr : st->tried)
        if (candidates.count(pr) && tried.insert(pr).second) tried_list.push_back(pr);
      for (auto& [pr, idx] : st->out) {
        // Takes a stored match only if its pair is also recorded as tried, and keeps the first of
        // any duplicates.
        if (!tried.count(pr) || where.count(pr)) continue;
        where[pr] = out.size();
        out.emplace_back(pr, std::move(idx));
      }
      if (!tried.empty())
        report(progress, "  Dung lai " + std::to_string(tried.size()) + "/" +
                             std::to_string(total) + " cap da khop o lan truoc (chay tiep)");
    }
  }

  std::vector<Pair> work;
  for (const Pair& pr : pairs)
    if (!tried.count(pr)) work.push_back(pr);

  // Starts at the resumed count so progress carries on: after 120 resumed pairs the first report
  // comes at 150.
  std::atomic<long long> counter{(long long)tried.size()};
  const bool save = store && store->writes();
  double t_save = now_s();

  // Checked before any job is queued, because the workers index feats without bounds checks.
  for (const Pair& pr : work)
    if (pr.first < 0 || pr.second < 0 || (size_t)pr.first >= feats.size() ||
        (size_t)pr.second >= feats.size())
      throw IndexError("pair (" + std::to_string(pr.first) + ", " + std::to_string(pr.second) +
                       ") names an image without a feature entry");

  // Runs on the workers, so the progress callback is called from their threads. It captures locals
  // by reference and is declared outside the pool's block to outlive the jobs.
  auto one = [&](Pair pr) -> std::optional<MatchIdx> {
    const long long c = ++counter;
    if (c % 50 == 0)
      report(progress, "  khop cap " + std::to_string(c) + "/" + std::to_string(total));
    return match_with(feats[(size_t)pr.first], feats[(size_t)pr.second], pr.first, pr.second, p);
  };

  {
    ThreadPool pool(match_workers(p.workers));
    std::vector<std::future<std::optional<MatchIdx>>> futs;
    futs.reserve(work.size());
    for (const Pair& pr : work) futs.push_back(pool.submit([&one, pr] { return one(pr); }));
    try {
      // Collects in submission order, whatever order the jobs finish in. The result containers are
      // touched by this thread alone and need no lock; get() rethrows an exception from the job.
      for (size_t k = 0; k < work.size(); ++k) {
        const Pair pr = work[k];
        std::optional<MatchIdx> idx = futs[k].get();
        const bool absent = !feats[(size_t)pr.first].present || !feats[(size_t)pr.second].present;
        if (idx) {
          where[pr] = out.size();
          out.emplace_back(pr, std::move(*idx));
        }
        // A photograph without features may only have been unreadable for now (still
        // being copied): its pairs stay untried so that a resumed run matches them.
        if (!absent && tried.insert(pr).second) tried_list.push_back(pr);
        if (save && now_s() - t_save > save_interval()) {
          try {
            store->save(out, tried_list);
            store->partial((long long)tried.size(), total);
          } catch (const OSError&) {}
          // Also reset after a failed save, so the next attempt waits a full interval instead of
          // following at the next pair.
          t_save = now_s();
        }
      }
    } catch (...) {
      // Queued jobs are dropped and running ones waited for before the exception leaves, since
      // they still refer to locals of this function.
      pool.drop_pending();
      pool.join();
      throw;
    }
    pool.join();
  }

  if (save) {
    try {
      // The final save covers pairs collected since the last timed one; done() is reached only if
      // it did not throw.
      store->save(out, tried_list);
      store->done();
    } catch (const OSError&) {}
  }

  // Resumed entries sit first in out, so the result is rebuilt by walking the caller's list. Pairs
  // without accepted matches are left out.
  PairMatches result;
  result.reserve(out.size());
  for (const Pair& pr : pairs) {
    auto it = where.find(pr);
    if (it == where.end()) continue;
    result.emplace_back(pr, out[it->second].second);
    where.erase(it);  // a pair listed twice is returned once
  }
  return result;
}

std::string match_record_key(const std::string& key, bool root_sift) {
  // An empty key stays empty, since a suffix would make it look like a real one.
  return root_sift && !key.empty() ? key + "|root_sift" : key;
}

// The cursor never moves back. For pairs (0,1), (0,2), (1,2) and got (0,2), (0,1) the positions
// are 1 and 3: the second search runs off the end, and any later entry would also get 3. Results
// of match_all follow the caller's order, so they are found when the same list is passed.
std::vector<size_t> positions_in(const PairMatches& got, const std::vector<Pair>& pairs) {
  std::vector<size_t> at;
  size_t k = 0;
  for (const auto& entry : got) {
    while (k < pairs.size() && pairs[k] != entry.first) ++k;
    at.push_back(k);
  }
  return at;
}

}  // namespace velmora::fennik
