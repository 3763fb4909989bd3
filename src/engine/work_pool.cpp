// The worker pool of the drivers.
#include "engine/work_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/checked_io.h"
#include "platform/platform.h"

// The pool lives until the process ends and is never destroyed, so that a run that ends while
// workers are busy does not tear down what they use.
struct WorkPool {
  std::mutex lock;
  std::condition_variable work_ready;  // a task was queued
  std::condition_variable task_done;   // a task has run
  std::deque<PoolTask*> queue;
  std::atomic<size_t> queued{0};  // the queue's length, which a worker awake for work watches unlocked
  size_t in_flight = 0;           // submitted, neither run nor taken back
  int idle_waiters = 0;           // threads in pool_wait_idle
  int running = 0;                // workers running a task
  int sleeping = 0;               // workers asleep on work_ready
  bool watching = false;          // a worker stays awake for the next task
  int workers = 0;
};

// How long a worker whose queue ran dry stays awake for the next task before it sleeps: a driver
// that queues small tasks one at a time then wakes no thread for most of them, a wakeup costing
// it far more than queueing.
static const std::chrono::microseconds kWatchTime(50);

// Tasks queued, at most, while a worker runs, before the thread that queues wakes another.
static const size_t kWakeQueued = 2;

static WorkPool* pool = nullptr;
static int requested_workers = 0;

void set_worker_count(int workers) { requested_workers = workers; }

bool on_pool_worker() { return on_worker_thread(); }

// Marks the task run; wakes the waiters only when one waits for this task or for the pool to be
// idle, so that many small tasks do not wake the thread that waits for another one each time.
static void finish(PoolTask* task) {
  bool wake;
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->in_flight--;
    wake = task->awaited || (pool->idle_waiters > 0 && pool->in_flight == 0);
    // Last: a driver that sees done without the lock may free the task at once.
    task->done.store(true, std::memory_order_release);
  }
  if (wake) pool->task_done.notify_all();
}

// Takes the next task, waiting for one: one worker at a time stays awake for a while, the others
// sleep. A worker that takes a task while more wait and none watches wakes the next, so that the
// wakeups fall on the workers and not on the thread that queues.
static PoolTask* take_task(bool ran) {
  std::unique_lock<std::mutex> hold(pool->lock);
  if (ran) pool->running--;
  bool watched = false;
  while (pool->queue.empty()) {
    if (!watched && !pool->watching) {
      pool->watching = true;
      watched = true;
      hold.unlock();
      auto until = std::chrono::steady_clock::now() + kWatchTime;
      while (pool->queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      hold.lock();
      pool->watching = false;
      continue;
    }
    pool->sleeping++;
    pool->work_ready.wait(hold);
    pool->sleeping--;
    watched = false;
  }
  PoolTask* task = pool->queue.front();
  pool->queue.pop_front();
  pool->queued.store(pool->queue.size(), std::memory_order_relaxed);
  pool->running++;
  bool wake = !pool->queue.empty() && pool->sleeping > 0 && !pool->watching;
  hold.unlock();
  if (wake) pool->work_ready.notify_one();
  return task;
}

static void worker_loop(int worker) {
  mark_worker_thread();
  for (bool ran = false;; ran = true) {
    PoolTask* task = take_task(ran);
    // Memory that new cannot have on a worker comes back here as bad_alloc (the new handler ends
    // the run only on the main thread): the task is marked, and its driver reports it in order.
    try {
      task->run(worker);
    } catch (const std::bad_alloc&) {
      task->out_of_memory = true;
    } catch (...) {
      task->out_of_memory = true;  // whatever else a task throws, its item is done again in its turn
    }
    finish(task);
  }
}

static void start_pool() {
  if (pool != nullptr) return;
  pool = new WorkPool;
  int wanted = requested_workers > 1 ? requested_workers : available_processors();
  if (wanted <= 1) {
    pool->workers = 1;
    return;
  }
  // A thread that cannot be started leaves the pool with fewer; none at all, with the one-worker
  // way, where tasks run in place.
  int started = 0;
  // The workers start with the interrupts held, and keep them so: only the main thread takes them.
  hold_interrupts();
  for (int i = 0; i < wanted; i++) {
    try {
      std::thread(worker_loop, started).detach();
      started++;
    } catch (const std::system_error&) {
      break;
    }
  }
  release_interrupts();
  // A lone thread would only add handoffs: it stays idle, and tasks run in place.
  pool->workers = started >= 2 ? started : 1;
}

int pool_worker_count() {
  // One worker asked for takes the one-processor way, also after the threads have started.
  if (requested_workers == 1) return 1;
  start_pool();
  return pool->workers;
}

static void submit(PoolTask* task, bool first) {
  start_pool();
  task->done.store(false);
  task->out_of_memory = false;
  task->awaited = false;
  bool in_place = pool_worker_count() == 1;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->in_flight++;
    if (!in_place) {
      if (first)
        pool->queue.push_front(task);
      else
        pool->queue.push_back(task);
      pool->queued.store(pool->queue.size(), std::memory_order_relaxed);
      // A watching worker takes it; otherwise a sleeping one is woken, once the queue holds more
      // than the running workers take at once or none runs: a driver that queues small tasks one
      // at a time then wakes a thread for a few of them, not each, and the woken worker wakes the
      // next (take_task). A task never waits behind a running one for long: whoever waits for a
      // task wakes a worker first (wake_for_waiter).
      wake = pool->sleeping > 0 && !pool->watching && (pool->running == 0 || pool->queue.size() >= kWakeQueued);
    }
  }
  if (in_place) {
    task->run(0);
    finish(task);
    return;
  }
  if (wake) pool->work_ready.notify_one();
}

void pool_submit(PoolTask* task) { submit(task, false); }

void pool_submit_first(PoolTask* task) { submit(task, true); }

bool pool_take_back(PoolTask* task) {
  if (pool == nullptr) return false;
  std::lock_guard<std::mutex> hold(pool->lock);
  auto queued = std::find(pool->queue.begin(), pool->queue.end(), task);
  if (queued == pool->queue.end()) return false;
  pool->queue.erase(queued);
  pool->queued.store(pool->queue.size(), std::memory_order_relaxed);
  pool->in_flight--;
  if (pool->idle_waiters > 0 && pool->in_flight == 0) pool->task_done.notify_all();
  return true;
}

// Before a thread waits for a task: a queued task is taken by a worker that is awake, or one is
// woken for it, so that it never waits behind a running task that may wait for it in turn.
static void wake_for_waiter() {
  if (!pool->queue.empty() && pool->sleeping > 0 && !pool->watching) pool->work_ready.notify_one();
}

size_t pool_tasks_in_flight() {
  if (pool == nullptr) return 0;
  std::lock_guard<std::mutex> hold(pool->lock);
  return pool->in_flight;
}

void pool_wait_idle() {
  if (pool == nullptr) return;
  std::unique_lock<std::mutex> hold(pool->lock);
  pool->idle_waiters++;
  wake_for_waiter();
  pool->task_done.wait(hold, [] { return pool->in_flight == 0; });
  pool->idle_waiters--;
}

void pool_wait(PoolTask* task) {
  if (task->done.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> hold(pool->lock);
  task->awaited = true;
  wake_for_waiter();
  pool->task_done.wait(hold, [task] { return task->done.load(); });
}

void pool_wait_any(PoolTask* const* tasks, size_t count) {
  auto any_done = [tasks, count] {
    for (size_t i = 0; i < count; i++)
      if (tasks[i]->done.load(std::memory_order_acquire)) return true;
    return false;
  };
  if (any_done()) return;
  std::unique_lock<std::mutex> hold(pool->lock);
  for (size_t i = 0; i < count; i++) tasks[i]->awaited = true;
  wake_for_waiter();
  pool->task_done.wait(hold, any_done);
}

bool pool_done(PoolTask* task) { return task->done.load(std::memory_order_acquire); }

// The indices of one pool_for_each, handed out in batches to whoever asks next.
struct ForEachRun {
  const std::function<void(size_t, int)>* body = nullptr;
  size_t count = 0;
  size_t batch = 1;
  std::atomic<size_t> next{0};
  // Set for each index whose body ran out of memory on a worker; made before any worker starts,
  // so that marking one needs nothing more.
  std::vector<uint8_t> again;
};

// Runs batches until none is left; on a worker, an index whose body runs out of memory is kept
// for this thread's second pass instead.
static void run_batches(ForEachRun& run, int worker) {
  for (;;) {
    size_t first = run.next.fetch_add(run.batch, std::memory_order_relaxed);
    if (first >= run.count) return;
    size_t end = std::min(run.count, first + run.batch);
    for (size_t index = first; index < end; index++) {
      if (!on_worker_thread()) {
        (*run.body)(index, worker);
        continue;
      }
      try {
        (*run.body)(index, worker);
      } catch (const std::bad_alloc&) {
        run.again[index] = 1;
      }
    }
  }
}

void pool_for_each(size_t count, const std::function<void(size_t index, int worker)>& body) {
  int workers = pool_worker_count();
  if (workers == 1 || count <= 1) {
    for (size_t index = 0; index < count; index++) body(index, workers);
    return;
  }
  ForEachRun run;
  run.body = &body;
  run.count = count;
  run.again.assign(count, 0);
  // Batches small enough that the threads end together, large enough that taking one costs nothing.
  run.batch = std::max<size_t>(1, std::min<size_t>(64, count / (static_cast<size_t>(workers + 1) * 8)));
  size_t helpers = std::min(static_cast<size_t>(workers), count - 1);
  std::vector<PoolTask> tasks(helpers);
  for (size_t i = 0; i < helpers; i++) {
    tasks[i].run = [&run](int worker) { run_batches(run, worker); };
    pool_submit(&tasks[i]);
  }
  run_batches(run, workers);
  // A task no worker has begun finds nothing left: taken back, it is not waited for.
  for (PoolTask& task : tasks)
    if (!pool_take_back(&task)) pool_wait(&task);
  for (size_t index = 0; index < count; index++)
    if (run.again[index] != 0) body(index, workers);
}
