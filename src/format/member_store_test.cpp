// Tests of the store reader: the copy and the test of a member where the end-to-end tables do not
// reach, chains that come back on themselves above all.
#include "format/member_store.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// A store of the given chunks, open for reading, with one slot.
struct Store {
  ScopedTempDir dir;  // the scratch file's own folder: tests run side by side in one working folder
  FILE* file = nullptr;
  std::shared_ptr<StoreAccess> access;
  explicit Store(const Bytes& bytes) {
    file = scratch_stream();
    fwrite(bytes.data(), 1, bytes.size(), file);
    fflush(file);
    rewind(file);
    access = make_store_access(file, 1);
  }
  ~Store() { fclose(file); }
};

MemberPlace chain(uint32_t stored_size, uint32_t first, uint32_t count, uint32_t chunk_size) {
  MemberPlace place;
  place.info.stored_size = stored_size;
  place.info.first_chunk = first;
  place.info.chunk_count = count;
  place.chunk_size = chunk_size;
  return place;
}

// What a copy handed on, and how it ended.
struct Copied {
  Failure result;
  Bytes bytes;
};

Copied copy(Store& store, const MemberPlace& place) {
  Copied copied;
  copied.result = copy_stored_member(*store.access, 0, place, [&](const uint8_t* bytes, size_t count) {
    copied.bytes.insert(copied.bytes.end(), bytes, bytes + count);
    return true;
  });
  return copied;
}

// A copy gives the chain's bytes; a chain whose chunks bring fewer bytes than the member is refused
// as a short read of the rest, before anything is handed on (its zero bytes would come from no
// store), and one that comes back to a chunk it has read as a short read of the bytes it would
// bring again, after those it brought once.
TEST(CopyStoredMember, ChainsAreCopiedAndLoopsRefused) {
  // Chunks of 4 bytes: 0 -> 2 -> 1 -> 0 (a loop of three), and 3 -> 3 (a loop of one).
  Bytes bytes = zpk_chunk_bytes(2, 0, bytes_of("AAAA"), 4);
  append(bytes, zpk_chunk_bytes(0, 0, bytes_of("BBBB"), 4));
  append(bytes, zpk_chunk_bytes(1, 0, bytes_of("CCCC"), 4));
  append(bytes, zpk_chunk_bytes(3, 0, bytes_of("DDDD"), 4));
  Store store(bytes);
  struct Case {
    const char* what;
    MemberPlace place;
    FailureKind kind;
    uint64_t count;  // of the failure
    Bytes bytes;     // handed on before the end
  };
  const Case cases[] = {
      {"a chain that jumps", chain(10, 0, 3, 4), FailureKind::none, 0, bytes_of("AAAACCCCBB")},
      {"fewer chunks than the member", chain(10, 2, 1, 4), FailureKind::short_read, 6, Bytes()},
      {"no chunk at all", chain(5, 0, 0, 4), FailureKind::short_read, 5, Bytes()},
      {"no chunk at all, 4 GiB", chain(UINT32_MAX, 0, 0, 4), FailureKind::short_read, UINT32_MAX, Bytes()},
      {"the member ends in its last chunk", chain(7, 2, 2, 4), FailureKind::none, 0, bytes_of("CCCCBBB")},
      {"round the loop of three", chain(20, 0, 5, 4), FailureKind::short_read, 8, bytes_of("AAAACCCCBBBB")},
      {"round the loop of one, 4 GiB", chain(0xFFFFFFFC, 3, 0x3FFFFFFF, 4), FailureKind::short_read,
       uint64_t(0xFFFFFFFC) - 4, bytes_of("DDDD")},
      {"round the loop of one, past the member", chain(UINT32_MAX, 3, UINT32_MAX, 4), FailureKind::data_too_big,
       uint64_t(UINT32_MAX) / 4 * 4 + 8, Bytes()},
      {"the loop's bytes past the member", chain(6, 3, 5, 4), FailureKind::data_too_big, 12, Bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Copied copied = copy(store, c.place);
    EXPECT_EQ(static_cast<int>(copied.result.kind), static_cast<int>(c.kind));
    EXPECT_EQ(copied.result.count, c.count);
    if (c.kind != FailureKind::data_too_big) {
      EXPECT_EQ(copied.bytes, c.bytes);
    }
  }
}

// A member of many chunks goes on in a few large blocks, not in one piece per chunk: each piece
// costs the writer's pool of an update a lock and a wake-up.
TEST(CopyStoredMember, ChunksGoOnInLargeBlocks) {
  const uint32_t chunks = 700;  // of 512 bytes: 350 KiB, one block of kOutputBlock and the rest
  Bytes bytes;
  Bytes member;
  for (uint32_t k = 0; k < chunks; k++) {
    Bytes data = random_bytes(512, k, 256);
    append(member, data);
    append(bytes, zpk_chunk_bytes(k + 1, k == 0 ? 0 : k - 1, data, 512));
  }
  Store store(bytes);
  std::vector<size_t> pieces;
  Bytes copied;
  Failure result =
      copy_stored_member(*store.access, 0, chain(chunks * 512, 0, chunks, 512), [&](const uint8_t* at, size_t count) {
        pieces.push_back(count);
        copied.insert(copied.end(), at, at + count);
        return true;
      });
  EXPECT_FALSE(failed(result));
  EXPECT_EQ(copied, member);
  EXPECT_EQ(pieces, (std::vector<size_t>{kOutputBlock, chunks * 512 - kOutputBlock}));
}

// A test decodes and checks; a member of raw contents whose chain loops is refused as extraction
// refuses it, one that lies in a chunk once is taken as it stands.
TEST(TestStoredMember, SoundBadAndLoopingMembers) {
  Bytes member = member_bytes(bytes_of("hello, store"));
  Bytes bad_crc = member;
  bad_crc[bad_crc.size() - 8] ^= 0x40;
  Bytes bytes = zpk_chunk_bytes(1, 0, member, 512);
  append(bytes, zpk_chunk_bytes(2, 0, bad_crc, 512));
  append(bytes, zpk_chunk_bytes(2, 0, bytes_of("raw contents, no magic"), 512));
  Store store(bytes);
  const uint32_t size = static_cast<uint32_t>(member.size());
  uint64_t decoded = 0;
  EXPECT_FALSE(failed(test_stored_member(*store.access, 0, chain(size, 0, 1, 512), &decoded)));
  EXPECT_EQ(decoded, 12u);
  EXPECT_EQ(static_cast<int>(test_stored_member(*store.access, 0, chain(size, 1, 1, 512), &decoded).kind),
            static_cast<int>(FailureKind::crc_mismatch));
  EXPECT_FALSE(failed(test_stored_member(*store.access, 0, chain(100, 2, 1, 512), &decoded)));
  EXPECT_EQ(decoded, 100u);
  Failure looped = test_stored_member(*store.access, 0, chain(2000, 2, 4, 512), &decoded);
  EXPECT_EQ(static_cast<int>(looped.kind), static_cast<int>(FailureKind::short_read));
  EXPECT_GT(looped.count, 0u);
  EXPECT_LE(looped.count, 2000u - 512u);
}

}  // namespace
