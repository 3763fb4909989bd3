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

// The death tests of the registry run their body in a forked child that shares this folder (a
// Windows death test starts the program anew, in a folder of its own).
// The registry of temporary files: what a failed end of the run does with each registered file.
class TemporaryFiles : public ::testing::Test {
 protected:
  // A file of the test's folder, by its absolute name (the registry's names hold after a change of
  // folder), created with the given contents.
  std::string file(const std::string& name, const std::string& contents) {
    std::string path = dir_.path + "/" + name;
    write_file(path, contents);
    return path;
  }
  ScopedTempDir dir_;
};

TEST_F(TemporaryFiles, AFailedEndRemovesWhatIsStillRegistered) {
  std::string a = file("a.part", "a"), b = file("b.part", "b");
  EXPECT_EXIT(
      {
        add_temporary_file(a.c_str());
        add_temporary_file(b.c_str(), "never used");
        drop_temporary_file(b.c_str());
        end_run(1);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(file_exists(a));
  EXPECT_TRUE(file_exists(b));
  // A success leaves them all.
  EXPECT_EXIT(
      {
        add_temporary_file(b.c_str());
        end_run(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(file_exists(b));
}

TEST_F(TemporaryFiles, ACommittedPairIsFinishedOnceOneOutputHasBeenRenamed) {
  std::string data = file("x.zpk", "old store"), index = file("x.zdx", "old index");
  std::string data_part = file("x.zpk.part", "new store"), index_part = file("x.zdx.part", "new index");
  std::string spill = file("x.spill", "");
  // Committed, nothing renamed yet: the failure undoes the whole build.
  EXPECT_EXIT(
      {
        add_temporary_file(data_part.c_str(), data.c_str());
        add_temporary_file(index_part.c_str(), index.c_str());
        add_temporary_file(spill.c_str());
        commit_temporary_files();
        end_run(1);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(data), bytes_of("old store"));
  EXPECT_EQ(read_file(index), bytes_of("old index"));
  EXPECT_FALSE(file_exists(data_part));
  EXPECT_FALSE(file_exists(index_part));
  EXPECT_FALSE(file_exists(spill));

  // The store has taken its final name when the run fails: the index follows it, the spill goes.
  data_part = file("x.zpk.part", "new store");
  index_part = file("x.zdx.part", "new index");
  spill = file("x.spill", "");
  EXPECT_EXIT(
      {
        add_temporary_file(data_part.c_str(), data.c_str());
        add_temporary_file(index_part.c_str(), index.c_str());
        add_temporary_file(spill.c_str());
        commit_temporary_files();
        if (rename(data_part.c_str(), data.c_str()) != 0) _exit(3);
        drop_temporary_file(data_part.c_str());
        end_run(1);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(data), bytes_of("new store"));
  EXPECT_EQ(read_file(index), bytes_of("new index"));
  EXPECT_FALSE(file_exists(index_part));
  EXPECT_FALSE(file_exists(spill));
}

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
