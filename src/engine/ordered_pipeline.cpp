// The ordered pipeline of the drivers.
#include "engine/ordered_pipeline.h"

void pipeline_init(OrderedPipeline& pipeline, uint64_t budget, size_t window) {
  pipeline = OrderedPipeline();
  pipeline.budget = budget;
  pipeline.window = window;
}

void pipeline_append(OrderedPipeline& pipeline, PipelineItem* item) { pipeline.items.push_back(item); }

bool pipeline_fits(const OrderedPipeline& pipeline, const PipelineItem* item) {
  if (pipeline.started == 0) return true;
  return pipeline.started <= pipeline.window && pipeline.in_flight + item->cost <= pipeline.budget;
}

void pipeline_start(OrderedPipeline& pipeline, PipelineItem* item) {
  if (item->started || !item->run) return;
  item->started = true;
  pipeline.started++;
  pipeline.in_flight += item->cost;
  item->task.run = item->run;
  pool_submit(&item->task);
}

void pipeline_start_in_order(OrderedPipeline& pipeline) {
  // The leading items that need nothing more are passed over at once: a long queue costs nothing.
  std::deque<PipelineItem*>& items = pipeline.items;
  for (size_t i = pipeline.settled; i < items.size(); i++) {
    PipelineItem* item = items[i];
    if (!item->started && item->run) {
      if (!pipeline_fits(pipeline, item)) return;
      pipeline_start(pipeline, item);
    }
    if (i == pipeline.settled) pipeline.settled++;
  }
}

PipelineItem* pipeline_head(const OrderedPipeline& pipeline) {
  return pipeline.items.empty() ? nullptr : pipeline.items.front();
}

bool pipeline_done(PipelineItem* item) { return !item->run || (item->started && pool_done(&item->task)); }

void pipeline_wait(OrderedPipeline& pipeline, PipelineItem* item) {
  if (!item->run) return;
  pipeline_start(pipeline, item);
  pool_wait(&item->task);
}

PipelineItem* pipeline_retire(OrderedPipeline& pipeline) {
  PipelineItem* item = pipeline.items.front();
  pipeline.items.pop_front();
  if (pipeline.settled > 0) pipeline.settled--;
  pipeline_unstart(pipeline, item);
  return item;
}

void pipeline_drain(OrderedPipeline& pipeline) {
  for (PipelineItem* item : pipeline.items)
    if (item->started) pool_wait(&item->task);
}

void pipeline_unstart(OrderedPipeline& pipeline, PipelineItem* item) {
  pipeline.settled = 0;  // looked at again from the front
  if (!item->started) return;
  item->started = false;
  pipeline.started--;
  pipeline.in_flight -= item->cost;
}
