// Fuzz target: the whole extraction of an archive pair into an output folder. The input is one
// option byte (bit 0: the overwrite-all answer is given), the index's length as 4 bytes
// little-endian (cut to what follows), the index, and the chunk store in the bytes after it.
#include <cstring>

#include "core/checked_io.h"
#include "extract/archive_extractor.h"
#include "extract/output_gate.h"
#include "fuzz_harness.h"

static const uint64_t kExpansionMax = 1032;
static const uint64_t kExpansionSlack = 4096;
static const size_t kOptionBytes = 5;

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
  // The folders an earlier run made are gone with its output folder.
  forget_known_folders();
  run_options.overwrite_all = (options & 1) != 0;
  PairRun run;
  run.index = stream_of(data + kOptionBytes, index_length);
  run.store = stream_of(data + kOptionBytes + index_length, rest - index_length);
  enter_output_folder();
  uint32_t decoded_before = decoded_buffer.capacity;
  run_guarded(extract, &run);
  fclose(run.index);
  fclose(run.store);
  check_and_clear_output_folder();
  if (decoded_buffer.capacity > decoded_before &&
      decoded_buffer.capacity > gather_buffer.capacity * kExpansionMax + kExpansionSlack)
    harness_fault("the decoder took more memory than the gathered member can fill");
  return 0;
}
