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
#include "format/selection.h"

// Members of one item, at most, and the stored bytes after which no more join it: a worker's
// task is then long enough that handing it over costs little, and the ends of a run stay even.
// A member this large is an item of its own, which may start early.
static const size_t kBatchMembers = 64;
static const uint64_t kBatchStored = 256u << 10;
// Index bytes looked at ahead, at most, for large members to start before the walk reaches them,
// once the walk has handed the workers this many members (the look then keeps none of them idle).
static const size_t kLookAhead = 8u << 20;
static const uint64_t kLookAfter = 2048;
// Large members found ahead, at most: each holds its entry and its item until its turn, and
// entries of a few bytes each can claim millions of them. Those past it start as the walk
// reaches them.
static const size_t kLookTargets = 1024;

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
  // A large member found ahead, whose name the walk gives only once it reaches it: its work only
  // tests it (formed counts it tested), and its lines are formed in its turn, here.
  bool form_here = false;
  struct TestRun* run = nullptr;
  PipelineItem* pipe = nullptr;  // its item
};

struct TestRun {
  Selection selection;
  ReportSink report;
  std::shared_ptr<StoreAccess> access;  // one slot per worker, and one for this thread
  OrderedPipeline pipeline;
  std::shared_ptr<TestBatch> batch;  // members read and not added yet
  // Large members found ahead and handed to the pipeline before the walk reached them, by their
  // number among the members taken, and how many of them are added.
  std::vector<std::pair<uint64_t, PipelineItem*>> foreseen;
  size_t foreseen_next = 0;
  uint64_t members = 0;  // members taken so far by the walk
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
    if (!batch.form_here) batch.text += member_lines(run.report, m);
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
      if (batch.form_here) batch.text += member_lines(run.report, batch.members[said]);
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

// The pipeline's item of the batch.
static std::unique_ptr<PipelineItem> batch_item(TestRun& run, std::shared_ptr<TestBatch> record) {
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
  return pipe;
}

// Adds the members read so far as one item.
static void add_batch(TestRun& run) {
  std::shared_ptr<TestBatch> record = std::move(run.batch);
  if (record) pipeline_add(run.pipeline, batch_item(run, std::move(record)));
}

// Puts the member into the batch's members.
static void put_member(TestBatch& batch, const ArchiveEntry& entry) {
  batch.members.emplace_back();
  TestMember& m = batch.members.back();
  m.name = entry.entry.name;
  m.offset = entry.offset;
  m.member = entry.place;
  batch.stored += entry.place.info.stored_size;
}

// Puts the member into the item being gathered, which is added once it is full; a large member
// is an item of its own (made already when it was found ahead).
static void add_member(TestRun& run, const ArchiveEntry& entry) {
  uint64_t number = run.members++;
  uint32_t stored = entry.place.info.stored_size;
  if (stored >= kBatchStored) add_batch(run);
  if (run.foreseen_next < run.foreseen.size() && run.foreseen[run.foreseen_next].first == number) {
    PipelineItem* pipe = run.foreseen[run.foreseen_next++].second;
    // Its work does not look at the name, which only its turn here needs.
    static_cast<TestBatch*>(pipe->record.get())->members[0].name = entry.entry.name;
    pipeline_add_foreseen(run.pipeline, pipe);
    return;
  }
  if (!run.batch) {
    run.batch = std::make_shared<TestBatch>();
    run.batch->members.reserve(stored >= kBatchStored ? 1 : kBatchMembers);
  }
  put_member(*run.batch, entry);
  if (run.batch->stored >= kBatchStored || run.batch->members.size() >= kBatchMembers) add_batch(run);
}

// Finds the large members among the entries ahead (those in the next kLookAhead bytes of the
// index) and hands them to the pipeline before the walk reaches them, largest first: one late in
// the index starts at once, so that the run's end does not wait on it.
static void foresee_large_members(TestRun& run, ArchiveReader& reader) {
  uint64_t large = run.pipeline.limits.early_size;
  if (large == 0) return;
  // The look takes nothing into the selection's tally: only the walk says what was taken.
  Selection selection = run.selection;
  selection.tally.reset();
  bool names = selection_names_entries(selection) || !selection.exclude_patterns.empty();
  std::vector<std::pair<uint64_t, ArchiveEntry>> found;
  uint64_t number = run.members;
  read_ahead(reader, kLookAhead);
  look_ahead(reader, names, [&](const ArchiveEntry& entry) {
    if (names && gate_verdict(selection, true, entry.entry.name) == GateVerdict::filtered) return true;
    if (entry.place.info.stored_size >= large) found.emplace_back(number, entry);
    number++;
    return found.size() < kLookTargets;
  });
  if (found.empty()) return;
  std::vector<size_t> order(found.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&found](size_t a, size_t b) {
    return found[a].second.place.info.stored_size > found[b].second.place.info.stored_size;
  });
  std::vector<PipelineItem*> items(found.size());
  for (size_t i : order) {
    auto record = std::make_shared<TestBatch>();
    put_member(*record, found[i].second);
    record->form_here = true;
    items[i] = pipeline_foresee(run.pipeline, batch_item(run, std::move(record)));
  }
  for (size_t i = 0; i < found.size(); i++) run.foreseen.emplace_back(found[i].first, items[i]);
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
  bool looked = false;
  while (!failed(run.failure) && next_archive_entry(reader, &entry, &read)) {
    if (gate_verdict(run.selection, true, entry.entry.name) != GateVerdict::filtered) add_member(run, entry);
    if (!looked && run.members >= kLookAfter) {
      looked = true;
      foresee_large_members(run, reader);
    }
  }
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
