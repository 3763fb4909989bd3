// The one reader of archives under every mode: it tells a pair from a DAT file, checks the store's
// first bytes and the DAT magic, reads the index header and hands out the entries in index order
// (or the DAT file's one member), each with where its member lies. Extraction, listing, the test
// and the update are its consumers; it prints nothing and ends nothing: what went wrong comes back
// as a Failure, and the head's lines as text for the mode to print.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/failure.h"
#include "format/archive_format.h"
#include "format/member_store.h"

// The name a DAT file's one member is listed and extracted under.
extern const char kDatMemberName[];

struct ArchiveReader {
  FILE* data = nullptr;   // the ZPK file, or the DAT file
  FILE* index = nullptr;  // the ZDX file, or null for a DAT file
  bool dat = false;       // a DAT file: one member, no header
  ZdxHeader header;       // of the index (a DAT file: none)
  uint64_t store_size = 0;
  uint32_t read = 0;  // entries handed out so far
  // The entry table is read in large pieces and the entries parsed from memory: reading it field
  // by field cost this thread more than the rest of an entry's handling.
  std::vector<uint8_t> table;
  size_t table_at = 0;      // the next entry's first byte in table
  size_t table_end = 0;     // the bytes of table read
  bool table_done = false;  // the index has no more bytes to give
};

// One member as the index names it.
struct ArchiveEntry {
  ZdxEntry entry;       // the name (UTF-8) and the entry's info
  MemberPlace place;    // where its stored bytes lie
  uint32_t offset = 0;  // what the listing shows: the first chunk's offset in 32 bits (0 for a DAT file)
};

// Opens the archive whose data stream and index stream (or null) stand at their start: for a pair,
// the store's first 8 bytes (when check_store asks, and the index lists an entry: an index of no
// entries is an archive whatever its store holds) and the index header; for a DAT file, its magic
// and its size. The data stream is left at its start.
Failure open_archive(FILE* data, FILE* index, bool check_store, ArchiveReader* reader);

// The Alert for an index version other than the one built, or nothing.
std::string archive_version_alert(const ArchiveReader& reader);

// The lines a pair's listing opens with: the version Alert, the chunk size and the table head.
// Nothing for a DAT file.
std::string archive_head_text(const ArchiveReader& reader);

// The same without the table head, for a listing with columns of its own.
std::string archive_head_text_without_table(const ArchiveReader& reader);

// The next entry in index order into *entry: true, or false after the last one (failure none) or
// when the index cannot be read on (failure set).
bool next_archive_entry(ArchiveReader& reader, ArchiveEntry* entry, Failure* failure);

// Reads on into memory what is left of the entry table, up to `most` bytes of it (or the reader's
// usual piece, when that is more), for look_ahead: the walk then hands its entries out from there,
// and the index is read only once. Nothing for a DAT file.
void read_ahead(ArchiveReader& reader, size_t most);

// Shows the entries that are in memory and not handed out yet to look, in index order, without
// handing them out or reading anything (on a copy of the reader too, elsewhere): a look at the
// entries before any work starts. It stops where look returns false, at the end of those bytes,
// and at an entry that cannot be read (next_archive_entry tells that failure in its turn). Without
// names, only the entries' info and places are read (their names left empty), at a fraction of
// the cost.
void look_ahead(const ArchiveReader& reader, bool names, const std::function<bool(const ArchiveEntry&)>& look);

// Stands a pair's index at its first entry again, for a second walk of the entries.
Failure rewind_archive(ArchiveReader& reader);

// The count a mode reports for the archive: the index's entries, or 1 for a DAT file.
int archive_count(const ArchiveReader& reader);
