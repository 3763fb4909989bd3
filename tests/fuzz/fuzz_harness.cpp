// The shared part of the fuzz targets. The tool tells the harness of every stream it opens (the
// platform's stream_opened_hook: the fuzzer's own files, such as the input it saves on a timeout,
// are opened with fopen and stay unseen) and of the tasks its worker pool has in flight; the
// targets link with --wrap for the C library's mkdir, unlink, rmdir and realloc. So the harness
// sees every file and folder a run creates or removes (on any thread), knows when the pool has
// tasks in flight or a run left a file open once its driver has returned, and fails the largest
// allocations as a memory limit would.
#include "fuzz_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/checked_io.h"
#include "engine/work_pool.h"
#include "platform/platform.h"

// A single allocation above this fails, as it would under a memory limit: the tool must then end
// with its out-of-memory message, and the fuzzer's own limits never see the largest sizes an
// archive can name.
static const size_t kAllocationCap = 256u << 20;
// A write that would take a file past this fails (EFBIG), as on a full disk: a few bytes of index
// can name members of gigabytes of zeros, which would fill a memory-backed folder and cost each
// run seconds of writing.
static const rlim_t kFileSizeCap = 256u << 20;

static std::atomic<bool> run_active{false};  // inside run_guarded
static std::string temp_root;                // the temporary folder, once made
static std::string output_folder;            // temp_root + "/out"

// A file the run opened, by its descriptor and what it names: once the run is over, a descriptor
// that still names it was left open.
struct OpenedFile {
  int fd;
  dev_t device;
  ino_t inode;
  std::string path;
};
static std::mutex files_lock;  // workers open files too
static std::vector<OpenedFile> opened_files;

extern "C" int __real_mkdir(const char* path, mode_t mode);
extern "C" int __real_unlink(const char* path);
extern "C" int __real_rmdir(const char* path);
extern "C" void* __real_realloc(void* block, size_t size);

void harness_fault(const char* what, const char* detail) {
  fprintf(stderr, "\n*** fuzz harness: %s %s\n", what, detail);
  abort();
}

// The absolute form of a path, with "." and ".." taken lexically; empty when ".." climbs past
// the root. The output folder holds no links, so this is where the path really leads.
static std::string lexical_absolute(const char* path) {
  std::string full;
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) harness_fault("getcwd failed");
    full = cwd;
    full += '/';
  }
  full += path;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::string();
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out;
}

// Aborts unless the path, created, opened for writing or about to be removed by a run, lies
// strictly inside the output folder.
static void check_inside(const char* path, const char* what) {
  if (!run_active || output_folder.empty()) return;
  std::string where = lexical_absolute(path);
  std::string prefix = output_folder + "/";
  if (where.compare(0, prefix.size(), prefix) != 0 || where.size() == prefix.size()) harness_fault(what, path);
}

// Every stream the tool opens: one opened for writing must lie inside the output folder, and none
// may be open once the run's driver has returned.
static void stream_opened(const char* path, const char* mode, FILE* stream) {
  if (!run_active) return;
  if (strpbrk(mode, "wa+") != nullptr) check_inside(path, "a run opened or created a file outside its output folder:");
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) harness_fault("fstat of an opened stream failed:", path);
  std::lock_guard<std::mutex> hold(files_lock);
  opened_files.push_back(OpenedFile{fileno(stream), st.st_dev, st.st_ino, path});
}

// Aborts when a descriptor the run opened a stream on still names that stream's file.
static void check_files_closed() {
  std::lock_guard<std::mutex> hold(files_lock);
  for (const OpenedFile& file : opened_files) {
    struct stat st;
    if (fstat(file.fd, &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode)
      harness_fault("a run returned with a file it opened still open:", file.path.c_str());
  }
  opened_files.clear();
}

extern "C" int __wrap_mkdir(const char* path, mode_t mode) {
  int result = __real_mkdir(path, mode);
  if (result == 0) check_inside(path, "a run made a folder outside its output folder:");
  return result;
}

// A run may take back what it made, never anything else: the check comes before the removal.
extern "C" int __wrap_unlink(const char* path) {
  check_inside(path, "a run removed a file outside its output folder:");
  return __real_unlink(path);
}

extern "C" int __wrap_rmdir(const char* path) {
  check_inside(path, "a run removed a folder outside its output folder:");
  return __real_rmdir(path);
}

extern "C" void* __wrap_realloc(void* block, size_t size) {
  if (size > kAllocationCap) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_realloc(block, size);
}

void harness_init() {
  static bool done = false;
  if (done) return;
  done = true;
  stream_opened_hook = stream_opened;
  if (getenv("VORLIX_FUZZ_VERBOSE") == nullptr && freopen("/dev/null", "w", stdout) == nullptr)
    harness_fault("cannot silence standard output");
  if (freopen("/dev/null", "r", stdin) == nullptr) harness_fault("cannot empty standard input");
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) harness_fault("getrlimit failed");
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kFileSizeCap) {
    limit.rlim_cur = kFileSizeCap;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) harness_fault("cannot limit the size of files");
  }
  signal(SIGXFSZ, SIG_IGN);
}

int end_of(const DriverResult& result) {
  if (!failed(result)) return 0;
  fputs(result_text(result).c_str(), stdout);
  discard_run();
  return 1;
}

int run_guarded(int (*body)(void* context), void* context) {
  run_active = true;
  int status = body(context);
  // A run ends by exit, which does not wait for the workers: whatever they still had to write
  // would be lost or cut short, unlike a run on one thread.
  if (pool_tasks_in_flight() != 0) harness_fault("a run returned while pool tasks were still in flight");
  pool_wait_idle();
  run_active = false;
  check_files_closed();
  if (status != 0 && status != 1) harness_fault("a run ended with a status other than 0 and 1");
  return status;
}

// A memory file holding the bytes, at its start.
static int memory_file(const char* name, const void* data, size_t size) {
  int fd = memfd_create(name, 0);
  if (fd < 0) harness_fault("memfd_create failed");
  size_t done = 0;
  while (done < size) {
    ssize_t written = write(fd, static_cast<const char*>(data) + done, size - done);
    if (written <= 0) harness_fault("cannot fill", name);
    done += static_cast<size_t>(written);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) harness_fault("cannot rewind", name);
  return fd;
}

// Everything a file holds, read from its start.
static std::string contents_of(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) != 0) harness_fault("cannot rewind a captured stream");
  char block[65536];
  for (;;) {
    ssize_t got = read(fd, block, sizeof block);
    if (got < 0) harness_fault("cannot read a captured stream");
    if (got == 0) return text;
    text.append(block, static_cast<size_t>(got));
  }
}

// Puts fd on the standard stream number, or aborts.
static void set_standard_stream(int fd, int number) {
  if (dup2(fd, number) != number) harness_fault("dup2 failed");
}

RunRecord run_captured(int (*body)(void* context), void* context, const std::string& answers) {
  static const bool verbose = getenv("VORLIX_FUZZ_VERBOSE") != nullptr;
  int answers_fd = memory_file("vorlix-fuzz-answers", answers.data(), answers.size());
  int output_fd = memory_file("vorlix-fuzz-output", nullptr, 0);
  fflush(stdout);
  int saved_in = dup(0), saved_out = dup(1);
  if (saved_in < 0 || saved_out < 0) harness_fault("dup failed");
  set_standard_stream(answers_fd, 0);
  set_standard_stream(output_fd, 1);
  // Nothing read ahead by an earlier run reaches this one.
  __fpurge(stdin);
  clearerr(stdin);
  clearerr(stdout);
  RunRecord record;
  record.status = run_guarded(body, context);
  if (fflush(stdout) != 0 || ferror(stdout)) harness_fault("cannot capture standard output");
  set_standard_stream(saved_in, 0);
  set_standard_stream(saved_out, 1);
  __fpurge(stdin);
  clearerr(stdin);
  close(saved_in);
  close(saved_out);
  record.output = contents_of(output_fd);
  close(answers_fd);
  close(output_fd);
  if (verbose) {
    fputs(record.output.c_str(), stdout);
    fflush(stdout);
  }
  return record;
}

static void describe_folder(const std::string& folder, const std::string& relative, std::string& out) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) harness_fault("cannot read", folder.c_str());
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = folder + "/" + name;
    std::string shown = relative + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) harness_fault("cannot look at", path.c_str());
    char line[128];
    if (S_ISDIR(st.st_mode)) {
      out += shown + ": folder\n";
      describe_folder(path, shown + "/", out);
    } else if (S_ISREG(st.st_mode)) {
      int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0) harness_fault("cannot open", path.c_str());
      unsigned long crc = crc32(0, nullptr, 0);
      unsigned long long size = 0;
      static Bytef block[1 << 16];
      for (ssize_t got; (got = read(fd, block, sizeof block)) != 0; size += static_cast<size_t>(got)) {
        if (got < 0) harness_fault("cannot read", path.c_str());
        crc = crc32(crc, block, static_cast<uInt>(got));
      }
      close(fd);
      snprintf(line, sizeof line, ": file of %llu bytes, CRC-32 %08lx\n", size, crc);
      out += shown + line;
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t length = readlink(path.c_str(), target, sizeof target);
      out += shown + ": link to " + std::string(target, length > 0 ? static_cast<size_t>(length) : 0) + "\n";
    } else {
      out += shown + (S_ISFIFO(st.st_mode) ? ": FIFO\n" : ": other\n");
    }
  }
}

std::string describe_output_folder() {
  std::string out;
  describe_folder(output_folder, "", out);
  return out;
}

FILE* stream_of(const uint8_t* data, size_t size) {
  int fd = memory_file("vorlix-fuzz-input", data, size);
  FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) harness_fault("fdopen failed");
  return stream;
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW* walk) {
  if (walk->level == 0) return 0;  // the output folder itself stays
  if (remove(path) != 0) harness_fault("cannot remove", path);
  return 0;
}

static void remove_temp_root() {
  if (temp_root.empty()) return;
  if (chdir("/") != 0) return;
  nftw(output_folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  __real_rmdir(output_folder.c_str());
  __real_rmdir(temp_root.c_str());
}

void enter_output_folder() {
  if (temp_root.empty()) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vorlix_fuzz.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) harness_fault("mkdtemp failed");
    temp_root = name.data();
    output_folder = temp_root + "/out";
    if (__real_mkdir(output_folder.c_str(), 0777) != 0) harness_fault("cannot make", output_folder.c_str());
    atexit(remove_temp_root);
  }
  if (chdir(output_folder.c_str()) != 0) harness_fault("cannot enter", output_folder.c_str());
}

void check_and_clear_output_folder() {
  DIR* dir = opendir(temp_root.c_str());
  if (dir == nullptr) harness_fault("cannot read", temp_root.c_str());
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 || strcmp(entry->d_name, "out") == 0)
      continue;
    harness_fault("a run left something beside its output folder:", entry->d_name);
  }
  closedir(dir);
  struct stat st;
  if (lstat(output_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) harness_fault("the output folder is gone");
  if (nftw(output_folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
    harness_fault("cannot empty the output folder");
}
