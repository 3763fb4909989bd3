// What the fuzz targets share: one run of the tool's drivers, which return their failure, input
// bytes as an open stream, and an output folder that is checked and emptied after each run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/failure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Once per process: standard output to /dev/null (VORLIX_FUZZ_VERBOSE keeps it), standard input
// from /dev/null, so an overwrite question is refused at once, and no file larger than 256 MiB (a
// write past it fails with EFBIG).
void harness_init();

// Runs body(context) as one run of the tool and returns the exit status it returned (0 or 1; any
// other aborts). A run that leaves pool tasks in flight or a file of its own open aborts.
int run_guarded(int (*body)(void* context), void* context);

// How a body ends on a driver's result, as the front end would: a failure's whole message (the
// system's reason included) on standard output, what the run registered removed, and status 1;
// else 0.
int end_of(const DriverResult& result);

// How a run went, as a user at a terminal sees it: its exit status and its standard output, where
// end_of puts the failure's message.
struct RunRecord {
  int status = 0;
  std::string output;
};

// Runs body(context) as run_guarded does, with standard input reading the answers (then its end)
// and standard output captured. Standard error is left alone, so that the sanitizers' and the
// harness's own reports are seen.
RunRecord run_captured(int (*body)(void* context), void* context, const std::string& answers);

// Everything in the output folder, one line per entry in name order: its path, its kind, and for a
// file its size and CRC-32, for a link its target. Links are not followed.
std::string describe_output_folder();

// The bytes as a stream open for binary reading at its start, with a size that fstat reports.
FILE* stream_of(const uint8_t* data, size_t size);

// Creates, on first use, a temporary folder holding only the folder "out", and makes "out" the
// working directory. While it is set, every file opened for writing and every folder made must
// lie inside "out"; anything else aborts.
void enter_output_folder();

// Aborts when the temporary folder holds anything besides "out", then empties "out".
void check_and_clear_output_folder();

// Aborts with the message on standard error.
[[noreturn]] void harness_fault(const char* what, const char* detail = "");
