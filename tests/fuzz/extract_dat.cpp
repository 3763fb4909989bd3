// Fuzz target: the whole extraction of a DAT file, the input, into an output folder.
#include "core/checked_io.h"
#include "extract/archive_extractor.h"
#include "extract/output_gate.h"
#include "fuzz_harness.h"

static int extract(void* context) {
  return end_of(extract_archive(static_cast<FILE*>(context), nullptr, ExtractOptions()));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness_init();
  FILE* dat = stream_of(data, size);
  enter_output_folder();
  run_guarded(extract, dat);
  fclose(dat);
  check_and_clear_output_folder();
  return 0;
}
