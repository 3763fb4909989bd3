// End-to-end tests of the update (-u) and test (-t) modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "e2e_util.h"

namespace {

// The size test comes first because text.size() - end.size() is unsigned and would wrap round to a
// huge position for a text shorter than the ending.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

using Files = std::vector<std::pair<std::string, std::string>>;  // host path below a folder, contents

// Makes the folder even when files is empty, which the case with an empty folder of changes needs.
// Files are written in list order, and a path given twice is written twice.
void write_tree(const std::string& folder, const Files& files) {
  make_dirs(folder);
  for (const auto& f : files) {
    std::string path = folder + "/" + f.first;
    // The path holds at least the slash put after folder, so rfind finds one and substr gets a
    // real position, even for a file directly below the folder.
    size_t slash = path.rfind('/');
    make_dirs(path.substr(0, slash));
    write_file(path, f.second);
  }
}

// The entries of a pair as name and decoded contents, in index order.
std::vector<std::pair<std::string, std::string>> contents_of(const std::string& base) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ParsedEntry& e : parse_pair(base).entries) {
    Bytes contents;
    // The gzip stream begins after the member's own 12 bytes, so both pointer and length skip
    // them. EXPECT rather than ASSERT, as a function that returns a value cannot use ASSERT; a
    // member that fails to unpack is reported by name and the loop goes on.
    EXPECT_TRUE(gunzip(e.member.data() + 12, e.member.size() - 12, &contents))
        << std::string(e.name.begin(), e.name.end());
    // Each UTF-16 unit of the name is narrowed to one char, which gives the right text only for
    // ASCII names.
    out.emplace_back(std::string(e.name.begin(), e.name.end()), std::string(contents.begin(), contents.end()));
  }
  return out;
}

// The index with its time fields (the header's two stamps, every entry's three times) zeroed.
Bytes index_without_times(const std::string& base) {
  Bytes index = read_file(base + ".zdx");
  ParsedPair pair = parse_pair(base);
  // Bytes 12 to 15 and 20 to 23 are the header's two stamps; the bytes between them stay, so they
  // still take part in a comparison.
  for (int at : {12, 13, 14, 15, 20, 21, 22, 23}) index[static_cast<size_t>(at)] = 0;
  // Entries start after the 24 header bytes. Each is a name of two bytes a unit with a closing
  // zero unit, then 36 bytes of information whose last 24 are the three times. With a.txt first,
  // the name takes 12 bytes, the information starts at 36, bytes 48 to 71 are zeroed and the next
  // entry starts at 72.
  size_t offset = 24;
  for (const ParsedEntry& e : pair.entries) {
    offset += 2 * (e.name.size() + 1);
    for (size_t i = 12; i < 36; i++) index[offset + i] = 0;
    offset += 36;
  }
  // What follows the last entry is returned unchanged, so a comparison of two results covers the
  // chunk table as well.
  return index;
}

// The order holds for runs that name game.zpk. A run that names game.zdx opens that one first and
// has to spell its lines out.
const char kUpdateOpen[] = "- open game.zpk\n- open game.zdx\n- set folder changes\n";

struct UpdateCase {
  const char* what;
  Files tree;                                              // the archive is built from it
  Files changes;                                           // the folder of changes
  std::string lines;                                       // standard output after the open and folder lines
  // The key is the name as the archive stores it, with backslashes and the old entry's letter
  // case, not the path used in changes.
  std::map<std::string, std::string> replaced;             // entry name: its new contents
  std::vector<std::pair<std::string, std::string>> added;  // after the old entries, in order
};

// Each case builds a pair from its tree, updates it from its changes and compares the whole output
// and all entries in index order with what the case predicts.
TEST(UpdatePair, EachCaseGivesItsEntriesAndLines) {
  std::vector<UpdateCase> cases = {
      {"replace one",
       {{"a.txt", "alpha"}, {"b.txt", "beta"}},
       {{"b.txt", "BETA2"}},
       "- import b.txt\n- 1 kept, 1 replaced, 0 added\n\n- 2 files found\n",
       {{"b.txt", "BETA2"}},
       {}},
      {"add in a new folder, after the old entries in list order",
       {{"a.txt", "alpha"}},
       {{"new/deep/n.txt", "n"}},
       "- import new\\deep\\n.txt\n- 1 kept, 0 replaced, 1 added\n\n- 2 files found\n",
       {},
       {{"new\\deep\\n.txt", "n"}}},
      {"case and separator differences match; the entry keeps its name",
       {{"Data/Tex/Wall.DDS", "old"}, {"x.bin", "x"}},
       {{"data/tex/wall.dds", "new"}},
       "- import Data\\Tex\\Wall.DDS\n- 1 kept, 1 replaced, 0 added\n\n- 2 files found\n",
       {{"Data\\Tex\\Wall.DDS", "new"}},
       {}},
      {"an empty folder of changes",
       {{"a.txt", "alpha"}, {"d/b.txt", std::string(3000, 'b')}},
       {},
       "- 2 kept, 0 replaced, 0 added\n\n- 2 files found\n",
       {},
       {}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    write_tree("tree", c.tree);
    ASSERT_EQ(run_tool({"-b", "game.zpk", "tree"}).status, 0);
    // Taken before the update writes over both files; the case without changes compares against
    // them byte for byte.
    Bytes old_store = read_file("game.zpk"), old_index = read_file("game.zdx");
    // The prediction starts from the pair as built, not from c.tree, so it has the order the build
    // gave the index. Replacements are then made in place and additions go at the end.
    std::vector<std::pair<std::string, std::string>> expected = contents_of("game");
    for (auto& entry : expected)
      if (c.replaced.count(entry.first)) entry.second = c.replaced.at(entry.first);
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    write_tree("changes", c.changes);
    ToolResult r = run_tool({"-u", "game.zpk", "changes"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, banner_then(kUpdateOpen + c.lines));
    EXPECT_EQ(contents_of("game"), expected);
    std::vector<std::string> left = list_tree(".");
    // The names of temporary files hold "vorlix-", and a finished update must have removed or
    // renamed them all.
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& f) { return f.find("vorlix-") != std::string::npos; }),
              0);
    // With nothing to change, the store must come out identical and the index may differ only in
    // the header's two stamps. The entries' own times are compared too, so an update that
    // refreshed the times of kept entries would fail here.
    if (c.changes.empty()) {
      EXPECT_EQ(read_file("game.zpk"), old_store);
      Bytes index = read_file("game.zdx");
      // Must stop the test on a mismatch, because the loop below uses the new index's size to read
      // old_index.
      ASSERT_EQ(index.size(), old_index.size());
      for (size_t i = 0; i < index.size(); i++)
        if ((i < 12 || i >= 16) && (i < 20 || i >= 24)) {
          ASSERT_EQ(index[i], old_index[i]) << "byte " << i;
        }
    }
  }
}

// Names match without regard to case, so the single file a.txt stands for both a.txt and A.TXT.
// The entry between them must pass through without being unpacked, since its bytes are not a gzip
// stream.
TEST(UpdatePair, EveryEntryOfADuplicateNameIsReplacedAndOthersKeepTheirBytesAndTimes) {
  ScopedTempDir dir;
  // A hand-made pair: a.txt twice, and an entry whose member is no gzip stream (kept as it is).
  Bytes odd = bytes_of("ZOAGZIP1 this is not a member the tool would write");
  write_pair("game",
             {{"a.txt", member_bytes(bytes_of("one"))}, {"odd.bin", odd}, {"A.TXT", member_bytes(bytes_of("two"))}});
  ParsedPair before = parse_pair("game");
  write_tree("changes", {{"a.txt", "fresh"}});
  ToolResult r = run_tool({"-u", "game.zdx", "changes"});
  EXPECT_EQ(r.status, 0) << r.out;
  // One file of changes gives two import lines, each with the name its entry has stored, and the
  // counts are of entries: 1 kept and 2 replaced.
  EXPECT_EQ(r.out, banner_then("- open game.zdx\n- open game.zpk\n- set folder changes\n- import a.txt\n"
                               "- import A.TXT\n- 1 kept, 2 replaced, 0 added\n\n- 3 files found\n"));
  ParsedPair after = parse_pair("game");
  // Guards the fixed indexes used below.
  ASSERT_EQ(after.entries.size(), 3u);
  EXPECT_EQ(after.entries[1].member, odd);
  for (int i = 0; i < 6; i++) EXPECT_EQ(after.entries[1].times[i], before.entries[1].times[i]);
  for (size_t i : {0u, 2u}) {
    Bytes contents;
    ASSERT_TRUE(gunzip(after.entries[i].member.data() + 12, after.entries[i].member.size() - 12, &contents));
    EXPECT_EQ(contents, bytes_of("fresh"));
  }
}

// With -l the update only reports. B.txt matches the entry b.txt and is listed under the entry's
// name, and the final count is that of the pair as it would become: 1 kept, 1 replaced and 1 added
// make 3.
TEST(UpdatePair, ListingShowsWhatWouldChangeAndWritesNothing) {
  ScopedTempDir dir;
  write_tree("tree", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  ASSERT_EQ(run_tool({"-b", "game.zpk", "tree"}).status, 0);
  Bytes store = read_file("game.zpk"), index = read_file("game.zdx");
  write_tree("changes", {{"B.txt", "x"}, {"c/c.txt", "c"}});
  ToolResult r = run_tool({"-l", "-u", "game.zpk", "changes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then(std::string(kUpdateOpen) +
                               "- replace b.txt\n- add c\\c.txt\n- 1 kept, 1 replaced, 1 added\n\n- 3 files found\n"));
  EXPECT_EQ(read_file("game.zpk"), store);
  EXPECT_EQ(read_file("game.zdx"), index);
  // The full list of files also shows that the run left no temporary file behind.
  EXPECT_EQ(list_tree("."), std::vector<std::string>({"changes/B.txt", "changes/c/c.txt", "game.zdx", "game.zpk",
                                                      "tree/a.txt", "tree/b.txt"}));
}

// The second update must read the pair only after it has the lock. Had it read game.zpk before
// waiting, it would write back a pair without b.txt and the first update's change would be lost.
TEST(UpdatePair, AnUpdateThatWaitsForAnotherKeepsItsChanges) {
  ScopedTempDir dir;
  write_tree("tree", {{"a.txt", "alpha"}});
  ASSERT_EQ(run_tool({"-b", "game.zpk", "tree"}).status, 0);
  // What the first update leaves: the pair with its own change.
  write_tree("first", {{"a.txt", "alpha"}, {"b.txt", "from the first update"}});
  ASSERT_EQ(run_tool({"-b", "next.zpk", "first"}).status, 0);
  write_tree("changes", {{"c.txt", "from the second update"}});
  // This process stands for the first update: it holds the folder's lock, then puts its pair in
  // place and lets go.
  int held = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The lock belongs to the open folder descriptor. O_CLOEXEC keeps a program started from here
  // from inheriting that descriptor and so holding the lock itself.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // The pause gives the tool time to start and find the lock taken. Both renames must come before
  // the close, which releases the lock and lets the tool go on.
  std::thread first([held] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(rename("next.zpk", "game.zpk"), 0);
    EXPECT_EQ(rename("next.zdx", "game.zdx"), 0);
    close(held);
  });
  ToolResult r = run_tool({"-u", "game.zpk", "changes"});
  // Joined before any check, so that no return from the test can destroy a thread that is still
  // joinable, which would end the program.
  first.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The waiting line comes before the open lines. The count of 2 kept is the proof: the pair in
  // place when the tool started held only a.txt and would have given 1.
  EXPECT_EQ(r.out, banner_then("- another build is writing beside game.zpk, waiting for it to end\n" +
                               std::string(kUpdateOpen) +
                               "- import c.txt\n- 2 kept, 0 replaced, 1 added\n\n- 3 files found\n"));
  std::vector<std::pair<std::string, std::string>> left = contents_of("game");
  ASSERT_EQ(left.size(), 3u);
  // Checked before the sort, while the added entry is still last in index order.
  EXPECT_EQ(left.back(), std::make_pair(std::string("c.txt"), std::string("from the second update")));
  // The order of a.txt and b.txt comes from the build, so sorting is what makes b.txt reliably the
  // second of the three.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left[1], std::make_pair(std::string("b.txt"), std::string("from the first update")));
}

TEST(UpdatePair, TheFilesReplacedAreTheTwoThatAreRead) {
  // The named file keeps its name as given and its companion is the one extraction opens: no third
  // file, and no old half left beside a new one.
  const std::vector<std::string> named = {"GAME.ZPK", "game.ZDX"};
  for (const std::string& name : named) {
    SCOPED_TRACE(name);
    ScopedTempDir dir;
    write_tree("tree", {{"a.txt", "alpha"}});
    ASSERT_EQ(run_tool({"-b", "built.zpk", "tree"}).status, 0);
    // Both names have a four-letter base, GAME or game, whose case the companion's name takes
    // over.
    std::string base = name.substr(0, 4);
    bool data_named = name == "GAME.ZPK";
    // GAME.ZPK is paired with GAME.zdx, and game.ZDX with game.zpk: the named file keeps its odd
    // spelling and the companion gets a lower-case extension.
    std::string data = data_named ? name : base + ".zpk", index = data_named ? base + ".zdx" : name;
    ASSERT_EQ(rename("built.zpk", data.c_str()), 0);
    ASSERT_EQ(rename("built.zdx", index.c_str()), 0);
    write_tree("changes", {{"a.txt", "new"}});
    std::vector<std::string> before = list_tree(".");
    ToolResult r = run_tool({"-u", name, "changes"});
    EXPECT_EQ(r.status, 0) << r.out;
    // An update that wrote to a differently spelled name would add a third file to this list.
    EXPECT_EQ(list_tree("."), before);
    make_dirs("back");
    // Extracting through the same name shows that both halves were replaced together.
    ASSERT_EQ(run_tool({name, "back"}).status, 0);
    EXPECT_EQ(read_file("back/a.txt"), bytes_of("new"));
  }
}

// Runs that end with an error and leave the old pair as it was, with nothing else beside it.
struct RefusedUpdate {
  const char* what;
  std::function<void()> make;  // makes game.zpk/game.zdx (or game.dat) and changes
  std::vector<std::string> args;
  // Just the end is compared, since the lines before it differ from case to case.
  std::string ending;  // the end of standard output
};

TEST(UpdatePair, RefusedUpdatesLeaveTheOldPair) {
  std::vector<RefusedUpdate> cases = {
      {"a kept chain that runs off the store",
       [] {
         write_pair("game", {{"a.txt", member_bytes(bytes_of("a"))}, {"b.txt", member_bytes(Bytes(3000, 'b'))}});
         Bytes store = read_file("game.zpk");
         // One record of the store is 520 bytes, a 512-byte chunk and 8 bytes more. Cutting one
         // off takes data of b.txt, which the update has to keep, while the index still refers to
         // it.
         store.resize(store.size() - 520);
         write_file("game.zpk", store);
         write_tree("changes", {{"a.txt", "new"}});
       },
       {"-u", "game.zpk", "changes"},
       "\nError: incomplete input file, can't read 4 bytes\n"},
      {"a name in the changes that an archive cannot store",
       [] {
         write_pair("game", {{"a.txt", member_bytes(bytes_of("a"))}});
         // A backslash is an ordinary character in a Linux file name, so the host allows this file
         // although the archive cannot tell it from a folder separator.
         write_tree("changes", {{"back\\slash.txt", "x"}});
       },
       {"-u", "game.zpk", "changes"},
       "\nError: the file name back\\slash.txt holds a backslash, which an archive reads as a folder separator\n"},
      {"two files of the changes with one name in an archive",
       [] {
         write_pair("game", {{"a.txt", member_bytes(bytes_of("a"))}});
         // The host keeps these as two files but an archive compares names without case. The
         // expected ending leaves both names out.
         write_tree("changes", {{"x.txt", "1"}, {"X.TXT", "2"}});
       },
       {"-u", "game.zpk", "changes"},
       "have the same name in an archive\n"},
      {"an entry whose stored name holds an unpaired surrogate",
       [] {
         // The second entry passes its stored name directly as UTF-16, because a lone surrogate
         // has no valid UTF-8 form. It is not among the changes, so it would have to be written
         // back; the message shows U+FFFD in its place.
         write_pair("game", {{"a.txt", member_bytes(bytes_of("a"))},
                             {"", member_bytes(bytes_of("b")), std::u16string(u"b") + char16_t(0xD800) + u".txt"}});
         write_tree("changes", {{"a.txt", "new"}});
       },
       {"-u", "game.zpk", "changes"},
       "\nError: the entry b\xEF\xBF\xBD.txt has a stored name that is not valid UTF-16 and could not be written "
       "back as it is\n"},
      {"a DAT file",
       [] {
         write_file("game.dat", member_bytes(bytes_of("a")));
         make_dirs("changes");
       },
       {"-u", "game.dat", "changes"},
       "\nError: a DAT file cannot be updated, only a ZPK/ZDX pair; rebuild it with -b\n"},
  };
  for (const RefusedUpdate& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    // The case makes its files by relative paths, so it runs after the temporary folder is in
    // place and before the snapshot is taken.
    c.make();
    std::vector<std::string> before = list_tree(".");
    std::map<std::string, Bytes> old;
    for (const std::string& f : before) old[f] = read_file(f);
    ToolResult r = run_tool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, c.ending)) << r.out;
    // An equal list means no temporary file and no extra output; the loop then checks every file's
    // bytes, those in changes included.
    EXPECT_EQ(list_tree("."), before);
    for (const std::string& f : before) EXPECT_EQ(read_file(f), old[f]) << f;
  }
}

// A failed or interrupted update, at the named points of the build's replacement, leaves the old pair
// or the whole new one, and nothing beside them.
TEST(UpdatePair, FailuresAndInterruptsLeaveAWholePair) {
  struct Case {
    // Names the operation, which call of it is meant, and the error or signal; a signal also says
    // whether it comes before or after the call.
    const char* faults;
    bool new_pair;  // the new pair is left, else the old one
  };
  const Case cases[] = {
      {"create:1:EACCES", false},        // the first temporary cannot be made
      {"fsync:1:SIGINT:before", false},  // interrupted before the outputs are durable
      {"rename:2:EIO", false},           // the second rename fails: the first is undone
      {"rename:1:SIGTERM:after", true},  // interrupted between the renames: the commit is finished
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    ScopedTempDir dir;
    write_tree("tree", {{"a.txt", "alpha"}, {"b.bin", std::string(5000, 'b')}});
    ASSERT_EQ(run_tool({"-b", "game.zpk", "tree"}).status, 0);
    Bytes old_store = read_file("game.zpk"), old_index = read_file("game.zdx");
    // The contents of a completed update are worked out from the old pair while it is still there.
    std::vector<std::pair<std::string, std::string>> updated = contents_of("game");
    for (auto& entry : updated)
      if (entry.first == "a.txt") entry.second = "changed";
    write_tree("changes", {{"a.txt", "changed"}});
    ToolRun run;
    run.args = {"-u", "game.zpk", "changes"};
    run.faults = c.faults;
    ToolResult r = run_tool(run);
    // Holds for the last case as well: an interrupted run reports failure even though it finishes
    // its commit and leaves the new pair.
    EXPECT_NE(r.status, 0);
    std::vector<std::string> left = list_tree(".");
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& f) { return f.find("vorlix-") != std::string::npos; }),
              0)
        << r.out;
    if (c.new_pair) {
      EXPECT_EQ(contents_of("game"), updated);
    } else {
      // The old pair must be the same byte for byte, times included; a new pair has fresh stamps,
      // so above only its contents are compared.
      EXPECT_EQ(read_file("game.zpk"), old_store);
      EXPECT_EQ(read_file("game.zdx"), old_index);
    }
  }
}

// A tree of many files, some large and compressible, some random.
Files sample_tree() {
  Files tree;
  for (int i = 0; i < 120; i++) {
    std::string name = "dir" + std::to_string(i % 7) + "/file" + std::to_string(i) + (i % 3 ? ".txt" : ".bin");
    // Sizes stay below 9000 bytes, but files 0, 40 and 80 get 3 MiB more. File 40 is
    // dir5/file40.txt with 15880 % 9000 = 6880 bytes on top of the 3 MiB.
    Bytes body = random_bytes(static_cast<size_t>(i * 397 % 9000 + (i % 40 == 0 ? 3u << 20 : 0)), i, i % 3 ? 11 : 256);
    tree.emplace_back(name, std::string(body.begin(), body.end()));
  }
  return tree;
}

// Updating the old tree's pair must give the same store as building the changed tree from nothing,
// whatever the number of processors. The changes only replace files, so both pairs hold the same
// names.
TEST(UpdatePair, UpdatedPairEqualsAFreshBuildOnOneAndManyProcessors) {
  ScopedTempDir dir;
  Files tree = sample_tree();
  Files changes, changed = tree;
  // Takes every ninth file, 0 to 117, which makes 14 replacements. The first gets 2 MiB and the
  // others i * 1000 bytes, 9000 for file 9.
  for (size_t i = 0; i < tree.size(); i += 9) {
    Bytes body = random_bytes(i * 1000 + (i == 0 ? 2u << 20 : 0), static_cast<unsigned>(i) + 7777, 5);
    changes.emplace_back(tree[i].first, std::string(body.begin(), body.end()));
    changed[i].second = changes.back().second;
  }
  write_tree("tree", tree);
  write_tree("changed", changed);
  write_tree("changes", changes);
  ASSERT_EQ(run_tool({"-b", "fresh.zpk", "changed"}).status, 0);
  std::string lines[2];
  for (int many = 0; many < 2; many++) {
    SCOPED_TRACE(many ? "many processors" : "one processor");
    // The second round finds the pair already updated, so it is rebuilt from the old tree; -y
    // spares the question about overwriting.
    ASSERT_EQ(run_tool({"-y", "-b", "game.zpk", "tree"}).status, 0);
    ToolRun run;
    run.args = {"-u", "game.zpk", "changes"};
    run.one_processor = many == 0;
    ToolResult r = run_tool(run);
    ASSERT_EQ(r.status, 0) << r.out;
    lines[many] = r.out;
    EXPECT_EQ(read_file("game.zpk"), read_file("fresh.zpk"));
    // The two pairs are made at different times, so their indexes can be equal only with the time
    // fields zeroed.
    EXPECT_EQ(index_without_times("game"), index_without_times("fresh"));
    EXPECT_EQ(run_tool({"-t", "game.zpk", "x"}).status, 0);
  }
  EXPECT_EQ(lines[0], lines[1]);
}

const char kTestHead[] = "- chunk size: 0x00000200\n\n  offset   filesize   filename\n==============================\n";

// Gives the offset as eight hex digits and the size left-aligned in ten columns: offset 520 and
// size 35 begin the line with "  00000208 35".
std::string listing(uint32_t offset, size_t size, const char* name) {
  char line[600];
  snprintf(line, sizeof line, "  %08x %-10zu %s\n", offset, size, name);
  return line;
}

TEST(TestArchive, SoundAndBadMembersAreAllReportedInOrder) {
  ScopedTempDir dir;
  Bytes good = member_bytes(bytes_of("hello"));
  Bytes bad_crc = member_bytes(bytes_of("world"));
  // A gzip stream ends with four bytes of CRC-32 and four of length, both low byte first. This
  // flips the lowest bit of the CRC and leaves the data sound.
  bad_crc[bad_crc.size() - 8] ^= 1;
  Bytes cut = member_bytes(Bytes(5000, 'z'));
  // Ten bytes are the 8-byte trailer and the last two of the deflate data, so unpacking itself
  // runs out of input, unlike a cut that stays within the trailer.
  cut.resize(cut.size() - 10);
  Bytes short_size = member_bytes(bytes_of("abc"));
  short_size[8] = 9;  // unpacked_size says 9: extraction gives the 3 bytes
  write_pair(
      "a", {{"good.txt", good}, {"crc.txt", bad_crc}, {"cut.bin", cut}, {"size.txt", short_size}, {"good2.txt", good}});
  uint32_t chunk = 0;
  // Must be called once for each member in index order, since every call moves chunk past the
  // member just listed.
  auto line = [&](const Bytes& member, const char* name) {
    std::string text = listing(chunk * 520, member.size(), name);
    // Rounds up to whole chunks: 35 bytes take (35 + 511) / 512 = 1 and 513 bytes take 2.
    chunk += static_cast<uint32_t>((member.size() + 511) / 512);
    return text;
  };
  std::string expected = "- open a.zpk\n- open a.zdx\n" + std::string(kTestHead);
  expected += line(good, "good.txt") + "- decoded 5 bytes\n";
  char crc_text[100];
  uint32_t stored = static_cast<uint32_t>(bad_crc[bad_crc.size() - 8] | bad_crc[bad_crc.size() - 7] << 8 |
                                          bad_crc[bad_crc.size() - 6] << 16 |
                                          static_cast<uint32_t>(bad_crc[bad_crc.size() - 5]) << 24);
  // Only the stored value was altered, so flipping the same bit back gives the CRC-32 computed
  // from the contents.
  snprintf(crc_text, sizeof crc_text, "\nError: the contents' CRC-32 is %08x, the member says %08x\n", stored ^ 1u,
           stored);
  expected += line(bad_crc, "crc.txt") + crc_text;
  expected += line(cut, "cut.bin") + "\nError: the compressed zlib/deflate input is wrong or incomplete (-5)\n";
  expected += line(short_size, "size.txt") + "\nError: the contents are 3 bytes, the member says 9\n";
  expected += line(good, "good2.txt") + "- decoded 5 bytes\n";
  expected += "\n- 5 members tested, 3 bad\n";
  // The text must be identical both ways, so members tested in parallel still have to be reported
  // in index order. One bad member is enough for status 1, but the rest are tested all the same.
  for (bool one : {true, false}) {
    ToolRun run;
    run.args = {"-t", "a.zpk", "x"};
    run.one_processor = one;
    ToolResult r = run_tool(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner_then(expected));
  }
  // The folder argument x is required on the command line, yet a test run must not create it.
  EXPECT_EQ(list_tree("."), std::vector<std::string>({"a.zdx", "a.zpk"}));

  // A filter selects the members tested.
  ToolResult r = run_tool({"-t", "-f", "good*", "a.zdx", "x"});
  // The three bad members do not match good*, so they affect neither the count nor the status.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ends_with(r.out, "- decoded 5 bytes\n\n- 2 members tested, 0 bad\n")) << r.out;
}

TEST(TestArchive, DatFilesAndBuiltPairs) {
  ScopedTempDir dir;
  write_file("a.dat", member_bytes(bytes_of("hello")));
  ToolResult r = run_tool({"-t", "a.dat", "x"});
  EXPECT_EQ(r.status, 0);
  // A DAT file is a single member without an index, so there is no chunk size or heading and the
  // listing uses the name unpacked.dat. The size is 37: a member of 3 such letters takes 35 bytes,
  // and each further letter here adds one.
  EXPECT_EQ(r.out, banner_then("- open a.dat\n" + listing(0, 35 - 3 + 5, "unpacked.dat") +
                               "- decoded 5 bytes\n\n- 1 members tested, 0 bad\n"));
  Bytes bad = member_bytes(bytes_of("hello"));
  // Only part of the 8-byte trailer goes. The deflate data is complete, so the error is about the
  // missing trailer bytes and not about the compressed input.
  bad.resize(bad.size() - 3);
  write_file("b.dat", bad);
  r = run_tool({"-t", "b.dat", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(ends_with(r.out,
                        "\nError: the member ends 3 bytes short of its CRC-32 and length\n\n"
                        "- 1 members tested, 1 bad\n"))
      << r.out;

  // With two members large enough to start before their turn.
  Files tree = sample_tree();
  for (const char* name : {"big/large1.bin", "big/large2.bin"}) {
    Bytes body = random_bytes(6u << 20, 99, 256);
    tree.emplace_back(name, std::string(body.begin(), body.end()));
  }
  write_tree("tree", tree);
  ASSERT_EQ(run_tool({"-b", "game.zpk", "tree"}).status, 0);
  ToolRun one;
  one.args = {"-t", "game.zpk", "x"};
  one.one_processor = true;
  ToolResult a = run_tool(one);
  ToolResult b = run_tool({"-t", "game.zpk", "x"});
  EXPECT_EQ(a.status, 0);
  // Starting large members early must not change the order or the text of the output.
  EXPECT_EQ(a.out, b.out);
  // The 120 files of sample_tree and the two large ones make 122.
  EXPECT_TRUE(ends_with(a.out, "\n- 122 members tested, 0 bad\n")) << a.out;
}

// A build of an empty folder makes an index of no entries and a 0-byte store: every mode reads it as
// an archive of no entries, whatever the store holds.
TEST(EmptyPair, IsListedTestedExtractedAndUpdated) {
  ScopedTempDir dir;
  make_dirs("empty");
  ASSERT_EQ(run_tool({"-b", "game.zpk", "empty"}).status, 0);
  ASSERT_EQ(read_file("game.zpk").size(), 0u);
  const std::string open = "- open game.zpk\n- open game.zdx\n";
  for (const char* store : {"", "1234567"}) {
    SCOPED_TRACE(store);
    write_file("game.zpk", store);
    ToolResult r = run_tool({"-l", "game.zpk", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner_then(open + kTestHead + "\n- 0 files found\n"));
    r = run_tool({"-t", "game.zpk", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner_then(open + kTestHead + "\n- 0 members tested, 0 bad\n"));
    make_dirs("out");
    r = run_tool({"game.zpk", "out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner_then(open + "- set folder out\n" + kTestHead + "\n- 0 files found\n"));
    EXPECT_TRUE(list_tree("out").empty());
  }
  make_dirs("changes");
  ToolResult r = run_tool({"-u", "game.zpk", "changes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then(open + "- set folder changes\n- 0 kept, 0 replaced, 0 added\n\n- 0 files found\n"));
  write_tree("changes", {{"a.txt", "alpha"}});
  r = run_tool({"-u", "game.zpk", "changes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(contents_of("game"), (std::vector<std::pair<std::string, std::string>>{{"a.txt", "alpha"}}));
}

// An update of an index of another version says so as extraction does, and writes the version built.
TEST(UpdatePair, AnUnknownVersionBringsExtractionsAlert) {
  ScopedTempDir dir;
  write_pair("game", {{"a.txt", member_bytes(bytes_of("a"))}}, 7);
  make_dirs("changes");
  ToolResult r = run_tool({"-u", "game.zpk", "changes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then("- open game.zpk\n- open game.zdx\n- set folder changes\n"
                               "\nAlert: the ZDX archive has an unknown version (7)\n"
                               "- 1 kept, 0 replaced, 0 added\n\n- 1 files found\n"));
  EXPECT_EQ(read_file("game.zdx")[0], 1);
}

// The fuzz corpus's pairs whose chains come back on themselves, with members of up to 4 GiB in
// stores of a few hundred bytes. -u refuses each (a chain that the store cannot give as a copy)
// and keeps the old pair; -t gives the verdict that extraction gives, from one lap of the loop.
TEST(LoopingChains, AreRefusedByAnUpdateAndTestedAsTheyExtract) {
  const char* seeds[] = {"seed-loop-empty-member-byte-chunks", "seed-loop-empty-stored-blocks",
                         "seed-loop-guard-past-the-member", "seed-loop-self-linked-x", "seed-loop-stored-blocks"};
  for (const char* seed : seeds) {
    SCOPED_TRACE(seed);
    ScopedTempDir dir;
    // The pair input: an option byte, the index's length (4 bytes), the index, the store.
    Bytes input = read_file(source_dir() + "/tests/fuzz/corpus/extract_pair/" + seed);
    ASSERT_GT(input.size(), 5u);
    size_t length = std::min<size_t>(input.size() - 5,
                                     input[1] | input[2] << 8 | input[3] << 16 | static_cast<size_t>(input[4]) << 24);
    write_file("game.zdx", Bytes(input.begin() + 5, input.begin() + 5 + static_cast<std::ptrdiff_t>(length)));
    write_file("game.zpk", Bytes(input.begin() + 5 + static_cast<std::ptrdiff_t>(length), input.end()));
    Bytes old_index = read_file("game.zdx"), old_store = read_file("game.zpk");

    make_dirs("changes");
    ToolResult u = run_tool({"-u", "game.zpk", "changes"});
    EXPECT_EQ(u.status, 1) << u.out;
    EXPECT_TRUE(u.out.find("\nError: incomplete input file, can't read ") != std::string::npos ||
                u.out.find("\nError: the data to read ") != std::string::npos)
        << u.out;
    EXPECT_EQ(read_file("game.zdx"), old_index);
    EXPECT_EQ(read_file("game.zpk"), old_store);
    EXPECT_EQ(list_tree("."), std::vector<std::string>({"game.zdx", "game.zpk"}));  // files only

    // Extraction's last member line and what follows it, against the test's.
    make_dirs("out");
    ToolResult x = run_tool({"-y", "game.zpk", "out"});
    ToolResult t = run_tool({"-t", "game.zpk", "x"});
    size_t line = x.out.rfind("  00000000 ");
    ASSERT_NE(line, std::string::npos) << x.out;
    std::string verdict = x.out.substr(line);
    verdict = verdict.substr(0, verdict.find("\n- 1 files found"));
    EXPECT_NE(t.out.find(verdict), std::string::npos) << t.out << "\n---\n" << x.out;
    EXPECT_EQ(t.status, x.status);
    // No file larger than the member's own unpacked size allows.
    for (const std::string& f : list_tree("out")) EXPECT_LE(read_file("out/" + f).size(), 0u) << f;
  }
}

// An entry whose chunks bring fewer bytes than its stored size (here none of its 4 GiB): extraction
// pads the member with zero bytes, but a copy would write those 4 GiB from no store. An update and
// a delete that keep it refuse it and leave the old pair.
TEST(ShortChains, AreRefusedByAnUpdateAndADelete) {
  ScopedTempDir dir;
  Bytes member = member_bytes(bytes_of("hello"));
  Bytes index = zdx_header_bytes(1, 512, 1, 2);
  append(index, zdx_name_bytes(u"a.txt"));
  append(index, zdx_info_bytes(static_cast<uint32_t>(member.size()), 0, 1));
  append(index, zdx_name_bytes(u"b.txt"));
  append(index, zdx_info_bytes(0xFFFFFF00u, 0, 0));
  append(index, Bytes(210000, 0xFF));
  write_file("game.zdx", index);
  write_file("game.zpk", zpk_chunk_bytes(1, 0, member, 512));
  make_dirs("changes");
  const std::vector<std::vector<std::string>> runs = {{"-u", "game.zpk", "changes"},
                                                      {"-d", "-f", "a.txt", "game.zpk", "x"}};
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[0]);
    ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\nError: incomplete input file, can't read 4294967040 bytes\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file("game.zdx"), index);
    EXPECT_EQ(read_file("game.zpk").size(), 520u);
    EXPECT_EQ(list_tree("."), std::vector<std::string>({"game.zdx", "game.zpk"}));  // files only
  }
}

// An index of a million entries of four bytes of name and no member: an update reads it as a
// stream, so its memory is that of the changes, not a few hundred bytes per entry of the index.
TEST(UpdatePair, AHugeIndexOfTinyEntriesCostsNoMoreMemoryThanItsChanges) {
  ScopedTempDir dir;
  const uint32_t count = 1000000;
  Bytes index = zdx_header_bytes(1, 512, 0, count);
  Bytes entry = zdx_name_bytes(u"a");
  append(entry, zdx_info_bytes(0, 0, 0));
  index.reserve(index.size() + count * entry.size() + 210000);
  for (uint32_t i = 0; i < count; i++) append(index, entry);
  append(index, Bytes(210000, 0xFF));
  write_file("game.zdx", index);
  write_file("game.zpk", Bytes());
  write_tree("changes", {{"b.txt", "bee"}});
  ToolRun run;
  run.args = {"-u", "game.zpk", "changes"};
  run.one_processor = true;
  run.memory_limit = 96ul << 20;
  ToolResult r = run_tool(run);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(ends_with(r.out, "- import b.txt\n- 1000000 kept, 0 replaced, 1 added\n\n- 1000001 files found\n"))
      << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  EXPECT_EQ(read_file("game.zdx").size(), index.size() + 2 * 6 + 36);
}

// Workers of a test that cannot have memory: each such member is tested again on the main thread
// in its turn, so the lines are those of one processor, whichever allocation fails.
TEST(TestArchive, WorkersWithoutMemoryPrintWhatOneProcessorPrints) {
  ScopedTempDir dir;
  std::vector<Member> members;
  for (int i = 0; i < 60; i++)
    members.push_back({"m" + std::to_string(i), member_bytes(random_bytes(static_cast<size_t>(i * 97 % 5000), i, 16))});
  members.insert(members.begin() + 20, {"big.bin", member_bytes(random_bytes(5u << 20, 9, 64))});
  members[40].member[members[40].member.size() - 8] ^= 1;  // a bad CRC-32
  write_pair("a", members);
  ToolRun one;
  one.args = {"-t", "a.zpk", "x"};
  one.one_processor = true;
  ToolResult expected = run_tool(one);
  ASSERT_EQ(expected.status, 1);
  for (const char* setting : {"1", "2", "7", "30", "1+", "5+"}) {
    SCOPED_TRACE(setting);
    ToolRun run;
    run.args = one.args;
    run.binary = worker_alloc_fault_path();
    run.env = {std::string("VORLIX_FAIL_WORKER_ALLOC=") + setting};
    ToolResult r = run_tool(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected.out);
  }
  // Members whose chain loops keep zlib's window on their workers, which may be refused: the
  // corpus's pair of one such entry (a header and the entry, no trailer), its entry 50 times.
  Bytes input = read_file(source_dir() + "/tests/fuzz/corpus/extract_pair/seed-loop-empty-stored-blocks");
  size_t length = input[1] | input[2] << 8 | input[3] << 16 | static_cast<size_t>(input[4]) << 24;
  Bytes index(input.begin() + 5, input.begin() + 5 + 24);
  index[16] = 50;
  for (int i = 0; i < 50; i++)
    index.insert(index.end(), input.begin() + 5 + 24, input.begin() + 5 + static_cast<std::ptrdiff_t>(length));
  Bytes store(input.begin() + 5 + static_cast<std::ptrdiff_t>(length), input.end());
  write_file("b.zdx", index);
  write_file("b.zpk", store);
  one.args = {"-t", "b.zpk", "x"};
  expected = run_tool(one);
  for (const char* setting : {"1", "1+"}) {
    SCOPED_TRACE(setting);
    ToolRun run;
    run.args = one.args;
    run.binary = worker_alloc_fault_path();
    run.env = {std::string("VORLIX_FAIL_WORKER_ALLOC=") + setting};
    ToolResult r = run_tool(run);
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.out, expected.out);
  }
}

// Small members are tested in batches, one after the other on a worker: whichever member of a
// batch is refused memory, the first or one after it, it is tested again in its turn on the main
// thread and the batch goes on after it, so the lines are still those of one processor.
TEST(TestArchive, AMemberOfABatchRefusedMemoryIsTestedAgainInItsTurn) {
  ScopedTempDir dir;
  std::vector<Member> members;
  for (int i = 0; i < 300; i++)
    members.push_back(
        {"d\\m" + std::to_string(i), member_bytes(random_bytes(static_cast<size_t>(i * 53 % 900), i, 16))});
  members[1].member[members[1].member.size() - 8] ^= 1;  // a bad CRC-32, second in the first batch
  members[130].member[13] = 0;                           // not the gzip id
  write_pair("a", members);
  ToolRun one;
  one.args = {"-t", "a.zpk", "x"};
  one.one_processor = true;
  ToolResult expected = run_tool(one);
  ASSERT_EQ(expected.status, 1);
  ASSERT_NE(expected.out.find("- 300 members tested, 2 bad\n"), std::string::npos) << expected.out;
  std::vector<std::string> settings;
  for (int n = 1; n <= 200; n += under_sanitizer() ? 9 : 3) settings.push_back(std::to_string(n));
  for (const char* every : {"2+", "40+"}) settings.push_back(every);
  for (const std::string& setting : settings) {
    SCOPED_TRACE(setting);
    ToolRun run;
    run.args = one.args;
    run.binary = worker_alloc_fault_path();
    run.env = {"VORLIX_FAIL_WORKER_ALLOC=" + setting};
    ToolResult r = run_tool(run);
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.out, expected.out);
  }
}

// A large member late in the index is found ahead and started before the walk reaches it: refused
// memory on its worker, it is tested again in its turn on the main thread, with its name.
TEST(TestArchive, ALargeMemberFoundAheadAndRefusedMemoryIsTestedAgainInItsTurn) {
  ScopedTempDir dir;
  std::vector<Member> members;
  for (int i = 0; i < 2100; i++) members.push_back({"s\\m" + std::to_string(i), member_bytes(random_bytes(60, i, 16))});
  members.push_back({"late\\large.bin", member_bytes(random_bytes(5u << 20, 7))});
  members.push_back({"late\\after.bin", member_bytes(random_bytes(700, 8, 16))});
  write_pair("a", members);
  ToolRun one;
  one.args = {"-t", "a.zpk", "x"};
  one.one_processor = true;
  ToolResult expected = run_tool(one);
  ASSERT_EQ(expected.status, 0);
  ASSERT_NE(expected.out.find(" late\\large.bin\n- decoded 5242880 bytes\n"), std::string::npos);
  for (const char* setting : {"1+", "3+", "40+"}) {
    SCOPED_TRACE(setting);
    ToolRun run;
    run.args = one.args;
    run.binary = worker_alloc_fault_path();
    run.env = {std::string("VORLIX_FAIL_WORKER_ALLOC=") + setting};
    ToolResult r = run_tool(run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected.out);
  }
}

// Runs the tool with standard output a pipe whose reader takes one byte and goes: the output is
// larger than the pipe holds, so a write meets the broken pipe whatever the timing. Standard error
// goes to err_path.
int run_into_closing_pipe(const std::vector<std::string>& args, const std::string& err_path) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);  // as a shell gives it, not ignored as the tests leave it
    close(ends[0]);
    dup2(ends[1], 1);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    std::vector<char*> argv;
    std::string tool = tool_path();
    argv.push_back(&tool[0]);
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(ends[1]);
  char byte;
  ssize_t got = read(ends[0], &byte, 1);
  close(ends[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || got != 1) return -1;
  return status;
}

// A closed pipe ends every mode one way, every time: killed by SIGPIPE, with the stop line of the
// mode and no error of the failed write, whichever thread meets the pipe first.
TEST(ClosedPipe, EveryModeEndsBySigpipeWithItsStopLineEveryTime) {
  ScopedTempDir dir;
  Files files;
  // More lines, and contents, than the pipe holds.
  for (int i = 0; i < 3000; i++)
    files.push_back({"folder/a_longer_name_" + std::to_string(i) + ".txt", std::string(40, 'a' + i % 26)});
  write_tree("in", files);
  ASSERT_EQ(run_tool({"-b", "a.zpk", "in"}).status, 0);
  const std::string nothing = "\nStopped: nothing was written\n";
  struct Case {
    std::vector<std::string> args;
    std::string stop;
  };
  const Case cases[] = {
      {{"-l", "a.zpk", "x"}, nothing},
      {{"-l", "-j", "a.zpk", "x"}, nothing},
      {{"-l", "-v", "a.zpk", "x"}, nothing},
      {{"-p", "a.zpk", "x"}, nothing},
      {{"-t", "a.zpk", "x"}, nothing},
      {{"a.zpk", "out"}, "\nStopped: the files of the lines above are whole, the one being written was removed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    for (int round = 0; round < 20; round++) {
      ASSERT_EQ(system("rm -rf out && mkdir out"), 0);
      int status = run_into_closing_pipe(c.args, "err.txt");
      Bytes bytes = read_file("err.txt");
      std::string err(bytes.begin(), bytes.end());
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status << "\n" << err;
      EXPECT_TRUE(ends_with(err, c.stop)) << err;
      EXPECT_EQ(err.find("Error"), std::string::npos) << err;
    }
  }
}

}  // namespace
