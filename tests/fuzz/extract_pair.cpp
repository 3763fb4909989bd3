// Fuzz target: the whole extraction of an archive pair into an output folder. The input is one
// option byte (bit 0: the overwrite-all answer is given; bit 1: the output folder holds files
// before the run), the index's length as 4 bytes little-endian (cut to what follows), the index,
// and the chunk store in the bytes after it.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/checked_io.h"
#include "extract/archive_extractor.h"
#include "extract/output_gate.h"
#include "fuzz_harness.h"

static const size_t kOptionBytes = 5;

// Files in the output folder before a run, under names the seeds use. A run may replace one only
// after its question, which standard input refuses unless overwrite-all is given, and never
// removes one.
static const char* const kExistingFiles[] = {"x/y.txt", "a/b.txt", "c.bin", "d/x", "empty.txt"};
static const char kExistingText[] = "there before the run\n";

static void make_existing_files() {
  for (const char* name : kExistingFiles) {
    std::string path = name;
    size_t slash = path.find('/');
    if (slash != std::string::npos) mkdir(path.substr(0, slash).c_str(), 0777);
    std::ofstream(path, std::ios::binary) << kExistingText;
  }
}

static void check_existing_files(bool may_replace) {
  for (const char* name : kExistingFiles) {
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode)) harness_fault("a run removed a file that was there before:", name);
    if (may_replace) continue;
    std::ifstream in(name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text != kExistingText) harness_fault("a run replaced a file that was there before without asking:", name);
  }
}

struct PairRun {
  FILE* store;
  FILE* index;
};

static void extract(void* context) {
  PairRun* run = static_cast<PairRun*>(context);
  extract_archive(run->store, run->index);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness_init();
  if (size < kOptionBytes) return 0;
  uint8_t options = data[0];
  uint32_t index_length = get_le32(data + 1);
  size_t rest = size - kOptionBytes;
  if (index_length > rest) index_length = static_cast<uint32_t>(rest);

  run_options = RunOptions();
  run_options.overwrite_all = (options & 1) != 0;
  PairRun run;
  run.index = stream_of(data + kOptionBytes, index_length);
  run.store = stream_of(data + kOptionBytes + index_length, rest - index_length);
  enter_output_folder();
  bool existing = (options & 2) != 0;
  if (existing) make_existing_files();
  run_guarded(extract, &run);
  fclose(run.index);
  fclose(run.store);
  if (existing) check_existing_files(run_options.overwrite_all);
  check_and_clear_output_folder();
  return 0;
}
