// End-to-end tests of the engine's limits: members held in pieces, and a run without threads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "e2e_util.h"

namespace {

TEST(Engine, LargeMembersStreamWithinAMemoryLimit) {
  // Two members of 300 MiB each under a limit of 512 MiB of address space, on every processor:
  // nothing holds a member whole.
  ScopedTempDir dir;
  Bytes zeros(300u << 20, 0);
  write_pair("a", {{"one.bin", member_bytes(zeros)}, {"two.bin", member_bytes(zeros)}});
  make_dirs("out");
  ToolRun run;
  run.args = {"a.zpk", "out"};
  run.memory_limit = 512ul << 20;
  ToolResult r = run_tool(run);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* name : {"out/one.bin", "out/two.bin"}) {
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0) << name;
    EXPECT_EQ(static_cast<size_t>(st.st_size), zeros.size()) << name;
  }
}

TEST(Engine, NoThreadMeansTheOneProcessorWay) {
  if (!can_run_as("nobody")) GTEST_SKIP() << "no user to limit";
  if (under_sanitizer()) GTEST_SKIP() << "the sanitizer's runtime starts threads of its own";
  ScopedTempDir dir;
  std::vector<Member> members;
  for (int i = 0; i < 40; i++)
    members.push_back({"d" + std::to_string(i % 3) + "\\f" + std::to_string(i) + ".txt",
                       member_bytes(bytes_of(std::string(static_cast<size_t>(100 + i * 37), 'a' + i % 26)))});
  write_pair("a", members);
  ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  std::vector<std::string> trees;
  std::vector<std::string> outputs;
  for (bool limited : {false, true}) {
    std::string out = limited ? "limited" : "plain";
    make_dirs(out);
    ASSERT_EQ(chmod(out.c_str(), 0777), 0);
    ToolRun run;
    run.args = {"a.zpk", out};
    run.user = "nobody";
    run.one_processor = !limited;
    // One process for the user: the tool itself. No thread can be started.
    run.process_limit = limited ? 1 : 0;
    ToolResult r = run_tool(run);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.signal, 0);
    std::string text = r.out;
    size_t folder = text.find("- set folder " + out);
    ASSERT_NE(folder, std::string::npos);
    text.erase(folder, std::string("- set folder ").size() + out.size());
    outputs.push_back(text);
    std::string files;
    for (const std::string& name : list_tree(out))
      files += name + "=" + std::to_string(read_file(out + "/" + name).size()) + "\n";
    trees.push_back(files);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(trees[0], trees[1]);
  // Again over the files just extracted: the old files are let go without a thread of their own.
  for (bool limited : {false, true}) {
    std::string out = limited ? "limited" : "plain";
    ToolRun run;
    run.args = {"-y", "a.zpk", out};
    run.user = "nobody";
    run.one_processor = !limited;
    run.process_limit = limited ? 1 : 0;
    ToolResult r = run_tool(run);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.signal, 0);
    std::string files;
    for (const std::string& name : list_tree(out))
      files += name + "=" + std::to_string(read_file(out + "/" + name).size()) + "\n";
    EXPECT_EQ(files, trees[0]) << out;
  }
  // A build of what was extracted, without threads too, stores the same chunks.
  std::vector<Bytes> stores;
  for (bool limited : {false, true}) {
    std::string base = limited ? "limited_build" : "plain_build";
    ToolRun run;
    run.args = {"-b", base + ".zpk", "plain"};
    run.user = "nobody";
    run.one_processor = !limited;
    run.process_limit = limited ? 1 : 0;
    ToolResult r = run_tool(run);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.signal, 0);
    stores.push_back(read_file(base + ".zpk"));
  }
  EXPECT_FALSE(stores[0].empty());
  EXPECT_TRUE(stores[0] == stores[1]);
}

}  // namespace
