// The machine's own limit for a build and an extraction: the same work as the tool's on a number
// of threads, with no order, no archive and no checks.
//
// Usage: bench_limit build <folder> <threads>
//        bench_limit extract <folder> <threads> <output folder>
// build: timed, the threads take the files one at a time, largest first, and each reads its file
// in pieces and deflates it at level 1 (raw, memory level 9, window bits -15, as the tool does)
// with its CRC-32; the packed data goes nowhere.
// extract: every file is read and deflated first, untimed, into memory. Timed: every folder is
// created, parents first, on one thread; then the threads take the members one at a time, largest
// first, and each inflates its member with its CRC-32 into a file it creates exclusively.
// Both then do the same for the largest file alone on one thread (the floor of any number of
// threads); extract writes it into a folder of its own beside the output folder's files. The
// output folder must exist and be empty. Prints "key value" lines: <mode>_wall and <mode>_cpu for
// the tree, <mode>_largest_wall for the largest file, and <mode>_limit, the larger of the two walls.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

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

static const int kDeflateLevel = 1;
static const int kRawWindowBits = -15;
static const int kMemoryLevel = 9;
// Files are read, and contents handed out, in pieces of this size, as the tool does.
static const size_t kPiece = 1u << 20;
static const size_t kOutputBlock = 256u << 10;

struct LimitFile {
  std::string relative;  // below the folder, '/' between components
  uint64_t size = 0;
  std::vector<uint8_t> packed;  // extract: the raw deflate data
};

static std::vector<LimitFile> files;  // largest first
static std::vector<std::string> folders;
static std::string source_root;
static std::string output_root;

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
  fprintf(stderr, "bench_limit: %s %s: %s\n", what, detail.c_str(), strerror(errno));
  exit(1);
}

static void collect(const fs::path& root) {
  std::error_code error;
  fs::recursive_directory_iterator it(root, error), end;
  if (error) fail("cannot read the folder", root.string());
  for (; it != end; it.increment(error)) {
    if (error) fail("cannot read the folder", root.string());
    if (it->is_symlink(error)) continue;
    std::string relative = fs::relative(it->path(), root, error).generic_string();
    if (it->is_directory(error)) {
      folders.push_back(relative);
    } else if (it->is_regular_file(error)) {
      LimitFile file;
      file.relative = relative;
      file.size = it->file_size(error);
      files.push_back(std::move(file));
    }
  }
  std::sort(folders.begin(), folders.end());
  std::stable_sort(files.begin(), files.end(), [](const LimitFile& a, const LimitFile& b) { return a.size > b.size; });
}

// One thread's zlib stream and buffers, reused from file to file.
struct Worker {
  z_stream z;
  bool inflating = false;
  std::vector<uint8_t> in = std::vector<uint8_t>(kPiece);
  std::vector<uint8_t> out = std::vector<uint8_t>(kOutputBlock);
  Worker(bool inflate) : inflating(inflate) {
    memset(&z, 0, sizeof z);
    int code = inflate ? inflateInit2(&z, kRawWindowBits)
                       : deflateInit2(&z, kDeflateLevel, Z_DEFLATED, kRawWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) fail("zlib cannot start", "");
  }
  ~Worker() {
    if (inflating)
      inflateEnd(&z);
    else
      deflateEnd(&z);
  }
};

// Reads the file in pieces and deflates it with its CRC-32; the packed data is kept when keep is
// given.
static void deflate_file(Worker& worker, LimitFile& file, bool keep) {
  std::string path = source_root + "/" + file.relative;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) fail("cannot open", path);
  deflateReset(&worker.z);
  uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  uint64_t left = file.size;
  do {
    ssize_t got = left == 0 ? 0 : read(fd, worker.in.data(), std::min<uint64_t>(left, kPiece));
    if (got < 0) fail("cannot read", path);
    if (got == 0 && left > 0) fail("the file got shorter:", path);
    left -= static_cast<uint64_t>(got);
    crc = static_cast<uint32_t>(crc32(crc, worker.in.data(), static_cast<uInt>(got)));
    worker.z.next_in = worker.in.data();
    worker.z.avail_in = static_cast<uInt>(got);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int code;
    do {
      worker.z.next_out = worker.out.data();
      worker.z.avail_out = static_cast<uInt>(worker.out.size());
      code = deflate(&worker.z, flush);
      if (keep) file.packed.insert(file.packed.end(), worker.out.data(), worker.z.next_out);
    } while (worker.z.avail_out == 0 || (flush == Z_FINISH && code != Z_STREAM_END));
  } while (left > 0);
  close(fd);
}

// Inflates the member with its CRC-32 into its new file below root.
static void inflate_file(Worker& worker, const LimitFile& file, const std::string& root) {
  std::string path = root + "/" + file.relative;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) fail("cannot create", path);
  inflateReset(&worker.z);
  uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  worker.z.next_in = const_cast<Bytef*>(file.packed.data());
  worker.z.avail_in = static_cast<uInt>(file.packed.size());
  int code;
  do {
    worker.z.next_out = worker.out.data();
    worker.z.avail_out = static_cast<uInt>(worker.out.size());
    code = inflate(&worker.z, Z_FINISH);
    size_t made = worker.out.size() - worker.z.avail_out;
    crc = static_cast<uint32_t>(crc32(crc, worker.out.data(), static_cast<uInt>(made)));
    if (made > 0 && write(fd, worker.out.data(), made) != static_cast<ssize_t>(made)) fail("cannot write", path);
  } while (code == Z_BUF_ERROR || code == Z_OK);
  if (code != Z_STREAM_END) fail("cannot inflate", path);
  if (close(fd) != 0) fail("cannot close", path);
}

// Runs work(worker, file) over the files from first to last on threads threads, each taking the
// next file as it is free.
template <typename Work>
static void run_threads(int threads, size_t first, size_t last, bool inflate, Work work) {
  std::atomic<size_t> next{first};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&] {
      Worker worker(inflate);
      for (size_t i; (i = next.fetch_add(1)) < last;) work(worker, files[i]);
    });
  for (std::thread& thread : pool) thread.join();
}

int main(int argc, char** argv) {
  if (argc < 4 || (strcmp(argv[1], "build") != 0 && strcmp(argv[1], "extract") != 0)) {
    fprintf(stderr, "usage: %s build <folder> <threads>\n       %s extract <folder> <threads> <output folder>\n",
            argv[0], argv[0]);
    return 2;
  }
  bool extract = strcmp(argv[1], "extract") == 0;
  if (extract && argc != 5) return 2;
  source_root = argv[2];
  int threads = std::max(1, atoi(argv[3]));
  collect(source_root);
  if (files.empty()) fail("no file in", source_root);
  const char* mode = argv[1];
  double wall, cpu, largest;

  if (!extract) {
    double start = wall_seconds(), cpu_start = cpu_seconds();
    run_threads(threads, 0, files.size(), false, [](Worker& w, LimitFile& f) { deflate_file(w, f, false); });
    wall = wall_seconds() - start;
    cpu = cpu_seconds() - cpu_start;
    start = wall_seconds();
    run_threads(1, 0, 1, false, [](Worker& w, LimitFile& f) { deflate_file(w, f, false); });
    largest = wall_seconds() - start;
  } else {
    output_root = argv[4];
    run_threads(threads, 0, files.size(), false, [](Worker& w, LimitFile& f) { deflate_file(w, f, true); });
    double start = wall_seconds(), cpu_start = cpu_seconds();
    for (const std::string& folder : folders)
      if (mkdir((output_root + "/" + folder).c_str(), 0777) != 0) fail("cannot create", folder);
    run_threads(threads, 0, files.size(), true, [](Worker& w, LimitFile& f) { inflate_file(w, f, output_root); });
    wall = wall_seconds() - start;
    cpu = cpu_seconds() - cpu_start;
    // The largest alone, as a new file in a folder of its own.
    std::string alone = output_root + "/.largest-alone";
    if (mkdir(alone.c_str(), 0777) != 0) fail("cannot create", alone);
    LimitFile& first = files[0];
    std::string relative = first.relative;
    first.relative = fs::path(relative).filename().string();
    start = wall_seconds();
    run_threads(1, 0, 1, true, [&alone](Worker& w, LimitFile& f) { inflate_file(w, f, alone); });
    largest = wall_seconds() - start;
    first.relative = relative;
  }
  printf("%s_wall %.6f\n%s_cpu %.6f\n%s_largest_wall %.6f\n%s_limit %.6f\n", mode, wall, mode, cpu, mode, largest, mode,
         std::max(wall, largest));
  return 0;
}
