// Tests of the chain walk: against a plain walk that visits every chunk, on small stores whose
// chains loop, and for its cost on chains that would visit billions of chunks.
#include "format/chain_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "core/checked_io.h"
#include "test_util.h"

namespace {

// A store in memory; counts the reads. With all_there a read says that every byte up to the
// store's end stands there, else only the count asked for.
struct MemoryStore {
  Bytes bytes;
  uint64_t reads = 0;
  bool all_there = false;
  StoreReader reader() {
    return [this](uint64_t offset, uint32_t count, uint64_t, bool, const uint8_t** at) -> int64_t {
      reads++;
      if (offset >= bytes.size()) return 0;
      *at = bytes.data() + offset;
      uint64_t there = bytes.size() - offset;
      return static_cast<int64_t>(all_there ? there : std::min<uint64_t>(count, there));
    };
  }
};

// What a taker was given: the bytes it took, and how many it passed over.
struct Given {
  Bytes taken;
  uint64_t skipped = 0;
  Failure result;
};

// A taker that is settled once it has taken settle_after bytes (a decoder whose stream has ended).
MemberTaker taker_into(Given& given, uint64_t settle_after) {
  MemberTaker taker;
  taker.take = [&given](const uint8_t* bytes, size_t count) {
    EXPECT_EQ(given.skipped, 0u) << "bytes taken after some were passed over";
    given.taken.insert(given.taken.end(), bytes, bytes + count);
  };
  taker.settled = [&given, settle_after] { return given.taken.size() >= settle_after; };
  taker.skip = [&given](uint64_t count) { given.skipped += count; };
  return taker;
}

// The walk as it reads without looking back: every chunk visited, every byte handed out.
Given full_walk(const ChainWalk& walk, const Bytes& store) {
  Given given;
  uint64_t stored = walk.info.stored_size;
  uint64_t stride = uint64_t(walk.chunk_size) + kChunkHeaderSize;
  uint64_t gathered = 0;
  uint32_t chunk = walk.info.first_chunk;
  for (uint64_t i = 0; i < walk.info.chunk_count; i++) {
    uint64_t start = chunk * stride;
    uint64_t there = start >= store.size() ? 0 : store.size() - start;
    if (there < kChunkHeaderSize) {
      given.result = failure_of(FailureKind::short_read, there < 4 ? 4 - there : kChunkHeaderSize - there);
      return given;
    }
    uint32_t next = get_le32(store.data() + start);
    if (stored < gathered) {
      given.result = failure_of(FailureKind::data_too_big, gathered + walk.chunk_size, stored);
      return given;
    }
    uint64_t data = std::min<uint64_t>(there - kChunkHeaderSize, walk.chunk_size);
    uint64_t usable = std::min(data, stored - gathered);
    given.taken.insert(given.taken.end(), store.begin() + static_cast<long>(start + kChunkHeaderSize),
                       store.begin() + static_cast<long>(start + kChunkHeaderSize + usable));
    if (data < walk.chunk_size) {
      given.result = failure_of(FailureKind::short_read, walk.chunk_size - data);
      return given;
    }
    gathered += walk.chunk_size;
    chunk = next;
  }
  given.taken.resize(static_cast<size_t>(stored), 0);
  return given;
}

void expect_same_failure(const Failure& a, const Failure& b, const std::string& what) {
  EXPECT_EQ(static_cast<int>(a.kind), static_cast<int>(b.kind)) << what;
  EXPECT_EQ(a.error, b.error) << what;
  EXPECT_EQ(a.count, b.count) << what;
  EXPECT_EQ(a.other, b.other) << what;
}

// A store of chunk_count chunks with random links (some beyond the store), random data, and a
// cut last chunk when cut.
Bytes random_store(std::mt19937& random, uint32_t chunk_size, uint32_t chunks, bool cut) {
  Bytes store;
  for (uint32_t k = 0; k < chunks; k++) {
    uint32_t next = random() % 8 == 0 ? chunks + random() % 3 : random() % chunks;
    Bytes data(chunk_size);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    append(store, zpk_chunk_bytes(next, 0, data, chunk_size));
  }
  if (cut && !store.empty()) store.resize(store.size() - 1 - random() % std::min<size_t>(store.size(), 6));
  return store;
}

TEST(ChainWalk, GivesWhatTheFullWalkGivesOnChainsThatLoop) {
  std::mt19937 random(19);
  const uint32_t chunk_sizes[] = {0, 1, 2, 3, 7, 64};
  int cases = 0;
  for (int round = 0; round < 3000; round++) {
    uint32_t chunk_size = chunk_sizes[round % 6];
    uint32_t chunks = 1 + random() % 12;
    MemoryStore store;
    store.bytes = random_store(random, chunk_size, chunks, random() % 4 == 0);
    store.all_there = random() % 2 == 0;
    ChainWalk walk;
    walk.chunk_size = chunk_size;
    walk.store_size = store.bytes.size();
    walk.piece_max = random() % 2 == 0 ? 8 : 1u << 20;
    // Chunks handed out one at a time, and gathered into spans smaller and larger than a chunk.
    GrowBuffer span;
    const uint32_t span_sizes[] = {0, 1, 5, 64, 200};
    uint32_t span_size = span_sizes[random() % 5];
    if (span_size > 0) {
      ASSERT_TRUE(try_ensure_capacity(span, span_size));
      walk.span = &span;
    }
    walk.info.first_chunk = random() % (chunks + 1);
    walk.info.chunk_count = random() % 400;
    // Members that the chain fills, overfills and leaves short.
    uint64_t reach = uint64_t(walk.info.chunk_count) * chunk_size;
    walk.info.stored_size = static_cast<uint32_t>(random() % 3 == 0 ? reach : random() % (reach + 50));
    Given expected = full_walk(walk, store.bytes);
    // A taker that takes everything, and ones settled early.
    for (uint64_t settle_after : {UINT64_MAX, uint64_t(0), uint64_t(random() % 40)}) {
      Given given;
      store.reads = 0;
      given.result = walk_chain(walk, store.reader(), taker_into(given, settle_after), nullptr);
      std::string what = "round " + std::to_string(round) + " settled after " + std::to_string(settle_after);
      expect_same_failure(given.result, expected.result, what);
      ASSERT_LE(given.taken.size(), expected.taken.size()) << what;
      EXPECT_TRUE(std::equal(given.taken.begin(), given.taken.end(), expected.taken.begin())) << what;
      if (!failed(expected.result)) {
        EXPECT_EQ(given.taken.size() + given.skipped, walk.info.stored_size) << what;
        if (settle_after == UINT64_MAX) {
          EXPECT_EQ(given.skipped, 0u) << what;
        }
      }
      // At most twice round the store, a header and a piece or two for each chunk.
      uint64_t pieces = chunk_size / walk.piece_max + 2;
      EXPECT_LE(store.reads, (2 * chunks + 2) * (pieces + 1)) << what;
      cases++;
    }
  }
  EXPECT_EQ(cases, 9000);
}

// Chains of consecutive chunks, as built, and chains broken in the middle, walked with a span: the
// bytes and the failure are the full walk's, and the bytes come in pieces as large as the span.
TEST(ChainWalk, ASpanGathersChunkAfterChunk) {
  struct Case {
    const char* what;
    uint32_t chunk_size, chunks, first, count, stored;
    uint32_t span;
    int bad_link;  // the chunk whose next_chunk points past the store, or -1
    uint32_t cut;  // bytes cut off the store's end
    uint64_t takes;
  };
  const Case cases[] = {
      {"a run of 1,000 chunks, the last one part full", 512, 1000, 0, 1000, 511900, 128u << 10, -1, 0, 4},
      {"a member of exactly one chunk", 512, 3, 1, 1, 512, 128u << 10, -1, 0, 1},
      {"a member of zero bytes and no chunk", 512, 3, 0, 0, 0, 128u << 10, -1, 0, 0},
      {"a member of zero bytes over one chunk", 512, 3, 2, 1, 0, 128u << 10, -1, 0, 0},
      {"chunks that a span ends inside", 100, 50, 3, 40, 4000, 256, -1, 0, 20},
      {"a chunk larger than the span", 1000, 4, 0, 4, 3500, 256, -1, 0, 4},
      {"a link past the store in the middle of a run", 512, 40, 0, 40, 20480, 4096, 20, 0, 0},
      {"the store cut inside a chunk of the run", 512, 40, 0, 40, 20480, 4096, -1, 700, 0},
      {"a chain longer than the member", 512, 40, 0, 40, 5000, 4096, -1, 0, 0},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    for (uint32_t k = 0; k < c.chunks; k++) {
      uint32_t next = static_cast<int>(k) == c.bad_link ? c.chunks + 7 : k + 1;
      append(store.bytes, zpk_chunk_bytes(next, k, random_bytes(c.chunk_size, k), c.chunk_size));
    }
    store.bytes.resize(store.bytes.size() - c.cut);
    store.all_there = true;
    GrowBuffer span;
    ASSERT_TRUE(try_ensure_capacity(span, c.span));
    ChainWalk walk;
    walk.chunk_size = c.chunk_size;
    walk.store_size = store.bytes.size();
    walk.piece_max = 1u << 20;
    walk.span = &span;
    walk.info.first_chunk = c.first;
    walk.info.chunk_count = c.count;
    walk.info.stored_size = c.stored;
    Given expected = full_walk(walk, store.bytes);
    Given given;
    uint64_t takes = 0;
    MemberTaker taker = taker_into(given, UINT64_MAX);
    std::function<void(const uint8_t*, size_t)> take = taker.take;
    taker.take = [&](const uint8_t* bytes, size_t count) {
      takes++;
      EXPECT_LE(count, std::max(c.span, c.chunk_size)) << c.what;
      take(bytes, count);
    };
    given.result = walk_chain(walk, store.reader(), taker, nullptr);
    expect_same_failure(given.result, expected.result, c.what);
    if (failed(expected.result)) {
      // What was taken is a start of the member's bytes, to be dropped.
      ASSERT_LE(given.taken.size(), expected.taken.size()) << c.what;
      EXPECT_TRUE(std::equal(given.taken.begin(), given.taken.end(), expected.taken.begin())) << c.what;
    } else {
      EXPECT_EQ(given.taken, expected.taken) << c.what;
      EXPECT_EQ(takes, c.takes) << c.what;
      // The chain runs on through the bytes that its first read left standing.
      EXPECT_LE(store.reads, 1u) << c.what;
    }
  }
}

// An empty member laid one byte per chunk, its last chunk linked to itself, and stored_size and
// chunk_count as large as they go: four billion chunks for a walk that visits them all.
TEST(ChainWalk, SelfLinkedLastChunkCostsTheStoreNotTheCount) {
  Bytes member = member_bytes(Bytes());
  MemoryStore store;
  for (size_t k = 0; k < member.size(); k++) {
    uint32_t next = k + 1 < member.size() ? static_cast<uint32_t>(k + 1) : static_cast<uint32_t>(k);
    append(store.bytes, zpk_chunk_bytes(next, 0, Bytes{member[k]}, 1));
  }
  ChainWalk walk;
  walk.chunk_size = 1;
  walk.store_size = store.bytes.size();
  walk.piece_max = 1u << 20;
  walk.info.first_chunk = 0;
  walk.info.chunk_count = UINT32_MAX;
  walk.info.stored_size = UINT32_MAX;

  // Settled once the member's bytes are in: the rest is passed over, without a read.
  Given given;
  Failure result = walk_chain(walk, store.reader(), taker_into(given, member.size()), nullptr);
  EXPECT_FALSE(failed(result));
  EXPECT_EQ(given.taken.size(), member.size() + 1);  // the chain is seen to repeat one chunk later
  EXPECT_TRUE(std::equal(member.begin(), member.end(), given.taken.begin()));
  EXPECT_EQ(given.taken.size() + given.skipped, UINT32_MAX);
  EXPECT_LE(store.reads, 4 * member.size());

  // One chunk more than the guard lets through: its verdict comes at once.
  walk.info.stored_size = 1000;
  walk.info.chunk_count = 1002;
  store.reads = 0;
  Given too_big;
  result = walk_chain(walk, store.reader(), taker_into(too_big, UINT64_MAX), nullptr);
  EXPECT_EQ(result.kind, FailureKind::data_too_big);
  EXPECT_EQ(result.count, 1002u);
  EXPECT_EQ(result.other, 1000u);
  EXPECT_LE(store.reads, 4 * member.size());

  // A taker that takes everything is given the repeated byte from one copy of the loop, in large
  // pieces, not a chunk at a time.
  walk.info.stored_size = 50u << 20;
  walk.info.chunk_count = 50u << 20;
  store.reads = 0;
  uint64_t takes = 0, total = 0;
  bool same = true;
  MemberTaker counting;
  counting.take = [&](const uint8_t* bytes, size_t count) {
    takes++;
    if (total >= member.size())
      for (size_t i = 0; i < count; i++) same = same && bytes[i] == member.back();
    total += count;
  };
  counting.settled = [] { return false; };
  counting.skip = [](uint64_t) { ADD_FAILURE() << "a taker that is never settled passed over"; };
  result = walk_chain(walk, store.reader(), counting, nullptr);
  EXPECT_FALSE(failed(result));
  EXPECT_EQ(total, 50u << 20);
  EXPECT_TRUE(same);
  EXPECT_LE(takes, 200u);
  EXPECT_LE(store.reads, 4 * member.size());
}

// A loop of three chunks at the start of a store of 100,000: it is seen as soon as it comes round,
// not after as many chunks as the store holds.
TEST(ChainWalk, ALoopCostsItsOwnLengthInALargeStore) {
  MemoryStore store;
  for (uint32_t k = 0; k < 100000; k++) append(store.bytes, zpk_chunk_bytes(k < 3 ? (k + 1) % 3 : k + 1, 0, {}, 1));
  ChainWalk walk;
  walk.chunk_size = 1;
  walk.store_size = store.bytes.size();
  walk.piece_max = 1u << 20;
  walk.info.chunk_count = UINT32_MAX;
  walk.info.stored_size = UINT32_MAX;
  Given given;
  EXPECT_FALSE(failed(walk_chain(walk, store.reader(), taker_into(given, 0), nullptr)));
  EXPECT_EQ(given.taken.size() + given.skipped, UINT32_MAX);
  EXPECT_LE(store.reads, 40u);
}

// A taker told that the bytes repeat may name bytes to pass over: what follows them is the member's
// bytes from there on.
TEST(ChainWalk, BytesPassedOverAreSkippedInTheLoop) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; round++) {
    MemoryStore store;
    uint32_t chunk_size = 1 + random() % 9, chunks = 2 + random() % 6;
    store.bytes = random_store(random, chunk_size, chunks, false);
    // One loop through every chunk.
    for (uint32_t k = 0; k < chunks; k++) {
      Bytes next;
      append_le32(next, (k + 1) % chunks);
      std::copy(next.begin(), next.end(), store.bytes.begin() + k * (chunk_size + kChunkHeaderSize));
    }
    ChainWalk walk;
    walk.chunk_size = chunk_size;
    walk.store_size = store.bytes.size();
    walk.piece_max = 1u << 20;
    // More than the walk gives in one piece (a megabyte of laps).
    walk.info.chunk_count = (3u << 20) / chunk_size + random() % 1000;
    walk.info.stored_size = walk.info.chunk_count * chunk_size - random() % chunk_size;
    Bytes expected = full_walk(walk, store.bytes).taken;
    uint64_t at = 0, period = 0, until = 0;
    bool same = true;
    MemberTaker taker;
    taker.take = [&](const uint8_t* bytes, size_t count) {
      for (size_t i = 0; i < count; i++) same = same && bytes[i] == expected[at + i];
      at += count;
    };
    taker.settled = [] { return false; };
    taker.skip = [](uint64_t) { ADD_FAILURE(); };
    taker.repeats = [&](uint64_t p, uint64_t u) {
      period = p;
      until = u;
    };
    uint64_t step = 1 + random() % 500000;
    taker.passed_over = [&] {
      uint64_t passed = period == 0 ? 0 : std::min<uint64_t>(step, until - at);
      at += passed;
      return passed;
    };
    ASSERT_FALSE(failed(walk_chain(walk, store.reader(), taker, nullptr))) << round;
    EXPECT_TRUE(same) << round;
    EXPECT_EQ(at, walk.info.stored_size) << round;
    EXPECT_EQ(period % chunk_size, 0u) << round;
  }
}

TEST(ChainWalk, CalledOffWalkEnds) {
  MemoryStore store;
  store.bytes = zpk_chunk_bytes(0, 0, bytes_of("x"), 1);
  ChainWalk walk;
  walk.chunk_size = 1;
  walk.store_size = store.bytes.size();
  walk.piece_max = 1u << 20;
  walk.info.chunk_count = UINT32_MAX;
  walk.info.stored_size = UINT32_MAX;
  std::atomic<bool> cancel{true};
  Given given;
  EXPECT_EQ(walk_chain(walk, store.reader(), taker_into(given, UINT64_MAX), &cancel).kind, FailureKind::cancelled);
}

TEST(ChainWalk, ReadErrorsAreSystemFailures) {
  ChainWalk walk;
  walk.chunk_size = 4;
  walk.store_size = 100;
  walk.piece_max = 1u << 20;
  walk.info.chunk_count = 1;
  walk.info.stored_size = 4;
  StoreReader failing = [](uint64_t, uint32_t, uint64_t, bool, const uint8_t**) -> int64_t {
    errno = EIO;
    return -1;
  };
  Given given;
  Failure result = walk_chain(walk, failing, taker_into(given, UINT64_MAX), nullptr);
  EXPECT_EQ(result.kind, FailureKind::system);
  EXPECT_EQ(result.error, EIO);
}

}  // namespace
