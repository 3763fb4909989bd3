// What the fuzz targets share: one run of the tool that may end through end_run and come back,
// input bytes as an open stream, and an output folder that is checked and emptied after each run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Once per process: standard output to /dev/null (VORLIX_FUZZ_VERBOSE keeps it), standard input
// from /dev/null, so an overwrite question is refused at once, and no file larger than 256 MiB (a
// write past it fails with EFBIG).
void harness_init();

// Runs body(context) as one run of the tool and returns how it ended: 0 when body returned, else
// the status given to end_run, which comes back here as an exception. A status other than 0 and 1 aborts. Every file
// the run left open is closed afterwards, as the exit of a real run closes it.
int run_guarded(void (*body)(void* context), void* context);

// How a run went, as a user at a terminal sees it: its exit status, its standard output, and the
// error lines it printed on standard error (through perror, its one way there).
struct RunRecord {
  int status = 0;
  std::string output;
  std::string errors;
};

// Runs body(context) as run_guarded does, with standard input reading the answers (then its end)
// and standard output and the error lines captured. Standard error itself is left alone, so that
// the sanitizers' and the harness's own reports are seen.
RunRecord run_captured(void (*body)(void* context), void* context, const std::string& answers);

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
