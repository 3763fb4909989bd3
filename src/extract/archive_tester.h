// The test driver: every member of an archive pair or DAT file that the -f pattern selects is
// gathered, decoded and checked as extraction would do it, and nothing is written.
#pragma once

#include <cstdio>

#include "core/failure.h"
#include "core/report_sink.h"
#include "extract/output_gate.h"

// Tests the archive whose data stream (ZPK, or the DAT file) and index stream (ZDX, or null) are
// open at their start: for each member the selection takes, its listing line, then its decoded size
// or what is wrong with it; the run goes on past bad members and ends with the line of how many were
// tested and how many are bad, which it returns as its count. A failure of the archive as a whole
// (an index that cannot be read on, a store shorter than 8 bytes under entries) is returned.
DriverResult test_archive(FILE* data, FILE* index, const Selection& selection, const ReportSink& report);
