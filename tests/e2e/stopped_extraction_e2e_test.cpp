// End-to-end tests of extractions that stop before their end: an interrupt (SIGINT, SIGTERM,
// SIGHUP), a closed pipe on standard output (SIGPIPE taken or ignored), a full disk and a kill, on
// one processor and on all. Whatever stops it, the run leaves exactly the files whose listing lines
// it printed, each whole; a killed one may leave more, but loses no old file.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <cctype>
#include <map>
#include <set>

#include "e2e_util.h"

namespace {

const unsigned kTimeoutSeconds = 120;

// A small member's stored name, long enough that the listing (some 200 KB) is far more than a pipe
// holds: a run whose reader has gone cannot print it all.
std::string small_name(int i) {
  return "d" + std::to_string(i % 5) + "\\f" + std::to_string(i) + "-" + std::string(100, 'n') + ".txt";
}

// The interrupt is sent from within the run, after a named step (see tests/e2e/fault_shim.cpp), and
// that step waits until the tool has taken it: the run cannot reach its end first, however loaded
// the machine. A pause there until an interrupt from outside would hang: the interrupt waits for
// the step that the pause holds.
void interrupt_at(ToolRun& run, const std::string& step, const char* signal_name) {
  run.faults = step + ":" + signal_name + ":after";
}

struct Archive {
  std::vector<Member> members;
  std::map<std::string, Bytes> contents;  // by stored name
};

// 1500 small members in five folders and large ones among them, so that a stopped run has work
// left, and prints enough for a closed pipe to stop it.
Archive make_archive() {
  Archive archive;
  for (int i = 0; i < 1500; i++) {
    std::string name = small_name(i);
    if (i % 300 == 50) {
      std::string big = "big\\large" + std::to_string(i) + ".bin";
      archive.contents[big] = random_bytes(12u << 20, static_cast<unsigned>(i));
      archive.members.push_back({big, member_bytes(archive.contents[big])});
    }
    archive.contents[name] = random_bytes(200 + static_cast<size_t>(i * 37) % 3000, 1000u + i, 9);
    archive.members.push_back({name, member_bytes(archive.contents[name])});
  }
  return archive;
}

// The stored names of the complete listing lines in a run's standard output; last, when given,
// receives the last one's.
std::set<std::string> listed_names(const std::string& out, std::string* last = nullptr) {
  std::set<std::string> names;
  size_t at = 0;
  for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = out.substr(at, end - at);
    // "  %08x %-10u %s": the name from column 22.
    if (line.size() > 22 && line.compare(0, 2, "  ") == 0 && isxdigit(static_cast<unsigned char>(line[2])) &&
        line[10] == ' ' && line[21] == ' ') {
      names.insert(line.substr(22));
      if (last != nullptr) *last = line.substr(22);
    }
  }
  return names;
}

// Every file below out is a member's, whole; with strict, also listed, and every listed member has
// its file, but for the one whose failure ended the run (its line, then the error: a file that
// could not be written is not left).
void expect_only_whole_listed_files(const Archive& archive, const ToolResult& r, bool strict) {
  std::string last;
  std::set<std::string> listed = listed_names(r.out, &last);
  if (r.out.find("\nError: ", r.out.rfind(last)) != std::string::npos) listed.erase(last);
  std::set<std::string> on_disk;
  for (std::string file : list_tree("out")) {
    EXPECT_EQ(file.find(".vorlix-"), std::string::npos) << file << " is one of the tool's own";
    for (char& c : file)
      if (c == '/') c = '\\';
    on_disk.insert(file);
    auto member = archive.contents.find(file);
    if (member == archive.contents.end()) {
      ADD_FAILURE() << file << " is no member";
      continue;
    }
    EXPECT_TRUE(read_file("out/" + std::string(file).replace(file.find('\\'), 1, "/")) == member->second)
        << file << " is not whole";
    if (strict) {
      EXPECT_EQ(listed.count(file), 1u) << file << " is there but its line was not printed";
    }
  }
  if (!strict) return;
  std::string missing;
  for (const std::string& name : listed)
    if (on_disk.count(name) == 0) missing += " " + name;
  EXPECT_EQ(missing, "") << "listed members without their files";
  EXPECT_LT(on_disk.size(), archive.contents.size()) << "the run was not stopped before its end";
}

// The files below out are those of the first members in index order, as the lines of a run that
// stops are: none is missing before the last one there.
void expect_first_members_only(const Archive& archive) {
  std::set<std::string> on_disk;
  for (std::string file : list_tree("out")) {
    for (char& c : file)
      if (c == '/') c = '\\';
    on_disk.insert(file);
  }
  size_t present = 0;
  std::string gap;
  for (const Member& member : archive.members) {
    if (on_disk.count(member.name) != 0) {
      present++;
      if (!gap.empty()) ADD_FAILURE() << member.name << " is there, but not" << gap << " before it";
    } else if (gap.empty()) {
      gap = " " + member.name;
    }
  }
  EXPECT_EQ(present, on_disk.size());
}

ToolRun extraction(bool one_processor) {
  ToolRun run;
  run.args = {"a.zpk", "out"};
  run.one_processor = one_processor;
  run.timeout_seconds = kTimeoutSeconds;
  return run;
}

TEST(StoppedExtraction, AnInterruptLeavesOnlyWholeListedFiles) {
  ScopedTempDir dir;
  Archive archive = make_archive();
  write_pair("a", archive.members);
  const struct {
    int number;
    const char* name;
  } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& signal : signals)
    for (bool one : {true, false}) {
      SCOPED_TRACE(std::string(signal.name) + (one ? ", one processor" : ", all processors"));
      ASSERT_EQ(system("rm -rf out && mkdir out"), 0);
      ToolRun run = extraction(one);
      interrupt_at(run, "create:700", signal.name);  // of 1505 files
      ToolResult r = run_tool(run);
      EXPECT_FALSE(r.timed_out);
      EXPECT_TRUE(r.status == 1 || r.signal == signal.number) << r.status << " " << r.signal;
      expect_only_whole_listed_files(archive, r, true);
    }
}

// Over a tree that holds every file already, with -y: each file is the old one or the new one whole,
// and new only where its line was printed.
TEST(StoppedExtraction, AnInterruptedReExtractionLosesNoFile) {
  ScopedTempDir dir;
  Archive archive = make_archive();
  write_pair("a", archive.members);
  const std::string old_text = "old";
  for (bool one : {true, false}) {
    SCOPED_TRACE(one ? "one processor" : "all processors");
    ASSERT_EQ(system("rm -rf out && mkdir out"), 0);
    for (const auto& member : archive.contents) {
      std::string path = "out/" + member.first;
      path[path.find('\\')] = '/';
      make_dirs(path.substr(0, path.rfind('/')));
      write_file(path, old_text);
    }
    ToolRun run = extraction(one);
    run.args = {"-y", "a.zpk", "out"};
    // The 1000th new file put in place, ahead of its line: lines up to some before it are out.
    interrupt_at(run, "rename:1000", "SIGINT");
    ToolResult r = run_tool(run);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    std::set<std::string> listed = listed_names(r.out);
    int replaced = 0;
    for (const auto& member : archive.contents) {
      std::string path = "out/" + member.first;
      path[path.find('\\')] = '/';
      ASSERT_TRUE(file_exists(path)) << member.first << " is gone";
      Bytes contents = read_file(path);
      if (contents == bytes_of(old_text)) continue;
      EXPECT_TRUE(contents == member.second) << member.first << " is neither the old file nor the new one";
      EXPECT_EQ(listed.count(member.first), 1u) << member.first << " was replaced but its line was not printed";
      replaced++;
    }
    for (const std::string& name : listed) {
      auto member = archive.contents.find(name);
      ASSERT_NE(member, archive.contents.end()) << name;
      std::string path = "out/" + name;
      path[path.find('\\')] = '/';
      EXPECT_TRUE(read_file(path) == member->second) << name << " was listed but not replaced";
    }
    EXPECT_GT(replaced, 0);
    EXPECT_LT(replaced, static_cast<int>(archive.contents.size())) << "the run was not stopped before its end";
    // One processor stops in the 1000th replacement's own step: at least that one was put back.
    if (one) {
      EXPECT_LT(replaced, 1000);
    }
    for (const std::string& file : list_tree("out")) EXPECT_EQ(file.find(".vorlix-"), std::string::npos) << file;
  }
}

// A re-extraction killed (SIGKILL, which nothing can handle) at any step of its replacements, on one
// processor and on all: every file is its old version or its new one, whole, and wherever the new
// one stands at a name whose line was not printed, the old one is kept beside it under a second name
// that the next build in that folder names and leaves. What the kill left half made goes then.
TEST(StoppedExtraction, AKilledReExtractionKeepsEveryOldFile) {
  ScopedTempDir dir;
  const int kFolders = 4;
  std::vector<Member> members;
  std::map<std::string, Bytes> fresh, old;  // by path below out
  for (int i = 0; i < 600; i++) {
    std::string folder = "d" + std::to_string(i % kFolders);
    std::string name = "f" + std::to_string(i) + ".txt";
    Bytes contents = random_bytes(100 + static_cast<size_t>(i * 53) % 4000, 500u + i, 7);
    members.push_back({folder + "\\" + name, member_bytes(contents)});
    fresh[folder + "/" + name] = contents;
    old[folder + "/" + name] = bytes_of("old " + folder + "/" + name);
  }
  write_pair("a", members);
  make_dirs("src");
  write_file("src/s.txt", "s");
  const char* const steps[] = {"link:1",     "rename:1",   "unlink:1",   "link:150", "rename:150",
                               "unlink:150", "create:300", "rename:420", "link:599", "rename:600"};
  for (const char* step : steps)
    for (bool one : {true, false}) {
      SCOPED_TRACE(std::string(step) + (one ? ", one processor" : ", all processors"));
      ASSERT_EQ(system("rm -rf out"), 0);
      for (const auto& file : old) {
        make_dirs("out/" + file.first.substr(0, file.first.find('/')));
        write_file("out/" + file.first, file.second);
      }
      ToolRun run = extraction(one);
      run.args = {"-y", "a.zpk", "out"};
      run.faults = std::string(step) + ":SIGKILL:after";
      ToolResult r = run_tool(run);
      ASSERT_EQ(r.signal, SIGKILL) << r.status << r.err;
      std::set<std::string> listed = listed_names(r.out);
      // The old versions kept under second names, by the path they were at.
      std::map<std::string, int> kept;
      std::vector<std::string> second_names;
      for (const std::string& file : list_tree("out")) {
        size_t slash = file.find('/');
        std::string name = file.substr(slash + 1);
        if (name.rfind(".vorlix-", 0) != 0) continue;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".old") != 0) continue;
        second_names.push_back(file);
        Bytes contents = read_file("out/" + file);
        bool known = false;
        for (const auto& at : old)
          if (at.first.compare(0, slash + 1, file, 0, slash + 1) == 0 && contents == at.second) {
            kept[at.first]++;
            known = true;
          }
        EXPECT_TRUE(known) << file << " holds no old file of its folder";
      }
      int replaced = 0;
      for (const auto& file : fresh) {
        std::string stored = file.first;
        stored[stored.find('/')] = '\\';
        ASSERT_TRUE(file_exists("out/" + file.first)) << file.first << " is gone";
        Bytes contents = read_file("out/" + file.first);
        if (contents == old[file.first]) continue;
        EXPECT_TRUE(contents == file.second) << file.first << " is neither the old file nor the new one";
        replaced++;
        if (listed.count(stored) == 0) {
          EXPECT_EQ(kept[file.first], 1) << file.first << ": its old version is lost";
        }
      }
      EXPECT_GT(replaced + static_cast<int>(second_names.size()), 0) << "killed before any replacement";
      EXPECT_LT(listed.size(), fresh.size()) << "the run was not killed before its end";
      // The next build in each folder names what it keeps, removes what is half made, and leaves
      // the members and the old versions kept.
      for (int k = 0; k < kFolders; k++) {
        std::string folder = "d" + std::to_string(k);
        ToolResult build = run_tool({"-b", "-y", "out/" + folder + "/pair", "src"});
        EXPECT_EQ(build.status, 0) << build.out << build.err;
        for (const std::string& second : second_names) {
          if (second.compare(0, folder.size() + 1, folder + "/") == 0) {
            EXPECT_NE(build.err.find("/" + second + ": a whole copy of an old file ("), std::string::npos)
                << second << " is not named: " << build.err;
          }
        }
      }
      size_t left = 0;
      for (const std::string& file : list_tree("out")) {
        std::string name = file.substr(file.find('/') + 1);
        if (name.rfind(".vorlix-", 0) == 0) {
          EXPECT_EQ(name.compare(name.size() - 4, 4, ".old"), 0) << file << " was left";
          left++;
        }
      }
      EXPECT_EQ(left, second_names.size());
    }
}

// The reader goes away after a few lines; what the pipe held then was printed but never read, so
// the files tell only that they are whole and those of the first members. With SIGPIPE ignored (as
// on Windows, which has none) the failed write ends the run as the signal does.
TEST(StoppedExtraction, AClosedPipeLeavesOnlyWholeFilesOfTheFirstMembers) {
  ScopedTempDir dir;
  Archive archive = make_archive();
  write_pair("a", archive.members);
  for (bool ignored : {false, true})
    for (bool one : {true, false}) {
      SCOPED_TRACE(std::string(one ? "one processor" : "all processors") + (ignored ? ", SIGPIPE ignored" : ""));
      ASSERT_EQ(system("rm -rf out status && mkdir out"), 0);
      ToolRun run = extraction(one);
      run.binary = "/bin/sh";
      run.args = {"-c",
                  std::string(ignored ? "trap '' PIPE; " : "") +
                      "(\"$0\" a.zpk out; echo $? >status) | head -c 3000 >/dev/null",
                  tool_path()};
      signal(SIGPIPE, SIG_DFL);  // the run takes it as a shell gives it, not ignored as run_tool leaves it
      ToolResult r = run_tool(run);
      EXPECT_FALSE(r.timed_out);
      Bytes written = file_exists("status") ? read_file("status") : Bytes();
      std::string status(written.begin(), written.end());
      // Taken, the signal ends the run, whichever thread meets the pipe first; ignored, the failed
      // write ends it with status 1 and says why.
      EXPECT_EQ(status, ignored ? "1\n" : std::to_string(128 + SIGPIPE) + "\n") << r.err;
      EXPECT_EQ(r.err.find("Broken pipe") != std::string::npos, ignored) << r.err;
      expect_only_whole_listed_files(archive, r, false);
      expect_first_members_only(archive);
      EXPECT_LT(list_tree("out").size(), archive.contents.size()) << "the run was not stopped before its end";
    }
}

// A disk of 24 MB in a mount namespace of this process's own: the second large member fills it.
TEST(StoppedExtraction, AFullDiskLeavesOnlyWholeListedFiles) {
  ScopedTempDir dir;
  Archive archive = make_archive();
  write_pair("a", archive.members);
  make_dirs("out");
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace";
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) GTEST_SKIP() << "no private mounts";
  for (bool one : {true, false}) {
    SCOPED_TRACE(one ? "one processor" : "all processors");
    ASSERT_EQ(mount("tmpfs", (dir.path + "/out").c_str(), "tmpfs", 0, "size=24m"), 0);
    ToolResult r = run_tool(extraction(one));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\nError: impossible to write"), std::string::npos) << r.out;
    expect_only_whole_listed_files(archive, r, true);
    umount2((dir.path + "/out").c_str(), MNT_DETACH);
  }
}

}  // namespace
