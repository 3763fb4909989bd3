// The one reader of archives: a pair's header and entries, or a DAT file's one member.
#include "format/archive_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/member_codec.h"
#include "platform/platform.h"

static const char kUnknownVersion[] = "\nAlert: the ZDX archive has an unknown version (%d)\n";
static const char kChunkSizeLine[] = "- chunk size: 0x%08x\n";
static const char kTableHead[] = "\n  offset   filesize   filename\n==============================\n";

const char kDatMemberName[] = "unpacked.dat";

// The entry table is read in pieces of this size.
static const size_t kTablePiece = 256u << 10;

// Reads the data stream's first bytes and stands it at its start again.
static Failure read_magic(FILE* data, uint8_t* magic) {
  size_t got = fread(magic, 1, kMemberMagicSize, data);
  if (got != kMemberMagicSize) return failure_of(FailureKind::short_read, kMemberMagicSize - got);
  if (seek_stream(data, -static_cast<int64_t>(kMemberMagicSize), SEEK_CUR) != 0) return system_failure(errno);
  return Failure();
}

Failure open_archive(FILE* data, FILE* index, bool check_store, ArchiveReader* reader) {
  *reader = ArchiveReader();
  reader->data = data;
  reader->index = index;
  reader->dat = index == nullptr;
  uint8_t magic[kMemberMagicSize];
  Failure store = reader->dat || check_store ? read_magic(data, magic) : Failure();
  if (!reader->dat) {
    use_large_buffer(index);
    // The store's shortfall comes first, as its bytes are read first; an index of no entries
    // needs none of them (a build of an empty folder makes an empty store).
    Failure head = read_zdx_header(index, &reader->header);
    if (failed(store) && (failed(head) || reader->header.file_count > 0)) return store;
    if (failed(head)) return head;
  } else {
    if (failed(store)) return store;
    if (memcmp(magic, kMemberMagic, kMemberMagicSize) != 0) return failure_of(FailureKind::not_an_archive);
  }
  FileStatus status;
  if (stream_status(data, &status) != 0) return system_failure(errno);
  reader->store_size = status.size;
  if (reader->dat && status.size > UINT32_MAX) return failure_of(FailureKind::dat_too_large, status.size);
  return Failure();
}

std::string archive_version_alert(const ArchiveReader& reader) {
  if (reader.dat || reader.header.version == kZdxVersion) return std::string();
  char line[128];
  snprintf(line, sizeof line, kUnknownVersion, static_cast<int32_t>(reader.header.version));
  return line;
}

std::string archive_head_text_without_table(const ArchiveReader& reader) {
  if (reader.dat) return std::string();
  char line[64];
  snprintf(line, sizeof line, kChunkSizeLine, reader.header.chunk_size);
  return archive_version_alert(reader) + line;
}

std::string archive_head_text(const ArchiveReader& reader) {
  if (reader.dat) return std::string();
  return archive_head_text_without_table(reader) + kTableHead;
}

// Holds at least the most bytes an entry takes, or all that is left of the index.
static void fill_table(ArchiveReader& reader) {
  size_t left = reader.table_end - reader.table_at;
  if (reader.table_done || left >= kZdxEntryRoom) return;
  if (reader.table.empty()) reader.table.resize(kTablePiece);
  memmove(reader.table.data(), reader.table.data() + reader.table_at, left);
  reader.table_at = 0;
  size_t room = reader.table.size() - left;
  size_t got = read_stream_unlocked(reader.index, reader.table.data() + left, room);
  reader.table_end = left + got;
  reader.table_done = got < room;
}

// Where the member of the entry just parsed lies, and its listing offset.
static void place_entry(const ArchiveReader& reader, ArchiveEntry* entry) {
  entry->place = MemberPlace();
  entry->place.info = entry->entry.info;
  entry->place.chunk_size = reader.header.chunk_size;
  // The listing shows the offset as the 32-bit product, modulo 2^32.
  entry->offset = entry->entry.info.first_chunk * (reader.header.chunk_size + kChunkHeaderSize);
}

bool next_archive_entry(ArchiveReader& reader, ArchiveEntry* entry, Failure* failure) {
  *failure = Failure();
  if (reader.dat) {
    if (reader.read > 0) return false;
    reader.read++;
    snprintf(entry->entry.name, sizeof entry->entry.name, "%s", kDatMemberName);
    entry->entry.name_exact = true;
    entry->entry.info = ZdxEntryInfo();
    entry->entry.info.stored_size = static_cast<uint32_t>(reader.store_size);
    entry->place = MemberPlace();
    entry->place.whole_file = true;
    entry->place.info = entry->entry.info;
    entry->offset = 0;
    return true;
  }
  if (reader.read == reader.header.file_count) return false;
  fill_table(reader);
  size_t used = 0;
  *failure =
      parse_zdx_entry(reader.table.data() + reader.table_at, reader.table_end - reader.table_at, &entry->entry, &used);
  if (failed(*failure)) return false;
  reader.table_at += used;
  reader.read++;
  place_entry(reader, entry);
  return true;
}

void read_ahead(ArchiveReader& reader, size_t most) {
  if (reader.dat) return;
  // Room for all that is left of the index at once, as far as its size tells (growing it piece by
  // piece would copy and clear it again each time); what lies beyond is read by the walk.
  FileStatus status;
  size_t room = most;
  if (stream_status(reader.index, &status) == 0 && status.size < room) room = static_cast<size_t>(status.size);
  room = std::max(room, kTablePiece);
  if (reader.table.size() < room) reader.table.resize(room);
  size_t left = reader.table_end - reader.table_at;
  memmove(reader.table.data(), reader.table.data() + reader.table_at, left);
  reader.table_at = 0;
  reader.table_end = left;
  while (!reader.table_done && reader.table_end < reader.table.size()) {
    size_t want = reader.table.size() - reader.table_end;
    size_t got = read_stream_unlocked(reader.index, reader.table.data() + reader.table_end, want);
    reader.table_end += got;
    reader.table_done = got < want;
  }
}

void look_ahead(const ArchiveReader& reader, bool names, const std::function<bool(const ArchiveEntry&)>& look) {
  if (reader.dat) return;
  ArchiveEntry entry;
  entry.entry.name[0] = 0;
  size_t at = reader.table_at;
  for (uint32_t read = reader.read; read < reader.header.file_count; read++) {
    size_t available = reader.table_end - at;
    if (!reader.table_done && available < kZdxEntryRoom) return;  // the rest is not at hand
    size_t used = 0;
    const uint8_t* bytes = reader.table.data() + at;
    if (names ? failed(parse_zdx_entry(bytes, available, &entry.entry, &used))
              : !skim_zdx_entry(bytes, available, &entry.entry.info, &used))
      return;
    at += used;
    place_entry(reader, &entry);
    if (!look(entry)) return;
  }
}

Failure rewind_archive(ArchiveReader& reader) {
  reader.read = 0;
  reader.table_at = reader.table_end = 0;
  reader.table_done = false;
  if (reader.dat) return Failure();
  if (seek_stream(reader.index, kZdxHeaderSize, SEEK_SET) != 0) return system_failure(errno);
  return Failure();
}

int archive_count(const ArchiveReader& reader) { return reader.dat ? 1 : static_cast<int>(reader.header.file_count); }
