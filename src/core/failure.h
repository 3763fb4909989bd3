// The one vocabulary of failures that the primitives return instead of ending the run (reading,
// writing, closing, decoding, encoding), and the one place that turns a failure into its message.
// Workers hand failures back as values; the main thread reports them in the run's order.
#pragma once

#include <cstdint>
#include <string>

enum class FailureKind {
  none,
  system,               // a system call failed: error holds errno
  short_read,           // a read brought count bytes fewer than asked
  short_write,          // a write took count bytes fewer than given: error holds its errno, or 0
  no_memory,            // memory could not be had
  invalid_compression,  // the decoder does not take the data as a member
  codec_init,           // zlib could not set up its stream
  inflate,              // inflate ended with zlib's code in error instead of the stream's end
  name_too_long,        // a stored name with no terminator in its first 256 units
  data_too_big,         // a chunk past the member: count bytes gathered with it, other the member's size
  file_too_large,       // a file to store holds count bytes, more than 32 bits can say
  member_too_large,     // a member would not fit the 32-bit size fields once compressed
  not_an_archive,       // a file given alone that does not open with the member magic
  dat_too_large,        // a DAT file of count bytes, more than 32 bits can say
  cancelled,            // the work was called off; never reported
  message,              // a refusal in the tool's own words: its text travels in the driver's result
  // What only a test finds (decoding passes over them):
  no_trailer,       // a member whose deflate data is followed by count bytes fewer than its trailer
  crc_mismatch,     // the contents' CRC-32 is count, the trailer says other
  length_mismatch,  // the contents are count bytes, the trailer or unpacked_size says other
};

struct Failure {
  FailureKind kind = FailureKind::none;
  int error = 0;       // errno (system) or zlib's code (inflate)
  uint64_t count = 0;  // bytes, as each kind says
  uint64_t other = 0;
};

inline bool failed(const Failure& failure) { return failure.kind != FailureKind::none; }
inline Failure system_failure(int error) { return Failure{FailureKind::system, error, 0, 0}; }
// errno as the failed write left it (set to 0 before the write, so that a stale one is not taken).
inline Failure short_write_failure(uint64_t missing, int error) {
  return Failure{FailureKind::short_write, error, missing, 0};
}
inline Failure failure_of(FailureKind kind, uint64_t count = 0, uint64_t other = 0) {
  return Failure{kind, 0, count, other};
}

// Prints the failure's message (name is the file it concerns, where the message names one) and
// ends the run with status 1: the tool's text on standard output, the system's reason for it, if
// any, after "\nError: " on standard error. Only the front end ends a run so.
[[noreturn]] void report_failure(const Failure& failure, const char* name);

// The failure's message as report_failure prints it, for a run that goes on past it, all of it as
// one text: the system's reason, if any, after "\nError: " as on standard error.
std::string failure_text(const Failure& failure, const char* name);

// What a driver hands back to the front end: the count it reports, or the failure that stopped it
// and the file that failure concerns. The front end alone ends the run on it.
struct DriverResult {
  int count = 0;
  Failure failure;
  std::string name;  // empty: the failure names no file
  std::string text;  // a refusal's (message) whole text, as it is printed
  // A count is a result: a driver returns its count as it is.
  DriverResult(int count = 0) : count(count) {}  // NOLINT(google-explicit-constructor)
  DriverResult(const Failure& failure, const char* name) : failure(failure), name(name != nullptr ? name : "") {}
};

inline bool failed(const DriverResult& result) { return failed(result.failure); }

// A refusal in the tool's own words, printf-style: printed as it stands on standard output.
DriverResult refusal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The result's message as end_on_failure prints it, all of it as one text (empty for a count).
std::string result_text(const DriverResult& result);

// Ends the run with the failure's message (as report_failure) when the result holds one.
void end_on_failure(const DriverResult& result);
