// Tests of the checked I/O primitives, buffers and the overwrite question.
#include "core/checked_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "test_util.h"

namespace {

// Runs the statement in a death test with standard output sent to standard error, so that the
// tool's own message (on standard output) can be matched.
#define EXPECT_RUN_ENDS(statement, message) \
  EXPECT_EXIT(                              \
      {                                     \
        dup2(2, 1);                         \
        statement;                          \
      },                                    \
      ::testing::ExitedWithCode(1), message)

// Growth is exact, with no rounding up: a request for 101 after 100 gives a capacity of 101. A
// request for 0 allocates nothing, and one that already fits leaves both the block and its
// capacity alone.
TEST(GrowBuffer, GrowsToExactlyTheSizeAskedAndKeepsContents) {
  GrowBuffer buffer;
  ensure_capacity(buffer, 0);
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.capacity, 0u);

  ensure_capacity(buffer, 100);
  for (int i = 0; i < 100; i++) buffer.data[i] = static_cast<uint8_t>(i);
  uint8_t* first = buffer.data;
  ensure_capacity(buffer, 50);
  EXPECT_EQ(buffer.capacity, 100u);
  EXPECT_EQ(buffer.data, first);

  // Growing may move the block, so the pointer in first is not used past this point; the hundred
  // bytes written earlier must come along.
  ensure_capacity(buffer, 101);
  EXPECT_EQ(buffer.capacity, 101u);
  for (int i = 0; i < 100; i++) ASSERT_EQ(buffer.data[i], i);
}

// The last argument is the width in bytes, and higher bytes are dropped: 258 is 0x0102, so width 4
// gives 02 01 00 00, width 2 gives 02 01 and width 1 only 02, which reads back as 2. The widths
// add up to 4 + 1 + 4 + 2 = 11 bytes.
TEST(LittleEndian, WritesAndReadsFields) {
  ScopedTempDir dir;
  FILE* f = scratch_stream();
  write_le(f, 258, 4);
  write_le(f, 258, 1);
  write_le(f, 0xFFFFFFFF, 4);
  write_le(f, 258, 2);
  rewind(f);
  uint8_t bytes[11];
  ASSERT_EQ(fread(bytes, 1, 11, f), 11u);
  const uint8_t expected[11] = {0x02, 0x01, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01};
  EXPECT_EQ(memcmp(bytes, expected, 11), 0);
  rewind(f);
  EXPECT_EQ(read_le(f, 4), 258u);
  EXPECT_EQ(read_le(f, 1), 2u);
  EXPECT_EQ(read_le(f, 4), 4294967295u);
  EXPECT_EQ(read_le(f, 2), 258u);
  fclose(f);
}

TEST(WriteFill, WritesTheCountOfOneByte) {
  ScopedTempDir dir;
  FILE* f = scratch_stream();
  write_fill(f, 0xFF, 4097);
  write_fill(f, 0x00, 0);
  // Byte 4097 must be this fill's first 0x07: the fill of zero bytes before it writes nothing, so
  // the total is 4097 + 0 + 3 = 4100.
  write_fill(f, 0x07, 3);
  EXPECT_EQ(ftell(f), 4100);
  rewind(f);
  Bytes got(4100);
  ASSERT_EQ(fread(got.data(), 1, got.size(), f), got.size());
  for (size_t i = 0; i < 4097; i++) ASSERT_EQ(got[i], 0xFF);
  EXPECT_EQ(got[4097], 7);
  EXPECT_EQ(got[4099], 7);
  fclose(f);
}

// The message counts what is missing, not what was asked: 8 bytes wanted from a file of 3 leave 5.
TEST(CheckedIoDeathTest, ShortReadAndShortWriteEndTheRunWithTheShortfall) {
  ScopedTempDir dir;
  EXPECT_RUN_ENDS(
      {
        FILE* f = scratch_stream();
        fwrite("abc", 1, 3, f);
        rewind(f);
        uint8_t bytes[8];
        read_exact(f, bytes, 8);
      },
      "\nError: incomplete input file, can't read 5 bytes\n");
  // Unbuffered, the stream meets the full device inside write_le itself.
  EXPECT_RUN_ENDS(
      {
        FILE* f = fopen("/dev/full", "wb");
        setvbuf(f, nullptr, _IONBF, 0);
        write_le(f, 1, 4);
      },
      "\nError: impossible to write 4 bytes\n");
  // With the default buffer the 4 bytes fit in memory and write_le succeeds; the loss shows only
  // when close_output flushes, and it must still be reported as 4 bytes.
  EXPECT_RUN_ENDS(
      {
        FILE* f = fopen("/dev/full", "wb");
        write_le(f, 1, 4);
        close_output(f);
      },
      "\nError: impossible to write 4 bytes\n");
}

// Answers the overwrite question from the given standard input, for the files named.
class OverwriteQuestion : public ::testing::Test {
 protected:
  void SetUp() override { write_file("exists", "x"); }
  // Puts the real standard input back on descriptor 0. Reaching the end of the answers leaves a
  // sticky end-of-file flag on stdin, which would outlast the descriptor's return, hence clearerr.
  void TearDown() override {
    if (saved_stdin_ >= 0) {
      dup2(saved_stdin_, 0);
      close(saved_stdin_);
      clearerr(stdin);
    }
  }
  // The descriptor is duplicated first because freopen closes the current one. Call it once per
  // TearDown: a second call would overwrite saved_stdin_ and lose the original input.
  void answer(const std::string& input) {
    write_file("answers", input);
    saved_stdin_ = dup(0);
    ASSERT_NE(freopen("answers", "r", stdin), nullptr);
  }
  // Without a path, the shown name is also the one looked up. Calls share policy_, so an "all"
  // given to one question holds for the next.
  int confirm(const char* shown, const char* path = nullptr) { return confirm_overwrite(policy_, shown, path); }
  ScopedTempDir dir_;
  int saved_stdin_ = -1;
  OverwritePolicy policy_;
};

TEST_F(OverwriteQuestion, AbsentFilesAndFoldersAreNotAsked) {
  make_dirs("folder");
  testing::internal::CaptureStdout();
  EXPECT_EQ(confirm("missing"), 0);
  EXPECT_EQ(confirm("folder"), 0);
  EXPECT_EQ(confirm(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(OverwriteQuestion, FirstLetterDecides) {
  struct Case {
    const char* line;
    int result;
    bool all;
  };
  const Case cases[] = {{"y\n", 0, false},  {"Yes\n", 0, false}, {"a\n", 0, true},   {"ALL\n", 0, true},
                        {"n\n", -1, false}, {"N\n", -1, false},  {"x\n", -1, false}, {"\n", -1, false}};
  for (const Case& c : cases) {
    // An "all" from an earlier case would otherwise silence the questions of the cases after it.
    policy_ = OverwritePolicy();
    answer(c.line);
    testing::internal::CaptureStdout();
    EXPECT_EQ(confirm("exists"), c.result) << c.line;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "- the file \"exists\" already exists\n  do you want to overwrite it (y/N/all)? ");
    EXPECT_EQ(policy_.mode == OverwriteMode::all, c.all) << c.line;
    TearDown();
  }
}

TEST_F(OverwriteQuestion, AllSparesLaterQuestions) {
  answer("a\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(confirm("exists"), 0);
  EXPECT_EQ(confirm("exists"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("already exists"), out.rfind("already exists"));
}

// One question takes at most fifteen characters. The reads are therefore fifteen n, "yes" with its
// line break, fifteen n, a lone line break, then nothing; an empty answer and the end of input
// both refuse.
TEST_F(OverwriteQuestion, LongAnswersSpillIntoTheNextQuestion) {
  answer("nnnnnnnnnnnnnnnyes\nnnnnnnnnnnnnnnn\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(confirm("exists"), -1);
  EXPECT_EQ(confirm("exists"), 0);   // "yes" from the rest of the line
  EXPECT_EQ(confirm("exists"), -1);  // fifteen n
  EXPECT_EQ(confirm("exists"), -1);  // the line break left unread: an empty answer
  EXPECT_EQ(confirm("exists"), -1);  // end of input
  testing::internal::GetCapturedStdout();
}

// No file bears the name with the backslash, so looking up the shown name would print no question
// at all.
TEST_F(OverwriteQuestion, ShownNameAndLookedAtPathMayDiffer) {
  make_dirs("a");
  write_file("a/b.txt", "x");
  answer("y\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(confirm("a\\b.txt", "a/b.txt"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "- the file \"a\\b.txt\" already exists\n  do you want to overwrite it (y/N/all)? ");
}

TEST_F(OverwriteQuestion, AllAndNoneAnswerUnasked) {
  int asked = 0;
  policy_.question = [&asked](const char*) {
    asked++;
    return OverwriteAnswer::yes;
  };
  // Mode none refuses only files that exist; a missing one still gets 0.
  policy_.mode = OverwriteMode::none;
  EXPECT_EQ(confirm("exists"), -1);
  EXPECT_EQ(confirm("missing"), 0);
  policy_.mode = OverwriteMode::all;
  EXPECT_EQ(confirm("exists"), 0);
  EXPECT_EQ(asked, 0);
  // The question is the policy's: it is asked with the shown name, and its "all" is kept.
  const char* shown = nullptr;
  // Back to ask, since mode all would bypass the new question. The first call then raises asked to
  // 1 and turns the mode to all, so the second leaves it at 1.
  policy_.mode = OverwriteMode::ask;
  policy_.question = [&](const char* name) {
    asked++;
    shown = name;
    return OverwriteAnswer::all;
  };
  EXPECT_EQ(confirm("exists"), 0);
  EXPECT_EQ(confirm("exists"), 0);
  EXPECT_EQ(asked, 1);
  EXPECT_STREQ(shown, "exists");
  EXPECT_EQ(policy_.mode, OverwriteMode::all);
}

// POSIX systems can let a folder be opened for reading and fail only at the read, so a successful
// open alone does not prove a usable input. The pattern leaves the system's wording free.
TEST(OpenInputDeathTest, AFolderIsAFileThatCannotBeOpened) {
  ScopedTempDir dir;
  make_dirs("plain");
  EXPECT_RUN_ENDS(
      {
        setbuf(stdout, nullptr);
        open_input("plain");
      },
      "^\nError: .+\n$");
}

}  // namespace
