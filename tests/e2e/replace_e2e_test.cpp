// End-to-end tests of a build that replaces an existing pair: one build's whole pair or the old
// pair, whatever call fails or wherever an interrupt comes; the mode, owner and links of what it
// replaces; two builds at once; long names; temporary files that a killed build left behind.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include "e2e_util.h"
#include "platform/platform.h"

namespace {

const std::string kOldContents = "the old archive's only file";
const std::string kBuildOverOld =
    "- start building of out.zpk\n- the file \"out.zpk\" already exists\n  do you want to overwrite it (y/N/all)? "
    "- start building of out.zdx\n- set folder src\n- start recursive scanning\n- collected 1 files\n";
const std::string kBuilt = "- import a.txt\n\n- 1 files found\n";

void write_old_pair(const std::string& base = "out") {
  write_pair(base, {{"old.txt", member_bytes(bytes_of(kOldContents))}});
}

struct Snapshot {
  Bytes zpk, zdx;
};
Snapshot snapshot(const std::string& base = "out") { return {read_file(base + ".zpk"), read_file(base + ".zdx")}; }

bool is_temporary(const std::string& name) {
  return count_matches(name, "^(.*/)?" + temporary_pattern("(part|spill|old)") + "$") == 1;
}

// The files of a folder that the tool left under temporary names.
std::vector<std::string> temporaries_in(const std::string& folder) {
  std::vector<std::string> left;
  for (const std::string& f : list_tree(folder))
    if (is_temporary(f)) left.push_back(f);
  return left;
}

// The entries of a pair as (name, member), in index order: what a build stores, without its time.
std::vector<std::tuple<std::u16string, Bytes>> contents_of(const std::string& base) {
  std::vector<std::tuple<std::u16string, Bytes>> entries;
  for (const ParsedEntry& e : parse_pair(base).entries) entries.emplace_back(e.name, e.member);
  return entries;
}

// Extracts the pair through the given name into a new folder and checks it holds what src holds.
void expect_pair_holds(const std::string& archive, const std::string& source = "src") {
  make_dirs("back");
  ToolResult r = run_tool({archive, "back"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> files = list_tree(source);
  ASSERT_EQ(list_tree("back"), files);
  for (const std::string& f : files) EXPECT_EQ(read_file("back/" + f), read_file(source + "/" + f)) << f;
  ASSERT_EQ(system("rm -rf back"), 0);
}

ToolRun build_over_old(const std::string& faults) {
  ToolRun run;
  run.args = {"-b", "out", "src"};
  run.input = "a\n";
  run.faults = faults;
  run.timeout_seconds = 60;
  return run;
}

TEST(Replace, AFailedCallOrAnInterruptAtEveryStepLeavesOneWholePair) {
  enum Left { old_pair, new_pair };
  struct Case {
    std::string faults;  // the fault library's points (see fault_shim.cpp)
    int status;
    std::string out;  // standard output after kBuildOverOld; "?": not compared (an interrupt)
    std::string err;
    Left left;
  };
  const std::vector<Case> cases = {
      // The system refuses a rename: the second (the index), then the first (the store).
      {"rename:2:EPERM", 1,
       kBuilt + "\nError: out.zdx cannot be replaced (Operation not permitted), the old files are kept\n", "",
       old_pair},
      {"rename:1:EBUSY", 1,
       kBuilt + "\nError: out.zpk cannot be replaced (Device or resource busy), the old files are kept\n", "",
       old_pair},
      // No hard link for the old store: it moves aside instead, and back when the index fails.
      {"link:1:EPERM", 0, kBuilt, "", new_pair},
      {"link:1:EPERM,rename:2:EPERM", 1,
       kBuilt + "\nError: out.zdx cannot be replaced (Operation not permitted), the old files are kept\n", "",
       old_pair},
      // The data cannot be made durable.
      {"fsync:1:EIO", 1, "- import a.txt\n", "\nError: Input/output error\n", old_pair},
      // The renames are done but the folder cannot be synced: the new pair is in place, unconfirmed.
      {"fsync:3:EIO", 1, kBuilt,
       "\nError: the new archive is in place, but the system did not confirm that it is on the disk "
       "(Input/output error)\n",
       new_pair},
      // Interrupts before the commit: while each temporary is created and registered, and between
      // the syncs. The old pair stays, and the stop says so on standard error.
      {"create:1:SIGINT:before", 1, "?", kStopOldKept, old_pair},
      {"create:1:SIGINT:after", 1, "?", kStopOldKept, old_pair},
      {"create:2:SIGTERM:after", 1, "?", kStopOldKept, old_pair},
      {"fsync:1:SIGHUP:after", 1, "?", kStopOldKept, old_pair},
      {"fsync:2:SIGINT:after", 1, "?", kStopOldKept, old_pair},
      // Interrupts during the commit wait for its end: the new pair is whole, and the stop says so.
      {"link:1:SIGINT:before", 1, "?", kStopCommitted, new_pair},
      {"rename:1:SIGINT:after", 1, "?", kStopCommitted, new_pair},
      {"rename:2:SIGTERM:after", 1, "?", kStopCommitted, new_pair},
      {"fsync:3:SIGHUP:after", 1, "?", kStopCommitted, new_pair},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    ScopedTempDir dir;
    make_dirs("src");
    write_file("src/a.txt", "alpha");
    write_old_pair();
    Snapshot old = snapshot();
    ToolResult r = run_tool(build_over_old(c.faults));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, 0);
    if (c.out != "?") {
      EXPECT_EQ(r.out, banner_then(kBuildOverOld + c.out));
    } else {
      EXPECT_EQ(r.out.substr(0, banner_then("- start building").size()), banner_then("- start building"));
    }
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(list_tree("."), std::vector<std::string>({"out.zdx", "out.zpk", "src/a.txt"}));
    if (c.left == old_pair) {
      EXPECT_TRUE(read_file("out.zpk") == old.zpk);
      EXPECT_TRUE(read_file("out.zdx") == old.zdx);
    } else {
      expect_pair_holds("out.zpk");
    }
  }
}

// The old files the commit keeps aside: one it cannot remove after the renames stays, named with
// what it holds; one it cannot put back after a failed rename is named with where it is, and the
// run never says the old files are kept.
TEST(Replace, AnOldFileKeptAsideThatCannotBeRemovedOrPutBackIsNamed) {
  struct Case {
    std::string faults;
    int status;
    std::string out;  // a regular expression over standard output after kBuildOverOld
    bool new_store;   // out.zpk is the new store (else the old one)
  };
  const std::string old_file = "/[^ ]*" + temporary_pattern("old");
  const Case cases[] = {
      {"unlink:1:EPERM", 0,
       "- import a\\.txt\n\n- 1 files found\n\nAlert: the old /[^ ]*/out\\.zpk kept aside as " + old_file +
           " could not be removed \\(Operation not permitted\\): delete it\n",
       true},
      {"rename:2:EPERM,rename:3:EPERM", 1,
       "- import a\\.txt\n\n- 1 files found\n\nAlert: the old /[^ ]*/out\\.zpk could not be put back "
       "\\(Operation not permitted\\): it is " +
           old_file + "\n\nError: out\\.zdx cannot be replaced \\(Operation not permitted\\)\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    ScopedTempDir dir;
    make_dirs("src");
    write_file("src/a.txt", "alpha");
    write_old_pair();
    Snapshot old = snapshot();
    ToolResult r = run_tool(build_over_old(c.faults));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.substr(0, banner_then(kBuildOverOld).size()), banner_then(kBuildOverOld));
    EXPECT_EQ(count_matches(r.out.substr(banner_then(kBuildOverOld).size()), "^" + c.out + "$"), 1u) << r.out;
    // The old store stays, whole, under the name the message gives.
    std::vector<std::string> aside = temporaries_in(".");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(r.out.find(aside[0]), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(aside[0]) == old.zpk);
    EXPECT_EQ(read_file("out.zpk") == old.zpk, !c.new_store);
    EXPECT_TRUE(read_file("out.zdx") == old.zdx || c.status == 0);
  }
}

TEST(Replace, AnInterruptWhileAWorkerMakesTheSpillFileLeavesNoSpillFile) {
  if (available_processors() < 3) GTEST_SKIP() << "the spill file needs workers running ahead";
  ScopedTempDir dir;
  make_dirs("src");
  // Members ahead of the one being written pass the memory set aside for them: they spill.
  for (int i = 0; i < 8; i++) write_file("src/f" + std::to_string(i) + ".bin", random_bytes(24u << 20, 40 + i));
  write_old_pair();
  Snapshot old = snapshot();
  ToolRun run = build_over_old("create:3:SIGINT:after");
  run.env = {"VORLIX_FAULT_LOG=" + dir.path + "/../" + "calls-" + std::to_string(getpid())};
  std::string log = dir.path + "/../calls-" + std::to_string(getpid());
  ToolResult r = run_tool(run);
  Bytes calls = read_file(log);
  remove(log.c_str());
  std::string made(calls.begin(), calls.end());
  if (count_matches(made, "create 3 .*" + temporary_pattern("spill")) != 1) GTEST_SKIP() << "no spill file: " << made;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(temporaries_in("."), std::vector<std::string>());
  EXPECT_TRUE(read_file("out.zpk") == old.zpk);
  EXPECT_TRUE(read_file("out.zdx") == old.zdx);
}

// The mode bits and owner of a file, following links.
struct Owned {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
Owned owned(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

TEST(Replace, TheNewPairKeepsTheModeAndOwnerOfTheOld) {
  struct passwd* nobody = getpwnam("nobody");
  struct Case {
    mode_t mode;
    std::string user;    // who runs the tool; empty: the tests' user
    bool owned_by_user;  // the old pair belongs to that user (else to the tests' user)
    bool refused;        // the user may not write the old pair
  };
  const std::vector<Case> cases = {
      {0640, "", false, false},      {0600, "", false, false},      {0444, "", false, geteuid() != 0},
      {0640, "nobody", true, false}, {0600, "nobody", true, false}, {0444, "nobody", true, true},
      {0644, "nobody", false, true},  // another user's archive that this one may not write
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.user);
    if (!c.user.empty() && (geteuid() != 0 || nobody == nullptr || !can_run_as(c.user))) continue;
    ScopedTempDir dir;
    chmod(dir.path.c_str(), 0777);
    make_dirs("src");
    write_file("src/a.txt", "alpha");
    chmod("src", 0755);
    write_old_pair();
    Snapshot old = snapshot();
    for (const char* name : {"out.zpk", "out.zdx"}) {
      if (c.owned_by_user) {
        ASSERT_EQ(chown(name, nobody->pw_uid, nobody->pw_gid), 0);
      }
      chmod(name, c.mode);
    }
    Owned before = owned("out.zdx");
    ToolRun run = build_over_old("");
    run.user = c.user;
    ToolResult r = run_tool(run);
    if (c.refused) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, banner_then("- start building of out.zpk\n- the file \"out.zpk\" already exists\n"
                                   "  do you want to overwrite it (y/N/all)? "));
      EXPECT_EQ(r.err, "\nError: Permission denied\n");
      EXPECT_TRUE(read_file("out.zpk") == old.zpk);
      EXPECT_TRUE(read_file("out.zdx") == old.zdx);
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      expect_pair_holds("out.zpk");
    }
    for (const char* name : {"out.zpk", "out.zdx"}) {
      Owned after = owned(name);
      EXPECT_EQ(after.mode, before.mode) << name;
      EXPECT_EQ(after.uid, before.uid) << name;
      EXPECT_EQ(after.gid, before.gid) << name;
    }
    EXPECT_EQ(temporaries_in("."), std::vector<std::string>());
  }
}

TEST(Replace, RootKeepsAnotherUsersArchiveTheirs) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  ScopedTempDir dir;
  make_dirs("src");
  write_file("src/a.txt", "alpha");
  write_old_pair();
  for (const char* name : {"out.zpk", "out.zdx"}) {
    ASSERT_EQ(chown(name, nobody->pw_uid, nobody->pw_gid), 0);
    chmod(name, 0640);
  }
  umask(077);
  ToolResult r = run_tool(build_over_old(""));
  umask(022);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* name : {"out.zpk", "out.zdx"}) {
    Owned after = owned(name);
    EXPECT_EQ(after.uid, nobody->pw_uid) << name;
    EXPECT_EQ(after.gid, nobody->pw_gid) << name;
    EXPECT_EQ(after.mode, 0640u) << name;
  }
}

TEST(Replace, AnotherUsersIndexInAStickyFolderIsRefusedBeforeAnythingIsCreated) {
  if (geteuid() != 0 || !can_run_as("nobody")) GTEST_SKIP() << "needs root and the user nobody";
  struct passwd* nobody = getpwnam("nobody");
  ScopedTempDir dir;
  chmod(dir.path.c_str(), 01777);
  make_dirs("src");
  write_file("src/a.txt", "alpha");
  write_old_pair();
  // The store is the user's; the index is root's, writable by all, but only root may rename over it.
  ASSERT_EQ(chown("out.zpk", nobody->pw_uid, nobody->pw_gid), 0);
  chmod("out.zdx", 0666);
  Snapshot old = snapshot();
  ToolRun run = build_over_old("");
  run.user = "nobody";
  ToolResult r = run_tool(run);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            banner_then("- start building of out.zpk\n- the file \"out.zpk\" already exists\n"
                        "  do you want to overwrite it (y/N/all)? - start building of out.zdx\n"
                        "\nError: out.zdx cannot be replaced (Operation not permitted), the old files are kept\n"));
  EXPECT_TRUE(read_file("out.zpk") == old.zpk);
  EXPECT_TRUE(read_file("out.zdx") == old.zdx);
  EXPECT_EQ(list_tree("."), std::vector<std::string>({"out.zdx", "out.zpk", "src/a.txt"}));
  chmod(dir.path.c_str(), 0755);
}

TEST(Replace, AnImmutableIndexIsRefusedBeforeAnythingIsCreated) {
  ScopedTempDir dir;
  make_dirs("src");
  write_file("src/a.txt", "alpha");
  write_old_pair();
  Snapshot old = snapshot();
  if (system("chattr +i out.zdx 2>/dev/null") != 0) GTEST_SKIP() << "no immutable files here";
  ToolResult r = run_tool(build_over_old(""));
  system("chattr -i out.zdx");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\nError: Operation not permitted\n");
  EXPECT_TRUE(read_file("out.zpk") == old.zpk);
  EXPECT_TRUE(read_file("out.zdx") == old.zdx);
  EXPECT_EQ(list_tree("."), std::vector<std::string>({"out.zdx", "out.zpk", "src/a.txt"}));
}

TEST(Replace, ALinkAtAFinalNameHasItsTargetReplaced) {
  struct Case {
    std::string name;
    bool zpk_link, zdx_link;
    bool dangling;  // the index's link names a file that is not there yet
  };
  const std::vector<Case> cases = {
      {"a link at the store", true, false, false},
      {"a link at the index", false, true, false},
      {"links at both", true, true, false},
      {"a link to an index not there yet", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    make_dirs("src");
    write_file("src/a.txt", "alpha");
    make_dirs("store");
    write_old_pair("store/real");
    write_old_pair();
    std::string zdx_target = c.dangling ? "store/new.zdx" : "store/real.zdx";
    if (c.dangling) remove("store/real.zdx");
    // One relative link, one absolute.
    if (c.zpk_link) {
      remove("out.zpk");
      ASSERT_EQ(symlink("store/real.zpk", "out.zpk"), 0);
    }
    if (c.zdx_link) {
      remove("out.zdx");
      ASSERT_EQ(symlink((dir.path + "/" + zdx_target).c_str(), "out.zdx"), 0);
    }
    ToolResult r = run_tool(build_over_old(""));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    struct stat st;
    EXPECT_EQ(lstat("out.zpk", &st) == 0 && S_ISLNK(st.st_mode), c.zpk_link);
    EXPECT_EQ(lstat("out.zdx", &st) == 0 && S_ISLNK(st.st_mode), c.zdx_link);
    expect_pair_holds("out.zpk");
    if (c.zpk_link) {
      EXPECT_TRUE(read_file("store/real.zpk") == read_file("out.zpk"));
    }
    if (c.zdx_link) {
      EXPECT_TRUE(read_file(zdx_target) == read_file("out.zdx"));
    }
    EXPECT_EQ(temporaries_in("."), std::vector<std::string>());
  }
}

TEST(Replace, TwoNamesOfAPairThatReachOneFileAreRefused) {
  struct Case {
    std::string name;
    bool store_there;  // the file both links reach exists
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"a build, the index a link to the store", true, {"-y", "-b", "out.zpk", "src"}},
      {"a build, both links to one name not there yet", false, {"-b", "out.zpk", "src"}},
      {"an update, the index a link to the store", true, {"-u", "out.zdx", "src"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    make_dirs("src");
    write_file("src/a.txt", "alpha");
    make_dirs("store");
    if (c.store_there) {
      write_old_pair("store/old");
      ASSERT_EQ(rename("store/old.zpk", "store/one"), 0);
    }
    ASSERT_EQ(symlink("store/one", "out.zpk"), 0);
    // The other name through another path to the same file.
    ASSERT_EQ(symlink((dir.path + "/store/../store/one").c_str(), "out.zdx"), 0);
    std::vector<std::string> before = list_tree(".");
    Bytes store = c.store_there ? read_file("store/one") : Bytes();
    ToolResult r = run_tool(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string refusal = "\nError: out.zpk and out.zdx are one file, a pair needs two\n";
    EXPECT_TRUE(r.out.size() >= refusal.size() &&
                r.out.compare(r.out.size() - refusal.size(), refusal.size(), refusal) == 0)
        << r.out;
    EXPECT_EQ(list_tree("."), before);
    if (c.store_there) {
      EXPECT_EQ(read_file("store/one"), store);
    }
  }

  // Two hard links of one file are two names: each is replaced on its own.
  ScopedTempDir dir;
  make_dirs("src");
  write_file("src/a.txt", "alpha");
  write_old_pair();
  ASSERT_EQ(remove("out.zdx"), 0);
  ASSERT_EQ(link("out.zpk", "out.zdx"), 0);
  ToolResult r = run_tool({"-y", "-b", "out.zpk", "src"});
  EXPECT_EQ(r.status, 0) << r.out;
  expect_pair_holds("out.zpk");
}

TEST(Replace, AFinalNameOf250BytesIsReplaced) {
  ScopedTempDir dir;
  make_dirs("src");
  write_file("src/a.txt", "alpha");
  std::string base(246, 'n');  // base.zpk: 250 bytes
  write_old_pair(base);
  ToolRun run = build_over_old("");
  run.args = {"-b", base, "src"};
  ToolResult r = run_tool(run);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_pair_holds(base + ".zpk");
  EXPECT_EQ(list_tree("."), std::vector<std::string>({base + ".zdx", base + ".zpk", "src/a.txt"}));
}

TEST(Replace, TwoBuildsAtOnceLeaveOneBuildsWholePair) {
  ScopedTempDir dir;
  for (const char* source : {"one", "two"}) {
    make_dirs(source);
    write_file(std::string(source) + "/a.bin", random_bytes(3u << 20, source[0]));
    write_file(std::string(source) + "/" + source + ".txt", source);
    ASSERT_EQ(run_tool({"-b", std::string("ref-") + source, source}).status, 0);
  }
  auto one = contents_of("ref-one"), two = contents_of("ref-two");
  // Fewer rounds under a sanitizer, whose runs are slower: the race stays as likely in each.
  int rounds = under_sanitizer() ? 10 : 30;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    ToolResult results[2];
    std::thread second([&results] {
      ToolRun run;
      run.args = {"-y", "-b", "out", "two"};
      run.timeout_seconds = 60;
      results[1] = run_tool(run);
    });
    ToolRun run;
    run.args = {"-y", "-b", "out", "one"};
    run.timeout_seconds = 60;
    results[0] = run_tool(run);
    second.join();
    for (const ToolResult& r : results) EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto left = contents_of("out");
    EXPECT_TRUE(left == one || left == two);
    EXPECT_EQ(temporaries_in("."), std::vector<std::string>());
  }
}

TEST(Replace, ASecondBuildWaitsForTheFirstBeforeItCreatesAnything) {
  ScopedTempDir dir;
  make_dirs("src");
  write_file("src/a.txt", "alpha");
  write_old_pair();
  // This process stands for the first build: it holds the folder's lock for a second.
  int held = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::thread first([held] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(temporaries_in("."), std::vector<std::string>());
    close(held);
  });
  ToolResult r = run_tool(build_over_old(""));
  first.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then("- start building of out.zpk\n- the file \"out.zpk\" already exists\n"
                               "  do you want to overwrite it (y/N/all)? - start building of out.zdx\n"
                               "- another build is writing beside out.zpk, waiting for it to end\n"
                               "- set folder src\n- start recursive scanning\n- collected 1 files\n" +
                               kBuilt));
  expect_pair_holds("out.zpk");
}

TEST(Replace, TemporaryFilesThatAKilledBuildLeftAreNeverStored) {
  ScopedTempDir dir;
  make_dirs("src/d");
  write_file("src/a.txt", "alpha");
  write_file("src/.vorlix-0a1b2c3d.part", "left by a killed build");
  write_file("src/.vorlix-0a1b2c3d.spill", "left by a killed build");
  write_file("src/d/.vorlix-x3", "left by a killed re-extraction");
  write_file("src/d/.vorlix-zz00zz00.old", "the old archive, kept aside");
  write_file("src/.vorlix-notours.part", "a file of the user's");
  ToolResult r = run_tool({"-b", "out", "src"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nAlert: .vorlix-0a1b2c3d.part is a temporary file of vorlix, left out\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nAlert: d\\.vorlix-zz00zz00.old is a temporary file of vorlix, left out\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\nAlert: .vorlix-0a1b2c3d.spill is a temporary file of vorlix, left out\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nAlert: d\\.vorlix-x3 is a temporary file of vorlix, left out\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("- collected 2 files\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("- import .vorlix-notours.part\n"), std::string::npos) << r.out;
}

// The lines of standard error that take care of leftovers: (what was done, the name's last part).
std::vector<std::pair<std::string, std::string>> leftover_lines(const std::string& err) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t at = 0;
  for (size_t end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = err.substr(at, end - at);
    for (const char* verb : {"- removed ", "- kept "}) {
      if (line.rfind(verb, 0) != 0) continue;
      size_t name_end = line.find_first_of(",:", strlen(verb));
      std::string path = line.substr(strlen(verb), name_end - strlen(verb));
      lines.emplace_back(verb, path.substr(path.rfind('/') + 1));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A build killed between its two renames leaves the new store, the old index, the index's temporary
// file and the old store kept aside. The next build or update there removes the temporary files
// that no run holds, each named, and names the old store kept aside without removing it.
TEST(Replace, LeftoversOfAKilledBuildAreRemovedAndTheOldStoreNamed) {
  ScopedTempDir dir;
  make_dirs("src");
  write_file("src/a.txt", "alpha");
  write_old_pair();
  Snapshot old = snapshot();
  ToolResult killed = run_tool(build_over_old("rename:1:SIGKILL:after"));
  ASSERT_EQ(killed.signal, SIGKILL);
  std::vector<std::string> left = temporaries_in(".");
  ASSERT_EQ(left.size(), 2u);
  std::string part = left[0].find(".part") != std::string::npos ? left[0] : left[1];
  std::string aside = left[0].find(".old") != std::string::npos ? left[0] : left[1];
  EXPECT_TRUE(read_file(aside) == old.zpk);
  // Leftovers of other kinds: a spill file, and what an earlier re-extraction wrote.
  write_file(".vorlix-0a1b2c3d.spill", "spilled blocks");
  write_file(".vorlix-x7", "a file written beside the one it was to replace");

  ToolResult r = run_tool({"-b", "-y", "out", "src"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::pair<std::string, std::string>> expected = {
      {"- kept ", aside}, {"- removed ", ".vorlix-0a1b2c3d.spill"}, {"- removed ", ".vorlix-x7"}, {"- removed ", part}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(leftover_lines(r.err), expected) << r.err;
  EXPECT_NE(r.err.find(aside + ": a whole copy of an old file (" + std::to_string(old.zpk.size()) + " bytes)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(temporaries_in("."), std::vector<std::string>({aside}));
  EXPECT_TRUE(read_file(aside) == old.zpk);
  expect_pair_holds("out.zpk");
  // An update there names the old store again and has nothing else to remove.
  ToolResult update = run_tool({"-u", "out.zpk", "src"});
  EXPECT_EQ(update.status, 0) << update.out << update.err;
  std::vector<std::pair<std::string, std::string>> kept_only = {{"- kept ", aside}};
  EXPECT_EQ(leftover_lines(update.err), kept_only);
  EXPECT_EQ(temporaries_in("."), std::vector<std::string>({aside}));
}

// A build that looks for leftovers never removes a temporary file that a running vorlix holds: here
// an extraction into the same folder, paused with the new file of a replaced one written (before),
// then with the new file in place and the old one under its second name (after).
TEST(Replace, ABuildNeverRemovesATemporaryFileThatARunningVorlixHolds) {
  ScopedTempDir dir;
  make_dirs("src");
  write_file("src/a.txt", "alpha");
  write_pair("game", {{"x.txt", member_bytes(bytes_of("new x"))}, {"y.txt", member_bytes(bytes_of("new y"))}});
  for (const char* when : {"before", "after"}) {
    SCOPED_TRACE(when);
    ASSERT_EQ(system("rm -rf out resume"), 0);
    make_dirs("out");
    write_file("out/x.txt", "old x");
    write_file("out/y.txt", "old y");
    std::string resume = dir.path + "/resume";
    ToolResult extraction;
    std::thread first([&extraction, &resume, when] {
      ToolRun run;
      run.args = {"-y", "game.zpk", "out"};
      run.one_processor = true;
      run.faults = std::string("rename:1:PAUSE:") + when;  // x.txt's new file, whole, taking its name
      run.env = {"VORLIX_FAULT_RESUME=" + resume};
      run.timeout_seconds = 60;
      extraction = run_tool(run);
    });
    auto temporaries = [] {
      std::vector<std::string> found;
      for (const std::string& f : list_tree("out"))
        if (f.rfind(".vorlix-", 0) == 0) found.push_back(f);
      return found;
    };
    for (int waited = 0; waited < 2000 && temporaries().empty(); waited++) usleep(10000);
    usleep(300000);  // the extraction reaches its pause
    std::vector<std::string> held = temporaries();
    ASSERT_FALSE(held.empty());
    ToolResult build = run_tool({"-b", "-y", "out/pair", "src"});
    EXPECT_EQ(build.status, 0) << build.out << build.err;
    EXPECT_EQ(build.err, "");
    for (const std::string& name : held) EXPECT_TRUE(file_exists("out/" + name)) << name;
    write_file(resume, "");
    first.join();
    EXPECT_EQ(extraction.status, 0) << extraction.out << extraction.err;
    EXPECT_EQ(read_file("out/x.txt"), bytes_of("new x"));
    EXPECT_EQ(read_file("out/y.txt"), bytes_of("new y"));
    EXPECT_EQ(list_tree("out"), std::vector<std::string>({"pair.zdx", "pair.zpk", "x.txt", "y.txt"}));
  }
}

}  // namespace
