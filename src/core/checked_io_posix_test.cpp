// Tests of the end of a run on POSIX hosts: interrupts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/checked_io.h"
#include "test_util.h"

namespace {

// Registers the build outputs of the test's folder, commits them when asked, and raises the signal.
void interrupt_build(const std::string& folder, bool committed, int signal_number) {
  add_temporary_file((folder + "/x.zpk.part").c_str(), (folder + "/x.zpk").c_str());
  add_temporary_file((folder + "/x.zdx.part").c_str(), (folder + "/x.zdx").c_str());
  add_temporary_file((folder + "/x.spill").c_str());
  if (committed) commit_temporary_files();
  raise(signal_number);
  _exit(7);
}

TEST(InterruptDeathTest, UndoesABuildAndFinishesACommittedOne) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "in progress");
    ScopedTempDir dir;
    write_file("x.zpk", "old store");
    write_file("x.zdx", "old index");
    write_file("x.zpk.part", "new store");
    write_file("x.zdx.part", "new index");
    write_file("x.spill", "");
    EXPECT_EXIT(interrupt_build(dir.path, committed, SIGTERM), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file("x.zpk"), bytes_of(committed ? "new store" : "old store"));
    EXPECT_EQ(read_file("x.zdx"), bytes_of(committed ? "new index" : "old index"));
    EXPECT_EQ(list_tree("."), std::vector<std::string>({"x.zdx", "x.zpk"}));
  }
}

}  // namespace
