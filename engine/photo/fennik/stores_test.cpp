// The feature choice the records are keyed by.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "photo/fennik/stores.hpp"

using namespace velmora;
using namespace velmora::fennik;

namespace {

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
  bool on = true;
  std::vector<std::string> got;
  bool active() override { return on; }
  std::optional<NpzArchive> load(const std::string&) override { return std::nullopt; }
  void save(const std::string& name, const NpzArchive&) override { got.push_back("save " + name); }
  void partial(const std::string& stage, long long done, long long) override {
    got.push_back(stage + " " + std::to_string(done));
  }
  void done(const std::string& stage, const std::optional<std::string>& key) override {
    got.push_back(stage + " done " + key.value_or("-"));
  }
  std::string digest(const std::vector<FpValue>&) override { return "d"; }
  FpValue file_key(const std::string& p) override { return FpValue::tuple({FpValue::text(p)}); }
};

}  // namespace

// A host's own record functions replace the archives; the decisions and the marks stay the
// store's.
TEST(HostRecords, MatchRecordsOfAHostUnderTheStoresDecisions) {
  struct Case {
    std::optional<std::string> key;
    bool key_set, active, resumable, writes;
  };
  for (const Case& c : {Case{"k", true, true, true, true}, Case{"", false, true, false, true},
                        Case{std::nullopt, false, true, false, false},
                        Case{"k", true, false, true, false}}) {
    Marks marks, records;
    marks.on = c.active;
    std::vector<std::string> calls;
    HostMatchRecords host;
    host.load = [&] {
      calls.push_back("load");
      return std::optional<MatchStore::State>(MatchStore::State{{}, {{0, 1}}});
    };
    host.save = [&](const PairMatches&, const std::vector<Pair>& tried) {
      calls.push_back("save " + std::to_string(tried.size()));
    };
    CheckpointMatchStore s(&records, &marks, c.key, c.key_set, host);
    EXPECT_EQ(s.resumable(), c.resumable);
    EXPECT_EQ(s.writes(), c.writes);
    ASSERT_TRUE(s.load().has_value());
    EXPECT_EQ(s.load()->tried.size(), 1u);
    // An empty key is the host's to refuse, not the store's.
    s.save({}, {{0, 1}, {1, 2}});
    s.partial(2, 3);
    s.done();
    EXPECT_EQ(calls, (std::vector<std::string>{"load", "load", "save 2"}));
    EXPECT_EQ(marks.got, (std::vector<std::string>{"matching 2", "matching done " +
                                                                     c.key.value_or("-")}));
    EXPECT_TRUE(records.got.empty());
  }
  // Without a host, the store's own records refuse an empty key.
  Marks marks;
  CheckpointMatchStore own(&marks, &marks, std::string(), false);
  EXPECT_THROW(own.save({}, {}), ValueError);
}

TEST(HostRecords, FeatureRecordsOfAHost) {
  Marks marks;
  std::vector<std::string> calls;
  HostFeatureRecords host;
  host.locate = [&](size_t cam, const FeatureKey&) -> FeatureStore::Location {
    calls.push_back("locate " + std::to_string(cam));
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
    s.save(at, ImageFeatures{});
  }
  s.partial(2, 2);
  // The host is asked about every photograph (also without a location), never to store
  // at no location.
  EXPECT_EQ(calls, (std::vector<std::string>{"locate 0", "load 0 nowhere", "locate 1", "load 1",
                                             "save 1"}));
  EXPECT_EQ(marks.got, std::vector<std::string>{"features 2"});
  EXPECT_FALSE(CheckpointFeatureStore(nullptr, nullptr, {}, host).reports());
}
