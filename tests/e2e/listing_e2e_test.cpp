// End-to-end tests of what reads an archive without extracting it: -p, -l -v and -l -j.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <regex>

#include "e2e_util.h"

namespace {

// Runs the tool on small archives and checks what it prints against a second reading of the same
// data: the files an extraction leaves, the entries parse_pair finds, or python3's JSON reader.
// Paths are relative, so a test makes its ScopedTempDir before it builds or writes anything. The
// tests on the shared tree then take names and order from index_names and turn them into paths
// below out with host_path. With -p and -l -j standard output carries data alone and the tool's
// other lines go to standard error; with -l and -l -v they share standard output.
const std::string kBanner = banner_then("");

// The tree the tests build their pair from: a name with a tab and one beyond ASCII among them.
const std::vector<std::pair<std::string, std::string>> kTree = {
    {"anrs/c.ani", std::string(70000, 'c') + "end"},
    {"maps/b.fx", "b"},
    {"maps/caf\xc3\xa9 a\tb.txt", "tab"},
    {"empty.bin", ""},
};

// ASSERT_EQ returns from this function alone, so after a failed build the test is marked failed
// but its body still runs on.
void build_game() {
  for (const auto& f : kTree) {
    std::string path = "tree/" + f.first;
    // The "tree/" prefix means rfind finds a slash even for empty.bin, where the folder made is
    // "tree" itself.
    make_dirs(path.substr(0, path.rfind('/')));
    write_file(path, f.second);
  }
  ToolResult r = run_tool({"-b", "game.zpk", "tree"});
  ASSERT_EQ(r.status, 0) << r.out;
}

// The stored names of the built pair, in index order, and the host paths of their files.
std::vector<std::string> index_names() {
  std::vector<std::string> names;
  ToolResult r = run_tool({"-l", "game.zpk", "x"});
  // Eight hex digits of offset, a size padded to ten columns, then the name up to the line's end,
  // so spaces and tabs in a name survive. The column headings do not match, as "offset" is not
  // hex.
  std::regex line("  [0-9a-f]{8} [0-9 ]{10} ([^\n]*)\n");
  for (std::sregex_iterator m(r.out.begin(), r.out.end(), line), end; m != end; ++m) names.push_back((*m)[1]);
  return names;
}

std::string host_path(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

// Built from the iterators, so zero bytes in a file are kept and the result compares directly with
// the tool's captured output.
std::string contents(const std::string& path) {
  Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(PrintEntries, StandardOutputHoldsTheContentsAloneAndNothingIsCreated) {
  ScopedTempDir dir;
  build_game();
  make_dirs("out");
  ASSERT_EQ(run_tool({"game.zpk", "out"}).status, 0);
  std::vector<std::string> names = index_names();
  // Taken after the extraction, so the files below out are part of the state that each -p run must
  // leave unchanged.
  std::vector<std::string> before = list_tree(".");
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> names;  // printed, in index order
  };
  std::vector<std::string> fx_and_bin;  // in index order
  for (const std::string& n : names)
    if (n == "empty.bin" || n == "maps\\b.fx") fx_and_bin.push_back(n);
  // In the second case maps\* takes both files of maps, /x drops the .txt one and *.bin adds
  // empty.bin, which leaves two names. The last case shows that a filter matching nothing is no
  // error: empty output and status 0.
  const Case cases[] = {
      {{"-f", "anrs/c.ani"}, {"anrs\\c.ani"}},
      {{"-i", "maps\\*", "/x", "*.txt", "-i", "*.bin"}, fx_and_bin},
      {{}, names},
      {{"-f", "nothing"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    // The index is the file named here, so it is opened first and the data file second, the
    // reverse of the runs that name game.zpk.
    args.insert(args.end(), {"-p", "game.zdx", "x"});
    ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (const std::string& n : c.names) expected += contents("out/" + host_path(n));
    EXPECT_EQ(r.out, expected);
    // Every line of the tool goes to standard error, the banner first.
    EXPECT_EQ(r.err.rfind(kBanner + "- open game.zdx\n- open game.zpk\n- chunk size: 0x00000200\n", 0), 0u) << r.err;
    // The count is of the archive's entries, not of the selection: it stays 4 even when nothing is
    // printed.
    EXPECT_NE(r.err.find("\n- 4 files found\n"), std::string::npos);
    // For empty.bin this is the one sign that it was handled, since it adds nothing to standard
    // output.
    for (const std::string& n : c.names) EXPECT_NE(r.err.find(" " + n + "\n"), std::string::npos) << n;
    EXPECT_EQ(list_tree("."), before);
  }
  // A DAT file's one member.
  ASSERT_EQ(run_tool({"-b", "one.dat", "tree/anrs/c.ani"}).status, 0);
  ToolResult dat = run_tool({"-p", "one.dat", "x"});
  EXPECT_EQ(dat.status, 0);
  EXPECT_EQ(dat.out, kTree[0].second);
}

TEST(PrintEntries, OnlyTheSelectedMembersAreReadAndABadOneEndsTheRun) {
  ScopedTempDir dir;
  // The bad member has the right id but no gzip stream behind it. It stands first, so a run over
  // both entries meets it before good.txt.
  write_pair("game", {{"bad.bin", bytes_of("ZOAGZIP1 this is no member at all")},
                      {"good.txt", member_bytes(bytes_of("good"))}});
  ToolResult good = run_tool({"-p", "-f", "good.txt", "game.zpk", "x"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "good");
  ToolResult bad = run_tool({"-p", "game.zpk", "x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("\nError: invalid compression\n"), std::string::npos) << bad.err;
  // Unlike -l -v, which goes on past a member it cannot read, -p stops at the first, so the next
  // name is never printed.
  EXPECT_EQ(bad.err.find("good.txt"), std::string::npos);
}

// The fields of a verbose listing line.
struct VerboseLine {
  uint32_t offset = 0, stored = 0, unpacked = 0, crc = 0;
  std::string name;
};

// A line with dashes in place of its sizes does not match and is left out, so the result has one
// element per entry only if every member could be read.
std::vector<VerboseLine> verbose_lines(const std::string& out) {
  std::vector<VerboseLine> lines;
  std::regex line("  ([0-9a-f]{8}) ([0-9]+) +([0-9]+) +([0-9a-f]{8}) +(-|[0-9.]+%) ([^\n]*)\n");
  for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m)
    lines.push_back({static_cast<uint32_t>(std::stoul((*m)[1], nullptr, 16)),
                     static_cast<uint32_t>(std::stoul((*m)[2])), static_cast<uint32_t>(std::stoul((*m)[3])),
                     static_cast<uint32_t>(std::stoul((*m)[4], nullptr, 16)), (*m)[6]});
  return lines;
}

TEST(VerboseListing, SizesCrcAndTotalsAgreeWithTheExtractedFiles) {
  ScopedTempDir dir;
  build_game();
  make_dirs("out");
  ASSERT_EQ(run_tool({"game.zpk", "out"}).status, 0);
  ParsedPair pair = parse_pair("game");
  ToolResult r = run_tool({"-l", "-v", "game.zpk", "x"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the start, so a result of 0 means that the output
  // begins with this text.
  EXPECT_EQ(r.out.rfind(kBanner + "- open game.zpk\n- open game.zdx\n- chunk size: 0x00000200\n\n"
                                  "  offset   filesize   unpacked   crc32     ratio filename\n"
                                  "=========================================================\n",
                        0),
            0u)
      << r.out;
  std::vector<VerboseLine> lines = verbose_lines(r.out);
  std::vector<std::string> names = index_names();
  ASSERT_EQ(lines.size(), pair.entries.size());
  uint64_t stored = 0, unpacked = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    const VerboseLine& l = lines[i];
    EXPECT_EQ(l.name, names[i]);
    EXPECT_EQ(l.stored, pair.entries[i].stored_size);
    // A chunk takes 520 bytes in the store, 8 more than the 512 (0x200) of its data: chunk 3
    // starts at 1560, printed as 00000618.
    EXPECT_EQ(l.offset, pair.entries[i].first_chunk * 520);
    Bytes file = read_file("out/" + host_path(l.name));
    EXPECT_EQ(l.unpacked, file.size()) << l.name;
    // For empty.bin the length is 0 and crc32 gives back its start value 0, even if data() is
    // null.
    EXPECT_EQ(l.crc, static_cast<uint32_t>(crc32(0, file.data(), static_cast<uInt>(file.size())))) << l.name;
    stored += l.stored;
    unpacked += l.unpacked;
  }
  EXPECT_NE(r.out.find("\n- 4 entries listed, " + std::to_string(stored) + " bytes stored, " +
                       std::to_string(unpacked) + " bytes unpacked\n\n- 4 files found\n"),
            std::string::npos)
      << r.out;
  // With a selection, the totals are the selection's.
  ToolResult some = run_tool({"-l", "-v", "-f", "maps/b.fx", "game.zpk", "x"});
  EXPECT_NE(some.out.find("\n- 1 entries listed, "), std::string::npos) << some.out;
}

TEST(VerboseListing, AnUnreadableMemberSaysWhyAndTheListingGoesOn) {
  ScopedTempDir dir;
  Bytes no_header = member_bytes(bytes_of("x"));
  no_header[0] = 'X';
  write_pair("game",
             {{"short.bin", bytes_of("ZOAG")}, {"raw.bin", no_header}, {"good.txt", member_bytes(bytes_of("good"))}});
  // An entry whose chain lies past the store's end.
  Bytes index = read_file("game.zdx");
  Bytes far = zdx_name_bytes(u"far.bin");
  append(far, zdx_info_bytes(100, 999, 1));
  // The index ends in a block of 210000 bytes after the entries. The new entry goes in just before
  // that block and so becomes the last one, after good.txt.
  index.insert(index.end() - 210000, far.begin(), far.end());
  // The low byte of the count goes from 3 to 4; otherwise the added entry would lie beyond the
  // entries counted.
  index[16] = 4;  // file_count
  write_file("game.zdx", index);
  ToolResult r = run_tool({"-l", "-v", "game.zpk", "x"});
  // Unreadable members do not change the exit status of a listing, whereas -t ends with 1 for a
  // bad one.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  00000000 4          -          -             - short.bin (too short for a member header "
                       "and trailer)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" raw.bin (no member header)\n"), std::string::npos);
  EXPECT_NE(r.out.find(" far.bin (incomplete input file, can't read 4 bytes)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("good.txt\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n- 4 entries listed, "), std::string::npos);
  // The text total names unreadable members only when there are some; the JSON summary with -v has
  // the field at 0 too.
  EXPECT_NE(r.out.find(" bytes unpacked, 3 unreadable\n"), std::string::npos) << r.out;
}

// Each line of the text parsed by python3's JSON reader and written back in a canonical form,
// one line each; "invalid" for a line it refuses.
std::string canonical_json(const std::string& text) {
  write_file("lines.json", text);
  // Sorted keys and fixed spacing make the comparison independent of how the tool lays out its
  // objects. Bad JSON raises ValueError inside the try and prints "invalid"; bad UTF-8 raises
  // while the loop fetches the line, outside the try, so python3 exits with an error and the
  // status check below fails.
  std::string command =
      "python3 -c 'import json,sys\n"
      "for line in open(\"lines.json\", encoding=\"utf-8\", errors=\"strict\"):\n"
      "  try: print(json.dumps(json.loads(line), sort_keys=True))\n"
      "  except ValueError: print(\"invalid\")' > canonical.txt";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return contents("canonical.txt");
}

TEST(JsonListing, EveryLineIsJsonAndEveryOtherLineGoesToStandardError) {
  if (std::system("python3 -c 1 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  ScopedTempDir dir;
  build_game();
  ParsedPair pair = parse_pair("game");
  ToolResult r = run_tool({"-l", "-j", "game.zpk", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind(kBanner + "- open game.zpk\n- open game.zdx\n- chunk size: 0x00000200\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\n- 4 files found\n"), std::string::npos);
  std::string expected;
  std::vector<std::string> names = index_names();
  ASSERT_EQ(names.size(), pair.entries.size());
  for (size_t i = 0; i < names.size(); i++) {
    const ParsedEntry& e = pair.entries[i];
    const std::string& name = names[i];
    std::string path = host_path(name);
    // Escapes just the backslash and the tab, the only characters in kTree's names that need it; a
    // quote in a new name would need a case here. Other bytes pass through, so the accented letter
    // stays as two UTF-8 bytes.
    auto quoted = [](const std::string& text) {
      std::string q = "\"";
      for (char c : text) q += c == '\\' ? std::string("\\\\") : c == '\t' ? std::string("\\t") : std::string(1, c);
      return q + "\"";
    };
    std::string quoted_name = quoted(name), quoted_path = quoted(path);
    // The keys stand in alphabetical order, as sort_keys writes them, so a new field has to go in
    // at its sorted place.
    expected += "{\"chunk_count\": " + std::to_string(e.chunk_count) +
                ", \"first_chunk\": " + std::to_string(e.first_chunk) + ", \"name\": " + quoted_name +
                ", \"offset\": " + std::to_string(e.first_chunk * 520) + ", \"path\": " + quoted_path +
                ", \"stored_size\": " + std::to_string(e.stored_size) + "}\n";
  }
  uint64_t stored = 0;
  for (const ParsedEntry& e : pair.entries) stored += e.stored_size;
  expected += "{\"entries\": 4, \"listed\": 4, \"stored_size\": " + std::to_string(stored) + ", \"summary\": true}\n";
  // python3 writes what is beyond ASCII as \u escapes.
  std::string canonical = canonical_json(r.out);
  EXPECT_EQ(std::regex_replace(canonical, std::regex("\\\\u00e9"), "\xc3\xa9"), expected);

  // With -v each object has the sizes; a DAT file gives one object.
  ToolResult verbose = run_tool({"-l", "-j", "-v", "-f", "anrs/*", "game.zpk", "x"});
  std::string v = canonical_json(verbose.out);
  // 70000 times 'c' and the three letters of "end".
  EXPECT_NE(v.find("\"unpacked_size\": 70003"), std::string::npos) << v;
  EXPECT_NE(v.find("\"unreadable\": 0"), std::string::npos) << v;
  ASSERT_EQ(run_tool({"-b", "one.dat", "tree/maps/b.fx"}).status, 0);
  ToolResult dat = run_tool({"-j", "-l", "one.dat", "x"});
  // A DAT file has no index, so its object has no chunk fields, its offset is 0 and its stored
  // size is that of the whole file.
  EXPECT_EQ(canonical_json(dat.out),
            "{\"name\": \"unpacked.dat\", \"offset\": 0, \"path\": \"unpacked.dat\", "
            "\"stored_size\": " +
                std::to_string(read_file("one.dat").size()) + "}\n{\"entries\": 1, \"listed\": 1, \"stored_size\": " +
                std::to_string(read_file("one.dat").size()) + ", \"summary\": true}\n");
}

TEST(JsonListing, NamesThatAreNoTextStillGiveValidJson) {
  if (std::system("python3 -c 1 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  ScopedTempDir dir;
  // An unpaired surrogate, a control character and a quote in stored names.
  Member lone{"", member_bytes(bytes_of("a")), std::u16string(u"a") + char16_t(0xD800) + u"b"};
  // The first member's name comes from its UTF-16 field, because a narrow string could not carry
  // the unpaired surrogate.
  write_pair("game", {lone, {"q\"\x01.txt", member_bytes(bytes_of("b"))}});
  ToolResult r = run_tool({"-l", "-j", "game.zpk", "x"});
  EXPECT_EQ(r.status, 0);
  std::string canonical = canonical_json(r.out);
  EXPECT_EQ(canonical.find("invalid"), std::string::npos) << r.out;
  // The surrogate is shown as U+FFFD, and name_exact tells a reader that the name given is not the
  // stored one. The key is absent for ordinary names, as the exact comparison in the test above
  // shows.
  EXPECT_NE(canonical.find("\"name\": \"a\\ufffdb\", \"name_exact\": false"), std::string::npos) << canonical;
  EXPECT_NE(canonical.find("\"name\": \"q\\\"\\u0001.txt\""), std::string::npos) << canonical;
}

}  // namespace
