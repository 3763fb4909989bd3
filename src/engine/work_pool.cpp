// The worker pool of the drivers.
#include "engine/work_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/checked_io.h"
#include "platform/platform.h"

// The pool lives until the process ends and is never destroyed, so that a run that ends while
// workers are busy does not tear down what they use.
struct WorkPool {
  std::mutex lock;
  std::condition_variable work_ready;  // a task was queued
  std::condition_variable task_done;   // a task has run
  std::deque<PoolTask*> queue;
  int workers = 0;
};

static WorkPool* pool = nullptr;
static int requested_workers = 0;
static thread_local bool is_worker = false;

void set_worker_count(int workers) { requested_workers = workers; }

bool on_pool_worker() { return is_worker; }

static void finish(PoolTask* task) {
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    task->done.store(true, std::memory_order_release);
  }
  pool->task_done.notify_all();
}

static void worker_loop(int worker) {
  is_worker = true;
  mark_worker_thread();
  for (;;) {
    PoolTask* task;
    {
      std::unique_lock<std::mutex> hold(pool->lock);
      pool->work_ready.wait(hold, [] { return !pool->queue.empty(); });
      task = pool->queue.front();
      pool->queue.pop_front();
    }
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

void pool_submit(PoolTask* task) {
  start_pool();
  task->done.store(false);
  task->out_of_memory = false;
  if (pool_worker_count() == 1) {
    task->run(0);
    finish(task);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->queue.push_back(task);
  }
  pool->work_ready.notify_one();
}

bool pool_take_back(PoolTask* task) {
  if (pool == nullptr) return false;
  std::lock_guard<std::mutex> hold(pool->lock);
  auto queued = std::find(pool->queue.begin(), pool->queue.end(), task);
  if (queued == pool->queue.end()) return false;
  pool->queue.erase(queued);
  return true;
}

void pool_wait(PoolTask* task) {
  std::unique_lock<std::mutex> hold(pool->lock);
  pool->task_done.wait(hold, [task] { return task->done.load(); });
}

bool pool_done(PoolTask* task) { return task->done.load(std::memory_order_acquire); }
