// The options of a run as the command line gives them, and the reading of them.
#pragma once

#include <cstdint>
#include <string>

#include "core/overwrite_question.h"
#include "format/selection.h"

// What a run does besides its archive's shape (which its extension decides).
enum class RunAction {
  extract,  // no mode option: list (-l) or extract
  build,    // -b: a pair or a DAT file built from a folder or one file
  update,   // -u: a pair updated in place from a folder of changes
  test,     // -t: an archive's members decoded and checked, nothing written
  remove,   // -d: a pair written in place without the selected entries
  print,    // -p: the selected entries' contents to standard output, nothing created
};

// Every switch of the command line; read once, before any file is opened, and never changed.
struct RunOptions {
  RunAction action = RunAction::extract;
  bool list_only = false;                        // -l
  Selection selection;                           // -f, -i and -x (each the command-line element after it)
  OverwriteMode overwrite = OverwriteMode::ask;  // -y: all, -n: none
  bool verbose = false;                          // -v: with -l, the sizes and CRC-32 of each member
  bool json = false;                             // -j: with -l, the listing as JSON Lines
};

// Reads the options in elements 1 to argc-3 (none when argc is 3) into options. Returns null, or
// the first element that is no option or is one that cannot go with those before it (-v and -j,
// which go with -l alone, are named when the options end without it).
const char* read_options(int argc, char** argv, RunOptions* options);

// The environment variable that fixes the build time of the modes that write a pair, as the field's
// convention has it: seconds since 1970, UTC.
extern const char kSourceDateEpoch[];

// The FILETIME (100-nanosecond intervals since 1601, UTC) of a SOURCE_DATE_EPOCH value: a whole
// number of seconds, with a '-' before 1970, that a FILETIME can hold (up to 2^63 - 1 intervals).
// False for any other text.
bool filetime_of_epoch(const char* text, uint64_t* filetime);

// The lines of the options that the design's usage does not show, then examples, for --help, with
// the examples' paths in the host's form.
std::string options_help();
