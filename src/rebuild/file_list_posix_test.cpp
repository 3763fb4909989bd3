// Tests of the folder scanner on POSIX hosts: links, FIFOs, paths past the buffer, files left out
// by identity and folders that cannot be listed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "rebuild/file_list.h"
#include "test_util.h"

namespace {

// The files the walk of the working directory finds.
std::vector<std::string> walk_added(const std::vector<FileIdentity>& left_out = {}) {
  return scan_folder(".", left_out);
}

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

TEST(ScanFolder, FilesSetAsLeftOutAreLeftOutWhateverNameReachesThem) {
  ScopedTempDir dir;
  make_dirs("d");
  write_file("out.zpk", "being written");
  write_file("kept", "x");
  ASSERT_EQ(link("out.zpk", "d/hard"), 0);
  ASSERT_EQ(symlink("../out.zpk", "d/soft"), 0);
  FileIdentity output;
  ASSERT_EQ(path_identity("out.zpk", &output), 0);
  testing::internal::CaptureStdout();
  std::vector<std::string> got = walk_added({output});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, std::vector<std::string>({"kept"}));
  for (const char* name : {"out.zpk", "d\\hard", "d\\soft"})
    EXPECT_NE(out.find(std::string("\nAlert: ") + name + " is an output of this build, left out\n"), std::string::npos)
        << name << out;
}

TEST(ScanFolder, AFolderThatCannotBeListedIsNamedWithTheReason) {
  ScopedTempDir dir;
  // A folder that vanished between its parent's listing and its own.
  testing::internal::CaptureStdout();
  EXPECT_EQ(scan_folder("./gone/deeper", {}), std::vector<std::string>());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nAlert: the folder gone\\deeper cannot be listed (No such file or directory), its files are left out\n");
}

TEST(ScanFolder, PathPastTheBufferStopsTheWalkWithItsRefusal) {
  ScopedTempDir dir;
  // 20 folders of 200 bytes a level hold a file of 100 bytes: "./" and the path pass 4096 bytes.
  std::string level(200, 'd');
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(mkdir(level.c_str(), 0700), 0);
    ASSERT_EQ(chdir(level.c_str()), 0);
  }
  write_file(std::string(100, 'f'), "x");
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  int found = 0;
  DriverResult walked = scan_folder_each(".", {}, ReportSink(), [&found](const std::string&, uint64_t) { found++; });
  ASSERT_EQ(walked.failure.kind, FailureKind::message);
  EXPECT_TRUE(std::regex_match(
      walked.text, std::regex("\nError: the path d+(\\\\d+)*\\\\f+ is too long \\(at most 4095 bytes\\)\n")))
      << walked.text;
  EXPECT_EQ(found, 0);
  // The refusal belongs to that walk alone: the next one in the same process goes its own way.
  std::string kept(200, 'd');
  ASSERT_EQ(rename(kept.c_str(), "short"), 0);
  ASSERT_EQ(chdir("short"), 0);
  walked = scan_folder_each(".", {}, ReportSink(), [&found](const std::string&, uint64_t) { found++; });
  EXPECT_FALSE(failed(walked)) << walked.text;
  EXPECT_EQ(walked.count, 1);
}

}  // namespace
