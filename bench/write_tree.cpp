// The file-creation floor of an extraction: a whole tree held in memory, written out as new files
// by a number of threads, with no compression at all.
//
// Usage: bench_write_tree <source folder> <output folder> <threads>
// Every regular file below the source folder is read into memory first (links are not followed).
// Then, timed: every folder is created, parents first, on one thread; then the threads take the
// files one at a time in path order and each creates its file exclusively, writes it whole and
// closes it. The output folder must exist and be empty. Prints "write_wall <seconds>" and
// "write_cpu <seconds>" (the whole process, all threads, during the timed part).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

struct TreeFile {
  std::string relative;  // path below the folder, '/' between components
  uint64_t offset = 0;   // of the contents in arena
  uint64_t size = 0;
};

static std::vector<TreeFile> files;
static std::vector<std::string> folders;  // relative, sorted: a parent stands before its children
static std::vector<uint8_t> arena;        // every file's contents, back to back
static std::string output_root;
static std::atomic<size_t> next_file{0};

static double wall_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

[[noreturn]] static void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "bench_write_tree: %s %s: %s\n", what, detail.c_str(), strerror(errno));
  exit(1);
}

// Lists the folders and regular files below root, each sorted by path.
static void collect_tree(const fs::path& root) {
  std::error_code error;
  fs::recursive_directory_iterator it(root, error), end;
  if (error) fail("cannot read the folder", root.string());
  for (; it != end; it.increment(error)) {
    if (error) fail("cannot read below", root.string());
    std::string relative = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink(error)) continue;
    if (it->is_directory(error)) {
      folders.push_back(relative);
    } else if (it->is_regular_file(error)) {
      TreeFile file;
      file.relative = relative;
      file.size = it->file_size(error);
      files.push_back(file);
    }
  }
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end(), [](const TreeFile& a, const TreeFile& b) { return a.relative < b.relative; });
}

// Reads every file into the arena and touches it, so that the timed part takes no page fault on it.
static void load_tree(const fs::path& root) {
  uint64_t total = 0;
  for (TreeFile& file : files) {
    file.offset = total;
    total += file.size;
  }
  arena.assign(total, 0);
  for (const TreeFile& file : files) {
    std::string path = (root / file.relative).string();
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) fail("cannot open", path);
    uint64_t done = 0;
    while (done < file.size) {
      ssize_t n = read(fd, arena.data() + file.offset + done, file.size - done);
      if (n <= 0) fail("cannot read", path);
      done += static_cast<uint64_t>(n);
    }
    close(fd);
  }
}

static void write_files() {
  for (;;) {
    size_t i = next_file.fetch_add(1);
    if (i >= files.size()) return;
    const TreeFile& file = files[i];
    std::string path = output_root + "/" + file.relative;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) fail("cannot create", path);
    uint64_t done = 0;
    while (done < file.size) {
      ssize_t n = write(fd, arena.data() + file.offset + done, file.size - done);
      if (n <= 0) fail("cannot write", path);
      done += static_cast<uint64_t>(n);
    }
    if (close(fd) != 0) fail("cannot close", path);
  }
}

int main(int argc, char** argv) {
  if (argc != 4 || atoi(argv[3]) < 1) {
    fprintf(stderr, "usage: bench_write_tree <source folder> <output folder> <threads>\n");
    return 2;
  }
  output_root = argv[2];
  int threads = atoi(argv[3]);
  collect_tree(argv[1]);
  load_tree(argv[1]);

  double w0 = wall_seconds(), c0 = cpu_seconds();
  for (const std::string& folder : folders) {
    std::string path = output_root + "/" + folder;
    if (mkdir(path.c_str(), 0755) != 0) fail("cannot create the folder", path);
  }
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; t++) workers.emplace_back(write_files);
  write_files();
  for (std::thread& worker : workers) worker.join();
  double w1 = wall_seconds(), c1 = cpu_seconds();

  printf("write_wall %.4f\n", w1 - w0);
  printf("write_cpu %.4f\n", c1 - c0);
  return 0;
}
