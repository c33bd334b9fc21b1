/*
 * Persists photograph features and pairwise matches as npz archives that carry a kind and a key,
 * both of which must agree before a record is reused. A feature record is addressed by locate,
 * whose result is then passed to load and save, while the matches share one archive that is
 * rewritten whole. Host callbacks, where set, take over the step they stand for, and progress
 * marks travel separately from the records. A record that is absent or fails the checks comes back
 * as nothing. The factories at the end tie a store to the objects it points into, so that they
 * live and go together.
 */
#include "photo/fennik/stores.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/checkpoint_folder.hpp"
#include "base/errors.hpp"

namespace velmora::fennik {
namespace {

constexpr const char* kFeatureDir = "dac_trung";
// The kind strings are written into the archives and compared on load, so changing one makes the
// records already stored load as absent.
constexpr const char* kFeatureKind = "features-1";
constexpr const char* kMatchFile = "khop_cap.npz";
constexpr const char* kMatchKind = "matches-1";

// What a Location points to when locate builds it here: the archive's name in the folder, and the
// digest stored inside that archive to prove that the content belongs to the request.
struct Record {
  std::string name, key;
};

// Linear search by entry name. The pointer refers into `z`, so it must not outlive the archive; a
// missing entry gives null.
const NpyArray* entry(const NpzArchive& z, const char* name) {
  for (const auto& [k, v] : z)
    if (k == name) return &v;
  return nullptr;
}

// True only for a text array of exactly one element equal to `want`; a missing entry or another
// type counts as a mismatch, not an error.
bool text_is(const NpzArchive& z, const char* name, const std::string& want) {
  const NpyArray* a = entry(z, name);
  if (!a || !a->is_unicode() || a->size() != 1) return false;
  return a->strings().at(0) == want;
}

// A float matrix of `a` (rows of `cols`), float64 kept as it is, anything else as float32.
std::optional<cv::Mat> float_rows(const NpyArray& a, int cols) {
  const size_t n = a.size();
  // The element count must divide evenly: 6 values in 2 columns make 3 rows, 7 values are refused.
  // An empty array passes and gives 0 rows.
  if (cols <= 0 || n % (size_t)cols) return std::nullopt;
  const int rows = (int)(n / (size_t)cols);
  const std::vector<double> v = a.to_doubles();
  cv::Mat m(rows, cols, a.dtype == "<f8" ? CV_64F : CV_32F);
  for (size_t k = 0; k < n; ++k) {
    if (m.depth() == CV_64F)
      m.ptr<double>()[k] = v[k];
    else
      m.ptr<float>()[k] = (float)v[k];
  }
  return m;
}

NpyArray mat_array(const cv::Mat& src) {
  // The vectors below are built from one pointer range, which needs the rows to lie back to back;
  // a view into a larger matrix is therefore cloned first.
  const cv::Mat m = src.isContinuous() ? src : src.clone();
  const std::vector<size_t> shape{(size_t)m.rows, (size_t)m.cols};
  if (m.depth() == CV_64F)
    return NpyArray::from(std::vector<double>(m.ptr<double>(), m.ptr<double>() + m.total()), shape);
  // Any depth other than float64 is stored as float32, mirroring the two types float_rows
  // produces.
  cv::Mat f;
  m.convertTo(f, CV_32F);
  return NpyArray::from(std::vector<float>(f.ptr<float>(), f.ptr<float>() + f.total()), shape);
}

std::vector<long long> ints_of(const NpyArray& a) { return a.to_ints(); }

// Looks at the type letter after the byte-order character of the dtype, so "<i8" is an integer
// kind and "<f8" is not.
bool integer_kind(const NpyArray& a) {
  return a.dtype.size() >= 2 && (a.dtype[1] == 'i' || a.dtype[1] == 'u');
}

}  // namespace

// ---------------------------------------------------------------- features

CheckpointFeatureStore::CheckpointFeatureStore(CheckpointStore* records, CheckpointStore* marks,
                                               std::vector<std::string> paths,
                                               HostFeatureRecords host)
    : records_(records), marks_(marks), paths_(std::move(paths)), host_(std::move(host)) {}

// Builds the tuple that goes into both digests of a record. 800 strongest features of version 2
// give (800, "strongest", 2); the contrast is compared exactly, so the slightest difference adds a
// fourth item and leads to another record.
FpValue feature_choice(const FeatureKey& key) {
  std::vector<FpValue> choice{FpValue::integer(key.nfeat),
                              FpValue::text(key.spread ? "spread" : "strongest"),
                              FpValue::integer(key.version)};
  // Features of another contrast threshold are other features.
  if (key.contrast != kFeatureContrast) choice.push_back(FpValue::real(key.contrast));
  return FpValue::tuple(std::move(choice));
}

FeatureStore::Location CheckpointFeatureStore::locate(size_t cam, const FeatureKey& key) {
  // The host's locate comes first, so it is asked even when there is no active record store here.
  if (host_.locate) return host_.locate(cam, key);
  if (!records_ || !records_->active()) return nullptr;
  FpValue fk;
  try {
    fk = records_->file_key(paths_.at(cam));
  } catch (const OSError&) {
    return nullptr;  // a photograph that cannot be found is not stored
  }
  const FpValue n = feature_choice(key);
  const FpValue side = FpValue::integer(key.side);
  auto r = std::make_shared<Record>();
  // The name digests only the first item of the file key, while the stored key digests all of it.
  // When just the other items change, the name stays the same, load rejects the old content by its
  // key, and the next save goes to that same name.
  r->name = std::string(kFeatureDir) + "/" +
            records_->digest({FpValue::text("feature-file"), fk.items.at(0), n, side}) + ".npz";
  r->key = records_->digest({FpValue::text(kFeatureKind), fk, n, side});
  return r;
}

std::optional<ImageFeatures> CheckpointFeatureStore::load(size_t cam, const Location& where) {
  // The host is asked before the null check, since it expects a call for every photograph, also
  // one without a location.
  if (host_.load) return host_.load(cam, where);
  if (!where) return std::nullopt;
  // The cast is valid only for a location made by this class's own locate; a location from a
  // host's locate belongs with the host's load and save.
  const Record& r = *static_cast<const Record*>(where.get());
  std::optional<NpzArchive> z = records_->load(r.name);
  if (!z || !text_is(*z, "kind", kFeatureKind) || !text_is(*z, "key", r.key)) return std::nullopt;
  const NpyArray *pts = entry(*z, "pts"), *des = entry(*z, "des");
  ImageFeatures f;
  // Returning an empty ImageFeatures differs from returning nothing: the first says the photograph
  // is known to have no features, the second that no record can be used.
  if (!pts && !des) return f;  // stored as featureless
  // One array without the other is a broken record. The descriptors must be two-dimensional
  // because their second dimension supplies the column count below.
  if (!pts || !des || des->shape.size() != 2 || des->is_unicode() || pts->is_unicode())
    return std::nullopt;
  std::optional<cv::Mat> p = float_rows(*pts, 2), d = float_rows(*des, (int)des->shape[1]);
  // Row k of the points belongs to row k of the descriptors, so the counts must agree.
  if (!p || !d || p->rows != d->rows) return std::nullopt;
  // Points keep float64 if they were stored so, but descriptors are always handed on as float32.
  if (d->depth() != CV_32F) d->convertTo(*d, CV_32F);
  f.pts = *p;
  f.des = *d;
  f.present = true;
  return f;
}

void CheckpointFeatureStore::save(const Location& where, const ImageFeatures& f) {
  // Unlike in load, the null check precedes the host call: a host is never asked to store at no
  // location.
  if (!where) return;
  if (host_.save) return host_.save(where, f);
  const Record& r = *static_cast<const Record*>(where.get());
  NpzArchive z;
  z.emplace_back("kind", NpyArray::from_strings({kFeatureKind}, {}));
  z.emplace_back("key", NpyArray::from_strings({r.key}, {}));
  // Leaving both arrays out is how a featureless photograph is recorded; load recognises it by
  // their absence.
  if (f.present) {
    z.emplace_back("pts", mat_array(f.pts));
    z.emplace_back("des", mat_array(f.des));
  }
  records_->save(r.name, z);
}

void CheckpointFeatureStore::partial(long long done, long long total) {
  if (marks_) marks_->partial("features", done, total);
}

// ---------------------------------------------------------------- matches

CheckpointMatchStore::CheckpointMatchStore(CheckpointStore* records, CheckpointStore* marks,
                                           std::optional<std::string> key, bool key_set,
                                           HostMatchRecords host)
    : records_(records),
      marks_(marks),
      key_(std::move(key)),
      key_set_(key_set),
      host_(std::move(host)) {}

std::optional<MatchStore::State> CheckpointMatchStore::load() {
  if (host_.load) return host_.load();
  // key_set_ must be true only when key_ holds a value, because the key comparison below
  // dereferences key_ on that basis.
  if (!usable() || !key_set_) return std::nullopt;
  std::optional<NpzArchive> z = records_->load(kMatchFile);
  if (!z || !text_is(*z, "kind", kMatchKind) || !text_is(*z, "key", *key_)) return std::nullopt;
  const NpyArray *pairs = entry(*z, "pairs"), *none = entry(*z, "none"),
                 *shapes = entry(*z, "shapes"), *offsets = entry(*z, "offsets"),
                 *data = entry(*z, "data"), *tried = entry(*z, "tried");
  if (!pairs || !none || !shapes || !offsets || !data || !tried) return std::nullopt;
  // An array without dimensions gives n = 0 here and is then refused by the dimension check that
  // follows.
  const size_t n = pairs->shape.empty() ? 0 : pairs->shape[0];
  // With n pairs the layout is: pairs (n, 2), none (n), shapes (n, dims), offsets (n + 1), data
  // flat, tried (any, 2).
  if (pairs->shape.size() != 2 || pairs->shape[1] != 2 || none->shape != std::vector<size_t>{n} ||
      shapes->shape.size() != 2 || shapes->shape[0] != n ||
      offsets->shape != std::vector<size_t>{n + 1} || data->shape.size() != 1 ||
      tried->shape.size() != 2 || tried->shape[1] != 2 || !integer_kind(*pairs) ||
      !integer_kind(*tried) || !integer_kind(*data))
    return std::nullopt;
  State st;
  try {
    const std::vector<long long> pr = ints_of(*pairs), sh = ints_of(*shapes),
                                 off = ints_of(*offsets), dv = ints_of(*data),
                                 tr = ints_of(*tried), nn = ints_of(*none);
    const size_t dims = shapes->shape[1];
    if (off[0] != 0 || off[n] != (long long)dv.size()) return std::nullopt;
    for (size_t k = 0; k < n; ++k) {
      if (off[k + 1] < off[k]) return std::nullopt;
      // A pair flagged in `none` carries no matches and is left out of the result.
      if (nn[k]) continue;
      long long count = 1;
      for (size_t d = 0; d < dims; ++d) {
        if (sh[k * dims + d] < 0) return std::nullopt;
        count *= sh[k * dims + d];
      }
      // The stored shape has to account for the pair's slice: (3, 2) means 6 integers and becomes
      // 3 rows of two indices. An odd count cannot form such rows.
      if (count != off[k + 1] - off[k] || count % 2) return std::nullopt;
      MatchIdx m((Eigen::Index)(count / 2), 2);
      // Copies in the matrix's own storage order, the same order in which save took the values
      // from data().
      std::copy(dv.begin() + off[k], dv.begin() + off[k + 1], m.data());
      st.out.emplace_back(Pair{(int)pr[2 * k], (int)pr[2 * k + 1]}, std::move(m));
    }
    for (size_t k = 0; k + 1 < tr.size(); k += 2) st.tried.push_back({(int)tr[k], (int)tr[k + 1]});
  } catch (const ValueError&) {
    return std::nullopt;
  }
  return st;
}

void CheckpointMatchStore::save(const PairMatches& out, const std::vector<Pair>& tried) {
  if (host_.save) {
    // Hands over only the tail beyond the last call: after a save of 1 and 2 entries, one of 2 and
    // 3 passes on 1 and 1. This relies on callers appending to the lists; min keeps the iterators
    // in range if a list got shorter.
    const size_t o = std::min(host_out_, out.size()), t = std::min(host_tried_, tried.size());
    host_out_ = out.size(), host_tried_ = tried.size();
    return host_.save(PairMatches(out.begin() + (long)o, out.end()),
                      std::vector<Pair>(tried.begin() + (long)t, tried.end()));
  }
  if (!usable()) return;
  // Reached only when the folder store is usable and no host saves, so an empty key does not throw
  // in the other cases.
  if (!key_ || key_->empty()) throw ValueError("save_matches needs a match key");
  const size_t n = out.size();
  // Offsets count integers, not rows, and start with 0 to give n + 1 entries. Pairs with 3 and 1
  // rows yield shapes (3, 2), (1, 2), offsets 0, 6, 8 and 8 data values.
  std::vector<std::int64_t> pairs, shapes, offsets{0}, data;
  for (const auto& [pr, idx] : out) {
    pairs.insert(pairs.end(), {pr.first, pr.second});
    shapes.insert(shapes.end(), {(std::int64_t)idx.rows(), 2});
    data.insert(data.end(), idx.data(), idx.data() + idx.size());
    offsets.push_back((std::int64_t)data.size());
  }
  // Sorting a copy leaves the caller's list alone and makes the stored order independent of the
  // order in which pairs were tried.
  std::vector<Pair> done(tried);
  std::sort(done.begin(), done.end());
  std::vector<std::int64_t> t;
  for (const Pair& p : done) t.insert(t.end(), {p.first, p.second});
  NpzArchive z;
  z.emplace_back("kind", NpyArray::from_strings({kMatchKind}, {}));
  z.emplace_back("key", NpyArray::from_strings({*key_}, {}));
  z.emplace_back("pairs", NpyArray::from(pairs, {n, 2}));
  // No pair is flagged when written here, but load refuses an archive without this array.
  z.emplace_back("none", NpyArray::from(std::vector<bool>(n, false), {n}));
  z.emplace_back("shapes", NpyArray::from(shapes, {n, 2}));
  z.emplace_back("offsets", NpyArray::from(offsets, {n + 1}));
  z.emplace_back("data", NpyArray::from(data, {data.size()}));
  z.emplace_back("tried", NpyArray::from(t, {done.size(), 2}));
  records_->save(kMatchFile, z);
}

void CheckpointMatchStore::partial(long long tried, long long total) {
  if (marks_) marks_->partial("matching", tried, total);
}

void CheckpointMatchStore::done() {
  // The key is passed on even when it holds no value.
  if (marks_) marks_->done("matching", key_);
}

// ---------------------------------------------------------------- factory

namespace {

// A store with the folder store it uses and the marks it shares; `restore` runs as the
// store goes.
template <class Store>
struct Owned {
  // Members are destroyed in reverse order, so the folder store goes before the marks it was built
  // from.
  std::shared_ptr<CheckpointStore> marks;
  std::optional<FolderCheckpoint> records;
  std::optional<Store> store;
  std::function<void()> restore;
  ~Owned() {
    // The store is dropped explicitly first, so that the setting is restored only once nothing
    // uses it any more.
    store.reset();
    if (!restore) return;
    // Destructors are noexcept by default; an exception leaving this one would terminate the
    // program.
    try {
      restore();
    } catch (...) {
      // the setting stays as the store left it
    }
  }
};

// Assembles an Owned in dependency order: marks, folder store, setting, then the store. If
// constructing the store throws, destroying the Owned still restores the setting.
template <class Store, class... A>
std::shared_ptr<Store> owned_store(const RecordPlace& at, const SettingOverride& override,
                                   A&&... args) {
  auto o = std::make_shared<Owned<Store>>();
  o->marks = at.marks;
  // A folder alone is not enough: without marks no folder store is made, and the store receives
  // null for both.
  if (o->marks && at.folder) o->records.emplace(*at.folder, *o->marks);
  if (override) o->restore = override();
  o->store.emplace(o->records ? &*o->records : nullptr, o->marks.get(), std::forward<A>(args)...);
  // The aliasing constructor returns a pointer to the inner store that shares ownership of the
  // whole Owned, so the marks, folder store and restore step last as long as any copy of it.
  return std::shared_ptr<Store>(o, &*o->store);
}

}  // namespace

std::shared_ptr<FeatureStore> make_feature_store(const RecordPlace& at,
                                                 std::vector<std::string> paths,
                                                 HostFeatureRecords host,
                                                 const SettingOverride& override) {
  return owned_store<CheckpointFeatureStore>(at, override, std::move(paths), std::move(host));
}

std::shared_ptr<MatchStore> make_match_store(const RecordPlace& at, std::optional<std::string> key,
                                             bool key_set, HostMatchRecords host) {
  // The empty override means no setting is changed or restored for matches.
  return owned_store<CheckpointMatchStore>(at, SettingOverride{}, std::move(key), key_set,
                                           std::move(host));
}

}  // namespace velmora::fennik
