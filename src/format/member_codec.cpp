// The member codec: level-1 raw deflate with the member's gzip framing, and its decoder, both in
// pieces.
#include "format/member_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "format/crc32_fold.h"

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
// Sizes of the optional fields that have one.
static const uint32_t kExtraLengthSize = 2;
static const uint32_t kHeaderCrcSize = 2;

// zlib settings: level 1, raw deflate with a 32 KiB window, memory level 9.
static const int kDeflateLevel = 1;
static const int kRawWindowBits = -15;
static const int kMemoryLevel = 9;
static const char kZlibInterfaceVersion[] = "1.2.3";

// A deflate stream cannot expand by more than 1032:1 (258 bytes from two bits); the slack covers
// a stream's first bytes.
static const uint64_t kInflateRatioMax = 1032;
static const uint64_t kInflateSlack = 4096;

// What the decoder does with the member's next byte.
enum DecodePhase {
  kFixedHeader,  // the magic, unpacked_size and the 10-byte gzip header
  kExtraLength,  // FEXTRA's two length bytes
  kSkipField,    // the rest of FEXTRA, or FHCRC
  kName,         // FNAME, up to its zero byte
  kComment,      // FCOMMENT, up to its zero byte
  kDeflate,      // raw deflate data
  kTrailer,      // the bytes after the deflate data: kept for a test, the decoding does not look at them
  kRaw,          // no magic: the bytes are the contents as they stand
  kIgnore,       // the stream has ended or the member failed: the rest is not looked at
};

CodecStream::~CodecStream() {
  if (z == nullptr) return;
  if (inflating)
    inflateEnd(z);
  else
    deflateEnd(z);
  free(z);
}

void write_member_header(uint8_t* out, uint32_t unpacked_size) {
  memcpy(out, kMemberMagic, kMemberMagicSize);
  put_le32(out + kUnpackedSizeOffset, unpacked_size);
  out[12] = kGzipId1;
  out[13] = kGzipId2;
  out[14] = kGzipMethodDeflate;
  out[15] = 0;            // FLG: no optional fields
  put_le32(out + 16, 0);  // MTIME
  out[20] = 0;            // XFL
  out[21] = kGzipOsNtfs;
}

// Creates the stream record on first use: false when memory runs out.
static bool create_record(CodecStream& stream, bool for_inflate) {
  stream.z = static_cast<z_stream*>(calloc(1, sizeof(z_stream)));
  if (stream.z == nullptr) return false;
  stream.z->zalloc = Z_NULL;
  stream.z->zfree = Z_NULL;
  stream.z->opaque = Z_NULL;
  stream.inflating = for_inflate;
  return true;
}

static Failure prepare_deflate(CodecStream& stream) {
  if (stream.z != nullptr) {
    deflateReset(stream.z);
    return Failure();
  }
  if (!create_record(stream, false)) return failure_of(FailureKind::no_memory);
  int code = deflateInit2_(stream.z, kDeflateLevel, Z_DEFLATED, kRawWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY,
                           kZlibInterfaceVersion, sizeof(z_stream));
  if (code != Z_OK) {
    free(stream.z);
    stream.z = nullptr;
    return failure_of(code == Z_MEM_ERROR ? FailureKind::no_memory : FailureKind::codec_init);
  }
  return Failure();
}

static Failure prepare_inflate(CodecStream& stream) {
  if (stream.z == nullptr) {
    if (!create_record(stream, true)) return failure_of(FailureKind::no_memory);
    int code = inflateInit2_(stream.z, kRawWindowBits, kZlibInterfaceVersion, sizeof(z_stream));
    if (code != Z_OK) {
      free(stream.z);
      stream.z = nullptr;
      return failure_of(code == Z_MEM_ERROR ? FailureKind::no_memory : FailureKind::codec_init);
    }
  }
  inflateReset(stream.z);
  return Failure();
}

Failure encode_begin(MemberEncoder& encoder, CodecStream& stream, GrowBuffer& block, uint32_t size) {
  encoder = MemberEncoder();
  encoder.stream = &stream;
  encoder.block = &block;
  encoder.size = size;
  if (block.capacity < kMemberTrailerSize) return failure_of(FailureKind::no_memory);
  return prepare_deflate(stream);
}

// Hands out the block when it is full (or, with all set, whatever it holds).
static bool hand_out(MemberEncoder& encoder, const ByteSink& sink, bool all) {
  if (encoder.fill == 0 || (!all && encoder.fill < encoder.block->capacity)) return true;
  uint32_t fill = encoder.fill;
  encoder.fill = 0;
  return sink(encoder.block->data, fill);
}

Failure encode_piece(MemberEncoder& encoder, const uint8_t* piece, uint32_t length, bool last, const ByteSink& sink) {
  z_stream* z = encoder.stream->z;
  GrowBuffer& block = *encoder.block;
  encoder.crc = crc32_update(encoder.crc, piece, length);
  // zlib makes the same stream whether it gets the contents in one piece or in several, and
  // whatever room it is given for its output.
  int flush = last ? Z_FINISH : Z_NO_FLUSH;
  z->next_in = const_cast<Bytef*>(piece);
  z->avail_in = length;
  for (;;) {
    z->next_out = block.data + encoder.fill;
    z->avail_out = block.capacity - encoder.fill;
    int code = deflate(z, flush);
    uint32_t made = block.capacity - encoder.fill - z->avail_out;
    encoder.fill += made;
    encoder.packed += made;
    bool room_left = z->avail_out != 0;
    if (!hand_out(encoder, sink, false)) return failure_of(FailureKind::cancelled);
    if (last ? code == Z_STREAM_END : z->avail_in == 0 && room_left) break;
    if (code != Z_OK && code != Z_BUF_ERROR) return failure_of(FailureKind::codec_init);
  }
  if (!last) return Failure();
  uint8_t trailer[kMemberTrailerSize];
  put_le32(trailer, encoder.crc);
  put_le32(trailer + 4, encoder.size);
  for (uint8_t byte : trailer) {
    block.data[encoder.fill++] = byte;
    encoder.packed++;
    if (!hand_out(encoder, sink, false)) return failure_of(FailureKind::cancelled);
  }
  if (!hand_out(encoder, sink, true)) return failure_of(FailureKind::cancelled);
  return Failure();
}

// The room decoding gives zlib: unpacked_size, but no more than deflate data of this length can
// expand to, so that a hostile size cannot claim what the member cannot fill.
static uint64_t inflate_room(uint32_t unpacked_size, uint64_t deflate_length) {
  uint64_t expand_max = deflate_length * kInflateRatioMax + kInflateSlack;
  return unpacked_size < expand_max ? unpacked_size : expand_max;
}

void decode_begin(MemberDecoder& decoder, CodecStream& stream, GrowBuffer& out, uint32_t length) {
  decoder = MemberDecoder();
  decoder.stream = &stream;
  decoder.out = &out;
  decoder.length = length;
  decoder.phase = kFixedHeader;
  if (length < kMemberMinimumSize || out.capacity == 0) {
    decoder.result =
        failure_of(length < kMemberMinimumSize ? FailureKind::invalid_compression : FailureKind::no_memory);
    decoder.phase = kIgnore;
  }
}

static void fail(MemberDecoder& decoder, const Failure& failure) {
  decoder.result = failure;
  decoder.phase = kIgnore;
}

// Passes the contents waiting in out to the sink.
static void flush_out(MemberDecoder& decoder, const ByteSink& sink) {
  if (decoder.in_out == 0) return;
  if (!decoder.sink_stopped && !sink(decoder.out->data, decoder.in_out)) decoder.sink_stopped = true;
  decoder.in_out = 0;
}

static void emit(MemberDecoder& decoder, const uint8_t* bytes, size_t count, const ByteSink& sink) {
  while (count > 0) {
    uint32_t room = decoder.out->capacity - decoder.in_out;
    uint32_t piece = count < room ? static_cast<uint32_t>(count) : room;
    memcpy(decoder.out->data + decoder.in_out, bytes, piece);
    decoder.in_out += piece;
    decoder.produced += piece;
    bytes += piece;
    count -= piece;
    if (decoder.in_out == decoder.out->capacity) flush_out(decoder, sink);
  }
}

// The optional header fields in the order they stand, after the fixed header.
enum HeaderField { kNoField, kExtraField, kNameField, kCommentField, kHeaderCrcField };

// Goes on after the field done: to the next optional field that the flags announce, else to the
// deflate data.
static void next_field(MemberDecoder& decoder, int done) {
  uint64_t p = decoder.taken;
  uint8_t flags = decoder.flags;
  if (done < kExtraField && (flags & kFlagExtra)) {
    if (decoder.length - p < kExtraLengthSize) return fail(decoder, failure_of(FailureKind::invalid_compression));
    decoder.phase = kExtraLength;
    decoder.field = kExtraField;
    decoder.field_left = kExtraLengthSize;
    return;
  }
  if (done < kNameField && (flags & kFlagName)) {
    decoder.phase = kName;
    decoder.field = kNameField;
    return;
  }
  if (done < kCommentField && (flags & kFlagComment)) {
    decoder.phase = kComment;
    decoder.field = kCommentField;
    return;
  }
  if (done < kHeaderCrcField && (flags & kFlagHeaderCrc)) {
    // The header CRC is skipped, not checked.
    if (p + kHeaderCrcSize > decoder.length) return fail(decoder, failure_of(FailureKind::invalid_compression));
    decoder.phase = kSkipField;
    decoder.field = kHeaderCrcField;
    decoder.field_left = kHeaderCrcSize;
    return;
  }
  Failure prepared = prepare_inflate(*decoder.stream);
  if (failed(prepared)) return fail(decoder, prepared);
  decoder.room = inflate_room(decoder.unpacked_size, decoder.length - p);
  decoder.phase = kDeflate;
}

// Keeps the first bytes after the deflate data, as many as a trailer has.
static void keep_trailer(MemberDecoder& decoder, const uint8_t* bytes, size_t count) {
  size_t piece = kMemberTrailerSize - decoder.trailer_length;
  if (count < piece) piece = count;
  if (piece > 0) memcpy(decoder.trailer + decoder.trailer_length, bytes, piece);
  decoder.trailer_length += static_cast<uint32_t>(piece);
  if (decoder.trailer_length == kMemberTrailerSize) decoder.phase = kIgnore;
}

// The window zlib holds: the last contents, up to 32 KiB.
static void window_of(z_stream* z, std::vector<uint8_t>& window) {
  window.resize(32768);
  uInt length = 0;
  if (inflateGetDictionary(z, window.data(), &length) != Z_OK) length = 0;
  window.resize(length);
}

// At a block boundary in repeating bytes. zlib's state there is its window, its bit buffer (the
// last bits of the bytes taken, so the same at the same place of the period) and the last-block
// flag: once all of them are those of the boundary kept, the decoding repeats for good what it did
// since, a turn. Then, at a boundary a whole number of turns on, whole turns are counted and passed
// over, as many as keep the contents below the room and leave a turn before the repeating bytes
// end. Turns that make contents may be passed over too: a turn never ends the stream (the first
// would have), nor can the rest of a turn and the zero bytes after the repeating ones (zero bits
// never make a last block), so such a member always fails, and what it handed out is dropped; the
// decoding of what is left gives the same failure and length as decoding every turn.
static void at_boundary(MemberDecoder& decoder, z_stream* z) {
  uint64_t at = decoder.taken - z->avail_in;
  // The bit buffer holds up to four bytes: they must be repeating ones.
  if (at < decoder.repeat_from + 8 || (z->data_type & 64) != 0) return;
  if (decoder.turn == 0) {
    uint64_t period = decoder.repeat_period;
    bool same_place = (at - decoder.repeat_from) % period == (decoder.mark_at - decoder.repeat_from) % period;
    if (decoder.mark_data_type == z->data_type && same_place && at > decoder.mark_at) {
      std::vector<uint8_t> window;
      window_of(z, window);
      if (window == decoder.mark_window) {
        decoder.turn = at - decoder.mark_at;
        decoder.turn_made = decoder.produced - decoder.mark_produced;
        decoder.mark_at = at;
        decoder.mark_window = std::vector<uint8_t>();
      }
    }
    if (decoder.turn == 0) {
      if (++decoder.boundaries == decoder.mark_saves) {
        decoder.mark_saves *= 2;
        decoder.mark_at = at;
        decoder.mark_produced = decoder.produced;
        decoder.mark_data_type = z->data_type;
        window_of(z, decoder.mark_window);
      }
      return;
    }
  }
  if ((at - decoder.mark_at) % decoder.turn != 0 || z->data_type != decoder.mark_data_type) return;
  decoder.repeat_period = 0;  // nothing more to look for
  uint64_t turns = at < decoder.repeat_until ? (decoder.repeat_until - at) / decoder.turn : 0;
  turns = turns > 1 ? turns - 1 : 0;
  // Each turn must end below the room: at the room zlib can take no more input.
  uint64_t made = decoder.turn_made;
  if (made > 0)
    turns = decoder.produced < decoder.room ? std::min(turns, (decoder.room - decoder.produced - 1) / made) : 0;
  uint64_t skip = turns * decoder.turn;
  decoder.produced += turns * made;
  // What those turns make is not handed out: only where it stops in out counts.
  if (made > 0) decoder.in_out = static_cast<uint32_t>((decoder.in_out + turns * made) % decoder.out->capacity);
  if (skip <= z->avail_in) {
    z->next_in += skip;
    z->avail_in -= static_cast<uInt>(skip);
  } else {
    decoder.pass_over = skip - z->avail_in;
    decoder.taken += decoder.pass_over;
    z->next_in += z->avail_in;
    z->avail_in = 0;
  }
}

// Feeds deflate data to zlib; finish tells it that no more will come.
static void inflate_some(MemberDecoder& decoder, const uint8_t* bytes, size_t count, bool finish,
                         const ByteSink& sink) {
  z_stream* z = decoder.stream->z;
  z->next_in = const_cast<Bytef*>(bytes);
  z->avail_in = static_cast<uInt>(count);
  for (;;) {
    if (decoder.in_out == decoder.out->capacity) flush_out(decoder, sink);
    uint64_t room_left = decoder.room - decoder.produced;
    uint64_t space = decoder.out->capacity - decoder.in_out;
    bool capped = room_left <= space;
    z->next_out = decoder.out->data + decoder.in_out;
    z->avail_out = static_cast<uInt>(capped ? room_left : space);
    uInt offered = z->avail_out;
    // In repeating bytes zlib stops at each block boundary (Z_BLOCK), where its state is known.
    int code = inflate(z, finish ? Z_FINISH : decoder.repeat_period != 0 ? Z_BLOCK : Z_NO_FLUSH);
    uInt made = offered - z->avail_out;
    decoder.in_out += made;
    decoder.produced += made;
    if (code == Z_STREAM_END) {
      // The trailer and anything after it do not change the contents; the trailer is kept.
      decoder.phase = kTrailer;
      keep_trailer(decoder, z->next_in, z->avail_in);
      return;
    }
    if (code != Z_OK && code != Z_BUF_ERROR) return fail(decoder, Failure{FailureKind::inflate, code, 0, 0});
    if (code == Z_OK && !finish && decoder.repeat_period != 0 && (z->data_type & 128) != 0) {
      at_boundary(decoder, z);
      if (z->avail_in == 0) return;
      continue;
    }
    if (z->avail_out != 0) {
      // zlib stopped for want of input: with all of it given, the stream is incomplete.
      if (finish || z->avail_in != 0) return fail(decoder, Failure{FailureKind::inflate, Z_BUF_ERROR, 0, 0});
      return;
    }
    if (capped && offered == 0) {
      // No room is left and zlib needs some: the stream yields more than the member may.
      if (z->avail_in != 0 || finish) return fail(decoder, Failure{FailureKind::inflate, Z_BUF_ERROR, 0, 0});
      return;
    }
  }
}

void decode_piece(MemberDecoder& decoder, const uint8_t* bytes, size_t count, const ByteSink& sink) {
  while (count > 0 && decoder.phase != kIgnore) {
    switch (decoder.phase) {
      case kFixedHeader: {
        uint64_t want = decoder.length < kMemberHeaderSize ? decoder.length : kMemberHeaderSize;
        size_t piece =
            static_cast<size_t>(want - decoder.taken) < count ? static_cast<size_t>(want - decoder.taken) : count;
        uint64_t before = decoder.taken;
        memcpy(decoder.head + before, bytes, piece);
        decoder.taken += piece;
        bytes += piece;
        count -= piece;
        if (before < kMemberMagicSize && decoder.taken >= kMemberMagicSize) {
          if (memcmp(decoder.head, kMemberMagic, kMemberMagicSize) != 0) {
            // Not a member: the data is the file's contents as they stand.
            decoder.phase = kRaw;
            emit(decoder, decoder.head, static_cast<size_t>(decoder.taken), sink);
            break;
          }
          decoder.framed = true;
          if (decoder.length < kMemberHeaderSize) {
            fail(decoder, failure_of(FailureKind::invalid_compression));
            break;
          }
        }
        if (decoder.taken < kMemberHeaderSize) break;
        if (decoder.head[kGzipId1Offset] != kGzipId1 || decoder.head[kGzipId2Offset] != kGzipId2) {
          fail(decoder, failure_of(FailureKind::invalid_compression));
          break;
        }
        decoder.unpacked_size = get_le32(decoder.head + kUnpackedSizeOffset);
        decoder.flags = decoder.head[kGzipFlagsOffset];
        next_field(decoder, kNoField);
        break;
      }
      case kExtraLength:
        decoder.head[kExtraLengthSize - decoder.field_left] = *bytes++;
        count--;
        decoder.taken++;
        if (--decoder.field_left == 0) {
          decoder.field_left = get_le16(decoder.head);
          if (decoder.taken + decoder.field_left > decoder.length) {
            fail(decoder, failure_of(FailureKind::invalid_compression));
            break;
          }
          decoder.phase = kSkipField;
          if (decoder.field_left == 0) next_field(decoder, kExtraField);
        }
        break;
      case kSkipField: {
        size_t piece = decoder.field_left < count ? decoder.field_left : count;
        bytes += piece;
        count -= piece;
        decoder.taken += piece;
        decoder.field_left -= static_cast<uint32_t>(piece);
        if (decoder.field_left == 0) next_field(decoder, decoder.field);
        break;
      }
      case kName:
      case kComment: {
        const uint8_t* zero = static_cast<const uint8_t*>(memchr(bytes, 0, count));
        size_t piece = zero == nullptr ? count : static_cast<size_t>(zero - bytes) + 1;
        bytes += piece;
        count -= piece;
        decoder.taken += piece;
        if (zero != nullptr) next_field(decoder, decoder.field);
        break;
      }
      case kDeflate: {
        decoder.taken += count;
        // With the member's last bytes zlib is told that no more will come: a stream that ends
        // there then keeps no window (a copy of all it makes, for most members).
        bool last = decoder.taken == decoder.length && decoder.repeat_period == 0;
        inflate_some(decoder, bytes, count, last, sink);
        count = 0;
        break;
      }
      case kRaw:
        if (decoder.taken < decoder.loop_until) {
          fail(decoder, failure_of(FailureKind::short_read, decoder.loop_until - decoder.loop_from));
          break;
        }
        decoder.taken += count;
        emit(decoder, bytes, count, sink);
        count = 0;
        break;
      case kTrailer:
        keep_trailer(decoder, bytes, count);
        count = 0;
        break;
    }
  }
}

Failure decode_end(MemberDecoder& decoder, const ByteSink& sink) {
  switch (decoder.phase) {
    case kDeflate:
      inflate_some(decoder, nullptr, 0, true, sink);
      break;
    case kIgnore:
    case kRaw:
    case kTrailer:
      break;
    default:
      // A zero-terminated field with no zero byte before the member's end.
      fail(decoder, failure_of(FailureKind::invalid_compression));
      break;
  }
  if (!failed(decoder.result)) flush_out(decoder, sink);
  return decoder.result;
}

bool decode_settled(const MemberDecoder& decoder) {
  return decoder.phase == kIgnore || (decoder.phase == kRaw && decoder.sink_stopped);
}

void decode_loops(MemberDecoder& decoder, uint64_t until) {
  decoder.loop_from = decoder.taken;
  decoder.loop_until = until;
}

void decode_repeats(MemberDecoder& decoder, uint64_t period, uint64_t until) {
  decoder.repeat_from = decoder.taken;
  decoder.repeat_until = until;
  decoder.repeat_period = period;
}

void decode_skip(MemberDecoder& decoder, uint64_t count) {
  decoder.taken += count;
  if (decoder.phase == kRaw) decoder.produced += count;
}

uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t count) {
  static const Crc32Folding way = crc32_folding();
  if (way != Crc32Folding::none && count >= kCrc32FoldMinimum) {
    size_t folded = count - count % kCrc32FoldStep;
    crc = crc32_fold(way, crc, bytes, folded);
    bytes += folded;
    count -= folded;
  }
  return static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(count)));
}

uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length) {
  return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(second_length)));
}

Failure check_member_trailer(const MemberDecoder& decoder, uint32_t crc) {
  if (!decoder.framed) return Failure();
  if (decoder.trailer_length < kMemberTrailerSize)
    return failure_of(FailureKind::no_trailer, kMemberTrailerSize - decoder.trailer_length);
  uint32_t stored_crc = get_le32(decoder.trailer);
  if (stored_crc != crc) return failure_of(FailureKind::crc_mismatch, crc, stored_crc);
  uint32_t stored_length = get_le32(decoder.trailer + 4);
  // ISIZE is the length modulo 2^32; unpacked_size must be the length itself.
  if (stored_length != static_cast<uint32_t>(decoder.produced))
    return failure_of(FailureKind::length_mismatch, decoder.produced, stored_length);
  if (decoder.unpacked_size != decoder.produced)
    return failure_of(FailureKind::length_mismatch, decoder.produced, decoder.unpacked_size);
  return Failure();
}
