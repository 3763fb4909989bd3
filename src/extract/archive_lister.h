// The listing driver for -l with -v or -j: each selected member as the listing sink reports it,
// with, for -v, its unpacked size and CRC-32 from its header and trailer.
#pragma once

#include <cstdio>

#include "core/failure.h"
#include "core/report_sink.h"
#include "format/selection.h"

struct ListOptions {
  Selection selection;
  bool verbose = false;  // -v: each member's header and trailer are read
  FILE* json = nullptr;  // -j: the stream of the JSON Lines, or none for text through the report sink
  ReportSink report;     // the head and the text
};

// Lists the archive whose data stream and index stream (or null) stand at their start; returns
// the count extraction returns. A member whose header or trailer cannot be read is listed with
// why, and the listing goes on; an archive that cannot be opened, or an index that cannot be read on
// once the entries before the cut are listed, is returned.
DriverResult list_archive(FILE* data, FILE* index, const ListOptions& options);
