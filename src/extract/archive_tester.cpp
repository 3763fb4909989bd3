// The test driver: every selected member gathered and decoded in full as extraction would do it,
// its contents checked against its trailer and counted, nothing written. Each member is an item of
// the ordered pipeline, tested on a worker; its lines are said when it is retired, in index order,
// so a run on any number of processors prints what one processor prints.
#include "extract/archive_tester.h"

#include <cerrno>
#include <memory>
#include <string>

#include "core/checked_io.h"
#include "core/failure.h"
#include "engine/ordered_pipeline.h"
#include "extract/listing_sink.h"
#include "extract/output_gate.h"
#include "format/archive_reader.h"
#include "format/member_store.h"

struct TestItem {
  std::string name;
  uint32_t offset = 0;  // the listing's offset
  MemberPlace member;
  Failure failure;
  uint64_t decoded = 0;
  struct TestRun* run = nullptr;  // whose member it is
  PipelineItem* pipe = nullptr;   // its item
};

struct TestRun {
  Selection selection;
  ReportSink report;
  std::shared_ptr<StoreAccess> access;  // one slot per worker, and one for this thread
  OrderedPipeline pipeline;
  int tested = 0;
  int bad = 0;
  DriverResult failure;  // what stopped the run
};

// In the member's turn: memory that a worker could not have is tried again here, alone, where
// memory that the member cannot have stops the run as it would on one processor; then its lines.
static void retire_member(TestRun& run, PipelineItem* pipe, TestItem* item) {
  if (pipeline_out_of_memory(pipe) || item->failure.kind == FailureKind::no_memory) {
    pipeline_run_here(run.pipeline, pipe);
    if (item->failure.kind == FailureKind::no_memory) {
      pipeline_stop(run.pipeline);
      run.failure = DriverResult(item->failure, item->name.c_str());
      pipeline_fail(run.pipeline);
      return;
    }
  }
  pipeline_say(run.pipeline, listing_line(item->offset, item->member.info.stored_size, item->name).c_str());
  run.tested++;
  if (failed(item->failure)) {
    run.bad++;
    pipeline_say(run.pipeline, failure_text(item->failure, item->name.c_str()).c_str());
  } else {
    Report sound = count_report(ReportLine::decoded, static_cast<int64_t>(item->decoded));
    pipeline_say(run.pipeline, report_text(run.report, sound).c_str());
  }
}

static void add_member(TestRun& run, const ArchiveEntry& entry) {
  auto record = std::make_shared<TestItem>();
  TestItem* item = record.get();
  item->name = entry.entry.name;
  item->offset = entry.offset;
  item->member = entry.place;
  auto pipe = std::make_unique<PipelineItem>();
  item->run = &run;
  item->pipe = pipe.get();
  pipe->record = record;
  pipe->cost = 1;
  pipe->size = entry.place.info.stored_size;
  StoreAccess* access = run.access.get();
  pipe->run = [access, item](int worker) {
    item->failure = test_stored_member(*access, worker, item->member, &item->decoded);
  };
  // One pointer: the call is held without an allocation of its own.
  pipe->retire = [item] { retire_member(*item->run, item->pipe, item); };
  pipeline_add(run.pipeline, std::move(pipe));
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
  const ReportSink& sink = run.report;
  limits.print = [&sink](const std::string& lines) { report_lines(sink, lines); };
  pipeline_setup(run.pipeline, limits);

  ArchiveEntry entry;
  Failure read;
  while (!failed(run.failure) && next_archive_entry(reader, &entry, &read))
    if (gate_verdict(run.selection, true, entry.entry.name) != GateVerdict::filtered) add_member(run, entry);
  // The members before a cut of the index are reported first; the index itself cannot be read on.
  pipeline_finish(run.pipeline);
  if (failed(run.failure)) return run.failure;
  if (failed(read)) return DriverResult(read, nullptr);
  errno = 0;
  ::report(report, count_report(ReportLine::tested_counts, run.tested, run.bad));
  Failure output = standard_output_failure();
  if (failed(output)) return DriverResult(output, nullptr);
  return run.bad;
}
