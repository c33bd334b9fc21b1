// Seams easier to reach from C++: the text rules, the similarity fit, the crossing of
// a coordinate guess between PROJ and the VN-2000 definitions, report file names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "base/errors.hpp"
#include "geodata/pelsor/pelsor.hpp"
#include "photo/drimble/crs.hpp"
#include "photo/drimble/geometry.hpp"
#include "photo/drimble/report.hpp"
#include "photo/drimble/tables.hpp"
#include "photo/drimble/text.hpp"

using namespace velmora;
using namespace velmora::drimble;

// E1 80 is the start of a sequence that breaks off, so both bytes share one replacement. FF can
// start nothing and gets its own, and the unfinished F0 9F 98 at the end gives one more.
TEST(DrimbleText, DecodingReplacesEachMaximalInvalidRun) {
  // Python: b"a\xe1\x80b\xff\xf0\x9f\x98".decode("utf-8", "replace") == "a\ufffdb\ufffd\ufffd"
  EXPECT_EQ(decode_utf8("a\xE1\x80"
                        "b\xFF\xF0\x9F\x98"),
            std::u32string(U"a\uFFFDb\uFFFD\uFFFD"));
  // an encoded surrogate is three invalid bytes in Python's codec
  EXPECT_EQ(decode_utf8("\xED\xA0\x80"), std::u32string(U"\uFFFD\uFFFD\uFFFD"));
}

TEST(DrimbleText, NumbersFollowFloatWithoutHexOrUnderscores) {
  struct Case {
    const char* s;
    std::optional<double> want;
  };
  // A single comma acts as the decimal point, but a comma together with a point is refused.
  // Overflow gives infinity and underflow gives zero; neither counts as a failed parse.
  const Case cases[] = {{"105,5", 105.5},       {" 5. ", 5.0},           {".5", 0.5},
                        {"-1e3", -1000.0},      {"1e400", HUGE_VAL},     {"1e-400", 0.0},
                        {"0x10", std::nullopt}, {"1_000", std::nullopt}, {"1,234.5", std::nullopt},
                        {"e5", std::nullopt},   {".", std::nullopt},     {"", std::nullopt},
                        {"InFiNiTy", HUGE_VAL}, {"-inf", -HUGE_VAL},     {"1e", std::nullopt}};
  for (const auto& c : cases) {
    auto got = num(c.s);
    ASSERT_EQ(bool(got), bool(c.want)) << c.s;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.s;
    }
  }
  // NaN is kept out of the table because it never equals itself, so EXPECT_EQ would fail on a
  // correct result.
  auto n = num("NaN");
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::isnan(*n));
}

TEST(DrimbleText, LowerAndLinesFollowPython) {
  EXPECT_EQ(lower("KIỂM TRA"), "kiểm tra");
  EXPECT_EQ(lower("IMG_0001.JPG"), "img_0001.jpg");
  // The literal is split after \x1c because the following "c" is a hex digit and would be read
  // into the escape. \r\n must count as one break, which gives five lines and not six.
  auto l = split_lines(
      U"a\r\nb\x1c"
      U"c\u2028d\re");
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[4], U"e");
}

TEST(DrimbleFit, DegenerateSetsGiveAShift) {
  Settings s;
  // Builds one matrix row per point, so each case below reads as a list of coordinates.
  auto rows = [](std::initializer_list<std::array<double, 3>> v) {
    Rows3 X(long(v.size()), 3);
    long i = 0;
    for (const auto& r : v) X.row(i++) << r[0], r[1], r[2];
    return X;
  };
  const char* shift = "tinh tien (cac diem gan nhau/thang hang)";
  // The centred triangle has a norm of about 11.5, under the 20 that fit_transform asks for before
  // it trusts a rotation.
  EXPECT_EQ(fit_transform(rows({{0, 0, 0}, {10, 0, 0}, {0, 10, 0}}),
                          rows({{1, 0, 0}, {11, 0, 0}, {1, 10, 0}}), s)
                .how,
            shift);
  // These points spread far enough, with a norm near 70.7, but lie almost on a line: the second
  // singular value is about 0.016, below the limit of 0.071.
  EXPECT_EQ(fit_transform(rows({{0, 0, 0}, {50, 0, 0}, {100, 0.04, 0}}),
                          rows({{0, 0, 0}, {50, 0, 0}, {100, 0.04, 0}}), s)
                .how,
            shift);
  // The target turns (100, 0) into (0, 200) and (0, 100) into (-200, 0) about the first point,
  // which is a quarter turn at scale 2.
  Fit f = fit_transform(rows({{0, 0, 0}, {100, 0, 0}, {0, 100, 0}}),
                        rows({{10, 20, 5}, {10, 220, 5}, {-190, 20, 5}}), s);
  EXPECT_EQ(f.how, "tinh tien + xoay yaw + ty le");
  EXPECT_NEAR(f.s, 2.0, 1e-12);
  EXPECT_NEAR(f.th, M_PI / 2, 1e-12);
  EXPECT_NEAR((f.t - Eigen::Vector3d(10, 20, 5)).norm(), 0.0, 1e-9);
  // Scale acts on heights too: 10 becomes 20, so the vertical shift must be -10 to reach the
  // target height of 10.
  f = fit_transform(rows({{0, 0, 10}, {100, 0, 10}, {0, 100, 10}}),
                    rows({{0, 0, 10}, {200, 0, 10}, {0, 200, 10}}), s);
  EXPECT_NEAR(f.t[2], -10.0, 1e-9);
  // not-finite input is refused instead of fitted into NaN
  EXPECT_THROW(fit_transform(rows({{0, 0, NAN}, {100, 0, 0}, {0, 100, 0}}),
                             rows({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), s),
               ValueError);
}

TEST(DrimbleCrs, Tm3GuessLandsOnTheOrigin) {
  // A point surveyed in VN-2000 TM-3 105.75, placed 1 km from an origin in UTM 48N.
  Settings s;
  std::array<double, 2> origin{587000.0, 2322000.0};
  auto ll = origin_lonlat(origin, 32648);
  auto wkt = pelsor::target_crs_wkt("vn2000-tm3:105.75", ll[0], ll[1]);
  ASSERT_TRUE(wkt);
  Transform to_utm(*wkt, 32648);
  // The inverse turns a known UTM position into TM-3 coordinates, so the expected offsets of 1000
  // and 0 are known beforehand.
  auto tm = to_utm.inverse(origin[0] + 1000.0, origin[1]);
  std::vector<ControlPoint> pts(3);
  // All three points are identical, which makes the median that guess_crs tests exactly this
  // position.
  for (auto& p : pts) p.x = tm[0], p.y = tm[1], p.z = 10.0;
  TargetCrs target = [](const std::string& sp, double lo, double la) {
    return pelsor::target_crs_wkt(sp, lo, la);
  };
  // Without a longitude and latitude, guess_crs has to derive them from the origin itself.
  EXPECT_EQ(guess_crs(pts, origin, 32648, std::nullopt, std::nullopt, s, target),
            "vn2000-tm3:105.75");
  // The padded upper-case label also checks that stripping and lower-casing happen before the
  // comparison with "auto".
  EXPECT_EQ(to_local(pts, std::string(" AUTO "), origin, 32648, s, target), "vn2000-tm3:105.75");
  EXPECT_NEAR(pts[0].E, 1000.0, 0.01);
  EXPECT_NEAR(pts[0].N, 0.0, 0.01);
  EXPECT_THROW(to_local(pts, std::string("bogus"), origin, 32648, s, target), ValueError);
  EXPECT_EQ(meridian_text(105.0), "105");
}

// An existing suffix is replaced, while a leading dot does not start one, so ".hidden" gains
// ".html". Repeated slashes and "./" collapse, and a path without a file name is refused.
TEST(DrimbleReport, FileNamesFollowPathlib) {
  EXPECT_EQ(report_paths("ket_qua.old").json, "ket_qua.json");
  EXPECT_EQ(report_paths("out/a/bao_cao.html").csv, "out/a/bao_cao.csv");
  EXPECT_EQ(report_paths("out/a/bao_cao").parent, "out/a");
  EXPECT_EQ(report_paths("./x//.hidden").html, "x/.hidden.html");
  EXPECT_THROW(report_paths("."), ValueError);
  EXPECT_THROW(report_paths(""), ValueError);
}

// UTM zones map to 32600 plus the zone in the north and 32700 plus the zone in the south, so 48 S
// gives 32748. A missing zone leaves plain "utm", and a datum name alone gives no label.
TEST(DrimbleOdm, HeaderLabels) {
  EXPECT_EQ(odm_header_spec("EPSG: 32648"), "epsg:32648");
  EXPECT_EQ(odm_header_spec("epsg:4326"), "wgs84");
  EXPECT_EQ(odm_header_spec("WGS84 UTM 49N"), "epsg:32649");
  EXPECT_EQ(odm_header_spec("WGS84 UTM 48 S"), "epsg:32748");
  EXPECT_EQ(odm_header_spec("WGS84 UTM"), "utm");
  EXPECT_EQ(odm_header_spec("+proj=utm +zone=48 +datum=WGS84"), "+proj=utm +zone=48 +datum=WGS84");
  EXPECT_FALSE(odm_header_spec("WGS84"));
}
