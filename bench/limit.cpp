// The machine's own limit for a build and an extraction: the same work as the tool's on a number
// of threads, with no order, no archive and no checks.
//
// Usage: bench_limit build <folder> <threads>
//        bench_limit extract <folder> <threads> <output folder>
//        bench_limit ordered <folder> <threads> <output folder> <names file> <lines file>
//        bench_limit spread <folder> <threads> <output folder> <names file> <lines file>
//        bench_limit reextract <folder> <threads> <output folder> [rename|exchange]
//        bench_limit test <archive.zpk> <threads> <lines file>
//        bench_limit store <folder> <threads> <output folder> <names file>
// build: timed, the threads take the files one at a time, largest first, and each reads its file
// in pieces and deflates it at level 1 (raw, memory level 9, window bits -15, as the tool does)
// with its CRC-32; the packed data goes nowhere.
// extract: every file is read and deflated first, untimed, into memory. Timed: every folder is
// created, parents first, on one thread; then the threads take the members one at a time, largest
// first, and each inflates its member with its CRC-32 into a file it creates exclusively.
// ordered: extract with the tool's own obligations, to tell the file system's floor from the
// tool's cost: the files are the archive's entries in index order (the names file: one path a line,
// '/' between components); members of 4 MiB and more are started first, largest first, as the tool
// starts them early, the others are taken in index order; a thread that cannot create its file for
// a missing folder makes the folders on its path, looked for from the innermost outwards, as the
// tool does; and this thread writes each file's line into the lines file, in index order, once the
// file is closed. Folders are not made beforehand.
// spread: ordered, with at most 4 threads creating files in one folder at once, as the tool
// spreads them: a thread takes the first file in index order whose folder has room. What the
// order costs once creations are spread over folders.
// reextract: extract, then, timed again, the same members written over the files just made as a
// replacement that a stop cannot split does it: each into a new file beside its old one, then
// renamed over it (rename), or swapped with it and the old one removed after (exchange). Its lines
// reextract_wall and reextract_cpu come before extract's: what replacing costs on the file system
// itself, against creating the same files.
// store: build with the tool's own obligations, to tell them from the tool's cost: the files are
// the archive's members in list order (the names file, as for ordered); files of 4 MiB and more are
// taken first, as the tool ranks them (as many as the threads but two take at once largest first,
// the others in list order), then the rest in list order, and two threads (as the tool keeps two
// workers from the large files) take every file in list order; each thread deflates its file with its
// CRC-32 into blocks of 1 MiB at most, which wait for their turn in memory up to 16 MiB + 5 MiB per
// thread, past that in 8 spill files beside the output (up to 512 MiB in use), past that the thread
// waits; this thread, the one writer, lays the files' blocks in list order into chunks of 512 bytes
// behind 8-byte headers in one file in the output folder, starting the writeback of every 8 MiB
// written, and syncs it once at the end; the file in its turn goes to it as it is made, and a file
// whose turn comes before any thread has taken it is deflated by the writer itself.
// test: an archive pair's members tested with the tool's obligations: this thread reads the index
// (the .zdx beside the store) whole and decodes its entries in order, each name's units to UTF-8,
// handing each entry on as soon as it is decoded; the threads take the members of 4 MiB and more
// first, the others in index order, and each reads its member's chain of chunks, inflates it and
// checks its CRC-32 (the tool's own, which folds where the processor can) and length; this thread writes each member's
// two lines into the lines file, in index order, once the member is done. Then, as test_serial_wall, this thread's part
// alone (the index read and decoded, the lines written, no member); as test_members_wall, the members alone on as many
// threads (every entry decoded before, no line); and the largest member alone (the largest stored or the largest
// decoded, whichever takes longer). All but test then do the same for the largest file alone on one thread (the floor
// of any number of threads); extract writes it into a folder of its own beside the output folder's files. The output
// folder must exist and be empty. Prints "key value" lines: <mode>_wall and <mode>_cpu for the tree,
// <mode>_largest_wall for the largest file, and <mode>_limit, the larger of the two walls.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "format/member_codec.h"

namespace fs = std::filesystem;

static const int kDeflateLevel = 1;
static const int kRawWindowBits = -15;
static const int kMemoryLevel = 9;
// Files are read, and contents handed out, in pieces of this size, as the tool does.
static const size_t kPiece = 1u << 20;
static const size_t kOutputBlock = 256u << 10;
// ordered: a member this large starts before the others, as the tool's early members do.
static const uint64_t kEarlyMember = 4u << 20;
static const char kLineFormat[] = "  %08x %-10u %s\n";
// store: what waits for the writer in memory, in all and per thread, and in the spill at most; the
// chunks' data and header sizes; how much is written between two starts of writeback.
static const uint64_t kStoreMemory = 16u << 20;
static const uint64_t kStorePerThread = 5u << 20;
static const uint64_t kStoreSpill = 512u << 20;
static const size_t kStoreSpillFiles = 8;
static const size_t kChunkData = 512;
static const size_t kChunkHeader = 8;
static const uint64_t kWritebackStep = 8u << 20;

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

// Makes the missing folders on the path of a file: looked for from the innermost outwards, then
// made from the outermost inwards below the first that is there (root itself always is).
static void make_folders_on_demand(std::string path, size_t root_length) {
  std::vector<size_t> ends;
  for (size_t at = root_length; (at = path.find('/', at + 1)) != std::string::npos;) ends.push_back(at);
  size_t level = ends.size();
  while (level > 0) {
    path[ends[level - 1]] = '\0';
    int made = mkdir(path.c_str(), 0777);
    int error = errno;
    path[ends[level - 1]] = '/';
    if (made == 0 || error == EEXIST) break;
    if (error != ENOENT) fail("cannot create the folders of", path);
    level--;
  }
  for (; level < ends.size(); level++) {
    path[ends[level]] = '\0';
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) fail("cannot create", path);
    path[ends[level]] = '/';
  }
}

static void inflate_into(Worker& worker, const LimitFile& file, int fd, const std::string& path);

// Inflates the member with its CRC-32 into its new file below root; with on_demand, the folders on
// its path are made when the file cannot be created for want of them.
static void inflate_file(Worker& worker, const LimitFile& file, const std::string& root, bool on_demand = false) {
  std::string path = root + "/" + file.relative;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && errno == ENOENT && on_demand) {
    make_folders_on_demand(path, root.size());
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  }
  inflate_into(worker, file, fd, path);
}

// The name beside a file that its replacement is written under.
static std::string beside_name(const std::string& path) {
  size_t cut = path.rfind('/');
  return path.substr(0, cut + 1) + ".limit-" + path.substr(cut + 1);
}

// Replaces the file below root with the member: written beside it, then renamed over it, or
// swapped with it and the old file then removed.
static void replace_member(Worker& worker, const LimitFile& file, const std::string& root, bool exchange) {
  std::string path = root + "/" + file.relative;
  std::string beside = beside_name(path);
  inflate_into(worker, file, open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666), beside);
  if (!exchange) {
    if (rename(beside.c_str(), path.c_str()) != 0) fail("cannot rename over", path);
    return;
  }
  if (renameat2(AT_FDCWD, beside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) fail("cannot swap", path);
  if (unlink(beside.c_str()) != 0) fail("cannot remove", beside);
}

// Inflates the member with its CRC-32 into the new file fd at path, and closes it.
static void inflate_into(Worker& worker, const LimitFile& file, int fd, const std::string& path) {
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

// The files in the archive's index order, as the names file lists them.
static std::vector<size_t> index_order(const char* names_path) {
  FILE* names = fopen(names_path, "r");
  if (names == nullptr) fail("cannot open", names_path);
  std::unordered_map<std::string, size_t> by_name;
  for (size_t i = 0; i < files.size(); i++) by_name[files[i].relative] = i;
  std::vector<size_t> order;
  std::vector<char> line(1 << 16);
  while (fgets(line.data(), static_cast<int>(line.size()), names) != nullptr) {
    std::string name = line.data();
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.empty()) continue;
    auto found = by_name.find(name);
    if (found == by_name.end()) fail("no such file in the tree:", name);
    order.push_back(found->second);
  }
  fclose(names);
  if (order.size() != files.size()) fail("the names file does not list every file of", source_root);
  return order;
}

// The file's folder: its path up to the last '/'.
static std::string folder_of(const LimitFile& file) {
  size_t end = file.relative.rfind('/');
  return end == std::string::npos ? std::string() : file.relative.substr(0, end);
}

// spread: threads creating files in one folder at once, at most, as the tool has it.
static const int kThreadsPerFolder = 4;

// ordered: the threads take the large members first, then the others in index order (spread: the
// first whose folder has room); this thread writes each file's line, in index order, once the file
// is closed.
static void run_ordered(int threads, const std::vector<size_t>& order, const char* lines_path, bool spread) {
  std::vector<size_t> queue;
  for (size_t i = 0; i < files.size() && files[i].size >= kEarlyMember; i++) queue.push_back(i);  // largest first
  size_t early = queue.size();
  for (size_t i : order)
    if (files[i].size < kEarlyMember) queue.push_back(i);
  // spread: each queued file's folder, the threads in each folder, and which files are taken.
  std::vector<size_t> folder(queue.size());
  std::unordered_map<std::string, size_t> folder_index;
  for (size_t i = 0; i < queue.size(); i++)
    folder[i] = folder_index.emplace(folder_of(files[queue[i]]), folder_index.size()).first->second;
  // Where the run of files of one folder that a place is in ends, to pass over a full folder at once.
  std::vector<size_t> run_end(queue.size());
  for (size_t i = queue.size(); i-- > 0;)
    run_end[i] = i + 1 < queue.size() && folder[i + 1] == folder[i] ? run_end[i + 1] : i + 1;
  std::vector<int> in_folder(folder_index.size());
  std::vector<char> taken(queue.size());
  std::mutex take_lock;
  size_t first_left = 0;
  // The next file to make, its place in the queue; SIZE_MAX when none is left.
  auto take = [&](size_t done_at) -> size_t {
    std::lock_guard<std::mutex> hold(take_lock);
    if (done_at != SIZE_MAX) in_folder[folder[done_at]]--;
    while (first_left < queue.size() && taken[first_left]) first_left++;
    for (size_t i = first_left; i < queue.size(); i++) {
      if (i >= early && in_folder[folder[i]] >= kThreadsPerFolder) {
        i = run_end[i] - 1;
        continue;
      }
      if (taken[i]) continue;
      taken[i] = 1;
      in_folder[folder[i]]++;
      return i;
    }
    // Every folder left is full: the first file left, whatever its folder.
    for (size_t i = first_left; i < queue.size(); i++)
      if (!taken[i]) {
        taken[i] = 1;
        in_folder[folder[i]]++;
        return i;
      }
    return SIZE_MAX;
  };
  std::unique_ptr<std::atomic<bool>[]> closed(new std::atomic<bool>[files.size()]);
  for (size_t i = 0; i < files.size(); i++) closed[i].store(false);
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<size_t> awaited{SIZE_MAX};
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&] {
      Worker worker(true);
      for (size_t i = SIZE_MAX;;) {
        i = spread ? take(i) : next.fetch_add(1);
        if (i >= queue.size()) break;
        size_t file = queue[i];
        inflate_file(worker, files[file], output_root, true);
        closed[file].store(true);
        if (awaited.load() == file) {
          std::lock_guard<std::mutex> hold(lock);
          wake.notify_one();
        }
      }
    });
  FILE* lines = fopen(lines_path, "w");
  if (lines == nullptr) fail("cannot create", lines_path);
  for (size_t file : order) {
    if (!closed[file].load()) {
      std::unique_lock<std::mutex> hold(lock);
      awaited.store(file);
      wake.wait(hold, [&] { return closed[file].load(); });
    }
    fprintf(lines, kLineFormat, 0u, static_cast<unsigned>(files[file].packed.size()), files[file].relative.c_str());
  }
  if (fclose(lines) != 0) fail("cannot write", lines_path);
  for (std::thread& thread : pool) thread.join();
}

// test: the archive's own layout, as the tool reads it (the member's from the tool's codec).
static const size_t kZdxHeaderSize = 24;
static const size_t kZdxInfoSize = 36;
static const size_t kChunkHeaderSize = 8;
static const uint16_t kNameMask = 0x00AA;
static const char kDecodedLine[] = "- decoded %llu bytes\n";

struct TestEntry {
  size_t name = 0;  // in the names
  uint32_t stored = 0;
  uint32_t first = 0;
  uint32_t count = 0;
  uint64_t decoded = 0;
  std::atomic<bool> done{false};
};

struct TestArchive {
  int store = -1;
  uint32_t chunk_size = 0;
  uint32_t entries = 0;
  std::vector<uint8_t> index;
  std::vector<char> names;  // every name, UTF-8, each ending in a zero byte
  std::unique_ptr<TestEntry[]> entry;
  std::atomic<uint32_t> decoded{0};  // entries decoded so far, in order
  std::mutex large_lock;
  std::vector<uint32_t> large;  // decoded members of kEarlyMember and more, not taken yet
  std::atomic<size_t> large_waiting{0};
  std::mutex done_lock;  // this thread sleeps until the member it waits for is done
  std::condition_variable done_wake;
  std::atomic<uint32_t> awaited{UINT32_MAX};
};

static uint32_t le32(const uint8_t* at) {
  return at[0] | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

// Appends the unit's UTF-8 form (an unpaired surrogate as U+FFFD).
static void put_utf8(std::vector<char>& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Reads the index whole and decodes its entries in order, publishing each as it is decoded.
static void decode_index(TestArchive& archive, const std::string& index_path, bool publish) {
  int fd = open(index_path.c_str(), O_RDONLY);
  if (fd < 0) fail("cannot open", index_path);
  struct stat st;
  if (fstat(fd, &st) != 0) fail("cannot read", index_path);
  archive.index.resize(static_cast<size_t>(st.st_size));
  for (size_t got = 0; got < archive.index.size();) {
    ssize_t n = read(fd, archive.index.data() + got, archive.index.size() - got);
    if (n <= 0) fail("cannot read", index_path);
    got += static_cast<size_t>(n);
  }
  close(fd);
  const uint8_t* at = archive.index.data();
  const uint8_t* end = at + archive.index.size();
  if (archive.index.size() < kZdxHeaderSize) fail("a short index:", index_path);
  archive.chunk_size = le32(at + 4);
  uint32_t entries = le32(at + 16);
  if (!archive.entry) {
    archive.entries = entries;
    archive.entry.reset(new TestEntry[entries]);
  }
  at += kZdxHeaderSize;
  archive.names.clear();
  archive.names.reserve(archive.index.size() / 2);
  for (uint32_t i = 0; i < entries; i++) {
    TestEntry& e = archive.entry[i];
    e.name = archive.names.size();
    for (;;) {
      if (end - at < 2) fail("a short index:", index_path);
      uint32_t unit = (at[0] | static_cast<uint32_t>(at[1]) << 8) ^ kNameMask;
      at += 2;
      if (unit == 0) break;
      if (unit >= 0xD800 && unit < 0xDC00 && end - at >= 2) {
        uint32_t low = (at[0] | static_cast<uint32_t>(at[1]) << 8) ^ kNameMask;
        if (low >= 0xDC00 && low < 0xE000) {
          at += 2;
          put_utf8(archive.names, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      put_utf8(archive.names, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
    }
    archive.names.push_back('\0');
    if (end - at < static_cast<std::ptrdiff_t>(kZdxInfoSize)) fail("a short index:", index_path);
    e.stored = le32(at);
    e.first = le32(at + 4);
    e.count = le32(at + 8);
    at += kZdxInfoSize;
    if (!publish) continue;
    if (e.stored >= kEarlyMember) {
      std::lock_guard<std::mutex> hold(archive.large_lock);
      archive.large.push_back(i);
      archive.large_waiting.store(archive.large.size());
    }
    archive.decoded.store(i + 1, std::memory_order_release);
  }
}

// Feeds the member's bytes from `at` on (the piece of it in [from, from + count)) to the inflate
// stream, the CRC-32 and length of what comes out counted; the trailer's bytes are kept aside.
static void inflate_piece(Worker& worker, const TestEntry& e, uint64_t from, const uint8_t* bytes, size_t count,
                          uint32_t* crc, uint64_t* made_all, uint8_t* trailer, bool* ended) {
  uint64_t data_end = e.stored - kMemberTrailerSize;
  for (uint64_t at = std::max(from, data_end); at < from + count; at++) trailer[at - data_end] = bytes[at - from];
  uint64_t start = std::max<uint64_t>(from, kMemberHeaderSize), end = std::min<uint64_t>(from + count, data_end);
  if (start >= end || *ended) return;
  worker.z.next_in = const_cast<Bytef*>(bytes + (start - from));
  worker.z.avail_in = static_cast<uInt>(end - start);
  int code;
  do {
    worker.z.next_out = worker.out.data();
    worker.z.avail_out = static_cast<uInt>(worker.out.size());
    code = inflate(&worker.z, Z_NO_FLUSH);
    size_t made = worker.out.size() - worker.z.avail_out;
    *crc = crc32_update(*crc, worker.out.data(), made);
    *made_all += made;
  } while (code == Z_OK && (worker.z.avail_in > 0 || worker.z.avail_out == 0));
  if (code == Z_STREAM_END)
    *ended = true;
  else if (code != Z_OK && code != Z_BUF_ERROR)
    fail("cannot inflate the member at chunk", std::to_string(e.first));
}

// Reads the member's chain in pieces (in one read while its chunks follow one another, as built),
// gathers each piece's data and inflates it, and checks the CRC-32 and length.
static void test_member(Worker& worker, const TestArchive& archive, TestEntry& e, std::vector<uint8_t>& chunks,
                        std::vector<uint8_t>& piece) {
  size_t stride = archive.chunk_size + kChunkHeaderSize;
  size_t span_chunks = std::max<size_t>(1, kPiece / stride);
  if (e.stored < kMemberHeaderSize + kMemberTrailerSize) fail("a member too short at chunk", std::to_string(e.first));
  inflateReset(&worker.z);
  uint32_t crc = 0;
  uint64_t made_all = 0, gathered = 0;
  uint8_t trailer[kMemberTrailerSize];
  bool ended = false;
  uint32_t chunk = e.first;
  for (uint32_t k = 0; k < e.count && gathered < e.stored;) {
    // The chunks from here, a piece of the member at most, in one read; the chain is walked in them.
    size_t span = std::min<size_t>(e.count - k, span_chunks);
    chunks.resize(span * stride);
    ssize_t got = pread(archive.store, chunks.data(), chunks.size(), static_cast<off_t>(uint64_t(chunk) * stride));
    if (got < static_cast<ssize_t>(stride)) fail("cannot read the store at chunk", std::to_string(chunk));
    size_t have = static_cast<size_t>(got) / stride;
    piece.clear();
    for (size_t j = 0; j < have && k < e.count; j++) {
      const uint8_t* c = chunks.data() + j * stride;
      size_t take = std::min<uint64_t>(archive.chunk_size, e.stored - gathered - piece.size());
      piece.insert(piece.end(), c + kChunkHeaderSize, c + kChunkHeaderSize + take);
      uint32_t next = le32(c);
      k++;
      bool leaves = next != chunk + 1;
      chunk = next;
      if (leaves) break;  // the chain leaves the span: read on from where it goes
    }
    if (gathered == 0 && (piece.size() < kMemberMagicSize || memcmp(piece.data(), kMemberMagic, kMemberMagicSize) != 0))
      fail("not a member as built at chunk", std::to_string(e.first));
    inflate_piece(worker, e, gathered, piece.data(), piece.size(), &crc, &made_all, trailer, &ended);
    gathered += piece.size();
  }
  if (gathered != e.stored || !ended || crc != le32(trailer) || static_cast<uint32_t>(made_all) != le32(trailer + 4))
    fail("a bad member at chunk", std::to_string(e.first));
  e.decoded = made_all;
}

// Writes every member's two lines, in index order, each once its member is done (waiting for it).
static void write_test_lines(TestArchive& archive, FILE* lines, bool wait) {
  size_t stride = archive.chunk_size + kChunkHeaderSize;
  for (uint32_t i = 0; i < archive.entries; i++) {
    TestEntry& e = archive.entry[i];
    if (wait && !e.done.load()) {
      std::unique_lock<std::mutex> hold(archive.done_lock);
      archive.awaited.store(i);
      archive.done_wake.wait(hold, [&e] { return e.done.load(); });
    }
    fprintf(lines, kLineFormat, static_cast<unsigned>(uint64_t(e.first) * stride), e.stored, &archive.names[e.name]);
    fprintf(lines, kDecodedLine, static_cast<unsigned long long>(e.decoded));
  }
}

// Starts the threads that test the members: the large ones decoded first, then the others in
// index order, each once this thread has decoded its entry.
static std::vector<std::thread> start_members(TestArchive& archive, int threads, std::atomic<uint32_t>& next) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&archive, &next] {
      Worker worker(true);
      std::vector<uint8_t> chunks, piece;
      for (;;) {
        uint32_t i = UINT32_MAX;
        if (archive.large_waiting.load() > 0) {
          std::lock_guard<std::mutex> hold(archive.large_lock);
          if (!archive.large.empty()) {  // the largest first
            auto at = std::max_element(archive.large.begin(), archive.large.end(), [&archive](uint32_t a, uint32_t b) {
              return archive.entry[a].stored < archive.entry[b].stored;
            });
            i = *at;
            archive.large.erase(at);
            archive.large_waiting.store(archive.large.size());
          }
        }
        if (i == UINT32_MAX) {
          i = next.fetch_add(1);
          if (i >= archive.entries) break;
          while (archive.decoded.load(std::memory_order_acquire) <= i) std::this_thread::yield();
          if (archive.entry[i].stored >= kEarlyMember) continue;  // handed out as a large one
        }
        test_member(worker, archive, archive.entry[i], chunks, piece);
        archive.entry[i].done.store(true);
        if (archive.awaited.load() == i) {
          std::lock_guard<std::mutex> hold(archive.done_lock);
          archive.done_wake.notify_one();
        }
      }
    });
  return pool;
}

static int run_test(const char* store_path, int threads, const char* lines_path) {
  std::string index_path = store_path;
  if (index_path.size() < 4) fail("not a .zpk name:", index_path);
  index_path.replace(index_path.size() - 3, 3, "zdx");
  TestArchive archive;
  archive.store = open(store_path, O_RDONLY);
  if (archive.store < 0) fail("cannot open", store_path);
  // The entries' count, to hand them out before they are decoded.
  {
    TestArchive head;
    decode_index(head, index_path, false);
    archive.entries = head.entries;
    archive.entry.reset(new TestEntry[archive.entries]);
  }
  FILE* lines = fopen(lines_path, "w");
  if (lines == nullptr) fail("cannot create", lines_path);
  double start = wall_seconds(), cpu_start = cpu_seconds();
  std::atomic<uint32_t> next{0};
  std::vector<std::thread> pool = start_members(archive, threads, next);
  decode_index(archive, index_path, true);
  write_test_lines(archive, lines, true);
  if (fclose(lines) != 0) fail("cannot write", lines_path);
  for (std::thread& thread : pool) thread.join();
  double wall = wall_seconds() - start, cpu = cpu_seconds() - cpu_start;

  // This thread's part alone: the index read and decoded, the lines written.
  lines = fopen(lines_path, "w");
  if (lines == nullptr) fail("cannot create", lines_path);
  start = wall_seconds();
  decode_index(archive, index_path, false);
  write_test_lines(archive, lines, false);
  if (fclose(lines) != 0) fail("cannot write", lines_path);
  double serial = wall_seconds() - start;

  // The members alone, on as many threads: every entry decoded before, no line.
  next.store(0);
  for (uint32_t i = 0; i < archive.entries; i++)
    if (archive.entry[i].stored >= kEarlyMember) archive.large.push_back(i);
  archive.large_waiting.store(archive.large.size());
  start = wall_seconds();
  pool = start_members(archive, threads, next);
  for (std::thread& thread : pool) thread.join();
  double members = wall_seconds() - start;

  // The largest member alone, on one thread: the largest stored, and the largest decoded.
  uint32_t stored = 0, decoded = 0;
  for (uint32_t i = 1; i < archive.entries; i++) {
    if (archive.entry[i].stored > archive.entry[stored].stored) stored = i;
    if (archive.entry[i].decoded > archive.entry[decoded].decoded) decoded = i;
  }
  double alone = 0;
  for (uint32_t largest : {stored, decoded}) {
    if (archive.entries == 0) break;
    Worker worker(true);
    std::vector<uint8_t> chunks, piece;
    start = wall_seconds();
    test_member(worker, archive, archive.entry[largest], chunks, piece);
    alone = std::max(alone, wall_seconds() - start);
  }
  close(archive.store);
  printf(
      "test_wall %.6f\ntest_cpu %.6f\ntest_serial_wall %.6f\ntest_members_wall %.6f\ntest_largest_wall %.6f\n"
      "test_limit %.6f\n",
      wall, cpu, serial, members, alone, std::max(wall, alone));
  return 0;
}

// store: a block of a file's packed data waiting for the writer, in memory or in the spill.
struct StoreBlock {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t offset = 0;  // in its spill file
  size_t file = 0;
  uint32_t length = 0;
  bool spilled = false;
};

// store: a file's blocks, in order, and how far it is; guarded by the run's lock.
struct StoreFile {
  std::vector<StoreBlock> blocks;
  size_t taken = 0;  // blocks the writer has taken
  bool started = false;
  bool ended = false;
};

struct StoreRun {
  std::vector<size_t> order;     // files in list order
  std::vector<StoreFile> state;  // per place in list order
  std::vector<size_t> queue;     // places in the order threads take them
  std::vector<size_t> in_order;  // places in list order, for the threads kept for them
  size_t next = 0;               // in queue
  size_t next_in_order = 0;      // in in_order
  size_t turn = 0;               // the place the writer writes
  uint64_t in_memory = 0, spilled = 0, memory_cap = 0;
  // The spill, spread over files block after block as the tool spreads it, and each file's end.
  int spill_fds[kStoreSpillFiles] = {};
  uint64_t spill_ends[kStoreSpillFiles] = {};
  size_t spill_next = 0;
  std::mutex lock;
  std::condition_variable writer, room;
};

// Hands a block of the file at place to the writer: kept in memory, in the spill, or in its turn
// past the bounds (the writer takes it at once); waits for room otherwise.
static void store_put(StoreRun& run, size_t place, const uint8_t* bytes, size_t length) {
  StoreBlock block;
  block.length = static_cast<uint32_t>(length);
  std::unique_lock<std::mutex> hold(run.lock);
  for (;;) {
    if (run.turn == place || run.in_memory + length <= run.memory_cap) {
      run.in_memory += length;
      hold.unlock();
      block.bytes.reset(new uint8_t[length]);
      memcpy(block.bytes.get(), bytes, length);
      break;
    }
    if (run.spilled + length <= kStoreSpill) {
      run.spilled += length;
      block.file = run.spill_next++ % kStoreSpillFiles;
      block.offset = run.spill_ends[block.file];
      block.spilled = true;
      run.spill_ends[block.file] += length;
      hold.unlock();
      if (pwrite(run.spill_fds[block.file], bytes, length, static_cast<off_t>(block.offset)) !=
          static_cast<ssize_t>(length))
        fail("cannot write", "the spill");
      break;
    }
    run.room.wait(hold);
  }
  hold.lock();
  run.state[place].blocks.push_back(std::move(block));
  run.writer.notify_one();
}

// Deflates the file at place with its CRC-32, handing its packed data on in blocks of kPiece.
static void store_file(StoreRun& run, Worker& worker, std::vector<uint8_t>& block, size_t place) {
  LimitFile& file = files[run.order[place]];
  std::string path = source_root + "/" + file.relative;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) fail("cannot open", path);
  deflateReset(&worker.z);
  uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  uint64_t left = file.size;
  size_t used = 0;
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
      worker.z.next_out = block.data() + used;
      worker.z.avail_out = static_cast<uInt>(block.size() - used);
      code = deflate(&worker.z, flush);
      used = block.size() - worker.z.avail_out;
      if (used == block.size()) {
        store_put(run, place, block.data(), used);
        used = 0;
      }
    } while (worker.z.avail_out == 0 || (flush == Z_FINISH && code != Z_STREAM_END));
  } while (left > 0);
  close(fd);
  if (used > 0) store_put(run, place, block.data(), used);
  std::lock_guard<std::mutex> hold(run.lock);
  run.state[place].ended = true;
  run.writer.notify_one();
}

// The next place to deflate, in the queue's order, or in list order for a thread kept for the
// files the writer needs next; SIZE_MAX when none is left.
static size_t store_take(StoreRun& run, bool in_order) {
  std::lock_guard<std::mutex> hold(run.lock);
  size_t& next = in_order ? run.next_in_order : run.next;
  const std::vector<size_t>& queue = in_order ? run.in_order : run.queue;
  while (next < queue.size() && run.state[queue[next]].started) next++;
  if (next == queue.size()) return SIZE_MAX;
  size_t place = queue[next++];
  run.state[place].started = true;
  return place;
}

// The one writer's chunks: data in pieces of kChunkData behind headers, through one buffer.
struct ChunkOut {
  int fd = -1;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kPiece);
  size_t used = 0;
  size_t in_chunk = 0;
  uint32_t chunk = 0;
  uint64_t written = 0, written_back = 0;
};

static void chunk_flush(ChunkOut& out) {
  if (write(out.fd, out.buffer.data(), out.used) != static_cast<ssize_t>(out.used)) fail("cannot write", "the store");
  out.written += out.used;
  out.used = 0;
  if (out.written - out.written_back >= kWritebackStep) {
    sync_file_range(out.fd, static_cast<off_t>(out.written_back), static_cast<off_t>(out.written - out.written_back),
                    SYNC_FILE_RANGE_WRITE);
    out.written_back = out.written;
  }
}

static void chunk_put(ChunkOut& out, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    if (out.used + kChunkHeader + kChunkData > out.buffer.size()) chunk_flush(out);
    if (out.in_chunk == 0) {
      uint32_t header[2] = {out.chunk + 1, out.chunk == 0 ? 0 : out.chunk - 1};
      memcpy(out.buffer.data() + out.used, header, kChunkHeader);
      out.used += kChunkHeader;
      out.chunk++;
    }
    size_t piece = std::min(length, kChunkData - out.in_chunk);
    memcpy(out.buffer.data() + out.used, bytes, piece);
    out.used += piece;
    out.in_chunk = (out.in_chunk + piece) % kChunkData;
    bytes += piece;
    length -= piece;
  }
}

static void chunk_end_member(ChunkOut& out) {
  if (out.in_chunk == 0) return;
  memset(out.buffer.data() + out.used, 0, kChunkData - out.in_chunk);
  out.used += kChunkData - out.in_chunk;
  out.in_chunk = 0;
}

static void run_store(int threads, const std::vector<size_t>& order) {
  StoreRun run;
  run.order = order;
  run.state = std::vector<StoreFile>(order.size());
  run.memory_cap = kStoreMemory + kStorePerThread * static_cast<uint64_t>(threads);
  std::vector<size_t> large;
  for (size_t place = 0; place < order.size(); place++)
    if (files[order[place]].size >= kEarlyMember) large.push_back(place);
  // As many as the threads take at once, but two, the largest first; the other large ones after
  // them in list order (they end last, and the writer takes them last), then the rest.
  std::vector<size_t> by_size = large;
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](size_t a, size_t b) { return files[order[a]].size > files[order[b]].size; });
  size_t first_wave = std::min(by_size.size(), static_cast<size_t>(threads > 3 ? threads - 2 : 1));
  run.queue.assign(by_size.begin(), by_size.begin() + static_cast<std::ptrdiff_t>(first_wave));
  std::vector<char> queued(order.size());
  for (size_t place : run.queue) queued[place] = 1;
  for (size_t place : large)
    if (!queued[place]) run.queue.push_back(place);
  for (size_t place = 0; place < order.size(); place++)
    if (files[order[place]].size < kEarlyMember) run.queue.push_back(place);
  std::vector<std::string> spill_paths;
  for (size_t i = 0; i < kStoreSpillFiles; i++) {
    spill_paths.push_back(output_root + "/store.spill" + std::to_string(i));
    run.spill_fds[i] = open(spill_paths.back().c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (run.spill_fds[i] < 0) fail("cannot create", spill_paths.back());
  }
  ChunkOut out;
  std::string store_path = output_root + "/store.zpk";
  out.fd = open(store_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (out.fd < 0) fail("cannot create", store_path);

  std::vector<std::thread> pool;
  // As the tool keeps two workers from the large files, two threads take the files in list order.
  for (size_t place = 0; place < order.size(); place++) run.in_order.push_back(place);
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&run, in_order = threads > 3 && t >= threads - 2] {
      Worker worker(false);
      std::vector<uint8_t> block(kPiece);
      for (size_t place; (place = store_take(run, in_order)) != SIZE_MAX;) store_file(run, worker, block, place);
    });
  Worker own(false);
  std::vector<uint8_t> own_block(kPiece), read_back(kPiece);
  for (size_t place = 0; place < order.size(); place++) {
    StoreFile& file = run.state[place];
    std::unique_lock<std::mutex> hold(run.lock);
    run.turn = place;
    run.room.notify_all();
    if (!file.started) {  // no thread has taken it: the writer deflates it itself
      file.started = true;
      hold.unlock();
      store_file(run, own, own_block, place);
      hold.lock();
    }
    for (;;) {
      if (file.taken < file.blocks.size()) {
        StoreBlock block = std::move(file.blocks[file.taken++]);
        hold.unlock();
        const uint8_t* bytes = block.bytes.get();
        if (block.spilled) {
          if (pread(run.spill_fds[block.file], read_back.data(), block.length, static_cast<off_t>(block.offset)) !=
              block.length)
            fail("cannot read", "the spill");
          bytes = read_back.data();
        }
        chunk_put(out, bytes, block.length);
        hold.lock();
        (block.spilled ? run.spilled : run.in_memory) -= block.length;
        run.room.notify_all();
        continue;
      }
      if (file.ended) break;
      run.writer.wait(hold);
    }
    file.blocks.clear();
    hold.unlock();
    chunk_end_member(out);
  }
  if (out.used > 0) chunk_flush(out);
  for (std::thread& thread : pool) thread.join();
  if (fsync(out.fd) != 0 || close(out.fd) != 0) fail("cannot sync", store_path);
  for (size_t i = 0; i < kStoreSpillFiles; i++) {
    close(run.spill_fds[i]);
    unlink(spill_paths[i].c_str());
  }
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "test") == 0) return run_test(argv[2], std::max(1, atoi(argv[3])), argv[4]);
  bool spread = argc >= 2 && strcmp(argv[1], "spread") == 0;
  bool ordered = argc >= 2 && (strcmp(argv[1], "ordered") == 0 || spread);
  bool reextract = argc >= 2 && strcmp(argv[1], "reextract") == 0;
  bool store = argc >= 2 && strcmp(argv[1], "store") == 0;
  if (argc < 4 ||
      (strcmp(argv[1], "build") != 0 && strcmp(argv[1], "extract") != 0 && !ordered && !reextract && !store)) {
    fprintf(stderr,
            "usage: %s build <folder> <threads>\n       %s extract <folder> <threads> <output folder>\n"
            "       %s ordered|spread <folder> <threads> <output folder> <names file> <lines file>\n"
            "       %s reextract <folder> <threads> <output folder> [rename|exchange]\n"
            "       %s test <archive.zpk> <threads> <lines file>\n"
            "       %s store <folder> <threads> <output folder> <names file>\n",
            argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
    return 2;
  }
  if (store && argc != 6) return 2;
  bool extract = strcmp(argv[1], "extract") == 0 || ordered || reextract;
  if (extract && !reextract && argc != (ordered ? 7 : 5)) return 2;
  if (reextract && argc != 5 && argc != 6) return 2;
  bool exchange = reextract && argc == 6 && strcmp(argv[5], "exchange") == 0;
  source_root = argv[2];
  int threads = std::max(1, atoi(argv[3]));
  collect(source_root);
  if (files.empty()) fail("no file in", source_root);
  const char* mode = reextract ? "extract" : argv[1];
  double wall, cpu, largest;

  if (!extract) {
    double start = wall_seconds(), cpu_start = cpu_seconds();
    if (store) {
      output_root = argv[4];
      std::vector<size_t> order = index_order(argv[5]);
      start = wall_seconds();
      cpu_start = cpu_seconds();
      run_store(threads, order);
    } else {
      run_threads(threads, 0, files.size(), false, [](Worker& w, LimitFile& f) { deflate_file(w, f, false); });
    }
    wall = wall_seconds() - start;
    cpu = cpu_seconds() - cpu_start;
    start = wall_seconds();
    run_threads(1, 0, 1, false, [](Worker& w, LimitFile& f) { deflate_file(w, f, false); });
    largest = wall_seconds() - start;
  } else {
    output_root = argv[4];
    run_threads(threads, 0, files.size(), false, [](Worker& w, LimitFile& f) { deflate_file(w, f, true); });
    if (ordered) {
      std::vector<size_t> order = index_order(argv[5]);
      double start = wall_seconds(), cpu_start = cpu_seconds();
      run_ordered(threads, order, argv[6], spread);
      wall = wall_seconds() - start;
      cpu = cpu_seconds() - cpu_start;
    } else {
      double start = wall_seconds(), cpu_start = cpu_seconds();
      for (const std::string& folder : folders)
        if (mkdir((output_root + "/" + folder).c_str(), 0777) != 0) fail("cannot create", folder);
      run_threads(threads, 0, files.size(), true, [](Worker& w, LimitFile& f) { inflate_file(w, f, output_root); });
      wall = wall_seconds() - start;
      cpu = cpu_seconds() - cpu_start;
    }
    if (reextract) {
      sync();
      double again = wall_seconds(), cpu_again = cpu_seconds();
      run_threads(threads, 0, files.size(), true,
                  [exchange](Worker& w, LimitFile& f) { replace_member(w, f, output_root, exchange); });
      printf("reextract_wall %.6f\nreextract_cpu %.6f\n", wall_seconds() - again, cpu_seconds() - cpu_again);
    }
    // The largest alone, as a new file in a folder of its own.
    std::string alone = output_root + "/.largest-alone";
    if (mkdir(alone.c_str(), 0777) != 0) fail("cannot create", alone);
    LimitFile& first = files[0];
    std::string relative = first.relative;
    first.relative = fs::path(relative).filename().string();
    double start = wall_seconds();
    run_threads(1, 0, 1, true, [&alone](Worker& w, LimitFile& f) { inflate_file(w, f, alone); });
    largest = wall_seconds() - start;
    first.relative = relative;
  }
  printf("%s_wall %.6f\n%s_cpu %.6f\n%s_largest_wall %.6f\n%s_limit %.6f\n", mode, wall, mode, cpu, mode, largest, mode,
         std::max(wall, largest));
  return 0;
}
