// Tests of the end of a run on POSIX hosts: interrupts and a standard output that loses writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

#include "core/checked_io.h"
#include "test_util.h"

// ThreadSanitizer follows at most 64 locks held by one thread, fewer than an end may take.
#if defined(__SANITIZE_THREAD__)
#define VORLIX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORLIX_THREAD_SANITIZER 1
#endif
#endif

namespace {

// The death tests of the registry run their body in a forked child that shares this folder (a
// Windows death test starts the program anew, in a folder of its own).
// The registry of what the run makes: what a failed end, an interrupt and the commit do with it.
class TemporaryFiles : public ::testing::Test {
 protected:
  // A name in the test's folder, absolute (the registry's names hold after a change of folder).
  std::string at(const std::string& name) { return dir_.path + "/" + name; }
  // A file of the test's folder, created with the given contents.
  std::string file(const std::string& name, const std::string& contents) {
    std::string path = at(name);
    write_file(path, contents);
    return path;
  }
  ScopedTempDir dir_;
};

// Registers a file that something else made.
void register_made(const std::string& path, TemporaryKind kind, const char* final_path = nullptr) {
  if (!begin_temporary_creation()) _exit(3);
  if (add_temporary(path.c_str(), kind, final_path) != 0) _exit(4);
  end_temporary_creation();
}

TEST_F(TemporaryFiles, AFailedEndRemovesFilesThenFoldersTheDeepestFirst) {
  std::string a = file("a.part", "a"), b = file("b.part", "b");
  EXPECT_EXIT(
      {
        register_made(a, TemporaryKind::file);
        register_made(b, TemporaryKind::output, "never used");
        drop_temporary(b.c_str());
        // Folders registered before the files in them, and a folder that someone else fills.
        if (make_temporary_folder(at("d").c_str()) != 0 || make_temporary_folder(at("d/e").c_str()) != 0 ||
            make_temporary_folder(at("kept").c_str()) != 0)
          _exit(5);
        FILE* inner = create_temporary_file(at("d/e/f").c_str(), TemporaryKind::file);
        if (inner == nullptr) _exit(6);
        write_file(at("kept/user.txt"), "not the run's");
        end_run(1);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(list_tree(dir_.path), std::vector<std::string>({"b.part", "kept/user.txt"}));
  // A success leaves them all.
  EXPECT_EXIT(
      {
        register_made(b, TemporaryKind::file);
        end_run(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(file_exists(b));
}

// Writes a new file beside the file at final_path and swaps it into place; exits when it cannot.
TemporaryHandle swap_in_new(const std::string& final_path, const char* text, const char* old_text) {
  TemporaryHandle made;
  std::string second;
  FILE* fresh =
      create_temporary_file(temporary_name_beside(final_path, "part").c_str(), TemporaryKind::file, nullptr, &made);
  if (fresh == nullptr || fputs(text, fresh) < 0 || fclose(fresh) != 0) _exit(3);
  if (swap_into_place(&made, final_path.c_str(), &second) != 0) _exit(4);
  if (read_file(second) != bytes_of(old_text)) _exit(5);
  return made;
}

// A new file swapped into its old file's place: a failed end puts the old file back, unless the new
// one was kept, whose old file then only goes.
TEST_F(TemporaryFiles, AFailedEndPutsBackWhatWasSwappedIntoPlaceUnlessKept) {
  std::string a = file("a.txt", "old a"), b = file("b.txt", "old b");
  EXPECT_EXIT(
      {
        swap_in_new(a, "new a", "old a");
        TemporaryHandle kept = swap_in_new(b, "new b", "old b");
        if (!begin_run_section()) _exit(6);
        keep_put_in_place(kept);
        end_run_section();
        end_run(1);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(list_tree(dir_.path), std::vector<std::string>({"a.txt", "b.txt"}));
  EXPECT_EQ(read_file(a), bytes_of("old a"));
  EXPECT_EQ(read_file(b), bytes_of("new b"));
}

TEST_F(TemporaryFiles, TheCommitRenamesEveryOutputAndLeavesTheRest) {
  std::string data = file("x.zpk", "old store"), index = file("x.zdx", "old index");
  std::string data_part = at("x.zpk.part"), index_part = at("x.zdx.part"), spill = at("x.spill");
  EXPECT_EXIT(
      {
        FILE* a = create_temporary_file(data_part.c_str(), TemporaryKind::output, data.c_str());
        FILE* b = create_temporary_file(index_part.c_str(), TemporaryKind::output, index.c_str());
        FILE* c = create_temporary_file(spill.c_str(), TemporaryKind::file);
        if (a == nullptr || b == nullptr || c == nullptr) _exit(3);
        fputs("new store", a);
        fputs("new index", b);
        fclose(a);
        fclose(b);
        const char* failed = nullptr;
        if (commit_outputs(&failed) != 0) _exit(4);
        // What is left registered goes at a failed end; the outputs are no longer the run's.
        end_run(1);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(data), bytes_of("new store"));
  EXPECT_EQ(read_file(index), bytes_of("new index"));
  EXPECT_EQ(list_tree(dir_.path), std::vector<std::string>({"x.zdx", "x.zpk"}));
}

// Sends the signal to the process, as a user would, and waits for the end it brings (the interrupt
// is handled on a thread of its own); exits with 7 if the process survives it.
[[noreturn]] void interrupt_and_wait(int signal_number) {
  kill(getpid(), signal_number);
  sleep(5);
  _exit(7);
}

// Registers the build outputs of the test's folder, commits them when asked, and raises the signal.
void interrupt_build(const std::string& folder, bool committed, int signal_number) {
  register_made(folder + "/x.zpk.part", TemporaryKind::output, (folder + "/x.zpk").c_str());
  register_made(folder + "/x.zdx.part", TemporaryKind::output, (folder + "/x.zdx").c_str());
  register_made(folder + "/x.spill", TemporaryKind::file);
  const char* failed = nullptr;
  if (committed && commit_outputs(&failed) != 0) _exit(8);
  interrupt_and_wait(signal_number);
}

TEST(InterruptDeathTest, UndoesABuildAndKeepsACommittedOne) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "in progress");
    ScopedTempDir dir;
    write_file("x.zpk", "old store");
    write_file("x.zdx", "old index");
    write_file("x.zpk.part", "new store");
    write_file("x.zdx.part", "new index");
    write_file("x.spill", "");
    EXPECT_EXIT(interrupt_build(dir.path, committed, SIGTERM), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file("x.zpk"), bytes_of(committed ? "new store" : "old store"));
    EXPECT_EQ(read_file("x.zdx"), bytes_of(committed ? "new index" : "old index"));
    EXPECT_EQ(list_tree("."), std::vector<std::string>({"x.zdx", "x.zpk"}));
  }
}

// Keeps a worker thread creating files (with the interrupts held, as the pool's workers hold
// them) while the main thread is interrupted: whatever it made is gone after the handler, and it
// stops creating once the run is ending.
void interrupt_a_creating_worker(const std::string& folder) {
  std::atomic<int> made{0};
  std::thread worker([&folder, &made] {
    hold_interrupts();
    for (int i = 0;; i++) {
      FILE* stream = create_temporary_file((folder + "/w" + std::to_string(i)).c_str(), TemporaryKind::file);
      if (stream == nullptr) {
        if (errno == EINTR) break;
        _exit(5);
      }
      fclose(stream);
      if (i % 3 == 0) drop_temporary((folder + "/w" + std::to_string(i)).c_str());
      made++;
    }
    for (;;) pause();
  });
  while (made.load() < 50) std::this_thread::yield();
  interrupt_and_wait(SIGINT);
}

TEST(InterruptDeathTest, FilesMadeOnAnotherThreadNeverOutliveTheInterrupt) {
  for (int round = 0; round < 20; round++) {
    ScopedTempDir dir;
    EXPECT_EXIT(interrupt_a_creating_worker(dir.path), ::testing::ExitedWithCode(1), "");
    // Only the dropped ones stay (every third), and no other.
    for (const std::string& name : list_tree(".")) EXPECT_EQ(std::stoi(name.substr(1)) % 3, 0) << name;
  }
}

// Past the registry's last record set, threads share it: a creation there waits for another
// thread's, and an end still takes every set. Exits 0, or the step that failed; a hang is an alarm.
void share_the_last_record_set() {
  alarm(20);
  for (int i = 0; i < 520; i++) {
    std::thread([] {
      if (!begin_temporary_creation()) _exit(3);
      end_temporary_creation();
    }).join();
  }
  std::atomic<int> step{0};
  std::thread first([&step] {
    if (!begin_temporary_creation()) _exit(3);
    step.store(1);
    while (step.load() != 2) std::this_thread::yield();
    end_temporary_creation();
  });
  while (step.load() != 1) std::this_thread::yield();
  std::atomic<bool> entered{false};
  std::thread second([&entered] {
    if (!begin_temporary_creation()) _exit(3);
    entered.store(true);
    end_temporary_creation();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (entered.load()) _exit(5);  // it went on while the other held their set
  step.store(2);
  first.join();
  second.join();
  if (!entered.load()) _exit(6);
  discard_run();
  _exit(0);
}

TEST(InterruptDeathTest, ThreadsPastTheLastRecordSetShareItInTurn) {
#ifdef VORLIX_THREAD_SANITIZER
  GTEST_SKIP() << "the end takes all 512 record sets at once";
#endif
  EXPECT_EXIT(share_the_last_record_set(), ::testing::ExitedWithCode(0), "");
}

// Writes a line to a standard output on the full device, then ends the run as end says.
void write_to_full_device(bool check_here) {
  if (freopen("/dev/full", "w", stdout) == nullptr) _exit(3);
  setbuf(stdout, nullptr);
  errno = 0;
  fputs("- a line that is lost\n", stdout);
  if (check_here) check_standard_output();
  end_run(0);
}

TEST(StandardOutputDeathTest, ALostWriteEndsTheRunWithTheSystemError) {
  EXPECT_EXIT(write_to_full_device(true), ::testing::ExitedWithCode(1), "^\nError: No space left on device\n$");
  EXPECT_EXIT(write_to_full_device(false), ::testing::ExitedWithCode(1), "^\nError: No space left on device\n$");
  // An output that has lost nothing lets a success be one.
  EXPECT_EXIT(
      {
        fputs("", stdout);
        check_standard_output();
        end_run(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
