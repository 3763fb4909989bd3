// Tests of the block pool: the writer gets every stream's bytes in the streams' order whatever the
// limits, makers wait rather than lose blocks, and a block that can be kept nowhere before its
// turn loses its stream, never one in its turn.
#include "engine/block_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The bytes of stream i: blocks of varied lengths, some longer than a spill slot.
std::vector<uint8_t> stream_bytes(int i) {
  std::vector<uint8_t> bytes(static_cast<size_t>((i * 7919) % 5 == 0 ? kPoolSlot * 2 + 17 : 1000 + i * 4099));
  for (size_t k = 0; k < bytes.size(); k++) bytes[k] = static_cast<uint8_t>(k * 31 + i);
  return bytes;
}

// Pieces of up to piece bytes, handed in order; false when the pool refused one.
bool put_all(BlockPool& pool, BlockStream& stream, const std::vector<uint8_t>& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece)
    if (!block_put(pool, stream, bytes.data() + at, std::min(piece, bytes.size() - at))) return false;
  return true;
}

struct Limits {
  const char* what;
  uint64_t memory;
  uint64_t spill;
  bool spill_made;
};

TEST(BlockPool, TheWriterGetsEveryStreamInOrderWhateverTheLimits) {
  const Limits cases[] = {
      {"all in memory", 1ull << 30, 0, false},
      {"little memory, a spill", 64 << 10, 8ull << 20, true},
      {"no memory, a small spill", 0, 2ull << 20, true},
      {"no memory, a spill that cannot be made", 0, 8ull << 20, false},
      {"no memory, no spill", 0, 0, false},
  };
  const int kStreams = 12;
  for (const Limits& limits : cases) {
    SCOPED_TRACE(limits.what);
    BlockPool pool;
    BlockPoolLimits set;
    set.memory = limits.memory;
    set.spill = limits.spill;
    bool made = limits.spill_made;
    set.open_spill = [made]() -> FILE* { return made ? tmpfile() : nullptr; };
    set.close_spill = [](FILE* spill) { fclose(spill); };
    block_pool_setup(pool, set);
    std::vector<std::unique_ptr<BlockStream>> streams;
    for (int i = 0; i < kStreams; i++) streams.push_back(std::make_unique<BlockStream>());
    std::vector<std::thread> makers;
    for (int i = 0; i < kStreams; i++)
      makers.emplace_back([&pool, &streams, i] {
        bool put = put_all(pool, *streams[static_cast<size_t>(i)], stream_bytes(i), 300000);
        EXPECT_TRUE(put) << "stream " << i;
        block_end(pool, *streams[static_cast<size_t>(i)]);
      });
    std::vector<uint8_t> written, expected;
    BlockWriter write = [&written](const uint8_t* bytes, size_t length) {
      written.insert(written.end(), bytes, bytes + length);
      return true;
    };
    for (int i = 0; i < kStreams; i++) {
      BlockStream& stream = *streams[static_cast<size_t>(i)];
      block_turn(pool, stream);
      bool ended = false;
      while (!ended) ASSERT_FALSE(failed(block_serve(pool, stream, write, &ended)));
      EXPECT_FALSE(stream.lost);
      std::vector<uint8_t> bytes = stream_bytes(i);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    for (std::thread& maker : makers) maker.join();
    EXPECT_TRUE(written == expected);
    EXPECT_EQ(pool.in_memory, 0u);
    EXPECT_EQ(pool.spilled, 0u);
    block_pool_close(pool);
  }
}

TEST(BlockPool, ABlockKeptNowhereLosesItsStreamBeforeItsTurnOnly) {
  // Memory for nothing, and a spill whose writes fail as on a full disk.
  BlockPool pool;
  BlockPoolLimits set;
  set.spill = 8ull << 20;
  set.open_spill = [] { return fopen("/dev/full", "w+b"); };
  set.close_spill = [](FILE* spill) { fclose(spill); };
  block_pool_setup(pool, set);
  std::vector<uint8_t> bytes = stream_bytes(3);
  BlockStream early;
  EXPECT_FALSE(block_put(pool, early, bytes.data(), bytes.size()));
  EXPECT_TRUE(early.lost);
  EXPECT_TRUE(early.kept.empty());
  // In its turn the bytes go to the writer instead, however long it takes to come for them.
  BlockStream front;
  block_turn(pool, front);
  std::thread maker([&] {
    EXPECT_TRUE(put_all(pool, front, bytes, 4096));
    block_end(pool, front);
  });
  std::vector<uint8_t> written;
  BlockWriter write = [&written](const uint8_t* data, size_t length) {
    written.insert(written.end(), data, data + length);
    return true;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool ended = false;
  while (!ended) ASSERT_FALSE(failed(block_serve(pool, front, write, &ended)));
  maker.join();
  EXPECT_FALSE(front.lost);
  EXPECT_TRUE(written == bytes);
  // A lost stream is served as ended, with nothing written, and gives back what it held.
  block_end(pool, early);
  block_turn(pool, early);
  written.clear();
  EXPECT_FALSE(failed(block_serve(pool, early, write, &ended)));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(written.empty());
  block_pool_close(pool);
}

TEST(BlockPool, SmallPiecesShareSpillSlotsAndTheNearestStreamGetsRoomFirst) {
  // No memory and a spill of two slots: 600 small pieces of many streams fit in them.
  BlockPool pool;
  BlockPoolLimits set;
  set.spill = 2ull * kPoolSlot;
  set.open_spill = [] { return tmpfile(); };
  set.close_spill = [](FILE* spill) { fclose(spill); };
  block_pool_setup(pool, set);
  std::vector<BlockStream> streams(4);
  std::vector<uint8_t> piece(3000);
  for (size_t i = 0; i < streams.size(); i++) {
    streams[i].order = i;
    for (int n = 0; n < 150; n++) {
      piece.assign(piece.size(), static_cast<uint8_t>(i * 7 + n));
      ASSERT_TRUE(block_put(pool, streams[i], piece.data(), piece.size()));
    }
  }
  EXPECT_EQ(pool.spilled, 2ull * kPoolSlot);
  // The spill is full: a large block of a later stream, then of an earlier one, wait for room;
  // the room of a written stream goes to the earlier one.
  std::vector<uint8_t> block(kPoolSlot, 1);
  BlockStream later, earlier;
  later.order = 9;
  earlier.order = 5;
  std::atomic<int> kept_later{0}, kept_earlier{0};
  auto waits = [&pool](const BlockStream& stream) {
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(pool.lock);
        if (stream.wake != nullptr) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread later_maker([&] { kept_later = block_put(pool, later, block.data(), block.size()) ? 1 : -1; });
  waits(later);
  std::thread earlier_maker([&] { kept_earlier = block_put(pool, earlier, block.data(), block.size()) ? 1 : -1; });
  waits(earlier);
  BlockWriter write = [](const uint8_t*, size_t) { return true; };
  for (size_t i = 0; i < streams.size(); i++) {
    block_end(pool, streams[i]);
    block_turn(pool, streams[i]);
    bool ended = false;
    while (!ended) ASSERT_FALSE(failed(block_serve(pool, streams[i], write, &ended)));
    if (i == 2) {  // the first slot's pieces (streams 0 to 2) are written: one slot free
      earlier_maker.join();
      EXPECT_EQ(kept_earlier.load(), 1);
      EXPECT_EQ(kept_later.load(), 0);
    }
  }
  later_maker.join();
  EXPECT_EQ(kept_later.load(), 1);
  block_drop(pool, earlier);
  block_drop(pool, later);
  EXPECT_EQ(pool.spilled, 0u);
  block_pool_close(pool);
}

TEST(BlockPool, AStopReleasesTheMakersThatWait) {
  BlockPool pool;
  block_pool_setup(pool, BlockPoolLimits());  // no room at all: a maker before its turn waits
  BlockStream waiting;
  std::vector<uint8_t> bytes = stream_bytes(1);
  bool put = true;
  std::thread maker([&] { put = block_put(pool, waiting, bytes.data(), bytes.size()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  block_pool_stop(pool);
  maker.join();
  EXPECT_FALSE(put);
  EXPECT_FALSE(waiting.lost);
}

}  // namespace
