// Tests of the ordered pipeline: items finish in any order and are retired in theirs.
#include "engine/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Numbered {
  PipelineItem pipe;
  int number = 0;
  std::atomic<int> runs{0};
};

std::unique_ptr<Numbered> numbered(int number, uint64_t cost, int sleep_us) {
  auto item = std::make_unique<Numbered>();
  item->number = number;
  item->pipe.cost = cost;
  item->pipe.owner = item.get();
  Numbered* raw = item.get();
  item->pipe.run = [raw, sleep_us](int) {
    if (sleep_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
    raw->runs++;
  };
  return item;
}

TEST(OrderedPipeline, ItemsFinishingInAnyOrderAreRetiredInTheirs) {
  std::mt19937 random(7);
  std::vector<std::unique_ptr<Numbered>> items;
  OrderedPipeline pipeline;
  pipeline_init(pipeline, 1000, 16);
  std::vector<int> retired;
  for (int i = 0; i < 300; i++) {
    items.push_back(numbered(i, 1 + random() % 50, static_cast<int>(random() % 300)));
    pipeline_append(pipeline, &items.back()->pipe);
    pipeline_start_in_order(pipeline);
    while (PipelineItem* head = pipeline_head(pipeline)) {
      if (!pipeline_done(head) && pipeline.items.size() < 40) break;
      pipeline_wait(pipeline, head);
      retired.push_back(static_cast<Numbered*>(pipeline_retire(pipeline)->owner)->number);
      pipeline_start_in_order(pipeline);
    }
    ASSERT_LE(pipeline.started, pipeline.window + 1);
  }
  while (PipelineItem* head = pipeline_head(pipeline)) {
    pipeline_wait(pipeline, head);
    retired.push_back(static_cast<Numbered*>(pipeline_retire(pipeline)->owner)->number);
    pipeline_start_in_order(pipeline);
  }
  ASSERT_EQ(retired.size(), 300u);
  for (int i = 0; i < 300; i++) {
    EXPECT_EQ(retired[static_cast<size_t>(i)], i);
    EXPECT_EQ(items[static_cast<size_t>(i)]->runs.load(), 1) << i;
  }
  EXPECT_EQ(pipeline.in_flight, 0u);
  EXPECT_EQ(pipeline.started, 0u);
}

TEST(OrderedPipeline, AnItemOverTheBudgetStartsAloneAtTheHead) {
  OrderedPipeline pipeline;
  pipeline_init(pipeline, 100, 8);
  auto big = numbered(0, 1000, 0);
  auto small = numbered(1, 1, 0);
  EXPECT_TRUE(pipeline_fits(pipeline, &big->pipe));  // nothing started: it goes, whatever its cost
  pipeline_append(pipeline, &big->pipe);
  pipeline_append(pipeline, &small->pipe);
  pipeline_start_in_order(pipeline);
  EXPECT_TRUE(big->pipe.started);
  EXPECT_FALSE(small->pipe.started);  // the budget is spent while the big one is in flight
  pipeline_wait(pipeline, &big->pipe);
  pipeline_retire(pipeline);
  pipeline_start_in_order(pipeline);
  EXPECT_TRUE(small->pipe.started);
  pipeline_wait(pipeline, &small->pipe);
  pipeline_retire(pipeline);
  EXPECT_EQ(pipeline.in_flight, 0u);
}

TEST(OrderedPipeline, ItemsWithoutWorkAreDoneAndUnstartedItemsRunAgain) {
  OrderedPipeline pipeline;
  pipeline_init(pipeline, 100, 8);
  PipelineItem listed;  // no work: a line to show and nothing else
  auto item = numbered(1, 1, 0);
  pipeline_append(pipeline, &listed);
  pipeline_append(pipeline, &item->pipe);
  pipeline_start_in_order(pipeline);
  EXPECT_TRUE(pipeline_done(&listed));
  pipeline_drain(pipeline);
  EXPECT_EQ(item->runs.load(), 1);
  // Undone and started again, as the extractor does with entries after one it settles.
  pipeline_unstart(pipeline, &item->pipe);
  pipeline_start_in_order(pipeline);
  pipeline_drain(pipeline);
  EXPECT_EQ(item->runs.load(), 2);
  pipeline_retire(pipeline);
  pipeline_retire(pipeline);
  EXPECT_EQ(pipeline.started, 0u);
}

TEST(OrderedPipeline, NoWakeUpIsLost) {
  // Many items of no length, each waited for at once: a lost wake-up would hang here.
  OrderedPipeline pipeline;
  pipeline_init(pipeline, 1u << 20, 64);
  std::vector<std::unique_ptr<Numbered>> items;
  for (int i = 0; i < 20000; i++) {
    items.push_back(numbered(i, 1, 0));
    pipeline_append(pipeline, &items.back()->pipe);
    pipeline_start_in_order(pipeline);
    if (pipeline.items.size() > 32) {
      pipeline_wait(pipeline, pipeline_head(pipeline));
      pipeline_retire(pipeline);
    }
  }
  pipeline_drain(pipeline);
  while (pipeline_head(pipeline) != nullptr) pipeline_retire(pipeline);
  for (const auto& item : items) ASSERT_EQ(item->runs.load(), 1);
}

}  // namespace
