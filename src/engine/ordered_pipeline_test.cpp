// Tests of the ordered pipeline: items finish in any order and are retired in theirs.
#include "engine/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A record of what the pipeline did with added items, in the order it happened.
struct Journal {
  std::mutex lock;
  std::vector<std::string> events;
  void note(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(event);
  }
};

std::unique_ptr<PipelineItem> journaled(Journal& journal, int number, uint64_t cost, std::function<void()> work) {
  auto item = std::make_unique<PipelineItem>();
  item->cost = cost;
  item->size = cost;
  std::string n = std::to_string(number);
  item->run = [&journal, n, work](int) {
    if (work) work();
    journal.note((on_pool_worker() ? "worker " : "here ") + n);
  };
  item->at_front = [&journal, n] { journal.note("front " + n); };
  item->retire = [&journal, n] { journal.note("retire " + n); };
  return item;
}

struct WorkerCount {
  explicit WorkerCount(int workers) { set_worker_count(workers); }
  ~WorkerCount() { set_worker_count(0); }
};

PipelineLimits limits_of(uint64_t budget, size_t window, size_t ahead) {
  PipelineLimits limits;
  limits.budget = budget;
  limits.window = window;
  limits.ahead = ahead;
  return limits;
}

TEST(Pipeline, OneWorkerRunsEveryItemHereInItsTurn) {
  WorkerCount one(1);
  Journal journal;
  OrderedPipeline pipeline;
  pipeline_setup(pipeline, limits_of(1000, 16, 64));
  for (int i = 0; i < 3; i++) pipeline_add(pipeline, journaled(journal, i, 10, nullptr));
  pipeline_finish(pipeline);
  EXPECT_EQ(journal.events, std::vector<std::string>({"front 0", "here 0", "retire 0", "front 1", "here 1", "retire 1",
                                                      "front 2", "here 2", "retire 2"}));
}

TEST(Pipeline, ManyWorkersSayAndRetireInOrder) {
  WorkerCount four(4);
  std::mt19937 random(11);
  Journal journal;
  OrderedPipeline pipeline;
  pipeline_setup(pipeline, limits_of(200, 8, 24));
  const int count = 400;
  for (int i = 0; i < count; i++) {
    int sleep_us = static_cast<int>(random() % 200);
    pipeline_add(pipeline, journaled(journal, i, 1 + random() % 40,
                                     [sleep_us] { std::this_thread::sleep_for(std::chrono::microseconds(sleep_us)); }));
    ASSERT_LE(pipeline.items.size(), 25u);
    ASSERT_LE(pipeline.started, pipeline.limits.window + 1);
  }
  pipeline_finish(pipeline);
  // Each item: its work once, at the front before it is retired, and fronts and retirements in order.
  std::vector<std::string> said;
  std::vector<int> runs(count, 0);
  for (const std::string& event : journal.events) {
    size_t space = event.find(' ');
    std::string what = event.substr(0, space);
    if (what == "worker" || what == "here")
      runs[static_cast<size_t>(std::stoi(event.substr(space + 1)))]++;
    else
      said.push_back(event);
  }
  ASSERT_EQ(said.size(), 2u * count);
  for (int i = 0; i < count; i++) {
    EXPECT_EQ(said[2 * static_cast<size_t>(i)], "front " + std::to_string(i));
    EXPECT_EQ(said[2 * static_cast<size_t>(i) + 1], "retire " + std::to_string(i));
    EXPECT_EQ(runs[static_cast<size_t>(i)], 1) << i;
  }
  EXPECT_EQ(pipeline.started, 0u);
  EXPECT_EQ(pipeline.in_flight, 0u);
}

// Items to run here, large ones too, run on this thread between their front and their retirement;
// the others around them, once each, as ever.
TEST(Pipeline, ItemsToRunHereRunInTheirTurnOnThisThread) {
  WorkerCount four(4);
  Journal journal;
  OrderedPipeline pipeline;
  PipelineLimits limits = limits_of(1000, 8, 64);
  limits.early_size = 50;
  limits.early_max = 2;
  pipeline_setup(pipeline, limits);
  for (int i = 0; i < 12; i++) {
    std::unique_ptr<PipelineItem> item = journaled(journal, i, i % 4 == 0 ? 100 : 10, nullptr);
    item->here = i % 2 == 0;
    pipeline_add(pipeline, std::move(item));
  }
  pipeline_finish(pipeline);
  for (int i = 0; i < 12; i++) {
    std::string n = std::to_string(i);
    // An item for the workers that none has begun when its turn comes is run here instead.
    auto ran = std::find(journal.events.begin(), journal.events.end(), "here " + n);
    if (i % 2 != 0) {
      EXPECT_NE(ran == journal.events.end(),
                std::count(journal.events.begin(), journal.events.end(), "worker " + n) == 0);
      continue;
    }
    ASSERT_NE(ran, journal.events.end()) << n;
    auto front = std::find(journal.events.begin(), journal.events.end(), "front " + n);
    auto retired = std::find(journal.events.begin(), journal.events.end(), "retire " + n);
    EXPECT_TRUE(front < ran && ran < retired) << n;
  }
  EXPECT_EQ(pipeline.started, 0u);
}

TEST(Pipeline, HeldItemsRunButNoneIsSaidOrRetiredUntilLetGo) {
  WorkerCount four(4);
  Journal journal;
  OrderedPipeline pipeline;
  pipeline_setup(pipeline, limits_of(1000, 8, 2));
  pipeline_hold(pipeline, true);
  // More than the items that may wait ahead: adding never waits while held.
  for (int i = 0; i < 6; i++) pipeline_add(pipeline, journaled(journal, i, 10, nullptr));
  EXPECT_EQ(pipeline.items.size(), 6u);
  pipeline_drain(pipeline);
  for (const std::string& event : journal.events) EXPECT_EQ(event.rfind("worker ", 0), 0u) << event;
  pipeline_hold(pipeline, false);
  pipeline_finish(pipeline);
  std::vector<std::string> said;
  for (const std::string& event : journal.events)
    if (event.rfind("front ", 0) == 0 || event.rfind("retire ", 0) == 0) said.push_back(event);
  ASSERT_EQ(said.size(), 12u);
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(said[2 * i], "front " + std::to_string(i));
    EXPECT_EQ(said[2 * i + 1], "retire " + std::to_string(i));
  }
}

TEST(Pipeline, LargeItemsStartEarlyLargestFirst) {
  WorkerCount four(4);
  Journal journal;
  std::atomic<bool> release{false};
  auto stall = [&release] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  };
  PipelineLimits limits = limits_of(1u << 20, 2, 1000);
  limits.early_size = 100;
  limits.early_max = 1;
  OrderedPipeline pipeline;
  pipeline_setup(pipeline, limits);
  for (int i = 0; i < 6; i++) pipeline_add(pipeline, journaled(journal, i, 1, stall));  // 0-2 start, 3-5 wait
  std::atomic<bool> first_may_end{false};
  pipeline_add(pipeline, journaled(journal, 6, 500, [&first_may_end] {
                 while (!first_may_end.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
               }));
  pipeline_add(pipeline, journaled(journal, 7, 700, stall));
  pipeline_add(pipeline, journaled(journal, 8, 900, stall));
  std::vector<PipelineItem*> items(pipeline.items.begin(), pipeline.items.end());
  EXPECT_TRUE(items[2]->started);
  EXPECT_FALSE(items[3]->started);  // behind the window
  EXPECT_TRUE(items[6]->started);   // large: started out of order
  EXPECT_FALSE(items[7]->started);  // one early item at a time
  first_may_end.store(true);
  pool_wait(&items[6]->task);  // a worker is woken for it if none is awake
  pipeline_add(pipeline, journaled(journal, 9, 1, nullptr));
  EXPECT_TRUE(items[8]->started);  // the largest of those waiting comes next
  EXPECT_FALSE(items[7]->started);
  release.store(true);
  pipeline_finish(pipeline);
  EXPECT_EQ(pipeline.started, 0u);
}

// An early item that ends while this thread waits for the front makes room for the next one at
// once: the front here runs until that next one has begun, which it would wait for in vain if the
// room were only used once the front is done.
TEST(Pipeline, AnEarlyItemThatEndsWhileTheFrontRunsLetsTheNextStart) {
  WorkerCount four(4);
  Journal journal;
  PipelineLimits limits = limits_of(1u << 20, 1, 1000);  // the front and the first early item: full
  limits.early_size = 100;
  limits.early_max = 1;
  OrderedPipeline pipeline;
  pipeline_setup(pipeline, limits);
  std::atomic<bool> front_began{false}, first_may_end{false}, second_began{false};
  pipeline_add(pipeline, journaled(journal, 0, 1, [&] {
                 front_began.store(true);
                 auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                 while (!second_began.load() && std::chrono::steady_clock::now() < until)
                   std::this_thread::sleep_for(std::chrono::microseconds(50));
               }));
  pipeline_add(pipeline, journaled(journal, 1, 500, [&first_may_end] {
                 while (!first_may_end.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
               }));
  pipeline_add(pipeline, journaled(journal, 2, 400, [&second_began] { second_began.store(true); }));
  std::vector<PipelineItem*> items(pipeline.items.begin(), pipeline.items.end());
  EXPECT_TRUE(items[1]->started);
  EXPECT_FALSE(items[2]->started);  // one early item at a time
  while (!front_began.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  // The first early item ends once this thread is likely to be waiting for the front.
  std::thread ender([&first_may_end] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    first_may_end.store(true);
  });
  auto start = std::chrono::steady_clock::now();
  pipeline_finish(pipeline);
  ender.join();
  EXPECT_TRUE(second_began.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));  // not the front's 5 s
  EXPECT_EQ(pipeline.started, 0u);
}

TEST(Pipeline, WorkCutShortOnAWorkerIsDoneAgainHere) {
  WorkerCount four(4);
  OrderedPipeline pipeline;
  pipeline_setup(pipeline, limits_of(1000, 16, 32));
  std::vector<int> done_here;
  std::atomic<size_t> cut_short{0};
  std::vector<std::unique_ptr<std::atomic<int>>> completions;
  for (int i = 0; i < 50; i++) completions.push_back(std::make_unique<std::atomic<int>>(0));
  for (int i = 0; i < 50; i++) {
    auto item = std::make_unique<PipelineItem>();
    item->cost = 1;
    std::atomic<int>* completed = completions[static_cast<size_t>(i)].get();
    item->run = [completed, &cut_short](int) {
      if (on_pool_worker()) {  // no worker has memory
        cut_short++;
        throw std::bad_alloc();
      }
      (*completed)++;
    };
    PipelineItem* raw = item.get();
    item->retire = [&pipeline, raw, &done_here, i] {
      if (pipeline_out_of_memory(raw)) {
        pipeline_run_here(pipeline, raw);
        done_here.push_back(i);
      }
    };
    pipeline_add(pipeline, std::move(item));
  }
  pipeline_finish(pipeline);
  for (int i = 0; i < 50; i++) EXPECT_EQ(completions[static_cast<size_t>(i)]->load(), 1) << i;
  // Items the main thread reaches first run in place; every one cut short on a worker is done here.
  EXPECT_EQ(done_here.size(), cut_short.load());
}

TEST(Pipeline, AnItemOverTheBudgetStartsAloneAtTheFront) {
  WorkerCount four(4);
  Journal journal;
  std::atomic<bool> release{false};
  OrderedPipeline pipeline;
  pipeline_setup(pipeline, limits_of(100, 8, 100));
  pipeline_add(pipeline, journaled(journal, 0, 1000, [&release] {
                 while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
               }));
  pipeline_add(pipeline, journaled(journal, 1, 1, nullptr));
  EXPECT_TRUE(pipeline.items[0]->started);   // nothing else started: it goes, whatever its cost
  EXPECT_FALSE(pipeline.items[1]->started);  // the budget is spent while it runs
  release.store(true);
  pipeline_finish(pipeline);
  EXPECT_EQ(journal.events.size(), 6u);
  EXPECT_EQ(pipeline.in_flight, 0u);
}

TEST(Pipeline, ItemsWithoutWorkAreSaidInTheirTurn) {
  WorkerCount four(4);
  Journal journal;
  OrderedPipeline pipeline;
  pipeline_setup(pipeline, limits_of(100, 8, 100));
  auto listed = journaled(journal, 0, 1, nullptr);
  listed->run = nullptr;  // no work: a line to say and nothing else
  pipeline_add(pipeline, std::move(listed));
  pipeline_add(pipeline, journaled(journal, 1, 1, nullptr));
  pipeline_finish(pipeline);
  EXPECT_EQ(journal.events.front(), "front 0");
  EXPECT_EQ(journal.events[1], "retire 0");
  EXPECT_EQ(pipeline.started, 0u);
}

// Items planned to wait start only once the items they wait for are retired; an item to run alone
// runs with every earlier item retired and no later one started, large ones started early included.
TEST(Pipeline, PlannedItemsWaitForTheirTurn) {
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    WorkerCount count(workers);
    std::atomic<int> retired{0}, running{0};
    std::vector<int> retired_at_start(12, -1), running_at_start(12, -1);
    PipelineLimits limits = limits_of(1000, 16, 100);
    limits.early_size = 500;
    limits.early_max = 2;
    OrderedPipeline pipeline;
    pipeline_setup(pipeline, limits);
    for (int i = 0; i < 12; i++) {
      auto item = std::make_unique<PipelineItem>();
      item->cost = 1;
      item->size = i == 9 ? 600 : 1;  // started early, unless something holds it back
      if (i == 5) item->after = 3;
      if (i == 7) {
        item->after = 7;
        item->alone = true;
      }
      item->run = [&, i](int) {
        retired_at_start[static_cast<size_t>(i)] = retired.load();
        running_at_start[static_cast<size_t>(i)] = running.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(i < 4 ? 20 : 2));
        running.fetch_sub(1);
      };
      item->retire = [&retired] { retired++; };
      pipeline_add(pipeline, std::move(item));
    }
    pipeline_finish(pipeline);
    EXPECT_GE(retired_at_start[5], 3);
    EXPECT_EQ(retired_at_start[7], 7);
    EXPECT_EQ(running_at_start[7], 0);
    for (int later : {8, 9, 10, 11}) EXPECT_GE(retired_at_start[static_cast<size_t>(later)], 8) << later;
    EXPECT_EQ(pipeline.retired, 12u);
  }
}

TEST(Pipeline, NoWakeUpIsLost) {
  // Many items of no length, the front waited for all the time: a lost wake-up would hang here.
  WorkerCount four(4);
  OrderedPipeline pipeline;
  pipeline_setup(pipeline, limits_of(1u << 20, 64, 32));
  std::atomic<int> runs{0};
  for (int i = 0; i < 20000; i++) {
    auto item = std::make_unique<PipelineItem>();
    item->cost = 1;
    item->run = [&runs](int) { runs++; };
    pipeline_add(pipeline, std::move(item));
  }
  pipeline_finish(pipeline);
  EXPECT_EQ(runs.load(), 20000);
}

TEST(Pipeline, AForeseenLargeItemStartsBeforeItIsAdded) {
  WorkerCount four(4);
  Journal journal;
  PipelineLimits limits = limits_of(1u << 20, 4, 100);
  limits.early_size = 100;
  limits.early_max = 1;
  OrderedPipeline pipeline;
  pipeline_setup(pipeline, limits);
  std::atomic<bool> ran{false};
  PipelineItem* large = pipeline_foresee(pipeline, journaled(journal, 2, 500, [&ran] { ran.store(true); }));
  EXPECT_TRUE(large->started);
  pipeline_add(pipeline, journaled(journal, 0, 1, nullptr));
  pipeline_add(pipeline, journaled(journal, 1, 1, nullptr));
  pipeline_add_foreseen(pipeline, large);
  pipeline_finish(pipeline);
  EXPECT_TRUE(ran.load());
  std::vector<std::string> said;
  for (const std::string& event : journal.events)
    if (event.rfind("worker", 0) != 0 && event.rfind("here", 0) != 0) said.push_back(event);
  EXPECT_EQ(said, std::vector<std::string>({"front 0", "retire 0", "front 1", "retire 1", "front 2", "retire 2"}));
  EXPECT_EQ(pipeline.started, 0u);
}

}  // namespace

namespace {

// Once the driver's run has failed (here from an item's retirement, as a failed write of its lines
// does) nothing more starts: the driver may return, and its records go, at once.
TEST(Pipeline, NothingStartsOnceTheRunHasFailed) {
  WorkerCount four(4);
  OrderedPipeline pipeline;
  pipeline_setup(pipeline, limits_of(1000, 8, 64));
  std::atomic<bool> failed_now{false};
  std::atomic<int> started_after{0};
  for (int i = 0; i < 200 && !pipeline.failed; i++) {
    auto item = std::make_unique<PipelineItem>();
    item->cost = 1;
    item->run = [&](int) {
      if (failed_now.load()) started_after++;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    if (i == 5)
      item->retire = [&] {
        pipeline_fail(pipeline);
        failed_now.store(true);
      };
    pipeline_add(pipeline, std::move(item));
  }
  pipeline_finish(pipeline);
  pipeline_drain(pipeline);
  EXPECT_EQ(started_after.load(), 0);
}

}  // namespace

namespace {

// Items of one group run on at most group_running workers at once (this thread may run a front
// that no worker took as well), and while a group is full the items of later groups start in its
// place; every item is still retired in its turn.
TEST(Pipeline, AFullGroupLetsLaterGroupsStart) {
  WorkerCount six(6);
  Journal journal;
  OrderedPipeline pipeline;
  PipelineLimits limits = limits_of(4000, 4000, 4000);
  limits.group_running = 2;
  limits.pending_max = 8;
  pipeline_setup(pipeline, limits);
  // Three groups, 40 items each, one after the other, and items of no group at the end.
  const int count = 130;
  std::atomic<int> running[4] = {};
  std::atomic<int> most[4] = {};
  std::atomic<int> group_two_before_one_ended{0};
  std::atomic<int> group_one_done{0};
  std::atomic<bool> group_two_started{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < count; i++) {
    int group = i < 120 ? 1 + i / 40 : 0;
    auto item = journaled(journal, i, 1, [&, group] {
      bool worker = on_pool_worker();
      int now = worker ? ++running[group] : 0;
      int seen = most[group].load();
      while (now > seen && !most[group].compare_exchange_weak(seen, now)) {
      }
      if (group == 2 && group_one_done.load() < 40) group_two_before_one_ended++;
      if (group == 2) group_two_started = true;
      // The first group's items wait for the second group to start (up to a deadline no loaded
      // machine reaches), so that the check does not rest on timing.
      while (group == 1 && !group_two_started.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      if (worker) running[group]--;
      if (group == 1) group_one_done++;
    });
    item->group = static_cast<uint32_t>(group);
    pipeline_add(pipeline, std::move(item));
  }
  pipeline_finish(pipeline);
  for (int group = 1; group <= 3; group++) EXPECT_LE(most[group].load(), 2) << "group " << group;
  EXPECT_GT(group_two_before_one_ended.load(), 0);  // later groups did not wait for the first
  std::vector<std::string> retired;
  for (const std::string& event : journal.events)
    if (event.rfind("retire ", 0) == 0) retired.push_back(event);
  ASSERT_EQ(retired.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; i++) EXPECT_EQ(retired[static_cast<size_t>(i)], "retire " + std::to_string(i));
  EXPECT_EQ(pipeline.started, 0u);
}

}  // namespace
