// The listing driver for -v and -j. Entries are read from the index a batch at a time; with -v the
// members' headers and trailers of a batch are read on every worker at once, each into its own
// place, and the batch is then reported in index order, so the listing is the same on any number
// of processors.
#include "extract/archive_lister.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"
#include "engine/work_pool.h"
#include "extract/listing_sink.h"
#include "format/archive_reader.h"
#include "format/member_codec.h"
#include "format/member_store.h"

static const char kNoHeader[] = "no member header";
static const char kTooShort[] = "too short for a member header and trailer";

// Entries read from the index before their members are looked at.
static const size_t kBatch = 4096;

struct ListedEntry {
  ListedMember shown;
  MemberPlace place;
};

// A failure's message as a phrase for the listing line: without "Error: " and the line breaks.
static std::string failure_phrase(const Failure& failure, const char* name) {
  std::string text = failure_text(failure, name);
  size_t start = text.find("Error: ");
  start = start == std::string::npos ? 0 : start + 7;
  size_t end = text.find_last_not_of('\n');
  return end == std::string::npos || end < start ? std::string() : text.substr(start, end + 1 - start);
}

// Reads the member's header (its first 22 bytes) and trailer (its last 8) through its chain, as
// extraction gathers it, without decoding anything.
static void read_member_ends(const ChunkStore& store, MemberReader& reader, ListedEntry& entry) {
  ListedMember& shown = entry.shown;
  uint64_t stored = entry.place.info.stored_size;
  if (stored < kMemberHeaderSize + kMemberTrailerSize) {
    shown.problem = kTooShort;
    return;
  }
  if (!reader_ready(reader)) {
    shown.problem = failure_phrase(failure_of(FailureKind::no_memory), shown.name.c_str());
    return;
  }
  uint8_t head[kMemberHeaderSize] = {}, trailer[kMemberTrailerSize] = {};
  uint64_t taken = 0;
  const uint64_t trailer_start = stored - kMemberTrailerSize;
  MemberTaker taker;
  taker.take = [&](const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count && taken + i < kMemberHeaderSize; i++) head[taken + i] = bytes[i];
    if (taken + count > trailer_start)
      for (uint64_t at = std::max(taken, trailer_start); at < taken + count; at++)
        trailer[at - trailer_start] = bytes[at - taken];
    taken += count;
  };
  taker.settled = [] { return false; };
  taker.skip = [&](uint64_t count) { taken += count; };
  Failure gathered = gather_member(store, entry.place, reader, taker, nullptr);
  if (failed(gathered)) {
    shown.problem = failure_phrase(gathered, shown.name.c_str());
    return;
  }
  if (memcmp(head, kMemberMagic, kMemberMagicSize) != 0) {
    shown.problem = kNoHeader;
    return;
  }
  shown.ends_known = true;
  shown.unpacked_size = get_le32(head + kMemberMagicSize);
  shown.crc32 = get_le32(trailer);
}

// Reads the batch's members' ends (with -v) and reports the batch in order.
static void report_batch(ListingSink& sink, const ChunkStore& store,
                         std::vector<std::unique_ptr<MemberReader>>& readers, std::vector<ListedEntry>& batch) {
  if (sink.verbose)
    pool_for_each(batch.size(), [&](size_t i, int worker) {
      ListedEntry& entry = batch[i];
      entry.shown.ends_known = false;
      entry.shown.problem.clear();
      read_member_ends(store, *readers[static_cast<size_t>(worker)], entry);
    });
  for (const ListedEntry& entry : batch) listing_member(sink, entry.shown);
  batch.clear();
}

DriverResult list_archive(FILE* data, FILE* index, const ListOptions& options) {
  ArchiveReader reader;
  Failure opened = open_archive(data, index, true, &reader);
  if (failed(opened)) return DriverResult(opened, nullptr);
  ListingSink sink;
  sink.verbose = options.verbose;
  sink.json = options.json;
  sink.report = options.report;
  std::string head;
  if (sink.json != nullptr || !sink.verbose)
    head = archive_head_text(reader);
  else if (!reader.dat)
    head = archive_head_text_without_table(reader) + listing_table_head(sink);
  report(sink.report, named_report(ReportLine::head, head.c_str()));
  ChunkStore store;
  store.file = data;
  store.size = reader.store_size;
  std::vector<std::unique_ptr<MemberReader>> readers;
  if (sink.verbose)
    for (int i = 0; i <= pool_worker_count(); i++) readers.push_back(std::make_unique<MemberReader>());
  std::vector<ListedEntry> batch;
  ArchiveEntry entry;
  Failure read;
  while (next_archive_entry(reader, &entry, &read)) {
    if (!selection_takes(options.selection, entry.entry.name)) continue;
    ListedEntry listed;
    listed.shown.name = entry.entry.name;
    listed.shown.name_exact = entry.entry.name_exact;
    listed.shown.dat = reader.dat;
    listed.shown.offset = entry.offset;
    listed.shown.stored_size = entry.place.info.stored_size;
    listed.shown.first_chunk = entry.place.info.first_chunk;
    listed.shown.chunk_count = entry.place.info.chunk_count;
    listed.place = entry.place;
    batch.push_back(std::move(listed));
    if (batch.size() == kBatch) report_batch(sink, store, readers, batch);
    if (failed(sink.failure)) return DriverResult(sink.failure, stream_name(sink.json));
  }
  // The entries before a cut of the index are listed first.
  report_batch(sink, store, readers, batch);
  if (failed(sink.failure)) return DriverResult(sink.failure, stream_name(sink.json));
  if (failed(read)) return DriverResult(read, nullptr);
  listing_end(sink, archive_count(reader));
  if (failed(sink.failure)) return DriverResult(sink.failure, stream_name(sink.json));
  return archive_count(reader);
}
