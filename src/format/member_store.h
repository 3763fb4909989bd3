// Members read from a chunk store, or from a whole DAT file, by several threads at once: each
// thread gathers a member's stored bytes through a window of positional reads of its own, and may
// decode them. Extraction, the test of an archive and the update of a pair all read members so.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"
#include "format/archive_format.h"
#include "format/chain_walk.h"
#include "format/member_codec.h"

// Each thread reads the store through a window of this size, and hands decoded contents on in
// blocks of this size.
inline constexpr uint32_t kStoreWindow = 1u << 20;
inline constexpr uint32_t kOutputBlock = 256u << 10;
// A chain's chunks are handed to the decoder gathered in spans of this size: every return of
// inflate before a stream's end copies up to 32 KiB of what it made into its window, so a span
// as large as a window's read costs the fewest.
inline constexpr uint32_t kGatherSpan = 1u << 20;
// After a jump of the chain a window read takes this much, and twice as much each time the chain
// runs on past the window's end: a chain that jumps about costs small reads, one that runs on few.
inline constexpr uint32_t kReadAheadJump = 4u << 10;

// The store as a thread reads it: the bytes of one window, refilled with read_at.
struct StoreWindow {
  GrowBuffer bytes;
  uint64_t start = 0;
  uint32_t length = 0;
  uint32_t read_ahead = kReadAheadJump;
  bool in_order = false;  // one thread reads every member in store order: reading ahead serves the next
};

// What one thread reuses from member to member.
struct MemberReader {
  CodecStream stream;
  StoreWindow window;
  GrowBuffer span;  // the data of chunk after chunk, without their headers
  GrowBuffer out;
};

// Where a member's bytes are: the chain of an index entry, or all of a DAT file.
struct MemberPlace {
  bool whole_file = false;
  ZdxEntryInfo info;  // stored_size is the member's length in both
  uint32_t chunk_size = 0;
};

// The open store (the ZPK file, or the DAT file) and its size.
struct ChunkStore {
  FILE* file = nullptr;
  uint64_t size = 0;
};

// Takes the reader's window, span and output block; false when the heap refuses them.
bool reader_ready(MemberReader& reader);

// Hands the member's stored bytes at its place to the taker, in order: the chunks' data, then zero
// bytes for what the chunks do not bring. What failed first comes back: the chain, its reads and
// the guard against a chain longer than the member. With exact_loops the first chunk read twice
// is told to the taker as a loop at once.
Failure gather_member(const ChunkStore& store, const MemberPlace& place, MemberReader& reader, const MemberTaker& taker,
                      const std::atomic<bool>* cancel, bool exact_loops = false);

// Reads the member at its place and decodes it, handing the contents to sink; produced receives
// the contents' whole length. What failed first, in the order of the one-piece way: the gathering,
// then the decoding. decoded, when given, receives the decoder as the member left it (its trailer,
// for a test).
Failure decode_stored_member(const ChunkStore& store, const MemberPlace& place, MemberReader& reader,
                             const ByteSink& sink, const std::atomic<bool>* cancel, uint64_t* produced,
                             MemberDecoder* decoded = nullptr);

// Members read from a store on several threads, for a test or a copy, never written out. One access
// per store; each thread uses its own slot.
struct StoreAccess {
  ChunkStore store;
  std::vector<std::unique_ptr<MemberReader>> slots;
};
std::shared_ptr<StoreAccess> make_store_access(FILE* store, int slots);

// Tests one member on the slot: its contents decoded and checked (CRC-32 and length, beyond what
// extraction looks at) and counted into decoded. What failed first comes back, as extraction would
// meet it (the gathering, then the decoding), then the checks.
Failure test_stored_member(StoreAccess& access, int slot, const MemberPlace& member, uint64_t* decoded);

// Takes a member's stored bytes in order; false stops the gathering.
using MemberBytes = std::function<bool(const uint8_t* bytes, size_t count)>;

// Gathers one member's stored bytes on the slot, as extraction gathers them, handing them to take
// undecoded in blocks of kOutputBlock (the last one shorter); what failed comes back (cancelled when take stopped it).
// A chain that comes back to a chunk it has read is refused as a short read of the bytes it would bring again, and one
// whose chunks bring fewer bytes than the member as a short read of the rest.
Failure copy_stored_member(StoreAccess& access, int slot, const MemberPlace& member, const MemberBytes& take);
