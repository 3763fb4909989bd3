// Tests of the selection by -f, -i and -x.
#include "format/selection.h"

#include <gtest/gtest.h>

namespace {

TEST(Selection, FilterAndIncludesAddExcludesLeaveOut) {
  struct Case {
    const char* filter;
    std::vector<const char*> includes, excludes;
    const char* name;
    bool taken;
  };
  const Case cases[] = {
      {nullptr, {}, {}, "any\\thing", true},
      {"*.fx", {}, {}, "a\\b.fx", true},
      {"*.fx", {}, {}, "a\\b.ani", false},
      // -i adds to -f, and stands alone without it.
      {"*.fx", {"maps/*"}, {}, "maps\\x.dds", true},
      {nullptr, {"maps/*", "*.wav"}, {}, "sound\\x.WAV", true},
      {nullptr, {"maps/*"}, {}, "anrs\\x.fx", false},
      // -x leaves out whatever added it, and without -f or -i leaves out of everything.
      {nullptr, {}, {"*old*"}, "maps\\old\\a.fx", false},
      {nullptr, {}, {"*old*"}, "maps\\new\\a.fx", true},
      {"maps/*", {}, {"*.bak", "maps\\old\\*"}, "maps/OLD/a.fx", false},
      {"maps/*", {}, {"*.bak", "maps\\old\\*"}, "maps\\new\\a.fx", true},
      {nullptr, {"*"}, {"*"}, "a", false},
  };
  for (const Case& c : cases) {
    Selection selection;
    selection.filter_pattern = c.filter;
    selection.include_patterns = c.includes;
    selection.exclude_patterns = c.excludes;
    EXPECT_EQ(selection_takes(selection, c.name), c.taken) << c.name;
  }
}

TEST(Selection, TheTallySaysWhichPatternsMatchedAndWhetherAnythingWasTaken) {
  Selection selection;
  selection.filter_pattern = "*.fx";
  selection.include_patterns = {"maps/*", "*.wav"};
  start_selection_tally(selection);
  Selection copy = selection;  // as a driver's options hold it
  // Both the first patterns match: each is tallied, though the first alone takes the name.
  EXPECT_TRUE(selection_takes(copy, "maps\\b.fx"));
  EXPECT_TRUE(selection.tally->matched[0]);
  EXPECT_TRUE(selection.tally->matched[1]);
  EXPECT_FALSE(selection.tally->matched[2]);
  EXPECT_TRUE(selection.tally->taken);
  // A name that a pattern matches and -x leaves out: matched, and nothing taken.
  Selection excluded;
  excluded.include_patterns = {"*"};
  excluded.exclude_patterns = {"*.bak"};
  start_selection_tally(excluded);
  EXPECT_FALSE(selection_takes(excluded, "a.bak"));
  EXPECT_TRUE(excluded.tally->matched[0]);
  EXPECT_FALSE(excluded.tally->taken);
}

}  // namespace
