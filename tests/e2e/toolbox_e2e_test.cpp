// End-to-end tests of the modder's options: -i and -x in every mode, -d, and an update that keeps
// what did not change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>

#include "e2e_util.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;  // host path below a folder, contents

void write_tree(const std::string& folder, const Files& files) {
  make_dirs(folder);
  for (const auto& f : files) {
    std::string path = folder + "/" + f.first;
    make_dirs(path.substr(0, path.rfind('/')));
    write_file(path, f.second);
  }
}

std::string narrow(const std::u16string& units) { return std::string(units.begin(), units.end()); }

// The names of the listing lines in the output, in order.
std::vector<std::string> listed_names(const std::string& out) {
  std::vector<std::string> names;
  std::regex line("^  [0-9a-f]{8} [0-9 ]{10} (.*)$");
  std::smatch m;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string text = out.substr(start, end - start);
    if (std::regex_match(text, m, line)) names.push_back(m[1]);
    start = end + 1;
  }
  return names;
}

// The names of a pair's entries, read without the tool.
std::vector<std::string> entry_names(const std::string& base) {
  std::vector<std::string> names;
  for (const ParsedEntry& e : parse_pair(base).entries) names.push_back(narrow(e.name));
  return names;
}

// The tree every selection case starts from; a build stores it in this order.
const Files kTree = {
    {"anrs/c.ani", std::string(5000, 'c')}, {"maps/b.fx", "b"}, {"maps/old/a.fx", "a"}, {"snd/d.WAV", "d"}};

// Builds game.zpk + game.zdx from kTree, in the order given.
void build_game() {
  write_tree("tree", kTree);
  ToolResult r = run_tool({"-b", "game.zpk", "tree"});
  ASSERT_EQ(r.status, 0) << r.out;
}

struct SelectionCase {
  std::vector<std::string> options;
  std::vector<std::string> taken;  // the entries selected
};

// The entries of the pair that are among names, in index order.
std::vector<std::string> in_index_order(const std::vector<std::string>& names) {
  std::vector<std::string> ordered;
  for (const std::string& name : entry_names("game"))
    if (std::find(names.begin(), names.end(), name) != names.end()) ordered.push_back(name);
  return ordered;
}

// -f and -i add, -x leaves out, the same way in a listing, an extraction, a test and a delete.
const std::vector<SelectionCase> kSelections = {
    {{"-i", "*.fx"}, {"maps\\b.fx", "maps\\old\\a.fx"}},
    {{"-f", "anrs/*", "-i", "*.wav"}, {"anrs\\c.ani", "snd\\d.WAV"}},
    {{"-i", "*.fx", "/i", "anrs\\*", "-x", "maps/old/*"}, {"anrs\\c.ani", "maps\\b.fx"}},
    {{"-f", "*", "-x", "*.fx", "-x", "snd*"}, {"anrs\\c.ani"}},
    {{"-i", "nothing*"}, {}},
};

TEST(Selection, ListExtractAndTestTakeTheSameEntries) {
  ScopedTempDir dir;
  build_game();
  // Without -f or -i, -x leaves out of everything.
  std::vector<SelectionCase> cases = kSelections;
  cases.push_back({{"-x", "*old*"}, {"anrs\\c.ani", "maps\\b.fx", "snd\\d.WAV"}});
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.options[1]);
    std::vector<std::string> taken = in_index_order(c.taken);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-l", "game.zpk", "x"});
    ToolResult listed = run_tool(args);
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed_names(listed.out), taken);

    args = c.options;
    args.insert(args.end(), {"-t", "game.zdx", "x"});
    ToolResult tested = run_tool(args);
    EXPECT_EQ(tested.status, 0);
    EXPECT_EQ(listed_names(tested.out), taken);
    EXPECT_NE(tested.out.find("- " + std::to_string(c.taken.size()) + " members tested, 0 bad"), std::string::npos);

    make_dirs("out");
    args = c.options;
    args.insert(args.end(), {"game.zpk", "out"});
    ToolResult extracted = run_tool(args);
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(listed_names(extracted.out), taken);
    std::vector<std::string> files;
    for (std::string name : c.taken) {
      std::replace(name.begin(), name.end(), '\\', '/');
      files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(list_tree("out"), files);
    // The count still counts every entry of the index.
    EXPECT_NE(extracted.out.find("\n- 4 files found\n"), std::string::npos);
    std::system("rm -rf out");
  }
}

TEST(Selection, ExcludeLeavesFilesOutOfABuildAndOfAnUpdatesChanges) {
  ScopedTempDir dir;
  write_tree("tree", kTree);
  write_tree("tree", {{"maps/a.bak", "bak"}});
  ToolResult built = run_tool({"-b", "-x", "*.bak", "-x", "maps/old/*", "game.zpk", "tree"});
  ASSERT_EQ(built.status, 0) << built.out;
  EXPECT_NE(built.out.find("- collected 3 files\n"), std::string::npos);
  EXPECT_EQ(built.out.find("a.bak"), std::string::npos);
  std::vector<std::string> names = entry_names("game");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"anrs\\c.ani", "maps\\b.fx", "snd\\d.WAV"}));

  // An update takes no file of the changes that -x names, neither to replace nor to add.
  write_tree("changes", {{"maps/b.fx", "new b"}, {"maps/b.fx.bak", "old b"}, {"extra.bak", "e"}, {"new.txt", "n"}});
  ToolResult updated = run_tool({"-x", "*.bak", "-u", "game.zpk", "changes"});
  ASSERT_EQ(updated.status, 0) << updated.out;
  EXPECT_NE(updated.out.find("- 2 kept, 1 replaced, 1 added\n\n- 4 files found\n"), std::string::npos);
  EXPECT_EQ(updated.out.find(".bak"), std::string::npos);
}

// The pair written by a delete is the old one less the deleted entries, as an independent reading
// sees it: the same members byte for byte, with their times, in consecutive chunks from 0.
void expect_pair_less(const ParsedPair& before, const ParsedPair& after, const std::vector<std::string>& deleted) {
  std::vector<const ParsedEntry*> kept;
  for (const ParsedEntry& e : before.entries)
    if (std::find(deleted.begin(), deleted.end(), narrow(e.name)) == deleted.end()) kept.push_back(&e);
  ASSERT_EQ(after.entries.size(), kept.size());
  EXPECT_EQ(after.header[4], kept.size());  // file_count
  uint32_t next = 0;
  for (size_t i = 0; i < kept.size(); i++) {
    const ParsedEntry& e = after.entries[i];
    EXPECT_EQ(e.name, kept[i]->name);
    EXPECT_EQ(e.member, kept[i]->member);
    EXPECT_EQ(e.stored_size, kept[i]->stored_size);
    EXPECT_EQ(std::vector<uint32_t>(e.times, e.times + 6), std::vector<uint32_t>(kept[i]->times, kept[i]->times + 6));
    EXPECT_EQ(e.first_chunk, next);
    next += e.chunk_count;
  }
  EXPECT_EQ(after.header[2], next);  // total_chunks
  EXPECT_TRUE(after.trailer_all_ff);
}

TEST(DeleteEntries, EachSelectionDeletesItsEntriesAndTheRestStaysByteForByte) {
  for (const SelectionCase& c : kSelections) {
    SCOPED_TRACE(c.options[1]);
    ScopedTempDir dir;
    build_game();
    ParsedPair before = parse_pair("game");
    Bytes old_store = read_file("game.zpk"), old_index = read_file("game.zdx");
    std::string lines;
    for (const std::string& name : in_index_order(c.taken)) lines += "- delete " + name + "\n";
    std::string summary = "- " + std::to_string(4 - c.taken.size()) + " kept, " + std::to_string(c.taken.size()) +
                          " deleted\n\n- " + std::to_string(4 - c.taken.size()) + " files found\n";

    // The dry run says the same and writes nothing.
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-l", "-d", "game.zpk", "x"});
    ToolResult dry = run_tool(args);
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.out, banner_then("- open game.zpk\n- open game.zdx\n" + lines + summary));
    EXPECT_EQ(read_file("game.zpk"), old_store);
    EXPECT_EQ(read_file("game.zdx"), old_index);

    args = c.options;
    args.insert(args.end(), {"-d", "game.zdx", "x"});
    ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, banner_then("- open game.zdx\n- open game.zpk\n" + lines + summary));
    expect_pair_less(before, parse_pair("game"), c.taken);
    ToolResult tested = run_tool({"-t", "game.zpk", "x"});
    EXPECT_EQ(tested.status, 0) << tested.out;
    std::vector<std::string> left = list_tree(".");
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& f) { return f.find("vorlix-") != std::string::npos; }),
              0);
  }
}

TEST(DeleteEntries, APairWithEveryEntryDeletedIsAnEmptyPairThatEveryModeReads) {
  ScopedTempDir dir;
  build_game();
  ToolResult r = run_tool({"-d", "-f", "*", "game.zpk", "x"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("- 0 kept, 4 deleted\n\n- 0 files found\n"), std::string::npos);
  ParsedPair empty = parse_pair("game");
  EXPECT_EQ(empty.header[4], 0u);
  EXPECT_EQ(empty.header[2], 0u);
  EXPECT_EQ(read_file("game.zpk").size(), 0u);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-l", "game.zpk", "x"}, {"-t", "game.zpk", "x"}, {"game.zpk", "."}}) {
    ToolResult read = run_tool(args);
    EXPECT_EQ(read.status, 0) << args[0] << read.out;
    EXPECT_NE(read.out.find("\n- 0 "), std::string::npos) << read.out;
  }
}

// A pattern that selects nothing, or a -x that leaves out all it selects, costs no copy of the pair:
// both files stay as they are (same file, bytes and time) and nothing is left beside them.
TEST(DeleteEntries, ASelectionOfNothingLeavesThePairUntouched) {
  const std::vector<std::string> selections[] = {{"-f", "nomatch*"}, {"-f", "*", "-x", "*"}};
  for (const std::vector<std::string>& selection : selections) {
    SCOPED_TRACE(selection[1]);
    ScopedTempDir dir;
    build_game();
    Bytes old_store = read_file("game.zpk"), old_index = read_file("game.zdx");
    struct stat store_before, index_before;
    ASSERT_EQ(stat("game.zpk", &store_before), 0);
    ASSERT_EQ(stat("game.zdx", &index_before), 0);
    std::vector<std::string> args = selection;
    args.insert(args.end(), {"-d", "game.zpk", "x"});
    ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, banner_then("- open game.zpk\n- open game.zdx\n- 4 kept, 0 deleted\n\n- 4 files found\n"));
    EXPECT_FALSE(r.err.empty());  // the note of what selected nothing
    EXPECT_EQ(read_file("game.zpk"), old_store);
    EXPECT_EQ(read_file("game.zdx"), old_index);
    struct stat store_after, index_after;
    ASSERT_EQ(stat("game.zpk", &store_after), 0);
    ASSERT_EQ(stat("game.zdx", &index_after), 0);
    EXPECT_EQ(store_after.st_ino, store_before.st_ino);
    EXPECT_EQ(index_after.st_ino, index_before.st_ino);
    EXPECT_EQ(store_after.st_mtime, store_before.st_mtime);
    EXPECT_EQ(index_after.st_mtime, index_before.st_mtime);
    std::vector<std::string> left = list_tree(".");
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& f) { return f.find("vorlix-") != std::string::npos; }),
              0);
  }
}

// A delete replaces the pair as an update does: a failure or an interrupt leaves the old pair or
// the new one, whole, and no temporary file.
TEST(DeleteEntries, FailuresAndInterruptsLeaveAWholePair) {
  struct Case {
    const char* faults;
    bool new_pair;  // the new pair is left, else the old one
  };
  const Case cases[] = {
      {"create:2:ENOSPC", false},
      {"fsync:1:SIGINT:before", false},
      {"rename:2:EIO", false},
      {"rename:1:SIGTERM:after", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    ScopedTempDir dir;
    build_game();
    ParsedPair before = parse_pair("game");
    Bytes old_store = read_file("game.zpk"), old_index = read_file("game.zdx");
    ToolRun run;
    run.args = {"-d", "-f", "maps/*", "game.zpk", "x"};
    run.faults = c.faults;
    ToolResult r = run_tool(run);
    EXPECT_NE(r.status, 0) << r.out;
    std::vector<std::string> left = list_tree(".");
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& f) { return f.find("vorlix-") != std::string::npos; }),
              0)
        << r.out;
    if (c.new_pair) {
      expect_pair_less(before, parse_pair("game"), {"maps\\b.fx", "maps\\old\\a.fx"});
    } else {
      EXPECT_EQ(read_file("game.zpk"), old_store);
      EXPECT_EQ(read_file("game.zdx"), old_index);
    }
  }
}

TEST(DeleteEntries, RefusalsChangeNothing) {
  ScopedTempDir dir;
  build_game();
  write_file("one.dat", member_bytes(bytes_of("dat")));
  Bytes old_store = read_file("game.zpk"), old_index = read_file("game.zdx");
  struct Case {
    std::vector<std::string> args;
    std::string out;  // after the banner
  };
  const std::string no_selection = "\nError: -d deletes the entries that -f or -i select, and neither is given\n";
  const Case cases[] = {
      {{"-d", "game.zpk", "x"}, no_selection},
      {{"-d", "-x", "*", "game.zpk", "x"}, no_selection},
      {{"-l", "-d", "game.zpk", "x"}, no_selection},
      {{"-d", "-f", "*", "one.dat", "x"},
       "\nError: nothing can be deleted from a DAT file, which holds one file; only from a ZPK/ZDX pair\n"},
      {{"-d", "-u", "-f", "*", "game.zpk", "x"}, "\nError: wrong argument (-u)\n"},
      {{"-b", "-d", "-f", "*", "game.zpk", "x"}, "\nError: wrong argument (-d)\n"},
      {{"-t", "-d", "-f", "*", "game.zpk", "x"}, "\nError: wrong argument (-d)\n"},
  };
  for (const Case& c : cases) {
    ToolResult r = run_tool(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, banner_then(c.out));
  }
  EXPECT_EQ(read_file("game.zpk"), old_store);
  EXPECT_EQ(read_file("game.zdx"), old_index);
  EXPECT_EQ(read_file("one.dat"), member_bytes(bytes_of("dat")));
}

TEST(UpdatePair, FilesThatDidNotChangeKeepTheirEntries) {
  ScopedTempDir dir;
  build_game();
  ParsedPair before = parse_pair("game");
  // The whole archive extracted, one file edited, one of the same size changed, one added.
  make_dirs("changes");
  ASSERT_EQ(run_tool({"game.zpk", "changes"}).status, 0);
  write_file("changes/maps/b.fx", "B");  // same size, other contents
  write_file("changes/snd/d.WAV", "longer");
  write_file("changes/new.txt", "n");
  std::string replaces, imports;
  for (const std::string& name : in_index_order({"maps\\b.fx", "snd\\d.WAV"})) {
    replaces += "- replace " + name + "\n";
    imports += "- import " + name + "\n";
  }
  const std::string summary = "- 0 kept, 2 unchanged, 2 replaced, 1 added\n\n- 5 files found\n";
  ToolResult dry = run_tool({"-l", "-u", "game.zpk", "changes"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(dry.out, banner_then("- open game.zpk\n- open game.zdx\n- set folder changes\n" + replaces +
                                 "- add new.txt\n" + summary));
  ToolResult r = run_tool({"-u", "game.zpk", "changes"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, banner_then("- open game.zpk\n- open game.zdx\n- set folder changes\n" + imports +
                               "- import new.txt\n" + summary));
  ParsedPair after = parse_pair("game");
  ASSERT_EQ(after.entries.size(), 5u);
  EXPECT_EQ(narrow(after.entries[4].name), "new.txt");
  for (size_t i = 0; i < 4; i++) {
    std::string name = narrow(after.entries[i].name);
    ASSERT_EQ(after.entries[i].name, before.entries[i].name);
    bool unchanged = name == "anrs\\c.ani" || name == "maps\\old\\a.fx";
    // The unchanged entries keep their stored bytes and their times.
    EXPECT_EQ(after.entries[i].member == before.entries[i].member, unchanged) << name;
    EXPECT_EQ(std::equal(after.entries[i].times, after.entries[i].times + 6, before.entries[i].times), unchanged)
        << name;
  }
  EXPECT_EQ(run_tool({"-t", "game.zpk", "x"}).status, 0);
}

}  // namespace

namespace {

// Every file below a folder with its contents, to compare two runs' folders.
std::map<std::string, Bytes> folder_contents(const std::string& folder) {
  std::map<std::string, Bytes> files;
  for (const std::string& path : list_tree(folder)) files[path] = read_file(folder + "/" + path);
  return files;
}

// The new modes on one processor and on all: the same lines, the same exit status and, with the
// build time fixed, the same files byte for byte.
TEST(Differential, NewModesGiveWhatOneProcessorGives) {
  ScopedTempDir dir;
  auto make = [](const std::string& root) {
    for (int i = 0; i < 400; i++) {
      std::string folder = root + "/tree/d" + std::to_string(i % 7);
      make_dirs(folder);
      size_t size = i % 50 == 3 ? (6u << 20) : static_cast<size_t>((i * 877) % 20000);
      write_file(folder + "/f" + std::to_string(i) + (i % 3 ? ".fx" : ".ani"), random_bytes(size, i, 4 + i % 200));
    }
    ToolRun build;
    build.args = {"-b", "game.zpk", "tree"};
    build.cwd = root;
    build.env = {"SOURCE_DATE_EPOCH=1700000000"};
    ASSERT_EQ(run_tool(build).status, 0);
    // The folder of changes: the archive extracted, a few files edited, one added.
    make_dirs(root + "/changes");
    ToolRun extract;
    extract.args = {"game.zpk", "changes"};
    extract.cwd = root;
    ASSERT_EQ(run_tool(extract).status, 0);
    for (int i = 0; i < 400; i += 37)
      write_file(root + "/changes/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + (i % 3 ? ".fx" : ".ani"),
                 "edited " + std::to_string(i));
    write_file(root + "/changes/new.txt", "new");
  };
  const std::vector<std::vector<std::string>> runs = {
      {"-l", "-v", "-x", "d3/*", "game.zpk", "x"},           {"-l", "-j", "-v", "game.zpk", "x"},
      {"-p", "-i", "d1/*", "-i", "*f3.fx", "game.zpk", "x"}, {"-l", "-u", "game.zpk", "changes"},
      {"-u", "-x", "*.txt", "game.zpk", "changes"},          {"-d", "-f", "*.ani", "-x", "d2/*", "game.zpk", "x"},
  };
  std::map<std::string, Bytes> left[2];
  for (int one = 0; one < 2; one++) {
    std::string root = dir.path + (one ? "/one" : "/all");
    make(root);
    for (const std::vector<std::string>& args : runs) {
      ToolRun run;
      run.args = args;
      run.cwd = root;
      run.one_processor = one == 1;
      run.env = {"SOURCE_DATE_EPOCH=1700000000"};
      run.timeout_seconds = 600;
      ToolResult r = run_tool(run);
      EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << r.out << r.err;
      write_file(root + "/result-" + std::to_string(&args - runs.data()) + ".txt",
                 std::to_string(r.status) + "\n" + r.out + "\n--\n" + r.err);
    }
    left[one] = folder_contents(root);
  }
  ASSERT_EQ(left[0].size(), left[1].size());
  for (const auto& [path, bytes] : left[0]) {
    auto other = left[1].find(path);
    ASSERT_NE(other, left[1].end()) << path;
    EXPECT_TRUE(bytes == other->second) << path;
  }
}

}  // namespace
