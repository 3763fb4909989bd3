// The member format ("ZOAGZIP1", the unpacked size, a gzip stream) and its codec over zlib. Both
// directions work in pieces, so that no member is ever held whole: the encoder takes a file's
// contents piece by piece and hands out the packed data in blocks; the decoder takes a member's
// bytes piece by piece and hands out the contents. The codec prints nothing: it returns a Failure,
// and the driver decides when to report it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"

struct z_stream_s;

// The magic that opens every member.
extern const uint8_t kMemberMagic[8];
const uint32_t kMemberMagicSize = 8;
// The magic, unpacked_size and the 10-byte gzip header.
const uint32_t kMemberHeaderSize = 22;
// CRC-32 and ISIZE after the deflate data.
const uint32_t kMemberTrailerSize = 8;
// Data of this many bytes or fewer is never a member.
const uint32_t kMemberMinimumSize = 14;

// A zlib stream created on first use and reset before every later member; one per thread.
struct CodecStream {
  z_stream_s* z = nullptr;
  bool inflating = false;  // which kind of stream z is, for its end
  CodecStream() = default;
  CodecStream(const CodecStream&) = delete;
  CodecStream& operator=(const CodecStream&) = delete;
  ~CodecStream();
};

// Lays out the 22-byte member header for contents of unpacked_size bytes in out.
void write_member_header(uint8_t* out, uint32_t unpacked_size);

// The CRC-32 of the bytes before and these (crc 0 to begin).
uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t count);
// The CRC-32 of two runs of bytes one after the other, from their CRC-32s and the second's length.
uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length);

// Takes bytes that the codec hands out; false stops the codec (the taker keeps its own reason).
using ByteSink = std::function<bool(const uint8_t* bytes, size_t length)>;

// A member being encoded from pieces of its contents given in order. The packed data (deflate
// data, CRC-32, size) goes to the sink in blocks of at most block.capacity bytes.
struct MemberEncoder {
  CodecStream* stream = nullptr;
  GrowBuffer* block = nullptr;  // where packed data gathers before it goes to the sink
  uint32_t size = 0;            // the contents' whole length
  uint32_t crc = 0;             // CRC-32 of the pieces so far
  uint64_t packed = 0;          // packed bytes made so far
  uint32_t fill = 0;            // of them, the bytes waiting in block
};

// Starts a member of size bytes (the header is the caller's: write_member_header).
Failure encode_begin(MemberEncoder& encoder, CodecStream& stream, GrowBuffer& block, uint32_t size);
// Compresses the next piece of the contents; the last piece ends the deflate stream and appends
// the CRC-32 and the size. The packed length is then encoder.packed.
Failure encode_piece(MemberEncoder& encoder, const uint8_t* piece, uint32_t length, bool last, const ByteSink& sink);

// A member being decoded from pieces of its bytes given in order; the contents go to the sink in
// blocks of at most out.capacity bytes. The result is the one that decoding the whole member in one
// call gives: the same contents, the same rejection, the same zlib code.
struct MemberDecoder {
  CodecStream* stream = nullptr;
  GrowBuffer* out = nullptr;
  uint32_t length = 0;  // the member's whole length
  uint64_t taken = 0;   // member bytes taken so far
  uint8_t head[kMemberHeaderSize] = {};
  int phase = 0;            // where in the member the next byte belongs (member_codec.cpp)
  int field = 0;            // the optional header field being read or skipped
  uint32_t field_left = 0;  // bytes of an optional header field still to skip
  uint8_t flags = 0;        // the gzip header's FLG
  uint32_t unpacked_size = 0;
  uint64_t room = 0;      // contents the deflate data may yield at most
  uint64_t produced = 0;  // contents handed out so far
  uint32_t in_out = 0;    // contents waiting in out
  Failure result;         // set once the member is rejected or inflate fails
  bool sink_stopped = false;
  // Bytes that repeat (a chain going round a loop): from repeat_from to repeat_until the member's
  // bytes repeat every repeat_period bytes. The deflate stream is then stopped at each block
  // boundary; a state met again at the same place of the period repeats for good, and whole turns
  // of it are counted without being decoded.
  uint64_t repeat_from = 0;
  uint64_t repeat_until = 0;
  uint64_t repeat_period = 0;                // 0: the bytes are not known to repeat
  uint64_t boundaries = 0;                   // block boundaries met in the repeating bytes
  uint64_t mark_saves = 1;                   // the count of them at which the next is kept
  uint64_t mark_at = 0;                      // the boundary kept (at a power of two of boundaries)...
  uint64_t mark_produced = 0;                // ...the contents made by then...
  int mark_data_type = -1;                   // ...zlib's data_type there...
  std::vector<uint8_t> mark_window;          // ...and its window
  uint64_t turn = 0;                         // once the state is seen to repeat: the bytes of one turn...
  uint64_t turn_made = 0;                    // ...and the contents it makes
  uint64_t pass_over = 0;                    // bytes counted already, which the caller is not to give
  uint64_t loop_from = 0;                    // the member's bytes from loop_from up to loop_until came
  uint64_t loop_until = 0;                   // round a loop of chunks read before
  bool framed = false;                       // the data opens with the magic: a member, not raw contents
  uint8_t trailer[kMemberTrailerSize] = {};  // the bytes after the deflate data, as far as the member has them
  uint32_t trailer_length = 0;
};

// Starts a member of length bytes.
void decode_begin(MemberDecoder& decoder, CodecStream& stream, GrowBuffer& out, uint32_t length);
// Takes the next bytes of the member (at most what is left of its length).
void decode_piece(MemberDecoder& decoder, const uint8_t* bytes, size_t count, const ByteSink& sink);
// After the member's last byte: the result, none when the contents are complete.
Failure decode_end(MemberDecoder& decoder, const ByteSink& sink);
// True once no byte the decoder is given can change its result or what it hands out: the member
// is rejected, its deflate stream and the trailer after it have ended, or its contents are its bytes as they stand and
// the sink takes no more.
bool decode_settled(const MemberDecoder& decoder);
// Takes the next count bytes of a settled member without looking at them; contents that are the
// member's bytes as they stand still count them in produced.
void decode_skip(MemberDecoder& decoder, uint64_t count);
// Says that the member's bytes from the next one up to until come round a loop of chunks read
// before: raw contents (no magic) are then refused, as a short read of those bytes, since they
// would be written as they stand, more of them than the store holds.
void decode_loops(MemberDecoder& decoder, uint64_t until);
// Says that the member's bytes from the next one up to until repeat every period bytes. After each
// decode_piece, decoder.pass_over may then name bytes that follow the piece and are counted
// already: the caller passes over them (and clears it) instead of giving them.
void decode_repeats(MemberDecoder& decoder, uint64_t period, uint64_t until);

// After a complete decoding: none when the member is raw contents, or when its trailer holds the
// CRC-32 of the contents (crc) and their length, and its unpacked_size that length too. What a
// test checks beyond what decoding needs.
Failure check_member_trailer(const MemberDecoder& decoder, uint32_t crc);
