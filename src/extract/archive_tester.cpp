// The test driver: every selected member gathered and decoded in full as extraction would do it,
// its contents checked against its trailer and counted, nothing written. Consecutive small members
// form one item of the ordered pipeline, tested one after the other on a worker, which also forms
// their lines; the lines are said when the item is retired, in index order, so a run on any number
// of processors prints what one processor prints.
#include "extract/archive_tester.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"
#include "engine/ordered_pipeline.h"
#include "extract/listing_sink.h"
#include "extract/output_gate.h"
#include "format/archive_reader.h"
#include "format/member_store.h"

// Members of one item, at most, and the stored bytes after which no more join it: a worker's
// task is then long enough that handing it over costs little, and the ends of a run stay even.
// A member this large is an item of its own, which may start early.
static const size_t kBatchMembers = 64;
static const uint64_t kBatchStored = 256u << 10;

struct TestMember {
  std::string name;
  uint32_t offset = 0;  // the listing's offset
  MemberPlace member;
  Failure failure;
  uint64_t decoded = 0;
};

// Consecutive members tested as one item, in order. Its work stops at a member that could not
// have memory; in the item's turn that member is tested again here, and the work goes on after it.
struct TestBatch {
  std::vector<TestMember> members;
  uint64_t stored = 0;
  size_t formed = 0;  // the members tested and their lines formed in text, from the first
  std::string text;   // the lines of the members formed and not said yet
  struct TestRun* run = nullptr;
  PipelineItem* pipe = nullptr;  // its item
};

struct TestRun {
  Selection selection;
  ReportSink report;
  std::shared_ptr<StoreAccess> access;  // one slot per worker, and one for this thread
  OrderedPipeline pipeline;
  std::shared_ptr<TestBatch> batch;  // members read and not added yet
  int tested = 0;
  int bad = 0;
  DriverResult failure;  // what stopped the run
};

// The member's lines: its listing line, then its decoded size or what is wrong with it.
static std::string member_lines(const ReportSink& report, const TestMember& m) {
  std::string lines = listing_line(m.offset, m.member.info.stored_size, m.name);
  if (failed(m.failure)) return lines + failure_text(m.failure, m.name.c_str());
  return lines + report_text(report, count_report(ReportLine::decoded, static_cast<int64_t>(m.decoded)));
}

// The item's work, on a worker or here: the members from the first not formed, each tested and
// its lines formed, up to one that ran out of memory (a bad_alloc leaves formed at it as well).
static void test_batch(const TestRun& run, int worker, TestBatch& batch) {
  for (size_t i = batch.formed; i < batch.members.size(); i++) {
    TestMember& m = batch.members[i];
    m.failure = test_stored_member(*run.access, worker, m.member, &m.decoded);
    if (m.failure.kind == FailureKind::no_memory) return;
    batch.text += member_lines(run.report, m);
    batch.formed = i + 1;
  }
}

// In the item's turn: the lines formed are said; a member that a worker could not give memory is
// tried again here, alone, where memory that it cannot have stops the run as it would on one
// processor, with the lines of the members before it out and none after.
static void retire_batch(TestRun& run, TestBatch& batch) {
  size_t said = 0;
  size_t retried = batch.members.size();  // the member last tried again here
  for (;;) {
    for (; said < batch.formed; said++) {
      run.tested++;
      if (failed(batch.members[said].failure)) run.bad++;
    }
    pipeline_say(run.pipeline, batch.text.c_str());
    batch.text.clear();
    if (said == batch.members.size()) return;
    if (retried == said) {
      const TestMember& m = batch.members[said];
      pipeline_stop(run.pipeline);
      run.failure = DriverResult(m.failure, m.name.c_str());
      pipeline_fail(run.pipeline);
      return;
    }
    retried = said;
    pipeline_run_here(run.pipeline, batch.pipe);
  }
}

// Adds the members read so far as one item.
static void add_batch(TestRun& run) {
  std::shared_ptr<TestBatch> record = std::move(run.batch);
  if (!record) return;
  TestBatch* batch = record.get();
  auto pipe = std::make_unique<PipelineItem>();
  batch->run = &run;
  batch->pipe = pipe.get();
  pipe->record = std::move(record);
  pipe->cost = 1;
  pipe->size = batch->stored;
  // One pointer each: the calls are held without an allocation of their own.
  pipe->run = [batch](int worker) { test_batch(*batch->run, worker, *batch); };
  pipe->retire = [batch] { retire_batch(*batch->run, *batch); };
  pipeline_add(run.pipeline, std::move(pipe));
}

// Puts the member into the item being gathered, which is added once it is full; a large member
// is an item of its own.
static void add_member(TestRun& run, const ArchiveEntry& entry) {
  uint32_t stored = entry.place.info.stored_size;
  if (stored >= kBatchStored) add_batch(run);
  if (!run.batch) {
    run.batch = std::make_shared<TestBatch>();
    run.batch->members.reserve(stored >= kBatchStored ? 1 : kBatchMembers);
  }
  TestBatch& batch = *run.batch;
  batch.members.emplace_back();
  TestMember& m = batch.members.back();
  m.name = entry.entry.name;
  m.offset = entry.offset;
  m.member = entry.place;
  batch.stored += stored;
  if (batch.stored >= kBatchStored || batch.members.size() >= kBatchMembers) add_batch(run);
}

DriverResult test_archive(FILE* data, FILE* index, const Selection& selection, const ReportSink& report) {
  ArchiveReader reader;
  Failure opened = open_archive(data, index, true, &reader);
  if (failed(opened)) return DriverResult(opened, nullptr);
  ::report(report, named_report(ReportLine::head, archive_head_text(reader).c_str()));

  TestRun run;
  run.selection = selection;
  run.report = report;
  int workers = pool_worker_count();
  run.access = make_store_access(data, workers + 1);
  // On one processor this thread tests every member in store order: reading ahead serves the next.
  run.access->slots.back()->window.in_order = workers == 1;
  PipelineLimits limits = member_limits(workers);
  // The members read ahead of the oldest stay as many as for items of one member each.
  limits.ahead = std::max<size_t>(1, limits.ahead / kBatchMembers);
  const ReportSink& sink = run.report;
  limits.print = [&sink](const std::string& lines) { report_lines(sink, lines); };
  pipeline_setup(run.pipeline, limits);

  ArchiveEntry entry;
  Failure read;
  while (!failed(run.failure) && next_archive_entry(reader, &entry, &read))
    if (gate_verdict(run.selection, true, entry.entry.name) != GateVerdict::filtered) add_member(run, entry);
  // The members before a cut of the index are reported first; the index itself cannot be read on.
  if (!failed(run.failure)) add_batch(run);
  pipeline_finish(run.pipeline);
  if (failed(run.failure)) return run.failure;
  if (failed(read)) return DriverResult(read, nullptr);
  errno = 0;
  ::report(report, count_report(ReportLine::tested_counts, run.tested, run.bad));
  Failure output = standard_output_failure();
  if (failed(output)) return DriverResult(output, nullptr);
  return run.bad;
}
