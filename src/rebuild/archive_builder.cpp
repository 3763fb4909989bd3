// The rebuild driver. A pair build reads and encodes its files on the worker pool; this thread
// prints, reports and writes every member in list order, so the archive and every line are the
// same whatever the number of workers.
#include "rebuild/archive_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rebuild/file_list.h"
#include "core/platform.h"
#include "core/work_pool.h"
#include "format/archive_format.h"
#include "format/member_codec.h"

static const char kScanningLine[] = "- start recursive scanning\n";
static const char kCollectedLine[] = "- collected %d files\n";
static const char kImportLine[] = "- import %s\n";
static const char kNameHasBackslash[] =
    "\nError: the file name %s holds a backslash, which an archive reads as a folder separator\n";
static const char kNameNotUtf8[] = "\nError: the file name %s is not valid UTF-8\n";
static const char kNameTooLong[] =
    "\nError: the file name %s is longer than the 255 UTF-16 units an archive can store\n";
static const char kFileTooLarge[] =
    "\nError: the file %s is too large for an archive (%llu bytes, at most 4294967295)\n";
static const char kMemberTooLarge[] =
    "\nError: the file %s does not fit in an archive once compressed\n";
static const char kTooManyChunks[] = "\nError: the archive would hold more chunks than it can number\n";

// Source files are read and encoded in pieces of this size.
static const uint32_t kReadPiece = 1u << 20;

GrowBuffer source_buffer;
uint64_t (*build_clock)() = current_filetime;
const char* build_spill_path = nullptr;

// What reading and encoding one source file came to.
enum class ImportStatus { ok, open_failed, status_failed, is_folder, too_large, short_read, codec_failed };

struct ImportResult {
  ImportStatus status = ImportStatus::ok;
  int error = 0;          // errno of a failed open or status
  uint64_t file_size = 0;
  uint32_t missing = 0;   // bytes a short read did not bring
  uint32_t size = 0;      // the file's contents
  CodecResult codec;      // packed_len in codec.length
};

// Reads the file at path in pieces of up to kReadPiece bytes through source and encodes it into
// packed as it goes, so that a large file is never held whole; prints nothing.
static ImportResult read_and_encode(const char* path, CodecStream& stream, GrowBuffer& source, GrowBuffer& packed) {
  ImportResult result;
  FILE* file = open_stream(path, "rb");
  if (file == nullptr) {
    result.status = ImportStatus::open_failed;
    result.error = errno;
    return result;
  }
  FileStatus status;
  if (stream_status(file, &status) != 0) {
    result.status = ImportStatus::status_failed;
    result.error = errno;
  } else if (status.is_folder) {
    result.status = ImportStatus::is_folder;
  } else if (status.size > UINT32_MAX) {
    result.status = ImportStatus::too_large;
    result.file_size = status.size;
  } else {
    result.size = static_cast<uint32_t>(status.size);
    uint32_t piece_room = result.size < kReadPiece ? result.size : kReadPiece;
    MemberEncoding encoding;
    CodecStatus codec = try_ensure_capacity(source, piece_room) ? encode_start(stream, packed, encoding, result.size)
                                                                 : CodecStatus::no_memory;
    uint32_t remaining = result.size;
    while (codec == CodecStatus::ok) {
      uint32_t piece = remaining < kReadPiece ? remaining : kReadPiece;
      size_t got = piece == 0 ? 0 : fread(source.data, 1, piece, file);
      if (got != piece) {
        result.status = ImportStatus::short_read;
        result.missing = remaining - static_cast<uint32_t>(got);
        break;
      }
      remaining -= piece;
      codec = encode_piece(stream, packed, encoding, source.data, piece, remaining == 0);
      if (remaining == 0) break;
    }
    if (codec != CodecStatus::ok) {
      result.status = ImportStatus::codec_failed;
      result.codec.status = codec;
    } else if (result.status == ImportStatus::ok) {
      result.codec = encode_finish(stream, packed, encoding);
    }
  }
  fclose(file);
  return result;
}

// True when the import failed or made a member too large for an archive.
static bool import_failed(const ImportResult& result) {
  return result.status != ImportStatus::ok || result.codec.length > UINT32_MAX - kMemberHeaderSize;
}

// Ends the run with the message of a failed import, as the import line's follow-up.
static void report_import(const ImportResult& result, const char* shown) {
  switch (result.status) {
    case ImportStatus::ok:
      break;
    case ImportStatus::open_failed:
    case ImportStatus::status_failed:
      errno = result.error;
      fatal_system_error();
    case ImportStatus::is_folder:
      errno = EISDIR;
      fatal_system_error();
    case ImportStatus::too_large:
      fatal_message(kFileTooLarge, shown, static_cast<unsigned long long>(result.file_size));
    case ImportStatus::short_read:
      fatal_short_read(result.missing);
    case ImportStatus::codec_failed:
      report_codec_failure(result.codec);
  }
  if (result.codec.length > UINT32_MAX - kMemberHeaderSize) fatal_message(kMemberTooLarge, shown);
}

// Writes a member of size contents bytes and packed_len packed bytes: in one piece when
// chunk_count is null, else laid into 512-byte chunks numbered from first_chunk on (the first
// carries the member header and 490 bytes, each later one 512, the last filled with zero bytes),
// with the number of chunks written put in *chunk_count. Returns the member size.
static uint32_t write_member(FILE* out, uint32_t size, const uint8_t* packed, uint32_t packed_len,
                             uint32_t first_chunk, uint32_t* chunk_count) {
  uint32_t member_size = packed_len + kMemberHeaderSize;
  if (chunk_count == nullptr) {
    write_member_header(out, size);
    write_exact(out, packed, packed_len);
    return member_size;
  }
  *chunk_count = 0;
  uint32_t k = first_chunk;
  uint32_t written = 0;
  while (written < packed_len) {
    write_chunk_header(out, k);
    uint32_t room = kBuildChunkSize;
    if (*chunk_count == 0) {
      write_member_header(out, size);
      room -= kMemberHeaderSize;
    }
    (*chunk_count)++;
    uint32_t piece = packed_len - written < room ? packed_len - written : room;
    write_exact(out, packed + written, piece);
    written += piece;
    k++;
  }
  uint32_t tail = member_size % kBuildChunkSize;
  if (tail != 0) write_fill(out, 0, kBuildChunkSize - tail);
  return member_size;
}

// Adds the import line of a file to the text.
static void append_import_line(std::string& text, const char* shown) {
  char line[sizeof kImportLine + kPathBufferSize];
  snprintf(line, sizeof line, kImportLine, shown);
  text += line;
}

uint32_t import_file(FILE* out, const char* path, const char* shown, uint32_t first_chunk,
                     uint32_t* chunk_count) {
  printf(kImportLine, shown);
  ImportResult result = read_and_encode(path, deflate_stream, source_buffer, packed_buffer);
  report_import(result, shown);
  return write_member(out, result.size, packed_buffer.data, result.codec.length, first_chunk, chunk_count);
}

// Ends the run, naming the path, when a collected file cannot be stored as it is: a host name with
// a backslash (it would come back as another path), a name that is not UTF-8 or too long for the
// index, or a file too large for the 32-bit size fields. Returns the file's size (0 when its status
// cannot be had; the import reports that).
static uint64_t check_recorded_path(const char* path, const char* name) {
  if (kHostSeparator != '\\' && strchr(path, '\\') != nullptr) fatal_message(kNameHasBackslash, path);
  uint16_t units[kNameUnitsMax];
  if (encode_entry_name(name, units) == 0) {
    static uint16_t any_length[kPathBufferSize + 1];
    if (utf8_to_utf16(name, any_length, kPathBufferSize + 1) == 0) fatal_message(kNameNotUtf8, name);
    fatal_message(kNameTooLong, name);
  }
  FileStatus status;
  if (path_status(path, &status) != 0) return 0;
  if (status.size > UINT32_MAX) fatal_message(kFileTooLarge, name, static_cast<unsigned long long>(status.size));
  return status.size;
}

// One file of a pair build on its way through the pool.
struct ImportJob {
  PoolTask task;
  const char* path = nullptr;
  uint64_t size = 0;          // the file's size when it was checked
  bool submitted = false;
  bool counted_done = false;  // its finished size is what the budget counts
  uint64_t reserved = 0;      // bytes counted against the in-flight budget
  ImportResult result;
  GrowBuffer packed;          // the job's own; given back once written
};

// The stream and source buffer of each worker.
struct ImportWorker {
  CodecStream stream;
  GrowBuffer source;
};

// Which files are read and encoded ahead of the one written next: the largest files as early as
// the budget lets them start, so that a large member never waits behind many small ones, and the
// files that follow in list order, up to a window.
struct ImportSchedule {
  std::vector<ImportJob>* jobs = nullptr;
  std::vector<int> large;   // files of at least kEarlySize bytes, largest first
  size_t next_large = 0;
  int next_in_order = 0;
  std::vector<int> running; // submitted, not yet counted as done
  uint64_t in_flight = 0;
};

// A file this large starts as early as the budget allows.
static const uint64_t kEarlySize = 4u << 20;
// Files in list order started ahead of the one written next, per worker.
static const int kWindowPerWorker = 16;

// What a job holds while it runs: the packed data, about as large as the source at worst, and a
// piece of the source.
static uint64_t running_size(const ImportJob& job) { return job.size + kReadPiece + 1024; }

static void submit(ImportSchedule& schedule, int i) {
  ImportJob& job = (*schedule.jobs)[static_cast<size_t>(i)];
  job.reserved = running_size(job);
  job.submitted = true;
  schedule.in_flight += job.reserved;
  schedule.running.push_back(i);
  pool_submit(&job.task);
}

// Counts each finished job at what it still holds: its packed data.
static void count_finished(ImportSchedule& schedule) {
  std::vector<int>& running = schedule.running;
  for (size_t k = 0; k < running.size();) {
    ImportJob& job = (*schedule.jobs)[static_cast<size_t>(running[k])];
    if (!pool_done(&job.task)) {
      k++;
      continue;
    }
    schedule.in_flight -= job.reserved;
    job.reserved = job.packed.capacity;
    schedule.in_flight += job.reserved;
    job.counted_done = true;
    running[k] = running.back();
    running.pop_back();
  }
}

// Starts what the budget allows while file `writing` is the next to be written; that file itself
// always starts.
static void start_more(ImportSchedule& schedule, int writing, int window) {
  std::vector<ImportJob>& jobs = *schedule.jobs;
  int count = static_cast<int>(jobs.size());
  if (!jobs[static_cast<size_t>(writing)].submitted) submit(schedule, writing);
  auto fits = [&](int i) {
    return schedule.in_flight + running_size(jobs[static_cast<size_t>(i)]) <= pool_in_flight_budget();
  };
  while (schedule.next_large < schedule.large.size()) {
    int i = schedule.large[schedule.next_large];
    if (!jobs[static_cast<size_t>(i)].submitted) {
      if (!fits(i)) break;
      submit(schedule, i);
    }
    schedule.next_large++;
  }
  for (int& i = schedule.next_in_order; i < count && i < writing + window; i++) {
    if (jobs[static_cast<size_t>(i)].submitted) continue;
    if (!fits(i)) break;
    submit(schedule, i);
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

static int build_pair(FILE* data, FILE* index) {
  fputs(kScanningLine, stdout);
  static char path[kPathBufferSize] = ".";
  scan_folder(path);
  int count = 0;
  char** paths = file_list_get(&count);
  printf(kCollectedLine, count);

  std::vector<std::string> names(static_cast<size_t>(count));
  std::vector<ImportJob> jobs(static_cast<size_t>(count));
  static char name[kPathBufferSize];
  for (int i = 0; i < count; i++) {
    host_path_to_stored_name(paths[i], name, sizeof name);
    names[i] = name;
    jobs[i].size = check_recorded_path(paths[i], name);
    jobs[i].path = paths[i];
  }

  uint64_t build_time = build_clock();
  ZdxHeader header;
  header.version = kZdxVersion;
  header.chunk_size = kBuildChunkSize;
  header.total_chunks = 0;
  header.file_count = static_cast<uint32_t>(count);
  set_build_stamps(header, build_time);
  write_zdx_header(index, header);

  uint64_t next_chunk = 0;
  if (pool_worker_count() == 1) {
    // One processor: each file is imported here, one after the other, in the buffers that only grow.
    for (int i = 0; i < count; i++) {
      ZdxEntryInfo info;
      info.first_chunk = static_cast<uint32_t>(next_chunk);
      info.stored_size = import_file(data, paths[i], names[i].c_str(), info.first_chunk, &info.chunk_count);
      info.time_1 = info.time_2 = info.time_3 = build_time;
      write_zdx_entry(index, names[i].c_str(), info);
      next_chunk += info.chunk_count;
      if (next_chunk > UINT32_MAX) fatal_message(kTooManyChunks);
    }
    finish_index(index, header, next_chunk);
    return count;
  }

  // Never destroyed: a run may end while workers still use them.
  static std::vector<ImportWorker>* workers = new std::vector<ImportWorker>(static_cast<size_t>(pool_worker_count()));
  ImportSchedule schedule;
  schedule.jobs = &jobs;
  for (int i = 0; i < count; i++) {
    ImportJob& job = jobs[static_cast<size_t>(i)];
    if (job.size >= kEarlySize) schedule.large.push_back(i);
    job.task.run = [&job](int worker) {
      ImportWorker& w = (*workers)[static_cast<size_t>(worker)];
      job.result = read_and_encode(job.path, w.stream, w.source, job.packed);
      // Keep only the packed data until it is written.
      uint32_t packed_len = job.result.codec.length;
      if (job.result.status == ImportStatus::ok && packed_len > 0 && packed_len < job.packed.capacity) {
        void* fitted = realloc(job.packed.data, packed_len);
        if (fitted != nullptr) job.packed = GrowBuffer{static_cast<uint8_t*>(fitted), packed_len};
      }
    };
  }
  std::stable_sort(schedule.large.begin(), schedule.large.end(),
                   [&jobs](int a, int b) { return jobs[static_cast<size_t>(a)].size > jobs[static_cast<size_t>(b)].size; });
  int window = kWindowPerWorker * pool_worker_count();

  // Import lines wait here and go out in one piece, before any wait and before any failure.
  static std::string lines;
  lines.clear();
  before_fatal = [] { fputs(lines.c_str(), stdout); };
  unsigned long long seen = 0;
  for (int i = 0; i < count; i++) {
    ImportJob& job = jobs[static_cast<size_t>(i)];
    for (;;) {
      count_finished(schedule);
      start_more(schedule, i, window);
      if (pool_done(&job.task)) break;
      fputs(lines.c_str(), stdout);
      lines.clear();
      pool_wait_any(&seen);
    }
    count_finished(schedule);
    append_import_line(lines, names[i].c_str());
    if (import_failed(job.result)) report_import(job.result, names[i].c_str());

    ZdxEntryInfo info;
    info.first_chunk = static_cast<uint32_t>(next_chunk);
    info.stored_size = write_member(data, job.result.size, job.packed.data, job.result.codec.length,
                                    info.first_chunk, &info.chunk_count);
    info.time_1 = info.time_2 = info.time_3 = build_time;
    write_zdx_entry(index, names[i].c_str(), info);
    next_chunk += info.chunk_count;
    if (next_chunk > UINT32_MAX) fatal_message(kTooManyChunks);
    free(job.packed.data);
    job.packed = GrowBuffer();
    schedule.in_flight -= job.reserved;
  }
  before_fatal = nullptr;
  fputs(lines.c_str(), stdout);

  finish_index(index, header, next_chunk);
  return count;
}

int build_archive(FILE* data, FILE* index, const char* source) {
  use_large_buffer(data);
  if (index != nullptr) use_large_buffer(index);
  if (source == nullptr) return build_pair(data, index);
  import_file(data, source, source, 0, nullptr);
  return 1;
}
