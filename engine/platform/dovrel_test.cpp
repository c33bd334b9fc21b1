// The metrics log's number texts and file against the host's own (the texts below are
// the host module's answers), and its stage rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"
#include "base/pyjson.hpp"
#include "platform/dovrel.hpp"

using namespace velmora;
namespace fs = std::filesystem;

// The cases with given decimals pin the rounding of the exact binary value: 2.675 is stored
// slightly below itself and gives "2.67", 0.05 slightly above and gives "0.1", while 1234.5 is a
// true tie and goes to the even "1234".
TEST(DovRel, NumbersAsTheHostShowsThem) {
  struct Case {
    double x;
    std::optional<int> nd;
    const char* want;
  } cases[] = {
      {0.1234, {}, "0.123"}, {250.0, {}, "250"},      {12.5, {}, "12.5"},
      {-0.0004, {}, "0"},    {1e6, {}, "1000000"},    {std::nan(""), {}, "nan"},
      {INFINITY, {}, "inf"}, {9.9996, {}, "10"},      {99.995, {}, "100"},
      {0.0, {}, "0"},        {-3.14159, {}, "-3.142"}, {2.675, 2, "2.67"},
      {0.05, 1, "0.1"},      {1234.5, 0, "1234"},     {-0.04, 1, "-0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(dovrel::num(c.x, c.nd), c.want) << c.x;
}

// Pins keys in insertion order, empty containers on one line, and non-ASCII text written as it is
// instead of as escapes.
TEST(DovRel, IndentedJsonAsTheHostWritesIt) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["a"] = nlohmann::ordered_json::array();
  v["b"] = nlohmann::ordered_json::object();
  v["c"] = nlohmann::ordered_json::array({1, {{"d", 2.5}, {"e", nullptr}}});
  v["é"] = "ư\"";
  EXPECT_EQ(py_json_dumps(v, 1),
            "{\n \"a\": [],\n \"b\": {},\n \"c\": [\n  1,\n  {\n   \"d\": 2.5,\n   \"e\": null\n  "
            "}\n ],\n \"é\": \"ư\\\"\"\n}");
}

TEST(DovRel, StagesRowsAndFile) {
  dovrel::DovRel dv("2d", {"a", "b"});
  dv.stage(0);
  dv.put("ảnh", "3", {{"images", 3}, {"bad", NAN}});
  dv.stage(1);
  // The refused index must not disturb stage 1, which finish() then closes.
  EXPECT_THROW(dv.stage(2), IndexError);
  dv.finish();
  EXPECT_EQ(dv.rows(), (std::vector<std::pair<std::string, std::string>>{{"ảnh", "3"}}));
  const auto j = dv.as_json();
  EXPECT_EQ(j["stages"][1]["name"], "b");
  EXPECT_GE(j["stages"][0]["seconds"].get<double>(), 0.0);
  EXPECT_EQ(j["rows"][0]["value"]["bad"], "nan");  // not a number: its text
  const fs::path dir = fs::temp_directory_path() / ("dovrel_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  dv.write((dir / "m_dev.json").string());
  std::ifstream f(dir / "m_dev.json");
  std::stringstream ss;
  ss << f.rdbuf();
  // The comparison holds because finish() stored the total; a live total would differ between the
  // two as_json() calls.
  EXPECT_EQ(ss.str(), py_json_dumps(dv.as_json(), 1));  // fixed once finished
  // One entry in the folder shows that the temporary file was renamed and not left beside the
  // target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // The temporary file cannot be created in a folder that does not exist, so the error comes
  // before anything is written.
  EXPECT_THROW(dv.write((dir / "missing" / "x.json").string()), OSError);
  fs::remove_all(dir);
}
