// The ordered pipeline under both drivers: items are appended in the run's order (index order,
// list order), started on the worker pool within a budget and a window, and retired by the main
// thread strictly in that order. Workers only compute and write what their item names; whatever
// an item has to say (a line, a question, a failure) is said by the main thread when it retires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "engine/work_pool.h"

struct PipelineItem {
  std::function<void(int worker)> run;  // the item's work, on a worker (in place with one); none: done
  uint64_t cost = 0;                    // what it holds while started, against the budget
  void* owner = nullptr;                // the driver's record that holds this item
  PoolTask task;                        // the pipeline's own
  bool started = false;
};

struct OrderedPipeline {
  std::deque<PipelineItem*> items;  // appended and not retired, in order; not owned
  uint64_t budget = 0;              // the cost that started items may hold together
  size_t window = 0;                // items that may be started beyond the head
  uint64_t in_flight = 0;           // the cost of the started items
  size_t started = 0;               // started items not retired
  size_t settled = 0;               // leading items that are started or have no work
};

// An empty pipeline with its budget and window.
void pipeline_init(OrderedPipeline& pipeline, uint64_t budget, size_t window);

// Appends an item, started already or not (an item may start before its turn to be appended).
void pipeline_append(OrderedPipeline& pipeline, PipelineItem* item);

// True when the item may start now: nothing is started, or it fits within the budget and the
// window. An item larger than the whole budget thus starts alone.
bool pipeline_fits(const OrderedPipeline& pipeline, const PipelineItem* item);

// Starts an item on the pool, appended or not yet (it runs at once, in place, with one worker).
void pipeline_start(OrderedPipeline& pipeline, PipelineItem* item);

// Starts, in order, the appended items that fit; stops at the first that does not.
void pipeline_start_in_order(OrderedPipeline& pipeline);

// The oldest item not retired, or null.
PipelineItem* pipeline_head(const OrderedPipeline& pipeline);

// True when the item has run (it must have been started).
bool pipeline_done(PipelineItem* item);

// Blocks until the item has run, starting it first when it has not been.
void pipeline_wait(OrderedPipeline& pipeline, PipelineItem* item);

// Removes the head, which must have run, and gives back what it held.
PipelineItem* pipeline_retire(OrderedPipeline& pipeline);

// Blocks until every started item has run.
void pipeline_drain(OrderedPipeline& pipeline);

// Marks an item that has run as not started, so that it can be started again.
void pipeline_unstart(OrderedPipeline& pipeline, PipelineItem* item);
