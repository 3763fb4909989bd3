// Foundations: the run options, growable buffers, checked reads and writes, little-endian fields,
// the overwrite question and the one way a run ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// The process-wide switches of a run.
struct RunOptions {
  bool list_only = false;                // -l: set by the front end before any file is opened
  bool build_mode = false;               // -b: set by the front end before any file is opened
  const char* filter_pattern = nullptr;  // -f: the command-line element after it, or none
  bool overwrite_all = false;            // set by -y, or once and for good by an "a" answer
  bool overwrite_none = false;           // -n: every overwrite question is answered no, unasked
  bool update_mode = false;              // -u: a pair updated in place from a folder of changes
  bool test_mode = false;                // -t: an archive's members decoded and checked, nothing written
};
extern RunOptions run_options;

// A heap byte buffer that only grows, to exactly the size asked for; it owns its storage.
struct GrowBuffer {
  uint8_t* data = nullptr;  // none until the first non-zero request
  uint32_t capacity = 0;    // bytes in data
  GrowBuffer() = default;
  GrowBuffer(const GrowBuffer&) = delete;
  GrowBuffer& operator=(const GrowBuffer&) = delete;
  GrowBuffer(GrowBuffer&& other) noexcept : data(other.data), capacity(other.capacity) {
    other.data = nullptr;
    other.capacity = 0;
  }
  ~GrowBuffer() { free(data); }
};

// Every end of a run goes through here: the exit status is 0 or 1 (1 also when standard output
// has lost a write). A fuzz harness may set end_run_hook to take control back instead of letting
// the process exit; the hook must not return.
[[noreturn]] void end_run(int status);
extern void (*end_run_hook)(int status);

// Files and folders the run makes that must not outlive a run that ends badly. Every end of a
// run other than a success, and an interrupt (Ctrl-C, SIGTERM, SIGHUP, a broken pipe; on Windows
// also Ctrl-Break and the console closing), removes what is registered: the files first, then
// the folders, the deepest first (a folder that is not empty stays). A build's outputs are
// written under temporary names and take their final names through commit_outputs, all or none.
//
// How to use it, from any thread:
// - create_temporary_file and make_temporary_folder create and register in one step that no
//   interrupt can split: nothing the run makes is ever there unregistered. A failure with errno
//   EINTR means that the run is ending (an interrupt or a failed end has claimed it): nothing was
//   created, nothing more may be, and the caller stops.
// - Something made by another call: begin_temporary_creation(), make it, add_temporary(), then
//   end_temporary_creation(). When begin returns false the run is ending: make nothing, stop.
//   When add_temporary fails, remove what was made.
// - drop_temporary once the file or folder is to stay (an extracted file that is complete and
//   whose line is printed), or once its owner has removed or renamed it.
// Names must name the same place for the rest of the run: absolute, or made after the run's one
// change of folder. The interrupt handler is armed before the first registration, or earlier by
// arm_temporary_cleanup. On POSIX only the main thread takes the interrupts: the workers keep
// them held (hold_interrupts in the platform layer).
enum class TemporaryKind {
  output,  // a build output under its temporary name: commit_outputs renames it over its final name
  file,    // a file made by the run (the spill file, an extracted file being written)
  folder,  // a folder made by the run
};
void arm_temporary_cleanup();
// Creates the file exclusively (as create_new_file) and registers it; null with errno set, EINTR
// when the run is ending. final_path is the final name of an output, none for other kinds.
FILE* create_temporary_file(const char* path, TemporaryKind kind, const char* final_path = nullptr);
// Opens the file for writing ("wb": made, or emptied when it is there) and registers it, in the same
// step; null with errno set, EINTR when the run is ending.
FILE* open_temporary_file(const char* path, TemporaryKind kind);
// Creates one folder level (as make_folder) and registers it; 0, or -1 with errno set (EINTR when
// the run is ending).
int make_temporary_folder(const char* path);
bool begin_temporary_creation();
// Only between begin_temporary_creation and end_temporary_creation. 0, or -1 with errno set.
int add_temporary(const char* path, TemporaryKind kind, const char* final_path = nullptr);
void end_temporary_creation();
void drop_temporary(const char* path);

// A new temporary name in the folder of final_path: ".vorlix-", eight letters or digits, a dot
// and what the file is for (role: "part", "spill", "old"). Short, so that any final name the file
// system takes can be replaced, and unmistakable as the tool's own.
std::string temporary_name_beside(const std::string& final_path, const char* role);
// True when a name component has the form of the tool's temporary names.
bool is_temporary_name(const char* component);

// Renames every registered output over its final name, in the order they were registered, as one
// step against interrupts and failed ends: either all take their final names or none. Returns 0;
// or -1 with errno set and *failed_name the final name that could not be replaced, every old file
// being back in place (the caller ends the run, which removes the temporaries). Every final name
// is checked before the first is replaced; each old file is kept under a temporary name until the
// last rename is done, then removed, and the folders are synced.
int commit_outputs(const char** failed_name);

// Ends the run with status 1 and the system's error on standard error when a write to standard
// output has failed (a full device, an I/O error). The cause is errno as the failed write left
// it, so callers set errno to 0 before their last write; a failure that left none is an I/O error.
void check_standard_output();

// Prints "\nError: " and the system's text for errno on standard error, then ends the run with 1.
[[noreturn]] void fatal_system_error();

// Prints the printf-style message on standard output, then ends the run with 1.
[[noreturn]] void fatal_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes memory that operator new cannot have end the run with the system error, never a crash.
void handle_out_of_memory();

// Marks the calling thread as a worker, whose task reports memory it cannot have in its turn
// instead of ending the run (set by the worker pool on each of its threads).
void mark_worker_thread();

// Grows the buffer to at least size bytes, keeping its contents; false when the heap refuses.
bool try_ensure_capacity(GrowBuffer& buffer, uint32_t size);

// Grows the buffer to at least size bytes, keeping its contents; ends the run when the heap refuses.
void ensure_capacity(GrowBuffer& buffer, uint32_t size);

// Ends the run with "impossible to write" for the bytes missing, followed on standard error by the
// system's reason when the failed write left one (error: its errno, or 0).
[[noreturn]] void fatal_short_write(uint32_t missing, int error = 0);

// Writes count bytes or ends the run with "impossible to write".
void write_exact(FILE* stream, const void* bytes, uint32_t count);

// Ends the run with "incomplete input file" for the bytes missing.
[[noreturn]] void fatal_short_read(uint32_t missing);

// The formats of those two messages (%u: the bytes missing), for a run that goes on past them.
extern const char* const kShortWriteText;
extern const char* const kShortReadText;

// Reads count bytes or ends the run with "incomplete input file".
void read_exact(FILE* stream, void* bytes, uint32_t count);

// Writes the low width bytes (1 to 4) of value, least significant first, or ends the run.
void write_le(FILE* stream, uint32_t value, int width);

// Reads a little-endian field of width bytes (1 to 4), or ends the run.
uint32_t read_le(FILE* stream, int width);

// Writes count copies of the byte, in pieces of 4096, or ends the run.
void write_fill(FILE* stream, uint8_t byte, uint32_t count);

// Prints "- open <path>" and opens the file for binary reading, or ends the run with the system error
// (a folder: "Is a directory"). Dots at the end of the name are dropped for the open, as Windows
// drops them.
FILE* open_input(const char* path);

// True when the path names something that opens for reading as a file: what the overwrite
// question asks about. POSIX lets "rb" open a folder, Windows does not: a folder counts as absent.
bool readable_file_exists(const char* path);

// Asks whether an existing file may be replaced: 0 to go on, -1 when the user refuses. shown is the
// name in the question; path (the host path) is what is looked at, and defaults to shown.
int confirm_overwrite(const char* shown, const char* path = nullptr);

// Flushes an output stream, or ends the run with "impossible to write" for the bytes that were
// still waiting in its buffer.
void flush_output(FILE* stream);

// Flushes and closes an output stream, or ends the run with "impossible to write" when the bytes
// still waiting in its buffer cannot be written (a full disk often shows only here).
void close_output(FILE* stream);

// Gives an archive stream a buffer of 1 MiB, so that its many small records cost few system calls.
// Must come before the stream's first read or write.
void use_large_buffer(FILE* stream);

// Little-endian fields in memory, for records assembled before they are written.
inline void put_le32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}
inline uint32_t get_le32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}
inline uint32_t get_le16(const uint8_t* in) { return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8; }
