// Fuzz target: the whole extraction of an archive pair into an output folder, once with one worker
// (the one-processor way) and once with many, which must give the same standard output, error
// lines, exit status and files. The input is that of every pair target (pair_input.h). The
// option byte: bit 0, the overwrite-all answer is given before the run; bit 1, the output folder
// holds files before the run; bits 2-4, what standard input answers to overwrite questions.
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/checked_io.h"
#include "engine/work_pool.h"
#include "extract/archive_extractor.h"
#include "extract/output_gate.h"
#include "fuzz_harness.h"
#include "pair_input.h"
#include "platform/platform.h"

// Files in the output folder before a run, under names the seeds use. A run may replace one only
// after its question is answered yes (or all), and never removes one.
static const char* const kExistingFiles[] = {"x/y.txt", "a/b.txt", "c.bin", "d/x", "empty.txt"};
static const char kExistingText[] = "there before the run\n";

// What standard input holds, by bits 2-4 of the option byte: its end refuses every question, an
// empty line refuses, and characters past the fifteenth of a line begin the next answer.
static const char* const kAnswerScripts[] = {
    "", "y\n", "n\ny\n", "a\n", "y\ny\ny\ny\ny\ny\ny\ny\n", "yes, overwrite it\ny\n", "N\nA\n", "\ny\n",
};

// The question the tool ends each overwrite question with.
static const char kQuestionEnd[] = "do you want to overwrite it (y/N/all)? ";

static void make_existing_files() {
  for (const char* name : kExistingFiles) {
    std::string path = name;
    size_t slash = path.find('/');
    if (slash != std::string::npos) mkdir(path.substr(0, slash).c_str(), 0777);
    std::ofstream(path, std::ios::binary) << kExistingText;
  }
}

// How many existing files the answers to the questions asked let the run replace: every one once
// overwrite-all is given, else one per yes.
static int replacements_allowed(bool overwrite_all, const std::string& answers, const std::string& output) {
  if (overwrite_all) return INT32_MAX;
  size_t questions = 0;
  for (size_t at = output.find(kQuestionEnd); at != std::string::npos; at = output.find(kQuestionEnd, at + 1))
    questions++;
  // Each question reads one line of at most 15 characters, as fgets into 16 bytes does.
  int yes = 0;
  size_t next = 0;
  for (size_t i = 0; i < questions && next < answers.size(); i++) {
    size_t end = answers.find('\n', next);
    end = end == std::string::npos ? answers.size() : end + 1;
    end = std::min(end, next + 15);
    char first = static_cast<char>(tolower(static_cast<unsigned char>(answers[next])));
    if (first == 'a') return INT32_MAX;
    if (first == 'y') yes++;
    next = end;
  }
  return yes;
}

static void check_existing_files(int allowed) {
  int replaced = 0;
  for (const char* name : kExistingFiles) {
    struct stat st;
    // A file being replaced is removed when the run stops before it is whole (a failed write), so
    // a file gone counts as replaced: it must have been asked about.
    if (lstat(name, &st) != 0 && errno == ENOENT) {
      if (++replaced > allowed) harness_fault("a run removed a file that was there before without asking:", name);
      continue;
    }
    if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode))
      harness_fault("a run made a file that was there before something else:", name);
    std::ifstream in(name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text != kExistingText && ++replaced > allowed)
      harness_fault("a run replaced a file that was there before without asking:", name);
  }
}

struct PairRun {
  FILE* store;
  FILE* index;
  ExtractOptions options;
};

static int extract(void* context) {
  PairRun* run = static_cast<PairRun*>(context);
  return end_of(extract_archive(run->store, run->index, run->options));
}

// The pair, and what the option byte says of the run.
struct PairInput {
  PairBytes pair;
  bool overwrite_all;
  bool existing;
  std::string answers;
};

// One run in the emptied output folder on the given number of workers (as set_worker_count takes
// it), checked on its own; the folder's description is left in tree.
static RunRecord run_once(const PairInput& input, int workers, std::string* tree) {
  set_worker_count(workers);
  PairRun run;
  if (input.overwrite_all) run.options.overwrite.mode = OverwriteMode::all;
  run.index = stream_of(input.pair.index, input.pair.index_length);
  run.store = stream_of(input.pair.store, input.pair.store_length);
  enter_output_folder();
  if (input.existing) make_existing_files();
  RunRecord record = run_captured(extract, &run, input.answers);
  fclose(run.index);
  fclose(run.store);
  if (input.existing) check_existing_files(replacements_allowed(input.overwrite_all, input.answers, record.output));
  *tree = describe_output_folder();
  check_and_clear_output_folder();
  return record;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness_init();
  PairInput input;
  if (!split_pair_input(data, size, &input.pair)) return 0;
  uint8_t options = input.pair.options;
  input.overwrite_all = (options & 1) != 0;
  input.existing = (options & 2) != 0;
  input.answers = kAnswerScripts[(options >> 2) & 7];

  std::string one_tree, many_tree;
  RunRecord one = run_once(input, 1, &one_tree);
  RunRecord many = run_once(input, many_workers(), &many_tree);
  if (one.status != many.status) {
    char detail[64];
    snprintf(detail, sizeof detail, "one worker %d, many %d", one.status, many.status);
    harness_fault("one worker and many end with different exit statuses:", detail);
  }
  require_same("one worker and many differ in standard output:", one.output, many.output);
  require_same("one worker and many leave different files:", one_tree, many_tree);
  return 0;
}
