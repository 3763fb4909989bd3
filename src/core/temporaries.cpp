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
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/checked_io.h"
#include "platform/platform.h"

void (*end_run_hook)(int status) = nullptr;

// What the run has made and must remove if it does not end well. The entries change only
// between begin_temporary_creation and end_temporary_creation, under registry_lock; the cleanup
// reads them only once it has claimed the run and no creation is in progress, so it takes no
// lock and allocates nothing (the names it needs are prepared at registration).
struct TemporaryEntry {
  bool in_use = false;
  TemporaryKind kind = TemporaryKind::file;
  uint64_t order = 0;  // registration order: outputs are renamed in it
  int depth = 0;       // separators in the name: folders go the deepest first
  std::string path;
  std::string prepared;  // the system's form of path
  std::string final_path;
};
static std::mutex registry_lock;
static std::vector<TemporaryEntry> temporaries;
static std::vector<size_t> free_temporaries;
static std::unordered_map<std::string, size_t> temporary_at;
static uint64_t temporaries_added = 0;

// The registry's state in one word, so that one atomic step decides who has the run: its top
// bits say who holds it (nobody, the commit, or its end: an interrupt or a failed end, after
// which nothing may be created), its low bits count the creations in progress, which the holder
// waits for.
static const uint32_t kHolderMask = 3u << 30;
static const uint32_t kNobody = 0;
static const uint32_t kCommit = 1u << 30;
static const uint32_t kEnd = 2u << 30;
static std::atomic<uint32_t> registry_state{0};
// Creations in progress on this thread, and whether it holds the commit: an end of the run on
// this thread (memory that gave out there) must not wait for itself.
static thread_local uint32_t creations_here = 0;
static thread_local bool committing_here = false;

static void wait_for_creations() {
  while ((registry_state.load() & ~kHolderMask) != 0) std::this_thread::yield();
}

// Claims the run for its end, once the commit (if any) is over; false when another thread has
// claimed it already: that one ends the process.
static bool claim_end() {
  if (creations_here != 0) {
    registry_state.fetch_sub(creations_here);
    creations_here = 0;
  }
  uint32_t state = registry_state.load();
  for (;;) {
    uint32_t holder = state & kHolderMask;
    if (holder == kEnd) return false;
    if (holder == kCommit && !committing_here) {
      std::this_thread::yield();
      state = registry_state.load();
      continue;
    }
    if (registry_state.compare_exchange_weak(state, (state & ~kHolderMask) | kEnd)) break;
  }
  committing_here = false;
  wait_for_creations();
  return true;
}

static void release_claim() { registry_state.fetch_and(~kHolderMask); }

// Removes what is registered: files first, then folders, the deepest first. The caller holds the
// run.
static void remove_temporaries() {
  int deepest = 0;
  for (TemporaryEntry& entry : temporaries) {
    if (!entry.in_use) continue;
    if (entry.kind != TemporaryKind::folder) {
      remove_prepared_file(entry.prepared);
      entry.in_use = false;
    } else if (entry.depth > deepest) {
      deepest = entry.depth;
    }
  }
  for (int depth = deepest; depth >= 0; depth--)
    for (TemporaryEntry& entry : temporaries)
      if (entry.in_use && entry.depth == depth) {
        remove_prepared_folder(entry.prepared);
        entry.in_use = false;
      }
}

// Another thread ends the process (only on Windows, where the console handler has a thread of
// its own): this one waits for it.
[[noreturn]] static void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

static void on_interrupted() {
  if (!claim_end()) wait_for_the_end();
  remove_temporaries();
}

void arm_temporary_cleanup() {
  static std::once_flag armed;
  std::call_once(armed, [] { on_interrupt(on_interrupted); });
}

bool begin_temporary_creation() {
  arm_temporary_cleanup();
  hold_interrupts();
  uint32_t before = registry_state.fetch_add(1);
  if ((before & kHolderMask) == kNobody) {
    creations_here++;
    return true;
  }
  registry_state.fetch_sub(1);
  release_interrupts();
  return false;
}

void end_temporary_creation() {
  creations_here--;
  registry_state.fetch_sub(1);
  release_interrupts();
}

static int separators_in(const char* path) {
  int count = 0;
  for (const char* c = path; *c != '\0'; c++)
    if (*c == '/' || *c == kHostSeparator) count++;
  return count;
}

int add_temporary(const char* path, TemporaryKind kind, const char* final_path) {
  std::string prepared;
  if (!prepare_system_name(path, &prepared)) return -1;
  try {
    std::lock_guard<std::mutex> hold(registry_lock);
    size_t slot;
    auto known = temporary_at.find(path);
    if (known != temporary_at.end()) {
      slot = known->second;
    } else if (!free_temporaries.empty()) {
      slot = free_temporaries.back();
      free_temporaries.pop_back();
    } else {
      temporaries.emplace_back();
      slot = temporaries.size() - 1;
    }
    TemporaryEntry& entry = temporaries[slot];
    entry.kind = kind;
    entry.order = temporaries_added++;
    entry.depth = separators_in(path);
    entry.path = path;
    entry.prepared.swap(prepared);
    entry.final_path = final_path != nullptr ? final_path : "";
    temporary_at[entry.path] = slot;
    entry.in_use = true;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// Opens the file with open and registers it, in one step that no interrupt can split.
static FILE* open_and_register(const char* path, TemporaryKind kind, const char* final_path, bool exclusive) {
  if (!begin_temporary_creation()) {
    errno = EINTR;
    return nullptr;
  }
  FILE* stream = exclusive ? create_new_file(path) : open_stream(path, "wb");
  if (stream != nullptr && add_temporary(path, kind, final_path) != 0) {
    int saved = errno;
    fclose(stream);
    remove_file(path);
    stream = nullptr;
    errno = saved;
  }
  end_temporary_creation();
  return stream;
}

FILE* create_temporary_file(const char* path, TemporaryKind kind, const char* final_path) {
  return open_and_register(path, kind, final_path, true);
}

FILE* open_temporary_file(const char* path, TemporaryKind kind) {
  return open_and_register(path, kind, nullptr, false);
}

int make_temporary_folder(const char* path) {
  if (!begin_temporary_creation()) {
    errno = EINTR;
    return -1;
  }
  int result = make_folder(path);
  if (result == 0 && add_temporary(path, TemporaryKind::folder) != 0) {
    int saved = errno;
    remove_folder(path);
    result = -1;
    errno = saved;
  }
  end_temporary_creation();
  return result;
}

// Marks the entry free; registry_lock is held.
static void forget_entry(size_t slot) {
  TemporaryEntry& entry = temporaries[slot];
  entry.in_use = false;
  temporary_at.erase(entry.path);
  free_temporaries.push_back(slot);
}

void drop_temporary(const char* path) {
  // Once the run is ending, its end removes what is registered: the entry stays as it is.
  if (!begin_temporary_creation()) return;
  {
    std::lock_guard<std::mutex> hold(registry_lock);
    auto known = temporary_at.find(path);
    if (known != temporary_at.end()) forget_entry(known->second);
  }
  end_temporary_creation();
}

// The temporary names: prefix, random part, and a dot before the role.
static const char kTemporaryPrefix[] = ".vorlix-";
static const size_t kTemporaryPrefixLength = sizeof kTemporaryPrefix - 1;
static const size_t kTemporaryRandomLength = 8;
static const char kTemporaryAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
static const char* const kTemporaryRoles[] = {"part", "spill", "old"};
// Old names tried when the one chosen for the old file is taken.
static const int kAsideAttempts = 100;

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

// One output as the commit replaces it: everything it needs made before the claim, so that
// nothing is allocated while the claim is held.
struct Replacement {
  size_t slot = 0;
  std::string aside;  // the old file's name until the last rename is done
  std::string folder;
  bool kept = false;  // an old file stood at the final name and is kept aside
};

int commit_outputs(const char** failed_name) {
  *failed_name = nullptr;
  // Held from here: an interrupt on this thread while it holds registry_lock would wait for a
  // creation that waits for the lock.
  hold_interrupts();
  std::vector<Replacement> outputs;
  {
    std::lock_guard<std::mutex> hold(registry_lock);
    for (size_t slot = 0; slot < temporaries.size(); slot++)
      if (temporaries[slot].in_use && temporaries[slot].kind == TemporaryKind::output) {
        Replacement replacement;
        replacement.slot = slot;
        replacement.aside = temporary_name_beside(temporaries[slot].final_path, "old");
        replacement.folder = folder_of(temporaries[slot].final_path);
        outputs.push_back(std::move(replacement));
      }
  }
  std::sort(outputs.begin(), outputs.end(), [](const Replacement& a, const Replacement& b) {
    return temporaries[a.slot].order < temporaries[b.slot].order;
  });
  uint32_t state = registry_state.load();
  do {
    if ((state & kHolderMask) != kNobody) {
      release_interrupts();
      errno = EINTR;
      return -1;
    }
  } while (!registry_state.compare_exchange_weak(state, state | kCommit));
  committing_here = true;
  wait_for_creations();

  int result = 0;
  for (const Replacement& output : outputs)
    if (check_replaceable(temporaries[output.slot].final_path.c_str()) != 0) {
      *failed_name = temporaries[output.slot].final_path.c_str();
      result = -1;
      break;
    }
  size_t replaced = 0;
  for (; result == 0 && replaced < outputs.size(); replaced++) {
    Replacement& output = outputs[replaced];
    TemporaryEntry& entry = temporaries[output.slot];
    int done = -1;
    for (int attempt = 0; attempt < kAsideAttempts; attempt++) {
      done = replace_keeping(entry.path.c_str(), entry.final_path.c_str(), output.aside.c_str(), &output.kept);
      if (done == 0 || errno != EEXIST) break;
      fill_random_part(output.aside, output.aside.size() - strlen("old") - 1 - kTemporaryRandomLength);
    }
    if (done != 0) {
      *failed_name = entry.final_path.c_str();
      result = -1;
      break;
    }
    entry.in_use = false;
  }
  int saved = errno;
  if (result != 0) {
    // The outputs renamed already give their names back to the old files, the last first.
    while (replaced > 0) {
      replaced--;
      const Replacement& output = outputs[replaced];
      restore_replaced(output.aside.c_str(), temporaries[output.slot].final_path.c_str(), output.kept);
    }
  } else {
    for (const Replacement& output : outputs)
      if (output.kept) remove_file(output.aside.c_str());
    for (size_t i = 0; i < outputs.size(); i++) {
      bool synced = false;
      for (size_t j = 0; j < i; j++) synced = synced || outputs[j].folder == outputs[i].folder;
      if (!synced) sync_folder(outputs[i].folder.c_str());
    }
  }
  committing_here = false;
  release_claim();
  {
    std::lock_guard<std::mutex> hold(registry_lock);
    for (const Replacement& output : outputs)
      if (!temporaries[output.slot].in_use) forget_entry(output.slot);
  }
  release_interrupts();
  errno = saved;
  return result;
}

void end_run(int status) {
  if (status == 0) check_standard_output();
  if (status != 0) {
    // No interrupt runs on this thread from here: the process ends through this call.
    hold_interrupts();
    if (!claim_end()) wait_for_the_end();
    remove_temporaries();
    if (end_run_hook != nullptr) {
      // The process goes on (a fuzz harness): the next run may register again.
      release_claim();
      release_interrupts();
    }
  }
  if (end_run_hook != nullptr) end_run_hook(status);
  exit(status);
}
