#pragma once
// The feature and match records of a run kept in its checkpoint: one archive per
// photograph and feature setting in the folder's "dac_trung", the matches of the latest
// match key in "khop_cap.npz" (the files the host's checkpoint module reads and writes).
// Records go through `records`, the stage marks to `marks` (the host's checkpoint object):
// a run reads and writes its records without calling its host.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/host.hpp"
#include "photo/fennik/features.hpp"
#include "photo/fennik/matching.hpp"

namespace velmora::fennik {

// The feature choice as the records are keyed by it: (count, "strongest" or "spread",
// version), with the contrast threshold when it is not the default (so that the key of
// the default stays what it always was).
FpValue feature_choice(const FeatureKey& key);

// A host's own checkpoint module in place of the archives of the folder: its functions
// keep the records, while the stage marks still go to the checkpoint. Each function is
// called as the store's own step would be: locate and load for every photograph (load
// also with a null location), save only with a location.
struct HostFeatureRecords {
  std::function<FeatureStore::Location(size_t cam, const FeatureKey& key)> locate;
  std::function<std::optional<ImageFeatures>(size_t cam, const FeatureStore::Location&)> load;
  std::function<void(const FeatureStore::Location&, const ImageFeatures&)> save;
};
// The same of the match records: load only when the store is resumable, save only when it
// writes (an empty key is then the host's to refuse). Each save hands over what was added
// since the one before (everything at the first): the host keeps what it was given.
struct HostMatchRecords {
  std::function<std::optional<MatchStore::State>()> load;
  std::function<void(const PairMatches& out, const std::vector<Pair>& tried)> save;
};

// `records` may be null (a checkpoint without a folder: nothing stored or reused); the
// progress of the extraction goes to `marks` all the same. `marks` null: no checkpoint at
// all. Neither is owned. With `host` set the records are the host's.
class CheckpointFeatureStore final : public FeatureStore {
 public:
  CheckpointFeatureStore(CheckpointStore* records, CheckpointStore* marks,
                         std::vector<std::string> paths, HostFeatureRecords host = {});
  Location locate(size_t cam, const FeatureKey& key) override;
  std::optional<ImageFeatures> load(size_t cam, const Location& where) override;
  void save(const Location& where, const ImageFeatures& f) override;
  bool reports() override { return marks_ != nullptr; }
  void partial(long long done, long long total) override;

 private:
  CheckpointStore* records_;
  CheckpointStore* marks_;
  std::vector<std::string> paths_;
  HostFeatureRecords host_;
};

// `key` nothing for no key; `key_set` whether the key counts as given (a non-empty one).
class CheckpointMatchStore final : public MatchStore {
 public:
  CheckpointMatchStore(CheckpointStore* records, CheckpointStore* marks,
                       std::optional<std::string> key, bool key_set, HostMatchRecords host = {});
  bool resumable() override { return marks_ && key_set_; }
  std::optional<State> load() override;
  bool writes() override { return marks_ && key_.has_value() && marks_->active(); }
  // ValueError "save_matches needs a match key" for an empty key, as the host's own
  // writer refuses it.
  void save(const PairMatches& out, const std::vector<Pair>& tried) override;
  void partial(long long tried, long long total) override;
  void done() override;

 private:
  bool usable() { return records_ && records_->active(); }
  CheckpointStore* records_;
  CheckpointStore* marks_;
  std::optional<std::string> key_;
  bool key_set_;
  HostMatchRecords host_;
  size_t host_out_ = 0, host_tried_ = 0;  // the host was given this many of each
};

// Where a run keeps its records: the host's checkpoint object, which takes the stage marks
// (null: no checkpoint at all), and the checkpoint's folder when the engine keeps the
// records there itself (nothing: a host's own module keeps them, or there is no folder).
struct RecordPlace {
  std::shared_ptr<CheckpointStore> marks;
  std::optional<std::string> folder;
};

// A host setting changed while a store is in use: called as the store is made; what it
// returns is called as the store is dropped (its errors are not passed on).
using SettingOverride = std::function<std::function<void()>()>;

// The engine's stores over a place; each owns the folder's store it reads and writes
// (asked whether the checkpoint is active once, here) and shares the marks.
std::shared_ptr<FeatureStore> make_feature_store(const RecordPlace& at,
                                                 std::vector<std::string> paths,
                                                 HostFeatureRecords host = {},
                                                 const SettingOverride& override = {});
std::shared_ptr<MatchStore> make_match_store(const RecordPlace& at, std::optional<std::string> key,
                                             bool key_set, HostMatchRecords host = {});

}  // namespace velmora::fennik
