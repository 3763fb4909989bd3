// Tests of the pair writer.
#include "rebuild/archive_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/work_pool.h"
#include "platform/platform.h"
#include "test_util.h"

namespace {

// The members of a pair whose second member cannot have its memory, on a worker nor when it is
// made again on this thread in its turn.
std::vector<PairMember> members_with_one_out_of_memory() {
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
  return members;
}

TEST(WritePair, AMemberWithoutMemoryInItsTurnStopsTheBuildAndTheNextBuildRuns) {
  ScopedTempDir dir;
  // Memory that this thread cannot have stops the build with that failure, as for any member made
  // here; an entry for bytes that never reached the store would make a broken archive that looks
  // whole. The writer returns instead of ending the run: a second build in the same process runs.
  BuildOptions options;
  options.clock = [] { return uint64_t{0}; };
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    set_worker_count(workers);
    std::vector<PairMember> members = members_with_one_out_of_memory();
    DriverResult result = write_pair(scratch_stream(), scratch_stream(), members, options);
    EXPECT_EQ(result.failure.kind, FailureKind::no_memory);
    EXPECT_EQ(result.name, "b.txt");
    EXPECT_EQ(pool_tasks_in_flight(), 0u);
    members.pop_back();
    result = write_pair(scratch_stream(), scratch_stream(), members, options);
    EXPECT_FALSE(failed(result)) << result_text(result);
    EXPECT_EQ(result.count, 1);
  }
}

// Everything the stream holds.
Bytes stream_bytes(FILE* f) {
  fflush(f);
  rewind(f);
  Bytes out;
  for (int c = fgetc(f); c != EOF; c = fgetc(f)) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// A member of the given size made of one repeated byte, that holds cost while it is made.
PairMember member_of(const std::string& name, uint64_t cost, uint64_t size, uint8_t byte) {
  PairMember member;
  member.name = name;
  member.cost = cost;
  member.make = [size, byte](int, const ByteSink& sink, uint64_t* made) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size), byte);
    *made = size;
    return sink(bytes.data(), bytes.size()) ? Failure() : failure_of(FailureKind::cancelled);
  };
  return member;
}

// The members of a source are each asked for once, those named early first (on many workers; two
// of them hold enough to start early) and the rest in list order, and the pair is the one the list gives: what an
// update that reads its old index as it goes relies on.
TEST(WritePair, ASourceIsAskedForEachMemberOnceAndGivesTheListsPair) {
  ScopedTempDir dir;
  std::vector<PairMember> members;
  for (int i = 0; i < 12; i++)
    members.push_back(
        member_of("m" + std::to_string(i), i == 3 || i == 9 ? 5u << 20 : 100u + i, 100u + i, uint8_t('a' + i)));
  BuildOptions options;
  options.clock = [] { return uint64_t{42}; };
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    set_worker_count(workers);
    FILE* list_data = scratch_stream();
    FILE* list_index = scratch_stream();
    write_pair(list_data, list_index, members, options);
    std::vector<size_t> asked;
    PairSource source;
    source.count = members.size();
    source.early = {3, 5, 9};
    source.member = [&](size_t i) {
      asked.push_back(i);
      return members[i];
    };
    FILE* data = scratch_stream();
    FILE* index = scratch_stream();
    write_pair(data, index, source, options);
    std::vector<size_t> sorted = asked;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < members.size(); i++) EXPECT_EQ(sorted[i], i);
    if (workers > 1) {
      EXPECT_EQ(std::vector<size_t>(asked.begin(), asked.begin() + 3), (std::vector<size_t>{3, 5, 9}));
    } else {
      EXPECT_EQ(asked, sorted);
    }
    EXPECT_EQ(stream_bytes(data), stream_bytes(list_data));
    EXPECT_EQ(stream_bytes(index), stream_bytes(list_index));
    for (FILE* f : {data, index, list_data, list_index}) fclose(f);
  }
  set_worker_count(0);
}

}  // namespace
