// Shared fixtures of the unit and end-to-end tests.
#include "test_util.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

// Test-side bookkeeping goes through std::filesystem with names taken as UTF-8 (u8path and
// u8string), which holds on every host: a path made from a narrow string would follow the C
// library's code page on Windows and mangle non-ASCII names.
static fs::path host_path(const std::string& path) { return fs::u8path(path); }

// The working directory belongs to the whole process, so nested instances must end in reverse
// order for each to restore the right folder.
ScopedTempDir::ScopedTempDir() {
  std::error_code ignored;
  // On failure this leaves previous empty, which tells the destructor that there is no folder to
  // return to.
  previous = fs::current_path(ignored).u8string();
  fs::path base = fs::temp_directory_path();
  // Tests of several processes run at once: a new folder is made under a random name until one
  // is free (creating a folder is atomic).
  std::random_device device;
  uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The clock is mixed in because random_device may give the same sequence in every process on
  // some hosts.
  std::mt19937_64 random(device() ^ now);
  for (int attempt = 0; attempt < 100 && path.empty(); attempt++) {
    char name[32];
    // The shift leaves 48 bits, exactly the 12 hex digits of the format; with the prefix and
    // terminator the name takes 25 of the 32 bytes.
    snprintf(name, sizeof name, "vorlix_test.%012llx", static_cast<unsigned long long>(random() >> 16));
    fs::path candidate = base / name;
    std::error_code error;
    // create_directory returns false for a folder that already exists, so a name taken by another
    // process leads to another attempt.
    if (fs::create_directory(candidate, error)) path = candidate.u8string();
  }
  if (path.empty()) throw std::runtime_error("cannot create a temporary folder");
  fs::current_path(host_path(path));
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  if (!previous.empty()) {
    // The process must leave the folder first, since Windows does not remove a current directory.
    // If it cannot go back, the folder is kept.
    fs::current_path(host_path(previous), ignored);
    if (ignored) return;
  }
  fs::remove_all(host_path(path), ignored);
}

FILE* scratch_stream() {
  static int made = 0;
  char name[32];
  // The counter runs for the whole process, so streams open together never share a file. The
  // caller closes the stream; the file stays until its folder is removed.
  snprintf(name, sizeof name, "scratch_stream.%d", made++);
  FILE* stream = fopen(name, "w+b");
  if (stream == nullptr) throw std::runtime_error(std::string("cannot create ") + name);
  return stream;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes random_bytes(size_t n, unsigned seed, unsigned symbols) {
  std::mt19937 random(seed);
  Bytes out(n);
  // The generator's sequence is fixed by the C++ standard but that of its distributions is not,
  // hence the plain remainder. With 4 symbols the bytes are 0 to 3; symbols must not be zero.
  for (uint8_t& b : out) b = static_cast<uint8_t>(symbols == 256 ? random() : random() % symbols);
  return out;
}

void write_file(const std::string& path, const Bytes& contents) {
  std::ofstream out(host_path(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path);
  if (!contents.empty())
    out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
  // Buffered bytes may fail only when written out, and the stream's destructor would hide that
  // error.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::string& contents) { write_file(path, bytes_of(contents)); }

Bytes read_file(const std::string& path) {
  std::ifstream in(host_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
  // A link counts by itself, whether or not it leads anywhere.
  std::error_code ignored;
  fs::file_status status = fs::symlink_status(host_path(path), ignored);
  // A path whose status cannot be determined counts as absent, like one that is not found.
  return fs::status_known(status) && status.type() != fs::file_type::not_found;
}

static void list_into(const fs::path& folder, const std::string& relative, std::vector<std::string>& out) {
  std::error_code error;
  // An error while opening or advancing ends the loop, so a missing folder gives an empty list
  // instead of an exception.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string rel =
        relative.empty() ? it->path().filename().u8string() : relative + "/" + it->path().filename().u8string();
    std::error_code ignored;
    // The status is that of the entry itself, so a link to a folder is listed as a file and not
    // entered, which also avoids cycles. Empty folders leave no trace in the list.
    if (it->symlink_status(ignored).type() == fs::file_type::directory)
      list_into(it->path(), rel, out);
    else if (!ignored)
      out.push_back(rel);
  }
}

std::vector<std::string> list_tree(const std::string& folder) {
  std::vector<std::string> out;
  list_into(host_path(folder), "", out);
  // Directory order is unspecified; sorting lets tests compare two trees directly.
  std::sort(out.begin(), out.end());
  return out;
}

void make_dirs(const std::string& path) { fs::create_directories(host_path(path)); }

void append_le32(Bytes& out, uint32_t value) {
  // Lowest byte first whatever the host's byte order: 0x12345678 gives 78 56 34 12.
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void append_le16(Bytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

bool gunzip(const uint8_t* data, size_t size, Bytes* out) {
  z_stream z;
  memset(&z, 0, sizeof z);
  // 15 selects the largest window, 32 KB, and adding 16 accepts only the gzip wrapper, not zlib's
  // own.
  if (inflateInit2(&z, 16 + 15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  out->clear();
  uint8_t chunk[65536];
  int code;
  do {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    code = inflate(&z, Z_NO_FLUSH);
    // Output is added before the code is judged, so after a failure out may hold the part decoded
    // so far.
    out->insert(out->end(), chunk, chunk + (sizeof chunk - z.avail_out));
  } while (code == Z_OK);
  // Truncated input ends the loop with Z_BUF_ERROR and so returns false; bytes left after the gzip
  // trailer also make the result false.
  inflateEnd(&z);
  // zlib checks the CRC-32 and ISIZE trailer before it reports the end of the stream.
  return code == Z_STREAM_END && z.avail_in == 0;
}

Bytes zdx_header_bytes(uint32_t version, uint32_t chunk_size, uint32_t total_chunks, uint32_t file_count) {
  Bytes out;
  append_le32(out, version);
  append_le32(out, chunk_size);
  append_le32(out, total_chunks);
  append_le32(out, 0x12345678);
  append_le32(out, file_count);
  append_le32(out, 0x9ABCDEF0);
  return out;
}

Bytes zdx_name_bytes(const std::u16string& units, bool terminate) {
  Bytes out;
  // Only the low byte of a unit is changed: 'a' (0x0061) becomes 0x00CB, stored as CB 00. The
  // terminator, a zero unit treated alike, is stored as AA 00.
  for (char16_t unit : units) append_le16(out, static_cast<uint16_t>(unit) ^ 0xAA);
  if (terminate) append_le16(out, 0xAA);
  return out;
}

Bytes zdx_info_bytes(uint32_t stored_size, uint32_t first_chunk, uint32_t chunk_count) {
  Bytes out;
  append_le32(out, stored_size);
  append_le32(out, first_chunk);
  append_le32(out, chunk_count);
  // Six differing values complete the 36 bytes, so a reader that mixes up their order can be
  // noticed.
  for (int i = 0; i < 6; i++) append_le32(out, 0x01D00000u + static_cast<uint32_t>(i));
  return out;
}

Bytes zpk_chunk_bytes(uint32_t next, uint32_t prev, const Bytes& data, uint32_t chunk_size) {
  Bytes out;
  append_le32(out, next);
  append_le32(out, prev);
  Bytes area = data;
  // The record is always chunk_size + 8 bytes long: 5 bytes of data with a chunk_size of 16 get 11
  // zeros, 24 bytes in all.
  area.resize(chunk_size, 0);
  append(out, area);
  return out;
}

Bytes member_bytes(const Bytes& contents) {
  Bytes out = bytes_of("ZOAGZIP1");
  append_le32(out, static_cast<uint32_t>(contents.size()));
  // The flags are zero, so no optional gzip fields follow and the deflate data starts at offset
  // 22: 8 of magic, 4 of size, 10 of header.
  append(out, Bytes{0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x0B});
  z_stream z;
  memset(&z, 0, sizeof z);
  // Negative window bits make zlib write raw deflate without a wrapper, since the header and
  // trailer are added by hand.
  deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings just made, so it comes after deflateInit2; a buffer of that
  // size lets one Z_FINISH call complete the stream.
  Bytes packed(deflateBound(&z, contents.size()));
  z.next_in = const_cast<Bytef*>(contents.data());
  z.avail_in = static_cast<uInt>(contents.size());
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  append(out, packed);
  // The checksum and size cover the contents before compression, as the gzip trailer requires.
  append_le32(out, static_cast<uint32_t>(crc32(0, contents.data(), static_cast<uInt>(contents.size()))));
  append_le32(out, static_cast<uint32_t>(contents.size()));
  return out;
}
