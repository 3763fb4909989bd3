// Streams and buffers: growable buffers, checked reads and writes, little-endian fields, the
// opening of inputs, and the ends of a run on a failed write, read or allocation. It brings in
// the registry and the end of a run (core/temporaries.h) and the question (core/overwrite_question.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/failure.h"
#include "core/overwrite_question.h"
#include "core/temporaries.h"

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
bool on_worker_thread();

// Grows the buffer to at least size bytes, keeping its contents; false when the heap refuses.
bool try_ensure_capacity(GrowBuffer& buffer, uint32_t size);

// Grows the buffer to at least size bytes, keeping its contents; ends the run when the heap refuses.
void ensure_capacity(GrowBuffer& buffer, uint32_t size);

// Ends the run with "impossible to write" for the bytes missing, followed on standard error by the
// system's reason when the failed write left one (error: its errno, or 0).
[[noreturn]] void fatal_short_write(uint32_t missing, int error = 0, const char* name = nullptr);

// Prints on standard error why a write failed: "\nError: " and the system's reason, after the
// file's name when it has one (the reason then an I/O error when the write left none).
void print_write_error(const char* name, int error);

// Names an output stream for the messages of a failed write to it (the name the user knows):
// write_exact, flush_output and close_output then say which file did not take its bytes.
// close_output forgets the name.
void name_stream(FILE* stream, const char* name);
// The stream's name, or null.
const char* stream_name(FILE* stream);

// Writes count bytes or ends the run with "impossible to write". This and the other primitives
// that end the run serve the front end and tests; drivers use those below.
void write_exact(FILE* stream, const void* bytes, uint32_t count);

// The primitives of a driver, which returns its failure instead of ending the run: the failure of
// a short write (its message names the file by stream_name), or none.
Failure write_all(FILE* stream, const void* bytes, uint32_t count);
// Writes count copies of the byte, in pieces of 4096.
Failure write_filled(FILE* stream, uint8_t byte, uint32_t count);
// Flushes an output stream: the bytes still waiting in its buffer that could not be written.
Failure flush_stream(FILE* stream);
// Flushes standard output: the system error of a write to it that has failed (a full device, an
// I/O error; none left by the write: an I/O error), as check_standard_output says it.
Failure standard_output_failure();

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

// Opens the file for binary reading (its "- open" line is the caller's), or ends the run with the system error
// (a folder: "Is a directory"). Dots at the end of the name are dropped for the open, as Windows
// drops them.
FILE* open_input(const char* path);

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
