// The shipped sample archives stay current: the generator, run with this build, makes the same
// members (only the build time and the walk order of a fresh build may differ).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "e2e_util.h"

namespace {

TEST(Samples, ShippedArchivesMatchAFreshBuildOfTheSampleFolder) {
  ScopedTempDir dir;
  std::string samples = source_dir() + "/samples";
  std::string command = "bash " + samples + "/make_samples.sh " + tool_path() + " " + dir.path;
  ASSERT_EQ(system(command.c_str()), 0);

  EXPECT_EQ(read_file(dir.path + "/sample.dat"), read_file(samples + "/sample.dat"));

  auto members = [](const std::string& base) {
    std::map<std::u16string, Bytes> by_name;
    for (const ParsedEntry& e : parse_pair(base).entries) by_name[e.name] = e.member;
    return by_name;
  };
  std::map<std::u16string, Bytes> shipped = members(samples + "/sample");
  std::map<std::u16string, Bytes> fresh = members(dir.path + "/sample");
  EXPECT_EQ(shipped.size(), list_tree(samples + "/folder").size());
  EXPECT_TRUE(shipped == fresh) << "run samples/make_samples.sh and commit the sample archives";

  make_dirs("out");
  ToolResult r = run_tool({samples + "/sample.zpk", "out"});
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> files = list_tree(samples + "/folder");
  EXPECT_EQ(list_tree("out"), files);
  for (const std::string& f : files) EXPECT_EQ(read_file("out/" + f), read_file(samples + "/folder/" + f)) << f;
}

}  // namespace
