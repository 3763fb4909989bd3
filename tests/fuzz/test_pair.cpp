// Fuzz target: the test of an archive pair (-t), and its listing with sizes and CRC-32 (-l -v),
// each once with one worker and once with many, which must give the same standard output, error
// lines and exit status, and write nothing. The input is that of the pair extraction target; its
// option byte is not used.
#include <string>

#include "core/checked_io.h"
#include "engine/work_pool.h"
#include "extract/archive_lister.h"
#include "extract/archive_tester.h"
#include "fuzz_harness.h"
#include "pair_input.h"

struct TestRun {
  FILE* store;
  FILE* index;
  bool listing;  // -l -v instead of -t
};

static int test(void* context) {
  TestRun* run = static_cast<TestRun*>(context);
  if (run->listing) {
    ListOptions options;
    options.verbose = true;
    return end_of(list_archive(run->store, run->index, options));
  }
  DriverResult result = test_archive(run->store, run->index, Selection(), ReportSink());
  // Its count is of the bad members: any ends the run with 1.
  return end_of(result) != 0 || result.count > 0 ? 1 : 0;
}

static RunRecord run_once(const PairBytes& input, int workers, bool listing) {
  set_worker_count(workers);
  TestRun run;
  run.listing = listing;
  run.index = stream_of(input.index, input.index_length);
  run.store = stream_of(input.store, input.store_length);
  enter_output_folder();
  RunRecord record = run_captured(test, &run, "");
  fclose(run.index);
  fclose(run.store);
  if (!describe_output_folder().empty()) harness_fault("a test wrote into its folder");
  check_and_clear_output_folder();
  return record;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness_init();
  PairBytes input;
  if (!split_pair_input(data, size, &input)) return 0;
  for (bool listing : {false, true}) {
    RunRecord one = run_once(input, 1, listing);
    RunRecord many = run_once(input, many_workers(), listing);
    if (one.status != many.status) harness_fault("one worker and many end with different exit statuses");
    require_same("one worker and many differ in standard output:", one.output, many.output);
  }
  return 0;
}
