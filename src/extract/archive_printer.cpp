// The print driver. One member at a time, on this thread: the contents leave in the order of the
// index whatever the number of processors, and only the selected members are read.
#include "extract/archive_printer.h"

#include <cerrno>
#include <string>

#include "core/checked_io.h"
#include "core/failure.h"
#include "extract/listing_sink.h"
#include "format/archive_reader.h"
#include "format/member_store.h"
#include "platform/platform.h"

// Writes the member's contents to out as they are decoded; what failed comes back, the
// gathering and decoding first, then the writing.
static Failure print_member(const ChunkStore& store, const MemberPlace& place, MemberReader& reader, FILE* out) {
  if (!reader_ready(reader)) return failure_of(FailureKind::no_memory);
  uint64_t produced = 0, written = 0;
  int write_error = 0;
  bool write_failed = false;
  ByteSink sink = [&](const uint8_t* bytes, size_t count) {
    errno = 0;
    size_t put = fwrite(bytes, 1, count, out);
    written += put;
    write_failed = put != count;
    if (write_failed) write_error = standard_output_error(errno);
    return !write_failed;
  };
  Failure result = decode_stored_member(store, place, reader, sink, nullptr, &produced);
  if (failed(result)) return result;
  if (write_failed) return short_write_failure(produced - written, write_error);
  return Failure();
}

DriverResult print_archive(FILE* data, FILE* index, const Selection& selection, FILE* out, const ReportSink& report) {
  ArchiveReader reader;
  Failure opened = open_archive(data, index, true, &reader);
  if (failed(opened)) return DriverResult(opened, nullptr);
  ::report(report, named_report(ReportLine::head, archive_head_text(reader).c_str()));
  ChunkStore store;
  store.file = data;
  store.size = reader.store_size;
  MemberReader member_reader;
  ArchiveEntry entry;
  Failure read;
  while (next_archive_entry(reader, &entry, &read)) {
    if (!selection_takes(selection, entry.entry.name)) continue;
    report_lines(report, listing_line(entry.offset, entry.place.info.stored_size, entry.entry.name));
    Failure printed = print_member(store, entry.place, member_reader, out);
    if (failed(printed)) return DriverResult(printed, entry.entry.name);
  }
  if (failed(read)) return DriverResult(read, nullptr);
  Failure flushed = flush_stream(out);
  if (failed(flushed)) return DriverResult(flushed, stream_name(out));
  return archive_count(reader);
}
