// The member format ("ZOAGZIP1", the unpacked size, a gzip stream) and its codec over zlib.
// The codec works only on the stream and buffers it is given and prints nothing: it returns a
// CodecResult, and the driver decides what to say.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/checked_io.h"
#include "format/fast_inflate.h"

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

// A zlib stream created on first use and reset before every later member, and for decoding the
// fast decoder that is tried first.
struct CodecStream {
  z_stream_s* z = nullptr;
  FastInflater fast;
};

// The process-wide streams and buffer of the single-threaded drivers.
extern CodecStream deflate_stream;
extern CodecStream inflate_stream;
extern GrowBuffer packed_buffer;

enum class CodecStatus {
  ok,
  rejected,            // decode: not a member this codec reads
  no_memory,           // a stream record or a buffer could not be had
  init_failed,         // deflateInit2_ or inflateInit2_ failed
  inflate_failed,      // inflate ended with zlib_code instead of Z_STREAM_END
  deflate_incomplete,  // deflate did not finish the stream in the room a member can have
};

struct CodecResult {
  CodecStatus status = CodecStatus::ok;
  uint32_t length = 0;  // packed_len (encode) or the decoded length (decode)
  int zlib_code = 0;    // zlib's result code for inflate_failed
};

// Writes the 22-byte member header for contents of unpacked_size bytes into out.
void fill_member_header(uint8_t* out, uint32_t unpacked_size);

// Writes the 22-byte member header to the file, or ends the run on a short write.
void write_member_header(FILE* out, uint32_t unpacked_size);

// A member being encoded from pieces of its contents given in order.
struct MemberEncoding {
  uint32_t size = 0;  // the contents' whole length
  uint32_t crc = 0;   // CRC-32 of the pieces so far
};

// Starts a member of size bytes: resets the stream and gives packed the room any stream needs.
CodecStatus encode_start(CodecStream& stream, GrowBuffer& packed, MemberEncoding& encoding, uint32_t size);
// Compresses the next piece of the contents into packed; the last piece ends the deflate stream.
CodecStatus encode_piece(CodecStream& stream, GrowBuffer& packed, MemberEncoding& encoding, const uint8_t* piece,
                         uint32_t length, bool last);
// After the last piece: appends the CRC-32 and the size; length is packed_len.
CodecResult encode_finish(CodecStream& stream, GrowBuffer& packed, const MemberEncoding& encoding);

// Compresses size bytes as one raw deflate stream at the start of packed, followed by the CRC-32
// and the size; length is packed_len. packed grows as needed.
CodecResult encode_member(CodecStream& stream, GrowBuffer& packed, const uint8_t* source,
                          uint32_t size);

// Decodes a member of length bytes into output, which grows as needed: status rejected for data
// that is not a member, inflate_failed with zlib's code for broken deflate data. Data of at least
// kMemberMinimumSize bytes without the magic comes back unchanged.
CodecResult decode_member(CodecStream& stream, const uint8_t* member, uint32_t length,
                          GrowBuffer& output);

// The most bytes decode_member can put in its output for this data: what a driver reserves.
uint32_t decoded_size_bound(const uint8_t* member, uint32_t length);

// The driver's report of a failed encode or decode other than a rejection: prints the message
// and ends the run.
[[noreturn]] void report_codec_failure(const CodecResult& result);
