// The feature choice the records are keyed by.
#include <gtest/gtest.h>

#include <string>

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
