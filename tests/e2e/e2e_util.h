// Runs the built vorlix binary as a separate process, for the end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "test_util.h"

struct ToolRun {
  std::vector<std::string> args;       // after element 0
  std::string input;                   // standard input; it ends after this text
  std::string cwd;                     // working directory of the run; empty: the current one
  unsigned long memory_limit = 0;      // RLIMIT_AS in bytes; 0: none
  bool one_processor = false;          // run on one processor only, as under taskset -c
  std::vector<int> closed;             // standard descriptors (0, 1, 2) closed when the tool starts
  std::string stdout_file;             // standard output goes to this file instead of being captured
  std::string user;                    // run as this user when the tests run as root (see can_run_as)
  unsigned long file_limit = 0;        // RLIMIT_FSIZE in bytes, so writes past it fail as on a full disk
  int interrupt = 0;                   // a signal sent once standard output holds interrupt_after
  std::string interrupt_after;         // the text that standard output must hold first
  unsigned timeout_seconds = 0;        // killed after this long (a hang); 0: no limit
  unsigned long process_limit = 0;     // RLIMIT_NPROC (with user set: threads cannot start past it)
  unsigned long descriptor_limit = 0;  // RLIMIT_NOFILE; 0: the tests' own
  std::vector<std::string> env;        // NAME=value, set for the run
  std::string faults;                  // VORLIX_FAULT of the fault library, preloaded when set
  std::string binary;                  // the program to run; empty: the tool
};

struct ToolResult {
  int status = -1;         // exit status, or -1 when a signal ended the process
  int signal = 0;          // the signal that ended it, or 0
  std::string out;         // standard output
  std::string err;         // standard error
  bool timed_out = false;  // killed at the run's timeout
  long peak_kib = 0;       // the most memory the process held at once (its resident set), in KiB
};

// Runs the binary (behind the words of VORLIX_EXEC_PREFIX, such as "valgrind -q", when set).
ToolResult run_tool(const ToolRun& run);
ToolResult run_tool(const std::vector<std::string>& args, const std::string& input = "");

// True when a run with ToolRun::user set to this user can take place: the tests run as root and
// the user exists (when they run as another user, that user is the one who runs the tool).
bool can_run_as(const std::string& user);

// True when the tool is built with a sanitizer, whose runtime needs what some limits take away
// (threads of its own, address space).
bool under_sanitizer();

// The path of the built binary and of the source tree.
std::string tool_path();
// The tool whose worker allocations fail on request (VORLIX_FAIL_WORKER_ALLOC=n or n+: the n-th
// allocation on a worker, or every one from the n-th).
std::string worker_alloc_fault_path();
std::string source_dir();

// One file of a hand-made archive.
struct Member {
  std::string name;           // stored name (ASCII here; backslashes between components)
  Bytes member;               // the member's bytes as stored
  std::u16string units = {};  // when not empty, the stored name instead of name (beyond ASCII)
};

// Writes base.zpk and base.zdx holding the members laid out as the builder lays them: 512-byte
// chunks, one after another, next k+1 and prev k-1.
void write_pair(const std::string& base, const std::vector<Member>& members, uint32_t version = 1);

// An entry of an archive pair as a test reads it back, without the tool's reader.
struct ParsedEntry {
  std::u16string name;
  uint32_t stored_size = 0, first_chunk = 0, chunk_count = 0;
  uint32_t times[6] = {};
  Bytes member;  // gathered from the chunk chain
};
struct ParsedPair {
  uint32_t header[6] = {};
  std::vector<ParsedEntry> entries;
  size_t trailer_size = 0;  // bytes after the last entry
  bool trailer_all_ff = false;
};
ParsedPair parse_pair(const std::string& base);

// How many times the regular expression (ECMAScript) matches in the text.
size_t count_matches(const std::string& text, const std::string& pattern);
// The pattern of the tool's temporary names, with what the file is for ("part", "spill", "old").
std::string temporary_pattern(const std::string& role);

// The whole standard output of a run that prints the banner and then text.
std::string banner_then(const std::string& text);

// What a stopped run says it left, on standard error: an extraction, an archive that was being
// replaced (or made), one whose new pair was in place already, and a run that writes nothing.
inline const std::string kStopExtraction =
    "\nStopped: the files of the lines above are whole, the one being written was removed\n";
inline const std::string kStopOldKept = "\nStopped: the old archive is kept as it was\n";
inline const std::string kStopNothingMade = "\nStopped: no archive was made\n";
inline const std::string kStopCommitted = "\nStopped: the new archive is in place and whole\n";
inline const std::string kStopNothingWritten = "\nStopped: nothing was written\n";
