// The ZDX index and ZPK chunk-store record operations.
#include "format/archive_format.h"

#include "core/checked_io.h"
#include "core/failure.h"
#include "platform/platform.h"

// Multipliers of the two build stamps.
static const uint32_t kStampLowFactor = 123;
static const uint32_t kStampHighFactor = 456;

// Each half of the 64-bit time is cut to 32 bits before it is multiplied, so the products wrap
// modulo 2^32 and nothing carries from the low stamp into the high one. A time of 0x100000002
// gives 246 (2 * 123) and 456 (1 * 456).
void set_build_stamps(ZdxHeader& header, uint64_t build_time) {
  header.build_stamp_low = static_cast<uint32_t>(build_time) * kStampLowFactor;
  header.build_stamp_high = static_cast<uint32_t>(build_time >> 32) * kStampHighFactor;
}

// Reads count bytes; the failure names the bytes missing.
static Failure read_field(FILE* index, uint8_t* bytes, size_t count) {
  size_t got = read_stream_unlocked(index, bytes, count);
  if (got == count) return Failure();
  return failure_of(FailureKind::short_read, count - got);
}

// A short read leaves the header as it was. The two stamps do not lie side by side: file_count
// stands between them, and write_zdx_header has to keep the same offsets.
Failure read_zdx_header(FILE* index, ZdxHeader* header) {
  uint8_t bytes[kZdxHeaderSize];
  Failure read = read_field(index, bytes, sizeof bytes);
  if (failed(read)) return read;
  header->version = get_le32(bytes + 0);
  header->chunk_size = get_le32(bytes + 4);
  header->total_chunks = get_le32(bytes + 8);
  header->build_stamp_low = get_le32(bytes + 12);
  header->file_count = get_le32(bytes + 16);
  header->build_stamp_high = get_le32(bytes + 20);
  return Failure();
}

Failure write_zdx_header(FILE* index, const ZdxHeader& header) {
  uint8_t bytes[kZdxHeaderSize];
  put_le32(bytes + 0, header.version);
  put_le32(bytes + 4, header.chunk_size);
  put_le32(bytes + 8, header.total_chunks);
  put_le32(bytes + 12, header.build_stamp_low);
  put_le32(bytes + 16, header.file_count);
  put_le32(bytes + 20, header.build_stamp_high);
  return write_all(index, bytes, sizeof bytes);
}

static uint64_t get_le64(const uint8_t* in) {
  return static_cast<uint64_t>(get_le32(in)) | static_cast<uint64_t>(get_le32(in + 4)) << 32;
}

static void put_le64(uint8_t* out, uint64_t value) {
  put_le32(out, static_cast<uint32_t>(value));
  put_le32(out + 4, static_cast<uint32_t>(value >> 32));
}

// An entry's info from its bytes.
static void decode_info(const uint8_t* bytes, ZdxEntryInfo* info) {
  info->stored_size = get_le32(bytes + 0);
  info->first_chunk = get_le32(bytes + 4);
  info->chunk_count = get_le32(bytes + 8);
  info->time_1 = get_le64(bytes + 12);
  info->time_2 = get_le64(bytes + 20);
  info->time_3 = get_le64(bytes + 28);
}

// The entry from its stored name's units (the terminator included) and its info's bytes.
static void decode_entry(const uint16_t* units, size_t count, const uint8_t* bytes, ZdxEntry* entry) {
  // 255 units take at most 765 bytes of UTF-8 (an unpaired surrogate becomes the 3-byte U+FFFD),
  // so the room always suffices.
  utf16_to_utf8(units, entry->name, sizeof entry->name);
  entry->name_exact = true;
  // The terminator is left out of the check but may be read as units[i + 1], so a high surrogate
  // at the very end finds 0 there and counts as unpaired.
  for (size_t i = 0; i + 1 < count; i++) {
    bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF, low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
    bool next_low = units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    if (low || (high && !next_low)) entry->name_exact = false;
    // Steps over the low half of a pair, which the next turn would take for an unpaired one: D83D
    // DE00 stays exact, D83D 0041 does not.
    if (high && next_low) i++;
  }
  decode_info(bytes, &entry->info);
}

Failure read_zdx_entry(FILE* index, ZdxEntry* entry) {
  uint16_t units[kNameUnitsMax];
  size_t count = 0;
  for (;;) {
    if (count == kNameUnitsMax) return failure_of(FailureKind::name_too_long);
    uint8_t unit_bytes[2];
    Failure read = read_field(index, unit_bytes, sizeof unit_bytes);
    if (failed(read)) return read;
    // The terminator is stored XORed like the other units, so the test for the end has to come
    // after decoding.
    uint16_t unit = static_cast<uint16_t>(get_le16(unit_bytes) ^ kNameXor);
    units[count++] = unit;
    if (unit == 0) break;
  }
  uint8_t bytes[kZdxEntryInfoSize];
  Failure read = read_field(index, bytes, sizeof bytes);
  if (failed(read)) return read;
  decode_entry(units, count, bytes, entry);
  return Failure();
}

Failure parse_zdx_entry(const uint8_t* bytes, size_t available, ZdxEntry* entry, size_t* used) {
  uint16_t units[kNameUnitsMax];
  size_t count = 0, at = 0;
  for (;;) {
    if (count == kNameUnitsMax) return failure_of(FailureKind::name_too_long);
    // at grows by 2 only after this test, so it never passes available and the unsigned difference
    // cannot wrap. With one byte left the failure reports 1 missing, counted to the end of this
    // unit, not of the entry.
    if (available - at < 2) return failure_of(FailureKind::short_read, 2 - (available - at));
    uint16_t unit = static_cast<uint16_t>(get_le16(bytes + at) ^ kNameXor);
    at += 2;
    units[count++] = unit;
    if (unit == 0) break;
  }
  if (available - at < kZdxEntryInfoSize)
    return failure_of(FailureKind::short_read, kZdxEntryInfoSize - (available - at));
  decode_entry(units, count, bytes + at, entry);
  *used = at + kZdxEntryInfoSize;
  return Failure();
}

// Keeps the same name limit as parse_zdx_entry but stores no units and makes no UTF-8. A name that
// is too long and bytes that run out both give false; parse_zdx_entry on the same bytes tells
// which.
bool skim_zdx_entry(const uint8_t* bytes, size_t available, ZdxEntryInfo* info, size_t* used) {
  size_t at = 0;
  for (size_t count = 0;; count++) {
    if (count == kNameUnitsMax || available - at < 2) return false;
    uint16_t unit = static_cast<uint16_t>(get_le16(bytes + at) ^ kNameXor);
    at += 2;
    if (unit == 0) break;
  }
  if (available - at < kZdxEntryInfoSize) return false;
  decode_info(bytes + at, info);
  *used = at + kZdxEntryInfoSize;
  return true;
}

size_t encode_entry_name(const char* name, uint16_t* units) { return utf8_to_utf16(name, units, kNameUnitsMax); }

// No size is passed, so out must have room for the whole entry, at most 2 * kNameUnitsMax +
// kZdxEntryInfoSize bytes. The count includes the terminator: "ab" takes 3 units, so the info
// starts at byte 6. A result of 0 means the name could not be encoded and out is untouched.
size_t write_zdx_entry(uint8_t* out, const char* name, const ZdxEntryInfo& info) {
  uint16_t units[kNameUnitsMax];
  size_t count = encode_entry_name(name, units);
  if (count == 0) return 0;
  for (size_t i = 0; i < count; i++) {
    uint16_t unit = static_cast<uint16_t>(units[i] ^ kNameXor);
    out[2 * i] = static_cast<uint8_t>(unit);
    out[2 * i + 1] = static_cast<uint8_t>(unit >> 8);
  }
  uint8_t* bytes = out + 2 * count;
  // These offsets have to match those in decode_info, which the entry readers share.
  put_le32(bytes + 0, info.stored_size);
  put_le32(bytes + 4, info.first_chunk);
  put_le32(bytes + 8, info.chunk_count);
  put_le64(bytes + 12, info.time_1);
  put_le64(bytes + 20, info.time_2);
  put_le64(bytes + 28, info.time_3);
  return 2 * count + kZdxEntryInfoSize;
}

ChunkHeader read_chunk_header(const uint8_t* bytes) {
  ChunkHeader header;
  header.next_chunk = get_le32(bytes);
  header.prev_chunk = get_le32(bytes + 4);
  return header;
}

// The links follow from k alone: chunk 5 gets next 6 and prev 4. Chunk 0 gets prev 0 because k - 1
// would wrap, so a prev of 0 does not tell chunk 0 from chunk 1. Nothing here marks a last chunk;
// it too names k + 1.
void write_chunk_header(uint8_t* out, uint32_t k) {
  put_le32(out, k + 1);
  put_le32(out + 4, k == 0 ? 0 : k - 1);
}
