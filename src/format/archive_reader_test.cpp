// Tests of the archive reader.
#include "format/archive_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/failure.h"
#include "format/archive_format.h"
#include "test_util.h"

namespace {

FILE* stream_of(const Bytes& bytes) {
  FILE* f = scratch_stream();
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

// The reader takes the entry table in pieces: an index far larger than one piece, with names of
// every length so that entries straddle the pieces' ends, hands out every entry, and one cut
// anywhere hands out the entries before the cut and then the failure a field-by-field read gives;
// looking ahead first changes none of it.
TEST(ArchiveReader, EntriesAcrossPiecesAndCuts) {
  ScopedTempDir dir;
  const uint32_t count = 4000;
  Bytes index;
  for (int i = 0; i < 24; i++) index.push_back(0);
  std::vector<size_t> ends;
  for (uint32_t i = 0; i < count; i++) {
    std::u16string name = u"f" + std::u16string(i % 250, u'a' + static_cast<char16_t>(i % 26));
    append(index, zdx_name_bytes(name));
    append(index, zdx_info_bytes(i, i + 1, 1));
    ends.push_back(index.size());
  }
  // The header: version 1, chunk size 512, the count.
  Bytes header;
  append_le32(header, kZdxVersion);
  append_le32(header, kBuildChunkSize);
  append_le32(header, 0);
  append_le32(header, 0);
  append_le32(header, count);
  append_le32(header, 0);
  std::copy(header.begin(), header.end(), index.begin());
  FILE* data = stream_of(Bytes(8, 0));

  const size_t cuts[] = {index.size(), ends[1000] + 7, ends[2500] - 1, ends[3999] - 36};
  for (size_t cut : cuts) {
    SCOPED_TRACE(testing::Message() << "index cut at " << cut << " of " << index.size());
    FILE* f = stream_of(Bytes(index.begin(), index.begin() + static_cast<long>(cut)));
    ArchiveReader reader;
    ASSERT_FALSE(failed(open_archive(data, f, false, &reader)));
    uint32_t whole = 0;
    while (whole < count && ends[whole] <= cut) whole++;
    // Looks ahead, at the first bytes only and then at all, without names and with, show the
    // entries in order (up to the cut) and leave the walk as it was.
    for (size_t most : {size_t(20000), size_t(1) << 30}) {
      for (bool names : {false, true}) {
        uint32_t seen = 0;
        read_ahead(reader, most);
        look_ahead(reader, names, [&](const ArchiveEntry& ahead) {
          EXPECT_EQ(ahead.entry.info.stored_size, seen);
          EXPECT_EQ(strlen(ahead.entry.name), names ? 1 + seen % 250 : 0);
          seen++;
          return true;
        });
        if (most < cut) {
          EXPECT_GT(seen, 0u);
          EXPECT_LE(seen, whole);
        } else {
          EXPECT_EQ(seen, whole);
        }
      }
    }
    uint32_t stopped = 0;
    look_ahead(reader, true, [&](const ArchiveEntry&) { return ++stopped < 3; });
    EXPECT_EQ(stopped, std::min(3u, whole));
    ArchiveEntry entry;
    Failure read;
    uint32_t got = 0;
    for (; next_archive_entry(reader, &entry, &read); got++) {
      ASSERT_EQ(entry.entry.info.stored_size, got);
      ASSERT_EQ(strlen(entry.entry.name), 1 + got % 250);
    }
    EXPECT_EQ(got, whole);
    if (whole == count) {
      EXPECT_FALSE(failed(read));
    } else {
      // What reading the cut entry field by field says.
      FILE* rest = stream_of(Bytes(index.begin() + static_cast<long>(whole == 0 ? 24 : ends[whole - 1]),
                                   index.begin() + static_cast<long>(cut)));
      ZdxEntry one;
      Failure expected = read_zdx_entry(rest, &one);
      fclose(rest);
      EXPECT_EQ(read.kind, FailureKind::short_read);
      EXPECT_EQ(read.kind, expected.kind);
      EXPECT_EQ(read.count, expected.count);
    }
    // A second walk gives the same entries again.
    ASSERT_FALSE(failed(rewind_archive(reader)));
    uint32_t again = 0;
    while (next_archive_entry(reader, &entry, &read)) again++;
    EXPECT_EQ(again, got);
    fclose(f);
  }
  fclose(data);
}

}  // namespace
