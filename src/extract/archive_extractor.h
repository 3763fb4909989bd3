// The extraction driver: archive pairs entry by entry, DAT files as one member.
#pragma once

#include <cstdio>

#include "core/failure.h"
#include "core/overwrite_question.h"
#include "core/report_sink.h"
#include "extract/output_gate.h"

// What an extraction takes from the command line.
struct ExtractOptions {
  Selection selection;
  bool list_only = false;     // -l: the listing alone, no file written
  OverwritePolicy overwrite;  // how existing files are answered for
  ReportSink report;          // the archive's head
};

// Lists or extracts the archive whose data stream (ZPK, or the DAT file) and index stream (ZDX, or
// null) are open at their start. Returns the number of entries walked (1 for a DAT file), or, once
// everything before it in index order is done, an archive that cannot be opened or an index cut
// short; a failure of one member, in its turn, once the workers have stopped and every line before
// it is printed (nothing is printed after it).
DriverResult extract_archive(FILE* data, FILE* index, const ExtractOptions& options);
