// Tests of the POSIX platform layer: entry kinds of links and FIFOs, the final dot, the guard of
// the standard streams and the interrupt handler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_util.h"

namespace {

TEST(FolderEnumeration, TellsFilesFoldersLinksAndOthers) {
  ScopedTempDir dir;
  make_dirs("d/sub");
  write_file("d/f", "x");
  write_file("d/.hidden", "");
  ASSERT_EQ(symlink("sub", "d/to_folder"), 0);
  ASSERT_EQ(symlink("f", "d/to_file"), 0);
  ASSERT_EQ(symlink("nowhere", "d/broken"), 0);
  ASSERT_EQ(mkfifo("d/fifo", 0600), 0);

  std::map<std::string, EntryKind> seen;
  FolderEntry entry;
  FolderEnumeration* e = folder_begin("d", &entry);
  ASSERT_NE(e, nullptr);
  do seen[entry.name] = entry.kind;
  while (folder_next(e, &entry));
  folder_end(e);

  std::map<std::string, EntryKind> expected = {
      {".", EntryKind::folder},     {"..", EntryKind::folder},    {"sub", EntryKind::folder},
      {"f", EntryKind::file},       {".hidden", EntryKind::file}, {"to_folder", EntryKind::folder_link},
      {"to_file", EntryKind::file}, {"broken", EntryKind::other}, {"fifo", EntryKind::other}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(folder_begin("missing", &entry), nullptr);
}

TEST(FolderEnumeration, ErrnoTellsTheEndFromAFailure) {
  ScopedTempDir dir;
  make_dirs("d");
  write_file("d/f", "x");
  FolderEntry entry;
  FolderEnumeration* e = folder_begin("d", &entry);
  ASSERT_NE(e, nullptr);
  while (folder_next(e, &entry)) {
  }
  EXPECT_EQ(errno, 0);
  folder_end(e);
  EXPECT_EQ(folder_begin("missing", &entry), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(folder_begin("d/f", &entry), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(AbsolutePath, RelativeNamesTakeTheWorkingDirectory) {
  ScopedTempDir dir;
  char out[8192];
  ASSERT_EQ(absolute_path("a/b.zpk", out, sizeof out), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(out), std::string(cwd) + "/a/b.zpk");
  ASSERT_EQ(absolute_path("/x/y", out, sizeof out), 0);
  EXPECT_STREQ(out, "/x/y");
  EXPECT_EQ(absolute_path("/x/y", out, 4), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// Exits with 0 when each closed standard descriptor came back on the null device, so that the
// next file opened takes none of them.
void guard_then_check(std::initializer_list<int> closed) {
  for (int fd : closed) close(fd);
  guard_standard_streams();
  for (int fd : closed) {
    struct stat st, null_device;
    if (fstat(fd, &st) != 0 || stat("/dev/null", &null_device) != 0 || st.st_rdev != null_device.st_rdev) _exit(2);
  }
  _exit(open("/dev/null", O_RDONLY) > 2 ? 0 : 3);
}

TEST(GuardStandardStreamsDeathTest, ClosedDescriptorsGetTheNullDevice) {
  EXPECT_EXIT(guard_then_check({0, 1, 2}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(guard_then_check({1}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(guard_then_check({0, 2}), ::testing::ExitedWithCode(0), "");
}

// The interrupt handler of these tests removes this file, on a thread other than the main one.
const char kInterruptMarker[] = "interrupt_marker";
pthread_t main_thread;
void remove_marker() {
  if (pthread_equal(pthread_self(), main_thread)) _exit(6);
  unlink(kInterruptMarker);
}

// Sends the signal to the process as a user would, and waits for the end it brings; exits with 7
// if the process survives it. The handler runs on a thread of its own: the sender goes on.
[[noreturn]] void send_and_wait(int signal_number, int wait_ms) {
  kill(getpid(), signal_number);
  usleep(static_cast<useconds_t>(wait_ms) * 1000);
  _exit(7);
}

void interrupt_with(int signal_number, int wait_ms = 5000) {
  main_thread = pthread_self();
  on_interrupt(remove_marker);
  send_and_wait(signal_number, wait_ms);
}

TEST(OnInterruptDeathTest, HandlerRunsThenTheProcessEnds) {
  ScopedTempDir dir;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    write_file(kInterruptMarker, "");
    EXPECT_EXIT(interrupt_with(signal_number), ::testing::ExitedWithCode(1), "");
    EXPECT_FALSE(file_exists(kInterruptMarker)) << signal_number;
  }
  // A broken pipe keeps its own ending, also when the thread that meets it is the main one.
  write_file(kInterruptMarker, "");
  EXPECT_EXIT(interrupt_with(SIGPIPE), ::testing::KilledBySignal(SIGPIPE), "");
  EXPECT_FALSE(file_exists(kInterruptMarker));
  write_file(kInterruptMarker, "");
  EXPECT_EXIT(
      {
        main_thread = pthread_self();
        on_interrupt(remove_marker);
        raise(SIGPIPE);
        send_and_wait(0, 5000);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
  EXPECT_FALSE(file_exists(kInterruptMarker));
  // A signal ignored from the start, as under nohup, stays ignored.
  write_file(kInterruptMarker, "");
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        interrupt_with(SIGHUP, 300);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(file_exists(kInterruptMarker));
}

// The thread that arms the interrupts blocks them for good, and so does every thread it starts, or
// that starts while they are held: none of them ever runs the handler, and a thread that does not
// block them (started before) passes them on.
void interrupt_threads() {
  main_thread = pthread_self();
  std::thread before([] {
    for (;;) pause();
  });
  before.detach();
  hold_interrupts();
  std::thread held([] {
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    if (!sigismember(&blocked, SIGTERM) || !sigismember(&blocked, SIGINT)) _exit(4);
  });
  held.join();
  release_interrupts();
  on_interrupt(remove_marker);
  std::thread after([] {
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    if (!sigismember(&blocked, SIGTERM) || !sigismember(&blocked, SIGHUP)) _exit(5);
  });
  after.join();
  send_and_wait(SIGTERM, 5000);
}

TEST(OnInterruptDeathTest, OnlyTheWaitingThreadTakesThem) {
  ScopedTempDir dir;
  write_file(kInterruptMarker, "");
  EXPECT_EXIT(interrupt_threads(), ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(file_exists(kInterruptMarker));
}

TEST(ResolveLinks, FollowsEveryLinkToTheLastName) {
  ScopedTempDir dir;
  make_dirs("d");
  ASSERT_EQ(symlink("d/b", "a"), 0);
  ASSERT_EQ(symlink("c", "d/b"), 0);  // relative to its own folder
  std::string target;
  ASSERT_EQ(resolve_links("a", &target), 0);
  EXPECT_EQ(target, "d/c");  // need not exist
  ASSERT_EQ(resolve_links("plain", &target), 0);
  EXPECT_EQ(target, "plain");
  ASSERT_EQ(symlink("loop", "loop"), 0);
  EXPECT_EQ(resolve_links("loop", &target), -1);
  EXPECT_EQ(errno, ELOOP);
}

TEST(FileNames, ArgumentsAreTakenAsTheyCome) {
  // A '"' is a character of a POSIX name, and no console closes with the process.
  std::string argument = "out\"";
  mend_path_argument(&argument[0]);
  EXPECT_EQ(argument, "out\"");
  EXPECT_FALSE(console_closes_at_exit());
}

TEST(FileNames, OpenStreamTakesTheNameAsItIs) {
  ScopedTempDir dir;
  write_file("x", "plain");
  write_file("x.", "dotted");
  FILE* f = open_stream("x.", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), 'd');
  fclose(f);
}

}  // namespace
