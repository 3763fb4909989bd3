// Fuzz target: the member decoder over any bytes, and the encoder's round trip of the same bytes.
#include <cstdlib>
#include <cstring>

#include "format/member_codec.h"
#include "fuzz_harness.h"

// A deflate stream cannot expand beyond about 1032:1; this is the most the decoder may take for
// its output, whatever unpacked_size says.
static const uint64_t kExpansionMax = 1032;
static const uint64_t kExpansionSlack = 4096;

static GrowBuffer decoded;
static GrowBuffer member;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness_init();
  if (size > UINT32_MAX) return 0;
  uint32_t length = static_cast<uint32_t>(size);
  // A copy of exactly the input's size, so that a read past the member's end is caught.
  uint8_t* copy = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
  if (size != 0) memcpy(copy, data, size);

  uint32_t capacity_before = decoded.capacity;
  CodecResult result = decode_member(inflate_stream, copy, length, decoded);
  if (decoded.capacity > capacity_before && decoded.capacity > length * kExpansionMax + kExpansionSlack)
    harness_fault("the decoder took more memory than the member can fill");
  if (result.status == CodecStatus::ok) {
    if (result.length > decoded.capacity) harness_fault("the decoded length passes the output buffer");
    bool raw = length < kMemberMagicSize || memcmp(copy, kMemberMagic, kMemberMagicSize) != 0;
    if (raw && (result.length != length || memcmp(decoded.data, copy, length) != 0))
      harness_fault("data without the magic did not come back unchanged");
  } else if (result.status != CodecStatus::rejected && result.status != CodecStatus::inflate_failed) {
    harness_fault("the decoder failed for another reason than the member");
  }

  // Whatever the bytes, their member decodes back to them.
  CodecResult packed = encode_member(deflate_stream, packed_buffer, copy, length);
  if (packed.status != CodecStatus::ok) harness_fault("the encoder failed");
  ensure_capacity(member, kMemberHeaderSize + packed.length);
  fill_member_header(member.data, length);
  memcpy(member.data + kMemberHeaderSize, packed_buffer.data, packed.length);
  CodecResult back = decode_member(inflate_stream, member.data, kMemberHeaderSize + packed.length, decoded);
  if (back.status != CodecStatus::ok || back.length != length ||
      (length != 0 && memcmp(decoded.data, copy, length) != 0))
    harness_fault("an encoded member did not decode to its contents");
  free(copy);
  return 0;
}
