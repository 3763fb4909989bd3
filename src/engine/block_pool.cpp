// The pool of blocks waiting for their turn, and its one writer.
#include "engine/block_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/platform.h"

// A stream in its turn may keep this many blocks beyond the memory budget, so that its maker goes
// on while the writer writes; past them it hands its bytes on and waits.
static const size_t kTurnBlocks = 2;

void block_pool_setup(BlockPool& pool, const BlockPoolLimits& limits) { pool.limits = limits; }

// Wakes the maker of the stream if it waits (under lock): only that thread, never the others.
static void wake_maker(BlockPool& pool, BlockStream& stream) {
  if (stream.wake == nullptr) return;
  stream.wake->notify_one();
  stream.wake = nullptr;
  (stream.waiting_before ? stream.waiting_before->waiting_after : pool.first_waiting) = stream.waiting_after;
  (stream.waiting_after ? stream.waiting_after->waiting_before : pool.last_waiting) = stream.waiting_before;
  stream.waiting_before = nullptr;
  stream.waiting_after = nullptr;
}

// Waits until the stream's maker is woken (under lock) or the pool stops. The stream joins the
// waiting ones in the order of their turns (a few, one per worker at most).
static void wait_maker(BlockPool& pool, BlockStream& stream, std::unique_lock<std::mutex>& hold, bool for_room,
                       size_t need) {
  std::condition_variable wake;
  stream.wake = &wake;
  stream.for_room = for_room;
  stream.need = need;
  BlockStream* before = pool.last_waiting;
  while (before != nullptr && before->order > stream.order) before = before->waiting_before;
  BlockStream* after = before ? before->waiting_after : pool.first_waiting;
  stream.waiting_before = before;
  stream.waiting_after = after;
  (before ? before->waiting_after : pool.first_waiting) = &stream;
  (after ? after->waiting_before : pool.last_waiting) = &stream;
  wake.wait(hold, [&] { return stream.wake == nullptr; });
}

// Room was given back (under lock): wakes the makers waiting for room, nearest their turn first,
// that it fits (memory for their bytes, or a spill slot each), and no more, so that room for one
// block wakes one.
static void wake_for_room(BlockPool& pool) {
  uint64_t taken = pool.in_memory + pool.promised_memory;
  uint64_t memory = pool.limits.memory > taken ? pool.limits.memory - taken : 0;
  uint64_t slots = 0;
  if (pool.limits.spill != 0 && !pool.spill_failed && pool.spilled < pool.limits.spill)
    slots = (pool.limits.spill - pool.spilled) / kPoolSlot;
  slots -= std::min(slots, pool.promised_slots);
  for (BlockStream* stream = pool.first_waiting; stream != nullptr;) {
    BlockStream* after = stream->waiting_after;
    if (!stream->for_room) {
    } else if (stream->need <= memory) {
      memory -= stream->need;
      pool.promised_memory += stream->need;
      stream->promised = 1;
      wake_maker(pool, *stream);
    } else if (slots > 0) {
      slots--;
      pool.promised_slots++;
      stream->promised = 2;
      wake_maker(pool, *stream);
    } else {
      return;
    }
    stream = after;
  }
}

// Wakes the writer when it waits (called under lock).
static void wake_writer(BlockPool& pool) {
  if (pool.writer_waiting) pool.writer.notify_one();
}

// Gives a spill slot back (under lock).
static void free_slot(BlockPool& pool, uint64_t offset) {
  pool.free_slots.push_back(offset);
  pool.spilled -= kPoolSlot;
}

// Counts a piece less in the packed slot at offset, giving the slot back once none is left (the
// slot being filled too: the next small piece starts another).
static void unpack(BlockPool& pool, uint64_t offset) {
  uint64_t slot = offset / kPoolSlot;
  uint32_t left = --pool.slot_pieces[slot];
  bool filled = pool.pack_offset == slot * kPoolSlot;
  if (filled && left == 1) {
    pool.slot_pieces[slot] = 0;
    pool.pack_offset = UINT64_MAX;
    left = 0;
  }
  if (left == 0) free_slot(pool, slot * kPoolSlot);
}

// Gives back what a block held (under lock).
static void release(BlockPool& pool, const KeptBlock& block) {
  if (block.packed) {
    unpack(pool, block.offset);
  } else if (block.spilled) {
    free_slot(pool, block.offset);
  } else {
    pool.in_memory -= block.length;
  }
}

// Appends a block to the stream (under lock); false when there is no memory for its record.
static bool append(BlockStream& stream, KeptBlock& block) {
  try {
    stream.kept.push_back(std::move(block));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Keeps a copy in memory, the room taken already; false when the heap refuses.
static bool keep_in_memory(BlockPool& pool, BlockStream& stream, std::unique_lock<std::mutex>& hold,
                           const uint8_t* bytes, size_t length) {
  hold.unlock();
  KeptBlock block;
  block.length = static_cast<uint32_t>(length);
  block.bytes.reset(new (std::nothrow) uint8_t[length]);
  bool kept = block.bytes != nullptr;
  if (kept) memcpy(block.bytes.get(), bytes, length);
  hold.lock();
  if (kept) kept = append(stream, block);
  if (!kept) pool.in_memory -= length;
  return kept;
}

// The spill file that holds the spill's bytes at offset, and where they stand in it: slot after
// slot in one file after another.
static FILE* spill_file(const BlockPool& pool, uint64_t offset, uint64_t* at) {
  uint64_t slot = offset / kPoolSlot;
  *at = slot / kSpillFiles * kPoolSlot + offset % kPoolSlot;
  return pool.spills[slot % kSpillFiles];
}

// Keeps a copy in a slot of the spill, the slot taken already; false when it cannot be written.
static bool keep_in_spill(BlockPool& pool, BlockStream& stream, std::unique_lock<std::mutex>& hold,
                          const uint8_t* bytes, size_t length, uint64_t offset, bool packed) {
  uint64_t at = 0;
  FILE* spill = spill_file(pool, offset, &at);
  hold.unlock();
  KeptBlock block;
  block.length = static_cast<uint32_t>(length);
  block.offset = offset;
  block.spilled = true;
  block.packed = packed;
  bool kept = write_at(spill, at, bytes, length) == 0;
  hold.lock();
  if (kept) kept = append(stream, block);
  if (!kept) {
    release(pool, block);
    // A spill that failed once (a full disk) is not tried again: blocks wait for room instead.
    pool.spill_failed = true;
  }
  return kept;
}

// Takes a free slot of the spill, making its file when first needed (under lock); false when
// there is no room in it, or no spill at all.
static bool take_slot(BlockPool& pool, uint64_t* offset) {
  if (pool.limits.spill == 0 || pool.spill_failed ||
      pool.spilled + (pool.promised_slots + 1) * kPoolSlot > pool.limits.spill)
    return false;
  if (pool.slot_pieces.empty()) {
    try {
      pool.slot_pieces.assign(pool.limits.spill / kPoolSlot + 1, 0);
    } catch (const std::bad_alloc&) {
      pool.spill_failed = true;
      return false;
    }
  }
  // A slot written before and free again, whose file is made; else the next one.
  uint64_t slot = pool.free_slots.empty() ? pool.spill_end : pool.free_slots.back();
  FILE*& file = pool.spills[slot / kPoolSlot % kSpillFiles];
  if (file == nullptr) {
    file = pool.limits.open_spill ? pool.limits.open_spill() : nullptr;
    if (file == nullptr) {
      pool.spill_failed = true;
      return false;
    }
  }
  if (pool.free_slots.empty())
    pool.spill_end += kPoolSlot;
  else
    pool.free_slots.pop_back();
  *offset = slot;
  pool.spilled += kPoolSlot;
  return true;
}

// Takes room for a small piece in the packed slot, or in a new one (under lock); false when there
// is no room in the spill, or no spill at all.
static bool take_packed(BlockPool& pool, size_t length, uint64_t* offset) {
  if (pool.spill_failed) return false;
  if (pool.pack_offset == UINT64_MAX || pool.pack_used + length > kPoolSlot) {
    uint64_t slot = 0;
    if (!take_slot(pool, &slot)) return false;
    uint64_t filled = pool.pack_offset;
    pool.pack_offset = slot;
    if (filled != UINT64_MAX) unpack(pool, filled);  // it goes once its pieces are written
    pool.pack_used = 0;
    pool.slot_pieces[slot / kPoolSlot] = 1;
  }
  *offset = pool.pack_offset + pool.pack_used;
  pool.pack_used += static_cast<uint32_t>(length);
  pool.slot_pieces[pool.pack_offset / kPoolSlot]++;
  return true;
}

// Puts one piece of at most a slot.
static bool put_piece(BlockPool& pool, BlockStream& stream, const uint8_t* bytes, size_t length) {
  std::unique_lock<std::mutex> hold(pool.lock);
  for (;;) {
    if (pool.stop) return false;
    if (stream.turn) {
      if (stream.kept.size() - stream.taken < kTurnBlocks) {
        pool.in_memory += length;
        bool kept = keep_in_memory(pool, stream, hold, bytes, length);
        if (kept || pool.stop) {
          wake_writer(pool);
          return kept;
        }
      }
      // No room, or none to be had: the writer takes the bytes from here.
      stream.handed = bytes;
      stream.handed_length = length;
      wake_writer(pool);
      while (stream.handed != nullptr && !pool.stop) wait_maker(pool, stream, hold, false, 0);
      // The pool stops only from the writer's own thread, never while it writes them.
      bool taken = stream.handed == nullptr;
      stream.handed = nullptr;
      return taken;
    }
    bool kept = false;
    uint64_t offset = 0;
    if (pool.in_memory + pool.promised_memory + length <= pool.limits.memory) {
      pool.in_memory += length;
      kept = keep_in_memory(pool, stream, hold, bytes, length);
    } else if (length <= kSmallPiece && take_packed(pool, length, &offset)) {
      kept = keep_in_spill(pool, stream, hold, bytes, length, offset, true);
    } else if (length > kSmallPiece && take_slot(pool, &offset)) {
      kept = keep_in_spill(pool, stream, hold, bytes, length, offset, false);
    } else {
      wait_maker(pool, stream, hold, true, length);
      // Back: the room promised to it is its own to take now.
      if (stream.promised == 1) pool.promised_memory -= stream.need;
      if (stream.promised == 2) pool.promised_slots--;
      stream.promised = 0;
      continue;
    }
    if (kept) return true;
    // Kept nowhere. Once the turn has come meanwhile the writer takes the bytes instead; before
    // it, nothing of the stream has been written, and the item is made again in its turn.
    if (stream.turn) continue;
    stream.lost = true;
    return false;
  }
}

bool block_put(BlockPool& pool, BlockStream& stream, const uint8_t* bytes, size_t length) {
  for (size_t done = 0; done < length;) {
    size_t piece = std::min<size_t>(kPoolSlot, length - done);
    if (!put_piece(pool, stream, bytes + done, piece)) return false;
    done += piece;
  }
  return true;
}

void block_end(BlockPool& pool, BlockStream& stream) {
  std::lock_guard<std::mutex> hold(pool.lock);
  stream.ended = true;
  pool.ends++;
  wake_writer(pool);
}

void block_turn(BlockPool& pool, BlockStream& stream) {
  std::lock_guard<std::mutex> hold(pool.lock);
  stream.turn = true;
  wake_maker(pool, stream);
}

void block_drop(BlockPool& pool, BlockStream& stream) {
  std::lock_guard<std::mutex> hold(pool.lock);
  for (size_t i = stream.taken; i < stream.kept.size(); i++) release(pool, stream.kept[i]);
  stream.kept.clear();
  stream.taken = 0;
  wake_for_room(pool);
}

// Writes one kept block, reading it back first when it was spilled.
static Failure write_kept(BlockPool& pool, KeptBlock& block, const BlockWriter& write) {
  const uint8_t* bytes = block.bytes.get();
  if (block.spilled) {
    if (!try_ensure_capacity(pool.read_back, kPoolSlot)) return failure_of(FailureKind::no_memory);
    uint64_t at = 0;
    FILE* spill = spill_file(pool, block.offset, &at);
    int64_t got = read_at(spill, at, pool.read_back.data, block.length);
    if (got < 0) return system_failure(errno);
    if (got < block.length) return failure_of(FailureKind::short_read, block.length - static_cast<uint64_t>(got));
    bytes = pool.read_back.data;
  }
  if (!write(bytes, block.length)) return failure_of(FailureKind::cancelled);
  return Failure();
}

Failure block_serve(BlockPool& pool, BlockStream& stream, const BlockWriter& write, bool* ended) {
  std::unique_lock<std::mutex> hold(pool.lock);
  uint64_t ends = pool.ends;
  for (;;) {
    if (stream.lost) {
      hold.unlock();
      block_drop(pool, stream);
      *ended = true;
      return Failure();
    }
    if (stream.taken < stream.kept.size()) {
      KeptBlock block = std::move(stream.kept[stream.taken++]);
      if (stream.taken == stream.kept.size()) {
        stream.kept.clear();
        stream.taken = 0;
      }
      hold.unlock();
      Failure result = write_kept(pool, block, write);
      hold.lock();
      release(pool, block);
      wake_for_room(pool);
      if (failed(result)) return result;
      stream.written += block.length;
      continue;
    }
    if (stream.handed != nullptr) {
      const uint8_t* bytes = stream.handed;
      size_t length = stream.handed_length;
      hold.unlock();
      bool wrote = write(bytes, length);
      hold.lock();
      stream.handed = nullptr;
      wake_maker(pool, stream);
      if (!wrote) return failure_of(FailureKind::cancelled);
      stream.written += length;
      continue;
    }
    if (stream.ended) {
      *ended = true;
      return Failure();
    }
    if (pool.ends != ends) {
      *ended = false;
      return Failure();
    }
    pool.writer_waiting = true;
    pool.writer.wait(hold);
    pool.writer_waiting = false;
  }
}

void block_pool_stop(BlockPool& pool) {
  std::lock_guard<std::mutex> hold(pool.lock);
  pool.stop = true;
  while (pool.first_waiting != nullptr) wake_maker(pool, *pool.first_waiting);
}

void block_pool_close(BlockPool& pool) {
  for (FILE*& spill : pool.spills) {
    if (spill != nullptr && pool.limits.close_spill) pool.limits.close_spill(spill);
    spill = nullptr;
  }
}
