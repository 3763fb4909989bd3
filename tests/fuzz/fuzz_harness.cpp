// The shared part of the fuzz targets. The targets link with --wrap for open_stream (the tool's
// one way to open a file; the fuzzer's own files, such as the input it saves on a timeout, are
// opened with fopen and stay unseen), fclose, mkdir, unlink, rmdir, realloc and pool_submit, so
// that the harness sees every file and folder a run creates or removes (on any thread), knows
// when the worker pool has tasks in flight, closes what a run that ended early left open, and
// fails the largest allocations as a memory limit would.
#include "fuzz_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/checked_io.h"
#include "core/work_pool.h"

// A single allocation above this fails, as it would under a memory limit: the tool must then end
// with its out-of-memory message, and the fuzzer's own limits never see the largest sizes an
// archive can name.
static const size_t kAllocationCap = 256u << 20;

static std::atomic<bool> run_active{false};  // inside run_guarded
static std::mutex files_lock;                 // workers open and close files too
static std::vector<FILE*> open_files;         // opened during the run and not closed yet
static std::mutex tasks_lock;
static std::condition_variable tasks_idle;
static int tasks_in_flight = 0;               // submitted to the pool and not yet run
static std::string temp_root;             // the temporary folder, once made
static std::string output_folder;         // temp_root + "/out"

// Thrown by end_run through the tool's frames back to run_guarded, so that their locals are
// destroyed as they would be by any exception (a longjmp would skip their destructors).
struct RunEnded {
  int status;
};

// open_stream(const char*, const char*), by its mangled name.
extern "C" FILE* __real__Z11open_streamPKcS0_(const char* path, const char* mode);
extern "C" FILE* __real__Z15create_new_filePKc(const char* path);
extern "C" int __real_fclose(FILE* stream);
extern "C" int __real_mkdir(const char* path, mode_t mode);
extern "C" int __real_unlink(const char* path);
extern "C" int __real_rmdir(const char* path);
extern "C" void* __real_realloc(void* block, size_t size);
// pool_submit(PoolTask*), by its mangled name.
extern "C" void __real__Z11pool_submitP8PoolTask(PoolTask* task);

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
  if (where.compare(0, prefix.size(), prefix) != 0 || where.size() == prefix.size())
    harness_fault(what, path);
}

extern "C" FILE* __wrap__Z11open_streamPKcS0_(const char* path, const char* mode) {
  FILE* stream = __real__Z11open_streamPKcS0_(path, mode);
  if (stream != nullptr && run_active) {
    if (strpbrk(mode, "wa+") != nullptr) check_inside(path, "a run opened for writing outside its output folder:");
    std::lock_guard<std::mutex> hold(files_lock);
    open_files.push_back(stream);
  }
  return stream;
}

extern "C" FILE* __wrap__Z15create_new_filePKc(const char* path) {
  FILE* stream = __real__Z15create_new_filePKc(path);
  if (stream != nullptr && run_active) {
    check_inside(path, "a run created a file outside its output folder:");
    std::lock_guard<std::mutex> hold(files_lock);
    open_files.push_back(stream);
  }
  return stream;
}

extern "C" int __wrap_fclose(FILE* stream) {
  {
    std::lock_guard<std::mutex> hold(files_lock);
    auto found = std::find(open_files.begin(), open_files.end(), stream);
    if (found != open_files.end()) open_files.erase(found);
  }
  return __real_fclose(stream);
}

// Counts the task as in flight until its work has run; the pool marks it done after that.
extern "C" void __wrap__Z11pool_submitP8PoolTask(PoolTask* task) {
  {
    std::lock_guard<std::mutex> hold(tasks_lock);
    tasks_in_flight++;
  }
  std::function<void(int)> work = std::move(task->run);
  task->run = [work](int worker) {
    work(worker);
    std::lock_guard<std::mutex> hold(tasks_lock);
    if (--tasks_in_flight == 0) tasks_idle.notify_all();
  };
  __real__Z11pool_submitP8PoolTask(task);
}

static int tasks_still_in_flight() {
  std::lock_guard<std::mutex> hold(tasks_lock);
  return tasks_in_flight;
}

static void wait_for_idle_pool() {
  std::unique_lock<std::mutex> hold(tasks_lock);
  tasks_idle.wait(hold, [] { return tasks_in_flight == 0; });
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
  if (getenv("VORLIX_FUZZ_VERBOSE") == nullptr && freopen("/dev/null", "w", stdout) == nullptr)
    harness_fault("cannot silence standard output");
  if (freopen("/dev/null", "r", stdin) == nullptr) harness_fault("cannot empty standard input");
}

// A run ends by exit, which does not wait for the workers: whatever they still had to write
// would be lost or cut short, unlike a run on one thread.
// VORLIX_FUZZ_IGNORE_IN_FLIGHT lets a local run look past it for other faults.
static void return_to_harness(int status) {
  static const bool ignore_in_flight = getenv("VORLIX_FUZZ_IGNORE_IN_FLIGHT") != nullptr;
  if (!ignore_in_flight && tasks_still_in_flight() != 0)
    harness_fault("a run ended while pool tasks were still in flight");
  throw RunEnded{status};
}

int run_guarded(void (*body)(void* context), void* context) {
  int status = 0;
  end_run_hook = return_to_harness;
  run_active = true;
  try {
    body(context);
  } catch (const RunEnded& ended) {
    status = ended.status;
  }
  if (status == 0 && tasks_still_in_flight() != 0) harness_fault("a run returned while pool tasks were still in flight");
  wait_for_idle_pool();
  run_active = false;
  end_run_hook = nullptr;
  // What exit would close after a failure.
  std::lock_guard<std::mutex> hold(files_lock);
  for (FILE* stream : open_files) __real_fclose(stream);
  open_files.clear();
  if (status != 0 && status != 1) harness_fault("a run ended with a status other than 0 and 1");
  return status;
}

FILE* stream_of(const uint8_t* data, size_t size) {
  int fd = memfd_create("vorlix-fuzz-input", 0);
  if (fd < 0) harness_fault("memfd_create failed");
  size_t done = 0;
  while (done < size) {
    ssize_t written = write(fd, data + done, size - done);
    if (written <= 0) harness_fault("cannot fill the input stream");
    done += static_cast<size_t>(written);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) harness_fault("cannot rewind the input stream");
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
