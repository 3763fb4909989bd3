// The test driver: every selected member gathered and decoded in full as extraction would do it,
// its contents checked against its trailer and counted, nothing written. Members are tested on the
// workers of the pool, a window of them at a time; this thread prints every line in index order,
// so a run on any number of processors prints what one processor prints.
#include "extract/archive_tester.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"
#include "engine/work_pool.h"
#include "extract/output_gate.h"
#include "format/archive_format.h"
#include "format/member_codec.h"
#include "format/member_store.h"
#include "platform/platform.h"

static const char kUnknownVersion[] = "\nAlert: the ZDX archive has an unknown version (%d)\n";
static const char kChunkSizeLine[] = "- chunk size: 0x%08x\n";
static const char kTableHead[] = "\n  offset   filesize   filename\n==============================\n";
static const char kNotAnArchive[] = "\nError: the file is neither a ZDX/ZPK archive pair nor a DAT file\n";
static const char kDatTooLarge[] = "\nError: the DAT file is too large (%llu bytes)\n";
static const char kSoundLine[] = "- decoded %llu bytes\n";
static const char kSummaryLine[] = "\n- %d members tested, %d bad\n";

// The name a DAT file's member is shown under, as extraction writes it.
static const char kDatName[] = "unpacked.dat";

// Members being tested beyond the oldest, per worker, and members read from the index ahead of the
// oldest in all.
static const size_t kMembersPerWorker = 32;
static const size_t kMembersAhead = 8192;
// A member this large starts as soon as it is read (two workers kept for the others), so that it
// never holds up the end of a run.
static const uint32_t kEarlyMember = 4u << 20;
// Lines wait in memory up to this much before they are printed.
static const size_t kTextFlush = 8u << 10;

struct TestItem {
  std::string name;
  uint32_t offset = 0;  // the listing's offset
  MemberPlace member;
  PoolTask task;
  Failure failure;
  uint64_t decoded = 0;
  bool submitted = false;
};

struct TestRun {
  Selection selection;
  std::shared_ptr<StoreAccess> tester;
  int workers = 1;
  std::deque<std::unique_ptr<TestItem>> items;  // read, not yet reported, in index order
  size_t cursor = 0;                            // items before it are submitted, in order
  size_t window = 0;                            // submitted and not reported, at most
  size_t in_flight = 0;                         // submitted and not reported
  std::deque<TestItem*> large;                  // large members read, not yet submitted
  std::vector<TestItem*> early;                 // large members submitted before their turn
  size_t early_max = 1;
  std::string text;
  int tested = 0;
  int bad = 0;
};

static void print_text(TestRun& run) {
  if (run.text.empty()) return;
  fputs(run.text.c_str(), stdout);
  run.text.clear();
}

static void submit(TestRun& run, TestItem* item) {
  if (item->submitted) return;
  StoreAccess* tester = run.tester.get();
  item->task.run = [tester, item](int worker) {
    item->failure = test_stored_member(*tester, worker, item->member, &item->decoded);
  };
  item->submitted = true;
  run.in_flight++;
  pool_submit(&item->task);
}

// Starts the large members read so far (as many at once as early_max allows), then the members in
// index order, within the window.
static void start_more(TestRun& run) {
  run.early.erase(
      std::remove_if(run.early.begin(), run.early.end(), [](TestItem* item) { return pool_done(&item->task); }),
      run.early.end());
  while (!run.large.empty() && run.early.size() < run.early_max && run.in_flight < run.window) {
    TestItem* item = run.large.front();
    run.large.pop_front();
    if (item->submitted) continue;
    submit(run, item);
    run.early.push_back(item);
  }
  for (; run.cursor < run.items.size() && run.in_flight < run.window; run.cursor++)
    submit(run, run.items[run.cursor].get());
}

// Reports the oldest item once it has run: its listing line, then its size or its failure.
static void report_oldest(TestRun& run) {
  TestItem* item = run.items.front().get();
  submit(run, item);
  if (!pool_done(&item->task)) {
    print_text(run);
    pool_wait(&item->task);
  }
  if (item->task.out_of_memory || item->failure.kind == FailureKind::no_memory) {
    // Tested again here, alone: memory that one member cannot have ends the run, as it would on
    // one processor.
    item->failure = test_stored_member(*run.tester, run.workers, item->member, &item->decoded);
    if (item->failure.kind == FailureKind::no_memory) {
      // The members started meanwhile are waited for: no worker is left running at the end.
      for (const std::unique_ptr<TestItem>& other : run.items)
        if (other->submitted) pool_wait(&other->task);
      print_text(run);
      report_failure(item->failure, item->name.c_str());
    }
  }
  char line[kListingLineRoom];
  format_listing_line(line, sizeof line, item->offset, item->member.info.stored_size, item->name.c_str());
  run.text += line;
  run.tested++;
  if (failed(item->failure)) {
    run.bad++;
    run.text += failure_text(item->failure, item->name.c_str());
  } else {
    snprintf(line, sizeof line, kSoundLine, static_cast<unsigned long long>(item->decoded));
    run.text += line;
  }
  if (run.text.size() >= kTextFlush) print_text(run);
  run.early.erase(std::remove(run.early.begin(), run.early.end(), item), run.early.end());
  run.large.erase(std::remove(run.large.begin(), run.large.end(), item), run.large.end());
  run.in_flight--;
  run.items.pop_front();
  if (run.cursor > 0) run.cursor--;
}

// Adds a member read from the index, starts what fits, and reports the oldest members that are
// done; with many members read ahead, waits for the oldest first.
static void add_item(TestRun& run, std::unique_ptr<TestItem> owned) {
  TestItem* item = owned.get();
  run.items.push_back(std::move(owned));
  if (item->member.info.stored_size >= kEarlyMember) run.large.push_back(item);
  for (;;) {
    start_more(run);
    if (run.items.empty()) return;
    TestItem* oldest = run.items.front().get();
    bool waiting_long = run.items.size() > kMembersAhead;
    if (!waiting_long && !(oldest->submitted && pool_done(&oldest->task))) return;
    report_oldest(run);
  }
}

static void report_all(TestRun& run) {
  while (!run.items.empty()) {
    start_more(run);
    report_oldest(run);
  }
  print_text(run);
}

static std::unique_ptr<TestItem> make_item(const char* name, uint32_t offset, const MemberPlace& member) {
  std::unique_ptr<TestItem> item = std::make_unique<TestItem>();
  item->name = name;
  item->offset = offset;
  item->member = member;
  return item;
}

static void test_pair(TestRun& run, FILE* index) {
  use_large_buffer(index);
  ZdxHeader header = read_zdx_header(index);
  if (header.version != kZdxVersion) printf(kUnknownVersion, static_cast<int32_t>(header.version));
  printf(kChunkSizeLine, header.chunk_size);
  fputs(kTableHead, stdout);
  uint32_t stride32 = header.chunk_size + kChunkHeaderSize;
  ZdxEntry entry;
  for (uint32_t i = 0; i < header.file_count; i++) {
    Failure read = read_zdx_entry(index, &entry);
    if (failed(read)) {
      // The members before the cut are reported first; the index itself cannot be read on.
      report_all(run);
      report_failure(read, nullptr);
    }
    if (gate_verdict(run.selection, true, entry.name) == GateVerdict::filtered) continue;
    MemberPlace member;
    member.info = entry.info;
    member.chunk_size = header.chunk_size;
    // The listing shows the offset as the 32-bit product, modulo 2^32.
    add_item(run, make_item(entry.name, entry.info.first_chunk * stride32, member));
  }
  report_all(run);
}

static void test_dat(TestRun& run, FILE* data) {
  uint8_t magic[kMemberMagicSize];
  read_exact(data, magic, sizeof magic);
  if (memcmp(magic, kMemberMagic, kMemberMagicSize) != 0) fatal_message(kNotAnArchive);
  FileStatus status;
  if (stream_status(data, &status) != 0) fatal_system_error();
  if (status.size > UINT32_MAX) fatal_message(kDatTooLarge, static_cast<unsigned long long>(status.size));
  if (gate_verdict(run.selection, true, kDatName) == GateVerdict::filtered) return;
  MemberPlace member;
  member.whole_file = true;
  member.info.stored_size = static_cast<uint32_t>(status.size);
  add_item(run, make_item(kDatName, 0, member));
  report_all(run);
}

int test_archive(FILE* data, FILE* index, const Selection& selection) {
  TestRun run;
  run.selection = selection;
  run.workers = pool_worker_count();
  run.window = kMembersPerWorker * static_cast<size_t>(run.workers);
  run.early_max = run.workers > 3 ? static_cast<size_t>(run.workers - 2) : 1;
  // One slot per worker, and one for this thread.
  run.tester = make_store_access(data, run.workers + 1);
  if (index != nullptr) {
    // The store must have its first 8 bytes, as for extraction.
    uint8_t magic[kMemberMagicSize];
    read_exact(data, magic, sizeof magic);
    test_pair(run, index);
  } else {
    test_dat(run, data);
  }
  errno = 0;
  printf(kSummaryLine, run.tested, run.bad);
  check_standard_output();
  return run.bad;
}
