// Shared fixtures of the unit and end-to-end tests.
#include "test_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

ScopedTempDir::ScopedTempDir() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) previous = cwd;
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vorlix_test.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = buffer.data();
  if (chdir(path.c_str()) != 0) throw std::runtime_error("chdir failed");
}

ScopedTempDir::~ScopedTempDir() {
  if (!previous.empty() && chdir(previous.c_str()) != 0) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

void write_file(const std::string& path, const Bytes& contents) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  if (!contents.empty()) fwrite(contents.data(), 1, contents.size(), f);
  fclose(f);
}

void write_file(const std::string& path, const std::string& contents) { write_file(path, bytes_of(contents)); }

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

static void list_into(const std::string& root, const std::string& relative, std::vector<std::string>& out) {
  DIR* dir = opendir((root + "/" + relative).c_str());
  if (dir == nullptr) return;
  while (const dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      list_into(root, rel, out);
    else
      out.push_back(rel);
  }
  closedir(dir);
}

std::vector<std::string> list_tree(const std::string& folder) {
  std::vector<std::string> out;
  list_into(folder, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

void append_le32(Bytes& out, uint32_t value) {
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
    out->insert(out->end(), chunk, chunk + (sizeof chunk - z.avail_out));
  } while (code == Z_OK);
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
  for (char16_t unit : units) append_le16(out, static_cast<uint16_t>(unit) ^ 0xAA);
  if (terminate) append_le16(out, 0xAA);
  return out;
}

Bytes zdx_info_bytes(uint32_t stored_size, uint32_t first_chunk, uint32_t chunk_count) {
  Bytes out;
  append_le32(out, stored_size);
  append_le32(out, first_chunk);
  append_le32(out, chunk_count);
  for (int i = 0; i < 6; i++) append_le32(out, 0x01D00000u + static_cast<uint32_t>(i));
  return out;
}

Bytes zpk_chunk_bytes(uint32_t next, uint32_t prev, const Bytes& data, uint32_t chunk_size) {
  Bytes out;
  append_le32(out, next);
  append_le32(out, prev);
  Bytes area = data;
  area.resize(chunk_size, 0);
  append(out, area);
  return out;
}

Bytes member_bytes(const Bytes& contents) {
  Bytes out = bytes_of("ZOAGZIP1");
  append_le32(out, static_cast<uint32_t>(contents.size()));
  append(out, Bytes{0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x0B});
  z_stream z;
  memset(&z, 0, sizeof z);
  deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  Bytes packed(deflateBound(&z, contents.size()));
  z.next_in = const_cast<Bytef*>(contents.data());
  z.avail_in = static_cast<uInt>(contents.size());
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  append(out, packed);
  append_le32(out, static_cast<uint32_t>(crc32(0, contents.data(), static_cast<uInt>(contents.size()))));
  append_le32(out, static_cast<uint32_t>(contents.size()));
  return out;
}
