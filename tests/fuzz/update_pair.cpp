// Fuzz target: the update of an archive pair (-u) from a small folder of changes, or with bit 5 of
// the option byte the delete (-d) of its .txt entries, once with one worker and once with many,
// which must give the same standard output, error lines, exit status and new pair, and leave the
// changes as they were. The input is that of the pair extraction target; in the option byte, bit 0
// lists what would change (-l) instead, and bits 1-4 choose the files of the changes.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/checked_io.h"
#include "engine/work_pool.h"
#include "fuzz_harness.h"
#include "pair_input.h"
#include "rebuild/archive_builder.h"
#include "rebuild/archive_updater.h"

// Files the changes may hold, under names the seeds use, by the bits of the option byte.
static const char* const kChangeFiles[] = {"a.txt", "x/y.txt", "c.bin", "new/n.txt"};
static const char kChangedText[] = "changed by the update\n";

static uint64_t fixed_clock() { return 0x01D9000012345678ull; }

struct UpdateRun {
  FILE* store;
  FILE* index;
  FILE* new_store;
  FILE* new_index;
  bool deleting;
};

static int update(void* context) {
  UpdateRun* run = static_cast<UpdateRun*>(context);
  BuildOptions options;
  options.clock = fixed_clock;
  DriverResult result;
  if (run->deleting) {
    options.selection.filter_pattern = "*.txt";
    result = delete_entries(run->store, run->index, run->new_store, run->new_index, options);
  } else {
    result = update_archive(run->store, run->index, run->new_store, run->new_index, options);
  }
  if (failed(result)) return end_of(result);
  if (run->new_store != nullptr) {
    fflush(run->new_store);
    fflush(run->new_index);
  }
  return 0;
}

static FILE* memory_output(const char* name) {
  int fd = memfd_create(name, 0);
  if (fd < 0) harness_fault("memfd_create failed");
  FILE* stream = fdopen(fd, "w+b");
  if (stream == nullptr) harness_fault("fdopen failed");
  return stream;
}

static std::string contents_of(FILE* stream) {
  std::string text;
  if (stream == nullptr) return text;
  fflush(stream);
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) harness_fault("fstat failed");
  text.resize(static_cast<size_t>(st.st_size));
  if (!text.empty() && pread(fileno(stream), &text[0], text.size(), 0) != static_cast<ssize_t>(text.size()))
    harness_fault("pread failed");
  return text;
}

struct UpdateResult {
  RunRecord record;
  std::string store, index, tree;
};

static UpdateResult run_once(const PairBytes& input, int workers) {
  set_worker_count(workers);
  bool list_only = (input.options & 1) != 0;
  UpdateRun run;
  run.deleting = (input.options & 32) != 0;
  run.index = stream_of(input.index, input.index_length);
  run.store = stream_of(input.store, input.store_length);
  run.new_store = list_only ? nullptr : memory_output("vorlix-fuzz-new-store");
  run.new_index = list_only ? nullptr : memory_output("vorlix-fuzz-new-index");
  enter_output_folder();
  for (int i = 0; i < 4; i++) {
    if ((input.options >> (i + 1) & 1) == 0) continue;
    std::string path = kChangeFiles[i];
    size_t slash = path.find('/');
    if (slash != std::string::npos) mkdir(path.substr(0, slash).c_str(), 0777);
    std::ofstream(path, std::ios::binary) << kChangedText << i;
  }
  std::string before = describe_output_folder();
  UpdateResult result;
  result.record = run_captured(update, &run, "");
  result.store = contents_of(run.new_store);
  result.index = contents_of(run.new_index);
  for (FILE* stream : {run.index, run.store, run.new_store, run.new_index})
    if (stream != nullptr) fclose(stream);
  result.tree = describe_output_folder();
  if (result.tree != before) harness_fault("an update changed its folder of changes");
  check_and_clear_output_folder();
  return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness_init();
  PairBytes input;
  if (!split_pair_input(data, size, &input)) return 0;
  UpdateResult one = run_once(input, 1);
  UpdateResult many = run_once(input, many_workers());
  if (one.record.status != many.record.status) harness_fault("one worker and many end with different exit statuses");
  require_same("one worker and many differ in standard output:", one.record.output, many.record.output);
  if (one.record.status == 0) {
    require_same("one worker and many write different stores:", one.store, many.store);
    require_same("one worker and many write different indexes:", one.index, many.index);
  }
  return 0;
}
