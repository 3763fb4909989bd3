// Tests of the output gate.
#include "extract/output_gate.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/checked_io.h"
#include "core/failure.h"
#include "format/archive_format.h"
#include "platform/platform.h"
#include "test_util.h"

namespace {

// Only a component of exactly two dots counts as "..", so a\...\x and ..a\x pass while a/.. is
// refused. C:x.fx is refused on every host, because the drive check asks only for a letter and a
// colon; 1:x gets past that check and is left to the host's rule for streams.
TEST(NameLeadsOutside, Cases) {
  struct Case {
    const char* name;
    bool outside;
  };
  const Case cases[] = {
      {"\\x.fx", true},
      {"/x.fx", true},
      {"C:x.fx", true},
      {"z:\\x", true},
      {"..\\x.fx", true},
      {"a\\..\\..\\x.fx", true},
      {"a/..", true},
      {"..", true},
      {"a\\...\\x", false},
      {"..a\\x", false},
      {"a..\\b", false},
      {"a\\b.txt", false},
      {"", false},
      // On Windows a ':' names a stream of another file: "a:b" would write the stream b of a.
      {"1:x", kHostSeparator == '\\'},
      {"a\\b:c.txt", kHostSeparator == '\\'},
  };
  for (const Case& c : cases) EXPECT_EQ(name_leads_outside(c.name), c.outside) << c.name;
}

TEST(MakeParentFolders, CreatesEveryLevelAtEitherSeparator) {
  ScopedTempDir dir;
  char path[64];
  stored_name_to_host_path("a\\b/c.txt", path, sizeof path);
  EXPECT_EQ(std::string(path), std::string("a") + kHostSeparator + "b" + kHostSeparator + "c.txt");
  std::vector<uint16_t> made;
  EXPECT_EQ(make_parent_folders(path, &made), 0);
  // The separators stand at indexes 1 and 3. The search from the innermost folder fails on a/b
  // with ENOENT, makes a (1), then goes back inwards and makes a/b (3), so the lengths come
  // outermost first.
  EXPECT_EQ(made, std::vector<uint16_t>({1, 3}));
  // list_tree gives files and leaves folders out, so it is empty here although a/b exists;
  // file_exists answers for folders too.
  EXPECT_EQ(list_tree("."), std::vector<std::string>());
  EXPECT_TRUE(file_exists("a/b"));
  EXPECT_FALSE(file_exists("a/b/c.txt"));
  // make_parent_folders appends to made, so the lengths from the first call would otherwise still
  // be there.
  made.clear();
  EXPECT_EQ(make_parent_folders(path, &made), 0);  // there already: nothing made, no failure
  EXPECT_TRUE(made.empty());
  // The path has to be a writable array: make_parent_folders ends it at each separator in turn and
  // then puts the separator back.
  char plain[] = "plain.txt";
  EXPECT_EQ(make_parent_folders(plain, nullptr), 0);
  EXPECT_FALSE(file_exists("plain.txt"));
}

TEST(CreateEntryFile, ExclusiveWithTheFoldersCause) {
  ScopedTempDir dir;
  int error = 0;
  char path[64];
  stored_name_to_host_path("d\\e\\f.txt", path, sizeof path);
  FILE* f = create_entry_file(path, nullptr, &error);
  ASSERT_NE(f, nullptr);
  fclose(f);
  // Anything at the path, a file or a folder, is never opened.
  EXPECT_EQ(create_entry_file(path, nullptr, &error), nullptr);
  EXPECT_EQ(error, EEXIST);
  char folder[] = "d";
  EXPECT_EQ(create_entry_file(folder, nullptr, &error), nullptr);
  EXPECT_EQ(error, EEXIST);
  // A file where a folder would be: the folder's failure is the reason.
  stored_name_to_host_path("d\\e\\f.txt\\g\\h.txt", path, sizeof path);
  // Only ENOENT leads to the making of folders; a system that answers the first attempt with
  // ENOTDIR has that errno handed straight on.
  EXPECT_EQ(create_entry_file(path, nullptr, &error), nullptr);
  EXPECT_EQ(error, ENOTDIR);
}

// Shows one member to the gate as the extractor does: lists it and returns its output file opened
// for writing, or null when the member is not to be written. A failed open ends the run.
FILE* create_output(const char* name, uint32_t offset, uint32_t size, const Selection& selection = Selection(),
                    bool list_only = false) {
  GateVerdict verdict = gate_verdict(selection, list_only, name);
  if (verdict == GateVerdict::filtered) return nullptr;
  char line[kListingLineRoom];
  format_listing_line(line, sizeof line, offset, size, name);
  fputs(line, stdout);
  if (verdict == GateVerdict::listed) return nullptr;
  char path[kNameUtf8Room];
  stored_name_to_host_path(name, path, sizeof path);
  Failure failure;
  OverwritePolicy overwrite;
  FILE* file = open_output(name, path, nullptr, 0, overwrite, ReportSink(), &failure);
  // A null file alone does not tell a failure from a member left unwritten on purpose; only
  // failure does.
  if (failed(failure)) report_failure(failure, name);
  return file;
}

class Gate : public ::testing::Test {
 protected:
  ScopedTempDir dir_;
};

TEST_F(Gate, ListingLineAndListOnly) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(create_output("anrs\\10359.ani", 0x618, 123, Selection(), true), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  00000618 123        anrs\\10359.ani\n");
  EXPECT_EQ(list_tree("."), std::vector<std::string>());
}

TEST_F(Gate, FilterLeavesNoLine) {
  Selection fx;
  fx.filter_pattern = "*.fx";
  testing::internal::CaptureStdout();
  EXPECT_EQ(create_output("a.txt", 0, 1, fx), nullptr);
  // The pattern ignores case and its star also spans the separator, so b\c.FX is taken; 520 is 208
  // in hex.
  FILE* f = create_output("b\\c.FX", 520, 2, fx);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  00000208 2          b\\c.FX\n");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(list_tree("."), std::vector<std::string>({"b/c.FX"}));
}

TEST_F(Gate, NamesLeadingOutsideAreListedAndNotWritten) {
  make_dirs("out");
  // Working one folder down keeps the target of ..\x.fx inside the temporary folder, where
  // list_tree would find it after the step back up.
  ASSERT_EQ(chdir("out"), 0);
  testing::internal::CaptureStdout();
  for (const char* name : {"\\x", "/x", "C:x.fx", "..\\x.fx", "a\\..\\..\\x.fx", "a/.."})
    EXPECT_EQ(create_output(name, 0, 0), nullptr) << name;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  00000000 0          a\\..\\..\\x.fx\n"), std::string::npos);
  EXPECT_EQ(chdir(".."), 0);
  EXPECT_EQ(list_tree("."), std::vector<std::string>());
  EXPECT_FALSE(file_exists("a"));
}

TEST_F(Gate, WritesUnderTheStoredPath) {
  testing::internal::CaptureStdout();
  FILE* f = create_output("a\\b/c.txt", 0, 3);
  ASSERT_NE(f, nullptr);
  fputs("abc", f);
  fclose(f);
  FILE* g = create_output("..a\\b..c", 0, 3);
  ASSERT_NE(g, nullptr);
  fclose(g);
  // The capture has to be ended even though its text is not wanted, since googletest allows one
  // capture of stdout at a time.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(list_tree("."), std::vector<std::string>({"..a/b..c", "a/b/c.txt"}));
  EXPECT_EQ(read_file("a/b/c.txt"), bytes_of("abc"));
}

}  // namespace
