// Record helpers that only tests use.
#include "record_util.h"

#include <cstdlib>
#include <cstring>

// The blocks of the whole-member helpers.
static const uint32_t kHelperBlock = 1u << 16;

// Appends bytes at *used in buffer, doubling it as needed; false when it cannot grow.
static bool append_growing(GrowBuffer& buffer, uint64_t* used, const uint8_t* bytes, size_t count) {
  // Doubling starts from the present capacity, so many small appends cause few reallocations: a
  // new buffer asked for 70000 bytes goes from 0 to 65536 to 131072.
  uint64_t grown = buffer.capacity;
  while (grown < *used + count) grown = grown < kHelperBlock ? kHelperBlock : grown * 2;
  // Doubling from 2^31 passes the 32-bit limit even where the bytes would fit, so the exact need
  // is tried before giving up.
  if (grown > UINT32_MAX) grown = *used + count;
  if (grown > UINT32_MAX || !try_ensure_capacity(buffer, static_cast<uint32_t>(grown))) return false;
  memcpy(buffer.data + *used, bytes, count);
  *used += count;
  return true;
}

Failure decode_member(CodecStream& stream, const uint8_t* member, uint32_t length, GrowBuffer& output,
                      uint32_t* decoded_length) {
  GrowBuffer block;
  if (!try_ensure_capacity(block, kHelperBlock)) return failure_of(FailureKind::no_memory);
  uint64_t used = 0;
  bool no_memory = false;
  // Returning false asks the decoder to stop; no_memory keeps the reason, which the decoder's own
  // result may not show.
  ByteSink append = [&](const uint8_t* bytes, size_t count) {
    no_memory = !append_growing(output, &used, bytes, count);
    return !no_memory;
  };
  MemberDecoder decoder;
  decode_begin(decoder, stream, block, length);
  decode_piece(decoder, member, length, append);
  Failure result = decode_end(decoder, append);
  // A failure found by the decoder takes precedence over the refused append.
  if (!failed(result) && no_memory) result = failure_of(FailureKind::no_memory);
  *decoded_length = static_cast<uint32_t>(used);
  return result;
}

Failure encode_member(CodecStream& stream, const uint8_t* source, uint32_t size, GrowBuffer& packed,
                      uint32_t* packed_len) {
  GrowBuffer block;
  if (!try_ensure_capacity(block, kHelperBlock)) return failure_of(FailureKind::no_memory);
  uint64_t used = 0;
  ByteSink append = [&](const uint8_t* bytes, size_t count) { return append_growing(packed, &used, bytes, count); };
  MemberEncoder encoder;
  Failure result = encode_begin(encoder, stream, block, size);
  if (!failed(result)) result = encode_piece(encoder, source, size, true, append);
  // The sink refuses bytes only when packed cannot grow, so a cancelled encoding here means that
  // memory ran out.
  if (result.kind == FailureKind::cancelled) result = failure_of(FailureKind::no_memory);
  *packed_len = static_cast<uint32_t>(used);
  return result;
}

void write_zdx_entry_to(FILE* index, const char* name, const ZdxEntryInfo& info) {
  uint8_t bytes[kZdxEntryRoom];
  size_t length = write_zdx_entry(bytes, name, info);
  // A zero length means that no entry was produced; aborting keeps a test from going on with an
  // index that lacks it.
  if (length == 0) abort();
  write_exact(index, bytes, static_cast<uint32_t>(length));
}

void read_zdx_entry_or_end(FILE* index, ZdxEntry* entry) {
  Failure read = read_zdx_entry(index, entry);
  // report_failure ends the run, so callers get control back only with an entry that was read.
  if (failed(read)) report_failure(read, nullptr);
}
