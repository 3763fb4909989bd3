// The extraction driver. Members are gathered from the chunk store, decoded and written in pieces
// on the workers of the ordered pipeline; this thread reads the index, prints every line, asks every
// question and reports every failure in index order, so that a run on any number of processors
// leaves what one processor leaves.
//
// A worker creates its file exclusively, so a file that is there already is seen by the one call
// that would create it; such an entry, and any entry whose worker met trouble, is settled here in
// its turn, the one-processor way. What later entries made meanwhile is looked at by file identity,
// never by name, and undone when it could have changed what the entry meets.
#include "extract/archive_extractor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"
#include "engine/ordered_pipeline.h"
#include "extract/listing_sink.h"
#include "extract/output_gate.h"
#include "format/archive_format.h"
#include "format/archive_reader.h"
#include "format/chain_walk.h"
#include "format/member_codec.h"
#include "format/member_store.h"
#include "platform/platform.h"

// A worker writes a member that replaces an existing file into a new file of this name and a
// number, beside it; a name taken already is passed over, a few times.
static const char kReplacementPrefix[] = ".vorlix-x";
static const int kReplacementTries = 4;

// Entries started beyond the oldest, per worker, and entries read from the index ahead of the
// oldest in all.
static const size_t kEntriesPerWorker = 32;
static const size_t kEntriesAhead = 8192;
// A member this large starts as soon as it is read from the index (two workers kept for the
// others), so that it never holds up the end of a run.
static const uint32_t kEarlyMember = 4u << 20;
// A member this large gets its line printed before it is extracted.
static const uint32_t kLargeMember = 64u << 10;

// What a worker did with an entry.
enum class Outcome {
  none,           // nothing yet, or undone
  written,        // the file was created (failure tells whether the member made it in)
  replaced,       // a file stood at the path: the member went into a new file at temp_path, to be
                  // renamed over it in its turn (failure tells whether the member made it in)
  exists,         // something stands at the path: nothing was done
  create_failed,  // the file could not be created: error says why
};

struct ExtractItem {
  PipelineItem* pipe = nullptr;
  std::string name;     // the stored name, UTF-8
  uint32_t offset = 0;  // the listing's offset: the product in 32 bits
  MemberPlace place;
  bool to_write = false;
  std::string path;  // the host path of a member to be written
  std::atomic<bool> cancel{false};
  // What the worker did (read by the main thread once the item has run, or under the gate):
  Outcome outcome = Outcome::none;
  int error = 0;
  Failure failure;
  std::vector<uint16_t> folders_made;  // lengths of the path's prefixes made
  std::vector<FileIdentity> made;      // the identities of those folders (in their order) and of the file
  // Made ahead of the front: the identities of the folders made, recorded with them under folder_lock,
  // so that the head's turn reads them under that lock alone.
  std::vector<FileIdentity> folder_identities;
  uint64_t folder_round = 0;               // its worker's turn at making folders (under folder_lock), from 1
  uint64_t rounds_seen = 0;                // the turns begun once its worker had made its file
  std::atomic<bool> tried_folders{false};  // the worker went to make folders (counted in folder_tries)
  // The folders on the path that the worker found there, as lengths of the path's prefixes and their
  // identities, looked at in the head's turn only when a later entry may have made one of them.
  bool found_folders_known = false;
  std::vector<std::pair<uint16_t, FileIdentity>> found_folders;
  std::atomic<bool> created{false};  // the worker made its file (counted in creations)
  std::string temp_path;             // replaced: the new file, beside the one it replaces
  std::string old_name;              // replaced: a second name of the file replaced, or empty
  bool writing_failed = false;       // the failure is the writing's (the file is not whole)
  FileIdentity replaced;             // replaced: the file that stood at the path
};

// Second names of replaced files that a worker removes.
struct RemovalTask {
  PoolTask task;
  std::vector<std::string> names;
};

// A new file waiting to take the name of the file it replaces, and that file's second name.
struct PendingRename {
  std::string temp;
  std::string path;
  std::string old_name;
};

struct ExtractRun {
  ExtractOptions options;  // its overwrite policy changes with an answer "all"
  ChunkStore store;
  FileIdentity archive[2];
  int archive_count = 0;
  std::vector<std::unique_ptr<MemberReader>> workers;  // one per worker, and this thread's last
  MemberReader* here = nullptr;                        // this thread's
  // Workers make folders and files while they hold it shared; this thread holds it alone while
  // it settles an entry, so that no later entry makes anything meanwhile.
  std::shared_mutex gate;
  OrderedPipeline pipeline;
  // Entries neither retired nor undone whose workers went to make folders: while none but the head
  // did, no folder on the head's path can be a later entry's.
  std::atomic<int> folder_tries{0};
  std::mutex folder_lock;  // held by a worker while it makes folders
  // The workers' turns at making folders (counted under folder_lock): a turn begun after an entry's
  // worker looked at the folders on its path made none of them.
  std::atomic<uint64_t> folder_rounds{0};
  // Entries neither retired nor undone that made folders (added under folder_lock and the gate
  // shared): the only ones whose folders a head can meet.
  std::vector<ExtractItem*> folder_makers;
  // Set once "all" has been answered (or -y given): workers then replace existing files themselves.
  std::atomic<bool> replace_all{false};
  // Entries neither retired nor undone whose workers create or have created a file of their own
  // name: while there are none, no file that a head replaces can be a later entry's.
  std::atomic<int> creations{0};
  std::atomic<uint32_t> replacements{0};              // numbers the new files' names
  std::vector<std::string> to_remove;                 // second names of replaced files, to be removed
  std::deque<std::unique_ptr<RemovalTask>> removals;  // started removals
  // Files of entries settled whose lines are not printed yet: they stay registered as the run's
  // (removed if it ends badly) until their lines are out.
  std::vector<std::string> unprinted;
  std::vector<PendingRename> renames;  // of settled entries whose lines are not printed yet
  uint64_t said = 0;                   // bytes of listing lines said
  uint64_t printed = 0;                // of them, printed
  uint64_t line_end = 0;               // where the line of the entry at the front ends among them
};

// Stands for a folder whose identity could not be had: no identity of a real file equals it.
static const FileIdentity kNoIdentity = {UINT64_MAX, UINT64_MAX};

// Extracts the member into the open file and closes it. A member that fails in its gathering or
// decoding leaves the file empty, as when nothing of it is written before it is whole.
static Failure write_member_file(ExtractRun& run, const MemberPlace& place, MemberReader& worker, FILE* file,
                                 const std::atomic<bool>* cancel, bool* writing_failed) {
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
  if (fclose(file) != 0) return system_failure(errno);
  return Failure();
}

// Extracts an entry on this thread the way one processor does (question, folders, alerts); what
// failed comes back.
static Failure extract_here(ExtractRun& run, ExtractItem* item) {
  // A new file needs no word: the one call that creates it also looks.
  int error = 0;
  FILE* file = create_entry_file(&item->path[0], nullptr, &error, true);
  if (file == nullptr && error != EEXIST) return system_failure(error);
  if (file == nullptr) {
    pipeline_print(run.pipeline);  // the lines before come before a question or an alert
    Failure failure;
    file = open_output(item->name.c_str(), &item->path[0], run.archive, run.archive_count, run.options.overwrite,
                       &failure, true);
    if (file == nullptr) return failure;
  }
  item->outcome = Outcome::written;
  if (!reader_ready(*run.here)) {
    fclose(file);
    return failure_of(FailureKind::no_memory);
  }
  return write_member_file(run, item->place, *run.here, file, nullptr, &item->writing_failed);
}

// The identity of the path's prefix of length bytes. The path is not written to: the head's turn
// reads other entries' paths while their workers run.
static int prefix_identity(const std::string& path, size_t length, FileIdentity* identity) {
  char prefix[kNameUtf8Room];
  if (length >= sizeof prefix) return -1;  // longer than any stored name gives
  memcpy(prefix, path.data(), length);
  prefix[length] = '\0';
  return path_identity(prefix, identity);
}

// True when the path's last name could be one of the new files' names: such an entry is settled in
// its turn (its file may be a new file of an entry before it).
static bool like_replacement(const std::string& path) {
  size_t cut = path.rfind(kHostSeparator);
  return path.compare(cut == std::string::npos ? 0 : cut + 1, sizeof kReplacementPrefix - 1, kReplacementPrefix) == 0;
}

static bool is_archive(const ExtractRun& run, const FileIdentity& identity) {
  for (int i = 0; i < run.archive_count; i++)
    if (same_file(identity, run.archive[i])) return true;
  return false;
}

// Gives the file to be replaced a second name beside it, so that the rename in the entry's turn only
// drops a name and the old file's space is given back by a worker, which removes that name later.
// Without it (no links on the file system) the rename frees the old file.
static void keep_old_name(ExtractRun& run, ExtractItem* item) {
  size_t cut = item->path.rfind(kHostSeparator);
  std::string& name = item->old_name;
  for (int tries = 0; tries < kReplacementTries; tries++) {
    char number[32];
    snprintf(number, sizeof number, "%s%u", kReplacementPrefix, run.replacements.fetch_add(1));
    name.assign(item->path, 0, cut == std::string::npos ? 0 : cut + 1);
    name += number;
    if (!begin_temporary_creation()) break;
    int linked = link_file(item->path.c_str(), name.c_str());
    int error = errno;
    if (linked == 0 && add_temporary(name.c_str(), TemporaryKind::file) != 0) {
      remove_file(name.c_str());
      linked = -1;
    }
    end_temporary_creation();
    if (linked == 0) return;
    if (error != EEXIST) break;
  }
  name.clear();
}

// Creates the new file that is to replace the existing regular file at the item's path, when a
// rename over it keeps what writing into it would (not the archive, no link, one name, the same
// owner): null otherwise, and the existing file is then settled in its turn, the one-processor way.
static FILE* create_replacement(ExtractRun& run, ExtractItem* item) {
  size_t cut = item->path.rfind(kHostSeparator);
  std::string& temp = item->temp_path;
  for (int tries = 0; tries < kReplacementTries; tries++) {
    char name[32];
    snprintf(name, sizeof name, "%s%u", kReplacementPrefix, run.replacements.fetch_add(1));
    temp.assign(item->path, 0, cut == std::string::npos ? 0 : cut + 1);
    temp += name;
    FILE* fresh = create_temporary_file(temp.c_str(), TemporaryKind::file);
    if (fresh == nullptr && errno == EEXIST) continue;
    if (fresh == nullptr) break;
    item->outcome = Outcome::replaced;
    FileIdentity identity;
    if (prepare_replacement(fresh, item->path.c_str(), &item->replaced) == 0 && !is_archive(run, item->replaced) &&
        stream_identity(fresh, &identity) == 0) {
      item->made.push_back(identity);  // within the room taken before
      keep_old_name(run, item);
      return fresh;
    }
    fclose(fresh);
    remove_file(temp.c_str());
    drop_temporary(temp.c_str());
    item->outcome = Outcome::exists;
    break;
  }
  temp.clear();
  return nullptr;
}

// Grows the list so that one more entry goes in without asking for memory; false when it cannot.
static bool room_for_one_more(std::vector<ExtractItem*>& list) {
  try {
    if (list.size() == list.capacity()) list.reserve(list.size() * 2 + 16);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The folders on the item's path that its worker did not make: the ones a later entry may have made.
static void note_found_folders(ExtractItem* item) {
  const std::string& path = item->path;
  for (size_t length = 0; length < path.size(); length++) {
    if (path[length] != kHostSeparator) continue;
    if (std::find(item->folders_made.begin(), item->folders_made.end(), length) != item->folders_made.end()) continue;
    FileIdentity identity;
    if (prefix_identity(path, length, &identity) == 0)
      item->found_folders.emplace_back(static_cast<uint16_t>(length), identity);
  }
  item->found_folders_known = true;
}

// A worker's part: the folders and the file, exclusively, then the member. Whatever it cannot have
// (memory above all) leaves the item in a state its turn settles: the outcome is set before anything
// else can fail once the file exists, and the file is closed on every way out.
static void extract_on_worker(ExtractRun& run, ExtractItem* item, MemberReader& worker) {
  try {
    FILE* file;
    {
      std::shared_lock<std::shared_mutex> hold(run.gate);
      if (item->cancel.load()) return;
      // Room for every folder on the path and the file, taken before anything is made.
      size_t levels = static_cast<size_t>(std::count(item->path.begin(), item->path.end(), kHostSeparator));
      item->folders_made.reserve(levels);
      item->made.reserve(levels + 1);
      // What an entry made is looked at only while it runs ahead of the front; run on this thread,
      // it is the front.
      bool ahead = on_pool_worker();
      if (ahead) {
        item->found_folders.reserve(levels);
        item->folder_identities.reserve(levels);
      }
      // Counted before the file can exist, so that the turn of an earlier entry sees it.
      run.creations.fetch_add(1);
      file = create_temporary_file(item->path.c_str(), TemporaryKind::file);
      if (file == nullptr && errno == ENOENT) {
        // Counted before any folder is made, so that the head's turn sees it. Folders are made one
        // worker at a time: a file system that folds case by looking first (Wine's) would otherwise
        // let two workers make Dir and dir side by side.
        std::lock_guard<std::mutex> one_at_a_time(run.folder_lock);
        if (!room_for_one_more(run.folder_makers)) {
          item->error = ENOMEM;  // nothing is made: done again in its turn
        } else {
          item->tried_folders.store(true);
          run.folder_tries.fetch_add(1);
          item->folder_round = run.folder_rounds.fetch_add(1) + 1;
          file = create_entry_file(&item->path[0], &item->folders_made, &item->error, true);
          for (uint16_t length : item->folders_made) {
            FileIdentity identity;
            if (ahead)
              item->folder_identities.push_back(prefix_identity(item->path, length, &identity) == 0 ? identity
                                                                                                    : kNoIdentity);
          }
          if (!item->folders_made.empty()) {
            run.folder_makers.push_back(item);
          } else if (item->tried_folders.exchange(false)) {
            run.folder_tries.fetch_sub(1);  // another worker made them all meanwhile
          }
        }
      } else if (file == nullptr) {
        item->error = errno;
      }
      if (file == nullptr && item->error == ENOMEM) {
        // The registration could not have memory: done again in its turn, on this thread.
        run.creations.fetch_sub(1);
        item->outcome = Outcome::create_failed;
        item->failure = failure_of(FailureKind::no_memory);
        return;
      }
      if (file == nullptr && item->error == EINTR) {
        // The run is ending: nothing more is made.
        run.creations.fetch_sub(1);
        item->failure = failure_of(FailureKind::cancelled);
        return;
      }
      if (file != nullptr) {
        item->outcome = Outcome::written;
        item->created.store(true);
      } else {
        run.creations.fetch_sub(1);
      }
      item->made.insert(item->made.end(), item->folder_identities.begin(), item->folder_identities.end());
      if (file == nullptr) {
        item->outcome = item->error == EEXIST ? Outcome::exists : Outcome::create_failed;
        // Once all is answered a file is replaced by a new one beside it, on one processor as on
        // many: a run that stops meanwhile leaves the old file as it was.
        if (item->outcome == Outcome::exists && run.replace_all.load() && !like_replacement(item->path))
          file = create_replacement(run, item);
        if (file == nullptr) return;
      } else {
        FileIdentity identity;
        if (ahead && stream_identity(file, &identity) == 0) item->made.push_back(identity);
        // Every folder on the path was there once the file was made: any turn that made one of
        // them had begun.
        item->rounds_seen = run.folder_rounds.load();
      }
    }
    if (!reader_ready(worker)) {
      fclose(file);
      item->failure = failure_of(FailureKind::no_memory);
      return;
    }
    item->failure = write_member_file(run, item->place, worker, file, &item->cancel, &item->writing_failed);
  } catch (const std::bad_alloc&) {
    item->failure = failure_of(FailureKind::no_memory);
  }
}

// An entry reaches the front: its listing line.
static void show_line(ExtractRun& run, ExtractItem* item) {
  std::string line = listing_line(item->offset, item->place.info.stored_size, item->name);
  run.said += line.size();
  run.line_end = run.said;
  pipeline_say(run.pipeline, line.c_str());
}

static ExtractItem* as_entry(PipelineItem* item) {
  return item == nullptr ? nullptr : static_cast<ExtractItem*>(item->owner);
}

// The entry's folders are no longer a later entry's: it is retired or undone.
static void drop_folder_tries(ExtractRun& run, ExtractItem* item) {
  if (!item->tried_folders.exchange(false)) return;
  run.folder_tries.fetch_sub(1);
  std::lock_guard<std::mutex> hold(run.folder_lock);
  auto maker = std::find(run.folder_makers.begin(), run.folder_makers.end(), item);
  if (maker != run.folder_makers.end()) run.folder_makers.erase(maker);
}

// Clears what a worker did with an item, so that it can start again from nothing.
static void forget_work(ExtractRun& run, ExtractItem* item) {
  drop_folder_tries(run, item);
  if (item->created.exchange(false)) run.creations.fetch_sub(1);
  item->outcome = Outcome::none;
  item->error = 0;
  item->failure = Failure();
  item->folders_made.clear();
  item->made.clear();
  item->folder_identities.clear();
  item->found_folders.clear();
  item->found_folders_known = false;
  item->cancel.store(false);
  pipeline_unstart(run.pipeline, item->pipe);
}

// Removes a file the run made, and its registration.
static void remove_made_file(const std::string& path) {
  remove_file(path.c_str());
  drop_temporary(path.c_str());
}

static void remove_later(ExtractRun& run, std::string name);

// Renames the new files of settled entries whose lines are printed over the files they replace, in
// the entries' order; the old files' second names are removed by workers.
static void put_in_place(ExtractRun& run) {
  for (PendingRename& rename : run.renames) {
    // Beside the old file in the same folder, the rename fails only with the folder gone from
    // under the run; the new file then goes with the run's end and the old file stays.
    if (replace_file(rename.temp.c_str(), rename.path.c_str()) == 0) drop_temporary(rename.temp.c_str());
    if (!rename.old_name.empty()) remove_later(run, std::move(rename.old_name));
  }
  run.renames.clear();
}

// Prints the lines said so far, and lets the files of the settled entries among them stay whatever
// ends the run, in one step that no interrupt splits: a file whose line is out stays, one whose line
// is not is removed.
static void print_lines(ExtractRun& run, const std::string& lines) {
  bool held = begin_run_section();
  fputs(lines.c_str(), stdout);
  if (held) {
    run.printed = run.said;
    for (const std::string& path : run.unprinted) drop_temporary(path.c_str());
    run.unprinted.clear();
    put_in_place(run);
    end_run_section();
  }
}

// Calls off every entry after the head, waits for them, and removes what they made (and, when
// with_head, what the head's own worker made): the files first, then the folders, deepest first
// (a folder that holds anything else stays). They start again from nothing.
static void undo_later(ExtractRun& run, bool with_head = false) {
  std::deque<PipelineItem*>& items = run.pipeline.items;
  for (size_t i = 1; i < items.size(); i++) as_entry(items[i])->cancel.store(true);
  pipeline_drain(run.pipeline);
  std::vector<std::string> folders;
  for (size_t i = with_head ? 0 : 1; i < items.size(); i++) {
    ExtractItem* item = as_entry(items[i]);
    if (item->outcome == Outcome::written) remove_made_file(item->path);
    if (item->outcome == Outcome::replaced) {
      remove_made_file(item->temp_path);
      if (!item->old_name.empty()) remove_made_file(item->old_name);
      item->old_name.clear();
    }
    item->writing_failed = false;
    for (uint16_t length : item->folders_made) folders.push_back(item->path.substr(0, length));
    if (i > 0) {
      forget_work(run, item);
    } else {
      item->outcome = Outcome::none;
      item->folders_made.clear();
      item->made.clear();
      item->folder_identities.clear();
    }
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& folder : folders)
    if (remove_folder(folder.c_str()) == 0) drop_temporary(folder.c_str());
}

// Names of replaced files are removed by workers, a batch at a time: removing a file gives its
// space back, which costs as much as writing it on some file systems.
static const size_t kRemovalBatch = 32;

static void start_removals(ExtractRun& run) {
  if (run.to_remove.empty()) return;
  run.removals.push_back(std::make_unique<RemovalTask>());
  RemovalTask* removal = run.removals.back().get();
  removal->names.swap(run.to_remove);
  removal->task.run = [removal](int) {
    for (const std::string& name : removal->names) remove_made_file(name);
  };
  pool_submit(&removal->task);
  // Tasks that have run are let go from the front.
  while (!run.removals.empty() && pool_done(&run.removals.front()->task)) run.removals.pop_front();
}

static void remove_later(ExtractRun& run, std::string name) {
  run.to_remove.push_back(std::move(name));
  if (run.to_remove.size() >= kRemovalBatch) start_removals(run);
}

// Waits for every removal, once all are started.
static void finish_removals(ExtractRun& run) {
  start_removals(run);
  for (std::unique_ptr<RemovalTask>& removal : run.removals) pool_wait(&removal->task);
  run.removals.clear();
}

// Ends the run with the head's failure once the entries after it are undone.
[[noreturn]] static void fail_at_head(ExtractRun& run, ExtractItem* item, const Failure& failure) {
  undo_later(run);
  pipeline_print(run.pipeline);
  put_in_place(run);  // every line is out
  finish_removals(run);
  // A member that could not be read or decoded leaves its file empty; one that could not be
  // written leaves none, as a run that stops leaves no file cut off.
  if (item->outcome == Outcome::written && !item->writing_failed) drop_temporary(item->path.c_str());
  report_failure(failure, item->name.c_str());
}

// True when an entry after the head has made a folder or a file, and, when identity is given, when
// one of them is that file or folder.
static bool made_later(ExtractRun& run, const FileIdentity* identity) {
  std::deque<PipelineItem*>& items = run.pipeline.items;
  for (size_t i = 1; i < items.size(); i++) {
    ExtractItem* item = as_entry(items[i]);
    for (const FileIdentity& made : item->made)
      if (identity == nullptr || same_file(made, *identity)) return true;
  }
  return false;
}

// True when a folder on the head's path that its worker did not make was made by a later entry under
// another name (a file system that ignores case takes Dir\a into the dir that dir\b made): one
// processor would have made it under the head's name. Looked at by identity, with folder_lock held:
// a folder the head's worker found was there before, so a later entry that made it has recorded it
// under that lock, and the gate need not stop the workers.
static bool folder_made_later(ExtractRun& run, ExtractItem* head) {
  if (run.folder_tries.load() - (head->tried_folders.load() ? 1 : 0) <= 0) return false;
  std::lock_guard<std::mutex> hold(run.folder_lock);
  // Every maker but the head is a later entry (the earlier ones are retired); only those whose turn
  // began before the head's file was made can have made a folder on its path.
  auto may_count = [head](const ExtractItem* maker) {
    return maker != head && maker->folder_round <= head->rounds_seen;
  };
  if (std::none_of(run.folder_makers.begin(), run.folder_makers.end(), may_count)) return false;
  if (!head->found_folders_known) note_found_folders(head);
  const std::string& path = head->path;
  for (ExtractItem* maker : run.folder_makers) {
    if (!may_count(maker)) continue;
    for (const auto& [length, identity] : head->found_folders) {
      for (size_t k = 0; k < maker->folders_made.size() && k < maker->folder_identities.size(); k++) {
        if (!same_file(maker->folder_identities[k], identity)) continue;
        size_t made_length = maker->folders_made[k];
        if (made_length != length || maker->path.compare(0, length, path, 0, length) != 0) return true;
      }
    }
  }
  return false;
}

// Settles a head whose worker did not simply write a new file.
static void settle_head(ExtractRun& run, ExtractItem* item, bool redo) {
  pipeline_print(run.pipeline);
  bool out_of_memory = pipeline_out_of_memory(item->pipe) || item->failure.kind == FailureKind::no_memory;
  std::unique_lock<std::shared_mutex> hold(run.gate);
  bool interference = redo || made_later(run, nullptr);
  if (interference && item->outcome == Outcome::exists) {
    // What stands there was made by a later entry only when its identity is among theirs.
    FileIdentity identity;
    interference = path_identity(item->path.c_str(), &identity) != 0 || made_later(run, &identity);
  }
  if (!interference && !out_of_memory) {
    Failure failure = item->failure;
    if (item->outcome == Outcome::exists)
      failure = extract_here(run, item);
    else if (item->outcome == Outcome::create_failed)
      failure = system_failure(item->error);
    if (!failed(failure)) return;
    hold.unlock();
    fail_at_head(run, item, failure);
  }
  // Later entries may have changed what this one meets, or its worker lacked memory: undo them and
  // it, and do it again here, alone.
  hold.unlock();
  undo_later(run, true);
  Failure failure = extract_here(run, item);
  if (failed(failure)) fail_at_head(run, item, failure);
}

// Settles a head whose new file is to take the place of the file it replaces, as writing into it
// would have done: false when that cannot be (a later entry made the file that stood there, the
// worker lacked memory), and the head is then undone and done again alone.
static bool settle_replacement(ExtractRun& run, ExtractItem* item) {
  if (pipeline_out_of_memory(item->pipe) || item->failure.kind == FailureKind::no_memory) return false;
  if (run.creations.load() > 0) {
    std::unique_lock<std::shared_mutex> hold(run.gate);
    if (made_later(run, &item->replaced)) return false;
  }
  // A member that could not be written leaves the old file as it is (its new file goes at the end).
  if (failed(item->failure) && item->writing_failed) fail_at_head(run, item, item->failure);
  // The new file takes the old one's name once the entry's line is printed: a run that stops
  // before leaves the old file.
  run.renames.push_back({std::move(item->temp_path), item->path, std::move(item->old_name)});
  if (run.line_end <= run.printed) put_in_place(run);
  if (failed(item->failure)) fail_at_head(run, item, item->failure);
  return true;
}

// The head's work has run (an entry with nothing to write has none): it is settled when its worker
// did not simply write a new file.
static void retire_entry(ExtractRun& run, ExtractItem* item) {
  if (item->to_write) {
    if (item->outcome == Outcome::replaced) {
      if (!settle_replacement(run, item)) settle_head(run, item, true);
    } else {
      bool redo = item->outcome == Outcome::written && folder_made_later(run, item);
      bool clean = item->outcome == Outcome::written && !failed(item->failure) && !pipeline_out_of_memory(item->pipe);
      if (!clean || redo) settle_head(run, item, redo);
    }
    if (run.options.overwrite.mode == OverwriteMode::all) run.replace_all.store(true);
  }
  drop_folder_tries(run, item);
  if (item->created.exchange(false)) run.creations.fetch_sub(1);
  // A file stays registered as the run's until its line is printed.
  if (item->outcome == Outcome::written) {
    if (run.line_end <= run.printed)
      drop_temporary(item->path.c_str());
    else
      run.unprinted.push_back(std::move(item->path));
  }
}

// Adds an entry to the pipeline: its line at the front; its file made on a worker, or in place.
static void add_entry(ExtractRun& run, const char* name, uint32_t offset, const MemberPlace& place,
                      GateVerdict verdict) {
  auto record = std::make_shared<ExtractItem>();
  ExtractItem* item = record.get();
  item->name = name;
  item->offset = offset;
  item->place = place;
  item->to_write = verdict == GateVerdict::written;
  auto pipe = std::make_unique<PipelineItem>();
  item->pipe = pipe.get();
  pipe->record = record;
  pipe->owner = item;
  pipe->cost = 1;
  pipe->size = place.info.stored_size;
  if (item->to_write) {
    char path[kNameUtf8Room];
    stored_name_to_host_path(name, path, sizeof path);
    item->path = path;
    pipe->run = [&run, item](int worker) { extract_on_worker(run, item, *run.workers[static_cast<size_t>(worker)]); };
  }
  pipe->at_front = [&run, item] { show_line(run, item); };
  pipe->retire = [&run, item] { retire_entry(run, item); };
  pipeline_add(run.pipeline, std::move(pipe));
}

// The pipeline and one worker record per worker, and this thread's.
static void set_up(ExtractRun& run) {
  int workers = pool_worker_count();
  for (int i = 0; i <= workers; i++) run.workers.push_back(std::make_unique<MemberReader>());
  run.here = run.workers.back().get();
  // One thread reads every member in store order: reading ahead serves the next.
  run.here->window.in_order = workers == 1;
  PipelineLimits limits;
  limits.budget = kEntriesPerWorker * static_cast<size_t>(workers);
  limits.window = limits.budget;
  limits.ahead = kEntriesAhead;
  // Two workers are kept from the large members, so that the entries in order never wait behind
  // them all.
  limits.early_size = kEarlyMember;
  limits.early_max = workers > 3 ? static_cast<size_t>(workers - 2) : 1;
  limits.shown_size = kLargeMember;
  limits.print = [&run](const std::string& lines) { print_lines(run, lines); };
  pipeline_setup(run.pipeline, limits);
}

// Walks the entries that the reader hands out, each an item of the pipeline.
static DriverResult extract_entries(ExtractRun& run, ArchiveReader& reader) {
  set_up(run);
  run.replace_all.store(run.options.overwrite.mode == OverwriteMode::all);
  ArchiveEntry entry;
  Failure read;
  while (next_archive_entry(reader, &entry, &read)) {
    GateVerdict verdict = gate_verdict(run.options.selection, run.options.list_only, entry.entry.name);
    if (verdict == GateVerdict::filtered) continue;
    add_entry(run, entry.entry.name, entry.offset, entry.place, verdict);
  }
  // Everything before a cut of the index is done first, as one processor would have done it.
  pipeline_finish(run.pipeline);
  put_in_place(run);  // every line is out
  finish_removals(run);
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
  fputs(archive_head_text(reader).c_str(), stdout);
  return extract_entries(run, reader);
}
