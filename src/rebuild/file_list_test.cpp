// Tests of the folder scanner.
#include "rebuild/file_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"
#include "test_util.h"

namespace {

// The entries of a folder in the order the enumeration delivers them, without "." and "..".
std::vector<std::string> enumeration_order(const std::string& folder) {
  std::vector<std::string> names;
  FolderEntry entry;
  FolderEnumeration* e = folder_begin(folder.c_str(), &entry);
  // Without an enumeration the list stays empty, so expected_walk records nothing below such a
  // folder.
  if (e == nullptr) return names;
  // The first entry is already filled in by folder_begin, so the body must run before the first
  // folder_next; a loop that advanced first would lose that name.
  do {
    if (strcmp(entry.name, ".") != 0 && strcmp(entry.name, "..") != 0) names.push_back(entry.name);
  } while (folder_next(e, &entry));
  folder_end(e);
  return names;
}

// The files a depth-first, pre-order walk in enumeration order must record.
void expected_walk(const std::string& folder, const std::string& prefix, std::vector<std::string>& out) {
  for (const std::string& name : enumeration_order(folder)) {
    std::string path = folder + "/" + name;
    struct stat st;
    // A link is judged as itself here and not as its target, so the recursion cannot run in
    // circles.
    lstat(path.c_str(), &st);
    if (S_ISDIR(st.st_mode))
      expected_walk(path, prefix + name + kHostSeparator, out);
    else
      out.push_back(prefix + name);
  }
}

std::vector<std::string> walk() { return scan_folder(".", {}); }

TEST(ScanFolder, DepthFirstInEnumerationOrderWithDotFiles) {
  ScopedTempDir dir;
  make_dirs("d/e/f");
  make_dirs("empty");
  write_file("a.txt", "1");
  write_file("b.txt", "2");
  write_file(".hidden", "");
  write_file("d/c.txt", "3");
  write_file("d/e/f/deep", "4");
  write_file("d/e/.x", "5");
  std::vector<std::string> expected;
  expected_walk(".", "", expected);
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(walk(), expected);
  // A second walk finds the same, and nothing of the first.
  EXPECT_EQ(walk(), expected);
}

TEST(ScanFolder, EmptyTreeYieldsNothing) {
  ScopedTempDir dir;
  make_dirs("a/b");
  make_dirs("c");
  EXPECT_EQ(walk(), std::vector<std::string>());
}

TEST(StoredName, HostSeparatorsBecomeBackslashes) {
  char name[32];
  std::string path = std::string("a") + kHostSeparator + "b" + kHostSeparator + "c.txt";
  host_path_to_stored_name(path.c_str(), name, sizeof name);
  EXPECT_STREQ(name, "a\\b\\c.txt");
}

}  // namespace
