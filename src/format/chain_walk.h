// The walk along a member's chunk chain. It visits chunk_count chunks, the first being first_chunk
// and each further one the next_chunk of the chunk before, and hands out the member's stored_size
// bytes: the visited chunks' data in that order, then zero bytes for what the chunks do not bring.
// It stops at the first chunk whose header or data the store cannot give, and at the first chunk
// met with more bytes gathered before it than the member has.
//
// Its cost is bounded by the store's size and by what the taker does with the bytes, never by
// stored_size or chunk_count alone: once the walk comes back to a chunk it has read (it keeps one,
// read at a power of two of steps, to see a loop within twice its length), or has read more chunks
// than the store holds, every later chunk is one it has read, and what it gathers from there on
// repeats. The guard's verdict is then computed, and the bytes still to come are handed out from
// one copy of the repeating part, or passed over once the taker says they can change nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/checked_io.h"
#include "core/failure.h"
#include "format/archive_format.h"

// Makes count bytes at offset of the store stand in memory at *at; returns how many bytes from
// offset stand there, at least count where the store has them (fewer only at its end), or -1 with
// errno set. They stay there until the next call. ahead is how much the walk may read from offset
// on, first tells the walk's first read: hints for reading ahead.
using StoreReader =
    std::function<int64_t(uint64_t offset, uint32_t count, uint64_t ahead, bool first, const uint8_t** at)>;

// What the member's bytes go to, in order.
struct MemberTaker {
  std::function<void(const uint8_t* bytes, size_t count)> take;
  // True once no further byte can change what the taker makes of the member.
  std::function<bool()> settled;
  // The next count bytes of a settled taker, not looked at.
  std::function<void(uint64_t count)> skip;
  // Optional: told that the bytes from the next one up to until repeat every period bytes; after
  // each take it may then name bytes that follow, counted already, which the walk passes over.
  std::function<void(uint64_t period, uint64_t until)> repeats;
  std::function<uint64_t()> passed_over;
  // Optional: told once the walk has come back to a chunk it has read, so that every byte it hands
  // out from there on up to until (then zero bytes follow) came round before; a taker that would
  // write them as they stand refuses them.
  std::function<void(uint64_t until)> loops;
};

struct ChainWalk {
  ZdxEntryInfo info;        // stored_size, first_chunk and chunk_count
  uint32_t chunk_size = 0;  // of the index header
  uint64_t store_size = 0;  // the store's length in bytes
  uint32_t piece_max = 0;   // the most bytes asked of the reader at once (at least kChunkHeaderSize)
  // Where the data of chunk after chunk is gathered, to be handed out in pieces of up to its
  // capacity: a chunk is small (512 bytes as built) and a taker that inflates pays per piece. Without
  // one, a chunk is handed out at a time.
  GrowBuffer* span = nullptr;
  // The first chunk read twice counts as the loop's start at once (a copy refuses from there):
  // otherwise a loop is seen within twice its length.
  bool exact_loops = false;
};

// Walks the chain. On success the taker has been given (taken or skipped) exactly stored_size
// bytes; on failure what it took is to be dropped. cancel, when given and set, ends the walk with
// FailureKind::cancelled.
Failure walk_chain(const ChainWalk& walk, const StoreReader& read, const MemberTaker& taker,
                   const std::atomic<bool>* cancel);
