/*
 * Checks the fact sinks and the host's error text through their public calls. The record is
 * compared as dumped text, which pins key order and number kinds at once, while the journal is
 * checked both for its present state and for its log.
 */
#include "base/host.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

using namespace velmora;

TEST(FactSink, RecordsKeepOrderKindsAndSubRecords) {
  FactRecord r;
  r.set("workers", 3LL);
  r.set("share", FactValue(0.25));
  r.set("path", FactValue(std::monostate{}));
  r.set("files", std::vector<std::string>{"a.jpg", "b.jpg"});
  Facts rec, sub;
  rec.set("regions", 2LL);
  rec.set("water", FactValue(std::vector<double>{1.5, 2.0}));
  rec.set("edit", true);
  sub.set("cells", 7LL);
  // The plain true under "edit" gives way to the sub-record, yet "edit" stays last, where rec
  // first set it.
  r.set_record("lowtex", rec, {{"edit", sub}});
  r.set("workers", 4LL);  // replaced in place
  r.erase("files");
  EXPECT_EQ(r.all().dump(),
            R"({"workers":4,"share":0.25,"path":null,"lowtex":{"regions":2,"water":[1.5,2.0],)"
            R"("edit":{"cells":7}}})");
  EXPECT_TRUE(r.all()["workers"].is_number_integer());
  // Numbers read back: integers, floats and truth values; nothing for the rest.
  r.set("on", true);
  r.set("name", std::string("x"));
  EXPECT_EQ(r.number("workers"), 4.0);
  EXPECT_EQ(r.number("share"), 0.25);
  EXPECT_EQ(r.number("on"), 1.0);
  EXPECT_EQ(r.number("name"), std::nullopt);
  EXPECT_EQ(r.number("path"), std::nullopt);
  EXPECT_EQ(r.number("missing"), std::nullopt);
}

TEST(FactSink, JournalKeepsRemovalsForTheReplay) {
  FactJournal j;
  j.set("a", 1LL);
  j.set("b", std::string("x"));
  j.erase("a");
  // Setting b again appends instead of replacing, so the log reads a=1, b="x", a removed, b=2.5:
  // four entries, with the removal at index 2.
  j.set("b", 2.5);
  EXPECT_EQ(j.get("a"), std::nullopt);
  EXPECT_EQ(j.number("b"), 2.5);
  ASSERT_EQ(j.entries().size(), 4u);
  EXPECT_EQ(j.entries()[2].key, "a");
  EXPECT_FALSE(j.entries()[2].value.has_value());
  EXPECT_EQ(j.entries()[3].value->dump(), "2.5");
}

TEST(Host, ErrorTextHoldsNoStop) {
  Host h;
  EXPECT_EQ(h.error_text(ValueError("bad")), "bad");
  EXPECT_EQ(h.error_text(Cancelled()), std::nullopt);
  h.describe = [](const std::exception& e) -> std::optional<std::string> {
    return std::string("host: ") + e.what();
  };
  EXPECT_EQ(h.error_text(ValueError("bad")), "host: bad");
  // Still nothing although describe would return a text for it: the stop is recognised before
  // describe is asked.
  EXPECT_EQ(h.error_text(Cancelled()), std::nullopt);
  // No sink: facts go nowhere.
  h.fact("x", 1LL);
}
