// Foundations: checked I/O primitives, growable buffers, the overwrite question and the end of a run.
#include "core/checked_io.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/work_pool.h"
#include "platform/platform.h"

static const char kSystemErrorPrefix[] = "\nError";
static const char kWriteFailed[] = "\nError: impossible to write %u bytes\n";
static const char kReadFailed[] = "\nError: incomplete input file, can't read %u bytes\n";
static const char kOpenLine[] = "- open %s\n";
static const char kOverwriteQuestion[] =
    "- the file \"%s\" already exists\n"
    "  do you want to overwrite it (y/N/all)? ";

// The buffer of an archive stream.
static const size_t kArchiveStreamBuffer = 1u << 20;

// write_fill writes from one block of this many bytes.
static const uint32_t kFillBlockSize = 4096;
// The overwrite answer is one line of at most 15 characters and its terminator.
static const int kAnswerBufferSize = 16;

RunOptions run_options;
void (*end_run_hook)(int status) = nullptr;

// The temporary files of the run, in fixed slots, so that an interrupt can handle them without
// allocating. An interrupt may run on any thread: a slot's names are written before it is marked
// in use and it is marked free before they change, so the handler only ever reads whole names.
static const int kTemporarySlots = 8;
static const size_t kTemporaryNameRoom = 8192;  // an absolute path the system can open, and more
struct TemporarySlot {
  std::atomic<bool> in_use{false};
  char name[kTemporaryNameRoom];
  char final_name[kTemporaryNameRoom];  // empty: a file that is only ever removed
};
static TemporarySlot temporary_files[kTemporarySlots];
// Slots are taken in turn, so that a slot just freed is the last to be written again.
static int next_temporary_slot = 0;
static std::atomic<bool> temporaries_committed{false};
static std::atomic<int> temporaries_renamed{0};  // renamed over their final names since the commit

// Removes the registered files; after the commit, when the outputs are already being renamed (or
// an interrupt comes, on any thread), renames the rest over their final names instead, so that a
// pair is never left half old and half new. A rename that fails leaves its file in place.
static void finish_temporary_files(bool interrupted) {
  bool complete = temporaries_committed.load() && (interrupted || temporaries_renamed.load() > 0);
  for (TemporarySlot& slot : temporary_files) {
    if (!slot.in_use.load()) continue;
    if (complete && slot.final_name[0] != '\0')
      replace_file(slot.name, slot.final_name);
    else
      remove_file(slot.name);
    slot.in_use.store(false);
  }
}

static void on_interrupted() { finish_temporary_files(true); }

void add_temporary_file(const char* path, const char* final_path) {
  static bool interrupt_set = false;
  if (!interrupt_set) {
    on_interrupt(on_interrupted);
    interrupt_set = true;
  }
  size_t length = strlen(path);
  size_t final_length = final_path != nullptr ? strlen(final_path) : 0;
  if (length < kTemporaryNameRoom && final_length < kTemporaryNameRoom)
    for (int tried = 0; tried < kTemporarySlots; tried++) {
      TemporarySlot& slot = temporary_files[next_temporary_slot];
      next_temporary_slot = (next_temporary_slot + 1) % kTemporarySlots;
      if (slot.in_use.load()) continue;
      memcpy(slot.name, path, length + 1);
      memcpy(slot.final_name, final_path != nullptr ? final_path : "", final_length + 1);
      slot.in_use.store(true);
      return;
    }
  // A file that no end of the run would remove must not outlive this one.
  remove_file(path);
  errno = ENAMETOOLONG;
  fatal_system_error();
}

void commit_temporary_files() { temporaries_committed.store(true); }

void drop_temporary_file(const char* path) {
  for (TemporarySlot& slot : temporary_files)
    if (slot.in_use.load() && strcmp(slot.name, path) == 0) {
      slot.in_use.store(false);
      if (temporaries_committed.load() && slot.final_name[0] != '\0') temporaries_renamed++;
    }
}

// The system error of a failed write to standard output, when the failure left none.
static const int kLostOutputError = EIO;

void check_standard_output() {
  if (fflush(stdout) == 0 && !ferror(stdout)) return;
  if (errno == 0) errno = kLostOutputError;
  perror(kSystemErrorPrefix);
  end_run(1);
}

void end_run(int status) {
  if (status == 0) check_standard_output();
  if (status != 0) finish_temporary_files(false);
  if (end_run_hook != nullptr) end_run_hook(status);
  exit(status);
}

void fatal_system_error() {
  perror(kSystemErrorPrefix);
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
static void out_of_memory() {
  if (on_pool_worker()) throw std::bad_alloc();  // the worker's task reports it, in its turn
  errno = ENOMEM;
  perror(kSystemErrorPrefix);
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

void fatal_short_write(uint32_t missing, int error) {
  printf(kWriteFailed, missing);
  // A full disk or quota says so.
  if (error != 0) {
    errno = error;
    perror(kSystemErrorPrefix);
  }
  end_run(1);
}

void use_large_buffer(FILE* stream) { setvbuf(stream, nullptr, _IOFBF, kArchiveStreamBuffer); }

void write_exact(FILE* stream, const void* bytes, uint32_t count) {
  if (count == 0) return;
  errno = 0;
  size_t written = fwrite(bytes, 1, count, stream);
  if (written != count) fatal_short_write(count - static_cast<uint32_t>(written), errno);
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

void write_fill(FILE* stream, uint8_t byte, uint32_t count) {
  uint8_t block[kFillBlockSize];
  memset(block, byte, sizeof block);
  while (count > 0) {
    uint32_t piece = count < kFillBlockSize ? count : kFillBlockSize;
    write_exact(stream, block, piece);
    count -= piece;
  }
}

FILE* open_input(const char* path) {
  printf(kOpenLine, path);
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

bool readable_file_exists(const char* path) {
  // Only a regular file is opened to look at it (a FIFO would block the look); a device or FIFO
  // is there, and a folder is no file.
  PathKind kind = path_kind(path);
  if (kind == PathKind::other) return true;
  if (kind != PathKind::file) return false;
  FILE* stream = open_stream(path, "rb");
  if (stream == nullptr) return false;
  FileStatus status;
  bool is_file = stream_status(stream, &status) == 0 && !status.is_folder;
  fclose(stream);
  return is_file;
}

int confirm_overwrite(const char* shown, const char* path) {
  if (run_options.overwrite_all || shown == nullptr) return 0;
  if (!readable_file_exists(path != nullptr ? path : shown)) return 0;
  if (run_options.overwrite_none) return -1;
  printf(kOverwriteQuestion, shown);
  // Characters past the fifteenth stay in standard input and begin the next answer.
  char answer[kAnswerBufferSize];
  if (fgets(answer, sizeof answer, stdin) == nullptr) return -1;
  int first = tolower(static_cast<unsigned char>(answer[0]));
  if (first == 'y') return 0;
  if (first == 'a') {
    run_options.overwrite_all = true;
    return 0;
  }
  return -1;
}

void flush_output(FILE* stream) {
  uint64_t waiting = pending_output(stream);
  errno = 0;
  if (fflush(stream) != 0) fatal_short_write(static_cast<uint32_t>(waiting), errno);
}

void close_output(FILE* stream) {
  flush_output(stream);
  if (fclose(stream) != 0) fatal_system_error();
}
