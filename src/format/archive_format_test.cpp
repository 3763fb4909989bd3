// Tests of the ZDX and ZPK record operations.
#include "format/archive_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "core/failure.h"
#include "record_util.h"
#include "test_util.h"

namespace {

// Takes the length from the stream's current position, so the stream must stand just after its
// last written byte. It leaves the stream at its end again, which is why the tests rewind before
// they read back.
Bytes stream_bytes(FILE* f) {
  long end = ftell(f);
  rewind(f);
  Bytes out(static_cast<size_t>(end));
  if (end > 0) {
    EXPECT_EQ(fread(out.data(), 1, out.size(), f), out.size());
  }
  return out;
}

// A stream holding the bytes, at its start; in the working directory, a test's ScopedTempDir.
FILE* stream_of(const Bytes& bytes) {
  FILE* f = scratch_stream();
  // An empty vector's data() may be null, so nothing is passed to fwrite then.
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

TEST(ZdxEntry, StoredNamesAreXoredUtf16) {
  ScopedTempDir dir;
  struct Case {
    const char* name;
    Bytes stored;
  };
  // Each UTF-16 unit is combined with 0x00AA and stored low byte first. For 'a', 0x0061 becomes
  // 0x00CB, stored as CB 00. The terminator 0x0000 becomes AA 00, so the end of a name is AA 00
  // and not a pair of zero bytes.
  const Case cases[] = {
      {"a\\b.txt", {0xCB, 0x00, 0xF6, 0x00, 0xC8, 0x00, 0x84, 0x00, 0xDE, 0x00, 0xD2, 0x00, 0xDE, 0x00, 0xAA, 0x00}},
      {"\xC3\xA9", {0x43, 0x00, 0xAA, 0x00}},      // é: only the low byte changes
      {"\xE4\xB8\xAD", {0x87, 0x4E, 0xAA, 0x00}},  // U+4E2D
      {"\xC2\xAA", {0x00, 0x00, 0xAA, 0x00}},      // U+00AA is stored as 00 00, no terminator
  };
  for (const Case& c : cases) {
    FILE* f = scratch_stream();
    ZdxEntryInfo info;
    info.stored_size = 35;
    info.first_chunk = 7;
    info.chunk_count = 1;
    info.time_1 = info.time_2 = info.time_3 = 0x01D9000011223344ULL;
    write_zdx_entry_to(f, c.name, info);
    Bytes all = stream_bytes(f);
    // An ASSERT, because the slices below take iterators at c.stored.size(), which a shorter
    // result would not hold.
    ASSERT_EQ(all.size(), c.stored.size() + kZdxEntryInfoSize) << c.name;
    EXPECT_EQ(Bytes(all.begin(), all.begin() + static_cast<long>(c.stored.size())), c.stored) << c.name;
    Bytes expected_info;
    append_le32(expected_info, 35);
    append_le32(expected_info, 7);
    append_le32(expected_info, 1);
    // Each 64-bit time is expected low half first: 0x01D9000011223344 gives 0x11223344, then
    // 0x01D90000.
    for (int i = 0; i < 3; i++) {
      append_le32(expected_info, 0x11223344);
      append_le32(expected_info, 0x01D90000);
    }
    EXPECT_EQ(Bytes(all.begin() + static_cast<long>(c.stored.size()), all.end()), expected_info);

    rewind(f);
    ZdxEntry entry;
    read_zdx_entry(f, &entry);
    EXPECT_STREQ(entry.name, c.name);
    EXPECT_EQ(entry.info.stored_size, 35u);
    EXPECT_EQ(entry.info.first_chunk, 7u);
    EXPECT_EQ(entry.info.chunk_count, 1u);
    EXPECT_EQ(entry.info.time_3, 0x01D9000011223344ULL);
    fclose(f);
  }
}

TEST(ZdxEntry, NameLimits) {
  ScopedTempDir dir;
  // 255 CJK units: 765 bytes of UTF-8 fit both ways.
  std::string cjk;
  for (int i = 0; i < 255; i++) cjk += "\xE4\xB8\xAD";
  uint16_t units[kNameUnitsMax];
  // 255 units and the terminator make exactly kNameUnitsMax, 256. One more unit would make 257, so
  // the next call returns 0.
  EXPECT_EQ(encode_entry_name(cjk.c_str(), units), 256u);
  EXPECT_EQ(encode_entry_name((cjk + "a").c_str(), units), 0u);
  // The limit counts units, not bytes: 255 ASCII bytes reach it just as the 765 bytes above do.
  EXPECT_EQ(encode_entry_name(std::string(255, 'a').c_str(), units), 256u);
  EXPECT_EQ(encode_entry_name(std::string(256, 'a').c_str(), units), 0u);
  // The byte 0xFF occurs nowhere in well-formed UTF-8, so this name is refused for its form, not
  // its length.
  EXPECT_EQ(encode_entry_name("bad\xFF", units), 0u);

  FILE* f = scratch_stream();
  write_zdx_entry_to(f, cjk.c_str(), ZdxEntryInfo());
  rewind(f);
  ZdxEntry entry;
  read_zdx_entry(f, &entry);
  EXPECT_EQ(std::string(entry.name), cjk);
  fclose(f);
}

TEST(ZdxEntryDeathTest, NameWithoutTerminatorInItsFirst256Units) {
  ScopedTempDir dir;
  Bytes stored = zdx_name_bytes(std::u16string(256, u'a'), false);
  append(stored, zdx_info_bytes(0, 0, 0));
  // EXPECT_EXIT matches only what the child process writes to stderr. The dup2 sends stdout there
  // too, so the message is found whichever of the two it is printed on.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        FILE* f = stream_of(stored);
        ZdxEntry entry;
        read_zdx_entry_or_end(f, &entry);
      },
      ::testing::ExitedWithCode(1), "\nError: the input filename is longer than how much supported\n");
  // The message comes after exactly 512 bytes of name: an index cut right there still shows it.
  Bytes cut(stored.begin(), stored.begin() + 512);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        FILE* f = stream_of(cut);
        ZdxEntry entry;
        read_zdx_entry_or_end(f, &entry);
      },
      ::testing::ExitedWithCode(1), "longer than how much supported");
}

TEST(ZdxEntry, UnpairedSurrogateReadsAsReplacementCharacter) {
  ScopedTempDir dir;
  // 0xDC01 is a low surrogate with no high one before it. It has no UTF-8 form, so the name gets
  // EF BF BD, which is U+FFFD.
  Bytes stored = zdx_name_bytes(std::u16string(u"x") + char16_t(0xDC01));
  append(stored, zdx_info_bytes(1, 2, 3));
  FILE* f = stream_of(stored);
  ZdxEntry entry;
  read_zdx_entry(f, &entry);
  EXPECT_STREQ(entry.name, "x\xEF\xBF\xBD");
  fclose(f);
}

// The reader parses entries from memory: every entry, whole or cut at any byte, gives what reading
// it from a stream gives (the entry, or the same failure with the same count of bytes missing).
TEST(ZdxEntry, ParsedFromMemoryAsReadFromAStream) {
  ScopedTempDir dir;
  const Bytes entries[] = {
      [] {
        Bytes b = zdx_name_bytes(u"dir\\file.txt");
        append(b, zdx_info_bytes(10, 20, 30));
        return b;
      }(),
      [] {
        // 0xD801 is a high surrogate followed only by the terminator, so this entry also compares
        // name_exact when it is false.
        Bytes b = zdx_name_bytes(std::u16string(u"x") + char16_t(0xD801));
        append(b, zdx_info_bytes(1, 2, 3));
        return b;
      }(),
      [] {
        // The longest name that fits: 255 units and the terminator.
        Bytes b = zdx_name_bytes(std::u16string(255, u'a'));
        append(b, zdx_info_bytes(4, 5, 6));
        return b;
      }(),
      [] {
        Bytes b = zdx_name_bytes(std::u16string(256, u'a'), false);
        append(b, zdx_info_bytes(0, 0, 0));
        return b;
      }(),
  };
  for (const Bytes& whole : entries) {
    // Runs from an empty input up to and including the whole entry. The first one has 13 units
    // with its terminator, so 26 + 36 = 62 bytes and 63 lengths to try.
    for (size_t length = 0; length <= whole.size(); length++) {
      Bytes cut(whole.begin(), whole.begin() + static_cast<long>(length));
      FILE* f = stream_of(cut);
      ZdxEntry read, parsed;
      Failure from_stream = read_zdx_entry(f, &read);
      fclose(f);
      size_t used = 0;
      Failure from_memory = parse_zdx_entry(cut.data(), cut.size(), &parsed, &used);
      SCOPED_TRACE(testing::Message() << "length " << length << " of " << whole.size());
      EXPECT_EQ(from_memory.kind, from_stream.kind);
      EXPECT_EQ(from_memory.count, from_stream.count);
      // After a failure there is no complete entry to compare. A success is expected only at the
      // full length, so used must equal whole.size().
      if (failed(from_stream)) continue;
      EXPECT_EQ(used, whole.size());
      EXPECT_STREQ(parsed.name, read.name);
      EXPECT_EQ(parsed.name_exact, read.name_exact);
      EXPECT_EQ(parsed.info.stored_size, read.info.stored_size);
      EXPECT_EQ(parsed.info.chunk_count, read.info.chunk_count);
      EXPECT_EQ(parsed.info.time_3, read.info.time_3);
    }
  }
}

TEST(ZdxHeader, FieldsInOrderAndStamps) {
  ScopedTempDir dir;
  ZdxHeader header;
  header.version = 1;
  header.chunk_size = 512;
  header.total_chunks = 9;
  header.file_count = 4;
  set_build_stamps(header, 0x0000000200000003ULL);
  EXPECT_EQ(header.build_stamp_low, 3u * 123u);
  EXPECT_EQ(header.build_stamp_high, 2u * 456u);
  // The product keeps only its low 32 bits: 0xFFFFFFFF x 123 gives 0xFFFFFF85.
  set_build_stamps(header, 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(header.build_stamp_low, 0xFFFFFFFFu * 123u);

  FILE* f = scratch_stream();
  write_zdx_header(f, header);
  Bytes got = stream_bytes(f);
  Bytes expected;
  // file_count stands between the two stamps, so the high stamp comes last and not beside the low
  // one.
  for (uint32_t v : {1u, 512u, 9u, header.build_stamp_low, 4u, header.build_stamp_high}) append_le32(expected, v);
  EXPECT_EQ(got, expected);
  rewind(f);
  ZdxHeader back;
  EXPECT_FALSE(failed(read_zdx_header(f, &back)));
  EXPECT_EQ(back.version, 1u);
  EXPECT_EQ(back.chunk_size, 512u);
  EXPECT_EQ(back.total_chunks, 9u);
  EXPECT_EQ(back.file_count, 4u);
  EXPECT_EQ(back.build_stamp_high, header.build_stamp_high);
  fclose(f);
}

TEST(ZpkChunk, HeadersAsBuilt) {
  ScopedTempDir dir;
  Bytes headers(3 * kChunkHeaderSize);
  write_chunk_header(headers.data(), 0);
  write_chunk_header(headers.data() + kChunkHeaderSize, 1);
  // The header depends on the number passed, not on its place in the buffer: chunk 5 in the third
  // slot gets next 6 and prev 4.
  write_chunk_header(headers.data() + 2 * kChunkHeaderSize, 5);
  Bytes expected;
  // Chunk 0 has prev 0 instead of a wrapped -1. Chunk 1 has prev 0 as well, so that value alone
  // does not mark the first chunk.
  for (uint32_t v : {1u, 0u, 2u, 0u, 6u, 4u}) append_le32(expected, v);
  EXPECT_EQ(headers, expected);
  ChunkHeader third = read_chunk_header(headers.data() + 2 * kChunkHeaderSize);
  EXPECT_EQ(third.next_chunk, 6u);
  EXPECT_EQ(third.prev_chunk, 4u);
}

}  // namespace
