// The sink of every line a run reports as it goes: what it opens, the folder it enters, its scan,
// each file imported, replaced, added or deleted, its counts, its alerts, and the lines a listing
// forms. A driver hands the sink what a line says (its kind, the name, the counts); the text and
// the stream are the sink's form alone, so a second form (a report for programs) is one more form
// here and no change to the drivers. Errors are not report lines: they are the failure table's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// What a line says.
enum class ReportLine {
  open,                  // name: an archive file opened for reading
  set_folder,            // name: the folder the run works in from now on
  start_building,        // name: an output about to be asked about and made
  one_file_only,         // name: the one file of a DAT build
  waiting_for_build,     // name: an output folder another build is writing in
  scanning,              // a pair build's walk begins
  folder_not_used,       // name: the starting folder a pair build with -l collects, detail: the folder named
  collected,             // counts[0]: the files a walk found
  import,                // name: a file encoded into the archive, in its turn
  replace,               // name: an entry a dry update would replace
  add,                   // name: a file a dry update would add
  deleted,               // name: an entry a delete leaves out
  update_counts,         // counts: kept, unchanged, replaced, added
  delete_counts,         // counts: kept, deleted
  decoded,               // counts[0]: the bytes a tested member decoded to
  tested_counts,         // counts: tested, bad
  files_found,           // counts[0]: the count that ends a run
  no_entry_matched,      // name: the option, detail: its pattern, which took no entry
  all_left_out,          // -x left out every entry that -f and -i took
  archive_itself,        // name: an entry whose file is the archive being read, left alone
  not_regular_file,      // name: an entry whose path holds no regular file, left alone
  output_left_out,       // name: a file of the walk that is an output of the build
  temporary_left_out,    // name: a file of the walk that is a temporary file of the tool
  folder_link_left_out,  // name: a link to a folder, not followed by the walk
  special_left_out,      // name: neither file nor folder, left out of the walk
  folder_not_listed,     // name: a folder the walk cannot list, detail: the system's reason
  listing_broke_off,     // name: a folder whose listing broke off, detail: the system's reason
  leftover_removed,      // name: a temporary file a stopped run left, removed
  leftover_kept,         // name: an old file a stopped run put aside, counts[0]: its size
  head,                  // name: the archive's head as its reader forms it (version alert, chunk size, table head)
  alert,                 // name: an alert formed by the subsystem that met it
};

struct Report {
  ReportLine line = ReportLine::alert;
  const char* name = nullptr;
  const char* detail = nullptr;
  int64_t counts[4] = {};
};

Report named_report(ReportLine line, const char* name, const char* detail = nullptr);
Report count_report(ReportLine line, int64_t first, int64_t second = 0, int64_t third = 0, int64_t fourth = 0);

// The forms of the lines: the design's text is the only one so far.
enum class ReportForm { text };

struct ReportSink {
  ReportForm form = ReportForm::text;
  FILE* out = stdout;     // the lines of the run
  FILE* errors = stderr;  // what is said apart from them (a selection that takes nothing)
};

// The line in the sink's form; empty when the form says nothing of it.
std::string report_text(const ReportSink& sink, const Report& report);

// The stream the sink writes the line to.
FILE* report_stream(const ReportSink& sink, const Report& report);

// Writes the line, as report_text forms it, to its stream (the caller checks standard output
// where a run must know that its lines went out).
void report(const ReportSink& sink, const Report& report);

// Writes lines the sink formed earlier and someone held back to go out together (the pipeline's
// lines, a listing's), to the stream of the run's lines.
void report_lines(const ReportSink& sink, const std::string& lines);

// Writes count bytes of such lines; false, with errno as the write left it, when the stream did not
// take them all (a driver that must know which of its lines went out).
bool report_bytes(const ReportSink& sink, const char* lines, size_t count);
