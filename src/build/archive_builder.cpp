// The rebuild driver.
#include "build/archive_builder.h"

#include <cerrno>
#include <cstring>

#include "build/file_list.h"
#include "core/platform.h"
#include "format/archive_format.h"
#include "format/member_codec.h"

// Packs files into an archive being written: a single member for a DAT, or a chunked data stream
// with its index for a pair. A pair build scans the current folder, checks every collected name
// before writing anything, then imports the files in list order while adding an index entry for
// each. Source and packed bytes pass through shared buffers, so imports must run one after
// another. Failures end the run; opening, closing and renaming the outputs is left to the caller.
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

// Holds one source file at a time; it grows to the largest file read and the next read overwrites
// it.
GrowBuffer source_buffer;
// Called once per pair build, so pointing it at a fixed clock makes the stamps repeatable.
uint64_t (*build_clock)() = current_filetime;

// Reads the whole file at path into source_buffer; returns its size.
static uint32_t read_source(const char* path, const char* shown) {
  FILE* file = open_stream(path, "rb");
  if (file == nullptr) fatal_system_error();
  FileStatus status;
  if (stream_status(file, &status) != 0) fatal_system_error();
  if (status.is_folder) {
    errno = EISDIR;
    fatal_system_error();
  }
  // Must precede the narrowing below, which would silently drop the high bits of a larger size.
  if (status.size > UINT32_MAX)
    fatal_message(kFileTooLarge, shown, static_cast<unsigned long long>(status.size));
  uint32_t size = static_cast<uint32_t>(status.size);
  ensure_capacity(source_buffer, size);
  read_exact(file, source_buffer.data, size);
  fclose(file);
  return size;
}

// Returns the member's length with its header but without chunk headers or padding. A null
// chunk_count selects the plain DAT layout, in which first_chunk is ignored.
uint32_t import_file(FILE* out, const char* path, const char* shown, uint32_t first_chunk,
                     uint32_t* chunk_count) {
  printf(kImportLine, shown);
  uint32_t size = read_source(path, shown);
  CodecResult result = encode_member(deflate_stream, packed_buffer, source_buffer.data, size);
  if (result.status != CodecStatus::ok) report_codec_failure(result);
  uint32_t packed_len = result.length;
  // Keeps the sum below from wrapping around 32 bits.
  if (packed_len > UINT32_MAX - kMemberHeaderSize) fatal_message(kMemberTooLarge, shown);
  uint32_t member_size = packed_len + kMemberHeaderSize;

  if (chunk_count == nullptr) {
    write_member_header(out, size);
    write_exact(out, packed_buffer.data, packed_len);
    return member_size;
  }

  // The first chunk carries the member header and 490 bytes of packed data, each later one 512.
  *chunk_count = 0;
  uint32_t k = first_chunk;
  uint32_t written = 0;
  while (written < packed_len) {
    write_chunk_header(out, k);
    // The chunk header is not counted in this room, so a chunk takes more than 512 bytes in the
    // stream.
    uint32_t room = kBuildChunkSize;
    if (*chunk_count == 0) {
      write_member_header(out, size);
      room -= kMemberHeaderSize;
    }
    (*chunk_count)++;
    uint32_t piece = packed_len - written < room ? packed_len - written : room;
    write_exact(out, packed_buffer.data + written, piece);
    written += piece;
    k++;
  }
  // Pads the last chunk to full size: 1000 packed bytes fill 490 and then 510, member_size is
  // 1022, the remainder 510, and 2 zero bytes follow.
  uint32_t tail = member_size % kBuildChunkSize;
  if (tail != 0) write_fill(out, 0, kBuildChunkSize - tail);
  return member_size;
}

// Ends the run, naming the path, when a collected file cannot be stored as it is: a host name with
// a backslash (it would come back as another path), a name that is not UTF-8 or too long for the
// index, or a file too large for the 32-bit size fields.
static void check_recorded_path(const char* path, const char* name) {
  if (kHostSeparator != '\\' && strchr(path, '\\') != nullptr) fatal_message(kNameHasBackslash, path);
  uint16_t units[kNameUnitsMax];
  // Zero covers both bad UTF-8 and excess length; converting again into a much larger buffer tells
  // which error to report.
  if (encode_entry_name(name, units) == 0) {
    static uint16_t any_length[kPathBufferSize + 1];
    if (utf8_to_utf16(name, any_length, kPathBufferSize + 1) == 0) fatal_message(kNameNotUtf8, name);
    fatal_message(kNameTooLong, name);
  }
  FileStatus status;
  if (path_status(path, &status) == 0 && status.size > UINT32_MAX)
    fatal_message(kFileTooLarge, name, static_cast<unsigned long long>(status.size));
}

static int build_pair(FILE* data, FILE* index) {
  fputs(kScanningLine, stdout);
  static char path[kPathBufferSize] = ".";
  scan_folder(path);
  int count = 0;
  char** paths = file_list_get(&count);
  printf(kCollectedLine, count);

  static char name[kPathBufferSize];
  for (int i = 0; i < count; i++) {
    host_path_to_stored_name(paths[i], name, sizeof name);
    check_recorded_path(paths[i], name);
  }

  uint64_t build_time = build_clock();
  ZdxHeader header;
  header.version = kZdxVersion;
  header.chunk_size = kBuildChunkSize;
  // Provisional, as the total is known only after the last import; the header is rewritten at the
  // end.
  header.total_chunks = 0;
  header.file_count = static_cast<uint32_t>(count);
  set_build_stamps(header, build_time);
  write_zdx_header(index, header);

  // Wider than the stored fields so that passing their limit is detected, not wrapped. Files of 2
  // and 3 chunks start at 0 and 2, leaving a total of 5.
  uint64_t next_chunk = 0;
  for (int i = 0; i < count; i++) {
    host_path_to_stored_name(paths[i], name, sizeof name);
    ZdxEntryInfo info;
    info.first_chunk = static_cast<uint32_t>(next_chunk);
    info.stored_size = import_file(data, paths[i], name, info.first_chunk, &info.chunk_count);
    info.time_1 = info.time_2 = info.time_3 = build_time;
    write_zdx_entry(index, name, info);
    next_chunk += info.chunk_count;
    if (next_chunk > UINT32_MAX) fatal_message(kTooManyChunks);
  }

  write_fill(index, kIndexTrailerByte, kIndexTrailerSize);
  header.total_chunks = static_cast<uint32_t>(next_chunk);
  flush_output(index);
  // The second header overwrites the first in place, so the index stream must be seekable.
  if (seek_stream(index, 0, SEEK_SET) != 0) fatal_system_error();
  write_zdx_header(index, header);
  return count;
}

int build_archive(FILE* data, FILE* index, const char* source) {
  if (source == nullptr) return build_pair(data, index);
  import_file(data, source, source, 0, nullptr);
  return 1;
}
