// Tells whether two builds made the same archive pair: the ZPK files equal byte for byte, and the
// ZDX files equal byte for byte once the build time is blanked out of both (the two header stamps
// and the six time words of every entry, the only fields that depend on when the build ran).
//
// Usage: bench_same_archive <first.zpk> <second.zpk>   (the .zdx files lie beside them)
// Exit status 0 when they are the same, 1 with a line on standard error when they differ.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

static const size_t kHeaderWords = 6;
static const size_t kFileCountWord = 4;
static const size_t kStampWords[] = {3, 5};
static const size_t kEntryInfoBytes = 36;  // stored size, first chunk, chunk count, six time words
static const size_t kEntryTimesAt = 12;    // within the entry's info
static const size_t kEntryTimesBytes = 24;

static bool read_whole(const std::string& path, Bytes* out) {
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  out->clear();
  uint8_t buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) out->insert(out->end(), buffer, buffer + n);
  bool ok = !ferror(in);
  fclose(in);
  return ok;
}

// True when both files can be read and hold the same bytes; read in pieces, as a chunk store can
// be large.
static bool same_files(const std::string& first, const std::string& second) {
  FILE* a = fopen(first.c_str(), "rb");
  FILE* b = fopen(second.c_str(), "rb");
  bool same = a != nullptr && b != nullptr;
  static uint8_t piece_a[1 << 20], piece_b[1 << 20];
  while (same) {
    size_t n = fread(piece_a, 1, sizeof piece_a, a);
    size_t m = fread(piece_b, 1, sizeof piece_b, b);
    same = n == m && memcmp(piece_a, piece_b, n) == 0 && !ferror(a) && !ferror(b);
    if (n == 0) break;
  }
  if (a != nullptr) fclose(a);
  if (b != nullptr) fclose(b);
  return same;
}

static uint32_t le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

static void blank(Bytes& b, size_t at, size_t count) {
  for (size_t i = at; i < at + count && i < b.size(); i++) b[i] = 0;
}

// Zeroes the time fields of an index in place; false when the index is cut short.
static bool blank_times(Bytes& zdx) {
  if (zdx.size() < 4 * kHeaderWords) return false;
  uint32_t entries = le32(zdx, 4 * kFileCountWord);
  for (size_t word : kStampWords) blank(zdx, 4 * word, 4);
  size_t p = 4 * kHeaderWords;
  for (uint32_t e = 0; e < entries; e++) {
    // The name: UTF-16 units combined with 0x00AA, ended by the unit that reads 0.
    for (;;) {
      if (p + 2 > zdx.size()) return false;
      bool end = (zdx[p] ^ 0xAA) == 0 && zdx[p + 1] == 0;
      p += 2;
      if (end) break;
    }
    if (p + kEntryInfoBytes > zdx.size()) return false;
    blank(zdx, p + kEntryTimesAt, kEntryTimesBytes);
    p += kEntryInfoBytes;
  }
  return true;
}

static std::string index_of(const std::string& zpk) { return zpk.substr(0, zpk.size() - 3) + "zdx"; }

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_same_archive <first.zpk> <second.zpk>\n");
    return 2;
  }
  if (!same_files(argv[1], argv[2])) {
    fprintf(stderr, "bench_same_archive: the chunk stores %s and %s differ\n", argv[1], argv[2]);
    return 1;
  }
  Bytes a, b;
  if (!read_whole(index_of(argv[1]), &a) || !read_whole(index_of(argv[2]), &b)) {
    fprintf(stderr, "bench_same_archive: cannot read the index beside %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  if (!blank_times(a) || !blank_times(b) || a != b) {
    fprintf(stderr, "bench_same_archive: the indexes beside %s and %s differ beyond their build times\n", argv[1],
            argv[2]);
    return 1;
  }
  return 0;
}
