// The registry of what a run makes (temporary files and folders, removed by any end that is not a
// success or by an interrupt), the temporary names, the commit of a build's outputs and the one
// way a run ends.
#include "core/temporaries.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/checked_io.h"
#include "platform/platform.h"

// What an interrupt says it left, on standard error, once it has removed what the run made.
static const char kStopExtraction[] =
    "\nStopped: the files of the lines above are whole, the one being written was removed\n";
static const char kStopOldKept[] = "\nStopped: the old archive is kept as it was\n";
static const char kStopNothingMade[] = "\nStopped: no archive was made\n";
static const char kStopCommitted[] = "\nStopped: the new archive is in place and whole\n";
static const char kStopNothingWritten[] = "\nStopped: nothing was written\n";
// What the commit says when it cannot do all it does after the renames, or when it undoes them.
static const char kAsideNotRemoved[] = "\nAlert: the old %s kept aside as %s could not be removed (%s): delete it\n";
static const char kAsideNotBack[] = "\nAlert: the old %s could not be put back (%s): it is %s\n";
static const char kSyncFailed[] =
    "\nError: the new archive is in place, but the system did not confirm that it is on the disk (%s)\n";

// One file or folder that the run made. Its state word holds a generation (bumped whenever the
// entry is used again) and whether it is in use, so that a handle drops only its own registration
// and any thread may drop it without a lock.
struct TemporaryEntry {
  std::atomic<uint64_t> state{0};  // generation << 1 | in use
  bool listed_free = false;        // in its records' free list (the owner's alone)
  bool old_existed = false;        // an output whose final name held a file when it was registered
  int hold = -1;                   // what holds the file against other runs' removal of leftovers
  TemporaryKind kind = TemporaryKind::file;
  uint64_t order = 0;  // registration order: outputs are renamed in it
  int depth = 0;       // separators in the name: folders go the deepest first
  std::string path;
  std::string prepared;  // the system's form of path
  std::string final_path;
  std::string prepared_final;  // put_back: the system's form of final_path
};

static bool in_use(const TemporaryEntry& entry) { return (entry.state.load() & 1) != 0; }

// The registrations of one thread (or of the threads that share the last set). Only those add to
// them, under their lock, which the end and the commit take whole: creations on threads of their
// own sets never wait for each other.
struct TemporaryRecords {
  std::mutex lock;
  std::atomic<std::thread::id> holder{};  // the thread that holds lock, while one does
  bool taken_whole = false;               // held by the end or the commit
  std::deque<TemporaryEntry> entries;     // never moved: handles point into it
  std::vector<TemporaryEntry*> free_entries;
  std::unordered_map<std::string, TemporaryEntry*> at;
  std::atomic<size_t> dropped{0};  // entries dropped since the owner last took them back
};

// Record sets: one per thread that registers; past the last slot, threads share it.
static const int kMostRecordSets = 512;

struct Registry {
  // The run's lock: taken to add a record set, by a section that no end may split, and by the
  // commit and the end before they take every set; the end keeps it, and every set, until the
  // process is gone. It nests on the thread that holds it.
  std::mutex lock;
  std::atomic<std::thread::id> holder{};
  int depth = 0;
  std::atomic<TemporaryRecords*> sets[kMostRecordSets] = {};
  std::atomic<int> set_count{0};
  std::atomic<bool> ending{false};       // an end has claimed the run: nothing more is made
  std::atomic<bool> interrupted{false};  // an interrupt came: the end says what it left
  std::atomic<int> claimers{0};          // ends on their way to the run's lock and every set
  std::atomic<uint64_t> added{0};
  std::atomic<int> holds{0};  // descriptors that hold registered files (take_hold, let_hold_go)
  bool committed = false;     // the outputs have their final names
  std::atomic<StopReport> report{StopReport::nothing_written};  // set once, before any work
};

// Made once and never destroyed: an interrupt may come while exit tears statics down.
static Registry& registry() {
  static Registry* made = new Registry;
  return *made;
}

// Registered files held at once, at most: each hold is a descriptor, and an extraction may have
// thousands of replacements under way, where the usual limit of a process is 1024 descriptors.
// A file past it goes unheld, as where the system gives no hold.
static const int kMostHolds = 512;

// A hold made by make (a descriptor, or -1), counted against kMostHolds; -1 past it.
template <typename Make>
static int take_hold(Make make) {
  Registry& r = registry();
  if (r.holds.fetch_add(1) >= kMostHolds) {
    r.holds.fetch_sub(1);
    return -1;
  }
  int hold = make();
  if (hold < 0) r.holds.fetch_sub(1);
  return hold;
}

static void let_hold_go(int hold) {
  if (hold < 0) return;
  release_hold(hold);
  registry().holds.fetch_sub(1);
}

static void hold_run() {
  Registry& r = registry();
  if (r.holder.load() == std::this_thread::get_id()) {
    r.depth++;
    return;
  }
  r.lock.lock();
  r.holder.store(std::this_thread::get_id());
  r.depth = 1;
}

static void release_run() {
  Registry& r = registry();
  if (--r.depth > 0) return;
  r.holder.store(std::thread::id());
  r.lock.unlock();
}

// The calling thread's records, made at its first registration (null when memory gives out).
static thread_local TemporaryRecords* own_records = nullptr;
// The calling thread's nested creations: its own, not its set's, since the threads past the
// registry's last set share that one.
static thread_local int creation_depth = 0;

static TemporaryRecords* records_here() {
  if (own_records != nullptr) return own_records;
  Registry& r = registry();
  TemporaryRecords* made = nullptr;
  try {
    made = new TemporaryRecords;
  } catch (const std::bad_alloc&) {
    return nullptr;  // a worker's memory that gave out: its creation fails with ENOMEM
  }
  hold_run();
  int count = r.set_count.load();
  if (count < kMostRecordSets) {
    r.sets[count].store(made);
    r.set_count.store(count + 1);
    own_records = made;
  } else {
    delete made;
    own_records = r.sets[kMostRecordSets - 1].load();
  }
  release_run();
  return own_records;
}

static bool held_here(const TemporaryRecords* set) { return set->holder.load() == std::this_thread::get_id(); }

// Takes every record set, after the run's lock (which the caller holds): no creation is in
// progress from here, and none starts. A set the calling thread holds is held already.
static void take_every_set() {
  Registry& r = registry();
  for (int i = 0; i < r.set_count.load(); i++) {
    TemporaryRecords* set = r.sets[i].load();
    if (held_here(set)) continue;
    set->lock.lock();
    set->holder.store(std::this_thread::get_id());
    set->taken_whole = true;
  }
}

static void give_every_set_back() {
  Registry& r = registry();
  for (int i = 0; i < r.set_count.load(); i++) {
    TemporaryRecords* set = r.sets[i].load();
    if (!set->taken_whole || !held_here(set)) continue;
    set->taken_whole = false;
    set->holder.store(std::thread::id());
    set->lock.unlock();
  }
}

// The standard streams are taken from the threads that go on, so that no line follows the stop; a
// write that cannot finish (a pipe nobody reads) is given a moment, not waited for.
static const int kStreamTries = 100;

static void take_stream(FILE* stream) {
  for (int tries = 0; tries < kStreamTries; tries++) {
    if (try_hold_stream(stream)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Claims the run for its end, once the commit (if any) is over: false when another end has it
// (that one ends the process). Holds the registry and every record set from here.
static bool claim_end() {
  Registry& r = registry();
  r.claimers.fetch_add(1);
  // A thread that holds the run (in a section, or the commit) ends it from there: its hold serves.
  hold_run();
  if (r.ending.load()) {
    r.claimers.fetch_sub(1);
    release_run();
    return false;
  }
  // Before the others learn that the run is ending: nothing they print (a creation that fails
  // for it) comes after the last line of this end.
  if (r.interrupted.load()) {
    take_stream(stdout);
    take_stream(stderr);
  }
  r.ending.store(true);
  take_every_set();
  r.claimers.fetch_sub(1);
  return true;
}

// An end on its way to the locks goes first: a thread that holds none lets it pass instead of
// taking them again at once (a mutex is not fair), and then finds the run ending.
static void let_an_end_pass() {
  Registry& r = registry();
  while (r.claimers.load() > 0 && !r.ending.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

static bool holds_the_run() { return registry().holder.load() == std::this_thread::get_id(); }

// Lets the process go on after a discarded run: the next run may register again.
static void release_claim() {
  Registry& r = registry();
  r.ending.store(false);
  r.interrupted.store(false);
  r.committed = false;
  give_every_set_back();
  release_run();
}

template <typename Visit>
static void for_each_entry(Visit visit) {
  Registry& r = registry();
  for (int i = 0; i < r.set_count.load(); i++)
    for (TemporaryEntry& entry : r.sets[i].load()->entries) visit(entry);
}

static void clear_entry(TemporaryEntry& entry) {
  uint64_t state = entry.state.load();
  if ((state & 1) != 0) entry.state.store(state & ~uint64_t{1});
}

// Puts every old file registered to be put back over the new one that took its name, the last
// put in place first: a name that two replacements of one run took in turn gets the file it had
// before either. No memory is asked for on the way to the end: each turn looks for the latest.
static void put_old_files_back() {
  for (;;) {
    TemporaryEntry* latest = nullptr;
    for_each_entry([&latest](TemporaryEntry& entry) {
      if (in_use(entry) && entry.kind == TemporaryKind::put_back && (latest == nullptr || entry.order > latest->order))
        latest = &entry;
    });
    if (latest == nullptr) return;
    rename_prepared(latest->prepared, latest->prepared_final);
    let_hold_go(latest->hold);
    latest->hold = -1;
    clear_entry(*latest);
  }
}

// Removes what is registered: old files put back, then files, then folders, the deepest first.
// The caller holds the run.
static void remove_temporaries() {
  put_old_files_back();
  int deepest = 0;
  for_each_entry([&deepest](TemporaryEntry& entry) {
    if (!in_use(entry)) return;
    if (entry.kind != TemporaryKind::folder) {
      remove_prepared_file(entry.prepared);
      let_hold_go(entry.hold);
      entry.hold = -1;
      clear_entry(entry);
    } else if (entry.depth > deepest) {
      deepest = entry.depth;
    }
  });
  for (int depth = deepest; depth >= 0; depth--)
    for_each_entry([depth](TemporaryEntry& entry) {
      if (in_use(entry) && entry.depth == depth) {
        remove_prepared_folder(entry.prepared);
        clear_entry(entry);
      }
    });
}

// Another thread ends the process: this one waits for it.
[[noreturn]] static void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The line that says what a stopped run left.
static const char* stop_line() {
  Registry& r = registry();
  switch (r.report.load()) {
    case StopReport::extraction:
      return kStopExtraction;
    case StopReport::archive: {
      if (r.committed) return kStopCommitted;
      bool old_existed = false;
      for_each_entry([&old_existed](TemporaryEntry& entry) {
        old_existed = old_existed || (entry.kind == TemporaryKind::output && entry.old_existed);
      });
      return old_existed ? kStopOldKept : kStopNothingMade;
    }
    case StopReport::nothing_written:
      break;
  }
  return kStopNothingWritten;
}

// The end of a stopped run, in normal context on a thread of its own (on POSIX the thread that
// waits for the signals, on Windows the console handler's), or on the main thread when it meets an
// interrupt at the end of a success. The platform ends the process after it.
static void finish_stopped_run() {
  remove_temporaries();
  fputs(stop_line(), stderr);
  fflush(stderr);
}

static void on_interrupted() {
  registry().interrupted.store(true);
  if (!claim_end()) wait_for_the_end();
  finish_stopped_run();
}

void arm_temporary_cleanup() {
  static std::once_flag armed;
  std::call_once(armed, [] { on_interrupt(on_interrupted); });
}

void set_stop_report(StopReport report) { registry().report.store(report); }

bool begin_temporary_creation() {
  arm_temporary_cleanup();
  TemporaryRecords* set = records_here();
  if (set == nullptr) {
    errno = ENOMEM;
    return false;
  }
  if (creation_depth == 0 && !holds_the_run()) {
    let_an_end_pass();
    if (registry().ending.load()) {
      errno = EINTR;
      return false;
    }
  }
  if (creation_depth++ == 0) {
    set->lock.lock();
    set->holder.store(std::this_thread::get_id());
  }
  if (!registry().ending.load()) return true;
  end_temporary_creation();
  errno = EINTR;
  return false;
}

bool begin_run_section() {
  arm_temporary_cleanup();
  if (!holds_the_run()) {
    let_an_end_pass();
    if (registry().ending.load()) {
      errno = EINTR;
      return false;
    }
  }
  hold_run();
  if (!registry().ending.load()) return true;
  release_run();
  errno = EINTR;
  return false;
}

void end_run_section() { release_run(); }

void end_temporary_creation() {
  TemporaryRecords* set = own_records;
  if (--creation_depth > 0) return;
  set->holder.store(std::thread::id());
  set->lock.unlock();
}

static int separators_in(const char* path) {
  int count = 0;
  for (const char* c = path; *c != '\0'; c++)
    if (*c == '/' || *c == kHostSeparator) count++;
  return count;
}

// Takes back the entries that other threads dropped, once they are as many as half the entries,
// so that the records stay within twice what is in use at a cost of one pass per as many drops.
static void take_back_dropped(TemporaryRecords& set) {
  if (!set.free_entries.empty() || set.dropped.load() < set.entries.size() / 2 + 1) return;
  set.dropped.store(0);
  for (TemporaryEntry& entry : set.entries) {
    if (in_use(entry) || entry.listed_free) continue;
    auto known = set.at.find(entry.path);
    if (known != set.at.end() && known->second == &entry) set.at.erase(known);
    entry.listed_free = true;
    set.free_entries.push_back(&entry);
  }
}

int add_temporary(const char* path, TemporaryKind kind, const char* final_path, TemporaryHandle* handle) {
  TemporaryRecords* set = own_records;
  // An output says at its registration whether it replaces a file, for what a stop says it left.
  bool old_existed =
      kind == TemporaryKind::output && final_path != nullptr && path_kind(final_path) != PathKind::absent;
  // Nothing may leave here by an exception (a worker's memory that gives out): the caller's
  // section must end.
  try {
    std::string prepared;
    if (!prepare_system_name(path, &prepared)) return -1;
    take_back_dropped(*set);
    TemporaryEntry* entry;
    auto known = set->at.find(path);
    if (known != set->at.end()) {
      entry = known->second;
    } else if (!set->free_entries.empty()) {
      entry = set->free_entries.back();
      set->free_entries.pop_back();
      entry->listed_free = false;
    } else {
      set->entries.emplace_back();
      entry = &set->entries.back();
    }
    entry->kind = kind;
    entry->order = registry().added.fetch_add(1);
    entry->depth = separators_in(path);
    entry->path = path;
    entry->prepared.swap(prepared);
    entry->final_path = final_path != nullptr ? final_path : "";
    entry->old_existed = old_existed;
    entry->hold = -1;
    set->at[entry->path] = entry;
    uint64_t generation = (entry->state.load() >> 1) + 1;
    entry->state.store(generation << 1 | 1);
    if (handle != nullptr) {
      handle->records = set;
      handle->entry = entry;
      handle->generation = generation;
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// Opens the file with open and registers it, in one step that no interrupt can split.
// The last component of a path.
static const char* last_component(const char* path) {
  const char* last = path;
  for (const char* c = path; *c != '\0'; c++)
    if (*c == '/' || *c == kHostSeparator) last = c + 1;
  return last;
}

// Times a file under a temporary name is made again when another run's look for leftovers took it
// away in the moment before its hold.
static const int kHoldAttempts = 3;

// Opens the file with open and registers it, in one step that no interrupt can split. A file under
// one of the tool's temporary names is held against other runs' removal of leftovers.
static FILE* open_and_register(const char* path, TemporaryKind kind, const char* final_path, bool exclusive,
                               TemporaryHandle* handle) {
  if (!begin_temporary_creation()) return nullptr;
  bool to_hold = is_temporary_name(last_component(path));
  FILE* stream = nullptr;
  int hold = -1;
  for (int attempt = 0; attempt < kHoldAttempts; attempt++) {
    stream = exclusive ? create_new_file(path) : open_stream(path, "wb");
    if (stream == nullptr || !to_hold) break;
    hold = take_hold([stream] { return hold_open_file(stream); });
    if (hold < 0 || still_named(stream, path)) break;
    let_hold_go(hold);
    hold = -1;
    fclose(stream);
    stream = nullptr;
    errno = ENOENT;
  }
  TemporaryHandle made;
  if (stream != nullptr && add_temporary(path, kind, final_path, &made) != 0) {
    int saved = errno;
    let_hold_go(hold);
    fclose(stream);
    remove_file(path);
    stream = nullptr;
    errno = saved;
  } else if (stream != nullptr) {
    static_cast<TemporaryEntry*>(made.entry)->hold = hold;
    if (handle != nullptr) *handle = made;
  }
  end_temporary_creation();
  return stream;
}

FILE* create_temporary_file(const char* path, TemporaryKind kind, const char* final_path, TemporaryHandle* handle) {
  return open_and_register(path, kind, final_path, true, handle);
}

FILE* open_temporary_file(const char* path, TemporaryKind kind, TemporaryHandle* handle) {
  return open_and_register(path, kind, nullptr, false, handle);
}

int make_temporary_folder(const char* path, TemporaryHandle* handle) {
  if (!begin_temporary_creation()) return -1;
  int result = make_folder(path);
  if (result == 0 && add_temporary(path, TemporaryKind::folder, nullptr, handle) != 0) {
    int saved = errno;
    remove_folder(path);
    result = -1;
    errno = saved;
  }
  end_temporary_creation();
  return result;
}

// The entry of a handle while it is the handle's, else null.
static TemporaryEntry* entry_of(const TemporaryHandle& handle) {
  auto* entry = static_cast<TemporaryEntry*>(handle.entry);
  if (entry == nullptr || entry->state.load() != (handle.generation << 1 | 1)) return nullptr;
  return entry;
}

void keep_put_in_place(const TemporaryHandle& handle) {
  TemporaryEntry* entry = entry_of(handle);
  if (entry == nullptr || entry->kind != TemporaryKind::put_back) return;
  // Still held, until its removal lets go (on the thread that removes it, not this one): another
  // run's look for leftovers leaves it unnamed meanwhile.
  entry->kind = TemporaryKind::file;
}

// Marks the entry no longer the run's; any thread, no lock. Its records take it back later.
static void drop_entry(TemporaryEntry& entry, TemporaryRecords& set) {
  uint64_t state = entry.state.load();
  int hold = entry.hold;
  if ((state & 1) == 0 || !entry.state.compare_exchange_strong(state, state & ~uint64_t{1})) return;
  set.dropped.fetch_add(1);
  let_hold_go(hold);
}

void drop_temporary(const TemporaryHandle& handle) {
  auto* entry = static_cast<TemporaryEntry*>(handle.entry);
  if (entry == nullptr) return;
  uint64_t state = handle.generation << 1 | 1;
  // Read while the entry is this handle's: once dropped, its records may use it again.
  int hold = entry->hold;
  if (!entry->state.compare_exchange_strong(state, handle.generation << 1)) return;
  static_cast<TemporaryRecords*>(handle.records)->dropped.fetch_add(1);
  let_hold_go(hold);
}

int remove_registered_file(const TemporaryHandle& handle) {
  auto* entry = static_cast<TemporaryEntry*>(handle.entry);
  if (entry == nullptr || entry->state.load() != (handle.generation << 1 | 1)) {
    errno = ENOENT;
    return -1;
  }
  int result = remove_prepared_file(entry->prepared);
  int error = errno;
  drop_temporary(handle);
  errno = error;
  return result;
}

// Drops the name in one thread's records, which the caller holds, when they know it.
static void drop_known(TemporaryRecords& set, const char* path) {
  auto known = set.at.find(path);
  if (known != set.at.end()) drop_entry(*known->second, set);
}

void drop_temporary(const char* path) {
  Registry& r = registry();
  // First the records that no creation holds (a creation holds them through its system call), then,
  // waiting, the others. A name is dropped wherever it is registered.
  int count = r.set_count.load();
  uint64_t busy = 0;  // of the first 64 sets
  for (int i = 0; i < count; i++) {
    TemporaryRecords* set = r.sets[i].load();
    bool here = held_here(set);
    if (!here && i < 64 && !set->lock.try_lock()) {
      busy |= uint64_t{1} << i;
      continue;
    }
    if (!here && i >= 64) set->lock.lock();
    drop_known(*set, path);
    if (!here) set->lock.unlock();
  }
  for (int i = 0; i < count && i < 64; i++) {
    if ((busy >> i & 1) == 0) continue;
    TemporaryRecords* set = r.sets[i].load();
    std::lock_guard<std::mutex> hold(set->lock);
    drop_known(*set, path);
  }
}

// The temporary names: prefix, random part, and a dot before the role.
static const char kTemporaryPrefix[] = ".vorlix-";
static const size_t kTemporaryPrefixLength = sizeof kTemporaryPrefix - 1;
static const size_t kTemporaryRandomLength = 8;
static const char kTemporaryAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
static const char* const kTemporaryRoles[] = {"part", "spill", "old"};
// Old names tried when the one chosen for the old file is taken.
static const int kAsideAttempts = 100;
// The role of an old file kept aside: no run's removal of leftovers takes it, so that it outlives
// a kill (the next run names it).
static const char kKeptRole[] = "old";

// A random part for a temporary name, different in every call and every process.
static uint64_t temporary_random() {
  static std::atomic<uint64_t> calls{0};
  uint64_t x = current_filetime() ^ (calls.fetch_add(1) * 0x9E3779B97F4A7C15ULL) ^ reinterpret_cast<uintptr_t>(&calls) ^
               static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&x)) << 16;
  // splitmix64's finaliser: every input bit reaches every output bit.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Writes a new random part into the name at offset, in place (nothing is allocated).
static void fill_random_part(std::string& name, size_t offset) {
  uint64_t bits = temporary_random();
  for (size_t i = 0; i < kTemporaryRandomLength; i++) {
    name[offset + i] = kTemporaryAlphabet[bits % (sizeof kTemporaryAlphabet - 1)];
    bits /= sizeof kTemporaryAlphabet - 1;
  }
}

// Where the random part of a name made by temporary_name_beside starts.
static size_t random_part_offset(const std::string& name, const char* role) {
  return name.size() - strlen(role) - 1 - kTemporaryRandomLength;
}

std::string temporary_name_beside(const std::string& final_path, const char* role) {
  size_t cut = final_path.find_last_of(kHostSeparator == '/' ? "/" : "/\\");
  std::string name = cut == std::string::npos ? std::string() : final_path.substr(0, cut + 1);
  size_t offset = name.size() + kTemporaryPrefixLength;
  name += kTemporaryPrefix;
  name.append(kTemporaryRandomLength, '0');
  name += '.';
  name += role;
  fill_random_part(name, offset);
  return name;
}

int swap_into_place(TemporaryHandle* handle, const char* final_path, std::string* second) {
  if (!begin_temporary_creation()) return -1;
  TemporaryEntry* entry = entry_of(*handle);
  int result = -1;
  int error = entry != nullptr ? 0 : EINVAL;
  // Whatever memory the records need is had before the files move: a worker refused it after the
  // rename would leave the old file under a name nothing puts back.
  std::string prepared_final, aside;
  TemporaryHandle kept;
  bool linked = false;
  int hold = -1;
  try {
    if (error == 0 && !prepare_system_name(final_path, &prepared_final)) error = errno;
    if (error == 0) aside = temporary_name_beside(final_path, kKeptRole);
    // Held from before it takes its second name: another run's look for leftovers, meeting it
    // while this one runs, leaves it unnamed.
    if (error == 0) hold = take_hold([final_path] { return hold_named_file(final_path); });
    // The old file's second name first, then the rename over it: a run killed anywhere between
    // leaves the old file whole at its name or under its second name, which the next run keeps.
    for (int attempt = 0; error == 0 && !linked; attempt++) {
      if (link_file(final_path, aside.c_str()) == 0) {
        linked = true;
      } else if (errno == EEXIST && attempt + 1 < kAsideAttempts) {
        fill_random_part(aside, random_part_offset(aside, kKeptRole));
      } else {
        error = errno == EBUSY ? EBUSY : ENOTSUP;
      }
    }
    if (linked && add_temporary(aside.c_str(), TemporaryKind::put_back, final_path, &kept) != 0) error = errno;
    if (linked && error == 0) {
      TemporaryEntry* old = static_cast<TemporaryEntry*>(kept.entry);
      old->prepared_final.swap(prepared_final);
      old->hold = hold;
      // No wait here for another program's hold: the caller's rename after the line does it.
      if (replace_file_at_once(entry->path.c_str(), final_path) == 0) {
        hold = -1;
        linked = false;
        drop_temporary(*handle);
        *handle = kept;
        second->swap(aside);
        result = 0;
      } else {
        error = errno;
      }
    }
  } catch (const std::bad_alloc&) {
    // Only the host's forms of the names can fail here, before their call has done anything.
    error = ENOMEM;
  }
  if (linked) {
    // The old file stays at its name: its second name goes.
    if (kept.entry != nullptr) static_cast<TemporaryEntry*>(kept.entry)->hold = -1;
    drop_temporary(kept);
    try {
      remove_file(aside.c_str());
    } catch (const std::bad_alloc&) {
    }
  }
  if (result != 0) let_hold_go(hold);
  end_temporary_creation();
  if (result != 0) errno = error;
  return result;
}

// The form of the names an earlier re-extraction gave the files it wrote beside the ones they
// replace: the prefix, an x and a number. Its leftovers are the tool's too.
static const char kNumberedMark = 'x';

static bool is_numbered_name(const char* component) {
  const char* number = component + kTemporaryPrefixLength;
  if (number[0] != kNumberedMark || number[1] == '\0') return false;
  for (const char* c = number + 1; *c != '\0'; c++)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// The role of a temporary name ("part", "spill", "old"; a numbered name's is "part").
static const char* role_of(const char* component) {
  if (is_numbered_name(component)) return kTemporaryRoles[0];
  return component + kTemporaryPrefixLength + kTemporaryRandomLength + 1;
}

bool is_leftover_name(const char* component) {
  if (strncmp(component, kTemporaryPrefix, kTemporaryPrefixLength) == 0 && is_numbered_name(component)) return true;
  return is_temporary_name(component);
}

bool is_temporary_name(const char* component) {
  if (strncmp(component, kTemporaryPrefix, kTemporaryPrefixLength) != 0) return false;
  const char* random = component + kTemporaryPrefixLength;
  for (size_t i = 0; i < kTemporaryRandomLength; i++)
    if (random[i] == '\0' || strchr(kTemporaryAlphabet, random[i]) == nullptr) return false;
  if (random[kTemporaryRandomLength] != '.') return false;
  for (const char* role : kTemporaryRoles)
    if (strcmp(random + kTemporaryRandomLength + 1, role) == 0) return true;
  return false;
}

// The folder of a path, for the sync after the renames.
static std::string folder_of(const std::string& path) {
  size_t cut = path.find_last_of(kHostSeparator == '/' ? "/" : "/\\");
  if (cut == std::string::npos) return ".";
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

// One output as the commit replaces it: everything it needs made before the first rename.
struct Replacement {
  TemporaryEntry* entry = nullptr;
  TemporaryRecords* set = nullptr;
  std::string aside;  // the old file's name until the last rename is done
  std::string folder;
  bool kept = false;  // an old file stood at the final name and is kept aside
};

// Puts the old files of the outputs renamed already back, the last first, and names on standard
// output each one that cannot be: false when one could not.
static bool put_old_files_back(std::vector<Replacement>& outputs, size_t replaced) {
  bool all_back = true;
  while (replaced > 0) {
    replaced--;
    const Replacement& output = outputs[replaced];
    const char* final_path = output.entry->final_path.c_str();
    if (restore_replaced(output.aside.c_str(), final_path, output.kept) == 0) continue;
    if (output.kept) {
      printf(kAsideNotBack, final_path, strerror(errno), output.aside.c_str());
      all_back = false;
    }
  }
  return all_back;
}

// After the last rename: removes the old files kept aside (naming each that stays) and makes the
// folders' entries durable; 0, or the error of the first folder that could not be synced.
static int finish_replacements(const std::vector<Replacement>& outputs) {
  for (const Replacement& output : outputs)
    if (output.kept && remove_file(output.aside.c_str()) != 0)
      printf(kAsideNotRemoved, output.entry->final_path.c_str(), output.aside.c_str(), strerror(errno));
  int sync_error = 0;
  for (size_t i = 0; i < outputs.size(); i++) {
    bool synced = false;
    for (size_t j = 0; j < i; j++) synced = synced || outputs[j].folder == outputs[i].folder;
    if (!synced && sync_folder(outputs[i].folder.c_str()) != 0 && sync_error == 0)
      sync_error = errno != 0 ? errno : EIO;
  }
  return sync_error;
}

int commit_outputs(const char** failed_name, bool* old_kept) {
  *failed_name = nullptr;
  if (old_kept != nullptr) *old_kept = true;
  Registry& r = registry();
  // The whole registry is the commit's until it is done: an interrupt or a failed end waits for it.
  hold_run();
  if (r.ending.load()) {
    release_run();
    errno = EINTR;
    return -1;
  }
  take_every_set();
  // Memory that gives out here ends the run through the commit's own hold.
  std::vector<Replacement> outputs;
  for (int i = 0; i < r.set_count.load(); i++) {
    TemporaryRecords* set = r.sets[i].load();
    for (TemporaryEntry& entry : set->entries)
      if (in_use(entry) && entry.kind == TemporaryKind::output) {
        Replacement replacement;
        replacement.entry = &entry;
        replacement.set = set;
        replacement.aside = temporary_name_beside(entry.final_path, kKeptRole);
        replacement.folder = folder_of(entry.final_path);
        outputs.push_back(std::move(replacement));
      }
  }
  std::sort(outputs.begin(), outputs.end(),
            [](const Replacement& a, const Replacement& b) { return a.entry->order < b.entry->order; });

  int result = 0;
  for (const Replacement& output : outputs)
    if (check_replaceable(output.entry->final_path.c_str()) != 0) {
      *failed_name = output.entry->final_path.c_str();
      result = -1;
      break;
    }
  size_t replaced = 0;
  for (; result == 0 && replaced < outputs.size(); replaced++) {
    Replacement& output = outputs[replaced];
    TemporaryEntry& entry = *output.entry;
    int done = -1;
    for (int attempt = 0; attempt < kAsideAttempts; attempt++) {
      done = replace_keeping(entry.path.c_str(), entry.final_path.c_str(), output.aside.c_str(), &output.kept);
      if (done == 0 || errno != EEXIST) break;
      fill_random_part(output.aside, random_part_offset(output.aside, kKeptRole));
    }
    if (done != 0) {
      *failed_name = entry.final_path.c_str();
      result = -1;
      break;
    }
  }
  int saved = errno;
  if (result != 0) {
    bool all_back = put_old_files_back(outputs, replaced);
    if (old_kept != nullptr) *old_kept = all_back;
  } else {
    for (Replacement& output : outputs) drop_entry(*output.entry, *output.set);
    r.committed = true;
    saved = finish_replacements(outputs);
    if (saved != 0) result = 1;
  }
  give_every_set_back();
  release_run();
  if (result > 0) fprintf(stderr, kSyncFailed, strerror(saved));
  errno = saved;
  return result;
}

void end_if_broken_pipe() {
  if (!broken_pipe_met()) return;
  // The same road as the signal's thread: one of the two claims the run, the other waits for it.
  registry().interrupted.store(true);
  if (!claim_end()) wait_for_the_end();
  finish_stopped_run();
  end_by_broken_pipe();
}

void end_run(int status) {
  if (status == 0) check_standard_output();
  // A failure that came of a broken pipe, whatever path reported it, ends as the pipe does.
  if (status != 0) end_if_broken_pipe();
  // A success holds the run too, so that an interrupt at its end waits and finds it whole.
  if (!claim_end()) wait_for_the_end();
  if (status != 0) {
    remove_temporaries();
  } else if (registry().interrupted.load()) {
    // An interrupt came but found the run held: it ends as stopped, with nothing to undo.
    finish_stopped_run();
    status = 1;
  }
  exit(status);
}

void discard_run() {
  if (!claim_end()) wait_for_the_end();  // an interrupt has the run: it ends the process
  remove_temporaries();
  release_claim();
}

void clear_leftovers(const char* folder, const ReportSink& sink) {
  std::vector<std::string> names;
  FolderEntry entry;
  FolderEnumeration* listing = folder_begin(folder, &entry);
  if (listing == nullptr) return;
  do {
    if (entry.kind == EntryKind::file && is_leftover_name(entry.name)) names.push_back(entry.name);
  } while (folder_next(listing, &entry));
  folder_end(listing);
  std::sort(names.begin(), names.end());
  std::string path = folder;
  if (!path.empty() && path.back() != '/' && path.back() != kHostSeparator) path += kHostSeparator;
  size_t base = path.size();
  for (const std::string& name : names) {
    path.resize(base);
    path += name;
    if (strcmp(role_of(name.c_str()), kKeptRole) == 0) {
      // One that a running vorlix holds is its own, to put back or remove itself.
      if (file_is_held(path.c_str())) continue;
      FileStatus status;
      if (path_status(path.c_str(), &status) == 0) {
        Report kept = named_report(ReportLine::leftover_kept, path.c_str());
        kept.counts[0] = static_cast<int64_t>(status.size);
        report(sink, kept);
      }
      continue;
    }
    // A file that a running vorlix holds is its own, and stays.
    if (remove_unless_held(path.c_str()) == 0) report(sink, named_report(ReportLine::leftover_removed, path.c_str()));
  }
}
