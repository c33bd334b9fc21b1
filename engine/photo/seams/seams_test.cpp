/*
 * Checks one alpha-expansion move of the seam optimiser against capacities worked out by hand,
 * then the checks and defaults of the layer, sample and consensus functions, and the text and JSON
 * helpers that copy Python. The small grids come from the two helpers below, so expected numbers
 * follow from a few colours and weights. A pair of inner cells costs the mean absolute colour
 * difference at both cells plus SEAM_LEN; capacities are costs times Q, rounded half to even.
 * Where a test both inspects the graph and runs the move, build_move comes first, because expand
 * rewrites the label grid.
 */
#include "photo/seams/seams.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"

using namespace velmora;
using namespace velmora::seams;

namespace {

// A layer over a box with one colour per cell given row-major, weight `w` everywhere.
Layer layer(int r0, int c0, int h, int wd, std::vector<cv::Vec3f> colours, std::vector<float> w) {
  // `colours` and `w` must each hold h * wd values, since the loop indexes them unchecked. `pen`
  // stays empty, so these layers carry no consensus penalty.
  Layer L;
  L.r0 = r0, L.c0 = c0, L.h = h, L.wd = wd;
  L.rgb = cv::Mat(h, wd, CV_32FC3);
  L.w = cv::Mat(h, wd, CV_32F);
  for (int i = 0; i < h * wd; ++i) {
    L.rgb.at<cv::Vec3f>(i / wd, i % wd) = colours[i];
    L.w.at<float>(i / wd, i % wd) = w[i];
  }
  return L;
}

// `v` is row-major with H * W entries; the type is CV_32S because the move works on int32 labels.
cv::Mat labels(int H, int W, std::vector<int> v) {
  cv::Mat m(H, W, CV_32S);
  for (int i = 0; i < H * W; ++i) m.at<int32_t>(i / W, i % W) = v[i];
  return m;
}

const cv::Vec3f kGrey(100, 100, 100);

}  // namespace

TEST(SeamMove, SameLabelPairCapacity) {
  // V = 6.6666665 + 0 + 2.0 = 8.666666, times 8 rounds to 69
  std::vector<Layer> ls = {layer(0, 0, 1, 2, {kGrey, {50, 50, 50}}, {1, 1}),
                           layer(0, 0, 1, 2, {{110, 100, 90}, {50, 50, 50}}, {1, 1})};
  MoveGraph g;
  ASSERT_TRUE(build_move(ls, labels(1, 2, {1, 1}), 0, 24.0, {}, {}, Settings{}, g));
  ASSERT_EQ(g.edge_cap.size(), 1u);
  EXPECT_EQ(g.edge_cap[0], 69);
  EXPECT_EQ(g.n_nodes, 4);  // no auxiliary node
}

TEST(SeamMove, DifferentLabelPairAuxiliaryNode) {
  std::vector<Layer> ls = {layer(0, 0, 1, 2, {kGrey, {102, 100, 98}}, {1, 1}),
                           layer(0, 0, 1, 2, {kGrey, {0, 0, 0}}, {1, 0}),
                           layer(0, 0, 1, 2, {{130, 120, 110}, kGrey}, {1, 1})};
  MoveGraph g;
  ASSERT_TRUE(build_move(ls, labels(1, 2, {1, 2}), 0, 24.0, {}, {}, Settings{}, g));
  ASSERT_EQ(g.edge_cap.size(), 2u);
  EXPECT_EQ(g.edge_v[0], 4);  // first auxiliary id is n_s + 2
  // First cell keeps 1 beside alpha: 0 at the first cell, the cap 80 at the second where layer 1
  // has no data, plus 2, is 82; times 8 is 656.
  EXPECT_EQ(g.edge_cap[0], 656);
  // Alpha beside label 2: 60 / 3 = 20 at the first cell, 4 / 3 at the second, plus 2, is 23.33;
  // times 8 is 186.67, rounded to 187.
  EXPECT_EQ(g.edge_cap[1], 187);
  ASSERT_EQ(g.aux_snk_cap.size(), 1u);
  // Both cells keeping their labels 1 and 2 costs 20 + 80 + 2 = 102, times 8 is 816. That price
  // sits on the auxiliary node's sink link, which is cut when both cells stay on the source side.
  EXPECT_EQ(g.aux_snk_cap[0], 816);
  // Two cells, source, sink and one auxiliary node.
  EXPECT_EQ(g.n_nodes, 5);
}

TEST(SeamMove, BorderTermsOnTerminalLinks) {
  // inside cell (0, 0) labelled 3, outside cell (0, 1) labelled 5, alpha 7
  auto make = [](bool five_sees_inside) {
    // The eight copies share one pixel buffer, as cv::Mat copies do. The lines below replace whole
    // layers instead of writing pixels, so the remaining ones keep weight 0.
    std::vector<Layer> ls(8, layer(0, 0, 1, 1, {{0, 0, 0}}, {0}));
    ls[3] = layer(0, 0, 1, 1, {{24, 24, 24}}, {1});
    ls[5] = layer(0, 0, 1, 2, {{20, 20, 20}, {20, 20, 20}}, {five_sees_inside ? 1.0f : 0.0f, 1});
    ls[7] = layer(0, 0, 1, 1, {{30, 30, 30}}, {1});
    return ls;
  };
  // The outside cell keeps label 5, so its pair term falls on the terminal links: `src` prices
  // taking alpha, `snk` prices keeping 3. The difference at the inside cell counts twice: 2 * |30
  // - 20| + 2 = 22 and 2 * |24 - 20| + 2 = 10. With no data from layer 5 there, both become 2 * 80
  // + 2 = 162.
  struct Case {
    bool sees;
    int64_t src, snk;
  } cases[] = {{true, 22 * 8, 10 * 8}, {false, 162 * 8, 162 * 8}};
  for (const Case& c : cases) {
    MoveGraph g;
    ASSERT_TRUE(build_move(make(c.sees), labels(1, 2, {3, 5}), 7, 24.0, {}, {}, Settings{}, g));
    ASSERT_EQ(g.n_s, 1);
    EXPECT_EQ(g.cap_src[0], c.src) << c.sees;
    EXPECT_EQ(g.cap_snk[0], c.snk) << c.sees;
  }
}

// A node takes alpha when the source can no longer reach it through leftover capacity, so a tie
// switches the label. In the first case 24 - 8 = 16 is left on the source link and the node keeps
// its label.
TEST(SeamMove, LoneNodeTakesAlphaOnlyWhereNoCheaperKeep) {
  // lam * (1 - w) gives the data costs; the node has no neighbours
  struct Case {
    double lam;
    float wa, wn;
    int64_t src, snk;
    long long changed;
  } cases[] = {
      {4.0, 0.25f, 0.75f, 24, 8, 0},  // flow 8, the node stays reachable
      {3.0, 0.5f, 0.5f, 12, 12, 1},   // both links saturated: takes alpha
      {1.0, 1.0f, 0.5f, 0, 4, 1},     // free to take
      {0.25, 0.75f, 1.0f, 0, 0, 1},   // 0.0625 * 8 = 0.5 rounds to 0
  };
  for (const Case& c : cases) {
    std::vector<Layer> ls = {layer(0, 0, 1, 1, {kGrey}, {c.wa}),
                             layer(0, 0, 1, 1, {kGrey}, {c.wn})};
    cv::Mat lab = labels(1, 1, {1});
    MoveGraph g;
    ASSERT_TRUE(build_move(ls, lab, 0, c.lam, {}, {}, Settings{}, g));
    EXPECT_EQ(g.cap_src[0], c.src);
    EXPECT_EQ(g.cap_snk[0], c.snk);
    EXPECT_EQ(expand(ls, lab, 0, c.lam, {}, {}, Settings{}), c.changed) << c.lam;
    EXPECT_EQ(lab.at<int32_t>(0, 0), c.changed ? 0 : 1);
  }
}

TEST(SeamMove, PinsAndEarlyExits) {
  std::vector<Layer> ls = {layer(0, 0, 1, 2, {kGrey, kGrey}, {0.1f, 0.1f}),
                           layer(0, 0, 1, 2, {kGrey, kGrey}, {1, 1})};
  // forced to the current label: kept although alpha would be as cheap
  cv::Mat lab = labels(1, 2, {1, 1});
  // Both cells are pinned; -1 would leave one free. The second is pinned to alpha and switches
  // even though layer 0's low weight raises its data cost from 0 to 24 * 0.9 = 21.6.
  cv::Mat fixed = labels(1, 2, {1, 0});
  EXPECT_EQ(expand(ls, lab, 0, 24.0, {}, fixed, Settings{}), 1);
  EXPECT_EQ(lab.at<int32_t>(0, 0), 1);
  EXPECT_EQ(lab.at<int32_t>(0, 1), 0);
  // every node already alpha: nothing to cut
  MoveGraph g;
  EXPECT_FALSE(build_move(ls, labels(1, 2, {0, 0}), 0, 24.0, {}, {}, Settings{}, g));
  // a layer without data
  std::vector<Layer> empty = {layer(0, 0, 1, 2, {kGrey, kGrey}, {0, 0}), ls[1]};
  EXPECT_FALSE(build_move(empty, labels(1, 2, {1, 1}), 0, 24.0, {}, {}, Settings{}, g));
}

TEST(SeamMove, HalfwayCapacitiesGoToEven) {
  // sl = 2 + hc(p) + hc(q): 2.0625 * 8 = 16.5 -> 16, 2.1875 * 8 = 17.5 -> 18
  std::vector<Layer> ls = {layer(0, 0, 1, 2, {kGrey, kGrey}, {1, 1}),
                           layer(0, 0, 1, 2, {kGrey, kGrey}, {1, 1})};
  // Identical layers make the colour difference 0, leaving only the seam length. Both extras are
  // exact in binary, so the products are true halves and rounding half up would give 17 for the
  // first.
  for (auto [extra, want] : {std::pair{0.0625f, 16}, std::pair{0.1875f, 18}}) {
    cv::Mat hc(1, 2, CV_32F, cv::Scalar(0));
    hc.at<float>(0, 1) = extra;
    MoveGraph g;
    ASSERT_TRUE(build_move(ls, labels(1, 2, {1, 1}), 0, 24.0, hc, {}, Settings{}, g));
    EXPECT_EQ(g.edge_cap[0], want);
  }
}

TEST(SeamPyText, LowerMatchesPython) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ẢNH_Đường_01.JPG", "ảnh_đường_01.jpg"},
      {"ĐÀ NẴNG", "đà nẵng"},
      {"ỨNG Ộ Ữ", "ứng ộ ữ"},
      {"ΣΑΣ", "σας"},                    // final sigma
      {"İstanbul", "i\xcc\x87stanbul"},  // full mapping, two code points
      {"ß", "ß"},
      {"ǅ", "ǆ"},
  };
  for (const Case& c : cases) EXPECT_EQ(py_lower(c.in), c.want) << c.in;
  // Whitespace goes from both ends, multi-byte characters included, while the space inside stays.
  EXPECT_EQ(py_strip("\xc2\xa0 a b\t\n\xe3\x80\x80"), "a b");
  EXPECT_TRUE(py_isdigit("12"));
  EXPECT_TRUE(py_isdigit("\xc2\xb2"));   // superscript two: a digit ...
  EXPECT_FALSE(py_decimal("\xc2\xb2"));  // ... that int() refuses
  EXPECT_EQ(py_decimal("\xd9\xa3"), 3);  // Arabic-Indic three
  EXPECT_EQ(py_drop_last_chars("ảnh.geojson", 8), "ảnh");
}

TEST(SeamPyJson, DumpsAsPython) {
  // The ordered object keeps insertion order, which lets the whole output be compared as one
  // string.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["a"] = "Đường \"q\"\\\n\x01";
  v["n"] = 2500.0;
  v["f"] = 0.1;
  v["i"] = -3;
  // Floats must print as Python's repr does, with a two-digit exponent in 1e-07 and a sign in
  // 1e+16.
  v["l"] = nlohmann::ordered_json::array({1, 1e-7, 1e16, true, nullptr});
  EXPECT_EQ(py_json_dumps(v),
            "{\"a\": \"Đường \\\"q\\\"\\\\\\n\\u0001\", \"n\": 2500.0, \"f\": 0.1, \"i\": -3, "
            "\"l\": [1, 1e-07, 1e+16, true, null]}");
}

TEST(SeamLayers, BoxCoverCheck) {
  struct Case {
    const char* what;
    int h, wd, rgb_ch, pen_rows;  // pen_rows 0: no penalty
    bool ok;
  };
  const Case cases[] = {
      {"fits", 2, 3, 3, 0, true},       {"fits with pen", 2, 3, 3, 2, true},
      {"box too tall", 3, 3, 3, 0, false}, {"grey rgb", 2, 3, 1, 0, false},
      {"short pen", 2, 3, 3, 1, false},
  };
  // The arrays stay 2 x 3 while the declared box, channel count or penalty rows vary, so each
  // failing case breaks one condition.
  for (const Case& c : cases) {
    Layer L;
    L.h = c.h, L.wd = c.wd;
    L.rgb = cv::Mat(2, 3, CV_32FC(c.rgb_ch), cv::Scalar::all(1));
    L.w = cv::Mat(2, 3, CV_32F, cv::Scalar(1));
    if (c.pen_rows) L.pen = cv::Mat(c.pen_rows, 3, CV_32F, cv::Scalar(0));
    if (c.ok)
      EXPECT_NO_THROW(check_layer(L)) << c.what;
    else
      EXPECT_THROW(check_layer(L), ValueError) << c.what;
  }
}

TEST(SeamSamples, GatherAndDiffCheckTheirLengths) {
  // The second cell has a stored colour but weight 0, so gather must return zeros and ok 0 for it
  // instead of 10, 20, 30.
  std::vector<Layer> ls{layer(0, 0, 1, 2, {kGrey, cv::Vec3f(10, 20, 30)}, {1, 0})};
  const int32_t lab[] = {0, 0};
  const int64_t ys[] = {0, 0}, xs[] = {0, 1};
  Samples s = gather(ls, lab, ys, xs);
  EXPECT_EQ(s.rgb, (std::vector<float>{100, 100, 100, 0, 0, 0}));
  EXPECT_EQ(s.ok, (std::vector<uint8_t>{1, 0}));
  EXPECT_THROW(gather(ls, lab, std::span<const int64_t>(ys, 1), xs), ValueError);

  const float a[] = {0, 0, 0, 1, 1, 1}, b[] = {3, 4, 0, 1, 1, 1};
  const uint8_t yes[] = {1, 1}, half[] = {1, 0};
  std::vector<float> d = cdiff(a, yes, b, half, 80.0f);
  ASSERT_EQ(d.size(), 2u);
  // The second colours are equal, so a plain difference would be 0; the missing flag alone
  // decides.
  EXPECT_EQ(d[1], 80.0f);  // no data on one side: the cap
  // Two samples need six values: 5 is not a multiple of three, and 3 covers one sample only.
  for (auto bad : {std::span<const float>(b, 5), std::span<const float>(b, 3)})
    EXPECT_THROW(cdiff(a, yes, bad, half, 80.0f), ValueError);
  EXPECT_THROW(cdiff(a, yes, b, std::span<const uint8_t>(half, 1), 80.0f), ValueError);
}

TEST(SeamConsensus, DefaultsFromSettingsAndGroundSize) {
  std::vector<Layer> ls;
  // Three views agree on three cells and differ in red at the last: 0, 90 and 180.
  for (int k = 0; k < 3; ++k)
    ls.push_back(layer(0, 0, 2, 2, {kGrey, kGrey, kGrey, cv::Vec3f(k * 90.f, 0, 0)}, {1, 1, 1, 1}));
  Settings s;
  s.CONS_SCALE = 10.0, s.CONS_MIN_VIEWS = 3;
  // Plain numbers select the overload that uses them directly; nullopt below selects the one that
  // reads the settings. The scale of 10 differs from the struct's default of 40, so a fallback to
  // that default could show up in the penalties.
  const ConsensusResult given = consensus_penalty(ls, 2, 2, 10.0, 3LL, 192, cv::Mat(), s);
  const ConsensusResult dflt =
      consensus_penalty(ls, 2, 2, std::nullopt, std::nullopt, 192, cv::Mat(), s);
  EXPECT_EQ(dflt.share, given.share);
  for (size_t k = 0; k < ls.size(); ++k)
    EXPECT_EQ(cv::norm(dflt.pen[k], given.pen[k], cv::NORM_INF), 0.0) << k;
  s.CONS_MIN_VIEWS = 4;  // now too few views: the default is the settings' value
  EXPECT_NE(consensus_penalty(ls, 2, 2, std::nullopt, std::nullopt, 192, cv::Mat(), s).share,
            given.share);
  // One mask has the wrong width, the other the right size but two channels; both must give the
  // same message.
  for (cv::Mat g : {cv::Mat(2, 3, CV_8U, cv::Scalar(1)), cv::Mat(2, 2, CV_8UC2)}) {
    try {
      consensus_penalty(ls, 2, 2, std::nullopt, std::nullopt, 192, g, s);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), kGroundMismatch);
    }
  }
}
