// A library that the end-to-end tests preload into the tool to make a chosen system call fail, or
// to send the tool a signal just before or after it, at the n-th time it is made: the named points
// at which a build is stopped or fails. VORLIX_FAULT holds the faults, separated by commas, each
// "call:n:what[:when]": call is create (an exclusive open), rename (or an exchange), link, fsync, pwrite (a
// positional write, as into a build's spill file) or unlink; what is an errno
// name (the call then fails with it and does nothing), a signal name (sent to the process, when
// "before" or "after" the call) or PAUSE (the calling thread waits, before or after the call, until
// the file that VORLIX_FAULT_RESUME names exists); n counts from 1 over every thread. A call written
// "call@end" counts only the calls whose path ends with end (a fault for one file, whichever thread
// makes the call). VORLIX_FAULT_LOG names a file
// that receives one line per counted call: the call, its number and its first path.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Call { kCreate, kRename, kLink, kFsync, kPwrite, kUnlink, kCalls };
const char* const kCallNames[kCalls] = {"create", "rename", "link", "fsync", "pwrite", "unlink"};

struct Fault {
  int call = -1;
  int number = 0;
  int error = 0;       // fail with this errno
  int signal = 0;      // or send this signal
  bool pause = false;  // or wait for the resume file
  bool after = false;
  char path_end[64] = "";       // counts only the calls whose path ends so, when set
  std::atomic<int> matched{0};  // of those, how many were made
};

const int kMostFaults = 8;
Fault faults[kMostFaults];
int fault_count = 0;
std::atomic<int> counts[kCalls];
bool parsed = false;

const int kPause = -1000;

int value_of(const char* name) {
  static const struct {
    const char* name;
    int value;
  } kNames[] = {{"EPERM", EPERM},      {"EINVAL", EINVAL},  {"EBUSY", EBUSY},      {"EXDEV", EXDEV},
                {"EIO", EIO},          {"ENOSPC", ENOSPC},  {"EACCES", EACCES},    {"SIGINT", -SIGINT},
                {"SIGTERM", -SIGTERM}, {"SIGHUP", -SIGHUP}, {"SIGKILL", -SIGKILL}, {"SIGPIPE", -SIGPIPE},
                {"PAUSE", kPause}};
  for (const auto& known : kNames)
    if (strcmp(known.name, name) == 0) return known.value;
  return 0;
}

// Read once as the library is loaded, while the process has one thread: the workers' calls only
// read the faults.
__attribute__((constructor)) void parse() {
  if (parsed) return;
  parsed = true;
  const char* text = getenv("VORLIX_FAULT");
  if (text == nullptr) return;
  char copy[512];
  snprintf(copy, sizeof copy, "%s", text);
  char* save = nullptr;
  for (char* item = strtok_r(copy, ",", &save); item != nullptr && fault_count < kMostFaults;
       item = strtok_r(nullptr, ",", &save)) {
    Fault& fault = faults[fault_count];
    char* part_save = nullptr;
    const char* call = strtok_r(item, ":", &part_save);
    const char* number = strtok_r(nullptr, ":", &part_save);
    const char* what = strtok_r(nullptr, ":", &part_save);
    const char* when = strtok_r(nullptr, ":", &part_save);
    if (call == nullptr || number == nullptr || what == nullptr) continue;
    char call_name[16];
    snprintf(call_name, sizeof call_name, "%.*s", static_cast<int>(strcspn(call, "@")), call);
    if (call[strlen(call_name)] == '@')
      snprintf(fault.path_end, sizeof fault.path_end, "%s", call + strlen(call_name) + 1);
    for (int c = 0; c < kCalls; c++)
      if (strcmp(call_name, kCallNames[c]) == 0) fault.call = c;
    fault.number = atoi(number);
    int value = value_of(what);
    if (value > 0) fault.error = value;
    if (value == kPause) fault.pause = true;
    if (value < 0 && value != kPause) fault.signal = -value;
    fault.after = when != nullptr && strcmp(when, "after") == 0;
    fault_count++;
  }
}

void log_call(int call, int number, const char* path) {
  const char* log = getenv("VORLIX_FAULT_LOG");
  if (log == nullptr) return;
  static int (*real_open)(const char*, int, ...) =
      reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
  int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  char line[4200];
  int length = snprintf(line, sizeof line, "%s %d %s\n", kCallNames[call], number, path != nullptr ? path : "");
  if (length > 0)
    write(fd, line, static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line);
  close(fd);
}

// Counts the call; returns the fault that applies to this one, if any.
const Fault* count(int call, const char* path) {
  int number = ++counts[call];
  log_call(call, number, path);
  // Every fault that counts the call counts it, whichever applies.
  const Fault* applies = nullptr;
  for (int i = 0; i < fault_count; i++) {
    Fault& fault = faults[i];
    if (fault.call != call) continue;
    bool hit = fault.number == number;
    if (fault.path_end[0] != '\0') {
      size_t length = path != nullptr ? strlen(path) : 0, end = strlen(fault.path_end);
      hit = length >= end && strcmp(path + length - end, fault.path_end) == 0 && ++fault.matched == fault.number;
    }
    if (hit && applies == nullptr) applies = &fault;
  }
  return applies;
}

// Sends the signal to the process, not this thread (a worker keeps the handled signals blocked),
// and waits until the tool has taken it and had a moment to act: the tool takes its interrupts
// on a thread of its own, so the step at which a run stops is then the one the fault names.
void send_signal(int signal_number) {
  kill(getpid(), signal_number);
  if (signal_number == SIGKILL) return;
  for (int waited = 0; waited < 2000; waited++) {
    sigset_t pending;
    if (sigpending(&pending) != 0 || !sigismember(&pending, signal_number)) break;
    usleep(1000);
  }
  usleep(50000);
}

// Waits until the resume file exists.
void pause_here() {
  const char* resume = getenv("VORLIX_FAULT_RESUME");
  if (resume == nullptr) return;
  while (access(resume, F_OK) != 0) usleep(10000);
}

// Before the call: false when the call is to fail without being made.
bool before(const Fault* fault) {
  if (fault == nullptr) return true;
  if (fault->error != 0) {
    errno = fault->error;
    return false;
  }
  if (fault->pause) {
    if (!fault->after) pause_here();
    return true;
  }
  if (!fault->after) send_signal(fault->signal);
  return true;
}

void after(const Fault* fault) {
  if (fault != nullptr && fault->pause && fault->after) {
    int saved = errno;
    pause_here();
    errno = saved;
  }
  if (fault != nullptr && fault->signal != 0 && fault->after) {
    int saved = errno;
    send_signal(fault->signal);
    errno = saved;
  }
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int open_counted(const char* name, const char* path, int flags, mode_t mode) {
  static int (*real_open)(const char*, int, ...) = next<int (*)(const char*, int, ...)>("open");
  static int (*real_open64)(const char*, int, ...) = next<int (*)(const char*, int, ...)>("open64");
  int (*real)(const char*, int, ...) = strcmp(name, "open") == 0 ? real_open : real_open64;
  if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) return real(path, flags, mode);
  const Fault* fault = count(kCreate, path);
  if (!before(fault)) return -1;
  int result = real(path, flags, mode);
  after(fault);
  return result;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_counted("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_counted("open64", path, flags, mode);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*) = next<int (*)(const char*, const char*)>("rename");
  const Fault* fault = count(kRename, to);
  if (!before(fault)) return -1;
  int result = real(from, to);
  after(fault);
  return result;
}

// The exchange of two names is a rename too, counted with the others (a rename that only refuses
// to replace is counted by none).
int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int) =
      next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  if ((flags & RENAME_EXCHANGE) == 0) return real(from_folder, from, to_folder, to, flags);
  const Fault* fault = count(kRename, to);
  if (!before(fault)) return -1;
  int result = real(from_folder, from, to_folder, to, flags);
  after(fault);
  return result;
}

int link(const char* from, const char* to) {
  static int (*real)(const char*, const char*) = next<int (*)(const char*, const char*)>("link");
  const Fault* fault = count(kLink, from);
  if (!before(fault)) return -1;
  int result = real(from, to);
  after(fault);
  return result;
}

int fsync(int fd) {
  static int (*real)(int) = next<int (*)(int)>("fsync");
  const Fault* fault = count(kFsync, nullptr);
  if (!before(fault)) return -1;
  int result = real(fd);
  after(fault);
  return result;
}

ssize_t pwrite(int fd, const void* bytes, size_t length, off_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off_t) =
      next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const Fault* fault = count(kPwrite, nullptr);
  if (!before(fault)) return -1;
  ssize_t result = real(fd, bytes, length, offset);
  after(fault);
  return result;
}

ssize_t pwrite64(int fd, const void* bytes, size_t length, off_t offset) { return pwrite(fd, bytes, length, offset); }

int unlink(const char* path) {
  static int (*real)(const char*) = next<int (*)(const char*)>("unlink");
  const Fault* fault = count(kUnlink, path);
  if (!before(fault)) return -1;
  int result = real(path);
  after(fault);
  return result;
}
}
