// The test driver: every selected member gathered and decoded in full as extraction would do it,
// its contents checked against its trailer and counted, nothing written. Members are tested on the
// workers of the pool, a window of them at a time; this thread prints every line in index order,
// so a run on any number of processors prints what one processor prints.
#include "extract/archive_tester.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "core/checked_io.h"
#include "core/failure.h"
#include "engine/work_pool.h"
#include "extract/archive_extractor.h"
#include "extract/output_gate.h"
#include "format/archive_format.h"
#include "format/member_codec.h"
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

// Members being tested beyond the oldest, per worker.
static const size_t kMembersPerWorker = 32;
// Lines wait in memory up to this much before they are printed.
static const size_t kTextFlush = 8u << 10;

struct TestItem {
  std::string name;
  uint32_t offset = 0;  // the listing's offset
  StoredMember member;
  PoolTask task;
  Failure failure;
  uint64_t decoded = 0;
};

struct TestRun {
  std::shared_ptr<StoreAccess> tester;
  int workers = 1;
  std::deque<std::unique_ptr<TestItem>> items;  // submitted, not yet reported, in index order
  std::string text;
  int tested = 0;
  int bad = 0;
};

static void print_text(TestRun& run) {
  if (run.text.empty()) return;
  fputs(run.text.c_str(), stdout);
  run.text.clear();
}

static void submit(TestRun& run, std::unique_ptr<TestItem> owned) {
  TestItem* item = owned.get();
  StoreAccess* tester = run.tester.get();
  item->task.run = [tester, item](int worker) {
    item->failure = test_stored_member(*tester, worker, item->member, &item->decoded);
  };
  run.items.push_back(std::move(owned));
  pool_submit(&item->task);
}

// Reports the oldest item once it has run: its listing line, then its size or its failure.
static void report_oldest(TestRun& run) {
  TestItem* item = run.items.front().get();
  if (!pool_done(&item->task)) {
    print_text(run);
    pool_wait(&item->task);
  }
  if (item->task.out_of_memory || item->failure.kind == FailureKind::no_memory) {
    // Tested again here, alone: memory that one member cannot have ends the run, as it would on
    // one processor.
    item->failure = test_stored_member(*run.tester, run.workers, item->member, &item->decoded);
    if (item->failure.kind == FailureKind::no_memory) {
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
  run.items.pop_front();
}

static void report_all(TestRun& run) {
  while (!run.items.empty()) report_oldest(run);
  print_text(run);
}

static std::unique_ptr<TestItem> make_item(const char* name, uint32_t offset, const StoredMember& member) {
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
  size_t window = kMembersPerWorker * static_cast<size_t>(run.workers);
  uint32_t stride32 = header.chunk_size + kChunkHeaderSize;
  ZdxEntry entry;
  for (uint32_t i = 0; i < header.file_count; i++) {
    Failure read = read_zdx_entry(index, &entry);
    if (failed(read)) {
      // The members before the cut are reported first; the index itself cannot be read on.
      report_all(run);
      report_failure(read, nullptr);
    }
    if (gate_verdict(entry.name) == GateVerdict::filtered) continue;
    StoredMember member;
    member.info = entry.info;
    member.chunk_size = header.chunk_size;
    // The listing shows the offset as the 32-bit product, modulo 2^32.
    submit(run, make_item(entry.name, entry.info.first_chunk * stride32, member));
    while (run.items.size() > window || (!run.items.empty() && pool_done(&run.items.front()->task))) report_oldest(run);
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
  if (gate_verdict(kDatName) == GateVerdict::filtered) return;
  StoredMember member;
  member.whole_file = true;
  member.info.stored_size = static_cast<uint32_t>(status.size);
  submit(run, make_item(kDatName, 0, member));
  report_all(run);
}

int test_archive(FILE* data, FILE* index) {
  TestRun run;
  run.workers = pool_worker_count();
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
