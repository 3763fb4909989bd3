// Fuzz target: the whole extraction of a DAT file, the input, into an output folder.
#include "core/checked_io.h"
#include "extract/archive_extractor.h"
#include "extract/output_gate.h"
#include "fuzz_harness.h"

static const uint64_t kExpansionMax = 1032;
static const uint64_t kExpansionSlack = 4096;

static void extract(void* context) { extract_archive(static_cast<FILE*>(context), nullptr); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness_init();
  run_options = RunOptions();
  // The folders an earlier run made are gone with its output folder.
  forget_known_folders();
  FILE* dat = stream_of(data, size);
  enter_output_folder();
  uint32_t gathered_before = gather_buffer.capacity;
  uint32_t decoded_before = decoded_buffer.capacity;
  run_guarded(extract, dat);
  fclose(dat);
  check_and_clear_output_folder();
  if (gather_buffer.capacity > gathered_before && gather_buffer.capacity > size)
    harness_fault("the DAT file took more memory than its size");
  if (decoded_buffer.capacity > decoded_before && decoded_buffer.capacity > size * kExpansionMax + kExpansionSlack)
    harness_fault("the decoder took more memory than the DAT file can fill");
  return 0;
}
