// The extraction driver: archive pairs entry by entry, DAT files as one member.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

#include "core/failure.h"
#include "format/archive_format.h"

// Lists or extracts the archive whose data stream (ZPK, or the DAT file) and index stream (ZDX, or
// null) are open at their start. Returns the number of entries walked (1 for a DAT file); every
// failure ends the run, after everything before it in index order is done.
int extract_archive(FILE* data, FILE* index);

// Members read from a store on several threads, for a test or a copy, never written out: gathered
// (and decoded) as extraction does it. One access per store; each thread uses its own slot.
struct StoreAccess;
std::shared_ptr<StoreAccess> make_store_access(FILE* store, int slots);

// Where a member lies: a DAT file's whole store, or an index entry's chain.
struct StoredMember {
  bool whole_file = false;
  ZdxEntryInfo info;  // stored_size is the member's length in both
  uint32_t chunk_size = 0;
};

// Tests one member on the slot: its contents decoded and checked (CRC-32 and length, beyond what
// extraction looks at) and counted into decoded. What failed first comes back, as extraction would
// meet it (the gathering, then the decoding), then the checks.
Failure test_stored_member(StoreAccess& access, int slot, const StoredMember& member, uint64_t* decoded);

// Takes a member's stored bytes in order; false stops the gathering.
using MemberBytes = std::function<bool(const uint8_t* bytes, size_t count)>;

// Gathers one member's stored bytes on the slot, as extraction gathers them (zero bytes for what
// its chunks do not bring), handing them to take undecoded; what failed comes back (cancelled when
// take stopped it).
Failure copy_stored_member(StoreAccess& access, int slot, const StoredMember& member, const MemberBytes& take);
