// Tests of the test driver where the end-to-end tables do not reach: one worker against many on a
// pair of every kind of member, and a cut index.
#include "extract/archive_tester.h"

#include <gtest/gtest.h>

#include <string>

#include "core/failure.h"
#include "engine/work_pool.h"
#include "format/selection.h"
#include "test_util.h"

namespace {

Bytes member_of_size(size_t size, unsigned seed) { return member_bytes(random_bytes(size, seed, 16)); }

// A pair of the members, each in consecutive chunks of 512 bytes.
void add_members(Bytes& index, Bytes& store, const std::vector<std::pair<std::u16string, Bytes>>& members) {
  uint32_t chunk = 0;
  for (const auto& m : members) {
    uint32_t count = static_cast<uint32_t>((m.second.size() + 511) / 512);
    append(index, zdx_name_bytes(m.first));
    append(index, zdx_info_bytes(static_cast<uint32_t>(m.second.size()), chunk, count));
    for (uint32_t k = 0; k < count; k++) {
      size_t from = size_t(k) * 512;
      Bytes data(m.second.begin() + static_cast<std::ptrdiff_t>(from),
                 m.second.begin() + static_cast<std::ptrdiff_t>(std::min(m.second.size(), from + 512)));
      append(store, zpk_chunk_bytes(chunk + k + 1, chunk + k, data, 512));
    }
    chunk += count;
  }
}

FILE* stream_of(const Bytes& bytes) {
  FILE* f = scratch_stream();
  fwrite(bytes.data(), 1, bytes.size(), f);
  fflush(f);
  rewind(f);
  return f;
}

// What a test of the pair printed and returned, on the given workers.
struct Tested {
  std::string out;
  int bad = 0;
  Failure failure;
};

Tested test_on(int workers, const Bytes& index, const Bytes& store, const Selection& selection = Selection()) {
  set_worker_count(workers);
  ScopedTempDir dir;  // the streams' own folder: tests run side by side in one working folder
  FILE* zdx = stream_of(index);
  FILE* zpk = stream_of(store);
  Tested tested;
  testing::internal::CaptureStdout();
  DriverResult result = test_archive(zpk, zdx, selection, ReportSink());
  tested.bad = result.count;
  tested.failure = result.failure;
  tested.out = testing::internal::GetCapturedStdout();
  fclose(zdx);
  fclose(zpk);
  set_worker_count(0);
  return tested;
}

// Small, bad and large members (the large start before their turn) give on many workers the lines
// one worker gives, in index order.
TEST(TestArchiveUnit, ManyWorkersPrintWhatOneWorkerPrints) {
  Bytes bad = member_of_size(3000, 2);
  bad[bad.size() - 6] ^= 1;
  std::vector<std::pair<std::u16string, Bytes>> members;
  for (int i = 0; i < 40; i++)
    members.emplace_back(u"small" + std::u16string(1, u'a' + i % 26), member_of_size(700, i));
  members.emplace_back(u"large1", member_of_size(5u << 20, 77));
  members.emplace_back(u"bad", bad);
  members.emplace_back(u"large2", member_of_size(5u << 20, 78));
  members.emplace_back(u"raw", bytes_of("no magic here, taken as it stands"));
  Bytes index = zdx_header_bytes(1, 512, 0, static_cast<uint32_t>(members.size())), store;
  add_members(index, store, members);
  Tested one = test_on(1, index, store);
  Tested many = test_on(4, index, store);
  EXPECT_EQ(one.bad, 1);
  EXPECT_EQ(many.bad, 1);
  EXPECT_EQ(many.out, one.out);
  EXPECT_NE(one.out.find("large2\n- decoded 5242880 bytes\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\n- 44 members tested, 1 bad\n"), std::string::npos) << one.out;
}

// Large members are found ahead and started before the walk reaches them: with a selection, the
// look takes the members the walk takes, so a large member left out is never tested and the ones
// taken are said in their turn with their names.
TEST(TestArchiveUnit, LargeMembersFoundAheadAreTheOnesTheSelectionTakes) {
  std::vector<std::pair<std::u16string, Bytes>> members;
  // Enough small ones first that the look is made (once the workers have members to test).
  for (int i = 0; i < 2100; i++)
    members.emplace_back(u"keep" + std::u16string(1, u'a' + i % 26), member_of_size(90, i));
  members.emplace_back(u"keep_large", member_bytes(random_bytes(5u << 20, 81)));  // stored as large
  members.emplace_back(u"skip_large", member_bytes(random_bytes(5u << 20, 82)));
  members.emplace_back(u"keep_last", member_of_size(300, 83));
  Bytes index = zdx_header_bytes(1, 512, 0, static_cast<uint32_t>(members.size())), store;
  add_members(index, store, members);
  Selection selection;
  selection.exclude_patterns = {"skip*"};
  Tested one = test_on(1, index, store, selection);
  Tested many = test_on(4, index, store, selection);
  EXPECT_EQ(many.out, one.out);
  EXPECT_EQ(one.out.find("skip_large"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find(" keep_large\n- decoded 5242880 bytes\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\n- 2102 members tested, 0 bad\n"), std::string::npos) << one.out;
}

// An index cut inside an entry: the members before the cut are reported, then the short read is
// returned, on one worker and on many.
TEST(TestArchiveUnit, ACutIndexReportsTheMembersBeforeIt) {
  Bytes index = zdx_header_bytes(1, 512, 0, 3), store;
  add_members(index, store, {{u"a", member_of_size(100, 1)}, {u"b", member_of_size(100, 2)}});
  index.push_back(0xCB);
  for (int workers : {1, 4}) {
    Tested tested = test_on(workers, index, store);
    EXPECT_EQ(static_cast<int>(tested.failure.kind), static_cast<int>(FailureKind::short_read)) << workers;
    EXPECT_EQ(tested.failure.count, 1u) << workers;
    EXPECT_NE(tested.out.find(" a\n- decoded 100 bytes\n"), std::string::npos) << tested.out;
    const std::string last = " b\n- decoded 100 bytes\n";
    EXPECT_TRUE(tested.out.size() > last.size() &&
                tested.out.compare(tested.out.size() - last.size(), last.size(), last) == 0)
        << tested.out;
  }
}

}  // namespace
