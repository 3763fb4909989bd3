// Fuzz target: the member decoder over any bytes, checked against zlib's own raw inflate of the
// same deflate data, and the encoder's round trip of the same bytes.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format/member_codec.h"
#include "fuzz_harness.h"
#include "record_util.h"

// A deflate stream cannot expand beyond about 1032:1; this is the most the decoder may take for
// its output, whatever unpacked_size says.
static const uint64_t kExpansionMax = 1032;
static const uint64_t kExpansionSlack = 4096;

static GrowBuffer decoded;
static GrowBuffer member;
static GrowBuffer packed_buffer;
static CodecStream inflate_stream;
static CodecStream deflate_stream;

// What the decoder made of a member, whole or in pieces.
struct CodecResult {
  FailureKind status = FailureKind::none;
  uint32_t length = 0;
  int zlib_code = 0;
};

static CodecResult decode_whole(const uint8_t* m, uint32_t length) {
  CodecResult result;
  Failure f = decode_member(inflate_stream, m, length, decoded, &result.length);
  result.status = f.kind;
  result.zlib_code = f.error;
  return result;
}

// The decoder fed in pieces of the given size must give what it gives in one piece.
static void check_pieces(const uint8_t* m, uint32_t length, size_t piece, const CodecResult& whole) {
  GrowBuffer block;
  ensure_capacity(block, 7);
  std::vector<uint8_t> contents;
  ByteSink sink = [&](const uint8_t* bytes, size_t count) {
    contents.insert(contents.end(), bytes, bytes + count);
    return true;
  };
  MemberDecoder decoder;
  decode_begin(decoder, inflate_stream, block, length);
  for (size_t at = 0; at < length; at += piece)
    decode_piece(decoder, m + at, std::min<size_t>(piece, length - at), sink);
  Failure f = decode_end(decoder, sink);
  if (f.kind != whole.status || f.error != whole.zlib_code) harness_fault("in pieces the decoder gives another result");
  if (whole.status == FailureKind::none &&
      (contents.size() != whole.length ||
       (whole.length != 0 && memcmp(contents.data(), decoded.data, whole.length) != 0)))
    harness_fault("in pieces the decoder gives other contents");
}

// Where the deflate data of a member with the magic starts, after the gzip header's optional
// fields; 0 when the header is refused (too short, wrong ID bytes, a field past the end).
static uint64_t deflate_start(const uint8_t* m, uint32_t length) {
  if (length < 22 || m[12] != 0x1F || m[13] != 0x8B) return 0;
  uint8_t flags = m[15];
  uint64_t p = 22;
  if (flags & 0x04) {
    if (length - p < 2) return 0;
    p += 2 + (m[p] | m[p + 1] << 8);
    if (p > length) return 0;
  }
  for (uint8_t field : {0x08, 0x10}) {
    if (!(flags & field)) continue;
    while (p < length && m[p] != 0) p++;
    if (p >= length) return 0;
    p++;
  }
  if (flags & 0x02) p += 2;
  return p > length ? 0 : p;
}

struct ZlibResult {
  int code = 0;
  std::vector<uint8_t> out;
};

// zlib's raw inflate of the deflate data in one call with Z_FINISH, with room bytes of output.
static ZlibResult zlib_inflate(const uint8_t* data, uint64_t length, uint64_t room) {
  ZlibResult result;
  result.out.resize(room);
  static uint8_t no_room;
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) harness_fault("inflateInit2 failed");
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = room != 0 ? result.out.data() : &no_room;
  z.avail_out = static_cast<uInt>(room);
  result.code = inflate(&z, Z_FINISH);
  result.out.resize(z.total_out);
  inflateEnd(&z);
  return result;
}

// A member with the magic must decode exactly as zlib decodes it with unpacked_size bytes of
// room. The oracle's room is cut at twice what any deflate data of this length can yield, so
// that a decoder that takes less room than unpacked_size is seen when that changes the result.
static void check_against_zlib(const uint8_t* m, uint32_t length, const CodecResult& result) {
  uint64_t p = deflate_start(m, length);
  if (p == 0) {
    if (result.status != FailureKind::invalid_compression)
      harness_fault("a member with a refused gzip header was decoded");
    return;
  }
  uint64_t unpacked_size = get_le32(m + 8);
  uint64_t oracle_cap = 2 * ((length - p) * kExpansionMax + kExpansionSlack);
  ZlibResult zlib = zlib_inflate(m + p, length - p, unpacked_size < oracle_cap ? unpacked_size : oracle_cap);
  if (zlib.code == Z_STREAM_END) {
    if (result.status != FailureKind::none) harness_fault("zlib decodes a member that the decoder refused");
    if (result.length != zlib.out.size() ||
        (!zlib.out.empty() && memcmp(decoded.data, zlib.out.data(), zlib.out.size()) != 0))
      harness_fault("the decoder's contents differ from zlib's");
  } else {
    if (result.status != FailureKind::inflate) harness_fault("the decoder took a member that zlib refuses");
    if (result.zlib_code != zlib.code) harness_fault("the decoder reports another zlib code than zlib");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness_init();
  if (size > UINT32_MAX) return 0;
  uint32_t length = static_cast<uint32_t>(size);
  // A copy of exactly the input's size, so that a read past the member's end is caught.
  uint8_t* copy = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
  if (size != 0) memcpy(copy, data, size);

  CodecResult result = decode_whole(copy, length);
  check_pieces(copy, length, 1 + length % 613, result);
  if (result.status == FailureKind::none) {
    if (result.length > decoded.capacity) harness_fault("the decoded length passes the output buffer");
  } else if (result.status != FailureKind::invalid_compression && result.status != FailureKind::inflate) {
    harness_fault("the decoder failed for another reason than the member");
  }
  if (length < kMemberMinimumSize) {
    if (result.status != FailureKind::invalid_compression) harness_fault("data of 13 bytes or fewer was not rejected");
  } else if (memcmp(copy, kMemberMagic, kMemberMagicSize) != 0) {
    if (result.status != FailureKind::none || result.length != length || memcmp(decoded.data, copy, length) != 0)
      harness_fault("data without the magic did not come back unchanged");
  } else {
    check_against_zlib(copy, length, result);
  }

  // Whatever the bytes, their member decodes back to them.
  CodecResult packed;
  if (failed(encode_member(deflate_stream, copy, length, packed_buffer, &packed.length)))
    harness_fault("the encoder failed");
  ensure_capacity(member, kMemberHeaderSize + packed.length);
  write_member_header(member.data, length);
  memcpy(member.data + kMemberHeaderSize, packed_buffer.data, packed.length);
  CodecResult back = decode_whole(member.data, kMemberHeaderSize + packed.length);
  if (back.status != FailureKind::none || back.length != length ||
      (length != 0 && memcmp(decoded.data, copy, length) != 0))
    harness_fault("an encoded member did not decode to its contents");
  free(copy);
  return 0;
}
