// Tests of the folder scanner on POSIX hosts: links, FIFOs and paths past the buffer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rebuild/file_list.h"
#include "test_util.h"

namespace {

// The files the walk of the working directory adds to the (process-wide) list.
std::vector<std::string> walk_added() {
  int before = 0;
  file_list_get(&before);
  char path[kPathBufferSize] = ".";
  scan_folder(path);
  int count = 0;
  char** paths = file_list_get(&count);
  return std::vector<std::string>(paths + before, paths + count);
}

void walk() { walk_added(); }

TEST(ScanFolder, LinksToFoldersAndSpecialFilesAreLeftOutWithAnAlert) {
  ScopedTempDir dir;
  make_dirs("real");
  write_file("real/f", "x");
  ASSERT_EQ(symlink("real", "loop"), 0);
  ASSERT_EQ(symlink("..", "real/up"), 0);
  ASSERT_EQ(symlink("real/f", "file_link"), 0);
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  testing::internal::CaptureStdout();
  std::vector<std::string> got = walk_added();
  std::string out = testing::internal::GetCapturedStdout();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, std::vector<std::string>({"file_link", "real/f"}));
  EXPECT_NE(out.find("\nAlert: loop is a link to a folder, not followed\n"), std::string::npos);
  EXPECT_NE(out.find("\nAlert: real\\up is a link to a folder, not followed\n"), std::string::npos);
  EXPECT_NE(out.find("\nAlert: pipe is not a regular file or folder, left out\n"), std::string::npos);
}

TEST(ScanFolderDeathTest, PathPastTheBufferEndsTheRun) {
  ScopedTempDir dir;
  // 20 folders of 200 bytes a level hold a file of 100 bytes: "./" and the path pass 4096 bytes.
  std::string level(200, 'd');
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(mkdir(level.c_str(), 0700), 0);
    ASSERT_EQ(chdir(level.c_str()), 0);
  }
  write_file(std::string(100, 'f'), "x");
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        walk();
      },
      ::testing::ExitedWithCode(1), "\nError: the path d+(\\\\d+)*\\\\f+ is too long \\(at most 4095 bytes\\)\n");
}

}  // namespace
