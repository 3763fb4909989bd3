// The print driver (-p): the contents of the selected members written one after another to a
// stream of their own, in index order, with nothing created.
#pragma once

#include <cstdio>

#include "core/failure.h"
#include "core/report_sink.h"
#include "format/selection.h"

// Writes the contents of every member of the archive (data stream, and index stream or null, at
// their start) that the selection takes to out, in index order, reporting the archive's head and
// each member's listing line as extraction does; returns the count extraction returns, or the
// first failure: an archive that cannot be opened, a member that cannot be read, decoded or
// written to out, an index cut short.
DriverResult print_archive(FILE* data, FILE* index, const Selection& selection, FILE* out, const ReportSink& report);
