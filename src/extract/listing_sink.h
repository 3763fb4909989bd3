// The sink of every listing line: what is known of each listed member, and the forms it is
// reported in, the design's text (extraction, -l, -t, -p), with the sizes and CRC-32 of -v, or JSON
// Lines for programs (-j). A driver hands each member to the sink; the form is the sink's alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/failure.h"
#include "core/report_sink.h"

// One member as a listing shows it.
struct ListedMember {
  std::string name;        // as stored, UTF-8
  bool name_exact = true;  // false when the stored name held an unpaired surrogate (shown as U+FFFD)
  bool dat = false;        // a DAT file's one member: no chunks
  uint32_t offset = 0;     // the listing's offset
  uint32_t stored_size = 0;
  uint32_t first_chunk = 0;
  uint32_t chunk_count = 0;
  // With -v: from the member's header and trailer, or why they could not be read.
  bool ends_known = false;
  uint32_t unpacked_size = 0;
  uint32_t crc32 = 0;
  std::string problem;
};

// The sums of a listing.
struct ListingTotals {
  int entries = 0;  // the count the run reports: every entry of the index
  int listed = 0;   // of them, those the selection took
  uint64_t stored = 0;
  uint64_t unpacked = 0;  // of the members whose header could be read
  int unreadable = 0;     // members whose header or trailer could not be read
};

struct ListingSink {
  bool verbose = false;  // -v: the sizes and CRC-32 of each member, and the totals
  FILE* json = nullptr;  // -j: the stream the JSON Lines go to; none for the text through the report sink
  ReportSink report;     // where the text goes, with the run's other lines
  ListingTotals totals;
  Failure failure;  // the JSON stream did not take a line: nothing more is put (name: stream_name)
};

// The table head of a verbose text listing; the design's own head serves otherwise.
std::string listing_table_head(const ListingSink& sink);

// The member's report in the sink's form: its line of text, or its JSON object and line break.
std::string listing_text(const ListingSink& sink, const ListedMember& member);

// Reports one member as listing_text gives it and counts it; a failure to put it is the sink's.
void listing_member(ListingSink& sink, const ListedMember& member);

// The design's listing line of a member, as every text listing of it shows it: the plain sink's.
std::string listing_line(uint32_t offset, uint32_t stored_size, const std::string& name);

// Reports the totals: with -v a line of text, with -j a summary object (entries of the index
// given), and nothing for the plain text.
void listing_end(ListingSink& sink, int entries);

// A text as a JSON string, quotes included: control characters and bytes that are not UTF-8
// escaped, so that the line is valid JSON whatever the name holds.
std::string json_string(const std::string& text);
