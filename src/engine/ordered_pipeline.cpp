// The ordered pipeline of the drivers.
#include "engine/ordered_pipeline.h"

#include <algorithm>

// Members started beyond the oldest, per worker, and members read ahead of the oldest in all.
static const size_t kMembersPerWorker = 32;
static const size_t kMembersAhead = 8192;
// A member this large starts as soon as it is read, so that it never holds up the end of a run.
static const uint64_t kEarlyMember = 4u << 20;
// A member this large gets the lines before it printed before its work is done in place.
static const uint64_t kShownMember = 64u << 10;

PipelineLimits member_limits(int workers) {
  PipelineLimits limits;
  limits.budget = kMembersPerWorker * static_cast<size_t>(workers);
  limits.window = limits.budget;
  limits.ahead = kMembersAhead;
  limits.early_size = kEarlyMember;
  limits.early_max = workers > 3 ? static_cast<size_t>(workers - 2) : 1;
  limits.shown_size = kShownMember;
  return limits;
}

void pipeline_setup(OrderedPipeline& pipeline, const PipelineLimits& limits) {
  pipeline = OrderedPipeline();
  pipeline.limits = limits;
  pipeline.workers = pool_worker_count();
  if (pipeline.workers == 1) {
    // One processor: every item runs in place in its turn, and nothing starts before it.
    pipeline.limits.window = 0;
    pipeline.limits.early_size = 0;
  }
}

// True when the item may start now: nothing is started, or it fits within the budget and the
// window. An item larger than the whole budget thus starts alone.
static bool fits(const OrderedPipeline& pipeline, const PipelineItem* item) {
  if (pipeline.started == 0) return true;
  return pipeline.started <= pipeline.limits.window && pipeline.in_flight + item->cost <= pipeline.limits.budget;
}

// Starts an item on the pool.
static void start(OrderedPipeline& pipeline, PipelineItem* item) {
  if (item->started || !item->run || item->here) return;
  item->started = true;
  item->ran_here = false;
  pipeline.started++;
  pipeline.in_flight += item->cost;
  item->task.run = [item](int worker) { item->run(worker); };
  pool_submit(&item->task);
}

// True when what the driver planned lets the item start now: the items it waits for are retired,
// and no item to run alone stands before it (or it is that item, at the front). An item not added
// yet comes after every item added.
static bool may_start(const OrderedPipeline& pipeline, const PipelineItem* item, bool added) {
  if (item->after > pipeline.retired) return false;
  if (pipeline.first_alone == UINT64_MAX) return true;
  return added && item->place <= pipeline.first_alone;
}

// Starts, in order, the items that fit and may start; stops at the first that does not fit, and
// at an item to run alone.
static void start_in_order(OrderedPipeline& pipeline) {
  // The leading items that need nothing more are passed over at once: a long queue costs nothing.
  std::deque<PipelineItem*>& items = pipeline.items;
  for (size_t i = pipeline.settled; i < items.size(); i++) {
    PipelineItem* item = items[i];
    if (item->place > pipeline.first_alone) return;
    if (!item->started && item->run && !item->here) {
      if (!may_start(pipeline, item, true)) continue;
      if (!fits(pipeline, item)) return;
      start(pipeline, item);
    }
    if (i == pipeline.settled) pipeline.settled++;
  }
}

// True when the item has run, or has no work.
static bool done(PipelineItem* item) {
  return !item->run || (item->started && (item->ran_here || pool_done(&item->task)));
}

// Gives back what a started item held; the items looked at so far stay looked at.
static void release(OrderedPipeline& pipeline, PipelineItem* item) {
  if (!item->started) return;
  item->started = false;
  pipeline.started--;
  pipeline.in_flight -= item->cost;
}

// Removes the front, which has run, and gives back what it held.
static void retire(OrderedPipeline& pipeline) {
  PipelineItem* item = pipeline.items.front();
  pipeline.items.pop_front();
  pipeline.retired++;
  if (pipeline.settled > 0) pipeline.settled--;
  release(pipeline, item);
  if (item->place != pipeline.first_alone) return;
  pipeline.first_alone = UINT64_MAX;
  for (PipelineItem* later : pipeline.items)
    if (later->alone) {
      pipeline.first_alone = later->place;
      break;
    }
}

void pipeline_drain(OrderedPipeline& pipeline) {
  for (PipelineItem* item : pipeline.items)
    if (item->started && !item->ran_here) pool_wait(&item->task);
  for (auto& foreseen : pipeline.foreseen)
    if (foreseen.first->started && !foreseen.first->ran_here) pool_wait(&foreseen.first->task);
}

void pipeline_fail(OrderedPipeline& pipeline) {
  pipeline_drain(pipeline);
  pipeline.failed = true;
  pipeline.text.clear();
}

void pipeline_say(OrderedPipeline& pipeline, const char* text) {
  if (pipeline.failed) return;
  pipeline.text += text;
  if (pipeline.text.size() >= pipeline.limits.text_flush) pipeline_print(pipeline);
}

void pipeline_print(OrderedPipeline& pipeline) {
  if (pipeline.text.empty() || pipeline.failed) return;
  if (pipeline.limits.print)
    pipeline.limits.print(pipeline.text);
  else
    fputs(pipeline.text.c_str(), stdout);
  pipeline.text.clear();
}

bool pipeline_out_of_memory(const PipelineItem* item) { return item->started && item->task.out_of_memory; }

void pipeline_run_here(OrderedPipeline& pipeline, PipelineItem* item) {
  if (!item->run) return;
  if (item->size >= pipeline.limits.shown_size) pipeline_print(pipeline);  // a long piece of work shows first
  if (!item->started) {
    item->started = true;
    pipeline.started++;
    pipeline.in_flight += item->cost;
  }
  item->ran_here = true;
  item->task.out_of_memory = false;
  item->run(pipeline.workers);
  item->task.done.store(true);
}

void pipeline_stop(OrderedPipeline& pipeline) {
  pipeline_drain(pipeline);
  pipeline_print(pipeline);
}

// Starts the early items, largest first, as many out of order as early_max allows, then the items
// in order that fit.
static void start_more(OrderedPipeline& pipeline) {
  if (pipeline.failed) return;  // the driver may return as soon as it is back: nothing may run on
  std::deque<PipelineItem*>& early = pipeline.early;
  // An item started early counts until it has run.
  early.erase(std::remove_if(early.begin(), early.end(), [](PipelineItem* item) { return done(item); }), early.end());
  // The largest first, passing over those that may not start yet (they stay for later).
  for (auto at = pipeline.large.begin(); at != pipeline.large.end() && early.size() < pipeline.limits.early_max;) {
    PipelineItem* item = at->second;
    if (item->started) {
      at = pipeline.large.erase(at);
      continue;
    }
    bool added = pipeline.foreseen.count(item) == 0;
    if (!may_start(pipeline, item, added)) {
      ++at;
      continue;
    }
    // Early items are bounded by their own count, not by the window of items in order.
    if (pipeline.started > 0 && pipeline.in_flight + item->cost > pipeline.limits.budget) break;
    start(pipeline, item);
    early.push_back(item);
    at = pipeline.large.erase(at);
  }
  start_in_order(pipeline);
}

static void forget_early(OrderedPipeline& pipeline, PipelineItem* item) {
  auto range = pipeline.large.equal_range(item->size);
  for (auto at = range.first; at != range.second; ++at)
    if (at->second == item) {
      pipeline.large.erase(at);
      break;
    }
  std::deque<PipelineItem*>& early = pipeline.early;
  early.erase(std::remove(early.begin(), early.end(), item), early.end());
}

// Says the front item's piece, waits for it when asked to (running it here when no worker has
// taken it yet) and retires it. False when there is no front, or it is not done and need not be.
static bool retire_front(OrderedPipeline& pipeline, bool wait) {
  if (pipeline.items.empty()) return false;
  PipelineItem* item = pipeline.items.front();
  if (!item->at_front_said) {
    item->at_front_said = true;
    if (item->at_front) item->at_front();
  }
  if (pipeline.failed) return false;
  if (!done(item)) {
    if (!wait) return false;
    if (!item->started || pool_take_back(&item->task)) {
      // Not taken by any worker: this thread, which would only wait, does the work itself.
      pipeline_run_here(pipeline, item);
    } else {
      pipeline_print(pipeline);  // the lines so far are printed before this waits
      while (item->serve && !pool_done(&item->task) && item->serve())
        if (pipeline.workers > 1) start_more(pipeline);
      pool_wait(&item->task);
    }
  }
  if (item->retire) item->retire();
  forget_early(pipeline, item);
  retire(pipeline);
  if (!pipeline.owned.empty() && pipeline.owned.front().get() == item) pipeline.owned.pop_front();
  return true;
}

static void pump(OrderedPipeline& pipeline, bool all) {
  if (pipeline.failed) return;
  if (pipeline.held) {
    if (pipeline.workers > 1) start_more(pipeline);
    return;
  }
  // An item's turn may fail the run (its lines could not be written): the pump stops there.
  while (!pipeline.failed) {
    if (pipeline.workers > 1) start_more(pipeline);
    bool wait = all || pipeline.workers == 1 || pipeline.items.size() > pipeline.limits.ahead;
    if (!retire_front(pipeline, wait)) return;
  }
}

// Counts an item among the early ones when it is large enough.
static void note_early(OrderedPipeline& pipeline, PipelineItem* item) {
  if (pipeline.limits.early_size > 0 && item->run && !item->here && item->size >= pipeline.limits.early_size)
    pipeline.large.emplace(item->size, item);
}

// Gives the item its place in the run's order.
static void place(OrderedPipeline& pipeline, PipelineItem* item) {
  item->place = pipeline.added++;
  if (item->alone && pipeline.first_alone == UINT64_MAX) pipeline.first_alone = item->place;
}

void pipeline_add(OrderedPipeline& pipeline, std::unique_ptr<PipelineItem> item) {
  PipelineItem* added = item.get();
  place(pipeline, added);
  pipeline.owned.push_back(std::move(item));
  pipeline.items.push_back(added);
  note_early(pipeline, added);
  pump(pipeline, false);
}

PipelineItem* pipeline_foresee(OrderedPipeline& pipeline, std::unique_ptr<PipelineItem> item) {
  PipelineItem* foreseen = item.get();
  pipeline.foreseen[foreseen] = std::move(item);
  note_early(pipeline, foreseen);
  if (pipeline.workers > 1 && !pipeline.failed) start_more(pipeline);
  return foreseen;
}

void pipeline_add_foreseen(OrderedPipeline& pipeline, PipelineItem* item) {
  auto found = pipeline.foreseen.find(item);
  pipeline.owned.push_back(std::move(found->second));
  pipeline.foreseen.erase(found);
  place(pipeline, item);
  pipeline.items.push_back(item);
  pump(pipeline, false);
}

void pipeline_hold(OrderedPipeline& pipeline, bool held) { pipeline.held = held; }

void pipeline_finish(OrderedPipeline& pipeline) {
  pump(pipeline, true);
  pipeline_print(pipeline);
}
