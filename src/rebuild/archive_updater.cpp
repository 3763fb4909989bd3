// The update and delete drivers. The old index is read whole. An update makes every entry whose
// name matches a file of the folder of changes (ASCII letters without regard to case, / like \, as
// the -f filter compares) that file, encoded as a build encodes it, unless the file holds exactly
// the entry's contents; every other entry keeps its member, copied byte for byte from the old
// store, and its times. The files that match no entry follow, in the order a build lists them. A
// delete leaves out the selected entries and copies the rest so. The new pair is written by the
// builder's own writer, so its layout, lines and scheduling are a build's, on any number of
// processors.
#include "rebuild/archive_updater.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"
#include "engine/work_pool.h"
#include "format/archive_format.h"
#include "format/archive_reader.h"
#include "format/member_store.h"
#include "format/name_match.h"
#include "platform/platform.h"
#include "rebuild/archive_builder.h"

static const char kReplaceLine[] = "- replace %s\n";
static const char kAddLine[] = "- add %s\n";
static const char kSummaryLine[] = "- %d kept, %d replaced, %d added\n";
static const char kUnchangedSummaryLine[] = "- %d kept, %d unchanged, %d replaced, %d added\n";
static const char kDeleteLine[] = "- delete %s\n";
static const char kDeleteSummaryLine[] = "- %d kept, %d deleted\n";
static const char kSameName[] = "\nError: the files %s and %s of the changes have the same name in an archive\n";
static const char kNameNotKept[] =
    "\nError: the entry %s has a stored name that is not valid UTF-16 and could not be written back as it is\n";
static const char kTooManyEntries[] = "\nError: the updated archive would hold more entries than it can count\n";

// The most entries a run can count.
static const uint64_t kEntriesMax = 0x7FFFFFFF;

// An entry of the old index.
struct OldEntry {
  std::string name;
  ZdxEntryInfo info;
  int change = -1;         // the file of the changes that replaces it, or none
  bool unchanged = false;  // that file holds exactly the entry's contents: the entry stays as it is
};

// Files of the changes are compared with their entries in blocks of this size.
static const size_t kCompareBlock = 256u << 10;

// Reads the old index through the archive reader: the entries, each with its stored name.
static std::vector<OldEntry> read_old_index(ArchiveReader& reader) {
  std::vector<OldEntry> entries;
  ArchiveEntry entry;
  Failure read;
  while (next_archive_entry(reader, &entry, &read)) {
    // Every entry keeps its stored name: one that its UTF-8 form does not give back is refused.
    if (!entry.entry.name_exact) fatal_message(kNameNotKept, entry.entry.name);
    OldEntry old;
    old.name = entry.entry.name;
    old.info = entry.entry.info;
    entries.push_back(std::move(old));
  }
  if (failed(read)) report_failure(read, nullptr);
  return entries;
}

// The member that copies the entry's stored bytes and keeps its times.
static PairMember copied_member(const OldEntry& entry, uint32_t chunk_size, StoreAccess* store) {
  PairMember member;
  member.name = entry.name;
  member.cost = entry.info.stored_size;
  member.own_times = true;
  member.times[0] = entry.info.time_1;
  member.times[1] = entry.info.time_2;
  member.times[2] = entry.info.time_3;
  MemberPlace stored;
  stored.info = entry.info;
  stored.chunk_size = chunk_size;
  // Gathered undecoded from the old store on a worker, as any member is made.
  member.make = [store, stored](int worker, const ByteSink& sink, uint64_t* member_size) {
    *member_size = stored.info.stored_size;
    return copy_stored_member(*store, worker, stored, sink);
  };
  return member;
}

// The host path of a file of the changes, from its stored name.
static std::string host_path_of(const std::string& name) {
  std::string path = name;
  for (char& c : path)
    if (is_name_separator(c)) c = kHostSeparator;
  return path;
}

// True when the member's header says its contents are size bytes, or cannot be read cheaply (a
// chunk too small to hold it): only then is the member decoded to be compared.
static bool may_hold_size(const StoreAccess& access, const MemberPlace& place, uint64_t size) {
  if (place.chunk_size < kMemberHeaderSize || place.info.chunk_count == 0) return true;
  uint8_t head[kMemberHeaderSize];
  uint64_t start = uint64_t(place.info.first_chunk) * (uint64_t(place.chunk_size) + kChunkHeaderSize);
  if (read_at(access.store.file, start + kChunkHeaderSize, head, sizeof head) != sizeof head) return true;
  if (memcmp(head, kMemberMagic, kMemberMagicSize) != 0) return true;
  return get_le32(head + kMemberMagicSize) == size;
}

// True when the file at path holds exactly the contents of the member at place: the member is
// decoded on the slot and compared with the file as it is read. Anything that cannot be read or
// decoded counts as a change, so the file is imported as it would have been.
static bool same_contents(StoreAccess& access, int slot, const MemberPlace& place, const std::string& path,
                          uint64_t size) {
  if (!may_hold_size(access, place, size)) return false;
  MemberReader& reader = *access.slots[static_cast<size_t>(slot)];
  if (!reader_ready(reader)) return false;
  std::vector<uint8_t> block(kCompareBlock);
  FILE* file = open_stream(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::atomic<bool> differs{false};
  uint64_t compared = 0;
  ByteSink compare = [&](const uint8_t* bytes, size_t length) {
    while (length > 0 && !differs.load()) {
      size_t piece = std::min(length, block.size());
      if (fread(block.data(), 1, piece, file) != piece || memcmp(block.data(), bytes, piece) != 0) {
        differs.store(true);  // calls the decoding off
        return false;
      }
      compared += piece;
      bytes += piece;
      length -= piece;
    }
    return !differs.load();
  };
  uint64_t produced = 0;
  Failure result = decode_stored_member(access.store, place, reader, compare, &differs, &produced);
  bool same = !failed(result) && !differs.load() && compared == size && produced == size && fgetc(file) == EOF;
  fclose(file);
  return same;
}

// Marks the entries whose file of the changes holds exactly their contents, comparing on every
// worker at once.
static void find_unchanged(std::vector<OldEntry>& entries, const std::vector<PairMember>& files, StoreAccess& access,
                           uint32_t chunk_size) {
  std::vector<OldEntry*> matched;
  for (OldEntry& entry : entries)
    if (entry.change >= 0) matched.push_back(&entry);
  std::vector<char> same(matched.size(), 0);
  pool_for_each(matched.size(), [&](size_t i, int worker) {
    const OldEntry& entry = *matched[i];
    const PairMember& file = files[static_cast<size_t>(entry.change)];
    MemberPlace place;
    place.info = entry.info;
    place.chunk_size = chunk_size;
    same[i] = same_contents(access, worker, place, host_path_of(file.name), file.cost) ? 1 : 0;
  });
  for (size_t i = 0; i < matched.size(); i++) matched[i]->unchanged = same[i] != 0;
}

// Opens the old pair and reads its index whole. The members are read where they lie, so the
// store's first bytes are not asked for; the new pair is written as a build writes it, in the
// version built.
static std::vector<OldEntry> read_old_pair(FILE* data, FILE* index, ZdxHeader* header) {
  ArchiveReader reader;
  Failure opened = open_archive(data, index, false, &reader);
  if (failed(opened)) report_failure(opened, nullptr);
  fputs(archive_version_alert(reader).c_str(), stdout);
  *header = reader.header;
  return read_old_index(reader);
}

int update_archive(FILE* data, FILE* index, FILE* new_data, FILE* new_index, const BuildOptions& options) {
  ZdxHeader header;
  std::vector<OldEntry> entries = read_old_pair(data, index, &header);
  std::vector<PairMember> files = collect_pair_files(false, options);

  std::unordered_map<std::string, size_t> by_key;
  for (size_t i = 0; i < files.size(); i++) {
    auto placed = by_key.emplace(name_match_key(files[i].name), i);
    if (!placed.second) fatal_message(kSameName, files[placed.first->second].name.c_str(), files[i].name.c_str());
  }
  std::vector<bool> matched(files.size(), false);
  for (OldEntry& entry : entries) {
    auto found = by_key.find(name_match_key(entry.name));
    if (found == by_key.end()) continue;
    entry.change = static_cast<int>(found->second);
    matched[found->second] = true;
  }
  int added = 0;
  for (size_t i = 0; i < files.size(); i++)
    if (!matched[i]) added++;
  if (entries.size() + static_cast<uint64_t>(added) > kEntriesMax) fatal_message(kTooManyEntries);

  // One slot per worker, and one for this thread.
  int slots = pool_worker_count() + 1;
  std::shared_ptr<StoreAccess> access = make_store_access(data, slots);
  find_unchanged(entries, files, *access, header.chunk_size);
  int replaced = 0, unchanged = 0;
  for (const OldEntry& entry : entries) {
    if (entry.change >= 0 && entry.unchanged) unchanged++;
    if (entry.change >= 0 && !entry.unchanged) replaced++;
  }
  int kept = static_cast<int>(entries.size()) - replaced - unchanged;
  auto summary = [&] {
    if (unchanged == 0)
      printf(kSummaryLine, kept, replaced, added);
    else
      printf(kUnchangedSummaryLine, kept, unchanged, replaced, added);
  };

  if (new_data == nullptr) {
    // What would change, nothing written.
    for (const OldEntry& entry : entries)
      if (entry.change >= 0 && !entry.unchanged) printf(kReplaceLine, entry.name.c_str());
    for (size_t i = 0; i < files.size(); i++)
      if (!matched[i]) printf(kAddLine, files[i].name.c_str());
    summary();
    return static_cast<int>(entries.size()) + added;
  }

  std::vector<PairMember> members;
  members.reserve(entries.size() + static_cast<size_t>(added));
  for (const OldEntry& entry : entries) {
    if (entry.change >= 0 && !entry.unchanged) {
      // The file's contents under the entry's own name.
      members.push_back(files[static_cast<size_t>(entry.change)]);
      members.back().name = entry.name;
      continue;
    }
    members.push_back(copied_member(entry, header.chunk_size, access.get()));
  }
  for (size_t i = 0; i < files.size(); i++)
    if (!matched[i]) members.push_back(files[i]);
  use_large_buffer(new_index);
  int count = write_pair(new_data, new_index, members, options);
  summary();
  return count;
}

int delete_entries(FILE* data, FILE* index, FILE* new_data, FILE* new_index, const BuildOptions& options) {
  ZdxHeader header;
  std::vector<OldEntry> entries = read_old_pair(data, index, &header);
  std::shared_ptr<StoreAccess> access = make_store_access(data, pool_worker_count() + 1);
  std::vector<PairMember> members;
  int deleted = 0;
  for (const OldEntry& entry : entries) {
    if (selection_takes(options.selection, entry.name.c_str())) {
      printf(kDeleteLine, entry.name.c_str());
      deleted++;
    } else if (new_data != nullptr) {
      members.push_back(copied_member(entry, header.chunk_size, access.get()));
    }
  }
  int kept = static_cast<int>(entries.size()) - deleted;
  if (new_data != nullptr) {
    use_large_buffer(new_index);
    write_pair(new_data, new_index, members, options);
  }
  printf(kDeleteSummaryLine, kept, deleted);
  return kept;
}
