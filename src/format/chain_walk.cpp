// The walk along a member's chunk chain, bounded by the store: a loop is seen within twice its
// length and handed out from one copy of it.
#include "format/chain_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/checked_io.h"

// The repeating part of a chain is kept, repeated to fill it, in a buffer of at most this size; a
// longer one is walked chunk by chunk.
static const uint32_t kLapMax = 1u << 20;
static const uint8_t kZeros[4096] = {};

// The chunks a walk has read, as runs of consecutive numbers (members lie in consecutive chunks, so
// a chain as built is one run).
struct ReadChunks {
  uint64_t start = 0, end = 0;           // the run being extended
  std::map<uint64_t, uint64_t> earlier;  // the runs before it, start to end
};

// True when chunk is among those read.
static bool was_read(const ReadChunks& read, uint32_t chunk) {
  if (chunk >= read.start && chunk < read.end) return true;
  auto after = read.earlier.upper_bound(chunk);
  return after != read.earlier.begin() && chunk < std::prev(after)->second;
}

// Notes that chunk, not read before, is read.
static void note_read(ReadChunks& read, uint32_t chunk) {
  if (chunk == read.end && read.end > read.start) {
    read.end++;
    return;
  }
  if (read.end > read.start) read.earlier[read.start] = read.end;
  read.start = chunk;
  read.end = uint64_t(chunk) + 1;
}

static bool called_off(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Hands out count zero bytes, or passes them over once the taker is settled.
static void give_zeros(const MemberTaker& taker, uint64_t count) {
  while (count > 0) {
    if (taker.settled()) {
      taker.skip(count);
      return;
    }
    size_t piece = static_cast<size_t>(std::min<uint64_t>(count, sizeof kZeros));
    taker.take(kZeros, piece);
    count -= piece;
  }
}

// Hands out count bytes of laps of lap bytes (laps holds filled bytes of them), beginning at a
// lap's start; bytes the taker has counted already are passed over.
static Failure give_laps(const MemberTaker& taker, const uint8_t* laps, uint64_t lap, uint64_t filled, uint64_t count,
                         const std::atomic<bool>* cancel) {
  uint64_t at = 0;  // in laps
  while (count > 0) {
    if (called_off(cancel)) return failure_of(FailureKind::cancelled);
    if (taker.settled()) {
      taker.skip(count);
      return Failure();
    }
    size_t piece = static_cast<size_t>(std::min(count, filled - at));
    taker.take(laps + at, piece);
    count -= piece;
    uint64_t passed = taker.passed_over ? std::min(taker.passed_over(), count) : 0;
    count -= passed;
    at = (at + piece + passed) % lap;
  }
  return Failure();
}

Failure walk_chain(const ChainWalk& walk, const StoreReader& read, const MemberTaker& taker,
                   const std::atomic<bool>* cancel) {
  const uint64_t stored = walk.info.stored_size;
  const uint32_t chunk_size = walk.chunk_size;
  const uint64_t stride = uint64_t(chunk_size) + kChunkHeaderSize;
  const uint64_t steps = walk.info.chunk_count;
  // The first step that the guard stops (more bytes gathered before it than the member has), and
  // so the steps that a walk whose reads all succeed completes.
  const uint64_t member_chunks = chunk_size == 0 ? UINT64_MAX : stored / chunk_size;  // whole ones
  const uint64_t guard_step = chunk_size == 0 ? UINT64_MAX : member_chunks + 1;
  // The highest chunk number whose position a file can have (no division per chunk).
  const uint64_t chunk_max = static_cast<uint64_t>(INT64_MAX) / stride;
  const uint64_t last = std::min(steps, guard_step);
  // The member bytes those steps bring; zero bytes make up the rest.
  const uint64_t chain_end = std::min(stored, last * chunk_size);
  // Only chunks that the store holds whole can be visited without a failure.
  const uint64_t whole = walk.store_size / stride;
  bool in_store = true;  // every chunk read so far is one of them
  // A chunk read at a power of two of steps (Brent's way): meeting it again shows a loop at once.
  uint32_t saved = 0;
  bool have_saved = false;
  uint64_t save_at = 1;
  bool repeating = false;   // more chunks read than the store holds: every later one was read before
  uint32_t lap_start = 0;   // the chunk the repeating walk came to first: back at it, a lap is done
  uint64_t lap_steps = 0;   // chunks read since
  GrowBuffer lap;           // their data, when it fits
  uint64_t lap_length = 0;  // bytes of it
  bool lap_kept = false;
  ReadChunks read_chunks;  // with exact_loops

  uint64_t gathered = 0;  // data bytes of the chunks read
  uint64_t given = 0;     // member bytes handed out (or waiting in the span)
  // Until the chain is seen to repeat, the chunks' data gathers in the span; it is handed out when
  // full, before the taker is told of a loop and at the end. A failure drops what waits there, as
  // the taker drops what it took.
  uint8_t* span = walk.span != nullptr ? walk.span->data : nullptr;
  const size_t span_room = walk.span != nullptr ? walk.span->capacity : 0;
  size_t waiting = 0;
  auto hand_out = [&] {
    if (waiting > 0) taker.take(span, waiting);
    waiting = 0;
  };
  // What the last read left standing (held bytes of the store from held_from, at held_at): a chain
  // as built runs on through them, header and data, chunk after chunk, without a read.
  const uint8_t* held_at = nullptr;
  uint64_t held_from = 0, held = 0;
  auto bytes_at = [&](uint64_t offset, uint32_t count, uint64_t ahead, bool first, const uint8_t** at) -> int64_t {
    if (held_at != nullptr && offset >= held_from && offset - held_from <= held &&
        held - (offset - held_from) >= count) {
      *at = held_at + (offset - held_from);
      return count;
    }
    held_at = nullptr;
    int64_t got = read(offset, count, ahead, first, at);
    if (got < 0) return got;
    held_at = *at;
    held_from = offset;
    held = static_cast<uint64_t>(got);
    return std::min<int64_t>(got, count);
  };
  uint32_t chunk = walk.info.first_chunk;
  const uint8_t* at = nullptr;
  for (uint64_t i = 0; i < steps; i++) {
    if ((i & 1023) == 0 && called_off(cancel)) return failure_of(FailureKind::cancelled);
    if (repeating) {
      if (given == chain_end || taker.settled()) {
        if (chain_end > given) taker.skip(chain_end - given);
        given = chain_end;
        break;
      }
      if (lap_kept && lap_steps > 0 && chunk == lap_start) {
        uint64_t filled = lap_length;
        for (; filled * 2 <= kLapMax; filled *= 2) memcpy(lap.data + filled, lap.data, static_cast<size_t>(filled));
        if (taker.repeats) taker.repeats(lap_length, chain_end);
        Failure laps = give_laps(taker, lap.data, lap_length, filled, chain_end - given, cancel);
        if (failed(laps)) return laps;
        given = chain_end;
        break;
      }
    }
    if (chunk > chunk_max) return system_failure(EINVAL);  // a position no file can have
    uint64_t start = chunk * stride;
    // What the rest of the walk may read, as far as the guard lets it go on.
    uint64_t chunks_left = steps - i;
    if (chunk_size > 0) chunks_left = std::min<uint64_t>(chunks_left, (i <= member_chunks ? member_chunks - i : 0) + 2);
    uint64_t ahead = chunks_left * stride;
    int64_t got = bytes_at(start, kChunkHeaderSize, ahead, i == 0, &at);
    if (got < 0) return system_failure(errno);
    if (got < kChunkHeaderSize) {
      // next_chunk and prev_chunk are two fields: the shortfall counts within the one cut.
      return failure_of(FailureKind::short_read, got < 4 ? 4 - got : kChunkHeaderSize - got);
    }
    uint32_t next = read_chunk_header(at).next_chunk;  // prev_chunk is not used
    // The guard stands between the chunk's header and its data.
    if (stored < gathered) return failure_of(FailureKind::data_too_big, gathered + chunk_size, stored);
    bool keep = repeating && lap_kept && lap_length + chunk_size <= kLapMax;
    uint64_t member_left = stored - gathered;
    uint64_t offset = start + kChunkHeaderSize;
    uint32_t left = chunk_size;
    while (left > 0) {
      uint32_t piece = std::min(left, walk.piece_max);
      got = bytes_at(offset, piece, ahead, false, &at);
      if (got < 0) return system_failure(errno);
      size_t usable = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(got), member_left));
      if (usable > 0 && (repeating || usable > span_room)) {
        hand_out();
        taker.take(at, usable);
      } else if (usable > 0) {
        if (waiting + usable > span_room) hand_out();
        memcpy(span + waiting, at, usable);
        waiting += usable;
      }
      member_left -= usable;
      given += usable;
      if (got < piece) return failure_of(FailureKind::short_read, left - static_cast<uint64_t>(got));
      if (keep) memcpy(lap.data + lap_length, at, piece);
      lap_length += piece;
      left -= piece;
      offset += piece;
    }
    gathered += chunk_size;
    in_store = in_store && chunk < whole;
    if (walk.exact_loops && !repeating) note_read(read_chunks, chunk);
    chunk = next;
    if (repeating) {
      lap_steps++;
      lap_kept = keep;
      continue;
    }
    // The next chunk is one read before, or the chunks read outnumber those the store holds (so
    // one of them came twice): from there on the chain goes round what it has read, and no later
    // read can fail.
    bool again = walk.exact_loops && was_read(read_chunks, chunk);
    if (again || (have_saved && chunk == saved) || (in_store && i + 1 > whole)) {
      repeating = true;
      if (last < steps) return failure_of(FailureKind::data_too_big, last * chunk_size + chunk_size, stored);
      hand_out();
      if (taker.loops) taker.loops(chain_end);
      lap_start = chunk;
      lap_length = 0;
      lap_kept = given < chain_end && !taker.settled() && try_ensure_capacity(lap, kLapMax);
    } else if (i + 1 == save_at) {
      saved = chunk;  // read by the next step, unless the walk ends there
      have_saved = true;
      save_at *= 2;
    }
  }
  hand_out();
  give_zeros(taker, stored - given);
  return Failure();
}
