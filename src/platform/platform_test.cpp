// Tests of the platform layer that hold on every host: text conversion, file status, folders, the clock.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

std::string to_utf8(const std::u16string& text, size_t room = 1024) {
  std::u16string with_end = text + u'\0';
  std::string out(room, '\xEE');
  size_t n = utf16_to_utf8(reinterpret_cast<const uint16_t*>(with_end.data()), out.data(), room);
  if (n == 0) return "<fail>";
  EXPECT_EQ(out[n - 1], '\0');
  return out.substr(0, n - 1);
}

// The units, or u"<fail>".
std::u16string to_utf16(const std::string& text, size_t room = 1024) {
  std::u16string out(room, u'\xEEEE');
  size_t n = utf8_to_utf16(text.c_str(), reinterpret_cast<uint16_t*>(out.data()), room);
  if (n == 0) return u"<fail>";
  EXPECT_EQ(out[n - 1], u'\0');
  return out.substr(0, n - 1);
}

TEST(TextConversion, WellFormedTextRoundTrips) {
  const std::string texts[] = {
      "", "a\\b.txt", "caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xC2\xAA", "\xF0\x9F\x98\x80 emoji"};
  for (const std::string& t : texts) EXPECT_EQ(to_utf8(to_utf16(t)), t);
  EXPECT_EQ(to_utf16("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
}

TEST(TextConversion, MalformedUtf8IsRefused) {
  const std::string bad[] = {"\x80", "\xC0\xAF", "\xC3",        "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                             "\xFF", "ab\xC3(",  "\xF0\x9F\x98"};
  for (const std::string& t : bad) EXPECT_EQ(to_utf16(t), u"<fail>") << testing::PrintToString(t);
}

TEST(TextConversion, UnpairedSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(to_utf8(std::u16string(u"a") + char16_t(0xD800) + u"b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_utf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8(std::u16string(1, char16_t(0xD83D))), "\xEF\xBF\xBD");
}

TEST(TextConversion, RoomLimitsAreExact) {
  // Three units and the terminator fit four units, not three.
  EXPECT_EQ(to_utf16("abc", 4), u"abc");
  EXPECT_EQ(to_utf16("abc", 3), u"<fail>");
  EXPECT_EQ(to_utf16("\xF0\x9F\x98\x80", 2), u"<fail>");
  EXPECT_EQ(to_utf8(u"\x4E2D", 4), "\xE4\xB8\xAD");
  EXPECT_EQ(to_utf8(u"\x4E2D", 3), "<fail>");
}

TEST(FileNames, StatusMkdirCompare) {
  ScopedTempDir dir;
  FileStatus status;
  EXPECT_EQ(path_status("x", &status), -1);
  EXPECT_EQ(make_folder("x"), 0);
  EXPECT_EQ(make_folder("x"), -1);
  ASSERT_EQ(path_status("x", &status), 0);
  EXPECT_TRUE(status.is_folder);
  write_file("x/f", "12345");
  ASSERT_EQ(path_status("x/f", &status), 0);
  EXPECT_FALSE(status.is_folder);
  EXPECT_EQ(status.size, 5u);
  EXPECT_EQ(compare_no_case("ZPK", "zpk"), 0);
  EXPECT_NE(compare_no_case("zpk", "zdx"), 0);
}

// An identity whose file number could not be had is the same as none, not even as another such.
TEST(FileIdentities, UnknownIsNeverTheSame) {
  FileIdentity unknown;
  EXPECT_FALSE(same_file(unknown, unknown));
  FileIdentity known;
  known.device = 7;
  known.file = 42;
  EXPECT_TRUE(same_file(known, known));
  FileIdentity high_only;
  high_only.file_high = 1;
  EXPECT_TRUE(same_file(high_only, high_only));
  EXPECT_FALSE(same_file(known, high_only));
}

TEST(Clock, FiletimeIsNow) {
  // 2020-01-01 and 2100-01-01 as FILETIME.
  uint64_t now = current_filetime();
  EXPECT_GT(now, 132223104000000000ULL);
  EXPECT_LT(now, 157469184000000000ULL);
}

// What a build does to replace a file, as the commit uses it: on Windows through ReplaceFileW.
TEST(ReplaceKeeping, TheOldFileStaysAsideUntilItIsRestoredOrRemoved) {
  ScopedTempDir dir;
  write_file("old", "old");
  write_file("new", "new");
  bool kept = false;
  ASSERT_EQ(replace_keeping("new", "old", "aside", &kept), 0);
  EXPECT_TRUE(kept);
  EXPECT_EQ(read_file("old"), bytes_of("new"));
  EXPECT_EQ(read_file("aside"), bytes_of("old"));
  ASSERT_EQ(restore_replaced("aside", "old", kept), 0);
  EXPECT_EQ(read_file("old"), bytes_of("old"));
  EXPECT_EQ(list_tree("."), std::vector<std::string>({"old"}));
  // Nothing at the final name: nothing kept, and undoing removes the new file.
  write_file("new", "new");
  ASSERT_EQ(replace_keeping("new", "absent", "aside", &kept), 0);
  EXPECT_FALSE(kept);
  ASSERT_EQ(restore_replaced("aside", "absent", kept), 0);
  EXPECT_EQ(list_tree("."), std::vector<std::string>({"old"}));
  // A taken name for the old file is said, and nothing moves.
  write_file("new", "new");
  write_file("aside", "someone's");
  errno = 0;
  EXPECT_EQ(replace_keeping("new", "old", "aside", &kept), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file("old"), bytes_of("old"));
  EXPECT_EQ(read_file("new"), bytes_of("new"));
}

}  // namespace
