// End-to-end tests of the runs that must lose nothing: closed standard streams, a standard output
// that loses writes, builds that fail, are refused or are interrupted over an old archive, a build
// whose outputs lie in its own source folder, folders named as archives and folders that cannot be
// listed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "e2e_util.h"

namespace {

// The old archive pair that a build may replace, and the question a build asks about each file.
const char kOldName[] = "old.txt";
const std::string kOldContents = "the old archive's only file";
void write_old_pair() { write_pair("out", {{kOldName, member_bytes(bytes_of(kOldContents))}}); }

const std::string kAskBoth =
    "- start building of out.zpk\n- the file \"out.zpk\" already exists\n  do you want to overwrite it (y/N/all)? "
    "- start building of out.zdx\n- the file \"out.zdx\" already exists\n  do you want to overwrite it (y/N/all)? ";
// A pair build of src over the old pair, answered "a" at the first question.
const std::string kBuildOverOld =
    "- start building of out.zpk\n- the file \"out.zpk\" already exists\n  do you want to overwrite it (y/N/all)? "
    "- start building of out.zdx\n- set folder src\n- start recursive scanning\n";
const std::string kPairStart =
    "- start building of out.zpk\n- start building of out.zdx\n- set folder src\n- start recursive scanning\n";

// Every file a build leaves under a temporary name has one of these in its name.
bool is_temporary(const std::string& name) {
  return count_matches(name, "^(.*/)?" + temporary_pattern("(part|spill|old)") + "$") == 1;
}

// The files of the case's folder outside src and the folders the case made for other ends.
std::vector<std::string> files_left() {
  std::vector<std::string> left;
  for (const std::string& f : list_tree("."))
    if (f.rfind("src/", 0) != 0 && f.rfind("back/", 0) != 0 && f.rfind("ref.", 0) != 0) left.push_back(f);
  return left;
}

struct Snapshot {
  Bytes zpk, zdx;
};
Snapshot snapshot_pair(const std::string& base = "out") { return {read_file(base + ".zpk"), read_file(base + ".zdx")}; }

// The entries of a pair as (name, stored size, member), sorted by name: the archive whatever the
// order in which the file system listed its files.
std::vector<std::tuple<std::u16string, uint32_t, Bytes>> sorted_entries(const std::string& base) {
  std::vector<std::tuple<std::u16string, uint32_t, Bytes>> entries;
  for (const ParsedEntry& e : parse_pair(base).entries) entries.emplace_back(e.name, e.stored_size, e.member);
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Extracts the pair into a new folder back and checks that it holds exactly the files of src.
void expect_pair_holds_src(const std::string& base = "out") {
  make_dirs("back");
  ToolResult r = run_tool({base + ".zpk", "back"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> files = list_tree("src");
  ASSERT_EQ(list_tree("back"), files);
  for (const std::string& f : files) EXPECT_EQ(read_file("back/" + f), read_file("src/" + f)) << f;
}

struct Case {
  std::string name;
  std::function<void()> setup;  // runs in the case's own folder
  ToolRun run;
  int status = 0;
  int signal = 0;
  std::string out;          // standard output after the banner; "-": none at all; empty: the check's
  bool out_prefix = false;  // out is only the start of standard output
  std::string err;          // the whole of standard error
  std::string user;         // the user the tool runs as (the case is skipped when that is impossible)
  std::function<void(const ToolResult&)> check;  // the files left, and whatever else the case shows
};

ToolRun with(std::vector<std::string> args, std::string input = "") {
  ToolRun run;
  run.args = std::move(args);
  run.input = std::move(input);
  return run;
}

ToolRun closing(std::vector<int> closed, std::vector<std::string> args) {
  ToolRun run = with(std::move(args));
  run.closed = std::move(closed);
  return run;
}

ToolRun onto(const std::string& file, std::vector<std::string> args, std::string input = "") {
  ToolRun run = with(std::move(args), std::move(input));
  run.stdout_file = file;
  return run;
}

// A pair build over the old pair of a source big enough to be still running when the signal comes.
ToolRun interrupted(int signal_number) {
  ToolRun run = with({"-b", "out", "src"}, "a\n");
  run.interrupt = signal_number;
  run.interrupt_after = "- collected 1 files\n";
  return run;
}
void write_big_source() {
  make_dirs("src");
  write_file("src/big.bin", random_bytes(48u << 20, 11, 7));
}

// The old pair is there byte for byte and nothing else is left beside it.
void expect_old_pair_only(const Snapshot& old) {
  EXPECT_EQ(files_left(), std::vector<std::string>({"out.zdx", "out.zpk"}));
  EXPECT_TRUE(read_file("out.zpk") == old.zpk);
  EXPECT_TRUE(read_file("out.zdx") == old.zdx);
}

TEST(NothingLost, EveryCaseEndsAsItMustAndLeavesTheFilesItMust) {
  Snapshot old;  // the old pair of the case being run, as it was before the run
  auto old_pair = [&old] {
    write_old_pair();
    old = snapshot_pair();
  };
  auto old_pair_kept = [&old](const ToolResult&) { expect_old_pair_only(old); };
  std::string long_name;
  for (int i = 0; i < 40; i++) long_name += "\xE4\xB8\xAD";  // 40 UTF-16 units
  std::string long_path = "src", long_stored;
  for (int i = 0; i < 7; i++) {
    long_path += "/" + long_name;  // 286 units in all: too long to store
    long_stored += (i == 0 ? "" : "\\") + long_name;
  }

  std::vector<Case> cases = {
      // Closed standard streams: no file of the run takes their place.
      {"a pair build with standard output closed",
       [] {
         make_dirs("src/b");
         write_file("src/a.txt", "alpha");
         write_file("src/b/c.txt", "gamma");
       },
       closing({1}, {"-b", "out", "src"}), 0, 0, "-", false, "", "",
       [](const ToolResult&) {
         EXPECT_EQ(files_left(), std::vector<std::string>({"out.zdx", "out.zpk"}));
         expect_pair_holds_src();
       }},
      {"a pair build with all three standard streams closed",
       [] {
         make_dirs("src");
         write_file("src/a.txt", "alpha");
       },
       closing({0, 1, 2}, {"-b", "out", "src"}), 0, 0, "-", false, "", "",
       [](const ToolResult&) {
         EXPECT_EQ(files_left(), std::vector<std::string>({"out.zdx", "out.zpk"}));
         expect_pair_holds_src();
       }},
      {"a DAT build with standard output and error closed", [] { write_file("one.bin", "one file"); },
       closing({1, 2}, {"-b", "x.dat", "one.bin"}), 0, 0, "-", false, "", "",
       [](const ToolResult&) {
         EXPECT_EQ(files_left(), std::vector<std::string>({"one.bin", "x.dat"}));
         EXPECT_EQ(read_file("x.dat"), member_bytes(bytes_of("one file")));
       }},
      {"an extraction over existing files with standard input closed",
       [] {
         // The store begins "a\n" (the unused next field of a one-chunk member) and goes on with
         // bytes "a" past any stream buffer: read as an answer, from wherever the archive's reads
         // have left the shared file offset, they would replace every file unasked.
         Bytes zdx = zdx_header_bytes(1, 512, 1, 1);
         Bytes member = member_bytes(bytes_of("new"));
         append(zdx, zdx_name_bytes(u"f.txt"));
         append(zdx, zdx_info_bytes(static_cast<uint32_t>(member.size()), 0, 1));
         append(zdx, Bytes(210000, 0xFF));
         write_file("game.zdx", zdx);
         Bytes zpk = zpk_chunk_bytes(0x0A0A0A61, 0, member, 512);
         zpk.resize(zpk.size() + (3u << 20), 'a');
         write_file("game.zpk", zpk);
         make_dirs("out");
         write_file("out/f.txt", "edited by hand");
       },
       closing({0}, {"game.zpk", "out"}), 0, 0,
       "- open game.zpk\n- open game.zdx\n- set folder out\n- chunk size: 0x00000200\n\n"
       "  offset   filesize   filename\n==============================\n  00000000 35         f.txt\n"
       "- the file \"f.txt\" already exists\n  do you want to overwrite it (y/N/all)? \n- 1 files found\n",
       false, "", "", [](const ToolResult&) { EXPECT_EQ(read_file("out/f.txt"), bytes_of("edited by hand")); }},

      // A standard output that loses writes.
      {"a listing onto a full device", [] { write_old_pair(); }, onto("/dev/full", {"-l", "out.zpk", "x"}), 1, 0, "-",
       false, "\nError: No space left on device\n", "", nullptr},
      {"a pair build onto a full device, over an old pair",
       [&old_pair] {
         old_pair();
         make_dirs("src");
         write_file("src/a.txt", "alpha");
       },
       onto("/dev/full", {"-b", "out", "src"}, "a\n"), 1, 0, "-", false, "\nError: No space left on device\n", "",
       old_pair_kept},

      // Interrupted builds: the old pair stays as it was, no temporary file is left, and the stop
      // says so.
      {"SIGINT while a build runs",
       [&old_pair] {
         old_pair();
         write_big_source();
       },
       interrupted(SIGINT), 1, 0, kBuildOverOld + "- collected 1 files\n", true, kStopOldKept, "", old_pair_kept},
      {"SIGTERM while a build runs",
       [&old_pair] {
         old_pair();
         write_big_source();
       },
       interrupted(SIGTERM), 1, 0, kBuildOverOld + "- collected 1 files\n", true, kStopOldKept, "", old_pair_kept},
      {"SIGHUP while a build runs",
       [&old_pair] {
         old_pair();
         write_big_source();
       },
       interrupted(SIGHUP), 1, 0, kBuildOverOld + "- collected 1 files\n", true, kStopOldKept, "", old_pair_kept},
      // SIGKILL cannot be handled: the temporary files may stay, the old pair is never touched.
      {"SIGKILL while a build runs",
       [&old_pair] {
         old_pair();
         write_big_source();
       },
       interrupted(SIGKILL), -1, SIGKILL, kBuildOverOld + "- collected 1 files\n", true, "", "",
       [&old](const ToolResult&) {
         for (const std::string& f : files_left())
           EXPECT_TRUE(f == "out.zpk" || f == "out.zdx" || is_temporary(f)) << f;
         EXPECT_TRUE(read_file("out.zpk") == old.zpk);
         EXPECT_TRUE(read_file("out.zdx") == old.zdx);
       }},

      // Failed and refused builds over an old pair.
      {"a path too long to store",
       [&old_pair, &long_path] {
         old_pair();
         make_dirs(long_path.substr(0, long_path.rfind('/')));
         write_file(long_path, "x");
       },
       with({"-b", "out", "src"}, "a\n"), 1, 0,
       kBuildOverOld + "- collected 1 files\n\nError: the file name " + long_stored +
           " is longer than the 255 UTF-16 units an archive can store\n",
       false, "", "", old_pair_kept},
      {"a file that cannot be read",
       [&old_pair] {
         old_pair();
         // The old pair is the user's to replace.
         chmod("out.zpk", 0666);
         chmod("out.zdx", 0666);
         make_dirs("src");
         write_file("src/locked.txt", "secret");
         chmod("src/locked.txt", 0);
       },
       with({"-b", "out", "src"}, "a\n"), 1, 0, kBuildOverOld + "- collected 1 files\n- import locked.txt\n", false,
       "\nError: Permission denied\n", "nobody", old_pair_kept},
      {"a full disk",
       [&old_pair] {
         old_pair();
         make_dirs("src");
         write_file("src/big.bin", random_bytes(1u << 20, 12));
       },
       [] {
         ToolRun run = with({"-b", "out", "src"}, "a\n");
         run.file_limit = 64u << 10;
         return run;
       }(),
       1, 0, kBuildOverOld + "- collected 1 files\n", true, "\nError: out.zpk: File too large\n", "",
       [&old](const ToolResult& r) {
         EXPECT_NE(r.out.find("\nError: "), std::string::npos) << r.out;
         expect_old_pair_only(old);
       }},
      // A write that fails names its file, in every mode that writes.
      {"an update whose new store is too large",
       [&old_pair] {
         old_pair();
         make_dirs("src");
         write_file("src/big.bin", random_bytes(1u << 20, 13));
       },
       [] {
         ToolRun run = with({"-u", "out.zpk", "src"});
         run.file_limit = 64u << 10;
         return run;
       }(),
       1, 0, "", false, "\nError: out.zpk: File too large\n", "", old_pair_kept},
      {"an extraction whose file is too large",
       [] {
         make_dirs("x");
         write_pair("game", {{"small.txt", member_bytes(bytes_of("small"))},
                             {"d\\big.bin", member_bytes(random_bytes(1u << 20, 14))}});
       },
       [] {
         ToolRun run = with({"game.zpk", "x"});
         run.file_limit = 64u << 10;
         return run;
       }(),
       1, 0, "", false, "\nError: d\\big.bin: File too large\n", "",
       [](const ToolResult&) { EXPECT_EQ(list_tree("x"), std::vector<std::string>({"small.txt"})); }},
      // An interrupted extraction says what it left.
      {"SIGINT while an extraction runs",
       [] {
         make_dirs("x");
         std::vector<Member> members;
         for (int i = 0; i < 400; i++)
           members.push_back({"f" + std::to_string(i) + ".bin", member_bytes(random_bytes(64u << 10, 20 + i))});
         write_pair("game", members);
       },
       [] {
         ToolRun run = with({"game.zpk", "x"});
         run.faults = "create:100:SIGINT:after";  // from within: the run is still going
         return run;
       }(),
       1, 0, "", false, kStopExtraction, "", nullptr},
      {"a chunk store on a full device through a link, beside an old index",
       [&old] {
         write_old_pair();
         old = snapshot_pair();
         remove("out.zpk");
         ASSERT_EQ(symlink("/dev/full", "out.zpk"), 0);
         make_dirs("src");
         write_file("src/a.txt", "alpha");
       },
       with({"-b", "out", "src"}, "a\n"), 1, 0,
       kBuildOverOld + "- collected 1 files\n- import a.txt\n\nError: impossible to write 520 bytes\n", false,
       "\nError: out.zpk: No space left on device\n", "",
       [&old](const ToolResult&) {
         EXPECT_EQ(files_left(), std::vector<std::string>({"out.zdx", "out.zpk"}));
         char target[64] = {};
         EXPECT_GT(readlink("out.zpk", target, sizeof target - 1), 0);
         EXPECT_STREQ(target, "/dev/full");
         EXPECT_TRUE(read_file("out.zdx") == old.zdx);
       }},
      {"a refusal at the second question", old_pair, with({"-b", "out", "src"}, "y\nn\n"), 1, 0, kAskBoth, false, "",
       "", old_pair_kept},
      {"a folder where an output would go",
       [] {
         make_dirs("src");
         make_dirs("out.zdx");
       },
       with({"-b", "out", "src"}), 1, 0, "- start building of out.zpk\n- start building of out.zdx\n", false,
       "\nError: Is a directory\n", "", [](const ToolResult&) { EXPECT_EQ(files_left(), std::vector<std::string>()); }},

      // The outputs inside the source folder are left out: the archive is the one built elsewhere.
      {"outputs inside the source folder",
       [] {
         make_dirs("src/d");
         write_file("src/a.txt", "alpha");
         write_file("src/d/b.txt", "beta");
         ASSERT_EQ(run_tool({"-b", "ref", "src"}).status, 0);
         write_pair("src/x", {{kOldName, member_bytes(bytes_of(kOldContents))}});
       },
       with({"-b", "src/x", "src"}, "a\n"), 0, 0, "", false, "", "",
       [](const ToolResult& r) {
         for (const char* name : {"x.zpk", "x.zdx"})
           EXPECT_NE(r.out.find(std::string("\nAlert: ") + name + " is an output of this build, left out\n"),
                     std::string::npos)
               << name << r.out;
         EXPECT_EQ(
             count_matches(r.out, "\nAlert: " + temporary_pattern("part") + " is an output of this build, left out\n"),
             2u)
             << r.out;
         EXPECT_NE(r.out.find("- collected 2 files\n"), std::string::npos) << r.out;
         EXPECT_EQ(list_tree("src"), std::vector<std::string>({"a.txt", "d/b.txt", "x.zdx", "x.zpk"}));
         EXPECT_EQ(sorted_entries("src/x"), sorted_entries("ref"));
       }},

      // Folders named as archives or found as companions cannot be opened.
      {"a folder as the archive", [] { make_dirs("plain"); }, with({"plain", "out"}), 1, 0, "- open plain.\n", false,
       "\nError: Is a directory\n", "", nullptr},
      {"a folder as the companion index",
       [] {
         write_file("a.zpk", zpk_chunk_bytes(1, 0, Bytes(), 512));
         make_dirs("a.zdx");
       },
       with({"a.zpk", "out"}), 1, 0, "- open a.zpk\n- open a.zdx\n", false, "\nError: Is a directory\n", "", nullptr},
      {"a folder as the companion chunk store",
       [] {
         write_file("a.zdx", zdx_header_bytes(1, 512, 0, 0));
         make_dirs("a.zpk");
       },
       with({"-l", "a.zdx", "out"}), 1, 0, "- open a.zdx\n- open a.zpk\n", false, "\nError: Is a directory\n", "",
       nullptr},

      // Folders that cannot be listed: what they deliver is stored, and they are named.
      {"a folder that cannot be listed",
       [] {
         make_dirs("src/locked");
         write_file("src/a.txt", "alpha");
         write_file("src/locked/b.txt", "beta");
         chmod("src/locked", 0);
       },
       with({"-b", "out", "src"}), 0, 0,
       kPairStart + "\nAlert: the folder locked cannot be listed (Permission denied), its files are left out\n"
                    "- collected 1 files\n- import a.txt\n\n- 1 files found\n",
       false, "", "nobody",
       [](const ToolResult&) {
         std::vector<std::tuple<std::u16string, uint32_t, Bytes>> entries = sorted_entries("out");
         ASSERT_EQ(entries.size(), 1u);
         EXPECT_EQ(std::get<0>(entries[0]), u"a.txt");
       }},
      {"a source folder that cannot be listed",
       [] {
         make_dirs("src");
         write_file("src/a.txt", "alpha");
         chmod("src", 0311);
       },
       with({"-b", "out", "src"}), 0, 0,
       kPairStart + "\nAlert: the folder . cannot be listed (Permission denied), its files are left out\n"
                    "- collected 0 files\n\n- 0 files found\n",
       false, "", "nobody", nullptr},
  };

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.user.empty() && !can_run_as(c.user)) {
      // Not in GoogleTest's form of a skip: ctest takes a test whose output holds one as skipped,
      // and so would hide a failure of the other cases.
      printf("not run: %s: the tool cannot run as %s here\n", c.name.c_str(), c.user.c_str());
      continue;
    }
    ScopedTempDir dir;
    // Another user writes the outputs and the temporary files here.
    chmod(dir.path.c_str(), 0777);
    c.setup();
    c.run.user = c.user;
    ToolResult r = run_tool(c.run);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    if (c.out == "-") {
      EXPECT_EQ(r.out, "");
    } else if (c.out_prefix) {
      EXPECT_EQ(r.out.substr(0, banner_then(c.out).size()), banner_then(c.out));
    } else if (!c.out.empty()) {
      EXPECT_EQ(r.out, banner_then(c.out));
    }
    EXPECT_EQ(r.err, c.err);
    if (c.check) c.check(r);
    // Let the test's own clean-up into every folder.
    chmod("src", 0755);
    chmod("src/locked", 0755);
  }
}

}  // namespace
