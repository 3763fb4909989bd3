// Tests of the member codec.
#include "format/member_codec.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>

#include "format/crc32_fold.h"
#include "record_util.h"
#include "test_util.h"

namespace {

CodecStream deflate_stream;
CodecStream inflate_stream;

// A whole member as the tool writes it: header, then packed data.
Bytes encode(const Bytes& contents) {
  GrowBuffer packed;
  uint32_t length = 0;
  Failure result =
      encode_member(deflate_stream, contents.data(), static_cast<uint32_t>(contents.size()), packed, &length);
  EXPECT_FALSE(failed(result));
  Bytes member(kMemberHeaderSize);
  write_member_header(member.data(), static_cast<uint32_t>(contents.size()));
  member.insert(member.end(), packed.data, packed.data + length);
  return member;
}

Failure decode(const Bytes& member, Bytes* out) {
  GrowBuffer output;
  uint32_t length = 0;
  Failure result = decode_member(inflate_stream, member.data(), static_cast<uint32_t>(member.size()), output, &length);
  if (!failed(result)) out->assign(output.data, output.data + length);
  return result;
}

// The same member given to the decoder in pieces of the given size, its contents handed out in
// blocks of out_block bytes.
Failure decode_in_pieces(const Bytes& member, size_t piece, uint32_t out_block, Bytes* out) {
  GrowBuffer block;
  ensure_capacity(block, out_block);
  Bytes contents;
  ByteSink sink = [&](const uint8_t* bytes, size_t count) {
    contents.insert(contents.end(), bytes, bytes + count);
    return true;
  };
  MemberDecoder decoder;
  decode_begin(decoder, inflate_stream, block, static_cast<uint32_t>(member.size()));
  for (size_t at = 0; at < member.size(); at += piece)
    decode_piece(decoder, member.data() + at, std::min(piece, member.size() - at), sink);
  Failure result = decode_end(decoder, sink);
  if (!failed(result)) *out = contents;
  return result;
}

Bytes text_bytes(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += "line " + std::to_string(i % 977) + " of the game data\n";
  return bytes_of(s.substr(0, n));
}

TEST(EncodeMember, KnownMembers) {
  Bytes abc = encode(bytes_of("abc"));
  const Bytes expected = {0x5A, 0x4F, 0x41, 0x47, 0x5A, 0x49, 0x50, 0x31, 0x03, 0x00, 0x00, 0x00,
                          0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x4B, 0x4C,
                          0x4A, 0x06, 0x00, 0xC2, 0x41, 0x24, 0x35, 0x03, 0x00, 0x00, 0x00};
  EXPECT_EQ(abc, expected);

  Bytes empty = encode(Bytes());
  ASSERT_EQ(empty.size(), 32u);
  EXPECT_EQ(Bytes(empty.begin() + 22, empty.end()), Bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(EncodeMember, FromByte12OnEveryMemberIsAGzipFile) {
  const Bytes inputs[] = {
      Bytes(),          bytes_of("abc"), text_bytes(100000), random_bytes(70000, 1), random_bytes(3 << 20, 2),
      Bytes(1 << 20, 0)};
  for (const Bytes& input : inputs) {
    Bytes member = encode(input);
    Bytes unzipped;
    ASSERT_TRUE(gunzip(member.data() + 12, member.size() - 12, &unzipped)) << input.size();
    EXPECT_EQ(unzipped, input);
    Bytes decoded;
    ASSERT_FALSE(failed(decode(member, &decoded)));
    EXPECT_EQ(decoded, input);
  }
}

TEST(EncodeMember, MatchesOneLevel1DeflateCall) {
  // The stream is what a single deflate call at the tool's settings makes (test_util's own
  // zlib call), also for incompressible data where a tight room would cut it short.
  const Bytes inputs[] = {text_bytes(5000), random_bytes(1 << 20, 3), random_bytes(17, 4)};
  for (const Bytes& input : inputs) EXPECT_EQ(encode(input), member_bytes(input)) << input.size();
}

TEST(EncodeMember, PiecesMakeTheSameMemberAsOneCall) {
  Bytes mixed = text_bytes(300000);
  append(mixed, random_bytes(200000, 8));
  append(mixed, Bytes(100000, 'z'));
  for (const Bytes& input : {mixed, Bytes(), bytes_of("abc")}) {
    Bytes whole = encode(input);
    for (uint32_t piece : {1u, 777u, 65536u, 1u << 20}) {
      for (uint32_t block_size : {8u, 1000u, 1u << 20}) {
        CodecStream stream;
        GrowBuffer block;
        ensure_capacity(block, block_size);
        Bytes member(kMemberHeaderSize);
        write_member_header(member.data(), static_cast<uint32_t>(input.size()));
        ByteSink sink = [&](const uint8_t* bytes, size_t count) {
          member.insert(member.end(), bytes, bytes + count);
          return true;
        };
        MemberEncoder encoder;
        ASSERT_FALSE(failed(encode_begin(encoder, stream, block, static_cast<uint32_t>(input.size()))));
        size_t at = 0;
        do {
          uint32_t length = static_cast<uint32_t>(std::min<size_t>(piece, input.size() - at));
          ASSERT_FALSE(failed(encode_piece(encoder, input.data() + at, length, at + length == input.size(), sink)));
          at += length;
        } while (at < input.size());
        EXPECT_EQ(encoder.packed + kMemberHeaderSize, member.size());
        EXPECT_TRUE(member == whole) << input.size() << " in pieces of " << piece << ", blocks of " << block_size;
      }
    }
  }
}

TEST(DecodeMember, EmptyMemberDecodesToNothingAsFirstUse) {
  // Static, as the tool's own streams: a stream is never ended, and stays reachable.
  CodecStream fresh;
  GrowBuffer none;
  Bytes member = member_bytes(Bytes());
  uint32_t length = 1;
  EXPECT_FALSE(failed(decode_member(fresh, member.data(), static_cast<uint32_t>(member.size()), none, &length)));
  EXPECT_EQ(length, 0u);
}

// A member with the magic, the given unpacked size, gzip flags and what follows the fixed header.
Bytes hand_member(uint32_t unpacked, uint8_t flags, const Bytes& rest, uint8_t id1 = 0x1F, uint8_t id2 = 0x8B) {
  Bytes m = bytes_of("ZOAGZIP1");
  append_le32(m, unpacked);
  append(m, Bytes{id1, id2, 8, flags, 0, 0, 0, 0, 0, 11});
  append(m, rest);
  return m;
}

Bytes prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); }

Bytes deflated_abc() { return Bytes{0x4B, 0x4C, 0x4A, 0x06, 0x00}; }

TEST(DecodeMember, AcceptAndRejectRules) {
  struct Case {
    const char* what;
    Bytes member;
    FailureKind status;
    std::string contents;  // when it decodes
    int zlib_code;         // for inflate
  };
  Bytes name_then_data = bytes_of("name.txt");
  name_then_data.push_back(0);
  append(name_then_data, deflated_abc());
  Bytes extra = {3, 0, 'x', 'y', 'z'};
  append(extra, deflated_abc());
  Bytes hcrc = {0xAB, 0xCD};
  append(hcrc, deflated_abc());
  Bytes all_fields = {1, 0, 'q'};
  append(all_fields, bytes_of(std::string("n\0c\0", 4)));
  append(all_fields, Bytes{0, 0});
  append(all_fields, deflated_abc());
  Bytes bad_crc = member_bytes(bytes_of("abc"));
  bad_crc[bad_crc.size() - 5] ^= 0xFF;
  bad_crc[bad_crc.size() - 1] ^= 0xFF;

  const Case cases[] = {
      {"13 bytes without magic", Bytes(13, 'x'), FailureKind::invalid_compression, "", 0},
      {"13 bytes with magic", prefix(member_bytes(Bytes()), 13), FailureKind::invalid_compression, "", 0},
      {"14 bytes without magic", Bytes(14, 'x'), FailureKind::none, std::string(14, 'x'), 0},
      {"only ID1 right", hand_member(3, 0, deflated_abc(), 0x1F, 0x8C), FailureKind::invalid_compression, "", 0},
      {"only ID2 right", hand_member(3, 0, deflated_abc(), 0x1E, 0x8B), FailureKind::invalid_compression, "", 0},
      {"gzip header cut at 21", prefix(hand_member(3, 0, {}), 21), FailureKind::invalid_compression, "", 0},
      {"FNAME", hand_member(3, 0x08, name_then_data), FailureKind::none, "abc", 0},
      {"FNAME without zero", hand_member(3, 0x08, bytes_of("name")), FailureKind::invalid_compression, "", 0},
      {"FCOMMENT without zero", hand_member(3, 0x10, bytes_of("comment")), FailureKind::invalid_compression, "", 0},
      {"FEXTRA", hand_member(3, 0x04, extra), FailureKind::none, "abc", 0},
      {"FEXTRA length missing", hand_member(3, 0x04, {7}), FailureKind::invalid_compression, "", 0},
      {"FEXTRA past the end", hand_member(3, 0x04, {9, 0, 1, 2}), FailureKind::invalid_compression, "", 0},
      {"FHCRC", hand_member(3, 0x02, hcrc), FailureKind::none, "abc", 0},
      {"FHCRC past the end", hand_member(3, 0x02, {0xAB}), FailureKind::invalid_compression, "", 0},
      {"every field, FTEXT and reserved bits", hand_member(3, 0x1F | 0xE0, all_fields), FailureKind::none, "abc", 0},
      {"header ends at the end", hand_member(3, 0, {}), FailureKind::inflate, "", -5},
      {"unpacked_size larger", hand_member(100, 0, deflated_abc()), FailureKind::none, "abc", 0},
      {"unpacked_size smaller", hand_member(2, 0, deflated_abc()), FailureKind::inflate, "", -5},
      {"damaged deflate data", hand_member(3, 0, {0xFF, 0xFF, 0xFF}), FailureKind::inflate, "", -3},
      {"wrong CRC and ISIZE", bad_crc, FailureKind::none, "abc", 0},
  };
  for (const Case& c : cases) {
    Bytes out;
    Failure r = decode(c.member, &out);
    EXPECT_EQ(r.kind, c.status) << c.what;
    if (c.status == FailureKind::none) {
      EXPECT_EQ(out, bytes_of(c.contents)) << c.what;
    }
    if (c.status == FailureKind::inflate) {
      EXPECT_EQ(r.error, c.zlib_code) << c.what;
    }
    // In pieces, into small blocks, the result is the same.
    for (size_t piece : {1, 5, 22, 512}) {
      Bytes pieces_out;
      Failure p = decode_in_pieces(c.member, piece, 2, &pieces_out);
      EXPECT_EQ(p.kind, r.kind) << c.what << " in pieces of " << piece;
      EXPECT_EQ(p.error, r.error) << c.what << " in pieces of " << piece;
      EXPECT_EQ(pieces_out, out) << c.what << " in pieces of " << piece;
    }
  }
}

TEST(DecodeMember, HugeUnpackedSizeTakesOnlyWhatTheDataCanFill) {
  Bytes member = hand_member(0xFFFFFFFF, 0, deflated_abc());
  Bytes decoded;
  EXPECT_FALSE(failed(decode(member, &decoded)));
  EXPECT_EQ(decoded, bytes_of("abc"));

  // A stream that really expands far still decodes in full.
  Bytes zeros(50u << 20, 0);
  Bytes big = member_bytes(zeros);
  Bytes out;
  ASSERT_FALSE(failed(decode(big, &out)));
  EXPECT_EQ(out.size(), zeros.size());
  // Room for exactly the contents, and one byte short.
  for (uint32_t unpacked : {3u, 2u}) {
    Bytes exact = hand_member(unpacked, 0, deflated_abc());
    Bytes whole_out, pieces_out;
    Failure whole = decode(exact, &whole_out);
    Failure pieces = decode_in_pieces(exact, 1, 1, &pieces_out);
    EXPECT_EQ(whole.kind, pieces.kind) << unpacked;
    EXPECT_EQ(whole.error, pieces.error) << unpacked;
  }
}

// What decoding a member whose bytes go round a loop gave: its result, its contents' length and
// what the sink took (the sink takes no more after stop_after bytes).
struct LoopDecoded {
  Failure result;
  uint64_t produced = 0;
  Bytes handed;
  uint64_t passed = 0;  // bytes passed over
};

// Decodes head, then loop_bytes bytes of lap after lap, then zero bytes up to length, the way the
// chain walk gives them: in pieces, and with the repeat declared when declare is set, passing over
// what the decoder has counted already.
LoopDecoded decode_looping(const Bytes& head, const Bytes& lap, uint64_t loop_bytes, uint32_t length,
                           uint64_t stop_after, bool declare, size_t piece) {
  GrowBuffer block;
  ensure_capacity(block, 4096);
  LoopDecoded decoded;
  ByteSink sink = [&](const uint8_t* bytes, size_t count) {
    size_t taken = static_cast<size_t>(
        std::min<uint64_t>(count, stop_after - std::min<uint64_t>(stop_after, decoded.handed.size())));
    decoded.handed.insert(decoded.handed.end(), bytes, bytes + taken);
    return decoded.handed.size() < stop_after;
  };
  MemberDecoder decoder;
  decode_begin(decoder, inflate_stream, block, length);
  decode_piece(decoder, head.data(), head.size(), sink);
  if (declare) decode_repeats(decoder, lap.size(), head.size() + loop_bytes);
  Bytes laps;
  while (laps.size() < piece + lap.size()) append(laps, lap);
  uint64_t left = loop_bytes, at = 0;
  while (left > 0) {
    size_t count = static_cast<size_t>(std::min<uint64_t>(left, piece));
    decode_piece(decoder, laps.data() + at, count, sink);
    left -= count;
    uint64_t passed = std::min(decoder.pass_over, left);
    decoder.pass_over = 0;
    left -= passed;
    decoded.passed += passed;
    at = (at + count + passed) % lap.size();
  }
  Bytes zeros(length - head.size() - loop_bytes);
  decode_piece(decoder, zeros.data(), zeros.size(), sink);
  decoded.result = decode_end(decoder, sink);
  decoded.produced = decoder.produced;
  return decoded;
}

Bytes stored_block(const Bytes& data) {
  Bytes out{0x00};  // not the last block, stored
  append_le16(out, static_cast<uint32_t>(data.size()));
  append_le16(out, ~static_cast<uint32_t>(data.size()) & 0xFFFF);
  append(out, data);
  return out;
}

// Raw deflate data of text ended with a full flush: blocks that can follow themselves.
Bytes flushed_segment(const Bytes& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(text.size() * 2 + 64);
  z.next_in = const_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Loops that keep the decoder taking bytes (blocks that make nothing, blocks that make the same
// contents again) give, with the repeat declared, exactly what decoding every byte gives: result,
// length and, for a member that does not fail, what the sink took, whether it takes everything or
// stops.
TEST(DecodeMember, LoopsGiveWhatDecodingEveryByteGives) {
  struct Case {
    const char* name;
    Bytes deflate_head;  // after the member header
    Bytes lap;
  };
  Bytes empty_block = stored_block(Bytes());
  const Case cases[] = {
      {"empty stored blocks", {}, empty_block},
      {"empty stored blocks, the loop in mid-block", prefix(empty_block, 3), Bytes{0xFF, 0xFF, 0, 0, 0}},
      {"stored blocks of text", stored_block(text_bytes(20)), stored_block(text_bytes(37))},
      {"flushed blocks", flushed_segment(text_bytes(5000)), flushed_segment(text_bytes(3000))},
      {"flushed blocks, the loop in mid-block", {}, flushed_segment(bytes_of("abcabcabd"))},
      {"noise", {}, random_bytes(300, 5)},
  };
  for (const Case& c : cases) {
    for (uint32_t unpacked : {UINT32_MAX, 100000u}) {
      Bytes head = hand_member(unpacked, 0, c.deflate_head);
      Bytes lap = c.lap;
      // The mid-block cases start the loop one byte into the lap.
      for (uint64_t loop_bytes : {uint64_t(20000), uint64_t(3) << 20}) {
        uint32_t length = static_cast<uint32_t>(head.size() + loop_bytes + 100);
        for (uint64_t stop_after : {UINT64_MAX, uint64_t(0), uint64_t(7000)}) {
          for (size_t piece : {size_t(1000), size_t(65536)}) {
            std::string what = std::string(c.name) + ", unpacked " + std::to_string(unpacked) + ", loop " +
                               std::to_string(loop_bytes) + ", stop " + std::to_string(stop_after) + ", piece " +
                               std::to_string(piece);
            LoopDecoded every = decode_looping(head, lap, loop_bytes, length, stop_after, false, piece);
            LoopDecoded declared = decode_looping(head, lap, loop_bytes, length, stop_after, true, piece);
            EXPECT_EQ(static_cast<int>(declared.result.kind), static_cast<int>(every.result.kind)) << what;
            EXPECT_EQ(declared.result.error, every.result.error) << what;
            EXPECT_EQ(declared.produced, every.produced) << what;
            // A failed member's contents are dropped (extraction empties its file), and turns that
            // make contents always end in a failure: what was handed out counts only otherwise.
            if (!failed(every.result)) {
              EXPECT_EQ(declared.handed, every.handed) << what;
            }
            // Whole turns are passed over, all but the last ones, whether they make contents or not.
            if (c.lap.size() != 300 && loop_bytes > 1000000 && every.produced < unpacked) {
              EXPECT_GT(declared.passed, loop_bytes / 2) << what;
            }
          }
        }
      }
    }
  }
}

// The CRC-32 is zlib's for every length and alignment, on every way of folding this processor has,
// whether the bytes come in one call or in two.
TEST(Crc32, IsZlibsOnEveryWay) {
  Bytes bytes = random_bytes(70000, 3);
  std::vector<Crc32Folding> ways;
  if (crc32_folding() != Crc32Folding::none) ways.push_back(Crc32Folding::lanes);
  if (crc32_folding() == Crc32Folding::wide) ways.push_back(Crc32Folding::wide);
  for (size_t at = 0; at < 64; at += 7) {
    for (size_t count = 0; count < 1200; count += at % 2 == 0 ? 1 : 13) {
      const uint8_t* from = bytes.data() + at;
      uint32_t before = static_cast<uint32_t>(count * 2654435761u);
      uint32_t expected = static_cast<uint32_t>(crc32(before, from, static_cast<uInt>(count)));
      EXPECT_EQ(crc32_update(before, from, count), expected) << at << " " << count;
      size_t split = count / 3;
      EXPECT_EQ(crc32_update(crc32_update(before, from, split), from + split, count - split), expected)
          << at << " " << count;
      if (count < kCrc32FoldMinimum || count % kCrc32FoldStep != 0) continue;
      for (Crc32Folding way : ways) EXPECT_EQ(crc32_fold(way, before, from, count), expected) << at << " " << count;
    }
  }
  uint32_t whole = static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
  EXPECT_EQ(crc32_update(0, bytes.data(), bytes.size()), whole);
  for (Crc32Folding way : ways) EXPECT_EQ(crc32_fold(way, 0, bytes.data(), 69984), crc32(0, bytes.data(), 69984));
}

}  // namespace
