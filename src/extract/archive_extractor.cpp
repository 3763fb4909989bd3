// The extraction driver.
#include "extract/archive_extractor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <deque>
#include <functional>
#include <unordered_map>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/work_pool.h"
#include "extract/output_gate.h"
#include "format/archive_format.h"
#include "format/member_codec.h"

static const char kUnknownVersion[] = "\nAlert: the ZDX archive has an unknown version (%d)\n";
static const char kChunkSizeLine[] = "- chunk size: 0x%08x\n";
static const char kTableHead[] = "\n  offset   filesize   filename\n==============================\n";
static const char kDataTooBig[] = "\nError: the data to read (%d) is bigger than how much expected (%d)\n";
static const char kInvalidCompression[] = "\nError: invalid compression\n";
static const char kNotAnArchive[] = "\nError: the file is neither a ZDX/ZPK archive pair nor a DAT file\n";
static const char kDatTooLarge[] = "\nError: the DAT file is too large (%llu bytes)\n";
static const char kChunksOfNothing[] =
    "\nError: the entry %s can't be read: the archive's chunks hold 0 bytes\n";
static const char kChunksTooFew[] =
    "\nError: the entry %s can't be read: %u chunks of %u bytes can't hold its %u bytes\n";
static const char kEntryTooLarge[] =
    "\nError: the entry %s can't be read: its %u bytes and a chunk of %u bytes don't fit in memory\n";

// The name under which a DAT file's member is written.
static const char kDatOutputName[] = "unpacked.dat";

GrowBuffer gather_buffer;
GrowBuffer decoded_buffer;

// Decodes the first length bytes of gather_buffer, writes them to the file and closes it.
static void write_member(FILE* file, uint32_t length) {
  CodecResult result = decode_member(inflate_stream, gather_buffer.data, length, decoded_buffer);
  if (result.status == CodecStatus::rejected) fatal_message(kInvalidCompression);
  if (result.status != CodecStatus::ok) report_codec_failure(result);
  write_exact(file, decoded_buffer.data, result.length);
  close_output(file);
}

static int extract_dat(FILE* data) {
  FileStatus status;
  if (stream_status(data, &status) != 0) fatal_system_error();
  if (status.size > UINT32_MAX) fatal_message(kDatTooLarge, static_cast<unsigned long long>(status.size));
  uint32_t size = static_cast<uint32_t>(status.size);
  FILE* file = create_output(kDatOutputName, 0, size);
  if (file != nullptr) {
    ensure_capacity(gather_buffer, size);
    read_exact(data, gather_buffer.data, size);
    write_member(file, size);
  }
  return 1;
}

// Refuses, before anything is allocated or read for it, an entry whose chunks cannot hold its
// member: the letter of the chain walk would otherwise read undefined bytes, or up to 2^32 chunk
// headers when chunks hold nothing.
enum class Geometry { fits, chunks_of_nothing, chunks_too_few, too_large };

static Geometry entry_geometry(const ZdxEntryInfo& info, uint32_t chunk_size) {
  if (chunk_size == 0) return Geometry::chunks_of_nothing;
  if (static_cast<uint64_t>(info.chunk_count) * chunk_size < info.stored_size) return Geometry::chunks_too_few;
  if (static_cast<uint64_t>(chunk_size) + info.stored_size > UINT32_MAX) return Geometry::too_large;
  return Geometry::fits;
}

static void check_entry_geometry(const ZdxEntry& entry, uint32_t chunk_size) {
  const ZdxEntryInfo& info = entry.info;
  switch (entry_geometry(info, chunk_size)) {
    case Geometry::fits:
      return;
    case Geometry::chunks_of_nothing:
      fatal_message(kChunksOfNothing, entry.name);
    case Geometry::chunks_too_few:
      fatal_message(kChunksTooFew, entry.name, info.chunk_count, chunk_size, info.stored_size);
    case Geometry::too_large:
      fatal_message(kEntryTooLarge, entry.name, info.stored_size, chunk_size);
  }
}

// What following an entry's chain came to.
enum class GatherStatus { ok, seek_failed, short_read, data_too_big, no_memory };

struct GatherResult {
  GatherStatus status = GatherStatus::ok;
  int error = 0;           // errno of a failed seek
  uint32_t missing = 0;    // bytes a short read did not bring
  uint64_t gathered = 0;   // bytes gathered before the chunk that failed the guard
};

// Where the data stream stands, when this file knows it: a seek to where it stands already is
// left out, as it would cost a system call per chunk.
static const uint64_t kPositionUnknown = UINT64_MAX;
static uint64_t data_position = kPositionUnknown;

// Follows the entry's chain through the store into buffer, grown to chunk_size + stored_size
// bytes; prints nothing. A chunk is read only while the bytes gathered before it do not pass
// stored_size, so no read runs past the buffer.
static GatherResult gather_member(FILE* data, const ZdxEntryInfo& info, uint32_t chunk_size, GrowBuffer& buffer) {
  GatherResult result;
  if (!try_ensure_capacity(buffer, chunk_size + info.stored_size)) {
    result.status = GatherStatus::no_memory;
    return result;
  }
  uint64_t stride = static_cast<uint64_t>(chunk_size) + kChunkHeaderSize;
  uint32_t chunk = info.first_chunk;
  for (uint32_t i = 0; i < info.chunk_count; i++) {
    uint64_t chunk_start = chunk * stride;
    if (chunk_start != data_position) {
      data_position = kPositionUnknown;
      if (seek_stream(data, static_cast<int64_t>(chunk_start), SEEK_SET) != 0) {
        result.status = GatherStatus::seek_failed;
        result.error = errno;
        return result;
      }
    }
    data_position = kPositionUnknown;
    uint8_t header[kChunkHeaderSize];
    size_t got = fread(header, 1, sizeof header, data);
    if (got != sizeof header) {
      // next_chunk and prev_chunk are two fields: a shortfall is counted within the one cut.
      result.status = GatherStatus::short_read;
      result.missing = static_cast<uint32_t>(got < 4 ? 4 - got : sizeof header - got);
      return result;
    }
    // The guard stands between the chunk's header and its data.
    if (info.stored_size < result.gathered) {
      result.status = GatherStatus::data_too_big;
      return result;
    }
    got = fread(buffer.data + result.gathered, 1, chunk_size, data);
    if (got != chunk_size) {
      result.status = GatherStatus::short_read;
      result.missing = chunk_size - static_cast<uint32_t>(got);
      return result;
    }
    data_position = chunk_start + stride;
    chunk = get_le32(header);  // next_chunk; prev_chunk is not used
    result.gathered += chunk_size;
  }
  return result;
}

// Ends the run with the message of a failed gathering.
static void report_gather(const GatherResult& result, const ZdxEntryInfo& info, uint32_t chunk_size) {
  switch (result.status) {
    case GatherStatus::ok:
      return;
    case GatherStatus::seek_failed:
      errno = result.error;
      fatal_system_error();
    case GatherStatus::short_read:
      fatal_short_read(result.missing);
    case GatherStatus::data_too_big:
      fatal_message(kDataTooBig, static_cast<int32_t>(static_cast<uint32_t>(result.gathered + chunk_size)),
                    static_cast<int32_t>(info.stored_size));
    case GatherStatus::no_memory:
      errno = ENOMEM;
      fatal_system_error();
  }
}

// Handles one entry on this thread alone, through the whole gate: the way of any entry that needs
// a question or that cannot be gathered cleanly, once every earlier entry is done.
static void extract_entry_here(FILE* data, ZdxEntry& entry, uint32_t chunk_size, uint32_t offset) {
  FILE* file = create_output(entry.name, offset, entry.info.stored_size);
  if (file == nullptr) return;
  check_entry_geometry(entry, chunk_size);
  report_gather(gather_member(data, entry.info, chunk_size, gather_buffer), entry.info, chunk_size);
  write_member(file, entry.info.stored_size);
}


// One entry of an archive pair waiting for its turn to be shown, in index order. A member to be
// written is decoded and written by a worker; what the worker did is reported here in index
// order, and undone when an earlier entry fails, so the end state is what one thread leaves.
struct PendingEntry {
  PoolTask task;
  char line[kListingLineRoom];  // the listing line, printed when its turn comes
  bool to_write = false;        // a member that a worker decodes and writes under path
  char path[kNameUtf8Room];
  std::string key;              // path as the file system may see it (see conflict_key)
  ZdxEntry entry;               // the entry itself, for its name in the overwrite question
  uint32_t stored_size = 0;
  GrowBuffer stored;            // the entry's own buffers, given back by the worker
  GrowBuffer decoded;
  uint64_t reserved = 0;        // bytes counted against the in-flight budget
  // What the worker did:
  bool exists = false;          // the file exists already: decoded only, written after its question
  CodecResult result;
  std::vector<std::string> folders_made;
  bool file_made = false;
  int open_error = 0;           // errno of a failed open
  uint32_t write_missing = 0;   // bytes the file did not take
  int close_error = 0;          // errno of a failed close
};

// A path as a file system without regard to case may see it: ASCII letters in lower case, empty
// and "." components dropped, and the dots and blanks at a component's end dropped as Windows
// drops them. Two paths with one key may name one file.
static std::string conflict_key(const char* path) {
  std::string key;
  const char* c = path;
  while (*c != '\0') {
    while (*c == '\\' || *c == '/') c++;
    const char* start = c;
    while (*c != '\0' && *c != '\\' && *c != '/') c++;
    const char* end = c;
    while (end > start && (end[-1] == '.' || end[-1] == ' ')) end--;
    if (end == start) continue;  // "", "." and names of dots and blanks alone
    if (!key.empty()) key += '/';
    for (const char* k = start; k < end; k++) key += static_cast<char>(tolower(static_cast<unsigned char>(*k)));
  }
  return key;
}

// The entries waiting, the budget they hold and the keys of the files and folders that entries in
// flight write. A later entry whose file is among them, or whose path runs through one of those
// files or is one of those folders, waits for every entry before it first.
struct ExtractQueue {
  std::deque<PendingEntry*> entries;
  std::string text;             // listing lines shown but not yet printed: printed in one piece
  uint64_t in_flight = 0;
  std::unordered_map<std::string, int> files;    // key -> entries in flight that write it
  std::unordered_map<std::string, int> folders;  // key -> entries in flight below it
};

static void for_each_parent(const std::string& key, const std::function<void(const std::string&)>& visit) {
  for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) visit(key.substr(0, at));
}

static void count_key(std::unordered_map<std::string, int>& keys, const std::string& key, int change) {
  int& count = keys[key];
  count += change;
  if (count == 0) keys.erase(key);
}

static bool conflicts(const ExtractQueue& queue, const std::string& key) {
  if (queue.files.count(key) != 0 || queue.folders.count(key) != 0) return true;
  bool through_a_file = false;
  for_each_parent(key, [&](const std::string& parent) { through_a_file |= queue.files.count(parent) != 0; });
  return through_a_file;
}

// The decoding stream of each worker; never destroyed, as a run may end while workers use it.
static std::vector<CodecStream>* worker_streams = nullptr;

// Creates the entry's folders and file and writes its decoded contents, noting what failed.
static void write_decoded(PendingEntry* entry, bool known_absent) {
  make_parent_dirs(entry->path, &entry->folders_made, known_absent);
  FILE* file = open_stream(entry->path, "wb");
  if (file == nullptr) {
    entry->open_error = errno;
    return;
  }
  // Only a file that was not there before is removed again should an earlier entry fail.
  entry->file_made = known_absent;
  uint32_t length = entry->result.length;
  size_t written = length == 0 ? 0 : fwrite(entry->decoded.data, 1, length, file);
  if (written != length) {
    entry->write_missing = length - static_cast<uint32_t>(written);
  } else {
    uint64_t waiting = pending_output(file);
    if (fflush(file) != 0) entry->write_missing = static_cast<uint32_t>(waiting);
  }
  if (fclose(file) != 0 && entry->write_missing == 0) entry->close_error = errno;
}

// A worker's part: decode the member, then, unless its file exists already (which may need a
// question, asked in its turn), create its folders and file and write it.
static void decode_and_write(PendingEntry* entry, int worker) {
  // A path that has no status is absent: the common case of a fresh folder costs one query.
  FileStatus status;
  bool absent = path_status(entry->path, &status) != 0 && errno == ENOENT;
  entry->exists = !absent && readable_file_exists(entry->path);
  entry->result = decode_member((*worker_streams)[static_cast<size_t>(worker)], entry->stored.data,
                                entry->stored_size, entry->decoded);
  free(entry->stored.data);
  entry->stored = GrowBuffer();
  if (entry->exists || entry->result.status != CodecStatus::ok) return;
  write_decoded(entry, absent);
  free(entry->decoded.data);
  entry->decoded = GrowBuffer();
}

static void print_text(ExtractQueue& queue) {
  fputs(queue.text.c_str(), stdout);
  queue.text.clear();
}

// Waits for every entry still queued and removes the files and folders they made, latest first.
static void undo_queued(ExtractQueue& queue) {
  for (PendingEntry* entry : queue.entries)
    if (entry->to_write) pool_wait(&entry->task);
  for (auto it = queue.entries.rbegin(); it != queue.entries.rend(); ++it) {
    PendingEntry* entry = *it;
    if (entry->file_made) remove_file(entry->path);
    for (auto folder = entry->folders_made.rbegin(); folder != entry->folders_made.rend(); ++folder)
      remove_folder(folder->c_str());
  }
  forget_known_folders();
}

// Shows the oldest entry, waiting for its worker, and reports its failure as the entry would have
// failed on its own, after undoing what later entries did.
static void finish_oldest(ExtractQueue& queue) {
  PendingEntry* entry = queue.entries.front();
  queue.entries.pop_front();
  queue.in_flight -= entry->reserved;
  queue.text += entry->line;
  if (entry->to_write) {
    pool_wait(&entry->task);
    bool written = true;
    if (entry->exists) {
      // Every entry before this one is done: ask, as the entry on its own would, and write here.
      print_text(queue);
      written = confirm_overwrite(entry->entry.name, entry->path) == 0;
      if (written && entry->result.status == CodecStatus::ok) write_decoded(entry, false);
    }
    bool failed = entry->result.status != CodecStatus::ok || entry->open_error != 0 ||
                  entry->write_missing != 0 || entry->close_error != 0;
    if (written && failed) {
      before_fatal = nullptr;  // what is queued comes after this failure: it is undone, not finished
      print_text(queue);
      undo_queued(queue);
      if (entry->result.status != CodecStatus::ok) {
        open_output(entry->path);  // on its own, the file was opened before its member was decoded
        if (entry->result.status == CodecStatus::rejected) fatal_message(kInvalidCompression);
        report_codec_failure(entry->result);
      }
      if (entry->write_missing != 0) fatal_short_write(entry->write_missing);
      errno = entry->open_error != 0 ? entry->open_error : entry->close_error;
      fatal_system_error();
    }
    free(entry->decoded.data);
    count_key(queue.files, entry->key, -1);
    for_each_parent(entry->key, [&](const std::string& parent) { count_key(queue.folders, parent, -1); });
  }
  delete entry;
}

static void finish_all(ExtractQueue& queue) {
  while (!queue.entries.empty()) finish_oldest(queue);
  print_text(queue);
}

// The queue of the extraction under way, finished before a failure met on this thread is told.
static ExtractQueue* active_queue = nullptr;

static void finish_active_queue() {
  if (active_queue != nullptr) finish_all(*active_queue);
}

static int extract_pair(FILE* data, FILE* index) {
  ZdxHeader header = read_zdx_header(index);
  if (header.version != kZdxVersion) printf(kUnknownVersion, static_cast<int32_t>(header.version));
  printf(kChunkSizeLine, header.chunk_size);
  fputs(kTableHead, stdout);

  uint32_t stride32 = header.chunk_size + kChunkHeaderSize;
  ZdxEntry entry;
  if (pool_worker_count() == 1) {
    // One processor: every entry takes the whole way here, one after the other, in the two
    // buffers that only grow.
    for (uint32_t i = 0; i < header.file_count; i++) {
      read_zdx_entry(index, &entry);
      extract_entry_here(data, entry, header.chunk_size, entry.info.first_chunk * stride32);
    }
    return static_cast<int>(header.file_count);
  }

  if (worker_streams == nullptr) worker_streams = new std::vector<CodecStream>(static_cast<size_t>(pool_worker_count()));
  ExtractQueue queue;
  active_queue = &queue;
  before_fatal = finish_active_queue;
  for (uint32_t i = 0; i < header.file_count; i++) {
    read_zdx_entry(index, &entry);
    // The listing shows the offset as the 32-bit product, modulo 2^32.
    uint32_t offset = entry.info.first_chunk * stride32;
    GateVerdict verdict = gate_verdict(entry.name);
    if (verdict == GateVerdict::filtered) continue;

    PendingEntry* pending = new PendingEntry;
    format_listing_line(pending->line, sizeof pending->line, offset, entry.info.stored_size, entry.name);
    if (verdict == GateVerdict::listed) {
      if (queue.entries.empty()) {
        queue.text += pending->line;
        print_text(queue);
        delete pending;
        continue;
      }
      pending->reserved = sizeof(PendingEntry);
      while (!queue.entries.empty() && queue.in_flight + pending->reserved > pool_in_flight_budget())
        finish_oldest(queue);
      queue.in_flight += pending->reserved;
      queue.entries.push_back(pending);
      continue;
    }

    // A worker takes what makes a new file, needs no question and gathers cleanly; anything else
    // (an existing file, a path an entry in flight also uses, a damaged entry) waits for every
    // entry before it and then takes the whole way here.
    stored_name_to_host_path(entry.name, pending->path, sizeof pending->path);
    pending->key = conflict_key(pending->path);
    bool fits = entry_geometry(entry.info, header.chunk_size) == Geometry::fits;
    if (!fits || conflicts(queue, pending->key) ||
        gather_member(data, entry.info, header.chunk_size, pending->stored).status != GatherStatus::ok) {
      free(pending->stored.data);
      delete pending;
      finish_all(queue);
      extract_entry_here(data, entry, header.chunk_size, offset);
      continue;
    }

    pending->to_write = true;
    pending->entry = entry;
    pending->stored_size = entry.info.stored_size;
    pending->reserved = sizeof(PendingEntry) + static_cast<uint64_t>(pending->stored.capacity) +
                        decoded_size_bound(pending->stored.data, entry.info.stored_size);
    pending->task.run = [pending](int worker) { decode_and_write(pending, worker); };
    while (!queue.entries.empty() && queue.in_flight + pending->reserved > pool_in_flight_budget()) {
      print_text(queue);
      finish_oldest(queue);
    }
    queue.in_flight += pending->reserved;
    count_key(queue.files, pending->key, 1);
    for_each_parent(pending->key, [&](const std::string& parent) { count_key(queue.folders, parent, 1); });
    queue.entries.push_back(pending);
    pool_submit(&pending->task);
    // Show what is ready at the front without waiting.
    while (!queue.entries.empty() && (!queue.entries.front()->to_write || pool_done(&queue.entries.front()->task)))
      finish_oldest(queue);
    print_text(queue);
  }
  finish_all(queue);
  before_fatal = nullptr;
  active_queue = nullptr;
  return static_cast<int>(header.file_count);
}

int extract_archive(FILE* data, FILE* index) {
  forget_known_folders();  // they are known for the working directory of this extraction only
  use_large_buffer(data);
  if (index != nullptr) use_large_buffer(index);
  uint8_t magic[kMemberMagicSize];
  read_exact(data, magic, sizeof magic);
  if (seek_stream(data, -static_cast<int64_t>(sizeof magic), SEEK_CUR) != 0) fatal_system_error();
  data_position = 0;
  if (index != nullptr) return extract_pair(data, index);
  if (memcmp(magic, kMemberMagic, kMemberMagicSize) != 0) fatal_message(kNotAnArchive);
  return extract_dat(data);
}
