// The extraction driver. Members are gathered from the chunk store, decoded and written in pieces
// on the workers of the ordered pipeline; this thread reads the index, prints every line, asks every
// question and reports every failure in index order, so that a run on any number of processors
// leaves what one processor leaves.
//
// That holds by construction: before an entry is added, the plan from the names (name_plan) says
// which earlier entries it could meet on the disk, and it starts only once they are retired; what
// it finds on the disk then is what one processor finds, and its own task settles it. A worker
// creates its file exclusively, so an existing file is seen by the one call that would create it;
// such an entry waits for its turn, where this thread asks its question. Nothing done ahead of its
// turn is ever undone. A large member is planned so before the walk reaches it (on a worker, with a
// plan of its own over the same names in the same order) and may start then. A line is printed once
// its file is whole and in place (or its failure is known), so a run that stops leaves exactly the
// files of the lines it printed.
#include "extract/archive_extractor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"
#include "engine/ordered_pipeline.h"
#include "extract/listing_sink.h"
#include "extract/name_plan.h"
#include "extract/output_gate.h"
#include "format/archive_format.h"
#include "format/archive_reader.h"
#include "format/chain_walk.h"
#include "format/member_codec.h"
#include "format/member_store.h"
#include "platform/platform.h"

static const char kCannotReplace[] = "\nError: %s cannot be replaced (%s), the old file is kept\n";

// Old files that replacements keep in being at once, at most (each takes a descriptor).
static const int kMostOldHolds = 256;
// Workers creating files in one folder at once, at most, and entries started and waiting to run,
// per worker.
static const int kWorkersPerFolder = 4;
static const int kWaitingPerWorker = 4;
// Index bytes looked at ahead, at most, for large members to start before the walk reaches them,
// once the walk has added this many entries (the workers then have work while it is read), and
// the share of the stored bytes of the entries ahead that they must hold, as a fraction 1/kLookShare.
static const size_t kLookAhead = 8u << 20;
static const uint64_t kLookAfter = 2048;
static const uint64_t kLookShare = 8;
// Large members that the look plans ahead, at most: each holds its entry and then its item until
// its turn, and entries of a few bytes each can claim millions of them. Those past it start as the
// walk reaches them.
static const size_t kLookTargets = 1024;
// Old files a task lets go of before its own work, at most, where no remover threads could start.
static const size_t kOldFilesPerTask = 4;
// Remover threads, one per worker but never fewer than this: they mostly wait for the disk, and
// on one processor a few waiting at once free the old files sooner than one.
static const int kFewestRemovers = 4;
// Old files a remover thread takes at once, and the fewest it is woken for: a wake per file would
// cost the thread that hands them on a system call per file.
static const size_t kOldFilesPerWake = 8;

// What the task of an entry did.
enum class Outcome {
  none,           // nothing: called off, or no memory before anything was made
  written,        // the file was created (failure tells whether the member made it in)
  replaced,       // a file stood at the path: the member went into a new file beside it, to be
                  // renamed over it once its line is printed (failure tells whether it made it in)
  exists,         // something stands at the path: nothing was done, the entry is settled in its turn
  create_failed,  // the file could not be created: error says why
};

struct ExtractItem {
  std::string name;     // the stored name, UTF-8
  uint32_t offset = 0;  // the listing's offset: the product in 32 bits
  MemberPlace place;
  bool to_write = false;
  std::string path;  // the host path of a member to be written
  // What the task did (read by this thread once the item has run):
  Outcome outcome = Outcome::none;
  int error = 0;
  Failure failure;
  bool writing_failed = false;  // the failure is the writing's (the file is not whole)
  bool out_of_memory = false;   // the task could not have memory: the entry is done again in its turn
  bool in_place = false;        // the task ran on this thread
  FolderMarks unregistered;     // folders its task made and could not register
  std::string beside;           // replaced: the new file
  int old_hold = -1;            // replaced: what keeps the old file in being, or -1
  TemporaryHandle made;         // the registration of the new file (written or replaced)
  std::string second;           // put in place: the old file's second name, registered to be put back
  int swap_error = 0;           // the new file could not take the old one's place: why
  std::string line;             // its listing line, once its file is whole and in place (or empty)
};

// An entry retired whose line is not printed yet: its new file stays registered as the run's
// (removed if the run ends badly) until the line is out. A replacement put in place ahead of its
// line keeps its old file under a second name, put back if the run ends badly, until the line is
// out; one that could have no second name takes the old file's name just after its line is out.
struct Unprinted {
  uint64_t line_end = 0;  // where its line ends among the bytes said
  std::string path;
  std::string beside;    // a replacement's new file, else empty
  TemporaryHandle made;  // the new file's registration (put in place: its old file's)
  int old_hold = -1;     // what keeps the old file in being until a worker lets it go, or -1
  std::string second;    // a new file put in place: the old file's second name, else empty
  std::string name;
};

// An old file whose new one has taken its name for good: let go of, or removed under its second
// name, on a worker.
struct SpentFile {
  int hold = -1;
  std::string second;
  TemporaryHandle made;
};

// The look at the entries ahead for large members, made on a worker while the walk begins: the
// entries up to the last large member are planned from their names as they would be in their turn,
// so that a large member late in the index can start at once, not once the walk reaches it, and
// the run's end does not wait on it.
struct AheadLook {
  ArchiveReader reader;  // a copy of the run's, with the entries ahead in memory
  Selection selection;   // the run's, without its tally: the look takes nothing into it
  NamePlan plan;         // a copy of the run's, as it stood when the look began
  uint64_t first = 0;    // the place of the first entry looked at (the walk's next one then)
  uint64_t large = 0;    // a member this large starts early
  uint64_t last = 0;     // the place of the last large member
  struct Target {
    ArchiveEntry entry;
    std::string path;
    uint64_t place = 0;
    uint64_t after = 0;  // the entries retired before it may start
  };
  std::vector<Target> targets;  // made by the task, in index order
  PoolTask task;
  bool taken = false;  // its targets are handed to the pipeline (or dropped)
};

struct ExtractRun {
  ExtractOptions options;  // its overwrite policy changes with an answer "all"
  ChunkStore store;
  FileIdentity archive[2];
  int archive_count = 0;
  std::vector<std::unique_ptr<MemberReader>> workers;  // one per worker, and this thread's last
  MemberReader* here = nullptr;                        // this thread's
  OrderedPipeline pipeline;
  NamePlan plan;
  // Set once "all" has been answered (or -y given): tasks then replace existing files themselves.
  std::atomic<bool> replace_all{false};
  // Cleared once the system has shown that it can give an old file no second name: replacements
  // then take the old files' names on this thread, after their lines.
  std::atomic<bool> second_names{true};
  std::atomic<bool> stopping{false};  // the run ends: tasks not begun do nothing, those begun stop
  std::vector<Unprinted> unprinted;   // in index order
  size_t unprinted_done = 0;          // of them, the leading ones whose lines are out
  uint64_t said = 0;                  // bytes of listing lines said
  uint64_t printed = 0;               // of them, printed
  // Replaced old files whose names are taken: remover threads let them go (or, without them, the
  // workers), so that freeing them (a large part of a replacement's cost) is not done on this thread.
  std::vector<SpentFile> old_passed;  // this thread's, until handed on
  std::mutex old_lock;
  std::vector<SpentFile> old_holds;
  std::atomic<size_t> old_waiting{0};
  std::atomic<int> old_held{0};
  // Threads of their own that let the old files go (see start_remover).
  std::atomic<bool> remover{false};
  bool remover_tried = false;
  bool remover_done = false;
  std::condition_variable old_wake;
  std::vector<std::thread> remover_threads;
  // Removers done with their work wait to be let go, so that none has ended unjoined when another
  // thread ends the process (see stop_remover).
  size_t removers_parked = 0;
  bool removers_released = false;
  std::condition_variable remover_parked;
  // The look for large members ahead, or none; those found and handed to the pipeline before the
  // walk reached them, by place, and how many of them are added.
  std::unique_ptr<AheadLook> ahead;
  std::vector<std::pair<uint64_t, PipelineItem*>> foreseen;
  size_t foreseen_next = 0;
  DriverResult failure;  // what stopped the run: the driver returns it once it is back from the pipeline
};

// Keeps the old file at path in being, while the descriptors allow; not on one processor, where
// this thread would let it go all the same.
static int hold_old_file(ExtractRun& run, const std::string& path) {
  if (run.pipeline.workers == 1) return -1;
  if (run.old_held.fetch_add(1) >= kMostOldHolds) {
    run.old_held.fetch_sub(1);
    return -1;
  }
  int hold = hold_file_in_being(path.c_str());
  if (hold < 0) run.old_held.fetch_sub(1);
  return hold;
}

static void start_remover(ExtractRun& run);

// Keeps an old file whose name its replacement has taken, to be let go (hold) or removed under its
// second name once handed on (hand_on_old_files).
static void pass_old_file(ExtractRun& run, int hold, const std::string& second = std::string(),
                          const TemporaryHandle& made = TemporaryHandle()) {
  if (hold < 0 && second.empty()) return;
  run.old_passed.push_back(SpentFile{hold, second, made});
}

// Hands the old files passed so far to the remover threads (or the workers), those of a printing
// all at once: one lock, and one wake, for many files.
static void hand_on_old_files(ExtractRun& run) {
  if (run.old_passed.empty()) return;
  start_remover(run);
  size_t waiting;
  {
    std::lock_guard<std::mutex> guard(run.old_lock);
    for (SpentFile& spent : run.old_passed) run.old_holds.push_back(std::move(spent));
    waiting = run.old_holds.size();
    run.old_waiting.store(waiting);
  }
  run.old_passed.clear();
  if (run.remover.load() && waiting >= kOldFilesPerWake) run.old_wake.notify_one();
}

// Lets go of one old file: freeing it is a large part of what a replacement costs.
static void let_old_file_go(ExtractRun& run, const SpentFile& spent) {
  if (spent.hold >= 0) {
    release_hold(spent.hold);
    run.old_held.fetch_sub(1);
  }
  // Removed and dropped in one step that no end of the run splits (an end removes it itself). A
  // worker whose records cannot be made (no memory) takes the run's own section, which needs none.
  if (spent.second.empty()) return;
  bool creation = begin_temporary_creation();
  if (!creation && (errno != ENOMEM || !begin_run_section())) return;
  remove_registered_file(spent.made);
  if (creation) {
    end_temporary_creation();
  } else {
    end_run_section();
  }
}

// Lets go of a few of the old files handed on so far: on a worker, before its task. A few, so
// that the freeing is shared out and no task waits behind a long run of it.
static void let_old_files_go(ExtractRun& run) {
  if (run.remover || run.old_waiting.load() == 0) return;
  SpentFile spent[kOldFilesPerTask];
  size_t count = 0;
  {
    std::lock_guard<std::mutex> guard(run.old_lock);
    for (; count < kOldFilesPerTask && !run.old_holds.empty(); count++) {
      spent[count] = std::move(run.old_holds.back());
      run.old_holds.pop_back();
    }
    run.old_waiting.store(run.old_holds.size());
  }
  for (size_t i = 0; i < count; i++) let_old_file_go(run, spent[i]);
}

// A remover's last step: it says it is done and waits to be let go (stop_remover).
static void park_remover(ExtractRun* run, std::unique_lock<std::mutex>& guard) {
  run->removers_parked++;
  run->remover_parked.notify_all();
  run->remover_parked.wait(guard, [run] { return run->removers_released; });
}

// A remover thread: lets the old files go as they are handed on, until it is stopped. One whose
// removal cannot have memory goes back, for the others or the end of the run.
static void remove_old_files(ExtractRun* run) {
  std::unique_lock<std::mutex> guard(run->old_lock);
  for (;;) {
    run->old_wake.wait(guard, [run] { return run->remover_done || run->old_holds.size() >= kOldFilesPerWake; });
    if (run->old_holds.empty()) return park_remover(run, guard);
    SpentFile spent[kOldFilesPerWake];
    size_t count = 0;
    for (; count < kOldFilesPerWake && !run->old_holds.empty(); count++) {
      spent[count] = std::move(run->old_holds.back());
      run->old_holds.pop_back();
    }
    run->old_waiting.store(run->old_holds.size());
    // Enough for another: woken here rather than by the thread that hands them on.
    if (run->old_holds.size() >= kOldFilesPerWake) run->old_wake.notify_one();
    guard.unlock();
    size_t done = 0;
    try {
      for (; done < count; done++) let_old_file_go(*run, spent[done]);
    } catch (const std::bad_alloc&) {
      // Back into room that the list keeps: no allocation.
      guard.lock();
      for (; done < count; done++) run->old_holds.push_back(std::move(spent[done]));
      run->old_waiting.store(run->old_holds.size());
      return park_remover(run, guard);
    }
    guard.lock();
  }
}

// The old files are let go on threads of their own (kFewestRemovers): freeing a file is mostly a
// wait for the disk (on a file system that discards freed blocks, one per file, in the call), which
// the work then need not share, and waits on as many threads overlap. Without threads (none could
// start) the workers do it before their tasks, or the work on one processor.
static void start_remover(ExtractRun& run) {
  if (run.remover_tried) return;
  run.remover_tried = true;
  try {
    int removers = std::max(run.pipeline.workers, kFewestRemovers);
    run.remover_threads.reserve(static_cast<size_t>(removers));
    for (int i = 0; i < removers; i++) run.remover_threads.emplace_back(remove_old_files, &run);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  run.remover.store(!run.remover_threads.empty());
}

// Stops the removers once they have let go of what they were handed; what is left goes with the
// run's end. They end and are joined in a run section: an end of the run on another thread (an
// interrupt) ends the process with none ended and not joined, which ThreadSanitizer takes for a
// leak. When the run is ending already, they are left waiting and so is this thread, for the end.
static void stop_remover(ExtractRun& run) {
  if (!run.remover) return;
  {
    std::unique_lock<std::mutex> guard(run.old_lock);
    run.remover_done = true;
    run.old_wake.notify_all();
    run.remover_parked.wait(guard, [&run] { return run.removers_parked == run.remover_threads.size(); });
  }
  if (!begin_run_section())
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    std::lock_guard<std::mutex> guard(run.old_lock);
    run.removers_released = true;
  }
  run.remover_parked.notify_all();
  for (std::thread& thread : run.remover_threads) thread.join();
  end_run_section();
  run.remover_threads.clear();
  run.remover.store(false);
}

// Puts a replacement's whole new file in its old file's place ahead of its turn, the old file kept
// under a second name that the run's end puts back until the line is out. Where the system gives
// no second name, the rename waits for the line; a rename the system refuses is the entry's failure.
static void put_in_place(ExtractRun& run, ExtractItem* item) {
  if (run.second_names.load() && swap_into_place(&item->made, item->path.c_str(), &item->second) == 0) {
    item->beside.clear();
    return;
  }
  if (errno == ENOTSUP) {
    run.second_names.store(false);
  } else if (errno == EBUSY) {
    // Held by another program: its rename waits on this thread after its line, and says so there.
  } else if (errno == ENOMEM) {
    // No memory for the second name's records, nothing moved: the rename waits for the line too.
  } else if (errno == EINTR) {
    item->failure = failure_of(FailureKind::cancelled);
    return;
  } else if (run.second_names.load()) {
    item->swap_error = errno;
    return;
  }
  item->old_hold = hold_old_file(run, item->path);
}

// Extracts the member into the open file and closes it. A member that fails in its gathering or
// decoding leaves the file empty, as when nothing of it is written before it is whole. With
// write_out, the file's writing to the disk is started before it is closed: a rename over another
// file has some file systems (ext4) write it out first, on the thread that renames, which then finds
// it under way.
static Failure write_member_file(ExtractRun& run, const MemberPlace& place, MemberReader& worker, FILE* file,
                                 const std::atomic<bool>* cancel, bool* writing_failed, bool write_out = false) {
  *writing_failed = false;
  // Memory that cannot be had on the way out (a worker's bad_alloc) still closes the file.
  struct CloseOnThrow {
    FILE* file;
    ~CloseOnThrow() {
      if (file != nullptr) fclose(file);
    }
  } guard{file};
  // The contents go out in blocks of kOutputBlock: the stream's own buffer would only copy them.
  setvbuf(file, nullptr, _IONBF, 0);
  uint64_t produced = 0, written = 0;
  bool write_failed = false;
  int write_error = 0;
  ByteSink sink = [&](const uint8_t* bytes, size_t count) {
    errno = 0;
    size_t put = fwrite(bytes, 1, count, file);
    written += put;
    write_failed = put != count;
    if (write_failed) write_error = errno;
    // After a failed write the decoding goes on without handing out, to find what comes first and
    // how much is missing.
    return !write_failed;
  };
  Failure result = decode_stored_member(run.store, place, worker, sink, cancel, &produced);
  guard.file = nullptr;
  if (failed(result)) {
    if (result.kind != FailureKind::cancelled) truncate_stream(file, 0);
    fclose(file);
    return result;
  }
  *writing_failed = true;  // from here on, what fails is the writing
  if (write_failed) {
    fclose(file);
    return short_write_failure(produced - written, write_error);
  }
  uint64_t waiting = pending_output(file);
  errno = 0;
  if (fflush(file) != 0) {
    int error = errno;
    fclose(file);
    return short_write_failure(waiting, error);
  }
  if (write_out) start_writeback(file, 0, 0);
  if (fclose(file) != 0) return system_failure(errno);
  return Failure();
}

// An entry's task: the file, exclusively (and the folders on its path when they are missing),
// then the member. When an existing file stands there and "all" is the answer, the member goes
// into a new file beside it. Whatever it cannot have (memory above all) leaves the item in a state
// its turn settles: the outcome is set as soon as a file exists, and the file is closed on every way
// out. A task done again in its turn goes on from the file its first run made.
static void extract_entry(ExtractRun& run, ExtractItem* item, MemberReader& reader) {
  item->out_of_memory = false;
  item->in_place = !on_pool_worker();
  let_old_files_go(run);
  try {
    FILE* file = nullptr;
    if (item->outcome == Outcome::written) {
      file = open_stream(item->path.c_str(), "wb");
    } else if (item->outcome == Outcome::replaced) {
      file = open_stream(item->beside.c_str(), "wb");
    } else {
      if (run.stopping.load()) return;
      int error = 0;
      // Once every existing file is to be replaced, a look tells what stands there without the
      // folder's lock that a creation takes.
      bool there = run.replace_all.load() && path_kind(item->path.c_str()) != PathKind::absent;
      if (!there) file = create_entry_file(&item->path[0], nullptr, &error, true, &item->unregistered, &item->made);
      if (file != nullptr) {
        item->outcome = Outcome::written;
      } else if (there || error == EEXIST) {
        item->outcome = Outcome::exists;
        if (!run.replace_all.load()) return;
        // A new file beside the old one, on one processor as on many: a run that stops before
        // the entry's line is out leaves the old file as it was.
        file = create_replacement(item->path.c_str(), run.archive, run.archive_count, &item->beside, &item->made);
        if (file == nullptr) {
          if (errno == EINTR) item->failure = failure_of(FailureKind::cancelled);
          return;  // settled in its turn, the one-processor way
        }
        item->outcome = Outcome::replaced;
      } else if (error == ENOMEM) {
        item->out_of_memory = true;  // nothing was made: done again in its turn
        return;
      } else if (error == EINTR) {
        item->failure = failure_of(FailureKind::cancelled);  // the run is ending: nothing more is made
        return;
      } else {
        item->outcome = Outcome::create_failed;
        item->error = error;
        return;
      }
    }
    if (file == nullptr) {
      item->failure = system_failure(errno);
      item->writing_failed = true;
      return;
    }
    if (!reader_ready(reader)) {
      fclose(file);
      item->out_of_memory = true;
      return;
    }
    bool replaced = item->outcome == Outcome::replaced;
    item->failure = write_member_file(run, item->place, reader, file, &run.stopping, &item->writing_failed, replaced);
    if (item->failure.kind == FailureKind::no_memory) {
      item->failure = Failure();
      item->out_of_memory = true;
    }
    if (replaced && !failed(item->failure) && !item->out_of_memory) put_in_place(run, item);
  } catch (const std::bad_alloc&) {
    item->out_of_memory = true;
  }
  // The line of a file whole and in place is formed here, so that its turn only says it (and
  // forms it itself when there was no memory for it).
  bool done = item->outcome == Outcome::written || item->outcome == Outcome::replaced;
  if (!done || failed(item->failure) || item->out_of_memory || item->swap_error != 0) return;
  try {
    item->line = listing_line(item->offset, item->place.info.stored_size, item->name);
  } catch (const std::bad_alloc&) {
    item->line.clear();
  }
}

// Calls off the tasks not begun, stops those begun, and waits for them: before the run ends.
static void stop_tasks(ExtractRun& run) {
  run.stopping.store(true);
  pipeline_drain(run.pipeline);
}

// Stops the run with its failure, the tasks stopped and the lines so far printed: nothing more is
// printed, and the driver returns the failure.
static void fail_run(ExtractRun& run, DriverResult failure) {
  stop_tasks(run);
  pipeline_print(run.pipeline);
  if (!failed(run.failure)) run.failure = std::move(failure);
  pipeline_fail(run.pipeline);
}

// Stops the run with the failure of an entry whose line is said: the lines so far are printed first.
static void fail_entry(ExtractRun& run, ExtractItem* item, const Failure& failure) {
  stop_tasks(run);
  pipeline_print(run.pipeline);
  if (failed(run.failure)) return;  // standard output failed first: that is the run's failure
  // A member that could not be read or decoded leaves its file empty, as writing into an emptied
  // file leaves it; one that could not be written leaves none, and a replaced file stays as it was.
  if (!item->writing_failed && item->failure.kind != FailureKind::none) {
    if (item->outcome == Outcome::written) drop_temporary(item->path.c_str());
    if (item->outcome == Outcome::replaced && begin_run_section()) {
      if (replace_file(item->beside.c_str(), item->path.c_str()) == 0) drop_temporary(item->beside.c_str());
      end_run_section();
    }
  }
  fail_run(run, DriverResult(failure, item->name.c_str()));
}

// Stops the run because a replacement could not take the old file's name: the old file stays, and
// the new one goes with the run's end.
static void fail_replacement(ExtractRun& run, const std::string& name, int error) {
  fail_run(run, refusal(kCannotReplace, name.c_str(), strerror(error)));
}

// Writes lines through the sink (to standard output); false when standard output has failed.
static bool write_lines(const ReportSink& sink, const char* text, size_t count) {
  if (count == 0) return true;
  errno = 0;
  if (report_bytes(sink, text, count)) return true;
  errno = standard_output_error(errno);
  return false;
}

// Prints the lines said so far, with what their files need once their lines are out, in one step
// that no interrupt splits: a new file whose line is out stays, whatever ends the run, and the old
// file of one put in place goes to a worker to be removed; a replacement not put in place takes the
// old file's name just after its own line, before the next line goes out, so that a replacement
// that fails stops the output at its own line. A failed write to standard output ends
// the run as a broken pipe does: files whose lines did not go out are removed, replacements whose
// lines did not go out never take their names.
static void print_lines(ExtractRun& run, const std::string& text) {
  if (failed(run.failure) || !begin_run_section()) return;  // the run is ending elsewhere
  size_t from = 0;
  bool lost = false;
  const Unprinted* failed_rename = nullptr;
  int rename_error = 0;
  size_t next = run.unprinted_done;
  // The leading new files whose lines are out by now stay; the old files of those put in place
  // go to a worker to be removed.
  auto keep_printed = [&run, &next](uint64_t printed) {
    for (; next < run.unprinted.size() && run.unprinted[next].line_end <= printed; next++) {
      const Unprinted& entry = run.unprinted[next];
      if (!entry.second.empty()) {
        keep_put_in_place(entry.made);
        pass_old_file(run, -1, entry.second, entry.made);
      } else if (entry.beside.empty()) {
        drop_temporary(entry.made);
      }
    }
  };
  for (size_t i = run.unprinted_done; i < run.unprinted.size(); i++) {
    const Unprinted& entry = run.unprinted[i];
    if (entry.line_end > run.printed + text.size()) break;  // its line is yet to be said
    if (entry.beside.empty()) continue;
    size_t to = static_cast<size_t>(entry.line_end - run.printed);
    if (!write_lines(run.options.report, text.data() + from, to - from)) {
      lost = true;
      break;
    }
    from = to;
    keep_printed(run.printed + from);
    if (replace_file(entry.beside.c_str(), entry.path.c_str()) != 0) {
      rename_error = errno;
      failed_rename = &entry;
      break;
    }
    drop_temporary(entry.made);
    pass_old_file(run, entry.old_hold);
  }
  if (!lost && failed_rename == nullptr) {
    lost = !write_lines(run.options.report, text.data() + from, text.size() - from);
    if (!lost) from = text.size();
    if (!lost) keep_printed(run.printed + from);
  }
  run.printed += from;
  run.unprinted_done = next;
  if (run.unprinted_done == run.unprinted.size()) {
    run.unprinted.clear();
    run.unprinted_done = 0;
  }
  end_run_section();
  hand_on_old_files(run);
  if (lost) {
    int error = errno;
    stop_tasks(run);
    errno = error;
    Failure output = standard_output_failure();
    // Standard output that shows no failure once flushed: the run ends without a word, as cut off.
    run.failure = DriverResult(failed(output) ? output : failure_of(FailureKind::cancelled), nullptr);
    pipeline_fail(run.pipeline);
  }
  if (failed_rename != nullptr) {
    std::string name = failed_rename->name;
    stop_tasks(run);
    run.failure = refusal(kCannotReplace, name.c_str(), strerror(rename_error));
    pipeline_fail(run.pipeline);
  }
}

// Says the entry's listing line (printed in order with the next ones).
static void say_line(ExtractRun& run, ExtractItem* item) {
  std::string line = listing_line(item->offset, item->place.info.stored_size, item->name);
  run.said += line.size();
  pipeline_say(run.pipeline, line.c_str());
}

// Says the line of an entry whose file is whole, and keeps the file registered until the line is
// out (a replacement: until it has taken the old file's name).
static void say_done(ExtractRun& run, ExtractItem* item) {
  std::string line =
      item->line.empty() ? listing_line(item->offset, item->place.info.stored_size, item->name) : std::move(item->line);
  size_t length = line.size();
  Unprinted entry;
  entry.line_end = run.said + length;
  entry.path = std::move(item->path);
  entry.beside = std::move(item->beside);
  entry.made = item->made;
  entry.old_hold = item->old_hold;
  entry.second = std::move(item->second);
  if (!entry.beside.empty()) entry.name = item->name;
  run.unprinted.push_back(std::move(entry));
  run.said += length;
  pipeline_say(run.pipeline, line.c_str());
}

// Settles, on this thread and the one-processor way, an entry that met something at its path: its
// line is printed, then the question or the alert, and the file is written. A replaced file takes
// its new contents once they are whole.
static void settle_existing(ExtractRun& run, ExtractItem* item) {
  say_line(run, item);
  pipeline_print(run.pipeline);  // the line comes before a question or an alert
  if (failed(run.failure)) return;
  Failure failure;
  std::string beside;
  FILE* file = open_output(item->name.c_str(), &item->path[0], run.archive, run.archive_count, run.options.overwrite,
                           run.options.report, &failure, true, &beside);
  if (file == nullptr) {
    if (failed(failure)) fail_entry(run, item, failure);
    return;  // refused, or left alone with an alert
  }
  item->outcome = beside.empty() ? Outcome::written : Outcome::replaced;
  item->beside = beside;
  if (!reader_ready(*run.here)) {
    fclose(file);
    fail_entry(run, item, failure_of(FailureKind::no_memory));
    return;
  }
  item->failure = write_member_file(run, item->place, *run.here, file, nullptr, &item->writing_failed);
  if (failed(item->failure)) {
    fail_entry(run, item, item->failure);
    return;
  }
  if (!begin_run_section()) return;  // the run is ending elsewhere
  int error = 0;
  if (beside.empty()) {
    drop_temporary(item->path.c_str());
  } else if (replace_file(beside.c_str(), item->path.c_str()) == 0) {
    drop_temporary(beside.c_str());
  } else {
    error = errno;
  }
  end_run_section();
  if (error != 0) fail_replacement(run, item->name, error);
}

// The entry's task has run (an entry with nothing to write has none): its line and, where its task
// could not finish, the rest of its work, in its turn.
static void retire_entry(ExtractRun& run, ExtractItem* item) {
  if (failed(run.failure)) return;
  if (!item->to_write) {
    say_line(run, item);
    return;
  }
  // A worker's task that could not have memory is done again here, as one processor does it, from
  // what it made; so is one whose file could not be made: a folder on its path that another task
  // made could have gone again when that task could not register it.
  register_folders(item->path, &item->unregistered);
  bool again = item->out_of_memory || (item->outcome == Outcome::create_failed && !item->in_place);
  if (again) {
    if (item->outcome == Outcome::create_failed) item->outcome = Outcome::none;
    if (item->place.info.stored_size >= run.pipeline.limits.shown_size)
      pipeline_print(run.pipeline);  // long work shows first
    if (failed(run.failure)) return;
    extract_entry(run, item, *run.here);
    if (item->out_of_memory) {
      say_line(run, item);
      fail_entry(run, item, failure_of(FailureKind::no_memory));
      return;
    }
  }
  if (item->outcome == Outcome::exists && !failed(item->failure)) {
    settle_existing(run, item);
  } else if (item->outcome == Outcome::create_failed) {
    say_line(run, item);
    fail_entry(run, item, system_failure(item->error));
  } else if (failed(item->failure)) {
    say_line(run, item);
    fail_entry(run, item, item->failure);
  } else if (item->swap_error != 0) {
    say_line(run, item);
    fail_replacement(run, item->name, item->swap_error);
  } else {
    say_done(run, item);
  }
  if (run.options.overwrite.mode == OverwriteMode::all) run.replace_all.store(true);
}

// The pipeline's group of a file: its folder's, hashed (FNV-1a), never 0. Workers creating files in
// one folder at once wait on the folder's lock in the kernel, so the pipeline spreads them over
// several folders.
static uint32_t folder_group(const std::string& path) {
  size_t end = path.rfind(kHostSeparator);
  uint32_t hash = 2166136261u;
  for (size_t i = 0; end != std::string::npos && i < end; i++)
    hash = (hash ^ static_cast<uint8_t>(path[i])) * 16777619u;
  return hash == 0 ? 1 : hash;
}

// The pipeline's item of an entry: its task made on a worker, or in place, as the step planned
// from its name says.
static std::unique_ptr<PipelineItem> entry_item(ExtractRun& run, const ArchiveEntry& entry, GateVerdict verdict,
                                                const std::string& path, const PlanStep& step) {
  auto record = std::make_shared<ExtractItem>();
  ExtractItem* item = record.get();
  item->name = entry.entry.name;
  item->offset = entry.offset;
  item->place = entry.place;
  item->to_write = verdict == GateVerdict::written;
  auto pipe = std::make_unique<PipelineItem>();
  pipe->record = record;
  pipe->cost = 1;
  pipe->size = entry.place.info.stored_size;
  if (item->to_write) {
    item->path = path;
    pipe->after = step.after;
    pipe->alone = step.alone;
    pipe->group = folder_group(item->path);
    pipe->run = [&run, item](int worker) { extract_entry(run, item, *run.workers[static_cast<size_t>(worker)]); };
  }
  pipe->retire = [&run, item] { retire_entry(run, item); };
  return pipe;
}

// The host path of an entry to be written.
static std::string host_path(const char* name) {
  char path[kNameUtf8Room];
  stored_name_to_host_path(name, path, sizeof path);
  return path;
}

// The look's task: every entry up to the last large member planned with a plan of its own, the
// plan each would get in its turn. A large member waits for the earlier entries it meets, and for
// any earlier one that runs alone (which the pipeline sees only of the entries added); one that
// runs alone itself starts in its turn.
static void look_for_large_members(AheadLook& look) {
  NamePlan& plan = look.plan;
  uint64_t place = look.first, after_alone = 0;
  look_ahead(look.reader, true, [&](const ArchiveEntry& entry) {
    GateVerdict verdict = gate_verdict(look.selection, false, entry.entry.name);
    if (verdict == GateVerdict::filtered) return true;
    if (verdict == GateVerdict::written) {
      AheadLook::Target target;
      target.path = host_path(entry.entry.name);
      PlanStep step = plan_entry(plan, target.path, place, 0);
      if (step.alone) {
        after_alone = place + 1;
      } else if (entry.place.info.stored_size >= look.large) {
        target.entry = entry;
        target.place = place;
        target.after = std::max(step.after, after_alone);
        look.targets.push_back(std::move(target));
        if (look.targets.size() == kLookTargets) return false;
      }
    }
    return place++ < look.last;
  });
  // The copies are not needed any more.
  std::vector<uint8_t>().swap(look.reader.table);
  plan = NamePlan();
}

// Reads the entry table ahead and, when it holds large members enough, starts the look for them.
static void start_looking_ahead(ExtractRun& run, ArchiveReader& reader) {
  uint64_t large = run.pipeline.limits.early_size;
  if (large == 0 || run.options.list_only) return;
  read_ahead(reader, kLookAhead);
  auto look = std::make_unique<AheadLook>();
  look->selection = run.options.selection;
  look->selection.tally.reset();
  look->large = large;
  const Selection& selection = look->selection;
  bool filters = selection_names_entries(selection) || !selection.exclude_patterns.empty();
  uint64_t place = run.pipeline.added, stored = 0, stored_large = 0;
  look_ahead(reader, filters, [&](const ArchiveEntry& entry) {
    if (filters && gate_verdict(selection, false, entry.entry.name) == GateVerdict::filtered) return true;
    uint64_t size = entry.place.info.stored_size;
    stored += size;
    if (size >= large) {
      look->last = place;
      stored_large += size;
    }
    place++;
    return true;
  });
  // A few large members among much else end with the rest wherever they start: the look would
  // only cost a worker its time.
  if (stored_large == 0 || stored_large * kLookShare < stored) return;
  // The entries added so far are in the run's plan (those whose uses it let go are retired, and
  // keep nothing waiting): the look goes on from there.
  look->reader = reader;
  look->plan = run.plan;
  look->first = run.pipeline.added;
  AheadLook* ahead = look.get();
  look->task.run = [ahead](int) { look_for_large_members(*ahead); };
  run.ahead = std::move(look);
  pool_submit(&run.ahead->task);
}

// Once the look is done: the large members that the walk has not reached yet are handed to the
// pipeline, largest first as the pipeline ranks them (each may start as soon as it is handed over).
static void foresee_large_members(ExtractRun& run) {
  AheadLook& look = *run.ahead;
  look.taken = true;
  if (look.task.out_of_memory) return;  // without it, large members start as the walk reaches them
  std::vector<AheadLook::Target*> order;
  for (AheadLook::Target& target : look.targets)
    if (target.place >= run.pipeline.added) order.push_back(&target);
  std::vector<std::pair<uint64_t, PipelineItem*>> foreseen;
  for (AheadLook::Target* target : order) foreseen.emplace_back(target->place, nullptr);
  std::vector<size_t> by_size(order.size());
  for (size_t i = 0; i < by_size.size(); i++) by_size[i] = i;
  std::stable_sort(by_size.begin(), by_size.end(), [&order](size_t a, size_t b) {
    return order[a]->entry.place.info.stored_size > order[b]->entry.place.info.stored_size;
  });
  for (size_t i : by_size) {
    PlanStep step;
    step.after = order[i]->after;
    foreseen[i].second =
        pipeline_foresee(run.pipeline, entry_item(run, order[i]->entry, GateVerdict::written, order[i]->path, step));
  }
  run.foreseen = std::move(foreseen);
}

// Adds an entry to the pipeline, planned from its name; a large one found ahead was made then.
static void add_entry(ExtractRun& run, const ArchiveEntry& entry, GateVerdict verdict) {
  if (run.ahead && !run.ahead->taken && pool_done(&run.ahead->task)) foresee_large_members(run);
  std::string path;
  PlanStep step;
  if (verdict == GateVerdict::written) {
    path = host_path(entry.entry.name);
    step = plan_entry(run.plan, path, run.pipeline.added, run.pipeline.retired);
  }
  if (run.foreseen_next < run.foreseen.size() && run.foreseen[run.foreseen_next].first == run.pipeline.added) {
    pipeline_add_foreseen(run.pipeline, run.foreseen[run.foreseen_next++].second);
    return;
  }
  pipeline_add(run.pipeline, entry_item(run, entry, verdict, path, step));
}

// The pipeline and one worker record per worker, and this thread's.
static void set_up(ExtractRun& run) {
  int workers = pool_worker_count();
  for (int i = 0; i <= workers; i++) run.workers.push_back(std::make_unique<MemberReader>());
  run.here = run.workers.back().get();
  // One thread reads every member in store order: reading ahead serves the next.
  run.here->window.in_order = workers == 1;
  PipelineLimits limits = member_limits(workers);
  // Files are created in many folders at once, a few workers in each: many workers creating in
  // one folder spend most of their time waiting on its lock in the kernel. While the folder of the
  // oldest entries is full, later ones start, as far ahead as entries are read; a few items per
  // worker wait to run at a time, so that looking for them costs this thread little.
  limits.group_running = kWorkersPerFolder;
  limits.pending_max = kWaitingPerWorker * workers;
  limits.window = limits.ahead;
  limits.budget = limits.ahead;
  limits.print = [&run](const std::string& lines) { print_lines(run, lines); };
  pipeline_setup(run.pipeline, limits);
  run.replace_all.store(run.options.overwrite.mode == OverwriteMode::all);
}

// Walks the entries that the reader hands out, each an item of the pipeline.
static DriverResult extract_entries(ExtractRun& run, ArchiveReader& reader) {
  set_up(run);
  struct StopRemover {
    ExtractRun& run;
    ~StopRemover() {
      stop_remover(run);
      // The look ends before the run: its task uses the run's records.
      if (run.ahead && !pool_take_back(&run.ahead->task)) pool_wait(&run.ahead->task);
    }
  } stop_remover_on_the_way_out{run};
  ArchiveEntry entry;
  Failure read;
  bool looked = false;
  while (!failed(run.failure) && next_archive_entry(reader, &entry, &read)) {
    GateVerdict verdict = gate_verdict(run.options.selection, run.options.list_only, entry.entry.name);
    if (verdict == GateVerdict::filtered) continue;
    add_entry(run, entry, verdict);
    if (!looked && run.pipeline.added >= kLookAfter) {
      looked = true;
      start_looking_ahead(run, reader);
    }
  }
  // Everything before a cut of the index is done first, as one processor would have done it.
  pipeline_finish(run.pipeline);
  hand_on_old_files(run);
  stop_remover(run);
  // The old files still held go on every worker at once.
  std::vector<SpentFile> spent;
  spent.swap(run.old_holds);
  pool_for_each(spent.size(), [&run, &spent](size_t index, int) { let_old_file_go(run, spent[index]); });
  if (failed(run.failure)) return run.failure;
  if (failed(read)) return DriverResult(read, nullptr);
  return archive_count(reader);
}

DriverResult extract_archive(FILE* data, FILE* index, const ExtractOptions& options) {
  ArchiveReader reader;
  Failure opened = open_archive(data, index, true, &reader);
  if (failed(opened)) return DriverResult(opened, nullptr);
  ExtractRun run;
  run.options = options;
  run.store.file = data;
  run.store.size = reader.store_size;
  // The archive's own files are never written over, whatever names lead to them.
  if (stream_identity(data, &run.archive[run.archive_count]) == 0) run.archive_count++;
  if (index != nullptr && stream_identity(index, &run.archive[run.archive_count]) == 0) run.archive_count++;
  report(options.report, named_report(ReportLine::head, archive_head_text(reader).c_str()));
  return extract_entries(run, reader);
}
