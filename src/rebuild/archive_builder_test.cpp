// Tests of the pair writer.
#include "rebuild/archive_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/work_pool.h"
#include "platform/platform.h"
#include "test_util.h"

namespace {

// Writes a pair whose second member cannot have its memory, on a worker nor when it is made again
// on this thread in its turn; says so and ends with 0 if write_pair returns.
void write_with_a_member_out_of_memory(int workers) {
  set_worker_count(workers);
  std::vector<PairMember> members(2);
  members[0].name = "a.txt";
  members[0].cost = 3;
  members[0].make = [](int, const ByteSink& sink, uint64_t* size) {
    static const uint8_t bytes[3] = {'a', 'b', 'c'};
    *size = sizeof bytes;
    return sink(bytes, sizeof bytes) ? Failure() : failure_of(FailureKind::cancelled);
  };
  members[1].name = "b.txt";
  members[1].cost = 100;
  members[1].make = [](int, const ByteSink&, uint64_t* size) {
    *size = 100;
    return failure_of(FailureKind::no_memory);
  };
  BuildOptions options;
  options.clock = [] { return uint64_t{0}; };
  write_pair(scratch_stream(), scratch_stream(), members, options);
  fputs("the pair was written\n", stderr);
  exit(0);
}

TEST(WritePairDeathTest, AMemberWithoutMemoryInItsTurnEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedTempDir dir;
  // Memory that this thread cannot have ends the run, as for any member made here; an entry for
  // bytes that never reached the store would make a broken archive that looks whole.
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    char reason[kSystemErrorTextRoom];
    EXPECT_EXIT(write_with_a_member_out_of_memory(workers), ::testing::ExitedWithCode(1),
                std::string("Error: ") + system_error_text(ENOMEM, reason, sizeof reason));
  }
}

}  // namespace
