// End-to-end tests of rebuilding: archive pairs from folders and DAT files from one file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "e2e_util.h"

namespace {

// The lines a run of "-b out src" prints before the walk reports its count; the tests append what
// follows.
const std::string kPairStart =
    "- start building of out.zpk\n- start building of out.zdx\n- set folder src\n- start recursive scanning\n";

// Extracts out.zpk into the new folder back and checks that it holds exactly the files of src.
void expect_round_trip() {
  // Needs out.zpk and src in the working directory. The lists of names are compared first, so that
  // a missing or extra file shows up as such before contents are read.
  make_dirs("back");
  ToolResult r = run_tool({"out.zpk", "back"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> files = list_tree("src");
  ASSERT_EQ(list_tree("back"), files);
  for (const std::string& f : files) ASSERT_EQ(read_file("back/" + f), read_file("src/" + f)) << f;
}

// Checks what every built archive pair guarantees: header fields, consecutive chunks with
// next k+1 and prev k-1, zero fill, the trailer, one build time everywhere, gzip members.
void expect_built_layout(const ParsedPair& pair) {
  // Works for an empty archive too: the loop over the entries then does nothing, next stays 0 and
  // out.zpk must have no bytes.
  EXPECT_EQ(pair.header[0], 1u);
  EXPECT_EQ(pair.header[1], 512u);
  EXPECT_EQ(pair.trailer_size, 210000u);
  EXPECT_TRUE(pair.trailer_all_ff);
  Bytes zpk = read_file("out.zpk");
  // The chunk at which the next entry must start. It grows by each entry's chunk count, so a gap
  // or an overlap between two members fails at the later one.
  uint32_t next = 0;
  for (const ParsedEntry& e : pair.entries) {
    EXPECT_EQ(e.first_chunk, next);
    // Rounds up to whole chunks of 512 data bytes: 512 stored bytes give 1 chunk, 513 give 2.
    EXPECT_EQ(e.chunk_count, (e.stored_size + 511) / 512);
    // A time is two 32-bit halves, low half first. The cast widens the high half before the shift,
    // which would otherwise be as wide as the type itself.
    uint64_t time = e.times[0] | static_cast<uint64_t>(e.times[1]) << 32;
    for (int i = 0; i < 3; i++) EXPECT_EQ(e.times[2 * i] | static_cast<uint64_t>(e.times[2 * i + 1]) << 32, time);
    // The header holds each half of the build time multiplied by its own factor. The products are
    // 32-bit unsigned and wrap, so the test has to multiply in the same width.
    EXPECT_EQ(pair.header[3], static_cast<uint32_t>(time) * 123u);
    EXPECT_EQ(pair.header[5], static_cast<uint32_t>(time >> 32) * 456u);
    // The rest of the last data area is zero.
    size_t end_of_member = (next + e.chunk_count - 1) * 520 + 8 + (e.stored_size - (e.chunk_count - 1) * 512);
    // A chunk takes 520 bytes: 8 for its two links and 512 for data. A 35-byte member in chunk 0
    // ends at 8 + 35 = 43, so bytes 43 to 519 must be zero. A member that fills its last chunk
    // leaves an empty range, which passes.
    size_t end_of_chunk = (next + e.chunk_count) * 520;
    EXPECT_TRUE(std::all_of(zpk.begin() + static_cast<long>(end_of_member),
                            zpk.begin() + static_cast<long>(end_of_chunk), [](uint8_t b) { return b == 0; }));
    next += e.chunk_count;
    Bytes unzipped;
    // The gzip stream starts after the first 12 bytes of the member.
    EXPECT_TRUE(gunzip(e.member.data() + 12, e.member.size() - 12, &unzipped));
  }
  // After the loop next is the number of chunks in the whole archive, and the file must end
  // exactly with the last of them.
  EXPECT_EQ(pair.header[2], next);
  ASSERT_EQ(zpk.size(), static_cast<size_t>(next) * 520);
  for (uint32_t k = 0; k < next; k++) {
    // The link is little-endian. Its top byte is cast before the shift, since a byte promoted to
    // int could be shifted into the sign bit.
    uint32_t n =
        zpk[k * 520] | zpk[k * 520 + 1] << 8 | zpk[k * 520 + 2] << 16 | static_cast<uint32_t>(zpk[k * 520 + 3]) << 24;
    uint32_t p = zpk[k * 520 + 4] | zpk[k * 520 + 5] << 8 | zpk[k * 520 + 6] << 16 |
                 static_cast<uint32_t>(zpk[k * 520 + 7]) << 24;
    // The links run on across the borders between members, and the last chunk names the chunk just
    // past the end. With 3 chunks the next fields are 1, 2, 3.
    ASSERT_EQ(n, k + 1);
    // Chunk 0 has nothing before it and holds 0; chunk 1 also holds 0, there as the number of its
    // predecessor.
    ASSERT_EQ(p, k == 0 ? 0 : k - 1);
  }
}

TEST(BuildPair, EmptyFolder) {
  ScopedTempDir dir;
  // Folders alone make no members, so neither of these two leaves a trace in the pair.
  make_dirs("src/empty/deeper");
  ToolResult r = run_tool({"-b", "out", "src"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then(kPairStart + "- collected 0 files\n\n- 0 files found\n"));
  EXPECT_EQ(read_file("out.zpk"), Bytes());
  ParsedPair pair = parse_pair("out");
  // With no entries the index is just the 24-byte header and the trailer.
  EXPECT_EQ(read_file("out.zdx").size(), 24u + 210000u);
  EXPECT_EQ(pair.header[2], 0u);
  EXPECT_EQ(pair.header[4], 0u);
  expect_built_layout(pair);
}

TEST(BuildPair, OneFileArchiveByteForByte) {
  ScopedTempDir dir;
  make_dirs("src/a");
  write_file("src/a/b.txt", "abc");
  ToolResult r = run_tool({"-b", "out", "src"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then(kPairStart + "- collected 1 files\n- import a\\b.txt\n\n- 1 files found\n"));

  Bytes member = {0x5A, 0x4F, 0x41, 0x47, 0x5A, 0x49, 0x50, 0x31, 0x03, 0x00, 0x00, 0x00,
                  0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x4B, 0x4C,
                  0x4A, 0x06, 0x00, 0xC2, 0x41, 0x24, 0x35, 0x03, 0x00, 0x00, 0x00};
  // The chunk's links come first: next is 1 although no chunk 1 exists, and prev is 0.
  Bytes zpk = {1, 0, 0, 0, 0, 0, 0, 0};
  append(zpk, member);
  // 8 bytes of links and 35 of the member leave 477 bytes of zero fill.
  zpk.resize(520, 0);
  EXPECT_EQ(read_file("out.zpk"), zpk);

  // The build time is the one field a test cannot know: take it from the entry's first time.
  Bytes zdx = read_file("out.zdx");
  // The header takes 24 bytes, the name 16 (the seven characters of a\b.txt and an end mark, two
  // bytes each), the entry's nine 32-bit fields 36, and the trailer the rest.
  ASSERT_EQ(zdx.size(), 24u + 16u + 36u + 210000u);
  // The fields start at 24 + 16 = 40. Three of them precede the times, so the first time's low
  // half is at byte 52 and its high half at 56.
  uint32_t time_low = zdx[52] | zdx[53] << 8 | zdx[54] << 16 | static_cast<uint32_t>(zdx[55]) << 24;
  uint32_t time_high = zdx[56] | zdx[57] << 8 | zdx[58] << 16 | static_cast<uint32_t>(zdx[59]) << 24;
  Bytes expected;
  // One chunk in the third field and one entry in the fifth; the fourth and sixth follow from the
  // time just read.
  for (uint32_t v : {1u, 512u, 1u, time_low * 123u, 1u, time_high * 456u}) append_le32(expected, v);
  append(expected, {0xCB, 0x00, 0xF6, 0x00, 0xC8, 0x00, 0x84, 0x00, 0xDE, 0x00, 0xD2, 0x00, 0xDE, 0x00, 0xAA, 0x00});
  // The stored size of 35 bytes, first chunk 0, one chunk, then the same time three times over.
  for (uint32_t v : {35u, 0u, 1u, time_low, time_high, time_low, time_high, time_low, time_high})
    append_le32(expected, v);
  // Filling up to the real size makes everything after the entry 0xFF, so the comparison covers
  // the trailer as well.
  expected.resize(zdx.size(), 0xFF);
  EXPECT_EQ(zdx, expected);
}

TEST(BuildPair, NestedFoldersDotFilesAndEmptyFileRoundTrip) {
  ScopedTempDir dir;
  make_dirs("src/a/b/c");
  write_file("src/.dot", "hidden");
  write_file("src/empty", "");
  write_file("src/a/b/c/deep.txt", "deep");
  write_file("src/a/.x", "");
  // Random contents hardly compress and spread over several hundred chunks, while the run of one
  // letter below shrinks to very few.
  write_file("src/a/big.bin", random_bytes(200000, 1));
  write_file("src/a/b/text.txt", std::string(50000, 'z'));
  ToolResult r = run_tool({"-b", "out", "src"});
  ASSERT_EQ(r.status, 0) << r.out;
  ParsedPair pair = parse_pair("out");
  ASSERT_EQ(pair.entries.size(), 6u);
  expect_built_layout(pair);

  // Entries stand in walk order, each printed as it is imported.
  std::string imports;
  // The host decides the order in which a folder's names are delivered, so the expected import
  // lines are built from the index and the names are sorted before they meet a fixed list.
  std::vector<std::string> names;
  for (const ParsedEntry& e : pair.entries) {
    // Copying each UTF-16 unit into a char is enough because the names in this test are plain
    // ASCII.
    std::string name(e.name.begin(), e.name.end());
    imports += "- import " + name + "\n";
    names.push_back(name);
  }
  EXPECT_EQ(r.out, banner_then(kPairStart + "- collected 6 files\n" + imports + "\n- 6 files found\n"));
  // A backslash sorts before the lower-case letters, which puts a\b\text.txt ahead of a\big.bin.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            std::vector<std::string>({".dot", "a\\.x", "a\\b\\c\\deep.txt", "a\\b\\text.txt", "a\\big.bin", "empty"}));

  // The empty file: a 32-byte member in one zero-filled chunk.
  for (const ParsedEntry& e : pair.entries)
    if (e.name == u"empty") {
      EXPECT_EQ(e.stored_size, 32u);
      // (32 + 511) / 512 is 1: even a file without contents takes up a chunk.
      EXPECT_EQ(e.chunk_count, 1u);
    }
  expect_round_trip();
}

TEST(BuildPair, MembersOf512And513Bytes) {
  ScopedTempDir dir;
  make_dirs("src");
  // Random bytes are stored by deflate, so each size gives one member size; find the ones that
  // make members of 512 and 513 bytes.
  bool found512 = false, found513 = false;
  for (size_t n = 440; n < 520 && !(found512 && found513); n++) {
    // The size is measured on the encoded member, since the chunk count depends on that and not on
    // the length of the file.
    Bytes m = member_bytes(random_bytes(n, 7));
    if (m.size() == 512 && !found512) {
      // The same length and seed are passed again, so the file written is the one just measured.
      write_file("src/m512", random_bytes(n, 7));
      found512 = true;
    }
    if (m.size() == 513 && !found513) {
      write_file("src/m513", random_bytes(n, 7));
      found513 = true;
    }
  }
  // If no length in the range gave one of the sizes, the test must stop here, or it would pass
  // without reaching the border.
  ASSERT_TRUE(found512 && found513);
  ASSERT_EQ(run_tool({"-b", "out", "src"}).status, 0);
  ParsedPair pair = parse_pair("out");
  expect_built_layout(pair);
  for (const ParsedEntry& e : pair.entries) {
    if (e.name == u"m512") {
      // The data area is exactly full, with no zero fill after it.
      EXPECT_EQ(e.chunk_count, 1u);
    }
    if (e.name == u"m513") {
      // One byte spills into the second chunk, whose other 511 data bytes are zero.
      EXPECT_EQ(e.chunk_count, 2u);
    }
  }
  EXPECT_EQ(pair.header[2], 3u);
  expect_round_trip();
}

TEST(BuildPair, NonAsciiNamesAreStoredAsUtf16) {
  ScopedTempDir dir;
  make_dirs("src/caf\xC3\xA9");
  write_file("src/caf\xC3\xA9/\xE4\xB8\xAD\xE6\x96\x87.txt", "cjk");
  ASSERT_EQ(run_tool({"-b", "out", "src"}).status, 0);
  ParsedPair pair = parse_pair("out");
  ASSERT_EQ(pair.entries.size(), 1u);
  // The two bytes of the accented letter become one unit, as do the three bytes of each of the two
  // characters in the file name; the host's slash becomes a backslash.
  EXPECT_EQ(pair.entries[0].name, std::u16string(u"caf\u00E9\\\u4E2D\u6587.txt"));
  expect_round_trip();
}

TEST(BuildPair, NamesEndingInADotAreTheirOwnFiles) {
  ScopedTempDir dir;
  make_dirs("src");
  write_file("src/x", "plain");
  // If trailing dots were dropped on the way in or out, this file and x would land on one name and
  // the round trip would lose one of them.
  write_file("src/x.", "dotted");
  write_file("src/y..", "two dots");
  ASSERT_EQ(run_tool({"-b", "out", "src"}).status, 0);
  expect_round_trip();
}

TEST(BuildPair, ListOnlyCollectsTheStartingDirectory) {
  ScopedTempDir dir;
  write_file("here.txt", "here");
  make_dirs("src");
  write_file("src/inside.txt", "inside");
  ToolResult r = run_tool({"-l", "-b", "out", "src"});
  EXPECT_EQ(r.status, 0);
  // The outputs being written lie in the walked folder and are left out, each with an alert.
  EXPECT_NE(r.out.find("- collected 2 files\n"), std::string::npos) << r.out;
  // Two alerts, one for each file of the pair, which still have their temporary names during the
  // walk.
  EXPECT_EQ(count_matches(r.out, "\nAlert: " + temporary_pattern("part") + " is an output of this build, left out\n"),
            2u)
      << r.out;
  EXPECT_EQ(r.out.find("- set folder"), std::string::npos);
  EXPECT_NE(r.out.find("- import src\\inside.txt\n"), std::string::npos);
  EXPECT_NE(r.out.find("- import here.txt\n"), std::string::npos);
}

TEST(BuildPair, PathsThatCannotBeStoredEndTheRunBeforeWriting) {
  struct Case {
    std::string path;  // below src
    std::string message;
  };
  std::string long_name;
  // Each round adds one character of three UTF-8 bytes and one UTF-16 unit, so a name can be too
  // long in bytes yet fit in units, and the limit is tested in units.
  for (int i = 0; i < 40; i++) long_name += "\xE4\xB8\xAD";  // 120 bytes, 40 units
  // Seven names of 40 units and six separators make 286. In bytes that is 7 * 120 + 6 = 846, well
  // within the scanner's path buffer, so the walk succeeds and the refusal comes from the check of
  // the name.
  std::string long_path = long_name + "/" + long_name + "/" + long_name + "/" + long_name + "/" + long_name + "/" +
                          long_name + "/" + long_name;  // 286 units
  // The message names the file in its stored form, with backslashes.
  std::string long_stored = long_path;
  std::replace(long_stored.begin(), long_stored.end(), '/', '\\');
  const Case cases[] = {
      {"back\\slash.txt",
       "\nError: the file name back\\slash.txt holds a backslash, which an archive reads as a folder separator\n"},
      {"bad\xFF.txt", "\nError: the file name bad\xFF.txt is not valid UTF-8\n"},
      {long_path,
       "\nError: the file name " + long_stored + " is longer than the 255 UTF-16 units an archive can store\n"},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    make_dirs("src");
    // A file that could be stored stands beside the bad one: the whole build must stop, not just
    // skip one file.
    write_file("src/ok.txt", "fine");
    std::string full = "src/" + c.path;
    // The path always holds the slash after src, so the cut leaves at least src; for the long path
    // it creates the six folders above the file.
    make_dirs(full.substr(0, full.rfind('/')));
    write_file(full, "x");
    ToolResult r = run_tool({"-b", "out", "src"});
    EXPECT_EQ(r.status, 1);
    // No import line comes between the count and the error, so the name is refused before any file
    // is imported.
    EXPECT_EQ(r.out, banner_then(kPairStart + "- collected 2 files\n" + c.message));
    // No output is left, not even a temporary one.
    for (const std::string& f : list_tree(".")) EXPECT_EQ(f.rfind("src/", 0), 0u) << f;
  }
}

TEST(BuildPair, LinksAndSpecialFiles) {
  ScopedTempDir dir;
  make_dirs("src/real");
  write_file("src/real/f.txt", "real");
  ASSERT_EQ(symlink("real", "src/folder_link"), 0);
  ASSERT_EQ(symlink("real/f.txt", "src/file_link"), 0);
  ASSERT_EQ(mkfifo("src/pipe", 0600), 0);
  ToolResult r = run_tool({"-b", "out", "src"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nAlert: folder_link is a link to a folder, not followed\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nAlert: pipe is not a regular file or folder, left out\n"), std::string::npos);
  ParsedPair pair = parse_pair("out");
  std::vector<std::u16string> names;
  for (const ParsedEntry& e : pair.entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  // The link to a file becomes a member under its own name, beside the file it points to.
  EXPECT_EQ(names, std::vector<std::u16string>({u"file_link", u"real\\f.txt"}));
  make_dirs("back");
  ASSERT_EQ(run_tool({"out.zpk", "back"}).status, 0);
  // The link was stored with its target's contents and comes back as a file holding them.
  // expect_round_trip does not fit here, since src also holds entries the archive leaves out.
  EXPECT_EQ(read_file("back/file_link"), bytes_of("real"));
}

TEST(BuildDat, OneMemberAndItsRoundTrip) {
  ScopedTempDir dir;
  // Over 1 MiB, so that the file is read and encoded in several pieces.
  Bytes contents = random_bytes(1500000, 3);
  // A part that hardly compresses is followed by one that compresses very well, 2,500,000 bytes
  // together.
  append(contents, Bytes(1000000, 'a'));
  write_file("source.bin", contents);
  ToolResult r = run_tool({"-b", "x.dat", "source.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then("- start building of x.dat\n- one file only (DAT) source.bin\n"
                               "- import source.bin\n\n- 1 files found\n"));
  Bytes dat = read_file("x.dat");
  // The DAT file is the bare member, with no chunk links around it and no index beside it.
  EXPECT_EQ(dat, member_bytes(contents));
  make_dirs("out");
  ASSERT_EQ(run_tool({"x.dat", "out"}).status, 0);
  // The source's name is not used on the way back: the contents arrive as unpacked.dat.
  EXPECT_EQ(read_file("out/unpacked.dat"), contents);

  r = run_tool({"-b", "y.dat", "missing.bin"});
  EXPECT_EQ(r.status, 1);
  // The import line is printed before the source turns out to be missing, and the reason goes to
  // standard error instead of following it here.
  EXPECT_EQ(r.out, banner_then("- start building of y.dat\n- one file only (DAT) missing.bin\n- import missing.bin\n"));
  EXPECT_EQ(r.err, "\nError: No such file or directory\n");
}

TEST(BuildPair, TenThousandSmallFiles) {
  ScopedTempDir dir;
  // 100 folders of 100 files take the file list through ten growth steps of 1024 entries. The
  // number in each file is unique, so contents swapped between two members would be noticed.
  for (int d = 0; d < 100; d++) {
    std::string folder = "src/d" + std::to_string(d);
    make_dirs(folder);
    for (int i = 0; i < 100; i++)
      write_file(folder + "/f" + std::to_string(i) + ".txt",
                 "file " + std::to_string(d * 100 + i) + std::string(static_cast<size_t>(i), 'x'));
  }
  ToolResult r = run_tool({"-b", "out", "src"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("- collected 10000 files\n"), std::string::npos);
  expect_round_trip();
}

TEST(BuildPair, OneFileOf200MegabytesHalfRandom) {
  ScopedTempDir big;
  make_dirs("src");
  Bytes large = random_bytes(100u << 20, 5);
  // The first 100 MiB stay random and the added 100 MiB are one repeated letter, so a single
  // member has a half that hardly shrinks and a half that almost vanishes.
  large.resize(200u << 20, 'q');
  write_file("src/large.bin", large);
  large.clear();
  ASSERT_EQ(run_tool({"-b", "out", "src"}).status, 0);
  expect_round_trip();
}

// A round trip over a real tree of thousands of files of mixed kinds: the system's headers and
// time zone data, where present. Every member from byte 12 on is checked by gzip itself.
TEST(BuildPair, RealTreeRoundTripWithGzipCheck) {
  const char* trees[] = {"/usr/include", "/usr/share/zoneinfo"};
  ScopedTempDir dir;
  make_dirs("src");
  int copied = 0;
  for (const char* tree : trees) {
    struct stat st;
    // A tree this machine lacks is passed over; the test runs with whichever are there.
    if (stat(tree, &st) != 0) continue;
    std::string name = std::string(tree).substr(std::string(tree).rfind('/') + 1);
    // -L copies what links point to, so that src holds plain files where the scanner would
    // otherwise leave out links to folders.
    std::string command = std::string("cp -rL ") + tree + " src/" + name + " 2>/dev/null";
    // system returns a negative value only when it could not start the command. A cp that failed
    // on some files still counts, because the part it copied can be used.
    if (system(command.c_str()) >= 0) copied++;
  }
  if (copied == 0 || list_tree("src").size() < 1000) GTEST_SKIP() << "no real tree of files on this machine";
  ToolResult r = run_tool({"-b", "out", "src"});
  // On failure only the last 2000 characters are shown, as the run prints a line for each of
  // thousands of files.
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  expect_round_trip();

  // Concatenated gzip members decompress as the concatenation of the files, in index order.
  ParsedPair pair = parse_pair("out");
  Bytes gz, expected;
  for (const ParsedEntry& e : pair.entries) {
    // Cutting the first 12 bytes off each member leaves a plain gzip member, and gzip accepts
    // several of them in a row as one file.
    gz.insert(gz.end(), e.member.begin() + 12, e.member.end());
    std::string name(e.name.begin(), e.name.end());
    // The index stores backslashes, while the file is read back through its host path.
    std::replace(name.begin(), name.end(), '\\', '/');
    append(expected, read_file("src/" + name));
  }
  write_file("all.gz", gz);
  ASSERT_EQ(system("gzip -dc all.gz > all.out"), 0);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print both contents.
  EXPECT_TRUE(read_file("all.out") == expected);
}

}  // namespace

namespace {

// Files are read and encoded on every core the process may use; one core must give the same
// archive and the same lines.
TEST(BuildPair, OneProcessorAndAllProcessorsWriteTheSameBytes) {
  ScopedTempDir dir;
  for (int d = 0; d < 8; d++) {
    make_dirs("src/d" + std::to_string(d));
    for (int i = 0; i < 60; i++) {
      // Sizes run from 0, for i = 0, to below 9000, and no two files share a seed since i stays
      // under 100.
      Bytes contents = random_bytes(static_cast<size_t>((i * 977) % 9000), static_cast<unsigned>(d * 100 + i));
      // Every third file becomes a run of one letter, which mixes quickly encoded files with
      // slower ones.
      if (i % 3 == 0) contents.assign(contents.size(), 'a');
      write_file("src/d" + std::to_string(d) + "/f" + std::to_string(i), contents);
    }
  }
  // Two large files, one random and one repetitive, stand among 480 small ones, so a processor can
  // finish later files while a large one is still being encoded.
  write_file("src/d3/large.bin", random_bytes(6u << 20, 99));
  Bytes large_text(5u << 20, 'x');
  write_file("src/d1/large.txt", large_text);

  ToolRun all;
  all.args = {"-b", "all", "src"};
  ToolRun one = all;
  one.args = {"-b", "one", "src"};
  one.one_processor = true;
  ToolResult a = run_tool(all), b = run_tool(one);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  // The two runs differ in the output's name, so " all.zpk" and " one.zpk" both become " X.zpk".
  // Both names have three letters, which the 3 below relies on, and a replaced name no longer
  // matches, so the inner loop ends.
  auto without_names = [](std::string out) {
    for (const char* base : {"all", "one"})
      for (size_t at; (at = out.find(std::string(" ") + base + ".z")) != std::string::npos;)
        out.replace(at + 1, 3, "X");
    return out;
  };
  EXPECT_EQ(without_names(a.out), without_names(b.out));
  EXPECT_TRUE(read_file("all.zpk") == read_file("one.zpk"));
  // The index differs only in its time fields.
  ParsedPair pa = parse_pair("all"), pb = parse_pair("one");
  ASSERT_EQ(pa.entries.size(), pb.entries.size());
  for (size_t i = 0; i < pa.entries.size(); i++) {
    // The fields are compared one by one because the two builds may have run at different times.
    EXPECT_EQ(pa.entries[i].name, pb.entries[i].name);
    EXPECT_EQ(pa.entries[i].stored_size, pb.entries[i].stored_size);
    EXPECT_EQ(pa.entries[i].first_chunk, pb.entries[i].first_chunk);
  }

  // And the extraction, on one processor and on all.
  make_dirs("x_all");
  make_dirs("x_one");
  ToolRun extract_all;
  extract_all.args = {"all.zpk", "x_all"};
  ToolRun extract_one;
  // Both runs extract the same archive, so their output may differ only in the folder's name.
  extract_one.args = {"all.zpk", "x_one"};
  extract_one.one_processor = true;
  a = run_tool(extract_all);
  b = run_tool(extract_one);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  std::string one_out = b.out;
  // Only the first mention is replaced, so the lines match only if the folder is named once. If it
  // were not named at all, find would give npos and replace would throw.
  one_out.replace(one_out.find("x_one"), 5, "x_all");
  EXPECT_EQ(a.out, one_out);
  std::vector<std::string> files = list_tree("src");
  ASSERT_EQ(list_tree("x_all"), files);
  ASSERT_EQ(list_tree("x_one"), files);
  for (const std::string& f : files) ASSERT_TRUE(read_file("x_all/" + f) == read_file("src/" + f)) << f;
}

}  // namespace

namespace {

TEST(BuildDat, AFifoAtTheOutputsNameIsAskedAboutWithoutBlocking) {
  ScopedTempDir dir;
  write_file("source.bin", bytes_of("abc"));
  // Opening a FIFO for writing waits until something reads from it, and nothing does here, so a
  // program that opened the output before asking would hang.
  ASSERT_EQ(mkfifo("out.dat", 0666), 0);
  ToolRun run;
  run.args = {"-b", "out.dat", "source.bin"};
  run.input = "n\n";
  // Turns such a hang into a failed check on timed_out instead of a test that never ends.
  run.timeout_seconds = 20;
  ToolResult r = run_tool(run);
  EXPECT_FALSE(r.timed_out);
  // Declining to overwrite ends the run with status 1.
  EXPECT_EQ(r.status, 1);
  // The output stops right after the question: the source is not imported once the answer is no.
  EXPECT_EQ(r.out, banner_then("- start building of out.dat\n- the file \"out.dat\" already exists\n"
                               "  do you want to overwrite it (y/N/all)? "));
}

}  // namespace
