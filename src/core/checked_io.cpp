// Streams and buffers: checked reads and writes, little-endian fields, growable buffers, the
// opening of inputs, and the ends of a run on a failed write, read or allocation.
#include "core/checked_io.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"

static const char kSystemErrorPrefix[] = "\nError";
static const char kWriteFailed[] = "\nError: impossible to write %u bytes\n";
static const char kReadFailed[] = "\nError: incomplete input file, can't read %u bytes\n";
const char* const kShortWriteText = kWriteFailed;
const char* const kShortReadText = kReadFailed;

// The buffer of an archive stream.
static const size_t kArchiveStreamBuffer = 1u << 20;

// write_fill writes from one block of this many bytes.
static const uint32_t kFillBlockSize = 4096;

// A failed write to a file that has a name: the name, then the system's reason.
static const char kWriteErrorOn[] = "\nError: %s: %s\n";
// The system error of a failed write whose failure left none.
static const int kLostOutputError = EIO;

// "\nError: " and the system's text for errno, on standard error.
static void print_system_error() {
  end_if_broken_pipe();
  char text[kSystemErrorTextRoom];
  fprintf(stderr, "%s: %s\n", kSystemErrorPrefix, system_error_text(errno, text, sizeof text));
}

Failure standard_output_failure() {
  if (fflush(stdout) == 0 && !ferror(stdout)) return Failure();
  int error = standard_output_error(errno);
  return system_failure(error != 0 ? error : kLostOutputError);
}

void check_standard_output() {
  Failure failure = standard_output_failure();
  if (!failed(failure)) return;
  errno = failure.error;
  print_system_error();
  end_run(1);
}

void fatal_system_error() {
  print_system_error();
  end_run(1);
}

void fatal_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  end_run(1);
}

// Memory that operator new cannot have ends the run with the system's text for ENOMEM; on a worker
// it goes back to the worker's task instead, which reports it in its turn.
static thread_local bool worker_thread = false;

void mark_worker_thread() { worker_thread = true; }

bool on_worker_thread() { return worker_thread; }

static void out_of_memory() {
  if (worker_thread) throw std::bad_alloc();  // the worker's task reports it, in its turn
  errno = ENOMEM;
  print_system_error();
  end_run(1);
}

void handle_out_of_memory() { std::set_new_handler(out_of_memory); }

bool try_ensure_capacity(GrowBuffer& buffer, uint32_t size) {
  if (size == 0 || size <= buffer.capacity) return true;
  void* grown = realloc(buffer.data, size);
  if (grown == nullptr) return false;
  buffer.data = static_cast<uint8_t*>(grown);
  buffer.capacity = size;
  return true;
}

void ensure_capacity(GrowBuffer& buffer, uint32_t size) {
  if (!try_ensure_capacity(buffer, size)) {
    errno = ENOMEM;
    fatal_system_error();
  }
}

// The names of the output streams that have one, for the messages of a failed write.
struct NamedStream {
  FILE* stream;
  std::string name;
};
static std::mutex named_streams_lock;
static std::vector<NamedStream> named_streams;

void name_stream(FILE* stream, const char* name) {
  std::lock_guard<std::mutex> hold(named_streams_lock);
  for (NamedStream& named : named_streams)
    if (named.stream == stream) {
      named.name = name;
      return;
    }
  named_streams.push_back(NamedStream{stream, name});
}

const char* stream_name(FILE* stream) {
  std::lock_guard<std::mutex> hold(named_streams_lock);
  for (const NamedStream& named : named_streams)
    if (named.stream == stream) return named.name.c_str();
  return nullptr;
}

// A closed stream's address may come back for another one: its name goes with it.
static void forget_stream_name(FILE* stream) {
  std::lock_guard<std::mutex> hold(named_streams_lock);
  for (size_t i = 0; i < named_streams.size(); i++)
    if (named_streams[i].stream == stream) {
      named_streams.erase(named_streams.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

void print_write_error(const char* name, int error) {
  char text[kSystemErrorTextRoom];
  if (name == nullptr) {
    if (error == 0) return;
    fprintf(stderr, "%s: %s\n", kSystemErrorPrefix, system_error_text(error, text, sizeof text));
    return;
  }
  // A failure that left no reason is an I/O error, as for standard output.
  fprintf(stderr, kWriteErrorOn, name, system_error_text(error != 0 ? error : kLostOutputError, text, sizeof text));
}

void fatal_short_write(uint32_t missing, int error, const char* name) {
  end_if_broken_pipe();
  printf(kWriteFailed, missing);
  // A full disk or quota says so, and which file it was.
  print_write_error(name, error);
  end_run(1);
}

void use_large_buffer(FILE* stream) { setvbuf(stream, nullptr, _IOFBF, kArchiveStreamBuffer); }

Failure write_all(FILE* stream, const void* bytes, uint32_t count) {
  if (count == 0) return Failure();
  errno = 0;
  size_t written = fwrite(bytes, 1, count, stream);
  if (written != count) return short_write_failure(count - static_cast<uint32_t>(written), errno);
  return Failure();
}

void write_exact(FILE* stream, const void* bytes, uint32_t count) {
  Failure failure = write_all(stream, bytes, count);
  if (failed(failure)) fatal_short_write(static_cast<uint32_t>(failure.count), failure.error, stream_name(stream));
}

void fatal_short_read(uint32_t missing) { fatal_message(kReadFailed, missing); }

void read_exact(FILE* stream, void* bytes, uint32_t count) {
  if (count == 0) return;
  size_t got = fread(bytes, 1, count, stream);
  if (got != count) fatal_short_read(count - static_cast<uint32_t>(got));
}

void write_le(FILE* stream, uint32_t value, int width) {
  uint8_t bytes[4];
  for (int i = 0; i < width; i++) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  write_exact(stream, bytes, static_cast<uint32_t>(width));
}

uint32_t read_le(FILE* stream, int width) {
  uint8_t bytes[4];
  read_exact(stream, bytes, static_cast<uint32_t>(width));
  uint32_t value = 0;
  for (int i = 0; i < width; i++) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return value;
}

Failure write_filled(FILE* stream, uint8_t byte, uint32_t count) {
  uint8_t block[kFillBlockSize];
  memset(block, byte, sizeof block);
  while (count > 0) {
    uint32_t piece = count < kFillBlockSize ? count : kFillBlockSize;
    Failure failure = write_all(stream, block, piece);
    if (failed(failure)) return failure;
    count -= piece;
  }
  return Failure();
}

void write_fill(FILE* stream, uint8_t byte, uint32_t count) {
  Failure failure = write_filled(stream, byte, count);
  if (failed(failure)) fatal_short_write(static_cast<uint32_t>(failure.count), failure.error, stream_name(stream));
}

FILE* open_input(const char* path) {
  // An archive name that ends in dots (the one added to a name without extension, or typed) opens
  // the file named without them, as Windows opens it; a last component of dots alone ("." or
  // "..") keeps them.
  std::string name = path;
  size_t kept = name.size();
  while (kept > 0 && name[kept - 1] == '.') kept--;
  if (kept > 0 && name[kept - 1] != '/' && name[kept - 1] != '\\') name.resize(kept);
  FILE* stream = open_stream(name.c_str(), "rb");
  if (stream == nullptr) fatal_system_error();
  // POSIX opens a folder for reading; it is no archive, and fails as Windows fails to open it.
  FileStatus status;
  if (stream_status(stream, &status) == 0 && status.is_folder) {
    fclose(stream);
    errno = EISDIR;
    fatal_system_error();
  }
  return stream;
}

Failure flush_stream(FILE* stream) {
  uint64_t waiting = pending_output(stream);
  errno = 0;
  if (fflush(stream) != 0) return short_write_failure(static_cast<uint32_t>(waiting), errno);
  return Failure();
}

void flush_output(FILE* stream) {
  Failure failure = flush_stream(stream);
  if (failed(failure)) fatal_short_write(static_cast<uint32_t>(failure.count), failure.error, stream_name(stream));
}

void close_output(FILE* stream) {
  flush_output(stream);
  std::string name;
  const char* named = stream_name(stream);
  if (named != nullptr) name = named;
  forget_stream_name(stream);
  if (fclose(stream) == 0) return;
  end_if_broken_pipe();
  if (name.empty()) fatal_system_error();
  print_write_error(name.c_str(), errno);
  end_run(1);
}
