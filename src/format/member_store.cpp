// Members read from a chunk store by several threads at once, each through a window of its own.
#include "format/member_store.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

bool reader_ready(MemberReader& reader) {
  return try_ensure_capacity(reader.window.bytes, kStoreWindow) && try_ensure_capacity(reader.span, kGatherSpan) &&
         try_ensure_capacity(reader.out, kOutputBlock);
}

// Makes count bytes at offset (count at most the window) stand in the window, reading up to ahead
// bytes at once; returns how many bytes from offset stand there (fewer than count only where the
// store ends), or -1 with errno set.
static int64_t window_at(StoreWindow& window, FILE* store, uint64_t offset, uint32_t count, uint64_t ahead, bool first,
                         const uint8_t** at) {
  if (offset >= window.start && offset - window.start <= window.length) {
    uint64_t there = window.length - (offset - window.start);
    if (there >= count) {
      *at = window.bytes.data + (offset - window.start);
      return static_cast<int64_t>(there);
    }
  }
  // The chain runs on when it leaves the window at its end, not by a jump.
  bool runs_on = offset >= window.start && offset - window.start <= window.length;
  if (runs_on)
    window.read_ahead = static_cast<uint32_t>(std::min<uint64_t>(kStoreWindow, uint64_t(window.read_ahead) * 2));
  else
    window.read_ahead = kReadAheadJump;
  // A member's first read takes what its chain may need at once (members lie in consecutive
  // chunks), and more when one thread goes through the store in order, member after member.
  uint64_t length = std::min<uint64_t>(ahead, first ? kStoreWindow : window.read_ahead);
  if (window.in_order && runs_on) length = std::max<uint64_t>(length, window.read_ahead);
  length = std::min<uint64_t>(std::max<uint64_t>(length, count), kStoreWindow);
  int64_t got = read_at(store, offset, window.bytes.data, static_cast<size_t>(length));
  if (got < 0) return -1;
  window.start = offset;
  window.length = static_cast<uint32_t>(got);
  *at = window.bytes.data;
  return got;
}

Failure gather_member(const ChunkStore& store, const MemberPlace& place, MemberReader& reader, const MemberTaker& taker,
                      const std::atomic<bool>* cancel, bool exact_loops) {
  const ZdxEntryInfo& info = place.info;
  uint64_t stored = info.stored_size;
  StoreWindow& window = reader.window;
  const uint8_t* at = nullptr;
  if (place.whole_file) {
    for (uint64_t taken = 0; taken < stored;) {
      uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(stored - taken, kStoreWindow));
      int64_t got = window_at(window, store.file, taken, piece, stored - taken, true, &at);
      if (got < 0) return system_failure(errno);
      if (got < piece) return failure_of(FailureKind::short_read, stored - taken - static_cast<uint64_t>(got));
      taker.take(at, piece);
      taken += piece;
    }
    return Failure();
  }
  ChainWalk walk;
  walk.info = info;
  walk.chunk_size = place.chunk_size;
  walk.store_size = store.size;
  walk.piece_max = kStoreWindow;
  walk.exact_loops = exact_loops;
  if (reader.span.capacity > 0) walk.span = &reader.span;
  StoreReader read = [&](uint64_t offset, uint32_t count, uint64_t ahead, bool first, const uint8_t** bytes) {
    return window_at(window, store.file, offset, count, ahead, first, bytes);
  };
  return walk_chain(walk, read, taker, cancel);
}

Failure decode_stored_member(const ChunkStore& store, const MemberPlace& place, MemberReader& reader,
                             const ByteSink& sink, const std::atomic<bool>* cancel, uint64_t* produced,
                             MemberDecoder* decoded) {
  MemberDecoder own;
  MemberDecoder& decoder = decoded != nullptr ? *decoded : own;
  decode_begin(decoder, reader.stream, reader.out, place.info.stored_size);
  MemberTaker taker;
  taker.take = [&](const uint8_t* bytes, size_t count) { decode_piece(decoder, bytes, count, sink); };
  taker.settled = [&] { return decode_settled(decoder); };
  taker.skip = [&](uint64_t count) { decode_skip(decoder, count); };
  taker.repeats = [&](uint64_t period, uint64_t until) { decode_repeats(decoder, period, until); };
  taker.loops = [&](uint64_t until) { decode_loops(decoder, until); };
  taker.passed_over = [&] {
    uint64_t passed = decoder.pass_over;
    decoder.pass_over = 0;
    return passed;
  };
  Failure gather = gather_member(store, place, reader, taker, cancel);
  if (failed(gather)) return gather;
  Failure result = decode_end(decoder, sink);
  *produced = decoder.produced;
  return result;
}

std::shared_ptr<StoreAccess> make_store_access(FILE* store, int slots) {
  std::shared_ptr<StoreAccess> access = std::make_shared<StoreAccess>();
  access->store.file = store;
  FileStatus status;
  if (stream_status(store, &status) == 0) access->store.size = status.size;
  for (int i = 0; i < slots; i++) access->slots.push_back(std::make_unique<MemberReader>());
  return access;
}

Failure test_stored_member(StoreAccess& access, int slot, const MemberPlace& member, uint64_t* decoded) {
  MemberReader& reader = *access.slots[static_cast<size_t>(slot)];
  *decoded = 0;
  if (!reader_ready(reader)) return failure_of(FailureKind::no_memory);
  uint32_t crc = 0;
  ByteSink count = [&](const uint8_t* bytes, size_t length) {
    crc = crc32_update(crc, bytes, length);
    *decoded += length;
    return true;
  };
  MemberDecoder decoder;
  uint64_t produced = 0;
  Failure result = decode_stored_member(access.store, member, reader, count, nullptr, &produced, &decoder);
  if (failed(result)) return result;
  return check_member_trailer(decoder, crc);
}

Failure copy_stored_member(StoreAccess& access, int slot, const MemberPlace& member, const MemberBytes& take) {
  MemberReader& reader = *access.slots[static_cast<size_t>(slot)];
  if (!reader_ready(reader)) return failure_of(FailureKind::no_memory);
  // Zero bytes for what the chunks do not bring are no bytes of the store: copied, an index of a few
  // bytes would make a store of stored_size bytes for every such entry.
  uint64_t brought = uint64_t(member.info.chunk_count) * member.chunk_size;
  if (!member.whole_file && brought < member.info.stored_size)
    return failure_of(FailureKind::short_read, member.info.stored_size - brought);
  // The bytes go on as they are; once take refuses, the rest is passed over and the copy is off.
  // The walk hands them a chunk at a time: they go on in blocks of kOutputBlock, since a worker's
  // every piece costs the writer's pool a lock, a wake-up and a kept block.
  bool stopped = false;
  uint64_t given = 0;
  Failure refused;
  uint8_t* block = reader.out.data;
  size_t held = 0;
  auto hand_on = [&] {
    if (held != 0 && !stopped && !take(block, held)) stopped = true;
    held = 0;
  };
  MemberTaker taker;
  taker.take = [&](const uint8_t* bytes, size_t count) {
    given += count;
    while (count != 0 && !stopped) {
      size_t piece = std::min<size_t>(count, kOutputBlock - held);
      memcpy(block + held, bytes, piece);
      held += piece;
      bytes += piece;
      count -= piece;
      if (held == kOutputBlock) hand_on();
    }
  };
  taker.settled = [&] { return stopped; };
  taker.skip = [](uint64_t) {};
  // Bytes that come round a loop would be copied more often than the store holds them: the chain
  // is refused as one that the store cannot give, and the copy is off.
  taker.loops = [&](uint64_t until) {
    if (stopped || until <= given) return;
    hand_on();
    refused = failure_of(FailureKind::short_read, until - given);
    stopped = true;
  };
  Failure gather = gather_member(access.store, member, reader, taker, nullptr, true);
  if (failed(gather)) return gather;
  if (failed(refused)) return refused;
  hand_on();
  if (stopped) return failure_of(FailureKind::cancelled);
  return gather;
}
