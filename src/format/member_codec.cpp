// The member codec: level-1 raw deflate with the member's gzip framing, and its decoder.
#include "format/member_codec.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static const char kInitFailed[] = "\nError: zlib initialization error\n";
static const char kInflateFailed[] = "\nError: the compressed zlib/deflate input is wrong or incomplete (%d)\n";
static const char kDeflateIncomplete[] = "\nError: the file is too large to be compressed into a member\n";

const uint8_t kMemberMagic[8] = {'Z', 'O', 'A', 'G', 'Z', 'I', 'P', '1'};

// The gzip header of a member as encoded: ID1 ID2 CM FLG, MTIME 0, XFL 0 and OS 11 (NTFS).
static const uint8_t kGzipId1 = 0x1F;
static const uint8_t kGzipId2 = 0x8B;
static const uint8_t kGzipMethodDeflate = 0x08;
static const uint8_t kGzipOsNtfs = 0x0B;
// Offsets in a member.
static const uint32_t kUnpackedSizeOffset = 8;
static const uint32_t kGzipId1Offset = 12;
static const uint32_t kGzipId2Offset = 13;
static const uint32_t kGzipFlagsOffset = 15;
// gzip header flags that bring optional fields.
static const uint8_t kFlagHeaderCrc = 0x02;
static const uint8_t kFlagExtra = 0x04;
static const uint8_t kFlagName = 0x08;
static const uint8_t kFlagComment = 0x10;

// zlib settings: level 1, raw deflate with a 32 KiB window, memory level 9.
static const int kDeflateLevel = 1;
static const int kRawWindowBits = -15;
static const int kMemoryLevel = 9;
static const char kZlibInterfaceVersion[] = "1.2.3";

// A deflate stream cannot expand by more than 1032:1 (258 bytes from two bits); the slack covers
// a stream's first bytes.
static const uint64_t kInflateRatioMax = 1032;
static const uint64_t kInflateSlack = 4096;

CodecStream deflate_stream;
CodecStream inflate_stream;
GrowBuffer packed_buffer;

void fill_member_header(uint8_t* out, uint32_t unpacked_size) {
  memcpy(out, kMemberMagic, kMemberMagicSize);
  put_le32(out + kUnpackedSizeOffset, unpacked_size);
  out[12] = kGzipId1;
  out[13] = kGzipId2;
  out[14] = kGzipMethodDeflate;
  out[15] = 0;                 // FLG: no optional fields
  put_le32(out + 16, 0);       // MTIME
  out[20] = 0;                 // XFL
  out[21] = kGzipOsNtfs;
}

void write_member_header(FILE* out, uint32_t unpacked_size) {
  uint8_t header[kMemberHeaderSize];
  fill_member_header(header, unpacked_size);
  write_exact(out, header, sizeof header);
}

// Creates the stream record on first use; false when memory runs out (errno set).
static bool create_record(CodecStream& stream) {
  stream.z = static_cast<z_stream*>(calloc(1, sizeof(z_stream)));
  if (stream.z == nullptr) {
    errno = ENOMEM;
    return false;
  }
  stream.z->zalloc = Z_NULL;
  stream.z->zfree = Z_NULL;
  stream.z->opaque = Z_NULL;
  return true;
}

static CodecResult failure(CodecStatus status, int zlib_code = 0) {
  CodecResult result;
  result.status = status;
  result.zlib_code = zlib_code;
  return result;
}

// Creates or resets the deflate stream.
static CodecStatus prepare_deflate(CodecStream& stream) {
  if (stream.z != nullptr) {
    deflateReset(stream.z);
    return CodecStatus::ok;
  }
  if (!create_record(stream)) return CodecStatus::no_memory;
  if (deflateInit2_(stream.z, kDeflateLevel, Z_DEFLATED, kRawWindowBits, kMemoryLevel,
                    Z_DEFAULT_STRATEGY, kZlibInterfaceVersion, sizeof(z_stream)) != Z_OK) {
    free(stream.z);
    stream.z = nullptr;
    return CodecStatus::init_failed;
  }
  return CodecStatus::ok;
}

// Creates the inflate stream on first use and resets it before every use.
static CodecStatus prepare_inflate(CodecStream& stream) {
  if (stream.z == nullptr) {
    if (!create_record(stream)) return CodecStatus::no_memory;
    if (inflateInit2_(stream.z, kRawWindowBits, kZlibInterfaceVersion, sizeof(z_stream)) != Z_OK) {
      free(stream.z);
      stream.z = nullptr;
      return CodecStatus::init_failed;
    }
  }
  inflateReset(stream.z);
  return CodecStatus::ok;
}

CodecStatus encode_start(CodecStream& stream, GrowBuffer& packed, MemberEncoding& encoding, uint32_t size) {
  CodecStatus status = prepare_deflate(stream);
  if (status != CodecStatus::ok) return status;
  encoding = MemberEncoding();
  encoding.size = size;
  // The room is enough for any deflate stream of this input and the trailer, so zlib never waits
  // for room; growing it is there only should zlib still ask for more.
  uint64_t room = static_cast<uint64_t>(size) + size / 1000 + 21;
  uint64_t bound = static_cast<uint64_t>(deflateBound(stream.z, size)) + kMemberTrailerSize;
  if (bound > room) room = bound;
  if (room > UINT32_MAX) room = UINT32_MAX;
  if (!try_ensure_capacity(packed, static_cast<uint32_t>(room))) return CodecStatus::no_memory;
  return CodecStatus::ok;
}

CodecStatus encode_piece(CodecStream& stream, GrowBuffer& packed, MemberEncoding& encoding, const uint8_t* piece,
                         uint32_t length, bool last) {
  z_stream* z = stream.z;
  encoding.crc = static_cast<uint32_t>(crc32(encoding.crc, piece, length));
  // zlib makes the same stream whether it gets the contents in one piece or in several.
  int flush = last ? Z_FINISH : Z_NO_FLUSH;
  z->next_in = const_cast<Bytef*>(piece);
  z->avail_in = length;
  for (;;) {
    uint64_t produced = z->total_out;
    z->next_out = packed.data + produced;
    z->avail_out = static_cast<uInt>(packed.capacity - kMemberTrailerSize - produced);
    int code = deflate(z, flush);
    if (last ? code == Z_STREAM_END : z->avail_in == 0 && z->avail_out != 0) return CodecStatus::ok;
    if (code != Z_OK && code != Z_BUF_ERROR) return CodecStatus::deflate_incomplete;
    uint64_t grown = static_cast<uint64_t>(packed.capacity) * 2;
    if (grown > UINT32_MAX) grown = UINT32_MAX;
    if (grown <= packed.capacity) return CodecStatus::deflate_incomplete;
    if (!try_ensure_capacity(packed, static_cast<uint32_t>(grown))) return CodecStatus::no_memory;
  }
}

CodecResult encode_finish(CodecStream& stream, GrowBuffer& packed, const MemberEncoding& encoding) {
  uint32_t produced = static_cast<uint32_t>(stream.z->total_out);
  put_le32(packed.data + produced, encoding.crc);
  put_le32(packed.data + produced + 4, encoding.size);
  CodecResult result;
  result.length = produced + kMemberTrailerSize;
  return result;
}

CodecResult encode_member(CodecStream& stream, GrowBuffer& packed, const uint8_t* source,
                          uint32_t size) {
  MemberEncoding encoding;
  CodecStatus status = encode_start(stream, packed, encoding, size);
  if (status == CodecStatus::ok) status = encode_piece(stream, packed, encoding, source, size, true);
  if (status != CodecStatus::ok) return failure(status);
  return encode_finish(stream, packed, encoding);
}

// Moves p past a zero-terminated field; false when no zero byte comes before the end.
static bool skip_terminated(const uint8_t* member, uint32_t length, uint64_t* p) {
  while (*p < length && member[*p] != 0) (*p)++;
  if (*p >= length) return false;
  (*p)++;
  return true;
}

// The room decoding gives zlib: unpacked_size, but no more than deflate data of this length can
// expand to, so that a hostile size cannot claim memory the member cannot fill.
static uint32_t inflate_room(uint32_t unpacked_size, uint64_t deflate_length) {
  uint64_t expand_max = deflate_length * kInflateRatioMax + kInflateSlack;
  return unpacked_size < expand_max ? unpacked_size : static_cast<uint32_t>(expand_max);
}

uint32_t decoded_size_bound(const uint8_t* member, uint32_t length) {
  if (length < kMemberMinimumSize || memcmp(member, kMemberMagic, kMemberMagicSize) != 0) return length;
  return inflate_room(get_le32(member + kUnpackedSizeOffset), length);
}

CodecResult decode_member(CodecStream& stream, const uint8_t* member, uint32_t length,
                          GrowBuffer& output) {
  if (length < kMemberMinimumSize) return failure(CodecStatus::rejected);

  if (memcmp(member, kMemberMagic, kMemberMagicSize) != 0) {
    // Not a member: the data is the file's contents as they stand.
    if (!try_ensure_capacity(output, length)) return failure(CodecStatus::no_memory);
    memcpy(output.data, member, length);
    CodecResult result;
    result.length = length;
    return result;
  }

  uint32_t unpacked_size = get_le32(member + kUnpackedSizeOffset);
  if (member[kGzipId1Offset] != kGzipId1 || member[kGzipId2Offset] != kGzipId2)
    return failure(CodecStatus::rejected);
  if (length < kMemberHeaderSize) return failure(CodecStatus::rejected);

  uint8_t flags = member[kGzipFlagsOffset];
  uint64_t p = kMemberHeaderSize;
  if (flags & kFlagExtra) {
    if (length - p < 2) return failure(CodecStatus::rejected);
    p += 2 + get_le16(member + p);
    if (p > length) return failure(CodecStatus::rejected);
  }
  if ((flags & kFlagName) && !skip_terminated(member, length, &p)) return failure(CodecStatus::rejected);
  if ((flags & kFlagComment) && !skip_terminated(member, length, &p))
    return failure(CodecStatus::rejected);
  if (flags & kFlagHeaderCrc) p += 2;
  if (p > length) return failure(CodecStatus::rejected);

  uint64_t deflate_length = length - p;
  uint32_t room = inflate_room(unpacked_size, deflate_length);
  if (!try_ensure_capacity(output, room)) return failure(CodecStatus::no_memory);

  // zlib refuses a missing output address even for a room of 0.
  static Bytef no_room;
  uint8_t* out = output.data != nullptr ? output.data : &no_room;
  size_t fast_length = 0;
  if (fast_inflate(stream.fast, member + p, deflate_length, out, room, &fast_length)) {
    CodecResult result;
    result.length = static_cast<uint32_t>(fast_length);
    return result;
  }

  CodecStatus status = prepare_inflate(stream);
  if (status != CodecStatus::ok) return failure(status);
  z_stream* z = stream.z;
  z->next_in = const_cast<Bytef*>(member + p);
  z->avail_in = static_cast<uInt>(deflate_length);
  z->next_out = out;
  z->avail_out = room;
  int code = inflate(z, Z_FINISH);
  if (code != Z_STREAM_END) return failure(CodecStatus::inflate_failed, code);
  CodecResult result;
  result.length = static_cast<uint32_t>(z->total_out);
  return result;
}

void report_codec_failure(const CodecResult& result) {
  switch (result.status) {
    case CodecStatus::no_memory:
      errno = ENOMEM;
      fatal_system_error();
    case CodecStatus::init_failed:
      fatal_message(kInitFailed);
    case CodecStatus::inflate_failed:
      fatal_message(kInflateFailed, result.zlib_code);
    case CodecStatus::deflate_incomplete:
    case CodecStatus::ok:
    case CodecStatus::rejected:
      break;
  }
  fatal_message(kDeflateIncomplete);
}
