// Tests of the end of a run on POSIX hosts: interrupts and a standard output that loses writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

// Writes a line to a standard output on the full device, then ends the run as end says.
void write_to_full_device(bool check_here) {
  if (freopen("/dev/full", "w", stdout) == nullptr) _exit(3);
  setbuf(stdout, nullptr);
  errno = 0;
  fputs("- a line that is lost\n", stdout);
  if (check_here) check_standard_output();
  end_run(0);
}

TEST(StandardOutputDeathTest, ALostWriteEndsTheRunWithTheSystemError) {
  EXPECT_EXIT(write_to_full_device(true), ::testing::ExitedWithCode(1), "^\nError: No space left on device\n$");
  EXPECT_EXIT(write_to_full_device(false), ::testing::ExitedWithCode(1), "^\nError: No space left on device\n$");
  // An output that has lost nothing lets a success be one.
  EXPECT_EXIT(
      {
        fputs("", stdout);
        check_standard_output();
        end_run(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
