// The blocks that the items of an ordered pipeline make before their turn, and the one writer that
// takes them in the items' order. Each item hands its bytes, block by block, to a stream of its
// own; before its turn they are kept in memory within a budget, past it in slots of spill files
// (the pool's overflow), and past that its maker waits for room or for its turn. Once the turn has
// come the writer, on the thread that retires the items, takes the kept blocks and then whatever
// the maker hands on, so a slow writer slows the makers and nothing piles up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"

// Takes bytes in order; false refuses them (the taker keeps its own reason).
using BlockWriter = std::function<bool(const uint8_t* bytes, size_t length)>;

// Blocks are kept in spill slots of this size; a longer piece is kept as several blocks.
const uint32_t kPoolSlot = 1u << 20;
// Pieces of at most this much (a member's header, a small file) are spilled packed together into
// slots, not each into a slot of its own.
const uint32_t kSmallPiece = 64u << 10;
// The spill's slots are spread over this many files, slot after slot: makers writing at once into
// one file all wait for that file's lock in the system.
const uint32_t kSpillFiles = 8;

struct BlockPoolLimits {
  uint64_t memory = 0;  // bytes of blocks kept in memory, at most (a stream in its turn may take two more)
  uint64_t spill = 0;   // bytes of spill slots in use, at most; 0: no spill
  // Makes a spill file when it is first needed, each time another (null: it cannot be had, and
  // blocks wait for room instead), and closes each when the pool is closed.
  std::function<FILE*()> open_spill;
  std::function<void(FILE*)> close_spill;
};

// A block kept for its turn: in memory, or in a slot of the spill.
struct KeptBlock {
  std::unique_ptr<uint8_t[]> bytes;  // from operator new, whose refusal a test build injects
  uint64_t offset = 0;               // of its slot
  uint32_t length = 0;
  bool spilled = false;
  bool packed = false;  // spilled into a slot shared with other small pieces
};

// One item's blocks, in order. Every field is guarded by the pool's lock.
struct BlockStream {
  // Kept, from taken on not yet written (a vector, not a deque: an item that keeps nothing costs
  // nothing, and a build may hold thousands of them).
  std::vector<KeptBlock> kept;
  size_t taken = 0;
  const uint8_t* handed = nullptr;  // bytes the maker hands on in its turn, waiting for the writer
  size_t handed_length = 0;
  bool turn = false;   // every earlier stream is written: the writer takes this one's blocks
  bool ended = false;  // the maker has handed on its last byte, or given up
  // A block could be kept nowhere (no memory for it, a spill that cannot be written): the maker
  // gave up before its turn, so nothing of the stream was written, and the item is made again.
  bool lost = false;
  uint64_t written = 0;  // bytes the writer has taken
  uint64_t order = 0;    // its turn among the streams (set before its first put): room goes to the nearest
  // While its maker waits: what wakes it (its own, so that one maker is woken, not all), whether
  // it waits for room, how many bytes it needs, and its neighbours among the waiting streams
  // (linked through the streams themselves, so that waiting allocates nothing).
  std::condition_variable* wake = nullptr;
  bool for_room = false;
  size_t need = 0;
  int promised = 0;  // woken for room: 1 for memory for its bytes, 2 for a spill slot
  BlockStream* waiting_before = nullptr;
  BlockStream* waiting_after = nullptr;
};

struct BlockPool {
  BlockPoolLimits limits;
  std::mutex lock;
  std::condition_variable writer;  // the stream in its turn has more, or some stream ended
  // Guarded by lock:
  uint64_t in_memory = 0;          // bytes of the blocks kept in memory
  uint64_t spilled = 0;            // bytes of the spill slots in use
  FILE* spills[kSpillFiles] = {};  // made when first needed
  bool spill_failed = false;
  uint64_t spill_end = 0;
  std::vector<uint64_t> free_slots;  // offsets of slots written and free again
  // Room promised to makers woken for it and not yet back: no other maker takes it.
  uint64_t promised_memory = 0;
  uint64_t promised_slots = 0;
  // Small pieces are spilled packed into one slot after another: the slot being filled, how much
  // of it is taken, and per slot the pieces in it not yet written (the one being filled counts one
  // more, so that it stays while it is filled).
  uint64_t pack_offset = UINT64_MAX;
  uint32_t pack_used = 0;
  std::vector<uint32_t> slot_pieces;
  uint64_t ends = 0;  // streams ended so far
  // The streams whose makers wait, in the order of their turns: for room, for their handed bytes to
  // be taken. Room given back wakes those nearest their turn that it fits, so that the stream the
  // writer takes next is never held up by later ones; a turn or a take wakes its own maker.
  BlockStream* first_waiting = nullptr;
  BlockStream* last_waiting = nullptr;
  bool writer_waiting = false;
  bool stop = false;  // the run is ending: makers hand on nothing more
  // The writer's own:
  GrowBuffer read_back;  // spilled blocks are read back through it
};

void block_pool_setup(BlockPool& pool, const BlockPoolLimits& limits);

// The maker's side. Keeps a copy of the bytes for the stream's turn, or in its turn hands them to
// the writer (waiting until it has taken them when there is no room). False when the pool stops,
// or when the bytes can be kept nowhere before the turn: the stream is then lost, and the maker
// is to hand on nothing more.
bool block_put(BlockPool& pool, BlockStream& stream, const uint8_t* bytes, size_t length);
// The maker is done with the stream (whatever came of it).
void block_end(BlockPool& pool, BlockStream& stream);

// The writer's side, on one thread. The stream's turn has come: its blocks go to the writer.
void block_turn(BlockPool& pool, BlockStream& stream);
// Hands what the stream has, in order, to write, waiting for more; returns once the stream has
// ended and all of it is written (*ended true; a lost stream is dropped, not written), or once
// another stream has ended, so that the caller can start more work (*ended false). A failure: a
// spilled block could not be read back, or write refused (cancelled: write keeps its own reason).
Failure block_serve(BlockPool& pool, BlockStream& stream, const BlockWriter& write, bool* ended);
// Gives back whatever the stream kept, unwritten.
void block_drop(BlockPool& pool, BlockStream& stream);

// Makers stop: those waiting or handing on return false, and later puts too.
void block_pool_stop(BlockPool& pool);
// Closes the spill files made (every maker done).
void block_pool_close(BlockPool& pool);
