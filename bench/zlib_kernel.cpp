// The zlib floor of the tool on one core: the same zlib calls the codec makes, over a whole tree
// held in memory, timed without any file I/O.
//
// Usage: zlib_kernel <folder>
// Every regular file below the folder is read into memory first. Then, timed: for each file a
// level-1 raw deflate (memory level 9, window bits -15, default strategy) in one Z_FINISH call and
// the crc32 of its contents, the deflate stream reset between files; then a raw inflate of each
// result in one Z_FINISH call into a buffer of exactly the file's size, the inflate stream reset
// before every file. The round trip is checked after the timing. Output is "key value" lines.
#include <zlib.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

static const int kDeflateLevel = 1;
static const int kRawWindowBits = -15;
static const int kMemoryLevel = 9;

struct KernelFile {
  std::string path;
  uint64_t offset = 0;  // of the contents in source_arena
  uint64_t size = 0;
  uint64_t packed_offset = 0;  // of the deflate data in packed_arena
  uint64_t packed_room = 0;
  uint64_t packed_size = 0;
  uint32_t crc = 0;
};

static std::vector<KernelFile> files;
static std::vector<uint8_t> source_arena;  // every file's contents, back to back
static std::vector<uint8_t> packed_arena;  // every file's deflate data, back to back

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
  fprintf(stderr, "zlib_kernel: %s: %s\n", what, detail.c_str());
  exit(1);
}

// Lists every regular file below root (links are not followed), sorted by path.
static void collect_files(const fs::path& root) {
  std::error_code error;
  fs::recursive_directory_iterator it(root, error), end;
  if (error) fail("cannot read the folder", root.string() + ": " + error.message());
  for (; it != end; it.increment(error)) {
    if (error) fail("cannot read the folder", error.message());
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    KernelFile file;
    file.path = it->path().string();
    file.size = it->file_size(error);
    if (error) fail("cannot read the size of", file.path);
    files.push_back(file);
  }
  std::sort(files.begin(), files.end(), [](const KernelFile& a, const KernelFile& b) { return a.path < b.path; });
}

// Reads every file into source_arena.
static void load_files() {
  uint64_t total = 0;
  for (KernelFile& file : files) {
    file.offset = total;
    total += file.size;
  }
  source_arena.resize(total);
  for (const KernelFile& file : files) {
    FILE* in = fopen(file.path.c_str(), "rb");
    if (in == nullptr) fail("cannot open", file.path);
    if (fread(source_arena.data() + file.offset, 1, file.size, in) != file.size) fail("short read of", file.path);
    fclose(in);
  }
}

// Compresses every file as the builder does; returns the wall and CPU seconds of the zlib calls.
static void run_deflate(z_stream* z, double* wall, double* cpu, double* largest_wall) {
  *wall = 0;
  *cpu = 0;
  *largest_wall = 0;
  uint64_t largest = 0;
  for (size_t i = 0; i < files.size(); i++) {
    KernelFile& file = files[i];
    double w0 = wall_seconds(), c0 = cpu_seconds();
    if (i > 0) deflateReset(z);
    z->next_in = source_arena.data() + file.offset;
    z->avail_in = static_cast<uInt>(file.size);
    z->next_out = packed_arena.data() + file.packed_offset;
    z->avail_out = static_cast<uInt>(file.packed_room);
    int code = deflate(z, Z_FINISH);
    file.crc = static_cast<uint32_t>(crc32(0, source_arena.data() + file.offset, static_cast<uInt>(file.size)));
    double w1 = wall_seconds(), c1 = cpu_seconds();
    if (code != Z_STREAM_END) fail("deflate did not finish", file.path);
    file.packed_size = z->total_out;
    *wall += w1 - w0;
    *cpu += c1 - c0;
    if (file.size >= largest) {
      largest = file.size;
      *largest_wall = w1 - w0;
    }
  }
}

// Decompresses every result into a buffer of the file's size, as the extractor does.
static void run_inflate(z_stream* z, std::vector<uint8_t>& out, double* wall, double* cpu) {
  *wall = 0;
  *cpu = 0;
  for (const KernelFile& file : files) {
    double w0 = wall_seconds(), c0 = cpu_seconds();
    inflateReset(z);
    z->next_in = packed_arena.data() + file.packed_offset;
    z->avail_in = static_cast<uInt>(file.packed_size);
    z->next_out = out.data();
    z->avail_out = static_cast<uInt>(file.size);
    int code = inflate(z, Z_FINISH);
    double w1 = wall_seconds(), c1 = cpu_seconds();
    *wall += w1 - w0;
    *cpu += c1 - c0;
    // The check is outside the timed part.
    if (code != Z_STREAM_END || z->total_out != file.size ||
        memcmp(out.data(), source_arena.data() + file.offset, file.size) != 0)
      fail("the round trip differs for", file.path);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: zlib_kernel <folder>\n");
    return 2;
  }
  collect_files(argv[1]);
  if (files.empty()) fail("no files below", argv[1]);
  load_files();

  z_stream deflater;
  memset(&deflater, 0, sizeof deflater);
  if (deflateInit2(&deflater, kDeflateLevel, Z_DEFLATED, kRawWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    fail("deflateInit2 failed", "");
  z_stream inflater;
  memset(&inflater, 0, sizeof inflater);
  if (inflateInit2(&inflater, kRawWindowBits) != Z_OK) fail("inflateInit2 failed", "");

  // Room for every result, touched before the timing so that no page fault is timed.
  uint64_t packed_total = 0, largest = 0;
  for (KernelFile& file : files) {
    file.packed_offset = packed_total;
    file.packed_room = deflateBound(&deflater, static_cast<uLong>(file.size));
    packed_total += file.packed_room;
    largest = std::max(largest, file.size);
  }
  packed_arena.assign(packed_total, 0);
  std::vector<uint8_t> inflated(largest + 1, 0);

  double deflate_wall, deflate_cpu, largest_wall, inflate_wall, inflate_cpu;
  run_deflate(&deflater, &deflate_wall, &deflate_cpu, &largest_wall);
  run_inflate(&inflater, inflated, &inflate_wall, &inflate_cpu);

  uint64_t packed_bytes = 0;
  for (const KernelFile& file : files) packed_bytes += file.packed_size;
  printf("zlib_version %s\n", zlibVersion());
  printf("files %zu\n", files.size());
  printf("bytes %llu\n", static_cast<unsigned long long>(source_arena.size()));
  printf("packed_bytes %llu\n", static_cast<unsigned long long>(packed_bytes));
  printf("largest_bytes %llu\n", static_cast<unsigned long long>(largest));
  printf("deflate_crc_wall %.4f\n", deflate_wall);
  printf("deflate_crc_cpu %.4f\n", deflate_cpu);
  printf("largest_deflate_crc_wall %.4f\n", largest_wall);
  printf("inflate_wall %.4f\n", inflate_wall);
  printf("inflate_cpu %.4f\n", inflate_cpu);
  return 0;
}
