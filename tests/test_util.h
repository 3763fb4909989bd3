// Shared fixtures of the unit and end-to-end tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Creates a temporary folder and makes it the working directory; removes it again at the end.
struct ScopedTempDir {
  ScopedTempDir();
  ~ScopedTempDir();
  std::string path;      // the temporary folder
  std::string previous;  // the working directory before
};

// A new file in the working directory, open for reading and writing: the stream a unit test writes
// and reads back, in the folder of its ScopedTempDir. tmpfile() would do on POSIX hosts, but on
// Windows it creates its file in the root of the drive, where a user may not write.
FILE* scratch_stream();

Bytes bytes_of(const std::string& text);
// n bytes from a generator seeded with seed (the same bytes on every host), each below symbols:
// 256 gives noise that does not compress, a few give data that compresses but not trivially.
Bytes random_bytes(size_t n, unsigned seed, unsigned symbols = 256);
void write_file(const std::string& path, const Bytes& contents);
void write_file(const std::string& path, const std::string& contents);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
// Every file below a folder, as sorted relative paths with '/' between components.
std::vector<std::string> list_tree(const std::string& folder);
void make_dirs(const std::string& path);

// Little-endian builders for hand-made fixtures.
void append_le32(Bytes& out, uint32_t value);
void append_le16(Bytes& out, uint32_t value);
void append(Bytes& out, const Bytes& more);

// Decompresses a gzip file with zlib's own gzip reader (not the tool's decoder); false when it
// is not a valid gzip file.
bool gunzip(const uint8_t* data, size_t size, Bytes* out);

// Hand-made archive records, for fixtures that the builder would never write.
Bytes zdx_header_bytes(uint32_t version, uint32_t chunk_size, uint32_t total_chunks, uint32_t file_count);
// A stored name from UTF-16 units (no terminator given: one is added unless terminate is false).
Bytes zdx_name_bytes(const std::u16string& units, bool terminate = true);
Bytes zdx_info_bytes(uint32_t stored_size, uint32_t first_chunk, uint32_t chunk_count);
// One chunk: next, prev, then data padded with zero bytes (or cut) to chunk_size.
Bytes zpk_chunk_bytes(uint32_t next, uint32_t prev, const Bytes& data, uint32_t chunk_size);
// A member as the tool encodes it, made with zlib directly: magic, size, gzip header, raw deflate
// at level 1, CRC-32 and size.
Bytes member_bytes(const Bytes& contents);
