// Tests of the plan from the names: which entries wait for which.
#include "extract/name_plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// A path with '/' written as the host's separator.
std::string host(std::string path) {
  for (char& c : path)
    if (c == '/') c = kHostSeparator;
  return path;
}

bool no_link(const char*) { return false; }
bool l_is_link(const char* path) { return strcmp(path, "L") == 0; }

struct Case {
  const char* what;
  std::vector<const char*> paths;  // planned in this order; the last one's step is looked at
  uint64_t after;                  // 1 + the place of the entry it waits for, 0: none
  bool alone = false;
};

TEST(NamePlan, AnEntryWaitsForTheLatestEntryWhoseNamesItMayMeet) {
  const Case cases[] = {
      {"one folder spelled alike", {"a/x", "a/y"}, 0},
      {"one folder spelled two ways", {"a/x", "A/y"}, 1},
      {"one file spelled two ways", {"a/x", "a/X"}, 1},
      {"the same name twice", {"x", "y", "x"}, 1},
      {"a file, then a folder of its name", {"a", "b", "a/b"}, 1},
      {"a folder, then a file of its name", {"a/b", "A"}, 1},
      {"a dot at the end of a folder's name", {"d1/x", "d1./x"}, 1},
      {"a space at the end of a file's name", {"x", "x "}, 1},
      {"empty and dot components", {"d/x", "d//./x"}, 1},
      {"Latin-1 letters", {"\xC3\x84/x", "\xC3\xA4/y"}, 1},  // Ä, ä
      {"Latin Extended-A", {"\xC4\x8C", "\xC4\x8D"}, 1},     // Č, č
      {"Greek", {"\xCE\xA9", "\xCF\x89"}, 1},                // Ω, ω
      {"Cyrillic", {"\xD0\x96", "\xD0\xB6"}, 1},             // Ж, ж
      {"letters of no pair", {"\xE4\xB8\xAD", "\xE6\x96\x87"}, 0},
      {"the latest of several", {"a/x", "A/y", "b", "a/z"}, 2},
      {"deeper folders alike, one above spelled otherwise", {"a/b/x", "A/b/y"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NamePlan plan;
    plan.is_link = no_link;
    PlanStep step;
    for (size_t i = 0; i < c.paths.size(); i++) step = plan_entry(plan, host(c.paths[i]), i, 0);
    EXPECT_EQ(step.after, c.after);
    EXPECT_FALSE(step.alone);
  }
}

TEST(NamePlan, AnEntryThroughALinkOrNamedAsATemporaryRunsAlone) {
  NamePlan plan;
  plan.is_link = l_is_link;
  EXPECT_FALSE(plan_entry(plan, host("R/f"), 0, 0).alone);
  PlanStep through = plan_entry(plan, host("L/f"), 1, 0);
  EXPECT_TRUE(through.alone);
  EXPECT_EQ(through.after, 1u);  // every entry before it
  PlanStep temporary = plan_entry(plan, host("d/.vorlix-0a1b2c3d.part"), 2, 0);
  EXPECT_TRUE(temporary.alone);
  EXPECT_EQ(temporary.after, 2u);
  EXPECT_FALSE(plan_entry(plan, host("d/.vorlix-x3"), 3, 0).alone);
}

TEST(NamePlan, UsesOfRetiredEntriesAreLetGo) {
  NamePlan plan;
  plan.is_link = no_link;
  for (uint64_t i = 0; i < 5000; i++)
    plan_entry(plan, host("d" + std::to_string(i % 7) + "/f" + std::to_string(i)), i, i);
  EXPECT_LT(plan.uses.size(), 2100u);
  // What is let go is only what no entry in work uses: a name used again still waits.
  EXPECT_EQ(plan_entry(plan, host("d1/f4999"), 5000, 4999).after, 5000u);
}

}  // namespace
