// Differential end-to-end tests: each input runs once on one processor and once on every processor,
// in two fresh folders made alike, and both runs must give the same standard output, standard
// error, exit status and files. What one processor gives is the expected result; the tests only add
// a few checks of their own (the exit status, no hang, nothing written outside the output folder).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "e2e_util.h"
#include "platform/platform.h"

namespace {

// Longer than any of these runs takes even under a sanitizer; a run still going then hangs.
const unsigned kTimeoutSeconds = 30;
const int kAnyStatus = -1;

Bytes random_bytes(size_t n, unsigned seed, unsigned spread = 256) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng() % spread);
  return out;
}

// Compressible contents of a given size.
Bytes text_bytes(size_t n, unsigned seed) { return random_bytes(n, seed, 7); }

// What a folder holds, every entry below it with its kind and contents (files by size and CRC-32),
// links not followed.
using Tree = std::map<std::string, std::string>;

void snapshot_into(const std::string& folder, const std::string& relative, Tree& tree) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    std::string path = folder + "/" + d->d_name;
    std::string rel = relative.empty() ? d->d_name : relative + "/" + d->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      tree[rel] = std::string("unreadable: ") + strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
      tree[rel] = "folder";
      snapshot_into(path, rel, tree);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      tree[rel] = "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISFIFO(st.st_mode)) {
      tree[rel] = "fifo";
    } else if (S_ISREG(st.st_mode)) {
      Bytes contents = read_file(path);
      char text[64];
      snprintf(text, sizeof text, "file of %zu bytes, crc %08lx", contents.size(),
               crc32(0, contents.data(), static_cast<uInt>(contents.size())));
      tree[rel] = text;
    } else {
      tree[rel] = "other";
    }
  }
  closedir(dir);
}

Tree snapshot(const std::string& folder) {
  Tree tree;
  snapshot_into(folder, "", tree);
  return tree;
}

Tree without_output(const Tree& tree) {
  Tree rest;
  for (const auto& entry : tree)
    if (entry.first != "out" && entry.first.compare(0, 4, "out/") != 0) rest.insert(entry);
  return rest;
}

// The entries in which two trees differ, one line each.
std::string tree_difference(const Tree& one, const Tree& all) {
  std::string text;
  for (const auto& entry : one) {
    auto other = all.find(entry.first);
    if (other == all.end())
      text += "  " + entry.first + ": " + entry.second + " on one processor, missing on all\n";
    else if (other->second != entry.second)
      text += "  " + entry.first + ": " + entry.second + " on one processor, " + other->second + " on all\n";
  }
  for (const auto& entry : all)
    if (one.count(entry.first) == 0) text += "  " + entry.first + ": " + entry.second + " on all processors only\n";
  return text;
}

// Where two texts part, with a few lines of each from there.
std::string text_difference(const std::string& one, const std::string& all) {
  size_t at = 0;
  while (at < one.size() && at < all.size() && one[at] == all[at]) at++;
  size_t line = one.rfind('\n', at == 0 ? 0 : at - 1);
  line = line == std::string::npos ? 0 : line + 1;
  return "one processor, from byte " + std::to_string(line) + ":\n" + one.substr(line, 400) + "\nall processors:\n" +
         all.substr(line, 400);
}

struct Outcome {
  ToolResult result;
  Tree before;  // the case's folder before the run
  Tree after;
};

// One input: what the case's folder holds before the run (made in root), the arguments, the
// answers on standard input and the exit status expected (kAnyStatus: whatever one processor gives).
struct Case {
  std::string what;
  std::function<void(const std::string& root)> make;
  std::string input;
  int status;
  std::vector<std::string> args = {"a.zpk", "out"};
  std::string binary = {};                // the program of the run on all processors; empty: the tool
  std::vector<std::string> env_all = {};  // settings of the run on all processors
};

Outcome run_in(const Case& c, const std::string& root, bool one_processor) {
  make_dirs(root + "/out");
  c.make(root);
  Outcome o;
  o.before = snapshot(root);
  ToolRun run;
  run.args = c.args;
  run.input = c.input;
  run.cwd = root;
  run.one_processor = one_processor;
  run.timeout_seconds = kTimeoutSeconds;
  if (!one_processor) {
    run.binary = c.binary;
    run.env = c.env_all;
  }
  o.result = run_tool(run);
  o.after = snapshot(root);
  return o;
}

// Runs the case on one processor and on all, and compares.
void expect_same_on_every_processor_count(const Case& c) {
  SCOPED_TRACE(c.what);
  ScopedTempDir dir;
  Outcome one = run_in(c, dir.path + "/one", true);
  Outcome all = run_in(c, dir.path + "/all", false);

  for (const Outcome* o : {&one, &all}) {
    const char* where = o == &one ? "one processor" : "all processors";
    EXPECT_FALSE(o->result.timed_out) << where << ": no end after " << kTimeoutSeconds << " s";
    EXPECT_EQ(o->result.signal, 0) << where;
    if (c.status != kAnyStatus) {
      EXPECT_EQ(o->result.status, c.status) << where << "\n" << o->result.out;
    }
    EXPECT_EQ(tree_difference(without_output(o->before), without_output(o->after)), "")
        << where << ": written outside the output folder";
  }
  EXPECT_EQ(one.result.status, all.result.status);
  EXPECT_TRUE(one.result.out == all.result.out) << text_difference(one.result.out, all.result.out);
  EXPECT_TRUE(one.result.err == all.result.err) << text_difference(one.result.err, all.result.err);
  EXPECT_EQ(tree_difference(one.after, all.after), "");
  // Nothing beside the two folders of the runs.
  Tree top;
  for (const auto& entry : snapshot(dir.path))
    if (entry.first.find('/') == std::string::npos) top.insert(entry);
  EXPECT_EQ(top, (Tree{{"all", "folder"}, {"one", "folder"}}));
}

std::string name_of(int i) {
  char name[16];
  snprintf(name, sizeof name, "f%02d.txt", i);
  return name;
}

// Small members in a few folders, the i-th named d<i % 3>\f<i>.txt, i counted from first.
std::vector<Member> small_members(int count, unsigned seed, int first = 0) {
  std::vector<Member> members;
  for (int i = first; i < first + count; i++)
    members.push_back(
        {"d" + std::to_string(i % 3) + "\\" + name_of(i),
         member_bytes(text_bytes(static_cast<size_t>((i * 733) % 5000), seed + static_cast<unsigned>(i)))});
  return members;
}

// The host path of the i-th small member below a root.
std::string small_path(const std::string& root, int i) {
  return root + "/out/d" + std::to_string(i % 3) + "/" + name_of(i);
}

void put_old_files(const std::string& root, const std::vector<int>& which) {
  for (int i : which) {
    make_dirs(root + "/out/d" + std::to_string(i % 3));
    write_file(small_path(root, i), "old " + std::to_string(i));
  }
}

TEST(Differential, NamesAndFolders) {
  std::vector<Case> cases;
  cases.push_back(
      {"many small members in nested folders",
       [](const std::string& root) {
         std::vector<Member> members;
         for (int i = 0; i < 400; i++) {
           std::string name = "a" + std::to_string(i % 4) + "\\b" + std::to_string(i % 7) + "\\c" +
                              std::to_string(i % 5) + "\\" + name_of(i);
           members.push_back({name, member_bytes(text_bytes(static_cast<size_t>((i * 389) % 3000), 1000u + i))});
         }
         write_pair(root + "/a", members);
       },
       "", 0});
  cases.push_back({"a large member, then small ones",
                   [](const std::string& root) {
                     std::vector<Member> members = {{"big\\large.bin", member_bytes(random_bytes(4u << 20, 7))}};
                     for (const Member& m : small_members(60, 50)) members.push_back(m);
                     write_pair(root + "/a", members);
                   },
                   "", 0});
  cases.push_back({"duplicate names, names that differ in case or by trailing dots",
                   [](const std::string& root) {
                     std::vector<Member> members = small_members(20, 80);
                     const char* names[] = {"dup.txt", "Case.txt", "dup.txt", "case.txt",  "CASE.TXT",   "dot",
                                            "dot.",    "dot..",    "dup.txt", "d1\\x.txt", "d1.\\x.txt", "D1\\x.txt"};
                     unsigned seed = 0;
                     for (const char* name : names) {
                       members.push_back({name, member_bytes(text_bytes(3000 + seed * 100, 200 + seed))});
                       members.push_back({"d" + std::to_string(seed % 3) + "\\" + name_of(20 + static_cast<int>(seed)),
                                          member_bytes(text_bytes(1000, 300 + seed))});
                       seed++;
                     }
                     write_pair(root + "/a", members);
                   },
                   "y\nn\ny\ny\nn\ny\ny\ny\ny\ny\ny\ny\n", 0});
  cases.push_back({"a file, then a name that needs it as a folder",
                   [](const std::string& root) {
                     std::vector<Member> members = small_members(10, 400);
                     members.push_back({"a", member_bytes(text_bytes(2000, 1))});
                     for (const Member& m : small_members(10, 410, 10)) members.push_back(m);
                     members.push_back({"a\\b.txt", member_bytes(text_bytes(2000, 2))});
                     for (const Member& m : small_members(10, 420, 20)) members.push_back(m);
                     write_pair(root + "/a", members);
                   },
                   "", kAnyStatus});
  cases.push_back({"a folder, then a file of its name",
                   [](const std::string& root) {
                     std::vector<Member> members = small_members(10, 500);
                     members.push_back({"a\\b.txt", member_bytes(text_bytes(2000, 2))});
                     for (const Member& m : small_members(10, 510, 10)) members.push_back(m);
                     members.push_back({"a", member_bytes(text_bytes(2000, 1))});
                     for (const Member& m : small_members(10, 520, 20)) members.push_back(m);
                     write_pair(root + "/a", members);
                   },
                   "y\ny\n", kAnyStatus});
  cases.push_back({"folder names that differ in case, a large member started early among them",
                   [](const std::string& root) {
                     std::vector<Member> members = small_members(300, 450);
                     members.push_back({"Dir\\a.txt", member_bytes(bytes_of("a"))});
                     members.push_back({"dir\\b.bin", member_bytes(random_bytes(5u << 20, 5))});
                     members.push_back({"DIR\\c.txt", member_bytes(bytes_of("c"))});
                     for (const Member& m : small_members(20, 460, 300)) members.push_back(m);
                     write_pair(root + "/a", members);
                   },
                   "", 0});
  // Large members far into the index start before the walk reaches them (looked for once the walk
  // has added its first 2,048 entries), each only once the earlier entries it meets are done: the
  // same name, the same name in another case and a folder spelled otherwise (entries the walk
  // added just before the look, which may still be in work), and an entry through a link (one the
  // look plans itself).
  cases.push_back({"large members late in the index that meet earlier names",
                   [](const std::string& root) {
                     make_dirs(root + "/out/R");
                     ASSERT_EQ(symlink("R", (root + "/out/L").c_str()), 0);
                     std::vector<Member> members = small_members(2400, 900);
                     members.insert(members.begin() + 2030, {"Late\\Big.bin", member_bytes(bytes_of("small"))});
                     members.insert(members.begin() + 2035, {"LATE2\\x.txt", member_bytes(bytes_of("x"))});
                     members.insert(members.begin() + 2040, {"twice.bin", member_bytes(random_bytes(3u << 20, 19))});
                     const char* later[] = {"twice.bin", "late\\big.BIN", "L\\f.txt", "R\\f.txt", "late2\\y.bin"};
                     for (int i = 0; i < 5; i++) {
                       for (const Member& m : small_members(50, 950, 2400 + 50 * i)) members.push_back(m);
                       Bytes bytes = i == 2 ? bytes_of("through") : random_bytes((9u << 20) / 2, 20u + i);
                       members.push_back({later[i], member_bytes(bytes)});
                     }
                     write_pair(root + "/a", members);
                   },
                   "y\ny\ny\n", 0});
  cases.push_back({"a link in the output folder to another output folder",
                   [](const std::string& root) {
                     make_dirs(root + "/out/R");
                     ASSERT_EQ(symlink("R", (root + "/out/L").c_str()), 0);
                     std::vector<Member> members = {{"R\\f.txt", member_bytes(random_bytes(8u << 20, 9))},
                                                    {"L\\f.txt", member_bytes(bytes_of("second"))}};
                     for (const Member& m : small_members(20, 600)) members.push_back(m);
                     write_pair(root + "/a", members);
                   },
                   "y\n", 0});
  cases.push_back({"a FIFO at a destination",
                   [](const std::string& root) {
                     make_dirs(root + "/out/d1");
                     ASSERT_EQ(mkfifo((root + "/out/d1/" + name_of(10)).c_str(), 0644), 0);
                     write_pair(root + "/a", small_members(30, 700));
                   },
                   "y\ny\n", kAnyStatus});
  for (const Case& c : cases) expect_same_on_every_processor_count(c);
}

// Members whose files are there already, among others that are new, a large one in the middle.
void make_answers_case(const std::string& root) {
  std::vector<Member> members = small_members(40, 800);
  members.insert(members.begin() + 12, {"d0\\large.bin", member_bytes(random_bytes(3u << 20, 11))});
  members.push_back({"d2\\" + name_of(5), member_bytes(bytes_of("a second f05"))});
  write_pair(root + "/a", members);
  put_old_files(root, {0, 3, 4, 17, 18, 30, 39});
  write_file(root + "/out/d0/large.bin", "old large");
}

TEST(Differential, OverwriteAnswers) {
  const char* scripts[][2] = {
      {"yes to every question", "y\ny\ny\ny\ny\ny\ny\ny\ny\ny\n"},
      {"no to every question", "n\nn\nn\nn\nn\nn\nn\nn\nn\nn\n"},
      {"all at the first question", "a\n"},
      {"no input", ""},
      {"fifteen n then yes, then no", "nnnnnnnnnnnnnnnyes\nn\ny\n"},
      {"no, then all", "n\nn\nall\n"},
  };
  for (const auto& script : scripts) expect_same_on_every_processor_count({script[0], make_answers_case, script[1], 0});
  // The answers of -y and -n, given before the run: standard input is never read.
  expect_same_on_every_processor_count({"-y", make_answers_case, "n\n", 0, {"-y", "a.zpk", "out"}});
  expect_same_on_every_processor_count({"-n", make_answers_case, "y\n", 0, {"-n", "a.zpk", "out"}});
}

// Whatever allocation a worker cannot have, the run gives what one processor gives: the n-th
// allocation on a worker fails, or every one from the n-th, for n over the first few hundred.
TEST(Differential, WorkersWithoutMemory) {
  auto make = [](const std::string& root) {
    std::vector<Member> members;
    for (int i = 0; i < 120; i++)
      members.push_back({"n" + std::to_string(i % 6) + "\\m" + std::to_string(i % 4) + "\\" + name_of(i),
                         member_bytes(text_bytes(static_cast<size_t>((i * 911) % 7000), 3000u + i))});
    members.insert(members.begin() + 30, {"big\\early.bin", member_bytes(random_bytes(5u << 20, 21))});
    write_pair(root + "/a", members);
    make_dirs(root + "/out/n1/m1");
    write_file(root + "/out/n1/m1/" + name_of(1), "old");
    write_file(root + "/out/n1/m1/" + name_of(13), "old");
  };
  std::vector<std::string> settings;
  // Under a sanitizer, which makes each run many times slower, every third of the first few.
  for (int n = 1; n <= 12; n += under_sanitizer() ? 3 : 1) settings.push_back(std::to_string(n));
  for (int n = 16; n <= 400; n += under_sanitizer() ? n : n / 2) settings.push_back(std::to_string(n));
  for (int n : {1, 5, 60}) settings.push_back(std::to_string(n) + "+");
  for (const char* input : {"a\n", "", "y\nn\n"})
    for (const std::string& setting : settings) {
      if (under_sanitizer() && input[0] == 'y') break;
      Case c{"worker allocation " + setting + " fails, answers \"" + input + "\"", make, input, 0};
      c.binary = worker_alloc_fault_path();
      c.env_all = {"VORLIX_FAIL_WORKER_ALLOC=" + setting};
      expect_same_on_every_processor_count(c);
    }
}

// Replacements whose workers are refused memory at any step, the swap of the new file with the
// old one included: every file is replaced as on one processor, with no second name left behind.
// Long names, so that every copy of a path needs memory of its own.
TEST(Differential, ReplacingWorkersWithoutMemory) {
  auto make = [](const std::string& root) {
    std::vector<Member> members;
    for (int i = 0; i < 8; i++) {
      std::string folder = "deep" + std::to_string(i) + "/folder/name";
      std::string name = "a_rather_long_file_name_" + std::to_string(i) + ".bin";
      members.push_back({"deep" + std::to_string(i) + "\\folder\\name\\" + name,
                         member_bytes(random_bytes(3000u * (i + 1), 40u + i))});
      make_dirs(root + "/out/" + folder);
      write_file(root + "/out/" + folder + "/" + name, "old");
    }
    write_pair(root + "/a", members);
  };
  for (int n = 1; n <= 120; n += under_sanitizer() ? 3 : 1) {
    Case c{"worker allocation " + std::to_string(n) + " fails while replacing", make, "", 0, {"-y", "a.zpk", "out"}};
    c.binary = worker_alloc_fault_path();
    c.env_all = {"VORLIX_FAIL_WORKER_ALLOC=" + std::to_string(n)};
    expect_same_on_every_processor_count(c);
  }
}

// Re-extraction over a tree that holds every file already: 300 small members and two large ones,
// some old files with other modes, one a link to another file, one with a second name; with
// failing, when given, an invalid member in the middle. Workers replace the files once "all" is
// the answer, and what they replace must be what one processor replaces, also when the run fails.
void make_existing_tree_case(const std::string& root, bool failing) {
  std::vector<Member> members = small_members(300, 1200);
  members.insert(members.begin() + 40, {"big\\one.bin", member_bytes(random_bytes(5u << 20, 31))});
  members.push_back({"big\\two.bin", member_bytes(text_bytes(6u << 20, 32))});
  if (failing) {
    Member bad{"d1\\bad.bin", member_bytes(text_bytes(50000, 33))};
    bad.member[13] = 0;  // not the gzip id
    members.insert(members.begin() + 150, bad);
  }
  write_pair(root + "/a", members);
  put_old_files(root, [] {
    std::vector<int> all;
    for (int i = 0; i < 300; i++) all.push_back(i);
    return all;
  }());
  make_dirs(root + "/out/big");
  write_file(root + "/out/big/one.bin", "old one");
  write_file(root + "/out/big/two.bin", "old two");
  write_file(root + "/out/d1/bad.bin", "old bad");
  chmod(small_path(root, 7).c_str(), 0600);
  chmod(small_path(root, 8).c_str(), 0444);
  chmod(small_path(root, 250).c_str(), 0755);
  write_file(root + "/out/target.txt", "a link's target");
  unlink(small_path(root, 9).c_str());
  ASSERT_EQ(symlink("../target.txt", small_path(root, 9).c_str()), 0);
  ASSERT_EQ(link(small_path(root, 10).c_str(), (root + "/out/second_name.txt").c_str()), 0);
}

TEST(Differential, ReExtraction) {
  for (bool failing : {false, true}) {
    auto make = [failing](const std::string& root) { make_existing_tree_case(root, failing); };
    std::string what = failing ? "with an invalid member, " : "";
    int status = failing ? 1 : 0;
    expect_same_on_every_processor_count({what + "all at the first question", make, "a\n", status});
    expect_same_on_every_processor_count({what + "yes, no, then all", make, "y\nn\nall\n", status});
    expect_same_on_every_processor_count({what + "-y", make, "", status, {"-y", "a.zpk", "out"}});
    expect_same_on_every_processor_count({what + "-n", make, "", 0, {"-n", "a.zpk", "out"}});
  }
}

// Re-extraction whose workers can have no memory at all: this thread does every entry again, and
// the old file of each replacement, kept under a second name until its line is out, must go
// whichever thread takes it. Workers take a few before anything of their own task, so one whose
// records could never be made is sure to meet some among these hundreds of replacements.
TEST(Differential, ReExtractionWithoutWorkerMemory) {
  auto make = [](const std::string& root) { make_existing_tree_case(root, false); };
  for (const char* setting : {"1+", "3+"}) {
    std::string what = std::string("worker allocation ") + setting + " fails, ";
    Case by_answer{what + "all at the first question", make, "a\n", 0};
    Case by_option{what + "-y", make, "", 0, {"-y", "a.zpk", "out"}};
    for (Case* c : {&by_answer, &by_option}) {
      c->binary = worker_alloc_fault_path();
      c->env_all = {std::string("VORLIX_FAIL_WORKER_ALLOC=") + setting};
      expect_same_on_every_processor_count(*c);
    }
  }
}

// A member that fails, and where it stands in the archive.
enum class Failure { kInvalidCompression, kChainPastTheStore, kNameTooLongForTheIndex, kNameTooLongForTheSystem };
enum class Place { kStart, kMiddle, kEnd };

// 40 small members, some of whose files are there already, with a failing member in the folder x
// at the given place, followed (unless it is last) by x\b.txt and the rest.
void make_failure_case(const std::string& root, Failure failure, Place place) {
  std::vector<Member> members = small_members(40, 900);
  size_t at = place == Place::kStart ? 0 : place == Place::kMiddle ? 20 : members.size();
  Member bad;
  bad.name = "x\\bad.bin";
  switch (failure) {
    case Failure::kInvalidCompression:
      bad.member = member_bytes(text_bytes(100000, 3));
      bad.member[13] = 0;  // not the gzip id
      break;
    case Failure::kChainPastTheStore:
      bad.member = member_bytes(random_bytes(100000, 3));
      break;
    case Failure::kNameTooLongForTheIndex:
      bad.name = "x\\" + std::string(300, 'n');
      bad.member = member_bytes(text_bytes(5000, 3));
      break;
    case Failure::kNameTooLongForTheSystem:
      // 200 units fit an index entry; the file name is 600 bytes in UTF-8, more than a file
      // system takes.
      bad.units = u"x\\" + std::u16string(200, u'\u4E2D');
      bad.member = member_bytes(random_bytes(3u << 20, 3));
      break;
  }
  members.insert(members.begin() + static_cast<long>(at), bad);
  if (place != Place::kEnd)
    members.insert(members.begin() + static_cast<long>(at) + 1, {"x\\b.txt", member_bytes(text_bytes(4000, 4))});
  write_pair(root + "/a", members);

  if (failure == Failure::kChainPastTheStore) {
    // The member's second chunk names a next chunk far past the end of the store.
    uint32_t first = 0;
    for (size_t i = 0; i < at; i++) first += static_cast<uint32_t>((members[i].member.size() + 511) / 512);
    Bytes zpk = read_file(root + "/a.zpk");
    size_t next_field = (first + 1) * 520;
    zpk[next_field] = 0x00;
    zpk[next_field + 1] = 0x00;
    zpk[next_field + 2] = 0x10;
    zpk[next_field + 3] = 0x00;
    write_file(root + "/a.zpk", zpk);
  }
  put_old_files(root, {1, 19, 21, 39});
}

TEST(Differential, FailingMembers) {
  const std::pair<Failure, const char*> failures[] = {
      {Failure::kInvalidCompression, "invalid compression"},
      {Failure::kChainPastTheStore, "a chunk chain that runs past the store"},
      {Failure::kNameTooLongForTheIndex, "a name too long for the index"},
      {Failure::kNameTooLongForTheSystem, "a name too long for the file system"},
  };
  const std::pair<Place, const char*> places[] = {
      {Place::kStart, "at the start"}, {Place::kMiddle, "in the middle"}, {Place::kEnd, "at the end"}};
  for (const auto& failure : failures)
    for (const auto& place : places) {
      Failure f = failure.first;
      Place p = place.first;
      expect_same_on_every_processor_count({std::string(failure.second) + " " + place.second,
                                            [f, p](const std::string& root) { make_failure_case(root, f, p); },
                                            "y\nn\ny\ny\n", 1});
    }
}

// The index with the build time blanked out: the header's two stamps and each entry's six times.
Bytes index_without_times(Bytes zdx) {
  if (zdx.size() < 24) return zdx;
  uint32_t entries = zdx[16] | zdx[17] << 8 | zdx[18] << 16 | static_cast<uint32_t>(zdx[19]) << 24;
  for (size_t i = 12; i < 16; i++) zdx[i] = 0;
  for (size_t i = 20; i < 24; i++) zdx[i] = 0;
  size_t p = 24;
  for (uint32_t e = 0; e < entries && p + 2 <= zdx.size(); e++) {
    while (p + 2 <= zdx.size() && !(zdx[p] == 0xAA && zdx[p + 1] == 0)) p += 2;
    p += 2;
    for (size_t i = p + 12; i < p + 36 && i < zdx.size(); i++) zdx[i] = 0;
    p += 36;
  }
  return zdx;
}

// Builds a pair from the tree in each root's src on one processor and on all; the archives must be
// the same but for the build time, and the lines the same.
void expect_same_build(const std::string& what, const std::function<void(const std::string& root)>& make, int status) {
  SCOPED_TRACE(what);
  ScopedTempDir dir;
  Outcome outcomes[2];
  for (int one = 0; one < 2; one++) {
    std::string root = dir.path + (one ? "/one" : "/all");
    make_dirs(root + "/src");
    make(root);
    ToolRun run;
    run.args = {"-b", "a.zpk", "src"};
    run.cwd = root;
    run.one_processor = one == 1;
    run.timeout_seconds = kTimeoutSeconds;
    outcomes[one].result = run_tool(run);
    EXPECT_FALSE(outcomes[one].result.timed_out);
    EXPECT_EQ(outcomes[one].result.status, status) << outcomes[one].result.out;
  }
  const Outcome& all = outcomes[0];
  const Outcome& one = outcomes[1];
  EXPECT_TRUE(one.result.out == all.result.out) << text_difference(one.result.out, all.result.out);
  EXPECT_TRUE(one.result.err == all.result.err) << text_difference(one.result.err, all.result.err);
  if (status != 0) {
    // A build that fails leaves no archive, on one processor as on all.
    for (const char* name : {"/one/a.zpk", "/one/a.zdx", "/all/a.zpk", "/all/a.zdx"})
      EXPECT_NE(access((dir.path + name).c_str(), F_OK), 0) << name;
    return;
  }
  EXPECT_TRUE(read_file(dir.path + "/one/a.zpk") == read_file(dir.path + "/all/a.zpk"));
  EXPECT_TRUE(index_without_times(read_file(dir.path + "/one/a.zdx")) ==
              index_without_times(read_file(dir.path + "/all/a.zdx")));
}

// Small files in nested folders and a few large ones, compressible and not, among them.
void make_build_tree(const std::string& root) {
  for (int i = 0; i < 300; i++) {
    std::string folder = root + "/src/p" + std::to_string(i % 5) + "/q" + std::to_string(i % 3);
    make_dirs(folder);
    write_file(folder + "/" + name_of(i), text_bytes(static_cast<size_t>((i * 617) % 9000), 2000u + i));
    if (i % 97 == 13) write_file(folder + "/large" + std::to_string(i) + ".bin", random_bytes((5u + i % 3) << 20, i));
    if (i % 89 == 7) write_file(folder + "/large" + std::to_string(i) + ".txt", text_bytes(6u << 20, i));
  }
}

TEST(Differential, Builds) {
  expect_same_build("small and large files", make_build_tree, 0);
  // Files found before it are at work while the walk goes on: the refusal still ends the run
  // before anything is written, with the lines of one processor.
  expect_same_build(
      "with a name that cannot be stored",
      [](const std::string& root) {
        make_build_tree(root);
        write_file(root + "/src/p4/bad\xFF.txt", "x");
      },
      1);
  expect_same_build(
      "with files that are left out",
      [](const std::string& root) {
        make_build_tree(root);
        ASSERT_EQ(mkfifo((root + "/src/p1/fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink("../p2", (root + "/src/p1/folder_link").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (root + "/src/p3/broken_link").c_str()), 0);
        ASSERT_EQ(symlink("q0/f00.txt", (root + "/src/p0/file_link").c_str()), 0);
      },
      0);
}

// Whatever allocation a build's worker cannot have, the archive and the lines are what one
// processor gives: the n-th allocation on a worker fails, or every one from the n-th.
TEST(Differential, BuildWorkersWithoutMemory) {
  ScopedTempDir dir;
  make_dirs(dir.path + "/src");
  make_build_tree(dir.path);
  ToolRun reference;
  reference.args = {"-b", "one.zpk", "src"};
  reference.cwd = dir.path;
  reference.one_processor = true;
  reference.timeout_seconds = kTimeoutSeconds;
  ToolResult one = run_tool(reference);
  ASSERT_EQ(one.status, 0) << one.out;
  std::vector<std::string> settings;
  // Under a sanitizer, which makes each run many times slower, fewer of them.
  for (int n = 1; n <= 12; n += under_sanitizer() ? 3 : 1) settings.push_back(std::to_string(n));
  for (int n = 16; n <= 3000; n += under_sanitizer() ? n : n / 2) settings.push_back(std::to_string(n));
  for (int n : {1, 7, 200}) settings.push_back(std::to_string(n) + "+");
  for (const std::string& setting : settings) {
    SCOPED_TRACE("worker allocation " + setting + " fails");
    std::remove((dir.path + "/all.zpk").c_str());
    std::remove((dir.path + "/all.zdx").c_str());
    ToolRun run = reference;
    run.args = {"-b", "all.zpk", "src"};
    run.one_processor = false;
    run.binary = worker_alloc_fault_path();
    run.env = {"VORLIX_FAIL_WORKER_ALLOC=" + setting};
    ToolResult all = run_tool(run);
    EXPECT_FALSE(all.timed_out);
    EXPECT_EQ(all.status, 0) << all.out;
    std::string expected = one.out;
    for (size_t at; (at = expected.find("one.z")) != std::string::npos;) expected.replace(at, 5, "all.z");
    EXPECT_TRUE(all.out == expected) << text_difference(expected, all.out);
    EXPECT_TRUE(read_file(dir.path + "/one.zpk") == read_file(dir.path + "/all.zpk"));
    EXPECT_TRUE(index_without_times(read_file(dir.path + "/one.zdx")) ==
                index_without_times(read_file(dir.path + "/all.zdx")));
  }
}

// Members made ahead of their turn whose blocks can be kept nowhere (the spill file cannot be
// made, or a write into it fails) are waited for or made again in their turn: the archive and the
// lines are what one processor gives.
TEST(Differential, BuildsWhoseSpillFails) {
  if (available_processors() < 3) GTEST_SKIP() << "the spill file needs workers running ahead";
  ScopedTempDir dir;
  // Members ahead of the one being written pass the memory set aside for them: they spill.
  make_dirs(dir.path + "/src/d");
  for (int i = 0; i < 8; i++)
    write_file(dir.path + "/src/d/f" + std::to_string(i) + ".bin", random_bytes(24u << 20, 60 + i));
  write_file(dir.path + "/src/small.txt", text_bytes(5000, 7));
  ToolRun reference;
  reference.args = {"-b", "one.zpk", "src"};
  reference.cwd = dir.path;
  reference.one_processor = true;
  reference.timeout_seconds = kTimeoutSeconds;
  ToolResult one = run_tool(reference);
  ASSERT_EQ(one.status, 0) << one.out;
  std::string log = dir.path + "/calls";
  // The spill file is the third file a build creates, after its two outputs.
  std::vector<std::string> faults = {"create:3:ENOSPC", "pwrite:1:ENOSPC", "pwrite:9:EIO"};
  if (under_sanitizer()) faults.pop_back();  // each run is many times slower there
  for (const std::string& fault : faults) {
    SCOPED_TRACE(fault);
    std::remove((dir.path + "/all.zpk").c_str());
    std::remove((dir.path + "/all.zdx").c_str());
    std::remove(log.c_str());
    ToolRun run = reference;
    run.args = {"-b", "all.zpk", "src"};
    run.one_processor = false;
    run.faults = fault;
    run.env = {"VORLIX_FAULT_LOG=" + log};
    ToolResult all = run_tool(run);
    EXPECT_FALSE(all.timed_out);
    EXPECT_EQ(all.status, 0) << all.out;
    std::string expected = one.out;
    for (size_t at; (at = expected.find("one.z")) != std::string::npos;) expected.replace(at, 5, "all.z");
    EXPECT_TRUE(all.out == expected) << text_difference(expected, all.out);
    EXPECT_TRUE(read_file(dir.path + "/one.zpk") == read_file(dir.path + "/all.zpk"));
    EXPECT_TRUE(index_without_times(read_file(dir.path + "/one.zdx")) ==
                index_without_times(read_file(dir.path + "/all.zdx")));
    Bytes calls = read_file(log);
    std::string made(calls.begin(), calls.end());
    if (count_matches(made, "create 3 ") == 0) ADD_FAILURE() << "no spill file was made: " << made;
    for (const std::string& name : list_tree(dir.path))
      EXPECT_EQ(count_matches(name, temporary_pattern("spill")), 0u) << name << " is left";
  }
}

}  // namespace
