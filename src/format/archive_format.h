// The ZDX index and ZPK chunk-store formats and their record operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The version the builder writes; readers warn about any other.
const uint32_t kZdxVersion = 1;
// Data bytes in every chunk of a store the builder writes.
const uint32_t kBuildChunkSize = 512;
// next_chunk and prev_chunk before each chunk's data.
const uint32_t kChunkHeaderSize = 8;
// The index ends with a trailer of this many bytes of kIndexTrailerByte; readers never look at it.
const uint32_t kIndexTrailerSize = 210000;
const uint8_t kIndexTrailerByte = 0xFF;
// Sizes of the fixed records.
const uint32_t kZdxHeaderSize = 24;
const uint32_t kZdxEntryInfoSize = 36;
// A stored name is at most this many UTF-16 units, its terminator included.
const size_t kNameUnitsMax = 256;
// Every unit of a stored name is combined with this value by exclusive or.
const uint16_t kNameXor = 0x00AA;
// Room for the UTF-8 form of a stored name: three bytes for each unit, and the terminator.
const size_t kNameUtf8Room = 3 * (kNameUnitsMax - 1) + 1;

struct ZdxHeader {
  uint32_t version = 0;           // kZdxVersion as built
  uint32_t chunk_size = 0;        // data bytes of every chunk
  uint32_t total_chunks = 0;      // chunks in the store; never read
  uint32_t build_stamp_low = 0;   // low half of the build time x 123; never read
  uint32_t file_count = 0;        // entries in the index
  uint32_t build_stamp_high = 0;  // high half of the build time x 456; never read
};

struct ZdxEntryInfo {
  uint32_t stored_size = 0;  // bytes of the member
  uint32_t first_chunk = 0;  // chunk that holds the member's first bytes
  uint32_t chunk_count = 0;  // chunks that hold the member
  uint64_t time_1 = 0;       // FILETIMEs; the builder writes the build time, readers ignore them
  uint64_t time_2 = 0;
  uint64_t time_3 = 0;
};

struct ZdxEntry {
  char name[kNameUtf8Room];  // UTF-8, zero-terminated
  ZdxEntryInfo info;
  bool name_exact = true;  // false when the stored units hold an unpaired surrogate, which name shows as U+FFFD
};

struct ChunkHeader {
  uint32_t next_chunk = 0;
  uint32_t prev_chunk = 0;
};

// The two build stamps of a header made from a build time.
void set_build_stamps(ZdxHeader& header, uint64_t build_time);

struct Failure;
// Reads the 24-byte header into *header; returns a short read when the index ends inside it.
Failure read_zdx_header(FILE* index, ZdxHeader* header);

// Writes the 24-byte header: the failure of a short write, or none.
Failure write_zdx_header(FILE* index, const ZdxHeader& header);

// Reads one entry: the name, decoded to UTF-8, and its info. Returns what failed: a short read, or
// a name without a terminator in its first 256 units.
Failure read_zdx_entry(FILE* index, ZdxEntry* entry);

// Reads one entry from the bytes at hand, as read_zdx_entry reads it from a stream that holds
// only them: *used tells the entry's length. A caller holding kZdxEntryRoom bytes, or all that is
// left of the index, gets what read_zdx_entry would give.
Failure parse_zdx_entry(const uint8_t* bytes, size_t available, ZdxEntry* entry, size_t* used);

// Reads only the info of the entry at bytes, passing over its name, as parse_zdx_entry would read
// it: false where parse_zdx_entry would fail.
bool skim_zdx_entry(const uint8_t* bytes, size_t available, ZdxEntryInfo* info, size_t* used);

// Converts a UTF-8 name to its stored UTF-16 form (terminator included) in units[kNameUnitsMax].
// Returns the number of units, or 0 when the name is not well-formed UTF-8 or does not fit.
size_t encode_entry_name(const char* name, uint16_t* units);

// The most bytes an entry takes: its name's units with the terminator, and the info.
const size_t kZdxEntryRoom = 2 * kNameUnitsMax + kZdxEntryInfoSize;

// Lays one entry out in out (kZdxEntryRoom bytes) and returns its length, or 0 when the name is
// not one that encode_entry_name accepts.
size_t write_zdx_entry(uint8_t* out, const char* name, const ZdxEntryInfo& info);

// The chunk header at bytes (kChunkHeaderSize of them).
ChunkHeader read_chunk_header(const uint8_t* bytes);

// Lays out the header of chunk k as built in out: next k + 1, prev k - 1 (0 for chunk 0).
void write_chunk_header(uint8_t* out, uint32_t k);
