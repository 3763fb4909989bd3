// The reading of the command line's options: one row per option, with its lines in --help.
#include "app/run_options.h"

#include <cstring>

#include "platform/platform.h"

// One option: its letter (case significant, after '-' or '/'), whether it takes the next element
// as its parameter, what it sets (false: it cannot go with the options before it) and its lines in
// the help text after the design's usage, which shows -l, -f and -b itself. Paths of the examples
// are written {with/slashes} and shown in the host's own form.
struct OptionRow {
  char letter;
  bool takes_parameter;
  bool (*apply)(RunOptions& options, const char* parameter);
  const char* help;
};

// Sets the run's one mode; -b may repeat.
static bool set_action(RunOptions& options, RunAction action) {
  if (options.action != RunAction::extract && !(action == RunAction::build && options.action == action)) return false;
  options.action = action;
  return true;
}

static bool set_overwrite(RunOptions& options, OverwriteMode mode) {
  // All and none together are refused.
  if (options.overwrite != OverwriteMode::ask && options.overwrite != mode) return false;
  options.overwrite = mode;
  return true;
}

static const OptionRow kOptionRows[] = {
    // The pattern is the next element, whatever it looks like; in element argc-3 that is the archive
    // argument, which then serves as both. A later -f replaces the earlier.
    {'f', true,
     [](RunOptions& options, const char* pattern) {
       options.selection.filter_pattern = pattern;
       return true;
     },
     nullptr},
    // -p writes no listing: it goes with no -l.
    {'l', false,
     [](RunOptions& options, const char*) {
       options.list_only = true;
       return options.action != RunAction::print;
     },
     nullptr},
    {'b', false, [](RunOptions& options, const char*) { return set_action(options, RunAction::build); }, nullptr},
    {'y', false, [](RunOptions& options, const char*) { return set_overwrite(options, OverwriteMode::all); },
     "-y     answer every overwrite question with \"all\", without asking\n"},
    {'n', false, [](RunOptions& options, const char*) { return set_overwrite(options, OverwriteMode::none); },
     "-n     answer every overwrite question with \"no\", without asking\n"},
    {'u', false, [](RunOptions& options, const char*) { return set_action(options, RunAction::update); },
     "-u     update a pair in place from a folder of changes; with -l, show what it\n"
     "       would replace and add, example:\n"
     "         vorlix -u {game/data/world.zpk} {work}\n"},
    {'t', false, [](RunOptions& options, const char*) { return set_action(options, RunAction::test); },
     "-t     test an archive: decode and check every member, write nothing\n"},
    {'i', true,
     [](RunOptions& options, const char* pattern) {
       options.selection.include_patterns.push_back(pattern);
       return true;
     },
     "-i W   also select the names that the W wildcard matches, as -f does (may\n"
     "       repeat), example:\n"
     "         vorlix -f \"*.dds\" -i \"*.tga\" {game/data/world.zpk} out\n"},
    {'x', true,
     [](RunOptions& options, const char* pattern) {
       options.selection.exclude_patterns.push_back(pattern);
       return true;
     },
     "-x W   leave out the names that the W wildcard matches (may repeat); with -b and\n"
     "       -u, the files of the folder whose archive names it matches, example:\n"
     "         vorlix -f \"textures/*\" -x \"*.bak\" {game/data/world.zpk} out\n"},
    {'d', false, [](RunOptions& options, const char*) { return set_action(options, RunAction::remove); },
     "-d     delete the entries that -f and -i select from a pair, in place; with -l,\n"
     "       show what it would delete, example:\n"
     "         vorlix -d -f \"maps/old/*\" {game/data/world.zpk} x\n"},
    {'p', false,
     [](RunOptions& options, const char*) { return !options.list_only && set_action(options, RunAction::print); },
     "-p     write the contents of the selected entries to standard output, and every\n"
     "       line of the tool to standard error; nothing is created, example:\n"
     "         vorlix -p -f \"scripts/main.lua\" {game/data/world.zpk} x > main.lua\n"},
    // -v and -j shape a listing: read_options refuses them without -l.
    {'v', false,
     [](RunOptions& options, const char*) {
       options.verbose = true;
       return true;
     },
     "-v     with -l, also show each member's unpacked size, CRC-32 and ratio, and a\n"
     "       line of totals (the room an extraction needs), example:\n"
     "         vorlix -l -v {game/data/world.zpk} x\n"},
    {'j', false,
     [](RunOptions& options, const char*) {
       options.json = true;
       return true;
     },
     "-j     with -l, write the listing as JSON Lines to standard output, for\n"
     "       programs, and every other line to standard error, example:\n"
     "         vorlix -l -j {game/data/world.zpk} x > world.jsonl\n"},
};

const char* read_options(int argc, char** argv, RunOptions* options) {
  if (argc == 3) return nullptr;
  const char* listing_option = nullptr;  // the first -v or -j
  for (int i = 1; i < argc - 2; i++) {
    const char* element = argv[i];
    if ((element[0] != '-' && element[0] != '/') || strlen(element) != 2) return element;
    const OptionRow* row = nullptr;
    for (const OptionRow& candidate : kOptionRows)
      if (candidate.letter == element[1]) row = &candidate;
    if (row == nullptr) return element;
    const char* parameter = row->takes_parameter ? argv[++i] : nullptr;
    if (!row->apply(*options, parameter)) return element;
    if ((row->letter == 'v' || row->letter == 'j') && listing_option == nullptr) listing_option = element;
  }
  // -v and -j shape a listing of the archive: they need -l, and no other mode.
  if (listing_option != nullptr && (!options->list_only || options->action != RunAction::extract))
    return listing_option;
  return nullptr;
}

// After the options' lines.
static const char kExamples[] =
    "\n"
    "Examples\n"
    "  vorlix -l {game/data/world.zpk} out       list a pair, writing nothing\n"
    "  vorlix -f \"maps/*\" {game/data/world.zpk} out\n"
    "                                          extract the names that match into out\n"
    "  vorlix -b {game/data/world.zpk} {work}      build a pair from the folder work\n"
    "  vorlix -b {game/data/intro.dat} {work/unpacked.dat}\n"
    "                                          build a DAT file from one file\n"
    "\n"
    "SOURCE_DATE_EPOCH, when set to a number of seconds since 1970, is the build time\n"
    "of -b, -u and -d: two builds of one folder then give the same archive.\n";

const char kSourceDateEpoch[] = "SOURCE_DATE_EPOCH";

// Seconds from 1601 to 1970, and the range of seconds since 1970 that a FILETIME holds.
static const int64_t kEpochOffset = 11644473600;
static const int64_t kFiletimePerSecond = 10000000;
static const int64_t kEpochMax = INT64_MAX / kFiletimePerSecond - kEpochOffset;

bool filetime_of_epoch(const char* text, uint64_t* filetime) {
  bool negative = *text == '-';
  const char* digit = negative ? text + 1 : text;
  if (*digit == '\0') return false;
  int64_t seconds = 0;
  for (; *digit != '\0'; digit++) {
    if (*digit < '0' || *digit > '9') return false;
    // Past the range already: no more digits can bring it back.
    if (seconds > kEpochMax + kEpochOffset) return false;
    seconds = seconds * 10 + (*digit - '0');
  }
  if (negative) seconds = -seconds;
  if (seconds < -kEpochOffset || seconds > kEpochMax) return false;
  *filetime = static_cast<uint64_t>(seconds + kEpochOffset) * static_cast<uint64_t>(kFiletimePerSecond);
  return true;
}

std::string options_help() {
  std::string help, shown;
  for (const OptionRow& row : kOptionRows)
    if (row.help != nullptr) help += row.help;
  help += kExamples;
  // Each example path, written {with/slashes}, in the host's form.
  for (size_t at = 0; at < help.size();) {
    size_t open = help.find('{', at), close = open == std::string::npos ? open : help.find('}', open);
    if (close == std::string::npos) return shown + help.substr(at);
    shown += help.substr(at, open - at) + host_example_path(help.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return shown;
}
