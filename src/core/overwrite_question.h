// The run's switches and the question asked before an existing file is replaced.
#pragma once

// The process-wide switches of a run.
struct RunOptions {
  bool list_only = false;                // -l: set by the front end before any file is opened
  bool build_mode = false;               // -b: set by the front end before any file is opened
  const char* filter_pattern = nullptr;  // -f: the command-line element after it, or none
  bool overwrite_all = false;            // set by -y, or once and for good by an "a" answer
  bool overwrite_none = false;           // -n: every overwrite question is answered no, unasked
  bool update_mode = false;              // -u: a pair updated in place from a folder of changes
  bool test_mode = false;                // -t: an archive's members decoded and checked, nothing written
};
extern RunOptions run_options;

// True when the path names something that opens for reading as a file: what the overwrite
// question asks about. POSIX lets "rb" open a folder, Windows does not: a folder counts as absent.
bool readable_file_exists(const char* path);

// Asks whether an existing file may be replaced: 0 to go on, -1 when the user refuses. shown is the
// name in the question; path (the host path) is what is looked at, and defaults to shown.
int confirm_overwrite(const char* shown, const char* path = nullptr);
