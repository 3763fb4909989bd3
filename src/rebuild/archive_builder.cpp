// The rebuild driver. A pair build reads and encodes its files in pieces on the workers of the
// ordered pipeline; this thread, the one writer, prints every line, reports every failure and
// writes every member's chunks and entry in list order, so the archive and its lines are the same
// on any number of processors. Workers hand their blocks to the engine's block pool: members ahead
// of their turn wait there (in memory within a budget, past it in its spill files beside the output,
// past that their workers wait), and the member in its turn goes to this thread as it is made, so
// a slow store slows its worker and nothing piles up.
#include "rebuild/archive_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"
#include "core/report_sink.h"
#include "core/temporaries.h"
#include "engine/block_pool.h"
#include "engine/ordered_pipeline.h"
#include "format/archive_format.h"
#include "format/member_codec.h"
#include "platform/platform.h"
#include "rebuild/file_list.h"

static const char kNameHasBackslash[] =
    "\nError: the file name %s holds a backslash, which an archive reads as a folder separator\n";
static const char kNameNotUtf8[] = "\nError: the file name %s is not valid UTF-8\n";
static const char kNameTooLong[] =
    "\nError: the file name %s is longer than the 255 UTF-16 units an archive can store\n";
static const char kTooManyChunks[] = "\nError: the archive would hold more chunks than it can number\n";

// Source files are read in pieces of this size, and their packed data goes out in blocks of it.
static const uint32_t kReadPiece = 1u << 20;
static const uint32_t kPackedBlock = 1u << 20;
// The chunk store is written from a buffer of this size; each time this much more has been
// written, the system is asked to start writing it to the disk.
static const uint32_t kStoreBuffer = 1u << 20;
static const uint64_t kWritebackStep = 8ull << 20;
// Packed data waiting for its turn is held in memory up to this much, and per worker this much
// more; past it, it goes to the spill files, and past that the workers wait.
static const uint64_t kWaitingInMemory = 16ull << 20;
static const uint64_t kWaitingPerWorker = 5ull << 20;
// The spill files hold blocks in slots of one packed block each, reused once written, and at most
// this much at once. The first is named by the front end, the others beside it with this role.
static const uint64_t kSpillMax = 512ull << 20;
static const char kSpillRole[] = "spill";
// Source bytes of the files started and not yet written, at most.
static const uint64_t kStartedBytes = 1ull << 30;
// Files listed ahead of the one written next, at most: this many per worker, and at least this
// many in all. Every one of them may be started, so that the small files after a run of large ones
// keep the workers busy while the writer still waits for those.
static const size_t kFilesPerWorker = 256;
static const size_t kFilesAhead = 8192;
// A file this large starts as early as the limits allow, the largest first, so that it never holds
// up the end of a build (what it makes ahead of its turn waits in the block pool; a file whose turn
// comes before any worker has taken it is made by this thread).
static const uint64_t kEarlySize = 4u << 20;

// What one thread reuses from file to file.
struct BuildWorker {
  CodecStream stream;
  GrowBuffer piece;
  GrowBuffer block;
};

static bool ready(BuildWorker& worker) {
  return try_ensure_capacity(worker.piece, kReadPiece) && try_ensure_capacity(worker.block, kPackedBlock);
}

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using OwnedFile = std::unique_ptr<FILE, FileCloser>;

// Reads the file at path in pieces and encodes it, handing the member (its header first, then the
// packed data) to sink; prints nothing. *member_size receives the member's length.
static Failure read_and_encode(const char* path, BuildWorker& worker, const ByteSink& sink, uint64_t* member_size) {
  if (!ready(worker)) return failure_of(FailureKind::no_memory);
  OwnedFile file(open_stream(path, "rb"));
  if (file == nullptr) return system_failure(errno);
  FileStatus status;
  if (stream_status(file.get(), &status) != 0) return system_failure(errno);
  if (status.is_folder) return system_failure(EISDIR);
  if (status.size > UINT32_MAX) return failure_of(FailureKind::file_too_large, status.size);
  uint32_t size = static_cast<uint32_t>(status.size);
  uint8_t header[kMemberHeaderSize];
  write_member_header(header, size);
  MemberEncoder encoder;
  Failure result = encode_begin(encoder, worker.stream, worker.block, size);
  if (!failed(result) && !sink(header, sizeof header)) result = failure_of(FailureKind::cancelled);
  uint32_t remaining = size;
  while (!failed(result)) {
    uint32_t piece = std::min(remaining, kReadPiece);
    size_t got = piece == 0 ? 0 : fread(worker.piece.data, 1, piece, file.get());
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
  return result;
}

// Lays members into 512-byte chunks through one buffer: each chunk's header, then its data, the
// last one of a member filled up with zero bytes. Only this thread, the one writer, writes.
struct ChunkWriter {
  FILE* out = nullptr;
  GrowBuffer buffer;
  uint32_t used = 0;
  uint64_t next_chunk = 0;  // the chunk the next member begins in
  uint32_t in_chunk = 0;    // data bytes in the chunk being filled
  uint32_t member_chunks = 0;
  uint64_t flushed = 0;       // bytes written to the store
  uint64_t written_back = 0;  // of them, the bytes whose writeback has been started
  Failure failure;            // the store did not take what it was given
};

// Writes the chunks gathered so far, and has the system start writing them to the disk once enough
// has gathered, so that the final sync finds little left; false when the store does not take them.
static bool flush_chunks(ChunkWriter& writer) {
  errno = 0;
  size_t written = fwrite(writer.buffer.data, 1, writer.used, writer.out);
  if (written != writer.used) {
    writer.failure = short_write_failure(writer.used - written, errno);
    return false;
  }
  writer.flushed += writer.used;
  writer.used = 0;
  if (writer.flushed - writer.written_back >= kWritebackStep) {
    start_writeback(writer.out, writer.written_back, writer.flushed - writer.written_back);
    writer.written_back = writer.flushed;
  }
  return true;
}

// Lays bytes of the member into the chunks.
static bool put_bytes(ChunkWriter& writer, const uint8_t* bytes, size_t count) {
  if (failed(writer.failure)) return false;
  while (count > 0) {
    if (writer.used + kChunkHeaderSize + kBuildChunkSize > writer.buffer.capacity && !flush_chunks(writer))
      return false;
    if (writer.in_chunk == 0) {
      write_chunk_header(writer.buffer.data + writer.used,
                         static_cast<uint32_t>(writer.next_chunk + writer.member_chunks));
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
  return true;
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

struct BuildItem {
  PairMember own;  // the member, when the item holds it
  const PairMember* member = nullptr;
  PipelineItem* pipe = nullptr;
  BlockStream stream;  // what its worker made before and in its turn, for the writer
  // Set by the work, read once it has run:
  Failure failure;
  uint64_t member_size = 0;
};

struct BuildRun {
  BlockPool pool;
  OrderedPipeline pipeline;
  ChunkWriter writer;
  BlockWriter to_store;  // lays bytes into the store's chunks
  GrowBuffer entries;    // index entries not yet written
  uint32_t entries_used = 0;
  FILE* data = nullptr;
  FILE* index = nullptr;
  ZdxHeader header;
  uint64_t build_time = 0;
  std::string spill_path;  // empty: no spill file
  // The spill files' names, and those made so far, in the order they were made.
  std::vector<std::string> spill_paths;
  std::vector<FILE*> spills;
  DriverResult failure;  // what stopped the build: nothing more is said or written
  ReportSink report;
};

// The work of an item: the member made, on a worker into its stream for the writer, or here (in
// its turn, the one-processor way) straight into the store.
static void make_member(BuildRun& run, BuildItem* item, int worker) {
  bool here = !on_pool_worker();
  ByteSink sink;
  if (here)
    sink = run.to_store;
  else
    sink = [&run, item](const uint8_t* bytes, size_t length) {
      return block_put(run.pool, item->stream, bytes, length);
    };
  try {
    item->failure = item->member->make(worker, sink, &item->member_size);
  } catch (const std::bad_alloc&) {
    item->failure = failure_of(FailureKind::no_memory);
  }
  if (!here) block_end(run.pool, item->stream);
}

// Calls off the members being made and waits for them, with every line printed.
static void stop_workers(BuildRun& run) {
  block_pool_stop(run.pool);
  pipeline_stop(run.pipeline);
}

// Stops the build with its failure once the workers have stopped: the driver returns it.
static void fail_build(BuildRun& run, DriverResult failure) {
  stop_workers(run);
  block_pool_close(run.pool);
  if (!failed(run.failure)) run.failure = std::move(failure);
  pipeline_fail(run.pipeline);
}

static void fail_build(BuildRun& run, const Failure& failure, const char* name) {
  fail_build(run, DriverResult(failure, name));
}

// Writes the index entries gathered so far; false when the index does not take them (the build is
// stopped).
static bool flush_entries(BuildRun& run) {
  errno = 0;
  size_t written = fwrite(run.entries.data, 1, run.entries_used, run.index);
  if (written != run.entries_used) {
    fail_build(run, short_write_failure(run.entries_used - written, errno), stream_name(run.index));
    return false;
  }
  run.entries_used = 0;
  return true;
}

// Ends the member in the store and gathers its entry for the index.
static void write_entry(BuildRun& run, const PairMember& member, uint64_t member_size) {
  const char* name = member.name.c_str();
  ZdxEntryInfo info;
  info.stored_size = static_cast<uint32_t>(member_size);
  if (!end_member(run.writer, info)) {
    fail_build(run, refusal(kTooManyChunks));
    return;
  }
  info.time_1 = info.time_2 = info.time_3 = run.build_time;
  if (member.own_times) {
    info.time_1 = member.times[0];
    info.time_2 = member.times[1];
    info.time_3 = member.times[2];
  }
  if (run.entries_used + kZdxEntryRoom > run.entries.capacity && !flush_entries(run)) return;
  // Every name was checked before the build began: it can be stored.
  run.entries_used += static_cast<uint32_t>(write_zdx_entry(run.entries.data + run.entries_used, name, info));
}

// A member reaches the front: its line, and its blocks go into the store from now on.
static void member_at_front(BuildRun& run, BuildItem* item) {
  if (item->member->imported) {
    Report line = named_report(ReportLine::import, item->member->name.c_str());
    pipeline_say(run.pipeline, report_text(run.report, line).c_str());
  }
  block_turn(run.pool, item->stream);
}

// Writes what the front member's worker has made so far into the store, waiting for more; false
// once the member has ended or the store has failed (its workers are then stopped).
static bool serve_front(BuildRun& run, BuildItem* item) {
  bool ended = false;
  Failure result = block_serve(run.pool, item->stream, run.to_store, &ended);
  if (!failed(result)) return !ended;
  if (!failed(run.writer.failure)) run.writer.failure = result;  // a spilled block that cannot be read back
  block_pool_stop(run.pool);
  return false;
}

// A member's work has run: what its worker made goes into the store; a member its worker could not
// make (no memory, or a block kept nowhere) is made again here from its start, the one-processor
// way, since nothing of it is in the store yet; a failure stops the build, else the entry follows.
static void member_retired(BuildRun& run, BuildItem* item) {
  const char* name = item->member->name.c_str();
  if (item->pipe->run && !item->pipe->ran_here && !failed(run.writer.failure)) {
    bool cut_short =
        item->stream.lost || pipeline_out_of_memory(item->pipe) || item->failure.kind == FailureKind::no_memory;
    if (cut_short && item->stream.written == 0) {
      block_drop(run.pool, item->stream);
      item->failure = Failure();
      pipeline_run_here(run.pipeline, item->pipe);
    } else if (!failed(item->failure)) {
      while (serve_front(run, item)) {
      }
    } else {
      block_drop(run.pool, item->stream);
    }
  }
  // Here as well, memory that cannot be had stops the build, the one-processor way.
  if (pipeline_out_of_memory(item->pipe)) item->failure = failure_of(FailureKind::no_memory);
  if (failed(run.writer.failure)) return fail_build(run, run.writer.failure, stream_name(run.writer.out));
  if (failed(item->failure)) return fail_build(run, item->failure, name);
  write_entry(run, *item->member, item->member_size);
}

// The refusal, naming the path, of a collected file's name that cannot be stored as it is: a host
// name with a backslash (it would come back as another path), or a name that is not UTF-8 or too
// long for the index; a count of 0 when it can.
static DriverResult check_recorded_name(const char* path, const char* name) {
  if (kHostSeparator != '\\' && strchr(path, '\\') != nullptr) return refusal(kNameHasBackslash, path);
  uint16_t units[kNameUnitsMax];
  if (encode_entry_name(name, units) != 0) return DriverResult();
  std::vector<uint16_t> any_length(kPathBufferSize + 1);
  if (utf8_to_utf16(name, any_length.data(), kPathBufferSize + 1) == 0) return refusal(kNameNotUtf8, name);
  return refusal(kNameTooLong, name);
}

// The refusal of the first file in list order that cannot be stored: its name, or a size beyond
// the 32-bit fields; a count of 0 when every one can. Nothing of the archive is written before.
template <typename Members>
static DriverResult check_recorded_paths(const std::vector<std::string>& paths, const Members& members) {
  for (size_t i = 0; i < paths.size(); i++) {
    const char* name = members[i].name.c_str();
    DriverResult checked = check_recorded_name(paths[i].c_str(), name);
    if (failed(checked)) return checked;
    uint64_t size = members[i].cost;
    if (size > UINT32_MAX) return DriverResult(failure_of(FailureKind::file_too_large, size), name);
  }
  return DriverResult();
}

// Appends the index trailer and writes the header again over the first, now with the chunk total.
static Failure finish_index(FILE* index, ZdxHeader& header, uint64_t total_chunks) {
  Failure failure = write_filled(index, kIndexTrailerByte, kIndexTrailerSize);
  if (failed(failure)) return failure;
  header.total_chunks = static_cast<uint32_t>(total_chunks);
  failure = flush_stream(index);
  if (failed(failure)) return failure;
  if (seek_stream(index, 0, SEEK_SET) != 0) return system_failure(errno);
  return write_zdx_header(index, header);
}

DriverResult write_pair(FILE* data, FILE* index, const std::vector<PairMember>& members, const BuildOptions& options) {
  PairSource source;
  source.count = members.size();
  // The list stays: each member is handed out as a copy, its maker's captures shared.
  source.member = [&members](size_t i) { return members[i]; };
  for (size_t i = 0; i < members.size(); i++)
    if (members[i].cost >= kEarlySize) source.early.push_back(i);
  return write_pair(data, index, source, options);
}

// Sets a pair's writing up, with nothing written yet: the store's writer, the block pool and the
// pipeline, which holds its items back (they start, but none is written) until open_pair. False
// when the buffers cannot be had (nothing is started then).
static bool begin_pair(BuildRun& run, FILE* data, FILE* index, const BuildOptions& options) {
  // The store is written from the chunk buffer alone, in large pieces; the entries go to the index
  // in pieces of the same size.
  setvbuf(data, nullptr, _IONBF, 0);
  run.data = data;
  run.writer.out = data;
  run.index = index;
  if (!try_ensure_capacity(run.writer.buffer, kStoreBuffer) || !try_ensure_capacity(run.entries, kStoreBuffer)) {
    run.failure = DriverResult(failure_of(FailureKind::no_memory), nullptr);
    return false;
  }
  run.spill_path = options.spill_path;
  run.report = options.report;
  run.to_store = [&run](const uint8_t* bytes, size_t length) { return put_bytes(run.writer, bytes, length); };

  int workers = pool_worker_count();
  BlockPoolLimits kept;
  kept.memory = kWaitingInMemory + kWaitingPerWorker * static_cast<uint64_t>(workers);
  if (!run.spill_path.empty()) {
    kept.spill = kSpillMax;
    try {
      run.spill_paths.push_back(run.spill_path);
      while (run.spill_paths.size() < kSpillFiles)
        run.spill_paths.push_back(temporary_name_beside(run.spill_path, kSpillRole));
      run.spills.reserve(kSpillFiles);
    } catch (const std::bad_alloc&) {
      run.spill_paths.clear();  // no spill: blocks wait for room instead
    }
    // Each registered as it is made (under the pool's lock): no end of the run, an interrupt
    // included, leaves it behind, and once the run is ending it is not made at all.
    kept.open_spill = [&run]() -> FILE* {
      if (run.spills.size() == run.spill_paths.size()) return nullptr;
      FILE* spill = create_temporary_file(run.spill_paths[run.spills.size()].c_str(), TemporaryKind::file);
      if (spill != nullptr) run.spills.push_back(spill);
      return spill;
    };
    kept.close_spill = [&run](FILE* spill) {
      size_t i = static_cast<size_t>(std::find(run.spills.begin(), run.spills.end(), spill) - run.spills.begin());
      fclose(spill);
      remove_file(run.spill_paths[i].c_str());
      drop_temporary(run.spill_paths[i].c_str());
    };
  }
  block_pool_setup(run.pool, kept);
  PipelineLimits limits;
  limits.budget = kStartedBytes;
  limits.window = std::max(kFilesAhead, kFilesPerWorker * static_cast<size_t>(workers));
  limits.ahead = limits.window;
  // Two workers are kept from the large members, so that the members in order, which the store
  // waits for, never wait behind them all.
  limits.early_size = kEarlySize;
  limits.early_max = workers > 3 ? static_cast<size_t>(workers - 2) : 1;
  limits.shown_size = kReadPiece;  // a long import shows at once
  const ReportSink& sink = run.report;
  limits.print = [&sink](const std::string& lines) { report_lines(sink, lines); };
  pipeline_setup(run.pipeline, limits);
  pipeline_hold(run.pipeline, true);
  return true;
}

// Writes the provisional header of a pair of count members built at build_time, and lets the
// items go: from now on they are written, in order. False when the index does not take the
// header (the build is stopped).
static bool open_pair(BuildRun& run, uint32_t count, uint64_t build_time) {
  run.build_time = build_time;
  run.header.version = kZdxVersion;
  run.header.chunk_size = kBuildChunkSize;
  run.header.total_chunks = 0;
  run.header.file_count = count;
  set_build_stamps(run.header, build_time);
  Failure written = write_zdx_header(run.index, run.header);
  if (failed(written)) {
    fail_build(run, written, stream_name(run.index));
    return false;
  }
  pipeline_hold(run.pipeline, false);
  return true;
}

// The pipeline's item for the member at index in the list, which it holds.
static std::unique_ptr<PipelineItem> item_of(BuildRun& run, PairMember member, size_t index) {
  auto record = std::make_shared<BuildItem>();
  BuildItem* item = record.get();
  item->stream.order = index;
  item->own = std::move(member);
  item->member = &item->own;
  auto pipe = std::make_unique<PipelineItem>();
  item->pipe = pipe.get();
  pipe->record = record;
  pipe->cost = item->own.cost;
  pipe->size = item->own.cost;
  pipe->here = item->own.in_turn;
  BuildRun* of = &run;
  pipe->run = [of, item](int worker) { make_member(*of, item, worker); };
  pipe->at_front = [of, item] { member_at_front(*of, item); };
  pipe->serve = [of, item] { return serve_front(*of, item); };
  pipe->retire = [of, item] { member_retired(*of, item); };
  return pipe;
}

// Ranks the large members, given in list order, for their early start: as many as start at once
// (early_max) the largest first, so that the longest work starts at once; the others after them,
// in list order, so that those that start last, and end last, are those the writer takes last,
// and it writes the ones before while they are made.
static void rank_large(std::vector<std::unique_ptr<PipelineItem>>& items, size_t early_max) {
  std::vector<PipelineItem*> by_size;
  for (std::unique_ptr<PipelineItem>& item : items) by_size.push_back(item.get());
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const PipelineItem* a, const PipelineItem* b) { return a->size > b->size; });
  const uint64_t first = 1ull << 63;  // above every rank in list order, each below it by its place
  for (size_t k = 0; k < by_size.size(); k++) by_size[k]->rank = k < early_max ? first + by_size[k]->size : 0;
  uint64_t next = first - 1;
  for (std::unique_ptr<PipelineItem>& item : items)
    if (item->rank == 0) item->rank = next--;
}

// Adds the source's members from the first on, in list order; the large ones among them are known
// from the start, wherever they stand in the list: they are ranked and foreseen first, and start as
// the limits allow, so that none holds up the end of the build.
static void add_members(BuildRun& run, const PairSource& source, size_t first) {
  std::unordered_map<size_t, PipelineItem*> large;
  std::unordered_map<size_t, PairMember> asked;  // asked early, not large: added in their turn
  std::vector<std::unique_ptr<PipelineItem>> ranked;
  if (run.pipeline.workers > 1)
    for (size_t i : source.early) {
      if (i < first) continue;
      PairMember member = source.member(i);
      if (member.cost >= kEarlySize)
        ranked.push_back(item_of(run, std::move(member), i));
      else
        asked.emplace(i, std::move(member));
    }
  // Foreseen in the order of their ranks: each may start as soon as it is foreseen.
  rank_large(ranked, run.pipeline.limits.early_max);
  std::stable_sort(
      ranked.begin(), ranked.end(),
      [](const std::unique_ptr<PipelineItem>& a, const std::unique_ptr<PipelineItem>& b) { return a->rank > b->rank; });
  for (std::unique_ptr<PipelineItem>& item : ranked) {
    size_t i = static_cast<size_t>(static_cast<BuildItem*>(item->record.get())->stream.order);
    large[i] = pipeline_foresee(run.pipeline, std::move(item));
  }
  for (size_t i = first; i < source.count && !failed(run.failure); i++) {
    auto foreseen = large.find(i);
    auto waiting = asked.find(i);
    if (foreseen != large.end()) {
      pipeline_add_foreseen(run.pipeline, foreseen->second);
    } else if (waiting != asked.end()) {
      pipeline_add(run.pipeline, item_of(run, std::move(waiting->second), i));
      asked.erase(waiting);
    } else {
      pipeline_add(run.pipeline, item_of(run, source.member(i), i));
    }
  }
}

// Retires every item, then writes the index trailer and the header again with the chunk total,
// the store's last chunks and the index on their way to the disk.
static DriverResult finish_pair(BuildRun& run, int count) {
  pipeline_finish(run.pipeline);
  if (failed(run.failure)) return run.failure;
  if (!flush_chunks(run.writer)) fail_build(run, run.writer.failure, stream_name(run.writer.out));
  if (failed(run.failure)) return run.failure;
  start_writeback(run.data, run.writer.written_back, run.writer.flushed - run.writer.written_back);
  if (!flush_entries(run)) return run.failure;
  block_pool_close(run.pool);
  Failure finished = finish_index(run.index, run.header, run.writer.next_chunk);
  if (!failed(finished)) finished = flush_stream(run.index);
  if (failed(finished)) return DriverResult(finished, stream_name(run.index));
  start_writeback(run.index, 0, 0);
  return count;
}

DriverResult write_pair(FILE* data, FILE* index, const PairSource& source, const BuildOptions& options) {
  uint64_t build_time = options.clock();
  BuildRun run;
  if (!begin_pair(run, data, index, options)) return run.failure;
  if (!open_pair(run, static_cast<uint32_t>(source.count), build_time)) return run.failure;
  add_members(run, source, 0);
  return finish_pair(run, static_cast<int>(source.count));
}

// One reader and encoder per worker, and this thread's last, shared by the members' makers.
using BuildReaders = std::shared_ptr<std::vector<std::unique_ptr<BuildWorker>>>;
static BuildReaders make_readers() {
  auto readers = std::make_shared<std::vector<std::unique_ptr<BuildWorker>>>();
  for (int i = 0; i <= pool_worker_count(); i++) readers->push_back(std::make_unique<BuildWorker>());
  return readers;
}

// The member of a collected file: its stored name, its size, the import line, made by reading and
// encoding the file at its host path.
static PairMember file_member(const std::string& path, const char* stored, uint64_t size, const BuildReaders& readers) {
  PairMember member;
  member.name = stored;
  member.cost = size;
  member.imported = true;
  member.make = [readers, path](int worker, const ByteSink& sink, uint64_t* member_size) {
    return read_and_encode(path.c_str(), *(*readers)[static_cast<size_t>(worker)], sink, member_size);
  };
  return member;
}

// Reports the scanning line of a pair build, and which folder it collects when not the one named.
static void report_scanning(const BuildOptions& options) {
  report(options.report, named_report(ReportLine::scanning, nullptr));
  if (!options.collected_from.empty())
    report(options.report,
           named_report(ReportLine::folder_not_used, options.collected_from.c_str(), options.not_used.c_str()));
}

DriverResult collect_pair_files(bool say_lines, const BuildOptions& options, std::vector<PairMember>* members) {
  if (say_lines) report_scanning(options);
  BuildReaders readers = make_readers();
  std::vector<std::string> paths;
  members->clear();
  char stored[kPathBufferSize];
  DriverResult walked =
      scan_folder_each(".", options.left_out, options.report, [&](const std::string& path, uint64_t size) {
        host_path_to_stored_name(path.c_str(), stored, sizeof stored);
        // The files -x leaves out are never looked at, and not counted.
        if (selection_excludes(options.selection, stored)) return;
        paths.push_back(path);
        members->push_back(file_member(path, stored, size, readers));
      });
  if (failed(walked)) return walked;
  if (say_lines) report(options.report, count_report(ReportLine::collected, static_cast<int64_t>(members->size())));
  DriverResult checked = check_recorded_paths(paths, *members);
  if (failed(checked)) return checked;
  return static_cast<int>(members->size());
}

// A pair build: the files' items are added as the walk finds them, and start at once, but nothing
// is said or written before the walk is done and every name has been found fit; the walk's
// refusals thus stop the build before anything of the archive is written, as on one processor.
static DriverResult build_pair(FILE* data, FILE* index, const BuildOptions& options) {
  report_scanning(options);
  BuildRun run;
  if (!begin_pair(run, data, index, options)) return run.failure;
  BuildReaders readers = make_readers();
  std::vector<std::string> paths;
  std::deque<PairMember> members;
  char stored[kPathBufferSize];
  // Items past those that may wait ahead are added once the walk is done, in their turn.
  size_t added = 0;
  DriverResult walked =
      scan_folder_each(".", options.left_out, options.report, [&](const std::string& path, uint64_t size) {
        host_path_to_stored_name(path.c_str(), stored, sizeof stored);
        // The files -x leaves out are never looked at, and not counted.
        if (selection_excludes(options.selection, stored)) return;
        paths.push_back(path);
        members.push_back(file_member(path, stored, size, readers));
        if (run.pipeline.workers > 1 && added < run.pipeline.limits.ahead && added + 1 == members.size()) {
          pipeline_add(run.pipeline, item_of(run, members.back(), added));
          added++;
        }
      });
  if (failed(walked)) {
    fail_build(run, walked);
    return run.failure;
  }
  int count = static_cast<int>(members.size());
  report(options.report, count_report(ReportLine::collected, count));
  DriverResult checked = check_recorded_paths(paths, members);
  if (failed(checked)) {
    fail_build(run, checked);
    return run.failure;
  }
  if (!open_pair(run, static_cast<uint32_t>(count), options.clock())) return run.failure;
  PairSource rest;
  rest.count = members.size();
  rest.member = [&members](size_t i) { return members[i]; };
  for (size_t i = added; i < members.size(); i++)
    if (members[i].cost >= kEarlySize) rest.early.push_back(i);
  add_members(run, rest, added);
  return finish_pair(run, count);
}

DriverResult build_archive(FILE* data, FILE* index, const char* source, const BuildOptions& options) {
  if (source == nullptr) {
    use_large_buffer(index);
    return build_pair(data, index, options);
  }
  use_large_buffer(data);
  // A DAT file is one member in one piece.
  report(options.report, named_report(ReportLine::import, source));
  BuildWorker worker;
  Failure written;
  ByteSink sink = [data, &written](const uint8_t* bytes, size_t length) {
    written = write_all(data, bytes, static_cast<uint32_t>(length));
    return !failed(written);
  };
  uint64_t member_size = 0;
  Failure failure = read_and_encode(source, worker, sink, &member_size);
  // The write that failed stopped the encoding: it is what ended the build.
  if (failed(written)) return DriverResult(written, stream_name(data));
  if (failed(failure)) return DriverResult(failure, source);
  return 1;
}
