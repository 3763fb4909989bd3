// End-to-end tests of listing and extraction: archive pairs, DAT files and damaged archives.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <functional>

#include "e2e_util.h"

namespace {

// Runs the tool on small archives built by hand and compares its exit status, its printed text and
// the files it leaves. A test enters a temporary directory, writes a pair or a DAT file under
// relative names, starts the tool through run_tool, then reads the tree back. Expected text is put
// together from the same pieces the tool prints in order: the opening lines, the folder line, this
// table head, one line per entry and the count. Later tests repeat a run on one processor and on
// several, with faults injected into system calls, and hold both to the same rules. Directories
// are shared between the cases of some tests, so those cases reset the files they depend on.
const char kTable[] =
    "- chunk size: 0x00000200\n"
    "\n"
    "  offset   filesize   filename\n"
    "==============================\n";

// The lines of opening the pair a.zpk and a.zdx.
std::string opens() { return "- open a.zpk\n- open a.zdx\n"; }

// Member contents drawn from this many byte values compress, but not trivially.
const unsigned kFewSymbols = 7;

// The archive most tests extract: nested folders, a slash as separator, a 2-chunk member.
std::vector<Member> sample_members() {
  return {{"readme.txt", member_bytes(bytes_of("hello\n"))},
          {"anrs\\10359.ani", member_bytes(random_bytes(3000, 1, kFewSymbols))},
          {"maps\\deep\\level.fx", member_bytes(bytes_of("fx data"))},
          {"maps/other.fx", member_bytes(Bytes())}};
}

// Predicts the entry lines for sample_members() instead of holding them as text, so the sizes
// follow whatever member_bytes produces. It relies on write_pair laying the members out in order,
// in consecutive chunks from chunk 0.
std::string sample_listing() {
  std::vector<Member> m = sample_members();
  std::string out;
  uint32_t chunk = 0;
  char line[128];
  for (const Member& member : m) {
    // A chunk takes 520 bytes in the store, its 512 of data and 8 more, so chunk 1 is listed at
    // 00000208. The size is the stored one, padded to ten columns, not the size of the extracted
    // file.
    snprintf(line, sizeof line, "  %08x %-10zu %s\n", chunk * 520, member.member.size(), member.name.c_str());
    out += line;
    // Rounds up to whole chunks, as a member starts on a chunk of its own: 512 bytes take (512 +
    // 511) / 512 = 1 chunk, 513 bytes take 2.
    chunk += static_cast<uint32_t>((member.member.size() + 511) / 512);
  }
  return out;
}

// The listing keeps the names as stored, backslashes included, while on disk both separators
// become folders. The member with empty contents must still give a file.
TEST(ExtractPair, NestedFoldersAreCreatedAndFilesWritten) {
  ScopedTempDir dir;
  write_pair("a", sample_members());
  make_dirs("out");
  ToolResult r = run_tool({"a.zpk", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then(opens() + "- set folder out\n" + kTable + sample_listing() + "\n- 4 files found\n"));
  // list_tree gives files by their path below the folder, without entries for the folders
  // themselves, in sorted order.
  EXPECT_EQ(list_tree("out"),
            std::vector<std::string>({"anrs/10359.ani", "maps/deep/level.fx", "maps/other.fx", "readme.txt"}));
  EXPECT_EQ(read_file("out/readme.txt"), bytes_of("hello\n"));
  EXPECT_EQ(read_file("out/anrs/10359.ani"), random_bytes(3000, 1, kFewSymbols));
  EXPECT_EQ(read_file("out/maps/other.fx"), Bytes());
}

// With -l the folder argument need not exist and no "set folder" line is printed. The filter hides
// lines and holds back files, but the count at the end stays that of the index.
TEST(ExtractPair, ListOnlyWritesNothingAndFilterCountsEveryEntry) {
  ScopedTempDir dir;
  write_pair("a", sample_members());
  ToolResult r = run_tool({"-l", "a.zpk", "nowhere"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then(opens() + kTable + sample_listing() + "\n- 4 files found\n"));
  EXPECT_EQ(list_tree("."), std::vector<std::string>({"a.zdx", "a.zpk"}));

  std::string fx_lines;
  std::string all = sample_listing();
  // Walks the listing line by line; end is set in the condition, and the last line counts because
  // it too ends in a newline. The lines naming a .fx file are kept with their newline, which gives
  // the filtered listing with its offsets unchanged.
  for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
    if (all.substr(at, end - at).find(".fx") != std::string::npos) fx_lines += all.substr(at, end - at + 1);
  // The upper-case pattern must match lower-case names, and the star must reach across separators,
  // as in maps\deep\level.fx.
  r = run_tool({"-l", "-f", "*.FX", "a.zpk", "nowhere"});
  EXPECT_EQ(r.out, banner_then(opens() + kTable + fx_lines + "\n- 4 files found\n"));

  make_dirs("out");
  r = run_tool({"-f", "*.fx", "a.zpk", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then(opens() + "- set folder out\n" + kTable + fx_lines + "\n- 4 files found\n"));
  EXPECT_EQ(list_tree("out"), std::vector<std::string>({"maps/deep/level.fx", "maps/other.fx"}));
}

// Covers a climb out of the folder, a leading separator of either kind, a drive prefix and a climb
// hidden behind a real folder. The last name is the counterpart: a part of three dots is an
// ordinary name and must be extracted.
TEST(ExtractPair, NamesLeadingOutsideAreListedNotWritten) {
  ScopedTempDir dir;
  Bytes m = member_bytes(bytes_of("evil"));
  write_pair("a", {{"..\\escape.txt", m},
                   {"\\abs.txt", m},
                   {"/abs2.txt", m},
                   {"C:win.txt", m},
                   {"sub\\..\\..\\up.txt", m},
                   {"fine\\...\\ok.txt", m}});
  make_dirs("out");
  ToolResult r = run_tool({"a.zpk", "out"});
  EXPECT_EQ(r.status, 0);
  char first_line[64];
  snprintf(first_line, sizeof first_line, "  00000000 %-10zu ..\\escape.txt\n", m.size());
  // The first entry starts at chunk 0, so its offset is known without adding up sizes. A name that
  // is refused keeps its line and its place in the count, and the run still ends with status 0.
  EXPECT_NE(r.out.find(first_line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" sub\\..\\..\\up.txt\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n- 6 files found\n"), std::string::npos);
  EXPECT_EQ(list_tree("."), std::vector<std::string>({"a.zdx", "a.zpk", "out/fine/.../ok.txt"}));
}

TEST(ExtractPair, AnEntryAtTheArchiveItselfIsLeftWithAnAlert) {
  // Extracted into its own folder, an entry named as the archive's store is never written: the
  // store stays as it was, and the run goes on.
  ScopedTempDir dir;
  Bytes m = member_bytes(bytes_of("not the store"));
  write_pair("a", {{"a.zpk", m}, {"b.txt", m}});
  Bytes store = read_file("a.zpk");
  // Extracting into the current directory makes the first entry's target the very store being
  // read. With -y no question could keep it from being overwritten, so what protects it has to be
  // a check of its own.
  ToolResult r = run_tool({"-y", "a.zpk", "."});
  EXPECT_EQ(r.status, 0);
  char lines[256];
  snprintf(lines, sizeof lines, "  00000000 %-10zu a.zpk\n\nAlert: a.zpk is the archive being read, not written\n",
           m.size());
  EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
  const std::string end = " b.txt\n\n- 2 files found\n";
  // Taking the smaller of the two sizes keeps the subtraction from wrapping below zero: output
  // shorter than the expected end is compared whole and fails the test, instead of substr
  // throwing.
  EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), end.size())), end);
  EXPECT_EQ(read_file("a.zpk"), store);
  EXPECT_EQ(read_file("b.txt"), bytes_of("not the store"));
}

// The last argument of write_pair is the version put into the index. The alert comes after the
// opening lines and before the table, and the listing then goes on as usual with status 0.
TEST(ExtractPair, UnknownVersionIsAnAlertOnly) {
  ScopedTempDir dir;
  write_pair("a", {{"x.txt", member_bytes(bytes_of("x"))}}, 7);
  ToolResult r = run_tool({"-l", "a.zpk", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then(opens() + "\nAlert: the ZDX archive has an unknown version (7)\n" + kTable +
                               "  00000000 33         x.txt\n\n- 1 files found\n"));
}

// A pair by hand: one entry over the given chunks of a store of ten chunks.
void write_chain_pair(const Bytes& member, uint32_t stored_size, uint32_t first, uint32_t count,
                      const std::vector<std::pair<uint32_t, uint32_t>>& placed_next,
                      const std::vector<Bytes>& placed_data, uint32_t chunk_size = 512) {
  (void)member;
  std::vector<Bytes> data(10), next(10);
  Bytes zpk;
  // Chunks that no case places point to 57005, far beyond the ten in the store, so a reader that
  // strays from the chain runs off the store instead of finding something plausible.
  std::vector<uint32_t> nexts(10, 0xDEAD);
  // The two lists run in step: placed_data[i] goes into the chunk numbered placed_next[i].first,
  // and placed_next[i].second becomes its link. placed_data must therefore be at least as long as
  // placed_next, and chunk numbers must stay below 10.
  for (size_t i = 0; i < placed_next.size(); i++) {
    nexts[placed_next[i].first] = placed_next[i].second;
    data[placed_next[i].first] = placed_data[i];
  }
  for (uint32_t k = 0; k < 10; k++) append(zpk, zpk_chunk_bytes(nexts[k], 0, data[k], chunk_size));
  // The index claims ten chunks and one entry, whatever the chain covers, so a case can describe a
  // chain that disagrees with the entry's size or count.
  Bytes zdx = zdx_header_bytes(1, chunk_size, 10, 1);
  append(zdx, zdx_name_bytes(u"m.bin"));
  append(zdx, zdx_info_bytes(stored_size, first, count));
  write_file("a.zpk", zpk);
  write_file("a.zdx", zdx);
}

// The chain runs 5, 2, 9, going back and then forward. Reading consecutive chunks from the first
// would take 5, 6, 7 and pick up chunks that hold none of the member.
TEST(ExtractPair, ChainThatJumpsIsGatheredInChainOrder) {
  ScopedTempDir dir;
  Bytes contents = random_bytes(3000, 2, kFewSymbols);
  Bytes m = member_bytes(contents);
  // The size must lie between 1025 and 1536 bytes so that the member fills exactly three chunks. A
  // shorter one would put the start of the last piece past its end.
  ASSERT_GT(m.size(), 1024u);
  ASSERT_LE(m.size(), 1536u);
  Bytes p0(m.begin(), m.begin() + 512), p1(m.begin() + 512, m.begin() + 1024), p2(m.begin() + 1024, m.end());
  write_chain_pair(m, static_cast<uint32_t>(m.size()), 5, 3, {{5, 2}, {2, 9}, {9, 0xFFFFFFFF}}, {p0, p1, p2});
  make_dirs("out");
  ToolResult r = run_tool({"a.zpk", "out"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  00000a28 " + std::to_string(m.size())), std::string::npos);  // 5 x 520
  EXPECT_EQ(read_file("out/m.bin"), contents);
}

// The amount checked is the chunk count times the chunk size, before gathering: four chunks
// against 1024 bytes report 2048, not the 1536 at which a running sum would first go over. The
// size is allowed to round up to whole chunks, so 1000 bytes may have two chunks (1024) but not
// three (1536).
TEST(ExtractPair, GuardOnTheDataToRead) {
  ScopedTempDir dir;
  struct Case {
    uint32_t stored_size, chunk_count;
    const char* message;
  };
  const Case cases[] = {{1000, 3, "\nError: the data to read (1536) is bigger than how much expected (1000)\n"},
                        {1024, 4, "\nError: the data to read (2048) is bigger than how much expected (1024)\n"}};
  for (const Case& c : cases) {
    ScopedTempDir run_dir;
    // The chain itself is sound for as many as four chunks, so the refusal can come from nothing
    // but the entry's count and size. The data is empty because it must not matter.
    write_chain_pair({}, c.stored_size, 0, c.chunk_count, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {{}, {}, {}, {}});
    make_dirs("out");
    ToolResult r = run_tool({"a.zpk", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner_then(opens() + "- set folder out\n" + kTable + "  00000000 " +
                                 std::to_string(c.stored_size) + "       m.bin\n" + c.message));
    // The output file opened by the gate stays, empty.
    EXPECT_EQ(read_file("out/m.bin"), Bytes());
  }
}

// A size larger than what the chunks deliver is no error in itself: in the first case 512 bytes
// come from the chunk and the other 488 of the 1000 are taken as zero, after the end of the
// compressed data. The cases with chunks of no data pass the check on the amount, since any count
// times 0 is 0.
TEST(ExtractPair, BytesTheChunksDoNotBringAreZero) {
  ScopedTempDir dir;
  Bytes hello = member_bytes(bytes_of("hello"));
  struct Case {
    const char* what;
    uint32_t chunk_size, stored_size, first_chunk, chunk_count;
    uint32_t next;  // of the store's one chunk
    int status;
    const char* last_line;  // the end of standard output
    Bytes contents;         // of out/m.bin
  };
  const Case cases[] = {
      {"a whole member in fewer chunks than its size", 512, 1000, 0, 1, 1, 0, "\n- 1 files found\n", bytes_of("hello")},
      {"no chunk for a member of 10 bytes", 512, 10, 0, 0, 1, 1, "\nError: invalid compression\n", Bytes()},
      {"chunks of no data, a chain that loops", 0, 100, 0, 0xFFFFFFFF, 0, 0, "\n- 1 files found\n", Bytes(100, 0)},
      {"chunks of no data, a chain off the store", 0, 100, 100, 0xFFFFFFFF, 1, 1,
       "\nError: incomplete input file, can't read 4 bytes\n", Bytes()},
      {"a chunk larger than the store", 0xFFFFFFF0, 100, 0, 1, 1, 1,
       "\nError: incomplete input file, can't read 4294966768 bytes\n", Bytes()},
  };
  for (const Case& c : cases) {
    ScopedTempDir run_dir;
    Bytes zdx = zdx_header_bytes(1, c.chunk_size, 1, 1);
    append(zdx, zdx_name_bytes(u"m.bin"));
    append(zdx, zdx_info_bytes(c.stored_size, c.first_chunk, c.chunk_count));
    write_file("a.zdx", zdx);
    // The store is the same single chunk of 520 bytes whatever chunk size the index claims. With
    // 0xFFFFFFF0 claimed, 512 bytes of data are there, so 4294967280 - 512 = 4294966768 are
    // reported missing.
    write_file("a.zpk", zpk_chunk_bytes(c.next, 0, hello, 512));
    make_dirs("out");
    ToolRun run;
    run.args = {"a.zpk", "out"};
    // One GiB of address space makes a run fail if it sets aside memory for a chunk of almost 4
    // GiB because the index says so.
    run.memory_limit = 1ul << 30;
    ToolResult r = run_tool(run);
    EXPECT_EQ(r.status, c.status) << c.what;
    // The size is compared first because the position passed to compare would wrap below zero on
    // shorter output.
    EXPECT_TRUE(r.out.size() >= strlen(c.last_line) &&
                r.out.compare(r.out.size() - strlen(c.last_line), std::string::npos, c.last_line) == 0)
        << c.what << "\n"
        << r.out;
    EXPECT_EQ(read_file("out/m.bin"), c.contents) << c.what;
  }
}

// Damages one part of a valid pair at a time. How far the output gets before the error shows where
// the fault was noticed: before the table, after its head, or after the entry's line.
TEST(ExtractPair, DamagedArchives) {
  ScopedTempDir dir;
  Bytes good = member_bytes(bytes_of("abc"));
  Bytes wrong_id = good;
  wrong_id[13] = 0;
  Bytes damaged = good;
  // Two bytes of 0xFF break the compressed data but leave the identification whole, so the failure
  // comes from zlib as -3, its data error, and not as "invalid compression".
  damaged[22] = 0xFF;
  damaged[23] = 0xFF;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string tail;  // the end of standard output
  };
  const Case cases[] = {
      {"invalid compression",
       [&] {
         write_pair("a", {{"x", wrong_id}});
       },
       "\nError: invalid compression\n"},
      {"inflate error",
       [&] {
         write_pair("a", {{"x", damaged}});
       },
       "\nError: the compressed zlib/deflate input is wrong or incomplete (-3)\n"},
      {"index cut in the header",
       [&] {
         write_pair("a", {{"x", good}});
         Bytes zdx = read_file("a.zdx");
         // The header is 24 bytes long, so keeping 20 leaves its last 4 to be missed.
         write_file("a.zdx", Bytes(zdx.begin(), zdx.begin() + 20));
       },
       "- set folder out\n\nError: incomplete input file, can't read 4 bytes\n"},
      {"index cut in an entry",
       [&] {
         write_pair("a", {{"x", good}});
         Bytes zdx = read_file("a.zdx");
         // Keeps the 24 bytes of the header, the 4 of the name (one UTF-16 letter and its
         // terminator) and 30 of what follows. The read that fails ends at byte 36 of that part,
         // hence the 6 in the message.
         write_file("a.zdx", Bytes(zdx.begin(), zdx.begin() + 24 + 4 + 30));
       },
       "==============================\n\nError: incomplete input file, can't read 6 bytes\n"},
      {"store cut in a chunk",
       [&] {
         write_pair("a", {{"x", good}});
         Bytes zpk = read_file("a.zpk");
         // A chunk is 520 bytes in the store, so a cut at 100 leaves 420 missing.
         write_file("a.zpk", Bytes(zpk.begin(), zpk.begin() + 100));
       },
       "  00000000 35         x\n\nError: incomplete input file, can't read 420 bytes\n"},
      {"store shorter than 8 bytes under an index that lists an entry",
       [&] {
         write_pair("a", {{"x", good}});
         // The store is probed for 8 bytes on opening, so 7 give an error of 1 byte before the
         // table is printed, not at the first entry.
         write_file("a.zpk", "1234567");
       },
       "- set folder out\n\nError: incomplete input file, can't read 1 bytes\n"},
      {"name without terminator",
       [&] {
         Bytes zdx = zdx_header_bytes(1, 512, 0, 1);
         // The name is 300 units with no terminator and is the end of the index. The expected
         // message is about length, so the reader has to give up at its limit before it runs out
         // of file.
         append(zdx, zdx_name_bytes(std::u16string(300, u'n'), false));
         write_file("a.zdx", zdx);
         write_file("a.zpk", zpk_chunk_bytes(1, 0, {}, 512));
       },
       "==============================\n\nError: the input filename is longer than how much supported\n"},
  };
  for (const Case& c : cases) {
    ScopedTempDir run_dir;
    // Must come after run_dir is made, as the files are written under relative names and belong in
    // the case's own directory.
    c.make();
    make_dirs("out");
    ToolResult r = run_tool({"a.zpk", "out"});
    EXPECT_EQ(r.status, 1) << c.what;
    ASSERT_GE(r.out.size(), c.tail.size()) << c.what;
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << c.what << "\n" << r.out;
  }
}

TEST(ExtractDat, WritesUnpackedDat) {
  ScopedTempDir dir;
  Bytes contents = random_bytes(10000, 3, kFewSymbols);
  Bytes dat = member_bytes(contents);
  write_file("x.dat", dat);
  make_dirs("out");
  // The seven spaces hold for a size of four digits: the column is ten wide and one space follows.
  // The 10000 bytes drawn from seven values compress to a size in that range.
  std::string line = "  00000000 " + std::to_string(dat.size()) + "       unpacked.dat\n";
  ToolResult r = run_tool({"x.dat", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then("- open x.dat\n- set folder out\n" + line + "\n- 1 files found\n"));
  EXPECT_EQ(read_file("out/unpacked.dat"), contents);

  r = run_tool({"-l", "x.dat", "elsewhere"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then("- open x.dat\n" + line + "\n- 1 files found\n"));

  // The filter is matched against the name unpacked.dat, so *.txt hides the line, yet the file is
  // still counted.
  r = run_tool({"-l", "-f", "*.txt", "x.dat", "elsewhere"});
  EXPECT_EQ(r.out, banner_then("- open x.dat\n\n- 1 files found\n"));
}

// The first 8 bytes decide what the input is: "short" has 5 of them, so 3 are missing. The first
// case passes that test and gets its line before its contents are refused; the other two stop
// earlier and have no line.
TEST(ExtractDat, RefusedInputs) {
  ScopedTempDir dir;
  make_dirs("out");
  struct Case {
    Bytes contents;
    std::string tail;
  };
  const Case cases[] = {
      {bytes_of("ZOAGZIP1abcde"), "  00000000 13         unpacked.dat\n\nError: invalid compression\n"},
      {bytes_of("plain text that is no member"),
       "\nError: the file is neither a ZDX/ZPK archive pair nor a DAT file\n"},
      {bytes_of("short"), "\nError: incomplete input file, can't read 3 bytes\n"},
  };
  for (const Case& c : cases) {
    write_file("x.dat", c.contents);
    ToolResult r = run_tool({"x.dat", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner_then("- open x.dat\n- set folder out\n" + c.tail));
  }
  // The file comes from the first case, whose output is opened before the member is decoded. The
  // later cases must stop before that step, or they would ask about overwriting it.
  EXPECT_EQ(list_tree("out"), std::vector<std::string>({"unpacked.dat"}));
}

// The answers are read one line for each question. The cases hold that "yes" counts as "y", that
// "all" also covers the entry it answers, and that the end of input counts as no.
TEST(ExtractPair, OverwriteQuestionAnswers) {
  ScopedTempDir dir;
  write_pair("a", {{"one.txt", member_bytes(bytes_of("new1"))},
                   {"two.txt", member_bytes(bytes_of("new2"))},
                   {"three.txt", member_bytes(bytes_of("new3"))}});
  auto question = [](const std::string& name) {
    return "- the file \"" + name + "\" already exists\n  do you want to overwrite it (y/N/all)? ";
  };
  struct Case {
    std::string input;
    std::vector<std::string> asked;
    std::string one, two, three;
    std::vector<std::string> options = {};
  };
  const Case cases[] = {
      {"y\nn\nyes\n", {"one.txt", "two.txt", "three.txt"}, "new1", "old", "new3"},
      {"n\nall\n", {"one.txt", "two.txt"}, "old", "new2", "new3"},
      {"", {"one.txt", "two.txt", "three.txt"}, "old", "old", "old"},
      // -y and -n answer every question, unasked, and leave standard input alone.
      {"n\nn\nn\n", {}, "new1", "new2", "new3", {"-y"}},
      {"y\ny\ny\n", {}, "old", "old", "old", {"-n"}},
      {"", {}, "old", "old", "old", {"/n", "-n"}},
  };
  for (const Case& c : cases) {
    make_dirs("out");
    // The cases share one folder, so the old files are put back before each run; otherwise a case
    // would start from what the one before it wrote.
    for (const char* name : {"out/one.txt", "out/two.txt", "out/three.txt"}) write_file(name, "old");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"a.zpk", "out"});
    ToolResult r = run_tool(args, c.input);
    EXPECT_EQ(r.status, 0);
    std::string expected = opens() + "- set folder out\n" + kTable;
    const char* names[] = {"one.txt", "two.txt", "three.txt"};
    for (int i = 0; i < 3; i++) {
      char line[64];
      // One size serves the three members because their contents are equally long, four bytes
      // each, and each fits one chunk: the offsets are 0, 208 and 410 in hexadecimal.
      snprintf(line, sizeof line, "  %08x %-10zu %s\n", i * 520, member_bytes(bytes_of("new1")).size(), names[i]);
      expected += line;
      // The question follows its entry's line directly and ends without a newline. As the answer
      // is not echoed, the next line of the listing continues on the same line of output.
      if (std::find(c.asked.begin(), c.asked.end(), names[i]) != c.asked.end()) expected += question(names[i]);
    }
    EXPECT_EQ(r.out, banner_then(expected + "\n- 3 files found\n")) << c.input;
    EXPECT_EQ(read_file("out/one.txt"), bytes_of(c.one));
    EXPECT_EQ(read_file("out/two.txt"), bytes_of(c.two));
    EXPECT_EQ(read_file("out/three.txt"), bytes_of(c.three));
  }
}

}  // namespace

namespace {

// Members are decoded on every core; what the user sees must be what one thread would show.
TEST(ExtractPair, ADuplicateNameIsAskedAboutAfterTheFirstIsWritten) {
  ScopedTempDir dir;
  std::vector<Member> members;
  for (int i = 0; i < 50; i++)
    members.push_back({"f" + std::to_string(i), member_bytes(random_bytes(5000, 10 + i, kFewSymbols))});
  members.push_back({"f3", member_bytes(bytes_of("second f3"))});
  write_pair("a", members);
  make_dirs("out");
  ToolResult r = run_tool({"a.zpk", "out"}, "y\n");
  EXPECT_EQ(r.status, 0);
  std::string question = "- the file \"f3\" already exists\n  do you want to overwrite it (y/N/all)? ";
  size_t at = r.out.find(question);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Nothing but the count may follow the question. That places it at the 51st entry, after the
  // lines of the 50 before it, although f3 itself was written long before.
  EXPECT_EQ(r.out.substr(at + question.size()), "\n- 51 files found\n");
  EXPECT_EQ(read_file("out/f3"), bytes_of("second f3"));
  EXPECT_EQ(read_file("out/f49"), random_bytes(5000, 59, kFewSymbols));
}

TEST(ExtractPair, AFailingMemberStopsTheRunWithNothingWrittenAfterIt) {
  ScopedTempDir dir;
  std::vector<Member> members;
  for (int i = 0; i < 40; i++)
    members.push_back({"f" + std::to_string(i), member_bytes(random_bytes(20000, i, kFewSymbols))});
  // Flipping the bits makes sure that both bytes change, whatever values the compressor gave them.
  members[25].member[22] ^= 0xFF;  // damaged deflate data
  members[25].member[23] ^= 0xFF;
  write_pair("a", members);
  make_dirs("out");
  ToolResult r = run_tool({"a.zpk", "out"});
  EXPECT_EQ(r.status, 1);
  std::string line25 = " f25\n";
  size_t at = r.out.find(line25);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(r.out.substr(at + line25.size()),
            "\nError: the compressed zlib/deflate input is wrong or incomplete (-3)\n");
  // Later members may already be decoded on other cores when f25 fails, but neither their lines
  // nor their files may show.
  EXPECT_EQ(r.out.find(" f26\n"), std::string::npos);
  std::vector<std::string> expected;
  for (int i = 0; i <= 25; i++) expected.push_back("f" + std::to_string(i));
  // list_tree sorts by text, where f10 comes before f2, so the names made in number order have to
  // be sorted likewise.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_tree("out"), expected);
  EXPECT_EQ(read_file("out/f25"), Bytes());  // opened before its failure, as on one thread
  EXPECT_EQ(read_file("out/f24"), random_bytes(20000, 24, kFewSymbols));
}

}  // namespace

namespace {

// A replaced file whose new contents cannot take its name (another program holds it, on Windows):
// that entry fails in words after its line, its old file and every later one stay as they were, and
// no new file is left beside them.
TEST(ExtractPair, AReplacementThatCannotTakeItsNameIsThatEntrysFailure) {
  ScopedTempDir dir;
  std::vector<Member> members;
  for (int i = 0; i < 12; i++)
    members.push_back({"d\\f" + std::to_string(i), member_bytes(random_bytes(3000, 40 + i, kFewSymbols))});
  write_pair("a", members);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {{"-y", {"-y", "a.zpk", "out"}, ""}, {"all at the first question", {"a.zpk", "out"}, "a\n"}};
  for (const Case& c : cases)
    for (bool one : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (one ? ", one processor" : ", all processors"));
      ASSERT_EQ(system("rm -rf out"), 0);
      make_dirs("out/d");
      for (int i = 0; i < 12; i++) write_file("out/d/f" + std::to_string(i), "old");
      ToolRun run;
      run.args = c.args;
      run.input = c.input;
      run.one_processor = one;
      // The fault counts the renames whose target ends in /f2 and fails the first of them, so it
      // hits the same entry whatever order the threads work in. The slash keeps a longer name
      // ending in f2 from matching.
      run.faults = "rename@/f2:1:EACCES";  // the third entry's, on whichever thread
      ToolResult r = run_tool(run);
      EXPECT_EQ(r.status, 1) << r.err;
      const std::string end = " d\\f2\n\nError: d\\f2 cannot be replaced (Permission denied), the old file is kept\n";
      EXPECT_EQ(r.out.size() >= end.size() ? r.out.substr(r.out.size() - end.size()) : r.out, end);
      for (int i = 0; i < 12; i++) {
        // The entries before the failing one keep their new contents; f2 and those after it must
        // read "old", even where a thread had already replaced them.
        Bytes expected = i < 2 ? random_bytes(3000, 40 + i, kFewSymbols) : bytes_of("old");
        EXPECT_EQ(read_file("out/d/f" + std::to_string(i)), expected) << i;
      }
      // Twelve names were there before the run and twelve must be left, so a temporary file that
      // was not removed shows up as a thirteenth.
      EXPECT_EQ(list_tree("out").size(), 12u);
    }
}

// A file system that has no second names (the link refused), or an old file held by another
// program: the new file takes its name after its line, as before. Each gives what one processor
// gives, and a stop with a second name outstanding puts the old file back.
TEST(ExtractPair, AReplacementWithoutASecondNameFallsBack) {
  ScopedTempDir dir;
  std::vector<Member> members;
  for (int i = 0; i < 12; i++)
    members.push_back({"d\\f" + std::to_string(i), member_bytes(random_bytes(3000, 60 + i, kFewSymbols))});
  write_pair("a", members);
  struct Case {
    const char* what;
    const char* faults;
    bool stopped;
  };
  // The first case refuses the first link made for whichever file; the second picks the link made
  // from f5. In the third the signal comes once the rename to f5 is done, so the new contents
  // already have the name while the entry's line is not yet out.
  const Case cases[] = {
      {"no link", "link:1:EPERM", false},
      {"the old file held by another program", "link@/f5:1:EBUSY", false},
      {"stopped with a second name", "rename@/f5:1:SIGINT:after", true},
  };
  for (const Case& c : cases) {
    std::string one_out;
    // One processor goes first because its output is the reference the other run is compared with.
    for (bool one : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (one ? ", one processor" : ", all processors"));
      ASSERT_EQ(system("rm -rf out"), 0);
      make_dirs("out/d");
      for (int i = 0; i < 12; i++) write_file("out/d/f" + std::to_string(i), "old");
      ToolRun run;
      run.args = {"-y", "a.zpk", "out"};
      run.one_processor = one;
      run.faults = c.faults;
      ToolResult r = run_tool(run);
      EXPECT_EQ(list_tree("out").size(), 12u) << "a second name or a new file is left";
      if (!c.stopped) {
        EXPECT_EQ(r.status, 0) << r.err;
        if (one) one_out = r.out;
        EXPECT_EQ(r.out, one_out);
        for (int i = 0; i < 12; i++)
          EXPECT_EQ(read_file("out/d/f" + std::to_string(i)), random_bytes(3000, 60 + i, kFewSymbols)) << i;
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.signal << r.err;
      EXPECT_EQ(r.out.find(" d\\f5\n"), std::string::npos) << r.out;
      EXPECT_EQ(read_file("out/d/f5"), bytes_of("old"));
      // A printed line is the promise that the file was replaced: a listed entry must have its new
      // contents and an unlisted one its old. How many are listed may differ from run to run, so
      // the test asks the output. The newline in the pattern keeps f1 from matching f10.
      for (int i = 0; i < 12; i++) {
        bool listed = r.out.find(" d\\f" + std::to_string(i) + "\n") != std::string::npos;
        EXPECT_EQ(read_file("out/d/f" + std::to_string(i)),
                  listed ? random_bytes(3000, 60 + i, kFewSymbols) : bytes_of("old"))
            << i;
      }
    }
  }
}

// Thousands of replacements under way at once hold no more descriptors than the usual limit of a
// process (1024) allows: every file is replaced, as on one processor.
TEST(ExtractPair, ManyReplacementsAtOnceStayWithinTheDescriptorLimit) {
  ScopedTempDir dir;
  std::vector<Member> members;
  for (int i = 0; i < 6000; i++)
    members.push_back({"d" + std::to_string(i % 6) + "\\f" + std::to_string(i), member_bytes(bytes_of("new"))});
  write_pair("a", members);
  for (int i = 0; i < 6; i++) make_dirs("out/d" + std::to_string(i));
  for (int i = 0; i < 6000; i++) write_file("out/d" + std::to_string(i % 6) + "/f" + std::to_string(i), "old");
  ToolRun run;
  run.args = {"-y", "a.zpk", "out"};
  // There are 6000 files against 1024 descriptors, so holding even one open for each replacement
  // until its line is printed would go over the limit.
  run.descriptor_limit = 1024;
  ToolResult r = run_tool(run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> files = list_tree("out");
  EXPECT_EQ(files.size(), 6000u) << "a second name or a new file is left";
  // Samples 11 files. As 599 leaves a remainder of 5 when divided by 6, each step moves to another
  // folder, and all six are visited.
  for (int i = 0; i < 6000; i += 599)
    EXPECT_EQ(read_file("out/d" + std::to_string(i % 6) + "/f" + std::to_string(i)), bytes_of("new")) << i;
}

// A name that stands twice replaces its own first replacement: a stop before either line is out
// leaves the file that was there before the run, whichever order the end puts the two back in.
TEST(ExtractPair, AStopPutsBackTwoReplacementsOfOneNameInTurn) {
  ScopedTempDir dir;
  std::vector<Member> members = {{"d\\a", member_bytes(bytes_of("first"))}, {"d\\a", member_bytes(bytes_of("second"))}};
  for (int i = 0; i < 6; i++)
    members.push_back({"d\\f" + std::to_string(i), member_bytes(random_bytes(3000, 80 + i, kFewSymbols))});
  write_pair("a", members);
  for (bool one : {true, false}) {
    SCOPED_TRACE(one ? "one processor" : "all processors");
    ASSERT_EQ(system("rm -rf out"), 0);
    make_dirs("out/d");
    write_file("out/d/a", "old");
    ToolRun run;
    run.args = {"-y", "a.zpk", "out"};
    run.one_processor = one;
    // The second rename onto d/a is that of the second entry, so at the signal the name has been
    // replaced twice and two older contents are waiting to be put back.
    run.faults = "rename@/a:2:SIGINT:after";
    ToolResult r = run_tool(run);
    EXPECT_EQ(r.status, 1) << r.signal << r.err;
    // The first line may be out before the stop; the second never is.
    bool first_listed = r.out.find(" d\\a\n") != std::string::npos;
    // The first and the last match are the same place when the line is printed once, and both are
    // npos when it is not printed at all; two lines would differ.
    EXPECT_EQ(r.out.find(" d\\a\n"), r.out.rfind(" d\\a\n")) << r.out;
    EXPECT_EQ(read_file("out/d/a"), bytes_of(first_listed ? "first" : "old"));
    // The f files did not exist before the run and come after both entries named a, so any that
    // were written ahead must be gone again too.
    EXPECT_EQ(list_tree("out").size(), 1u) << "a second name or a new file is left";
  }
}

}  // namespace
