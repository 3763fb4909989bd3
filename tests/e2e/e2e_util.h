// Runs the built vorlix binary as a separate process, for the end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "test_util.h"

struct ToolRun {
  std::vector<std::string> args;  // after element 0
  std::string input;              // standard input; it ends after this text
  std::string cwd;                // working directory of the run; empty: the current one
  unsigned long memory_limit = 0; // RLIMIT_AS in bytes; 0: none
};

struct ToolResult {
  int status = -1;     // exit status, or -1 when a signal ended the process
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs the binary (behind the words of VORLIX_EXEC_PREFIX, such as "valgrind -q", when set).
ToolResult run_tool(const ToolRun& run);
ToolResult run_tool(const std::vector<std::string>& args, const std::string& input = "");

// The banner every run prints first.
extern const char kExpectedBanner[];

// The path of the built binary and of the source tree.
std::string tool_path();
std::string source_dir();
