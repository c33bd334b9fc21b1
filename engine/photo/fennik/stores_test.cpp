// The feature choice the records are keyed by.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "photo/fennik/stores.hpp"

using namespace velmora;
using namespace velmora::fennik;

namespace {

// Renders a value as text so that a whole key can be compared in one expectation. Each tuple item
// is followed by a comma, the last one too, hence "(800,'strongest',2,)"; kinds without a case
// print as "?".
std::string text_of(const FpValue& v) {
  switch (v.kind) {
    case FpValue::Kind::Int:
      return std::to_string(v.i);
    case FpValue::Kind::Float:
      return std::to_string(v.f);
    case FpValue::Kind::Text:
      return "'" + v.s + "'";
    case FpValue::Kind::Tuple: {
      std::string t = "(";
      for (const FpValue& x : v.items) t += text_of(x) + ",";
      return t + ")";
    }
    default:
      return "?";
  }
}

}  // namespace

// Checks that the default contrast leaves a three-item key and that another contrast appends
// itself as the fourth item. The exact text matters because a changed key form would orphan
// records already stored.
TEST(FeatureRecords, ChoiceKeyKeepsItsFormAndNamesOtherContrasts) {
  FeatureKey k;
  k.nfeat = 800;
  k.version = 2;
  EXPECT_EQ(text_of(feature_choice(k)), "(800,'strongest',2,)");
  k.spread = true;
  EXPECT_EQ(text_of(feature_choice(k)), "(800,'spread',2,)");
  k.contrast = kFeatureContrast / 2;
  EXPECT_EQ(feature_choice(k).items.size(), 4u);
  EXPECT_EQ(feature_choice(k).items[3].f, kFeatureContrast / 2);
}

namespace {

// Stage marks only; no archives.
struct Marks final : CheckpointStore {
  // What active() answers; a test clears it to act as an inactive checkpoint.
  bool on = true;
  // The calls received, in order. Archive saves are logged with a "save " prefix, so a test can
  // prove that none arrived.
  std::vector<std::string> got;
  bool active() override { return on; }
  std::optional<NpzArchive> load(const std::string&) override { return std::nullopt; }
  void save(const std::string& name, const NpzArchive&) override { got.push_back("save " + name); }
  // Only the stage and the done count are logged; the total is dropped, so expectations cannot
  // check it.
  void partial(const std::string& stage, long long done, long long) override {
    got.push_back(stage + " " + std::to_string(done));
  }
  void done(const std::string& stage, const std::optional<std::string>& key) override {
    // A missing key is logged as "-", which keeps it apart from an empty one.
    got.push_back(stage + " done " + key.value_or("-"));
  }
  // A constant digest makes all keys equal, so this double cannot be used to test that different
  // requests get different records.
  std::string digest(const std::vector<FpValue>&) override { return "d"; }
  // A tuple of one item is enough for locate, which reads the first item of the file key.
  FpValue file_key(const std::string& p) override { return FpValue::tuple({FpValue::text(p)}); }
};

}  // namespace

// A host's own record functions replace the archives; the decisions and the marks stay the
// store's.
TEST(HostRecords, MatchRecordsOfAHostUnderTheStoresDecisions) {
  // One row per kind of key and checkpoint state, with the decisions expected from it.
  struct Case {
    std::optional<std::string> key;
    bool key_set, active, resumable, writes;
  };
  // In turn: a usable key; an empty key, which still writes but cannot resume; no key, which does
  // neither; and an inactive checkpoint, which resumes but does not write, because resumable()
  // does not ask whether the marks are active.
  for (const Case& c : {Case{"k", true, true, true, true}, Case{"", false, true, false, true},
                        Case{std::nullopt, false, true, false, false},
                        Case{"k", true, false, true, false}}) {
    Marks marks, records;
    // Only the marks are switched, since writes() asks them; `records` stays active, so an archive
    // saved by mistake would show up in its log.
    marks.on = c.active;
    std::vector<std::string> calls;
    HostMatchRecords host;
    host.load = [&] {
      calls.push_back("load");
      return std::optional<MatchStore::State>(MatchStore::State{{}, {{0, 1}}});
    };
    host.save = [&](const PairMatches& out, const std::vector<Pair>& tried) {
      calls.push_back("save " + std::to_string(out.size()) + " " + std::to_string(tried.size()));
    };
    CheckpointMatchStore s(&records, &marks, c.key, c.key_set, host);
    EXPECT_EQ(s.resumable(), c.resumable);
    EXPECT_EQ(s.writes(), c.writes);
    // load is called here and again on the next line, which accounts for the two "load" entries
    // expected below. The host's function runs in every case because the store itself does not
    // consult resumable().
    ASSERT_TRUE(s.load().has_value());
    EXPECT_EQ(s.load()->tried.size(), 1u);
    // An empty key is the host's to refuse, not the store's.
    // Each save hands the host only what was added since the one before.
    PairMatches out{{{0, 1}, MatchIdx::Zero(3, 2)}};
    // The first save passes on everything: 1 match entry and 2 tried pairs.
    s.save(out, {{0, 1}, {1, 2}});
    out.push_back({{1, 2}, MatchIdx::Zero(1, 2)});
    // Now 2 and 3 entries against 1 and 2 already given, so the host gets 1 and 1.
    s.save(out, {{0, 1}, {1, 2}, {2, 3}});
    // Nothing was added, yet the host is still called, with two empty lists.
    s.save(out, {{0, 1}, {1, 2}, {2, 3}});
    s.partial(2, 3);
    s.done();
    EXPECT_EQ(calls, (std::vector<std::string>{"load", "load", "save 1 2", "save 1 1", "save 0 0"}));
    EXPECT_EQ(marks.got, (std::vector<std::string>{"matching 2", "matching done " +
                                                                     c.key.value_or("-")}));
    // With a host in place the archive store must not see a single save.
    EXPECT_TRUE(records.got.empty());
  }
  // Without a host, the store's own records refuse an empty key.
  Marks marks;
  // The double serves as the record store too, so that the store counts as usable; otherwise save
  // would return before it reaches the key check.
  CheckpointMatchStore own(&marks, &marks, std::string(), false);
  EXPECT_THROW(own.save({}, {}), ValueError);
}

// Runs the feature store with all three host functions set and no record store, once with a null
// location and once with a real one.
TEST(HostRecords, FeatureRecordsOfAHost) {
  Marks marks;
  std::vector<std::string> calls;
  HostFeatureRecords host;
  host.locate = [&](size_t cam, const FeatureKey&) -> FeatureStore::Location {
    calls.push_back("locate " + std::to_string(cam));
    // Photograph 0 gets no location, photograph 1 a pointer to its own index, which the save
    // function below casts back to int.
    return cam ? std::make_shared<int>((int)cam) : nullptr;
  };
  host.load = [&](size_t cam, const FeatureStore::Location& at) -> std::optional<ImageFeatures> {
    calls.push_back("load " + std::to_string(cam) + (at ? "" : " nowhere"));
    return std::nullopt;
  };
  host.save = [&](const FeatureStore::Location& at, const ImageFeatures&) {
    calls.push_back("save " + std::to_string(*static_cast<int*>(at.get())));
  };
  CheckpointFeatureStore s(nullptr, &marks, {"/a.jpg", "/b.jpg"}, host);
  EXPECT_TRUE(s.reports());
  for (size_t cam : {0u, 1u}) {
    FeatureStore::Location at = s.locate(cam, FeatureKey{});
    EXPECT_FALSE(s.load(cam, at).has_value());
    // Called for both photographs, but the store swallows the call for the null location, so only
    // "save 1" is expected.
    s.save(at, ImageFeatures{});
  }
  s.partial(2, 2);
  // The host is asked about every photograph (also without a location), never to store
  // at no location.
  EXPECT_EQ(calls, (std::vector<std::string>{"locate 0", "load 0 nowhere", "locate 1", "load 1",
                                             "save 1"}));
  EXPECT_EQ(marks.got, std::vector<std::string>{"features 2"});
  // Reporting depends on the marks alone; host functions do not turn it on.
  EXPECT_FALSE(CheckpointFeatureStore(nullptr, nullptr, {}, host).reports());
}

// The factory: records in the checkpoint's folder when it has one, the marks to the host's
// checkpoint, nothing at all without one; a host's records keep the folder untouched; the
// setting override holds exactly as long as the store.
TEST(RecordPlace, StoresOverTheFolderAndTheMarks) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("fennik_stores_" + std::to_string(::getpid()));
  // Clears what an earlier aborted run with the same process id may have left, since the archive
  // count below must start from nothing.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto marks = std::make_shared<Marks>();
  const RecordPlace at{marks, dir.string()};
  const std::string photo = (dir / "a.jpg").string();
  // The photograph has to exist on disk: locate returns null when the file key cannot be obtained,
  // and nothing would be stored.
  std::FILE* fp = std::fopen(photo.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  std::fputs("photo", fp);
  std::fclose(fp);

  std::vector<std::string> setting;
  // The outer function runs while the store is being made, the one it returns when the store is
  // dropped; the log shows the order.
  SettingOverride side = [&] {
    setting.push_back("set");
    return [&] { setting.push_back("restored"); };
  };
  ImageFeatures f;
  f.pts = cv::Mat::zeros(3, 2, CV_32F);
  f.des = cv::Mat::ones(3, 128, CV_32F);
  f.present = true;
  {
    // The only owner of the store is this pointer, so leaving the block destroys it and triggers
    // the restore checked afterwards.
    std::shared_ptr<FeatureStore> s = make_feature_store(at, {photo}, {}, side);
    EXPECT_EQ(setting, std::vector<std::string>{"set"});
    FeatureStore::Location where = s->locate(0, FeatureKey{});
    ASSERT_TRUE(where);
    s->save(where, f);
    s->partial(1, 1);
  }
  EXPECT_EQ(setting, (std::vector<std::string>{"set", "restored"}));
  EXPECT_EQ(marks->got, std::vector<std::string>{"features 1"});  // the archive went to the folder
  ASSERT_TRUE(fs::is_directory(dir / "dac_trung"));
  // One photograph with one feature setting makes exactly one archive.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dac_trung"), fs::directory_iterator()), 1);
  // A fresh store over the same folder has to arrive at the same name and key by itself, which
  // shows that nothing depends on the first store's memory.
  std::shared_ptr<FeatureStore> again = make_feature_store(at, {photo});
  std::optional<ImageFeatures> back = again->load(0, again->locate(0, FeatureKey{}));
  ASSERT_TRUE(back && back->present);
  EXPECT_EQ(back->des.rows, 3);

  // Matches round trip through the folder; a host's records leave it alone.
  PairMatches out{{Pair{0, 1}, MatchIdx::Constant(2, 2, 7)}};
  // Saving and loading use two separate stores, so the matches can only come back through the
  // archive.
  make_match_store(at, std::string("k"), true)->save(out, {{0, 1}});
  std::optional<MatchStore::State> st = make_match_store(at, std::string("k"), true)->load();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->out.size(), 1u);
  EXPECT_EQ(st->tried, std::vector<Pair>{Pair(0, 1)});
  int host_saves = 0;
  HostMatchRecords host;
  host.save = [&](const PairMatches&, const std::vector<Pair>&) { ++host_saves; };
  // Removes the archive saved above; otherwise its presence would say nothing about the host's
  // store.
  fs::remove(dir / "khop_cap.npz");
  // Without a folder there is no record store, and the save still reaches the host because the
  // host is tried before usability is checked.
  make_match_store({marks, std::nullopt}, std::string("k"), true, host)->save(out, {});
  EXPECT_EQ(host_saves, 1);
  EXPECT_FALSE(fs::exists(dir / "khop_cap.npz"));

  // No checkpoint: nothing reported, located or resumed.
  std::shared_ptr<FeatureStore> none = make_feature_store({}, {"/a.jpg"});
  EXPECT_FALSE(none->reports());
  EXPECT_FALSE(none->locate(0, FeatureKey{}));
  // The key counts as given, so it is the missing marks that make this false.
  EXPECT_FALSE(make_match_store({}, std::string("k"), true)->resumable());
  fs::remove_all(dir);
}
