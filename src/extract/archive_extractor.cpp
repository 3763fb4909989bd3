// The extraction driver.
#include "extract/archive_extractor.h"

#include <cstring>

#include "core/platform.h"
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
static void check_entry_geometry(const ZdxEntry& entry, uint32_t chunk_size) {
  const ZdxEntryInfo& info = entry.info;
  if (chunk_size == 0) fatal_message(kChunksOfNothing, entry.name);
  if (static_cast<uint64_t>(info.chunk_count) * chunk_size < info.stored_size)
    fatal_message(kChunksTooFew, entry.name, info.chunk_count, chunk_size, info.stored_size);
  if (static_cast<uint64_t>(chunk_size) + info.stored_size > UINT32_MAX)
    fatal_message(kEntryTooLarge, entry.name, info.stored_size, chunk_size);
}

// Follows the entry's chain through the store into gather_buffer.
static void gather_member(FILE* data, const ZdxEntryInfo& info, uint32_t chunk_size) {
  ensure_capacity(gather_buffer, chunk_size + info.stored_size);
  uint64_t stride = static_cast<uint64_t>(chunk_size) + kChunkHeaderSize;
  uint32_t chunk = info.first_chunk;
  uint64_t gathered = 0;
  for (uint32_t i = 0; i < info.chunk_count; i++) {
    if (seek_stream(data, static_cast<int64_t>(chunk * stride), SEEK_SET) != 0) fatal_system_error();
    chunk = read_chunk_header(data).next_chunk;
    // A chunk is read only while the bytes gathered before it do not pass stored_size, so no read
    // runs past the buffer of chunk_size + stored_size bytes.
    if (info.stored_size < gathered)
      fatal_message(kDataTooBig, static_cast<int32_t>(static_cast<uint32_t>(gathered + chunk_size)),
                    static_cast<int32_t>(info.stored_size));
    read_exact(data, gather_buffer.data + gathered, chunk_size);
    gathered += chunk_size;
  }
}

static int extract_pair(FILE* data, FILE* index) {
  ZdxHeader header = read_zdx_header(index);
  if (header.version != kZdxVersion) printf(kUnknownVersion, static_cast<int32_t>(header.version));
  printf(kChunkSizeLine, header.chunk_size);
  fputs(kTableHead, stdout);

  uint32_t stride32 = header.chunk_size + kChunkHeaderSize;
  ZdxEntry entry;
  for (uint32_t i = 0; i < header.file_count; i++) {
    read_zdx_entry(index, &entry);
    // The listing shows the offset as the 32-bit product, modulo 2^32.
    FILE* file = create_output(entry.name, entry.info.first_chunk * stride32, entry.info.stored_size);
    if (file == nullptr) continue;
    check_entry_geometry(entry, header.chunk_size);
    gather_member(data, entry.info, header.chunk_size);
    write_member(file, entry.info.stored_size);
  }
  return static_cast<int>(header.file_count);
}

int extract_archive(FILE* data, FILE* index) {
  uint8_t magic[kMemberMagicSize];
  read_exact(data, magic, sizeof magic);
  if (seek_stream(data, -static_cast<int64_t>(sizeof magic), SEEK_CUR) != 0) fatal_system_error();
  if (index != nullptr) return extract_pair(data, index);
  if (memcmp(magic, kMemberMagic, kMemberMagicSize) != 0) fatal_message(kNotAnArchive);
  return extract_dat(data);
}
