// The ordered pipeline of the drivers.
#include "engine/ordered_pipeline.h"

#include <algorithm>
#include <vector>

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
  if (pipeline.limits.group_running > 0 || pipeline.limits.pending_max > 0) {
    pipeline.counts.reset(new std::atomic<int>[kPipelineGroupSlots + 1]);
    for (uint32_t slot = 0; slot <= kPipelineGroupSlots; slot++) pipeline.counts[slot].store(0);
  }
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

// The slot of the item's group among the counts, or the slot of all when it has none.
static uint32_t group_slot(const OrderedPipeline& pipeline, const PipelineItem* item) {
  return item->group == 0 || pipeline.limits.group_running == 0 ? kPipelineGroupSlots
                                                                : item->group % kPipelineGroupSlots;
}

// True when the item's group has as many items running as it may.
static bool group_full(const OrderedPipeline& pipeline, const PipelineItem* item) {
  uint32_t slot = group_slot(pipeline, item);
  return slot != kPipelineGroupSlots &&
         pipeline.counts[slot].load(std::memory_order_relaxed) >= pipeline.limits.group_running;
}

// True when as many items are started and not run as the limits allow.
static bool pending_full(const OrderedPipeline& pipeline) {
  return pipeline.limits.pending_max > 0 &&
         pipeline.counts[kPipelineGroupSlots].load(std::memory_order_relaxed) >= pipeline.limits.pending_max;
}

// Lowers the counts of a started item that no longer waits to run.
static void lower_counts(std::atomic<int>* counts, uint32_t slot) {
  if (slot != kPipelineGroupSlots) counts[slot].fetch_sub(1, std::memory_order_relaxed);
  counts[kPipelineGroupSlots].fetch_sub(1, std::memory_order_relaxed);
}

// Starts an item on the pool; its task lowers its counts when it ends, however it ends. An early
// one goes before the items queued in order, so that a large item found late does not wait behind
// them.
static void start(OrderedPipeline& pipeline, PipelineItem* item, bool early = false) {
  if (item->started || !item->run || item->here) return;
  item->started = true;
  item->ran_here = false;
  pipeline.started++;
  pipeline.in_flight += item->cost;
  std::atomic<int>* counts = pipeline.counts.get();
  if (counts == nullptr) {
    item->task.run = [item](int worker) { item->run(worker); };
  } else {
    uint32_t slot = group_slot(pipeline, item);
    if (slot != kPipelineGroupSlots) counts[slot].fetch_add(1, std::memory_order_relaxed);
    counts[kPipelineGroupSlots].fetch_add(1, std::memory_order_relaxed);
    item->task.run = [item, counts](int worker) {
      struct Lower {
        std::atomic<int>* counts;
        uint32_t slot;
        ~Lower() { lower_counts(counts, slot); }
      } lower{counts, item->group_slot};
      item->run(worker);
    };
    item->group_slot = slot;
  }
  if (early)
    pool_submit_first(&item->task);
  else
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

// The index in waiting of the first item at or after place (waiting is in place order).
static size_t waiting_index(const std::deque<PipelineItem*>& waiting, size_t from, uint64_t place) {
  auto at = std::lower_bound(waiting.begin() + static_cast<std::ptrdiff_t>(from), waiting.end(), place,
                             [](const PipelineItem* item, uint64_t p) { return item->place < p; });
  return static_cast<size_t>(at - waiting.begin());
}

// Starts, in order, the items that fit and may start, passing over those whose group is full (a
// run of them at once); stops at the first that does not fit, and at an item to run alone.
static void start_in_order(OrderedPipeline& pipeline) {
  std::deque<PipelineItem*>& waiting = pipeline.waiting;
  if (pipeline.started > 0 && pipeline.started > pipeline.limits.window) return;  // nothing fits
  for (size_t i = 0; i < waiting.size() && !pending_full(pipeline);) {
    PipelineItem* item = waiting[i];
    if (item->place > pipeline.first_alone) return;
    if (item->started) {  // started early, or run on this thread
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (group_full(pipeline, item)) {
      // The items after it in its group wait as well: where they end is kept on the first.
      size_t end = waiting_index(waiting, i + 1, std::max(item->group_run_end, item->place + 1));
      while (end < waiting.size() && waiting[end]->group == item->group) end++;
      item->group_run_end = end < waiting.size() ? waiting[end]->place : waiting.back()->place + 1;
      i = end;
      continue;
    }
    if (!may_start(pipeline, item, true)) {
      i++;
      continue;
    }
    if (!fits(pipeline, item)) return;
    start(pipeline, item);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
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
  // Not started on a worker, it may still be the first waiting (it is the oldest item).
  if (!pipeline.waiting.empty() && pipeline.waiting.front() == item) pipeline.waiting.pop_front();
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

// Starts the early items, by rank, as many out of order as early_max allows, then the items in
// order that fit.
static void start_more(OrderedPipeline& pipeline) {
  if (pipeline.failed) return;  // the driver may return as soon as it is back: nothing may run on
  std::deque<PipelineItem*>& early = pipeline.early;
  // An item started early counts until it has run.
  early.erase(std::remove_if(early.begin(), early.end(), [](PipelineItem* item) { return done(item); }), early.end());
  // The highest rank first, passing over those that may not start yet (they stay for later).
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
    start(pipeline, item, true);
    early.push_back(item);
    at = pipeline.large.erase(at);
  }
  start_in_order(pipeline);
}

static void forget_early(OrderedPipeline& pipeline, PipelineItem* item) {
  auto range = pipeline.large.equal_range(item->early_rank);
  for (auto at = range.first; at != range.second; ++at)
    if (at->second == item) {
      pipeline.large.erase(at);
      break;
    }
  std::deque<PipelineItem*>& early = pipeline.early;
  early.erase(std::remove(early.begin(), early.end(), item), early.end());
}

// While the front item runs on a worker: when early items wait to start and others run, waits
// for the front or for one of those to end, so that the next early item starts in its place at
// once, not only once the front is done. False when there is nothing to wait for but the front.
static bool wait_for_early(OrderedPipeline& pipeline, PipelineItem* front) {
  if (pipeline.workers == 1 || pipeline.large.empty() || pipeline.early.empty()) return false;
  std::vector<PoolTask*> tasks{&front->task};
  for (PipelineItem* item : pipeline.early)
    if (item != front) tasks.push_back(&item->task);
  if (tasks.size() == 1) return false;
  pool_wait_any(tasks.data(), tasks.size());
  return true;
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
      if (item->started && pipeline.counts) lower_counts(pipeline.counts.get(), item->group_slot);  // never runs
      pipeline_run_here(pipeline, item);
    } else {
      pipeline_print(pipeline);  // the lines so far are printed before this waits
      while (item->serve && !pool_done(&item->task) && item->serve())
        if (pipeline.workers > 1) start_more(pipeline);
      while (!pool_done(&item->task) && wait_for_early(pipeline, item)) start_more(pipeline);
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

// Counts an item among the early ones when it is large enough, ranked as the driver says or by
// its size: the longest work starts first, so that it does not end the run alone.
static void note_early(OrderedPipeline& pipeline, PipelineItem* item) {
  if (pipeline.limits.early_size == 0 || !item->run || item->here || item->size < pipeline.limits.early_size) return;
  item->early_rank = item->rank != 0 ? item->rank : item->size;
  pipeline.large.emplace(item->early_rank, item);
}

// Gives the item its place in the run's order; one with work for a worker waits to be started.
static void place(OrderedPipeline& pipeline, PipelineItem* item) {
  item->place = pipeline.added++;
  if (item->run && !item->here && !item->started) pipeline.waiting.push_back(item);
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
