// The rebuild driver. A pair build reads and encodes its files in pieces on the workers of the
// ordered pipeline; this thread prints every line, reports every failure and writes every chunk and
// entry in list order, so the archive and its lines are the same on any number of processors. The
// member whose turn it is goes into the store as its worker makes it; members ahead of it wait in
// memory within a budget and, past it, in a spill file beside the output.
#include "rebuild/archive_builder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"
#include "engine/ordered_pipeline.h"
#include "format/archive_format.h"
#include "format/member_codec.h"
#include "platform/platform.h"
#include "rebuild/file_list.h"

static const char kScanningLine[] = "- start recursive scanning\n";
static const char kCollectedLine[] = "- collected %d files\n";
static const char kImportLine[] = "- import %s\n";
static const char kNameHasBackslash[] =
    "\nError: the file name %s holds a backslash, which an archive reads as a folder separator\n";
static const char kNameNotUtf8[] = "\nError: the file name %s is not valid UTF-8\n";
static const char kNameTooLong[] =
    "\nError: the file name %s is longer than the 255 UTF-16 units an archive can store\n";
static const char kTooManyChunks[] = "\nError: the archive would hold more chunks than it can number\n";

// Source files are read in pieces of this size, and their packed data goes out in blocks of it.
static const uint32_t kReadPiece = 1u << 20;
static const uint32_t kPackedBlock = 1u << 20;
// The chunk store is written from a buffer of this size.
static const uint32_t kStoreBuffer = 1u << 20;
// Packed data waiting for its turn is held in memory up to this much, and per worker this much
// more, and spilled past it.
static const uint64_t kWaitingInMemory = 16ull << 20;
static const uint64_t kWaitingPerWorker = 5ull << 20;
// Source bytes of the files started and not yet written, at most (what may go to the spill file).
static const uint64_t kStartedBytes = 1ull << 30;
// Files started ahead of the one written next, per worker.
static const size_t kFilesPerWorker = 256;
// A file this large starts as early as the limits allow, largest first, so that it never holds up
// the end of a build.
static const uint64_t kEarlySize = 4u << 20;

uint64_t (*build_clock)() = current_filetime;
const char* build_spill_path = nullptr;
const char* build_scanning_alert = nullptr;

// What one thread reuses from file to file.
struct BuildWorker {
  CodecStream stream;
  GrowBuffer piece;
  GrowBuffer block;
};

static bool ready(BuildWorker& worker) {
  return try_ensure_capacity(worker.piece, kReadPiece) && try_ensure_capacity(worker.block, kPackedBlock);
}

// Reads the file at path in pieces and encodes it, handing the member (its header first, then the
// packed data) to sink; prints nothing. *member_size receives the member's length.
static Failure read_and_encode(const char* path, BuildWorker& worker, const ByteSink& sink, uint64_t* member_size) {
  if (!ready(worker)) return failure_of(FailureKind::no_memory);
  FILE* file = open_stream(path, "rb");
  if (file == nullptr) return system_failure(errno);
  FileStatus status;
  Failure result;
  if (stream_status(file, &status) != 0) {
    result = system_failure(errno);
  } else if (status.is_folder) {
    result = system_failure(EISDIR);
  } else if (status.size > UINT32_MAX) {
    result = failure_of(FailureKind::file_too_large, status.size);
  } else {
    uint32_t size = static_cast<uint32_t>(status.size);
    uint8_t header[kMemberHeaderSize];
    fill_member_header(header, size);
    MemberEncoder encoder;
    result = encode_begin(encoder, worker.stream, worker.block, size);
    if (!failed(result) && !sink(header, sizeof header)) result = failure_of(FailureKind::cancelled);
    uint32_t remaining = size;
    while (!failed(result)) {
      uint32_t piece = std::min(remaining, kReadPiece);
      size_t got = piece == 0 ? 0 : fread(worker.piece.data, 1, piece, file);
      if (got != piece) {
        result = failure_of(FailureKind::short_read, remaining - got);
        break;
      }
      remaining -= piece;
      result = encode_piece(encoder, worker.piece.data, piece, remaining == 0, sink);
      if (remaining == 0) break;
    }
    *member_size = encoder.packed + kMemberHeaderSize;
    if (!failed(result) && *member_size > UINT32_MAX) result = failure_of(FailureKind::member_too_large);
  }
  fclose(file);
  return result;
}

// Lays members into 512-byte chunks through one buffer: each chunk's header (next k + 1, prev k - 1
// or 0 for chunk 0), then its data, the last one of a member filled up with zero bytes.
struct ChunkWriter {
  FILE* out = nullptr;
  GrowBuffer buffer;
  uint32_t used = 0;
  uint64_t next_chunk = 0;  // the chunk the next member begins in
  uint32_t in_chunk = 0;    // data bytes in the chunk being filled
  uint32_t member_chunks = 0;
};

struct BuildRun;
[[noreturn]] static void fail_build(BuildRun& run, const Failure& failure, const char* name);

// Writes the chunks gathered so far; a store that does not take them ends the run.
static void flush_chunks(BuildRun& run, ChunkWriter& writer) {
  errno = 0;
  size_t written = fwrite(writer.buffer.data, 1, writer.used, writer.out);
  if (written != writer.used) fail_build(run, short_write_failure(writer.used - written, errno), nullptr);
  writer.used = 0;
}

static void put_bytes(BuildRun& run, ChunkWriter& writer, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    if (writer.used + kChunkHeaderSize + kBuildChunkSize > writer.buffer.capacity) flush_chunks(run, writer);
    if (writer.in_chunk == 0) {
      uint32_t k = static_cast<uint32_t>(writer.next_chunk + writer.member_chunks);
      put_le32(writer.buffer.data + writer.used, k + 1);
      put_le32(writer.buffer.data + writer.used + 4, k == 0 ? 0 : k - 1);
      writer.used += kChunkHeaderSize;
      writer.member_chunks++;
    }
    size_t piece = std::min<size_t>(count, kBuildChunkSize - writer.in_chunk);
    memcpy(writer.buffer.data + writer.used, bytes, piece);
    writer.used += static_cast<uint32_t>(piece);
    writer.in_chunk += static_cast<uint32_t>(piece);
    if (writer.in_chunk == kBuildChunkSize) writer.in_chunk = 0;
    bytes += piece;
    count -= piece;
  }
}

// Ends the member: fills its last chunk and gives its first chunk and chunk count; false when the
// chunks can no longer be numbered in 32 bits.
static bool end_member(ChunkWriter& writer, ZdxEntryInfo& info) {
  if (writer.in_chunk != 0) {
    uint32_t fill = kBuildChunkSize - writer.in_chunk;
    memset(writer.buffer.data + writer.used, 0, fill);
    writer.used += fill;
    writer.in_chunk = 0;
  }
  info.first_chunk = static_cast<uint32_t>(writer.next_chunk);
  info.chunk_count = writer.member_chunks;
  writer.next_chunk += writer.member_chunks;
  writer.member_chunks = 0;
  return writer.next_chunk <= UINT32_MAX;
}

// A block of packed data waiting for its turn: in memory, or in the spill file.
struct WaitingBlock {
  GrowBuffer bytes;
  uint64_t spill_offset = 0;
  uint32_t length = 0;
  bool spilled = false;
};

struct BuildItem {
  PipelineItem pipe;
  int index = 0;
  // Guarded by BuildRun::lock:
  std::vector<WaitingBlock> blocks;
  bool finished = false;
  bool turn = false;  // every earlier member is written: its blocks are taken as they come
  bool redo = false;  // the worker could not keep its blocks: the member is made again in its turn
  Failure failure;
  uint64_t member_size = 0;
};

struct BuildRun {
  std::vector<std::string> names;  // stored names, in list order
  char** paths = nullptr;          // host paths
  std::vector<uint64_t> sizes;     // as checked before the build
  std::vector<std::unique_ptr<BuildWorker>> workers;
  BuildWorker here;
  std::mutex lock;
  std::condition_variable changed;  // a block was added or a member finished
  uint64_t in_memory = 0;           // bytes of waiting blocks in memory (guarded by lock)
  uint64_t in_memory_budget = kWaitingInMemory;
  FILE* spill = nullptr;  // made when first needed (guarded by lock)
  uint64_t spill_end = 0;
  std::atomic<bool> stop{false};  // the run is ending: workers stop making blocks
  OrderedPipeline pipeline;
  std::vector<std::unique_ptr<BuildItem>> owned;  // by list position, from its start to its retirement
  ChunkWriter writer;
  std::string text;    // import lines not yet printed
  GrowBuffer entries;  // index entries not yet written
  uint32_t entries_used = 0;
  FILE* index = nullptr;
};

// Lines wait in memory up to this much before they are printed.
static const size_t kTextFlush = 8u << 10;

static void print_text(BuildRun& run) {
  if (run.text.empty()) return;
  fputs(run.text.c_str(), stdout);
  run.text.clear();
}

// Adds a file's import line; it is printed with the next ones, or before anything waits.
static void show_import(BuildRun& run, const char* name) {
  char line[sizeof kImportLine + kPathBufferSize];
  snprintf(line, sizeof line, kImportLine, name);
  run.text += line;
  if (run.text.size() >= kTextFlush) print_text(run);
}

// Keeps a block that a worker made: in memory while the budget allows or its turn has come, else
// in the spill file. False when it can be kept nowhere.
static bool keep_block(BuildRun& run, BuildItem* item, const uint8_t* bytes, size_t length) {
  if (run.stop.load()) return false;
  WaitingBlock block;
  block.length = static_cast<uint32_t>(length);
  std::unique_lock<std::mutex> hold(run.lock);
  bool in_memory = item->turn || run.in_memory + length <= run.in_memory_budget || build_spill_path == nullptr;
  if (in_memory) {
    run.in_memory += length;
    hold.unlock();
    if (!try_ensure_capacity(block.bytes, block.length)) {
      hold.lock();
      run.in_memory -= length;
      return false;
    }
    memcpy(block.bytes.data, bytes, length);
    hold.lock();
  } else {
    if (run.spill == nullptr) {
      // Registered as it is made: no end of the run, an interrupt included, leaves it behind, and
      // once the run is ending it is not made at all.
      run.spill = create_temporary_file(build_spill_path, TemporaryKind::file);
      if (run.spill == nullptr) return false;
    }
    block.spilled = true;
    block.spill_offset = run.spill_end;
    run.spill_end += length;
    hold.unlock();
    if (write_at(run.spill, block.spill_offset, bytes, length) != 0) return false;
    hold.lock();
  }
  item->blocks.push_back(std::move(block));
  hold.unlock();
  run.changed.notify_all();
  return true;
}

// A worker's part: the file read and encoded, its blocks kept for their turn.
static void import_on_worker(BuildRun& run, BuildItem* item, BuildWorker& worker) {
  bool kept = true;
  ByteSink sink = [&](const uint8_t* bytes, size_t length) { return kept = keep_block(run, item, bytes, length); };
  uint64_t member_size = 0;
  Failure result = read_and_encode(run.paths[item->index], worker, sink, &member_size);
  {
    std::lock_guard<std::mutex> hold(run.lock);
    item->finished = true;
    item->member_size = member_size;
    item->redo = !kept || result.kind == FailureKind::no_memory;
    item->failure = result;
  }
  run.changed.notify_all();
}

// Writes a block that waited into the store, and lets go of it.
static void write_block(BuildRun& run, WaitingBlock& block) {
  if (!block.spilled) {
    put_bytes(run, run.writer, block.bytes.data, block.length);
    std::lock_guard<std::mutex> hold(run.lock);
    run.in_memory -= block.length;
    return;
  }
  GrowBuffer& buffer = run.here.piece;
  if (!try_ensure_capacity(buffer, kReadPiece)) fail_build(run, failure_of(FailureKind::no_memory), nullptr);
  for (uint32_t done = 0; done < block.length;) {
    uint32_t piece = std::min(block.length - done, kReadPiece);
    int64_t got = read_at(run.spill, block.spill_offset + done, buffer.data, piece);
    if (got < 0) fail_build(run, system_failure(errno), nullptr);
    if (got < piece) fail_build(run, failure_of(FailureKind::short_read, piece - got), nullptr);
    put_bytes(run, run.writer, buffer.data, piece);
    done += piece;
  }
}

// Calls off the members being made and waits for them, then ends the run with the failure.
static void fail_build(BuildRun& run, const Failure& failure, const char* name) {
  run.stop.store(true);
  pipeline_drain(run.pipeline);
  print_text(run);
  report_failure(failure, name);
}

// Writes the index entries gathered so far; an index that does not take them ends the run.
static void flush_entries(BuildRun& run) {
  errno = 0;
  size_t written = fwrite(run.entries.data, 1, run.entries_used, run.index);
  if (written != run.entries_used) fail_build(run, short_write_failure(run.entries_used - written, errno), nullptr);
  run.entries_used = 0;
}

// Ends the member in the store and gathers its entry for the index.
static void write_entry(BuildRun& run, const char* name, uint64_t member_size, uint64_t build_time) {
  ZdxEntryInfo info;
  info.stored_size = static_cast<uint32_t>(member_size);
  if (!end_member(run.writer, info)) {
    run.stop.store(true);
    pipeline_drain(run.pipeline);
    print_text(run);
    fatal_message(kTooManyChunks);
  }
  info.time_1 = info.time_2 = info.time_3 = build_time;
  if (run.entries_used + kZdxEntryRoom > run.entries.capacity) flush_entries(run);
  // Every name was checked before the build began: it can be stored.
  run.entries_used += static_cast<uint32_t>(encode_zdx_entry(name, info, run.entries.data + run.entries_used));
}

// Writes the head's member into the store as its blocks come, and its entry into the index.
static void write_head(BuildRun& run, BuildItem* item, uint64_t build_time) {
  const char* name = run.names[static_cast<size_t>(item->index)].c_str();
  show_import(run, name);
  pipeline_start(run.pipeline, &item->pipe);
  {
    std::lock_guard<std::mutex> hold(run.lock);
    item->turn = true;
  }
  bool wrote = false;
  bool redo = false;
  for (;;) {
    std::vector<WaitingBlock> blocks;
    bool finished;
    {
      std::unique_lock<std::mutex> hold(run.lock);
      auto has_news = [item] { return item->finished || !item->blocks.empty(); };
      if (!has_news()) {
        // The lines so far are printed before this waits: a line never waits for its file.
        hold.unlock();
        print_text(run);
        hold.lock();
      }
      run.changed.wait(hold, has_news);
      blocks.swap(item->blocks);
      finished = item->finished;
      redo = item->redo;
      // Blocks kept before the worker gave up are not written: the member is made again.
      if (redo)
        for (WaitingBlock& block : blocks)
          if (!block.spilled) run.in_memory -= block.length;
    }
    if (!redo)
      for (WaitingBlock& block : blocks) {
        write_block(run, block);
        wrote = true;
      }
    if (finished) break;
  }
  pipeline_wait(run.pipeline, &item->pipe);
  Failure failure = item->failure;
  uint64_t member_size = item->member_size;
  if (redo && wrote) {
    // Memory gave out for a member already partly in the store: nothing to make it again from.
    failure = failure_of(FailureKind::no_memory);
  } else if (redo) {
    // Made again here, straight into the store: what one processor does.
    run.writer.member_chunks = 0;
    run.writer.in_chunk = 0;
    ByteSink sink = [&run](const uint8_t* bytes, size_t length) {
      put_bytes(run, run.writer, bytes, length);
      return true;
    };
    failure = read_and_encode(run.paths[item->index], run.here, sink, &member_size);
  }
  if (failed(failure)) fail_build(run, failure, name);
  write_entry(run, name, member_size, build_time);
}

// Ends the run, naming the path, when a collected file's name cannot be stored as it is: a host
// name with a backslash (it would come back as another path), or a name that is not UTF-8 or too
// long for the index.
static void check_recorded_name(const char* path, const char* name) {
  if (kHostSeparator != '\\' && strchr(path, '\\') != nullptr) fatal_message(kNameHasBackslash, path);
  uint16_t units[kNameUnitsMax];
  if (encode_entry_name(name, units) == 0) {
    static uint16_t any_length[kPathBufferSize + 1];
    if (utf8_to_utf16(name, any_length, kPathBufferSize + 1) == 0) fatal_message(kNameNotUtf8, name);
    fatal_message(kNameTooLong, name);
  }
}

// The sizes of the collected files (0 where the status cannot be had; the import says why), looked
// up on every worker at once.
static void look_up_sizes(BuildRun& run, int count, int workers) {
  run.sizes.assign(static_cast<size_t>(count), 0);
  auto look = [&run, count, workers](int slice) {
    for (int i = slice; i < count; i += workers) {
      FileStatus status;
      if (path_status(run.paths[i], &status) == 0) run.sizes[static_cast<size_t>(i)] = status.size;
    }
  };
  std::vector<PoolTask> tasks(static_cast<size_t>(workers));
  for (int slice = 0; slice < workers; slice++) {
    tasks[static_cast<size_t>(slice)].run = [look, slice](int) { look(slice); };
    pool_submit(&tasks[static_cast<size_t>(slice)]);
  }
  for (PoolTask& task : tasks) pool_wait(&task);
}

// Ends the run, naming the first file in list order that cannot be stored: its name, or a size
// beyond the 32-bit fields. Nothing of the archive is written before.
static void check_recorded_paths(BuildRun& run, int count) {
  for (int i = 0; i < count; i++) {
    const char* name = run.names[static_cast<size_t>(i)].c_str();
    check_recorded_name(run.paths[i], name);
    uint64_t size = run.sizes[static_cast<size_t>(i)];
    if (size > UINT32_MAX) report_failure(failure_of(FailureKind::file_too_large, size), name);
  }
}

// Appends the index trailer and writes the header again over the first, now with the chunk total.
static void finish_index(FILE* index, ZdxHeader& header, uint64_t total_chunks) {
  write_fill(index, kIndexTrailerByte, kIndexTrailerSize);
  header.total_chunks = static_cast<uint32_t>(total_chunks);
  flush_output(index);
  if (seek_stream(index, 0, SEEK_SET) != 0) fatal_system_error();
  write_zdx_header(index, header);
}

// True when file i may start now, within the pipeline's limits.
static bool fits(BuildRun& run, int i) {
  PipelineItem probe;
  probe.cost = run.sizes[static_cast<size_t>(i)];
  return pipeline_fits(run.pipeline, &probe);
}

// Makes the item of file i and starts it.
static BuildItem* start_item(BuildRun& run, int i) {
  std::unique_ptr<BuildItem>& owned = run.owned[static_cast<size_t>(i)];
  owned = std::make_unique<BuildItem>();
  BuildItem* item = owned.get();
  item->pipe.owner = item;
  item->index = i;
  item->pipe.cost = run.sizes[static_cast<size_t>(i)];
  item->pipe.run = [&run, item](int worker) { import_on_worker(run, item, *run.workers[static_cast<size_t>(worker)]); };
  pipeline_start(run.pipeline, &item->pipe);
  return item;
}

static int build_pair(FILE* data, FILE* index) {
  fputs(kScanningLine, stdout);
  if (build_scanning_alert != nullptr) fputs(build_scanning_alert, stdout);
  static char path[kPathBufferSize] = ".";
  scan_folder(path);
  BuildRun run;
  int count = 0;
  run.paths = file_list_get(&count);
  printf(kCollectedLine, count);

  run.names.resize(static_cast<size_t>(count));
  static char name[kPathBufferSize];
  for (int i = 0; i < count; i++) {
    host_path_to_stored_name(run.paths[i], name, sizeof name);
    run.names[static_cast<size_t>(i)] = name;
  }
  int workers = pool_worker_count();
  look_up_sizes(run, count, workers);
  check_recorded_paths(run, count);

  uint64_t build_time = build_clock();
  ZdxHeader header;
  header.version = kZdxVersion;
  header.chunk_size = kBuildChunkSize;
  header.total_chunks = 0;
  header.file_count = static_cast<uint32_t>(count);
  set_build_stamps(header, build_time);
  write_zdx_header(index, header);

  // The store is written from the chunk buffer alone, in large pieces; the entries go to the index
  // in pieces of the same size.
  setvbuf(data, nullptr, _IONBF, 0);
  run.writer.out = data;
  ensure_capacity(run.writer.buffer, kStoreBuffer);
  run.index = index;
  ensure_capacity(run.entries, kStoreBuffer);

  if (workers == 1) {
    // One processor: each file goes straight from its reading into the store.
    ByteSink sink = [&run](const uint8_t* bytes, size_t length) {
      put_bytes(run, run.writer, bytes, length);
      return true;
    };
    for (int i = 0; i < count; i++) {
      const char* shown = run.names[static_cast<size_t>(i)].c_str();
      show_import(run, shown);
      if (run.sizes[static_cast<size_t>(i)] >= kReadPiece) print_text(run);  // a long import shows at once
      uint64_t member_size = 0;
      Failure failure = read_and_encode(run.paths[i], run.here, sink, &member_size);
      if (failed(failure)) fail_build(run, failure, shown);
      write_entry(run, shown, member_size, build_time);
    }
  } else {
    for (int i = 0; i < workers; i++) run.workers.push_back(std::make_unique<BuildWorker>());
    run.in_memory_budget = kWaitingInMemory + kWaitingPerWorker * static_cast<uint64_t>(workers);
    pipeline_init(run.pipeline, kStartedBytes, kFilesPerWorker * static_cast<size_t>(workers));
    // The large files, largest first: each starts as soon as the limits allow.
    std::vector<int> large;
    for (int i = 0; i < count; i++)
      if (run.sizes[static_cast<size_t>(i)] >= kEarlySize) large.push_back(i);
    std::stable_sort(large.begin(), large.end(), [&run](int a, int b) {
      return run.sizes[static_cast<size_t>(a)] > run.sizes[static_cast<size_t>(b)];
    });
    run.owned.resize(static_cast<size_t>(count));
    std::vector<int> early;  // large files started before their turn, not yet done
    size_t early_max = workers > 3 ? static_cast<size_t>(workers - 2) : 1;
    size_t next_large = 0;
    int next_append = 0;
    for (int i = 0; i < count; i++) {
      // Start what the limits allow: the large files first, then the files in list order. Two
      // workers are kept from the large files, so that the files in list order, which the store
      // waits for, never wait behind them all.
      early.erase(std::remove_if(early.begin(), early.end(),
                                 [&](int k) {
                                   BuildItem* item = run.owned[static_cast<size_t>(k)].get();
                                   return item == nullptr || pipeline_done(&item->pipe);
                                 }),
                  early.end());
      for (; next_large < large.size() && early.size() < early_max; next_large++) {
        int k = large[next_large];
        if (k < next_append) continue;
        if (!fits(run, k)) break;
        start_item(run, k);
        early.push_back(k);
      }
      for (; next_append < count; next_append++) {
        BuildItem* item = run.owned[static_cast<size_t>(next_append)].get();
        if (item == nullptr) {
          if (next_append > i && !fits(run, next_append)) break;
          item = start_item(run, next_append);
        }
        pipeline_append(run.pipeline, &item->pipe);
      }
      write_head(run, run.owned[static_cast<size_t>(i)].get(), build_time);
      pipeline_retire(run.pipeline);
      run.owned[static_cast<size_t>(i)].reset();
    }
  }
  print_text(run);
  flush_chunks(run, run.writer);
  flush_entries(run);
  if (run.spill != nullptr) {
    fclose(run.spill);
    remove_file(build_spill_path);
    drop_temporary(build_spill_path);
  }
  finish_index(index, header, run.writer.next_chunk);
  return count;
}

int build_archive(FILE* data, FILE* index, const char* source) {
  if (source == nullptr) {
    use_large_buffer(index);
    return build_pair(data, index);
  }
  use_large_buffer(data);
  // A DAT file is one member in one piece.
  printf(kImportLine, source);
  BuildWorker worker;
  ByteSink sink = [data](const uint8_t* bytes, size_t length) {
    write_exact(data, bytes, static_cast<uint32_t>(length));
    return true;
  };
  uint64_t member_size = 0;
  Failure failure = read_and_encode(source, worker, sink, &member_size);
  if (failed(failure)) report_failure(failure, source);
  return 1;
}
