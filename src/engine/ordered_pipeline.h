// The ordered pipeline under both drivers: a driver adds its items in the run's order (index order,
// list order), each with its cost, its work and what to say when it reaches the front and when it
// is retired; the pipeline starts the work on the worker pool within a budget and a window (large
// items early, largest first; later items in place of those whose group is full), runs it in place
// with one worker, and retires the items on this
// thread strictly in their order. An item may wait for earlier ones to be retired before it
// starts, or run alone, as the driver planned before adding it. Workers only compute and write what their item names;
// whatever an item has to say (a line, a question, a failure) is said by this thread, through the pipeline's lines,
// when the item reaches the front or is retired.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/work_pool.h"

struct PipelineItem {
  uint64_t cost = 0;                    // what it holds while started, against the budget
  uint64_t size = 0;                    // how much work it is: large items start early
  std::function<void(int worker)> run;  // the item's work, on a worker or in place; none: no work
  std::function<void()> at_front;       // on this thread, once every earlier item is retired
  std::function<void()> retire;         // on this thread, once the work has run, in order
  // On this thread, while the front item's work runs on a worker: takes what the work hands on
  // (a build writes its blocks), waiting for it, and returns true to be called again once the
  // pipeline has started what it can, false when only waiting for the work is left. None: wait.
  std::function<bool()> serve;
  // Among the large items not started, the highest rank starts first; 0: ranked by size.
  uint64_t rank = 0;
  std::shared_ptr<void> record;  // the driver's record of the item, kept until it is retired
  uint64_t after = 0;            // starts only once this many items are retired
  bool alone = false;            // starts at the front, and no later item starts until it is retired
  bool here = false;             // runs on this thread in its turn, never on a worker
  // Items of one group (a driver's hash of what they contend for, such as the folder their files
  // are created in) run on at most group_running workers at once: later items of other groups
  // start instead. 0: no group.
  uint32_t group = 0;
  // The pipeline's own:
  uint64_t place = 0;  // in the run's order, from 0 (set when it is added)
  PoolTask task;
  bool started = false;
  bool at_front_said = false;
  uint32_t group_slot = 0;     // started: its group's slot among the counts
  uint64_t group_run_end = 0;  // while its group is full: the place after the run of its group
  bool ran_here = false;       // run in place on this thread
  uint64_t early_rank = 0;     // among the early items not started: the highest starts first
};

struct PipelineLimits {
  uint64_t budget = 0;      // the cost that started items may hold together
  size_t window = 0;        // items that may be started beyond the front (0 with one worker)
  size_t ahead = 0;         // items added and not retired, at most, before adding waits
  uint64_t early_size = 0;  // an item this large starts as early as the limits allow; 0: none
  size_t early_max = 0;     // such items started out of order at once, at most
  // Early items start largest first (or as the driver ranks them: PipelineItem::rank), so that the
  // longest work does not end the run alone.
  uint64_t shown_size = 0;   // an item this large gets the lines before it printed first
  size_t text_flush = 8192;  // lines wait in memory up to this much before they are printed
  int group_running = 0;     // items of one group running on workers at once, at most; 0: no bound
  int pending_max = 0;       // items started on workers and not run yet, at most; 0: no bound
  // Prints the lines said so far, on this thread, in place of writing them to standard output (a
  // driver that keeps what it made until its lines are out).
  std::function<void(const std::string& lines)> print;
};

struct OrderedPipeline {
  std::deque<PipelineItem*> items;                  // added and not retired, in order; owned while `owned` holds them
  std::deque<std::unique_ptr<PipelineItem>> owned;  // the items added through pipeline_add
  std::unordered_map<PipelineItem*, std::unique_ptr<PipelineItem>> foreseen;  // not added yet
  PipelineLimits limits;
  uint64_t in_flight = 0;             // the cost of the started items
  size_t started = 0;                 // started items not retired
  std::deque<PipelineItem*> waiting;  // added items with work for a worker not started yet, in order
  uint64_t added = 0;                 // items added so far
  uint64_t retired = 0;               // items retired so far
  uint64_t first_alone = UINT64_MAX;  // the place of the first item to run alone not retired, or none
  int workers = 1;                    // of the pool; the number passed to work run in place
  std::multimap<uint64_t, PipelineItem*, std::greater<uint64_t>> large;  // early items not started, by rank
  std::deque<PipelineItem*> early;  // early items started out of order and not yet run
  std::string text;                 // lines said and not yet printed
  bool held = false;                // items are started, but none is said or retired yet
  bool failed = false;              // the driver's run failed: nothing more starts, is printed or retired
  // Per group slot, the items started on the pool that have not run yet, and after them all such
  // items (a task lowers its counts when it ends).
  std::unique_ptr<std::atomic<int>[]> counts;
};

// Slots that groups are counted in (a group's slot is its value modulo this).
const uint32_t kPipelineGroupSlots = 1024;

// The limits for items that are members of an archive, one per entry, each holding a cost of 1
// (extraction, the test): a window of members per worker, a bound on those read ahead, large
// members started early with two workers kept for the others, and the lines said before a large
// one's work is done in place.
PipelineLimits member_limits(int workers);

// An empty pipeline with its limits for the pool's number of workers (with one, nothing starts
// before its turn and every item runs in place).
void pipeline_setup(OrderedPipeline& pipeline, const PipelineLimits& limits);

// Adds an item at the end (the pipeline owns it from now on), starts what fits, and retires the
// items at the front that are done; with `ahead` items waiting, waits for the front first.
void pipeline_add(OrderedPipeline& pipeline, std::unique_ptr<PipelineItem> item);

// Takes an item that the driver will add later, in its turn, with pipeline_add_foreseen: a large one
// may start before the items ahead of it have even been added (a driver that knows its items'
// sizes from the start gives its large ones so).
PipelineItem* pipeline_foresee(OrderedPipeline& pipeline, std::unique_ptr<PipelineItem> item);

// Adds a foreseen item at the end, as pipeline_add does.
void pipeline_add_foreseen(OrderedPipeline& pipeline, PipelineItem* item);

// Holds the items back, or lets them go: while held, added items are started as the limits allow
// but none reaches the front, is retired or waits (a driver that adds its items while it is still
// finding them, before it may say or write anything).
void pipeline_hold(OrderedPipeline& pipeline, bool held);

// Retires every item, in order, waiting for each.
void pipeline_finish(OrderedPipeline& pipeline);

// Adds text to the lines, printed in order with the next ones (at the latest before this thread
// waits, asks or stops the run with a failure).
void pipeline_say(OrderedPipeline& pipeline, const char* text);

// Prints the lines said so far.
void pipeline_print(OrderedPipeline& pipeline);

// Runs an item's work again on this thread, as one processor does, once it has run (a driver does
// this from the item's retire when its worker could not finish it).
void pipeline_run_here(OrderedPipeline& pipeline, PipelineItem* item);

// True when the item's work, where it ran last, ran out of memory and was cut short.
bool pipeline_out_of_memory(const PipelineItem* item);

// Waits until every started item has run, and prints the lines: what a driver does before it stops
// its run with a failure (its workers told to stop first).
void pipeline_stop(OrderedPipeline& pipeline);

// Blocks until every started item has run (those foreseen and not added yet too).
void pipeline_drain(OrderedPipeline& pipeline);

// Marks the driver's run failed, once its workers are stopped and the lines before the failure
// printed (pipeline_stop): from here nothing more is started, printed or retired, and the driver
// returns its failure once it is back from the pipeline.
void pipeline_fail(OrderedPipeline& pipeline);
